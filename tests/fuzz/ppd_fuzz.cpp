// PPD-syntax files: the bytes are a PPD file read entry by entry (every
// entry found again by an exact search from its own line, its value read in
// pieces with and without its quotes), then the same file as the engine's
// PPD and EPD files of a device and as the interpreter's configuration file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/rodaDebug.h"
#include "interp/os/osLayer.h"
#include "host/service/dictLib.h"
#include "host/service/misc.h"
#include "platform/ios.h"
#include "host/service/ppd.h"

namespace {

// Bounds the work for one input: an entry costs up to three searches and two full value reads.
// Entries past the 400th are not checked.
constexpr int kMaxEntries = 400;
std::string disk;

// The whole value in pieces of the size; checks every piece and that the
// value ends.
std::string readValue(PPDHandle* h, int size, bool quotes, std::size_t fileSize)
{
    std::string all;
    // The reader is told size but the buffer holds one byte more. That last byte keeps 0x7f as a
    // marker, so a write even one byte too far shows up after the call.
    std::vector<char> buffer(std::size_t(size) + 1, '\x7f');
    int n = 0;
    for (std::size_t calls = 0;; ++calls) {
        n = quotes ? PPDvread(h, buffer.data(), size) : PPDpsread(h, buffer.data(), size);
        if (n < 0)
            break;
        fuzz::check(n <= size, "a value piece longer than the buffer");
        fuzz::check(buffer[std::size_t(size)] == '\x7f', "a value reader wrote past the buffer");
        all.append(buffer.data(), std::size_t(n));
        // Both counters are needed: calls stops a reader that keeps returning 0, all.size() one
        // that keeps returning the same bytes.
        fuzz::check(calls <= fileSize + 2 && all.size() <= fileSize + 2, "a value that never ends");
    }
    fuzz::check(n == -1, "a value reader's end is not -1");
    return all;
}

// Expects f.ppd to hold exactly these bytes and size to be above zero, since an entry's piece size
// is picked with a modulo by size. Searches and value reads share the handle's one position, hence
// the seeks between them.
void readEntries(const std::uint8_t* data, std::size_t size)
{
    PPDHandle* h = PPDOpen("/scsi0/f/f.ppd");
    fuzz::check(h != nullptr, "the file does not open");
    fuzz::check(PPDSize(h) == long(size), "the file's size");
    int entries = 0;
    for (int len; entries < kMaxEntries && (len = PPDSearch(h, "*", nullptr, 1)) > 0; ++entries) {
        fuzz::check(len <= kPPDLineMax + 1, "a line longer than the reader reads");
        std::string mainKey = PPDGetMainKey(h), option = PPDGetOptionKey(h);
        fuzz::check(mainKey.size() < kPPDKeySize && option.size() < kPPDKeySize &&
                        std::strlen(PPDGetOptionKey1(h)) < std::size_t(kPPDKeySize),
                    "a keyword longer than its buffer");
        // Both positions are taken before the checks move the handle: lineStart to find this entry
        // again, after to resume the walk.
        long lineStart = h->lineStart;
        long after = PPDTell(h);
        // The same entry again, by an exact search from its own line (a key
        // "*?..." searches another).
        bool again = mainKey.compare(0, 2, "*?") != 0;
        fuzz::check(PPDSeek(h, lineStart, 0) == 0, "seek");
        if (again)
            fuzz::check(PPDSearch(h, mainKey.c_str(), option.c_str(), 0) == len && h->lineStart == lineStart,
                        "an entry is not found again from its line: " + mainKey);
        // Piece sizes run from 1 to 64 and vary by entry: in a 3-byte input entry 5 uses data[2],
        // and a byte of 65 gives 1 + 65 % 64 = 2.
        int size1 = 1 + data[std::size_t(entries) % size] % 64;
        std::string plain = readValue(h, size1, false, size);
        // For a "*?" key the value read above had only its pieces and its end checked; there is no
        // second reading to compare it with.
        if (!again) {
            PPDSeek(h, after, 0);
            continue;
        }
        // The first reading used up the value, so the entry is searched again before the other
        // reader starts on it.
        fuzz::check(PPDSeek(h, lineStart, 0) == 0, "seek");
        fuzz::check(PPDSearch(h, mainKey.c_str(), option.c_str(), 0) == len, "an entry is not found again");
        std::string quoted = readValue(h, 300, true, size);
        if (h->flags & kPPDQuoted) {
            // The test for an empty value must come first, because compare from position 1 throws
            // on an empty string. With "abc" in quotes, plain is abc and must match from position
            // 1; whatever follows it is not compared.
            fuzz::check(!quoted.empty() && quoted[0] == '"', "a quoted value without its quote");
            fuzz::check(quoted.compare(1, plain.size(), plain) == 0, "the two readers disagree");
        } else {
            fuzz::check(quoted == plain, "the two readers disagree on an unquoted value");
        }
        // The walk goes on after the entry's line.
        PPDSeek(h, after, 0);
    }
    PPDClose(h);
}

// An empty list passes, and a node without a path is skipped but still counted.
void checkList(const RODADirList* list, const char* what)
{
    int n = 0;
    for (const RODADirList* p = list; p; p = p->next, ++n) {
        // Ends the walk if the list is circular, and keeps the pairwise comparison below to at
        // most 1000 * 999 / 2 = 499500 pairs.
        fuzz::check(n < 1000, std::string("an endless list: ") + what);
        if (!p->path)
            continue;
        std::size_t len = std::strlen(p->path);
        fuzz::check(len < std::size_t(kOsPathBuffer), std::string("a path longer than a path buffer: ") + what);
        // An empty path is accepted, and testing len first keeps path[len - 1] from reading before
        // the string.
        fuzz::check(len == 0 || p->path[len - 1] == '/', std::string("a path without its slash: ") + what);
        // Looks only at the nodes before p, so each pair is compared once.
        for (const RODADirList* q = list; q != p; q = q->next)
            fuzz::check(!q->path || std::strcmp(q->path, p->path) != 0, std::string("a path twice: ") + what);
    }
}

// The name "f" matches the folder and base name under which the input was stored. c refers to the
// global configuration, so its lists are checked before Finalize.
void configureDevice()
{
    MorvoDevConfig_Init("f");
    const MorvoDeviceConfig& c = MorvoDevConfig_config;
    fuzz::check(c.byteWidth % 4 == 0, "a byte width of no whole words");
    int n = 0;
    const MorvoMediaEntry* m = MorvoDevConfig_MediaArray(&n);
    fuzz::check(n >= 1 && m != nullptr, "no media table");
    for (int i = 0; i < n; ++i)
        fuzz::check(std::strlen(m[i].name) < sizeof m[i].name, "a medium's name without its end");
    const float(*pairs)[2] = nullptr;
    int r = MorvoDevConfig_Resolutions(&pairs);
    fuzz::check(r >= 0 && r <= kMorvoMaxResolutions, "too many resolutions");
    checkList(c.startupSearch, "start-up files");
    checkList(c.paramsDirectories, "parameter files");
    RODADeviceRecord record{};
    MorvoDevConfig_FillRecord(&record);
    MorvoDevConfig_Finalize();
}

void configureInterpreter()
{
    RODAInitRecord record{};
    MorvoConfig_Init(&record);
    checkList(record.vmFileSearch, "VM files");
    if (record.resourceDatabase)
        checkList(record.resourceDatabase->directories, "resources");
    checkList(record.persistentDirectory, "persistent files");
    const char* device = MorvoConfig_GetDefPrinterName();
    // The two searches catch different names: "a/b" fails on the slash, ".." alone only on the
    // dots.
    fuzz::check(std::strlen(device) <= std::size_t(kMorvoDeviceNameMax) && !std::strchr(device, '/') &&
                    !std::strstr(device, ".."),
                "a device name that leaves its directory");
    MorvoConfig_FreeRecord(&record);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("ppd");
    std::filesystem::create_directories(disk + "/f");
    std::filesystem::create_directories(disk + "/pesko");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    dictInit(); // no system dictionary: the memory settings take their defaults
    S_ForceBrainAvailUpdate();
    RODA_PrintDebug = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input would make readEntries divide by zero; the upper limit is 16384 bytes.
    if (size == 0 || size > (1u << 14))
        return 0;
    set_resource_path("");
    for (const char* name : {"/f/f.ppd", "/f/f.epd", "/pesko/morvo.cfg"})
        fuzz::writeFile(disk + name, data, size);
    readEntries(data, size);
    configureDevice();
    configureInterpreter();
    MorvoConfig_MemoryReset();
    return 0;
}
