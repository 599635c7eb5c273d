// The system dictionary's readers: the bytes are either the text source
// "/scsi0/initdict" that the dictionary is built from (first byte even) or
// the dictionary file of 60-byte records itself (first byte odd).  Every
// record is read by index and by key, its value converted as the
// controller's configuration readers convert values; then a changed and a
// new key are written and must read back as written.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "host/service/dictLib.h"
#include "host/service/strings.h"
#include "platform/ios.h"

namespace {

constexpr int kMaxRecords = 4000;
std::string disk;

// The value as the configuration readers take it apart: a number, a real,
// and its words.
void convert(const char* value)
{
    std::int32_t n = 0;
    double d = 0;
    S_StringToLong(value, &n);
    S_StringToDouble(value, &d);
    const char* cursor = value;
    char word[16];
    for (int words = 0; words < 40 && S_ReadStringFromString(&cursor, word, sizeof word) == 0; ++words)
        fuzz::check(std::strlen(word) < sizeof word, "a word longer than its buffer");
}

void writeAndReadBack(const char* key, const char* value)
{
    fuzz::check(dictWrite(SYSDICT, key, value) == 0, std::string("writing ") + key + " failed");
    char got[kDictValueSize];
    fuzz::check(dictRead(SYSDICT, key, got) == 0, std::string("the written key ") + key + " is not found");
    fuzz::check(std::strcmp(got, value) == 0, std::string("the written key ") + key + " reads back as " + got);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("sysdict");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    dictInit(); // no initdict yet: the dictionary is made by each input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 16))
        return 0;
    const std::string dictFile = disk + "/" + SYSDICT;
    bool source = size == 0 || (data[0] & 1) == 0;
    const std::uint8_t* body = size ? data + 1 : data;
    std::size_t bodySize = size ? size - 1 : 0;
    if (source) {
        fuzz::writeFile(disk + "/initdict", body, bodySize);
        fuzz::check(dictLoad(SYSDICT, "/scsi0/initdict") == 0, "the dictionary was not built from initdict");
    } else {
        fuzz::writeFile(dictFile, body, bodySize);
    }

    char key[kDictKeySize];
    char value[kDictValueSize];
    for (int n = 0; n < kMaxRecords && dictReadIndex(SYSDICT, n, key, value) == 0; ++n) {
        fuzz::check(std::strlen(key) < sizeof key && std::strlen(value) <= std::size_t(kDictValueMax),
                    "a record read past its buffers");
        char again[kDictValueSize];
        if (key[0] && dictRead(SYSDICT, key, again) == 0)
            convert(again);
        convert(value);
    }
    for (const char* k : {"PHYS_MEMSIZE", "BAND_SIZE", "NUM_SPOOLERS", "MAXPRINTED", "CTIMEOUT"}) {
        int v = 0;
        dictReadInt(SYSDICT, k, &v);
    }
    writeAndReadBack("LANGUAGE", "FRENCH");
    writeAndReadBack("FUZZ_NEW_KEY", "a value of thirty-nine characters, full");
    return 0;
}
