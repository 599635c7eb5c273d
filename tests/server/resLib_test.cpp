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
