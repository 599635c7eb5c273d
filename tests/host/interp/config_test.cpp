// The host configuration: the memory keys by installed memory, the memory
// callback's ceiling, the configuration file's files and path lists, the
// default device's directory, and the value readers.
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <filesystem>
#include <thread>
#include <vector>

#include "configFixture.h"
#include "interp/memory/arena.h"
#include "platform/kernel.h"
#include "host/service/ppd.h"
#include "support/stepClock.h"
#include "platform/memPart.h"

namespace configTest {
namespace {

// Turns a linked list into a vector, in order, so that a whole list can be compared at once. A
// null path becomes "(none)", because a string cannot be made from null and an empty path is a
// different entry.
std::vector<std::string> paths(const RODADirList* list)
{
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.push_back(list->path ? list->path : "(none)");
    return out;
}

using Paths = std::vector<std::string>;

// The path lines repeat on purpose: "/scsi0/" appears twice, and "/scsi0/pesko" comes with and
// without its closing slash. The lists built from them must hold each directory once.
const char kConfig[] =
    "*% The interpreter's configuration\n"
    "*InitialVMFile: \"PostScript.VM\"\n"
    "*InitialVMPath: \"/scsi0/\"\n"
    "*InitialVMPath: \"/scsi0/vm\"\n"
    "*InitialVMPath: \"/scsi0/\"\n"
    "*ResourceDatabaseFile: \"PSres.dir\"\n"
    "*ResourceDatabasePath: \"/scsi0/pesko\"\n"
    "*ResourceDatabasePath: \"/scsi0/pesko/\"\n"
    "*DefaultDevice: \"q415\"\n"
    "*ProgressQuantum: 250\n";

// Each test writes a configuration file with init, which runs MorvoConfig_Init on the shared
// record, and then reads the record's fields and the memory callback's state. A second start
// within a test frees and empties the record first and calls MorvoConfig_Init directly, on the
// files already there.
class HostConfig : public ConfigTest {
protected:
    // The record is freed before the arena is reset and before the base takes the disk and the
    // device configuration down. Some tests never fill the record and others have freed it
    // already, so MorvoConfig_FreeRecord has to cope with both.
    void TearDown() override
    {
        MorvoConfig_FreeRecord(&record);
        arenaReset();
        ConfigTest::TearDown();
    }

    // The .keep file is there for its folder: it makes q415 exist, in which the start creates the
    // slot directory. Calling init again overwrites the configuration.
    void init(const std::string& config)
    {
        put("pesko/morvo.cfg", config);
        put("q415/.keep", "");
        MorvoConfig_Init(&record);
    }

