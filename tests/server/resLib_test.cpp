// The resource library: file names and their numbers, entering resources
// and fonts in the index and font list, and looking them up.
#include <gtest/gtest.h>

#include <string>

#include "server/resLib.h"
#include "support/osDiskFixture.h"
#include "support/scheduleSeeds.h"

namespace resLibTest {
namespace {

constexpr char kDir[] = "/scsi0/lib";
constexpr char kIndex[] = "/scsi0/lib/pslib.map";

std::string segment(int type, const std::string& data)
{
    std::string s = {'\x80', char(type)};
    auto n = std::uint32_t(data.size());
    for (int i = 0; i < 4; ++i)
        s.push_back(char((n >> (8 * i)) & 0xFF));
    return s + data;
}

const std::string kProcSet = "%!PS-Adobe-3.0 Resource-ProcSet\n%%Title: x\n%%BeginResource: procset Foo 1.0 0\n/a 1 def\n"
                             "%%EndResource\n";

class ResLibTest : public OsDiskFixture {
protected:
    void SetUp() override
    {
        OsDiskFixture::SetUp();
        std::filesystem::create_directories(host("lib"));
    }
    void TearDown() override
    {
        RESLibraryReset();
        OsDiskFixture::TearDown();
    }
    std::string lookup(const char* category, const char* name, const char* version = nullptr, const char* revision = nullptr)
    {
        return RESLookup(kIndex, category, name, version, revision).value_or("(none)");
    }
};

TEST_F(ResLibTest, FileNumbersAreHexadecimalBothWays)
{
    char path[kResPathSize];
    EXPECT_STREQ(NewLibFilePath(kDir, path), "/scsi0/lib/lib00000.ps");
    for (int i = 0; i < 10; ++i)
        put("lib/lib0000" + std::to_string(i) + ".ps", "x");
    EXPECT_STREQ(NewLibFilePath(kDir, path), "/scsi0/lib/lib0000a.ps");
    for (long n : {0L, 9L, 10L, 0x10L, 0xabcdeL, 0xffffeL}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(GetResourceIndex(ResourceFilePath(kDir, n, path)), n);
    }
    EXPECT_EQ(GetResourceIndex("/scsi0/lib/badname.ps"), -1);
    EXPECT_EQ(GetResourceIndex("x.ps"), -1);
    EXPECT_EQ(GetResourceIndex("/scsi0/lib/libABCDE.ps"), -1);
    EXPECT_STREQ(MakePSIndexFile(kDir, path), kIndex);
    EXPECT_STREQ(RESFontListPath(kIndex, path), "/scsi0/lib/fontlist.lib");
}

TEST_F(ResLibTest, AResourceIsEnteredOnceAndASecondCopyDeleted)
{
    put("lib/lib00000.ps", kProcSet);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00000.ps", kIndex), 1);
    EXPECT_EQ(hostText("lib/pslib.map"),
              "%%BeginResource: procset Foo 1.0 0\n\t%%VAZResourceFile: /scsi0/lib/lib00000.ps\n");
    // The same file again: nothing added, nothing deleted.
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00000.ps", kIndex), 0);
    EXPECT_TRUE(std::filesystem::exists(host("lib/lib00000.ps")));
    // A second copy under another name is deleted.
    put("lib/lib00001.ps", kProcSet);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00001.ps", kIndex), 0);
    EXPECT_FALSE(std::filesystem::exists(host("lib/lib00001.ps")));
    // Files that are no resource, or name none, are left out.
    put("lib/lib00002.ps", "%!PS-Adobe-3.0\nshowpage\n");
    put("lib/lib00003.ps", "%!PS-Adobe-3.0 Resource-ProcSet\n/a 1 def\n");
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00002.ps", kIndex), 0);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00003.ps", kIndex), 0);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/missing.ps", kIndex), 0);
    EXPECT_FALSE(std::filesystem::exists(host("lib/fontlist.lib")));
}

