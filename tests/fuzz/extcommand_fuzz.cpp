// The interpreter's extension commands as a job issues them: the first
// byte is the size of the result buffer, the rest the command.  The result
// stays inside its buffer, its length is the one answered, and dictionary
// reads stay inside the disk's top folder.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodadict.h"
#include "host/service/dictLib.h"
#include "platform/ios.h"

namespace {

std::string disk;
RODADeviceDescription engine{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("extcommand");
    const char text[] = "SERVERNAME=ZTE\nPASSWORD=secret\n";
    fuzz::writeFile(disk + "/initdict", reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1);
    std::filesystem::create_directories(disk + "/sub");
    fuzz::writeFile(disk + "/sub/leak", reinterpret_cast<const std::uint8_t*>("SECRET=x\n"), 9);
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    dictInit();
    BaseDictReset();
    engine.type = 1;
    engine.byteWidth = 64;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 4096)
        return 0;
    std::int32_t room = data[0];
    std::vector<char> result(std::size_t(room) + 16, '#');
    std::int32_t length = room;
    int n = RODA_ExternalCommand(&engine, reinterpret_cast<const char*>(data + 1), std::int32_t(size - 1),
                                 result.data(), &length, nullptr);
    fuzz::check(n >= 0 && n <= room, "a result length outside the buffer");
    fuzz::check(length == n, "the length told is not the one answered");
    for (std::size_t i = std::size_t(room); i < result.size(); ++i)
        fuzz::check(result[i] == '#', "written past the result buffer");
    std::string answer(result.data(), std::size_t(n));
    fuzz::check(answer.find("secret") == std::string::npos, "a password was answered");
    return 0;
}
