// The setup file written from a PPD at the end of setup: the bytes are the
// PPD, or, when they hold a zero byte, the settings' key=value lines before
// it and the PPD after it (else the shipped settings).  The setup file gets
// only bytes from inside the PPD's quotes, each at most once, and a line end
// for each marking line at most; a second pass writes the same file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "panel/printerSetup.h"
#include "platform/ios.h"

namespace {

constexpr char kDictionary[] = "fsdict";
constexpr char kShippedSettings[] =
    "ColorModel=CMYK\nPageSize=Letter\nORVInputSlot=AutoSelect\nColorRenderDict=Preferred\nA=B\n";
std::string disk;

std::string readHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Marking lines as the scan reads them: pieces of at most 99 bytes, each
// ending at a line end, that begin "*%ORVFlags".
std::size_t markingLines(const std::string& ppd)
{
    std::size_t n = 0;
    for (std::size_t at = 0; at < ppd.size();) {
        std::size_t end = std::min(ppd.find('\n', at), ppd.size() - 1);
        end = std::min(end, at + 98);
        if (ppd.compare(at, 10, "*%ORVFlags") == 0)
            ++n;
        at = end + 1;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("fsetup");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    dictInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 13))
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* zero = static_cast<const char*>(std::memchr(bytes, 0, size));
    std::string settings = zero ? std::string(bytes, zero) : std::string(kShippedSettings);
    std::string ppd = zero ? std::string(zero + 1, bytes + size) : std::string(bytes, size);
    fuzz::writeFile(disk + "/settings.txt", reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size());
    fuzz::writeFile(disk + "/f.ppd", reinterpret_cast<const std::uint8_t*>(ppd.data()), ppd.size());
    fuzz::check(dictLoad(kDictionary, "/scsi0/settings.txt") == 0, "the settings do not load");

    writeFsetupFile(kDictionary, "/scsi0/f.ppd", "/scsi0/fsetup.ps");
    std::string setup = readHostFile(disk + "/fsetup.ps");
    fuzz::check(setup.find('"') == std::string::npos, "a quote in the setup file");
    fuzz::check(setup.find('\0') == std::string::npos, "a zero byte in the setup file");
    fuzz::check(setup.size() <= ppd.size() + markingLines(ppd), "more bytes than the PPD gives");

    writeFsetupFile(kDictionary, "/scsi0/f.ppd", "/scsi0/fsetup.ps");
    fuzz::check(readHostFile(disk + "/fsetup.ps") == setup, "a second pass writes another file");
    return 0;
}
