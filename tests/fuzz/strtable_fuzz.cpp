// The string tables: the bytes are the status table "/scsi0/lcdstr/sysstatus"
// and the regular table "/scsi0/lcdstr/regularstrs".  The tables are loaded
// twice (a string taken before a reload stays readable until the reload
// after it); every index is looked up, and every string that passes as a
// format for a conversion list is used as one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "platform/ios.h"

namespace {

std::string disk;

void useTable(const char* (*get)(int), const char* (*format)(int, const char*, const char*))
{
    char line[512];
    for (int i = -1; i <= kStringTableSize; ++i) {
        const char* s = get(i);
        fuzz::check(s != nullptr, "a null string for index " + std::to_string(i));
        std::size_t n = std::strlen(s);
        fuzz::check(n < 100, "a string longer than a line");
        // Formats a caller uses: the fallback when the string does not fit.
        std::snprintf(line, sizeof line, format(i, "d", "%d"), 123456);
        std::snprintf(line, sizeof line, format(i, "s", "%s"), "text");
        std::snprintf(line, sizeof line, format(i, "ds", "%d %s"), -7, "text");
        std::snprintf(line, sizeof line, format(i, "sd", "%s %d"), "text", 99);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("strtable");
    std::filesystem::create_directories(disk + "/lcdstr");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    dictInit(); // no system dictionary: the tables are read for ENGLISH
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    fuzz::writeFile(disk + "/lcdstr/sysstatus", data, size);
    fuzz::writeFile(disk + "/lcdstr/regularstrs", data, size);
    strResetStringTable();
    const char* held = GetStringforIndex(0);
    std::string copy = held;
    strResetStringTable();
    fuzz::check(copy == held, "a string taken before a reload changed");
    useTable(GetStringforIndex, GetStringFormat);
    useTable(GetRegularStringforIndex, GetRegularStringFormat);
    return 0;
}