TEST_F(ResLibTest, FontsFromTextAndSegmentedFilesGoInTheFontList)
{
    put("lib/lib00000.ps", "%!PS-AdobeFont-1.0: Foo-Bold 001.000\n/FontName /Foo-Bold def\n");
    put("lib/lib00001.ps", segment(1, "%!PS-AdobeFont-1.0: Seg-Font 001.000\r/FontName /Seg-Font def\r") +
                               segment(2, "\x01\x02") + std::string("\x80\x03", 2));
    put("lib/lib00002.ps", "%!PS-AdobeFont-1.0: Foo-Bold 001.000\n"); // a second copy
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00000.ps", kIndex), 1);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00001.ps", kIndex), 1);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00002.ps", kIndex), 0);
    EXPECT_EQ(hostText("lib/pslib.map"), "%%BeginResource: font Foo-Bold\n\t%%VAZResourceFile: /scsi0/lib/lib00000.ps\n"
                                         "%%BeginResource: font Seg-Font\n\t%%VAZResourceFile: /scsi0/lib/lib00001.ps\n");
    EXPECT_EQ(hostText("lib/fontlist.lib"), "Foo-Bold\nSeg-Font\n");
    EXPECT_EQ(lookup("font", "Seg-Font"), "/scsi0/lib/lib00001.ps");
}

TEST_F(ResLibTest, LookupsMatchCategoryNameAndOnlyGivenVersions)
{
    ASSERT_EQ(RESAddIndexEntry(kIndex, "%%BeginResource: procset Foo 1.0 0", "/scsi0/lib/lib00000.ps"), 0);
    ASSERT_EQ(RESAddIndexEntry(kIndex, "%%BeginResource: procset Bar", "/scsi0/lib/lib00001.ps"), 0);
    ASSERT_EQ(RESAddIndexEntry(kIndex, "%%BeginResource: encoding Foo 2.0", "/scsi0/lib/lib00002.ps"), 0);
    struct Case {
        const char* category;
        const char* name;
        const char* version;
        const char* revision;
        const char* path;
    };
    const Case cases[] = {
        {"procset", "Foo", nullptr, nullptr, "/scsi0/lib/lib00000.ps"},
        {"procset", "Foo", "", "", "/scsi0/lib/lib00000.ps"},
        {"procset", "Foo", "1.0", "0", "/scsi0/lib/lib00000.ps"},
        {"procset", "Foo", "2.0", nullptr, "(none)"},
        {"procset", "Foo", "1.0", "1", "(none)"},
        {"procset", "Bar", "2.0", nullptr, "(none)"}, // no version to match
        {"procset", "Bar", nullptr, nullptr, "/scsi0/lib/lib00001.ps"},
        {"encoding", "Foo", "2.0", nullptr, "/scsi0/lib/lib00002.ps"},
        {"ProcSet", "Foo", nullptr, nullptr, "(none)"}, // case counts
        {"procset", "", nullptr, nullptr, "(none)"},
        {"", "Foo", nullptr, nullptr, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " " + c.name);
        EXPECT_EQ(lookup(c.category, c.name, c.version, c.revision), c.path);
    }
    EXPECT_FALSE(RESLookup("/scsi0/lib/none.map", "procset", "Foo", nullptr, nullptr).has_value());
}