    RODAInitRecord record{};
};

class MemoryKeys : public HostConfig {
protected:
    // Two pairs of keys with four different values, so that a value read from the wrong pair is
    // noticed.
    std::string initdict() const override
    {
        return "INITIAL_VM=3000000\nMAX_RODA_VM=6000000\nINITIAL_VM_16=1000000\nMAX_RODA_VM_16=2000000\n";
    }
};

TEST_F(MemoryKeys, SixteenMegabytesOrLessReadTheirOwnKeys)
{
    // One bank of 16 MB is exactly 16777216 bytes, the boundary itself, and it still takes the
    // keys ending in _16. The base's TearDown puts both banks back.
    boardSetMemBanks(16, 0);
    ASSERT_EQ(getMemSize(), 16777216u);
    init(kConfig);
    EXPECT_EQ(record.memoryInitialSize, 1000000);
    EXPECT_EQ(MorvoConfig_MemoryCeiling(), 2000000);
    EXPECT_EQ(record.memoryIncrementalSize, 51200);
    EXPECT_EQ(record.allocate, MorvoConfig_GetMemory);

    // The record must be freed before it is overwritten, or the lists and names of the first start
    // are lost.
    MorvoConfig_FreeRecord(&record);
    record = RODAInitRecord{};
    boardSetMemBanks(16, 16);
    ASSERT_EQ(getMemSize(), 33554432u);
    MorvoConfig_Init(&record);
    EXPECT_EQ(record.memoryInitialSize, 3000000);
    EXPECT_EQ(MorvoConfig_MemoryCeiling(), 6000000);
}

// No memory keys at all.
TEST_F(HostConfig, WithoutKeysTheFirstBlockIsGrantedAndTheCeilingIsNeverReached)
{
    init(kConfig);
    // The defaults differ by one increment: 2558000 + 51200 = 2609200. The ceiling itself can
    // never be given out, since a request must leave the total below it.
    EXPECT_EQ(record.memoryInitialSize, 2558000);
    EXPECT_EQ(MorvoConfig_MemoryCeiling(), 2609200);

    startCapture();
    void* first = MorvoConfig_GetMemory(2558000);
    // The line shows the size asked for, the total given so far and the ceiling.
    EXPECT_EQ(console(), "GetMemory Call for 2558000 size, 0 2609200\n");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(arenaContains(first));
    // Writing the whole block shows that all of its bytes are there to use, not just that an
    // address came back.
    std::memset(first, 0xA5, 2558000);
    // 51,200 more would reach the ceiling exactly: refused.
    startCapture();
    EXPECT_EQ(MorvoConfig_GetMemory(51200), nullptr);
    console();
    EXPECT_EQ(MorvoConfig_MemoryGiven(), 2558000);
    // One byte less stays below it; then nothing more fits.
    startCapture();
    // 2558000 + 51199 = 2609199, one below the ceiling, so a single byte more is refused. Zero and
    // negative sizes are refused as well; taken as a plain sum, -51200 would have lowered the
    // total to 2557999 and passed.
    EXPECT_NE(MorvoConfig_GetMemory(51199), nullptr);
    EXPECT_EQ(MorvoConfig_GetMemory(1), nullptr);
    EXPECT_EQ(MorvoConfig_GetMemory(0), nullptr);
    EXPECT_EQ(MorvoConfig_GetMemory(-51200), nullptr) << "no size wraps below the ceiling";
    console();
    EXPECT_EQ(MorvoConfig_MemoryGiven(), 2609199);
}

class LargeCeiling : public HostConfig {
protected:
    // The ceiling still fits a signed 32-bit number and lies above the 2000000000 bytes asked for,
    // so the refusal comes from the arena and not from the ceiling.
    std::string initdict() const override { return "INITIAL_VM=1000000\nMAX_RODA_VM=2100000000\n"; }
};

TEST_F(LargeCeiling, ABlockTheArenaCannotGiveIsRefusedAndNotCounted)
{
    init(kConfig);
    startCapture();
    EXPECT_EQ(MorvoConfig_GetMemory(2000000000), nullptr);
    EXPECT_NE(console().find("Cannot give roda initial memory\n"), std::string::npos);
    // A refused block must not count towards the total, or later requests would meet the ceiling
    // too early.
    EXPECT_EQ(MorvoConfig_MemoryGiven(), 0);
    startCapture();
    EXPECT_NE(MorvoConfig_GetMemory(1000000), nullptr);
    console();
}

TEST_F(HostConfig, FilesPathListsAndTheDefaultDevice)
{
    startCapture();
    init(kConfig);
    std::string text = console();
    EXPECT_NE(text.find("RODA:ReadString *InitialVMFile = PostScript.VM\n"), std::string::npos) << text;
    ASSERT_NE(record.vmFileName, nullptr);
    EXPECT_STREQ(record.vmFileName, "PostScript.VM");
    // Three path lines give two entries, in the order of the file, and the missing slash is added
    // before the comparison for duplicates.
    EXPECT_EQ(paths(record.vmFileSearch), (Paths{"/scsi0/", "/scsi0/vm/"}));

    // "/scsi0/pesko" and "/scsi0/pesko/" are one directory; the fonts follow.
    ASSERT_NE(record.resourceDatabase, nullptr);
    EXPECT_STREQ(record.resourceDatabase->fileName, "PSres.dir");
    EXPECT_EQ(paths(record.resourceDatabase->directories), (Paths{"/scsi0/pesko/", "/scsi0/pesko/fonts/"}));
    char mapped[kOsPathBuffer];
    // The resource folder has become the prefix for relative names, so a bare file name now maps
    // into it.
    ASSERT_EQ(prepend_resource_path(mapped, "PSres.dir"), 1);
    EXPECT_STREQ(mapped, "/scsi0/pesko/PSres.dir");

    EXPECT_EQ(paths(record.rasterMemorySearch), (Paths{"/scsi0/"}));
    // The four fields point to one and the same list, so it may be released once only.
    EXPECT_EQ(record.unusedSearch1, record.rasterMemorySearch);
    EXPECT_EQ(record.unusedSearch2, record.rasterMemorySearch);
    EXPECT_EQ(record.unusedSearch3, record.rasterMemorySearch);
    EXPECT_EQ(record.rasterMemoryFileName, nullptr);

    // The device's slot directory is the persistent and the scratch
    // directory, and it is made.
    EXPECT_STREQ(MorvoConfig_GetDefPrinterName(), "q415");
    // The device name appears twice: first the device's folder, then the slot folder of the same
    // name inside it.
    EXPECT_EQ(paths(record.persistentDirectory), (Paths{"/scsi0/q415/q415/"}));
    EXPECT_EQ(paths(record.scratchDirectory), (Paths{"/scsi0/q415/q415/"}));
    // Equal in content but two separate lists, each to be released on its own.
    EXPECT_NE(record.persistentDirectory, record.scratchDirectory);
    EXPECT_TRUE(std::filesystem::is_directory(host("q415/q415")));
    // Made again at the next start: an existing directory is fine.
    MorvoConfig_FreeRecord(&record);
    record = RODAInitRecord{};
    startCapture();
    MorvoConfig_Init(&record);
    console();
    EXPECT_EQ(paths(record.persistentDirectory), (Paths{"/scsi0/q415/q415/"}));

    EXPECT_EQ(record.schedulerQuantum, 250);
    EXPECT_STREQ(MorvoConfig_Substitute(), "");
    EXPECT_EQ(record.hostParameters, nullptr);
}

// The files the controller starts from are the interpreter's to read but
// no job's to change; the device's slot folder and a job's files stay
// writable.
class ServerSettings : public HostConfig {
protected:
    // These settings put the server's files in places of the test's choosing. PQMQSTAT names the
    // root of the disk; it must not make the whole disk private, which the readable names in the
    // free list below confirm.
    std::string initdict() const override
    {
        return "JOBLOG=/scsi0/spool/joblogfile\n3PSQUEUEDIR=/scsi0/q/lpq3\nPQMREC=/scsi0/records.dat\n"
               "PQMPASSWD=/scsi0/pw\nPSLIBDIR=/scsi0/lib\nPQMQSTAT=/scsi0/\n";
    }
};

TEST_F(ServerSettings, TheStartUpFilesAreKeptFromJobs)
{
    startCapture();
    init(kConfig);
    console();
    // The names come as absolute paths, as bare names resolved through the resource folder, and
    // with "./" and "//" inside. Folders such as /scsi0/pesko are kept as well as the files in
    // them.
    const char* const kept[] = {
        "/scsi0/pesko/morvo.cfg", "morvo.cfg",         "/scsi0/PostScript.VM", "/scsi0/vm/PostScript.VM",
        "PSres.dir",              "fontlist.mem",      "/scsi0/DA_Zuraru",     "/scsi0/sysdict",
        "/scsi0/initdict",        "/scsi0/q415/q415.ppd", "/scsi0/q415/english.ppd", "/scsi0/q415/q415256.epd",
        "/scsi0/q415/q415.rbt",   "/scsi0/lcdstr/regularstrs", "/scsi0/update.bin", "/scsi0/xilinx9.bin",
        "/scsi0/rebooton",        "/scsi0/release.version", "/scsi0/markRdOnly", "/scsi0/pesko",
        "/scsi0/q415",            "/scsi0/./pesko//morvo.cfg",
    };
    for (const char* name : kept)
        EXPECT_TRUE(os_changeRefused(name)) << name;
    // Near misses: "morvo.cfg.old" begins like a kept file and "/scsi0/spools" like the private
    // spool folder, so a match must end at the end of a name.
    const char* const free[] = {
        "/scsi0/q415/q415/PSparams", "Resource/Font/MyFont", "morvo.cfg.old", "/scsi0/spools", "/scsi0/q415/notes",
    };
    for (const char* name : free) {
        EXPECT_FALSE(os_changeRefused(name)) << name;
        EXPECT_FALSE(os_readRefused(name)) << name;
    }
    // The print server's files are neither read nor changed, wherever the
    // settings put them; the job log is read.
    const char* const server[] = {
        "/scsi0/tmp",       "/scsi0/tmp/lpd1_dfA001host", "/scsi0/spool/x", "/scsi0/spool/lpq1/job.ps",
        "/scsi0/q/lpq3/x",  "/scsi0/records.dat",         "/scsi0/pw",      "/scsi0/lib/lib00001.ps",
    };
    for (const char* name : server) {
        EXPECT_TRUE(os_readRefused(name)) << name;
        EXPECT_EQ(errnoGet(), 13) << name;
        EXPECT_TRUE(os_changeRefused(name)) << name;
    }
    // The job log lies inside the private spool folder, so its own rule must win over the folder's
    // for reading, though not for changing.
    EXPECT_FALSE(os_readRefused("/scsi0/spool/joblogfile"));
    EXPECT_TRUE(os_changeRefused("/scsi0/spool/joblogfile"));
    EXPECT_FALSE(os_readRefused("/scsi0/q")) << "a folder above a private one is listed";
    // The slot folder is made again at the next start.
    std::filesystem::remove_all(host("q415/q415"));
    // The protection from the first start is still in force here, and it must not keep the
    // configuration from making its own directory again.
    MorvoConfig_FreeRecord(&record);
    record = RODAInitRecord{};
    startCapture();
    MorvoConfig_Init(&record);
    console();
    EXPECT_TRUE(std::filesystem::is_directory(host("q415/q415")));
}

// The file holds one keyword, its value without quotes, which is read all the same. The other
// fields stay null or 0, and the device's directories are set as usual.
TEST_F(HostConfig, MissingKeywordsLeaveTheirFieldsAndThePrefixAlone)
{
    startCapture();
    init("*DefaultDevice: q415\n");
    std::string text = console();
    EXPECT_NE(text.find("RODA:ReadString :FindFirst Failed for *InitialVMFile\n"), std::string::npos) << text;
    EXPECT_NE(text.find("RODA: SearchList not found\n"), std::string::npos);
    EXPECT_EQ(record.vmFileName, nullptr);
    EXPECT_EQ(record.vmFileSearch, nullptr);
    ASSERT_NE(record.resourceDatabase, nullptr);
    EXPECT_EQ(record.resourceDatabase->fileName, nullptr);
    // Relative names stay on the disk; the fonts are found there.
    char mapped[kOsPathBuffer];
    // With no resource folder named, the root of the disk serves as the prefix, and the font
    // directory follows from it.
    ASSERT_EQ(prepend_resource_path(mapped, "x"), 1);
    EXPECT_STREQ(mapped, "/scsi0/x");
    EXPECT_EQ(paths(record.resourceDatabase->directories), (Paths{"/scsi0/fonts/"}));
    EXPECT_EQ(record.schedulerQuantum, 0);
    EXPECT_EQ(paths(record.persistentDirectory), (Paths{"/scsi0/q415/q415/"}));

    // Nothing is printed at debug level 0 but the memory calls.
    MorvoConfig_FreeRecord(&record);
    record = RODAInitRecord{};
    RODA_PrintDebug = 0;
    startCapture();
    MorvoConfig_Init(&record);
    EXPECT_EQ(console(), "");
}

// Refused are a slash, "..", two dots inside a name, and a name of 33 characters (26 letters and 7
// digits). The name is then empty and no directory is set, so nothing is made on the disk from it.
TEST_F(HostConfig, DeviceNamesThatCannotNameADirectoryAreRefused)
{
    for (const char* name : {"a/b", "..", "q4..15", "abcdefghijklmnopqrstuvwxyz0123456"}) {
        SCOPED_TRACE(name);
        // Each pass needs an empty record, as a directory left from an earlier start would hide a
        // missing refusal.
        MorvoConfig_FreeRecord(&record);
        record = RODAInitRecord{};
        startCapture();
        init(std::string("*DefaultDevice: \"") + name + "\"\n");
        std::string text = console();
        EXPECT_NE(text.find("RODA-Config: device name \"" + std::string(name) + "\" refused\n"), std::string::npos)
            << text;
        EXPECT_STREQ(MorvoConfig_GetDefPrinterName(), "");
        EXPECT_EQ(record.persistentDirectory, nullptr);
        EXPECT_EQ(record.scratchDirectory, nullptr);
    }
    // 31 characters are fine.
    MorvoConfig_FreeRecord(&record);
    record = RODAInitRecord{};
    startCapture();
    init("*DefaultDevice: abcdefghijklmnopqrstuvwxyz01234\n");
    console();
    EXPECT_STREQ(MorvoConfig_GetDefPrinterName(), "abcdefghijklmnopqrstuvwxyz01234");
}

// MorvoConfig_Init does not return in this case, so it runs in a task of its own; called directly
// it would hold up the test. The task works on the local record, as TearDown frees the fixture's.
TEST_F(HostConfig, AMissingConfigurationFileSuspendsTheTask)
{
    RODAInitRecord r{};
    bool after = false;
    startCapture();
    TaskId t = taskSpawn("tRoda", 50, 0, 0, [&] {
        MorvoConfig_Init(&r);
        after = true;
    });
    // The task gives the processor up while it reads the disk.
    EXPECT_TRUE(waitOnHostFor([t] {
        settle();
        return taskIsSuspended(t);
    }));
    // The flag after the call shows that the task stopped inside MorvoConfig_Init and did not come
    // back from it.
    EXPECT_FALSE(after);
    EXPECT_EQ(console(), "RODA: the configuration file /scsi0/pesko/morvo.cfg is missing\n");
    // The memory settings were made before.
    EXPECT_EQ(r.memoryInitialSize, 2558000);
    EXPECT_EQ(r.vmFileName, nullptr);
}

// The resource database and the font list of the resource folder the
// configuration names are named on the console when missing, each on its
// own; present, nothing is said.
TEST_F(HostConfig, AMissingResourceDatabaseOrFontListIsNamed)
{
    struct Case {
        const char* what;
        std::vector<const char*> present;
        const char* said;
    };
    // For each case, the files present and the exact lines expected; with both missing, the
    // database is named before the font list.
    const Case cases[] = {
        {"both", {"PSres.dir", "fontlist.mem"}, ""},
        {"no database", {"fontlist.mem"}, "RODA: the resource database /scsi0/pesko/PSres.dir is missing\n"},
        {"no font list", {"PSres.dir"}, "RODA: the font list /scsi0/pesko/fontlist.mem is missing\n"},
        {"neither", {},
         "RODA: the resource database /scsi0/pesko/PSres.dir is missing\n"
         "RODA: the font list /scsi0/pesko/fontlist.mem is missing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The disk is the same for all cases, so files of the one before have to go first.
        // Removing a file that is not there is no error.
        for (const char* name : {"PSres.dir", "fontlist.mem"})
            std::filesystem::remove(host(std::string("pesko/") + name));
        for (const char* name : c.present)
            put(std::string("pesko/") + name, "present\n");
        startCapture();
        init(kConfig);
        // What the console says of missing files, among the debug lines.
        std::string said, line;
        // The debug level is 1, so the start prints many other lines; those with " is missing" are
        // picked out and joined again for an exact comparison.
        for (std::istringstream in(console()); std::getline(in, line);)
            if (line.find(" is missing") != std::string::npos)
                said += line + "\n";
        EXPECT_EQ(said, c.said);
        MorvoConfig_FreeRecord(&record);
    }
}

// Seven paths go in and four stay: "/a" and "/a/" are one directory, and so are "/b/" and "/b". A
// null path is an entry of its own and is also held once, and an empty path gets no slash.
TEST_F(HostConfig, PathListsHoldEachDirectoryOnce)
{
    RODADirList* list = nullptr;
    AppendFilePath(&list, "/a");
    AppendFilePath(&list, "/b/");
    AppendFilePath(&list, "/a/");
    AppendFilePath(&list, nullptr);
    AppendFilePath(&list, "/b");
    AppendFilePath(&list, nullptr);
    AppendFilePath(&list, "");
    EXPECT_EQ(paths(list), (Paths{"/a/", "/b/", "(none)", ""}));
    MorvoConfig_DeleteFilePath(list);

    char text[16] = "(Q415)";
    // Both parentheses must be there: a lone "(" is left alone with 0, while "()" counts and
    // leaves an empty text. Once stripped, the same text gives 0.
    EXPECT_EQ(StripParentheses(text), 1);
    EXPECT_STREQ(text, "Q415");
    EXPECT_EQ(StripParentheses(text), 0);
    std::strcpy(text, "(");
    EXPECT_EQ(StripParentheses(text), 0);
    std::strcpy(text, "()");
    EXPECT_EQ(StripParentheses(text), 1);
    EXPECT_STREQ(text, "");

    // The slot path is the device path with the device name once more. A null name or a null
    // target gives -1.
    char path[kMorvoDevPathSize];
    EXPECT_EQ(MakeDevPath(path, "q415"), 0);
    EXPECT_STREQ(path, "/scsi0/q415/");
    EXPECT_EQ(MakeDevSlotPath(path, "q415"), 0);
    EXPECT_STREQ(path, "/scsi0/q415/q415/");
    EXPECT_EQ(MakeDevPath(path, nullptr), -1);
    EXPECT_EQ(MakeDevSlotPath(nullptr, "q415"), -1);
    StripSlotFromDevName(path, "q415");
    EXPECT_STREQ(path, "q415");
}

// The readers share one rule: 0 means the value was stored, and -1 that the keyword is missing or
// its value does not fit, with the caller's variable left as it was.
TEST_F(HostConfig, ValueReaders)
{
    put("v.cfg",
        "*Upper: TRUE\n*Lower: false\n*Yes: yes\n*Count: \"42\"\n*Neg: -7x\n*Word: abc\n*Huge: 99999999999\n"
        "*Text: \"" + std::string(50, 't') + "\"\n");
    PPDHandle* f = PPDOpen("/scsi0/v.cfg");
    ASSERT_NE(f, nullptr);
    int v = 5;
    EXPECT_EQ(ReadBool(f, "*Upper", &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(ReadBool(f, "*Lower", &v), 0);
    EXPECT_EQ(v, 0);
    // Set to 5, a value no boolean reader stores, so that a write on failure would show. "yes" is
    // not taken as true.
    v = 5;
    EXPECT_EQ(ReadBool(f, "*Yes", &v), -1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ReadBool(f, "*Missing", &v), -1);
    EXPECT_EQ(ReadInt(f, "*Count", &v), 0);
    EXPECT_EQ(v, 42);
    // Reading stops at the first character that is no digit, so "-7x" gives -7. Quotes around a
    // number, as in "42", do no harm.
    EXPECT_EQ(ReadLong(f, "*Neg", &v), 0);
    EXPECT_EQ(v, -7);
    // A value without a number, or one out of range, is no number.
    EXPECT_EQ(ReadInt(f, "*Word", &v), -1);
    // 99999999999 is beyond the 2147483647 of a 32-bit int.
    EXPECT_EQ(ReadInt(f, "*Huge", &v), -1);
    EXPECT_EQ(v, -7);
    EXPECT_EQ(ReadInt(f, "*Missing", &v), -1);

    // Texts are kept to 40 characters.
    char* text = nullptr;
    startCapture();
    // 50 characters are in the file and 40 are kept. ReadString allocates the text, and the caller
    // releases it with sysFree.
    EXPECT_EQ(ReadString(f, "*Text", &text), 0);
    console();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(40, 't'));
    sysFree(text);
    char small[8];
    // The size given includes the closing zero, so 8 bytes hold 7 characters.
    EXPECT_EQ(ReadStringTo(f, "*Text", small, sizeof small), 0);
    EXPECT_STREQ(small, "ttttttt");
    EXPECT_EQ(ReadStringTo(f, "*Missing", small, sizeof small), -1);
    PPDClose(f);
}

} // namespace
} // namespace configTest
