// An install script as the install reads it from a source disk: counted,
// then run from a source folder onto a target folder (both disk devices,
// beside the system's own disk "/scsi0").  Whatever its words, the source
// and the system disk stay as they were, and counting ends.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzzSupport.h"
#include "host/system/installZT5.h"
#include "platform/ios.h"

namespace {

std::string folder(const char* name) { return fuzz::scratchFolder("installscript") + "/" + name; }

// Every name and size under a folder, in order.
std::string snapshot(const std::string& path)
{
    std::string s;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        s += it->path().string();
        if (it->is_regular_file(ec))
            s += " " + std::to_string(it->file_size(ec));
        s += "\n";
    }
    return s;
}

void write(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    write(folder("system") + "/initdict", "system");
    write(folder("source") + "/vzt5.st", "marker");
    write(folder("source") + "/fonts/Courier", std::string(3000, 'c'));
    write(folder("source") + "/fonts/sub/Symbol", "s");
    write(folder("source") + "/My Root/extra.ps", "%!");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return 0;
    std::error_code ec;
    std::filesystem::remove_all(folder("target"), ec);
    write(folder("source") + "/inst.scr", std::string(reinterpret_cast<const char*>(data), size));
    std::string system = snapshot(folder("system")), source = snapshot(folder("source"));
    ios::iosInit(20, 50);
    ios::dosFsDevCreate("/scsi0", folder("system"), 1 << 20);
    ios::dosFsDevCreate("/scsi1", folder("source"), 1 << 20);
    ios::dosFsDevCreate("/scsi2", folder("target"), 1 << 20);
    std::int64_t total = countZT5sw("/scsi1", 512, "inst.scr");
    fuzz::check(total >= 0, "a negative count");
    totalInstallBytes = total;
    currentInstallBytes = 0;
    currentInstallValue = -1;
    copyZT5sw("/scsi1", "/scsi2", 512, "inst.scr");
    fuzz::check(snapshot(folder("system")) == system, "the system disk changed");
    fuzz::check(snapshot(folder("source")) == source, "the source disk changed");
    return 0;
}