TEST_F(ResLibTest, RebuildingIndexesEveryFileOfTheDirectory)
{
    put("lib/lib00000.ps", kProcSet);
    put("lib/lib00001.ps", "%!PS-AdobeFont-1.0: Foo-Bold 001.000\n");
    put("lib/pslib.map", "stale\n");
    put("lib/fontlist.lib", "Stale\n");
    EXPECT_EQ(RESMakeDirIndex(kIndex, kDir), 0);
    EXPECT_EQ(lookup("procset", "Foo"), "/scsi0/lib/lib00000.ps");
    EXPECT_EQ(lookup("font", "Foo-Bold"), "/scsi0/lib/lib00001.ps");
    EXPECT_EQ(hostText("lib/fontlist.lib"), "Foo-Bold\n");
    EXPECT_EQ(RESMakeDirIndex("/scsi0/new/pslib.map", "/scsi0/new"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(host("new")));
}

// What a crash left in the library between moving a file in and entering
// it is put right at the next start: a resource is entered, anything else
// (an ExitServer body with no resource section, a second copy) goes, and
// what the index names is kept as it is.
TEST_F(ResLibTest, TidyingAtAStartEntersOrDeletesWhatTheIndexDoesNotName)
{
    const std::string kFont = "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font Lib3\n/x 1 def\n%%EndResource\n";
    put("lib/lib00000.ps", kProcSet);
    EXPECT_EQ(RESAddResourceFile("/scsi0/lib/lib00000.ps", kIndex), 1);
    const std::string indexBefore = hostText("lib/pslib.map");
    put("lib/lib00001.ps", kFont);                                     // moved in, not entered
    put("lib/lib00002.ps", "%!PS-Adobe-3.0 ExitServer\n/a 1 def\n"); // nothing to name
    put("lib/lib00003.ps", kProcSet);                                  // a second copy
    put("lib/badname.ps", "%!PS-Adobe-3.0\nshowpage\n");
    RESTidyLibrary(kDir);
    EXPECT_EQ(lookup("procset", "Foo"), "/scsi0/lib/lib00000.ps");
    EXPECT_EQ(lookup("font", "Lib3"), "/scsi0/lib/lib00001.ps");
    EXPECT_EQ(hostText("lib/pslib.map").substr(0, indexBefore.size()), indexBefore);
    EXPECT_EQ(hostText("lib/fontlist.lib"), "Lib3\n");
    for (const char* gone : {"lib/lib00002.ps", "lib/lib00003.ps", "lib/badname.ps"})
        EXPECT_FALSE(std::filesystem::exists(host(gone))) << gone;
    EXPECT_TRUE(std::filesystem::exists(host("lib/lib00000.ps")));
    // A second tidy finds nothing to do.
    const std::string indexAfter = hostText("lib/pslib.map");
    RESTidyLibrary(kDir);
    EXPECT_EQ(hostText("lib/pslib.map"), indexAfter);
    EXPECT_TRUE(std::filesystem::exists(host("lib/lib00001.ps")));
}

std::string fontFile(const std::string& name)
{
    return "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font " + name + "\n/x 1 def\n%%EndResource\n";
}

std::string entry(const std::string& key, int n)
{
    return "%%BeginResource: " + key + "\n\t%%VAZResourceFile: /scsi0/lib/lib0000" + std::to_string(n) + ".ps\n";
}

// A crash inside a write of the index costs at most the entry being
// written: whatever byte of the last entry the index ends at, the next
// start's tidy leaves that torn entry out, enters its file again and says
// so, a store before the tidy writes its entry on a line of its own, and the
// resource stored once more is a second copy of one the library serves.
TEST_F(ResLibTest, AnIndexCutAnywhereInItsLastEntryLosesNoResource)
{
    put("lib/lib00000.ps", fontFile("LibA"));
    put("lib/lib00001.ps", fontFile("LibB"));
    ASSERT_EQ(RESAddResourceFile("/scsi0/lib/lib00000.ps", kIndex), 1);
    ASSERT_EQ(RESAddResourceFile("/scsi0/lib/lib00001.ps", kIndex), 1);
    const std::string whole = hostText("lib/pslib.map");
    ASSERT_EQ(whole, entry("font LibA", 0) + entry("font LibB", 1));
    const std::size_t lastEntry = entry("font LibA", 0).size();
    for (std::size_t cut = lastEntry; cut < whole.size(); ++cut) {
        SCOPED_TRACE("the index cut after " + std::to_string(cut) + " bytes: " + whole.substr(lastEntry, cut - lastEntry));
        put("lib/pslib.map", whole.substr(0, cut));
        put("lib/fontlist.lib", cut == lastEntry ? "LibA\n" : "LibA\nLi");
        std::filesystem::remove(host("lib/lib00002.ps"));
        // A store before the next start's tidy.
        put("lib/lib00002.ps", fontFile("LibC"));
        ASSERT_EQ(RESAddResourceFile("/scsi0/lib/lib00002.ps", kIndex), 1);
        EXPECT_EQ(hostText("lib/pslib.map"), entry("font LibA", 0) + entry("font LibC", 2));
        testing::internal::CaptureStdout();
        RESTidyLibrary(kDir);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(console.find("/scsi0/lib/lib00001.ps was in no whole entry of the index: entered as font LibB"),
                  std::string::npos)
            << console;
        EXPECT_EQ(hostText("lib/pslib.map"), entry("font LibA", 0) + entry("font LibC", 2) + entry("font LibB", 1));
        EXPECT_EQ(hostText("lib/fontlist.lib"), "LibA\nLibC\nLibB\n");
        for (const char* name : {"LibA", "LibB", "LibC"})
            EXPECT_NE(lookup("font", name), "(none)") << name;
        // LibB stored again is a second copy: the library serves the first.
        put("lib/lib00003.ps", fontFile("LibB"));
        EXPECT_EQ(RESKeepResourceFile("/scsi0/lib/lib00003.ps", kIndex), 0);
        EXPECT_FALSE(std::filesystem::exists(host("lib/lib00003.ps")));
        EXPECT_EQ(lookup("font", "LibB"), "/scsi0/lib/lib00001.ps");
        put("lib/pslib.map", entry("font LibA", 0) + entry("font LibB", 1));
        put("lib/fontlist.lib", "LibA\nLibB\n");
    }
}

// What a crash left before this index was written whole is put right at
// a start too, and a whole index is left as it is: a line a later entry
// was written on, a font list behind its index, an entry whose file is gone
// (a store of the resource takes it over), a write that never finished.
TEST_F(ResLibTest, TheTidyRepairsWhatEarlierCrashesLeftAndSaysSo)
{
    put("lib/lib00000.ps", fontFile("LibA"));
    put("lib/lib00001.ps", fontFile("LibB"));
    put("lib/lib00002.ps", fontFile("LibC"));
    // LibB's key line was torn, and LibC's entry written on it.
    put("lib/pslib.map", entry("font LibA", 0) + "%%BeginResource: font Li" + entry("font LibC", 2) +
                             entry("font Gone", 7));
    put("lib/fontlist.lib", "LibA\n");
    put("lib/.pslib.map.part", "%%BeginResource: font Li");
    testing::internal::CaptureStdout();
    RESTidyLibrary(kDir);
    std::string console = testing::internal::GetCapturedStdout();
    for (const char* said : {"a torn entry left out", "lib00001.ps was in no whole entry of the index: entered as font LibB",
                             "lib00002.ps was in no whole entry of the index: entered as font LibC",
                             ".pslib.map.part, a write that never finished, deleted"})
        EXPECT_NE(console.find(said), std::string::npos) << said << "\n" << console;
    EXPECT_EQ(hostText("lib/pslib.map"),
              entry("font LibA", 0) + entry("font Gone", 7) + entry("font LibB", 1) + entry("font LibC", 2));
    EXPECT_EQ(hostText("lib/fontlist.lib"), "LibA\nGone\nLibB\nLibC\n");
    EXPECT_FALSE(std::filesystem::exists(host("lib/.pslib.map.part")));
    // The resource whose file is gone, stored again, is served.
    put("lib/lib00003.ps", fontFile("Gone"));
    EXPECT_EQ(RESKeepResourceFile("/scsi0/lib/lib00003.ps", kIndex), 1);
    EXPECT_EQ(lookup("font", "Gone"), "/scsi0/lib/lib00003.ps");
    // A font list behind a whole index (a crash between their writes).
    put("lib/fontlist.lib", "LibA\nGo");
    testing::internal::CaptureStdout();
    RESTidyLibrary(kDir);
    console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("fontlist.lib made again from the index"), std::string::npos) << console;
    EXPECT_EQ(hostText("lib/fontlist.lib"), "LibA\nGone\nLibB\nLibC\n");
    // A whole library: the tidy does nothing and says nothing.
    const std::string index = hostText("lib/pslib.map");
    testing::internal::CaptureStdout();
    RESTidyLibrary(kDir);
    console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "");
    EXPECT_EQ(hostText("lib/pslib.map"), index);
}

