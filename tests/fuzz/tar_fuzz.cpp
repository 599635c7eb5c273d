// Tar archives: the bytes are an archive on the disk, extracted into a
// folder and listed.  Whatever the names say, nothing may appear outside
// the extraction folder, and listing and extracting agree on a bad archive.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "platform/ios.h"
#include "server/tar.h"

namespace {

std::string top;  // the scratch folder: holds only the disk's folder
std::string disk; // the disk: holds only the archive and "out"

void onlyThese(const std::string& folder, std::initializer_list<const char*> names)
{
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        std::string n = e.path().filename().string();
        bool known = false;
        for (const char* k : names)
            known = known || n == k;
        fuzz::check(known, "the archive wrote outside its folder: " + e.path().string());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    top = fuzz::scratchFolder("tar");
    disk = top + "/disk";
    std::filesystem::create_directories(disk);
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    fuzz::emptyFolder(disk, [](const std::string&) { return false; });
    std::filesystem::create_directories(disk + "/out");
    fuzz::writeFile(disk + "/a.tar", data, size);
    int listed = ttar("/scsi0/a.tar");
    int extracted = xtar("/scsi0/a.tar", "/scsi0/out");
    // A bad checksum or a cut archive fails both; a failed write is the
    // extraction's alone.
    fuzz::check(listed == 0 || extracted == -1, "a listing failed where the extraction succeeded");
    onlyThese(top, {"disk"});
    onlyThese(disk, {"a.tar", "out"});
    return 0;
}