// A name the index cannot hold whole (longer than its line, holding a
// NUL) is refused with a console line and its file is not kept, at a store
// and at a start; so is a path the index cannot hold.  A name just short of
// the line's length is kept and served.
TEST_F(ResLibTest, ANameTheIndexCannotHoldWholeIsRefused)
{
    const std::string procSet = "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset ";
    // "%%BeginResource: procset " and " 1 0" around the name: 254 bytes at most.
    const std::string longest(254 - 25 - 4, 'P');
    struct Case {
        std::string file;
        std::string said; // empty: kept
    } cases[] = {
        {procSet + std::string(300, 'P') + " 1 0\n%%EndResource\n", "is longer than an index line holds: not kept"},
        {procSet + longest + "X 1 0\n%%EndResource\n", "is longer than an index line holds: not kept"},
        {procSet + std::string("Nul\0Name", 8) + " 1 0\n%%EndResource\n", "procset Nul\\000Name holds a NUL: not kept"},
        {"%!PS-Adobe-3.0 Resource-Font\n%%BeginFont: " + std::string("Nul\0Font", 8) + "\n%%EndFont\n",
         "font Nul\\000Font holds a NUL: not kept"},
        {"%!PS-AdobeFont-1.0: " + std::string(240, 'F') + " 001.000\n", "is longer than an index line holds: not kept"},
        {procSet + longest + " 1 0\n%%EndResource\n", ""},
    };
    for (bool atStart : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file.substr(0, 80) + (atStart ? " at a start" : " at a store"));
            std::filesystem::remove_all(host("lib"));
            put("lib/lib00000.ps", c.file);
            testing::internal::CaptureStdout();
            int kept = atStart ? (RESTidyLibrary(kDir), 0) : RESKeepResourceFile("/scsi0/lib/lib00000.ps", kIndex);
            const std::string console = testing::internal::GetCapturedStdout();
            if (c.said.empty()) {
                EXPECT_TRUE(std::filesystem::exists(host("lib/lib00000.ps")));
                EXPECT_EQ(lookup("procset", longest.c_str(), "1", "0"), "/scsi0/lib/lib00000.ps");
                EXPECT_EQ(kept, atStart ? 0 : 1);
                continue;
            }
            EXPECT_NE(console.find(c.said), std::string::npos) << console;
            EXPECT_FALSE(std::filesystem::exists(host("lib/lib00000.ps")));
            EXPECT_EQ(kept, 0);
            EXPECT_EQ(hostText("lib/pslib.map"), "");
            EXPECT_EQ(lookup("procset", "Nul"), "(none)");
            EXPECT_EQ(lookup("font", "Nul"), "(none)");
        }
    }
    // A library folder whose path an index line cannot hold keeps nothing.
    const std::string deep = "/scsi0/" + std::string(240, 'd');
    std::filesystem::create_directories(host(deep.substr(7)));
    put(deep.substr(7) + "/lib00000.ps", fontFile("Deep"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(RESKeepResourceFile((deep + "/lib00000.ps").c_str(), (deep + "/pslib.map").c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("its path is longer than an index line holds"),
              std::string::npos);
}

// Two tasks that store a resource at once (two spoolers) each take a
// number of their own, under any order of the two: neither file is
// written over by the other's move.
TEST_F(ResLibTest, StoresAtOnceEachTakeANumberOfTheirOwn)
{
    scheduleSeeds::forEachSeedAfresh(
        40,
        [this] {
            TearDown();
            SetUp();
        },
        [this](std::uint64_t) {
            put("one.ps", "one");
            put("two.ps", "two");
            SemId done = semCCreate(SEM_Q_FIFO, 0);
            char paths[2][kResPathSize] = {};
            int results[2] = {-2, -2};
            for (int i = 0; i < 2; ++i)
                taskSpawn(i ? "tStoreTwo" : "tStoreOne", 100, 0, 20480, [i, done, &paths, &results] {
                    results[i] = RESMoveIntoLibrary(kDir, i ? "/scsi0/two.ps" : "/scsi0/one.ps", paths[i]);
                    semGive(done);
                });
            for (int i = 0; i < 2; ++i)
                ASSERT_EQ(semTake(done, WAIT_FOREVER), OK);
            semDelete(done);
            EXPECT_EQ(results[0], 0);
            EXPECT_EQ(results[1], 0);
            EXPECT_STRNE(paths[0], paths[1]);
            EXPECT_EQ(hostText("lib/lib00000.ps") + hostText("lib/lib00001.ps") == "onetwo" ||
                          hostText("lib/lib00000.ps") + hostText("lib/lib00001.ps") == "twoone",
                      true);
        });
}

TEST(MemStrStr, FindsThePatternWhereverItStarts)
{
    const std::string text = "ab%%%EndExitServer rest";
    EXPECT_EQ(memstrstr(text.data(), text.size(), "%%EndExitServer"), text.data() + 3);
    EXPECT_EQ(memstrstr(text.data(), 5, "%%EndExitServer"), nullptr) << "a match must fit in the length";
    EXPECT_EQ(memstrstr(text.data(), text.size(), "none"), nullptr);
}

} // namespace
} // namespace resLibTest
