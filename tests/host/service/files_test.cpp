/*
 * Exercises the file services on a real disk folder: the services take "/scsi0/..." paths, and the
 * results are checked from the host side with get(), exists() and hostReadOnly(). The services
 * tested here answer mostly with status codes, 0 for success and -1 for failure, so many tests
 * pair a good call with one on a missing name. The last two tests need the system dictionary as
 * well, because the values they depend on are read from its keys. Panel hooks set there are
 * cleared again before the fixture is taken down.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/misc.h"

namespace filesTest {
namespace {

class FilesTest : public DiskTest {};

// True when the file has no write bit for owner, group or others. A path that cannot be examined
// gives false, the same answer as a writable file.
bool hostReadOnly(const std::string& path)
{
    struct ::stat st;
    return ::stat(path.c_str(), &st) == 0 && !(st.st_mode & 0222);
}

TEST_F(FilesTest, IdentifyTellsDirectoriesFromFiles)
{
    put("a.ps", "x");
    std::filesystem::create_directories(host("dir"));
    // Three answers: 0 for a directory, 1 for a file, -1 for nothing there. S_FileExists below
    // gives 0 for a name that exists, so neither result can be used as a plain truth value.
    EXPECT_EQ(S_FileIdentify("/scsi0/"), 0);
    EXPECT_EQ(S_FileIdentify("/scsi0/dir"), 0);
    EXPECT_EQ(S_FileIdentify("/scsi0/a.ps"), 1);
    EXPECT_EQ(S_FileIdentify("/scsi0/none"), -1);
    EXPECT_EQ(S_FileExists("/scsi0/dir"), 0);
    EXPECT_EQ(S_FileExists("/scsi0/none"), -1);
}

TEST_F(FilesTest, CopyRenameAndDelete)
{
    put("src", std::string(20000, 'q') + "end");
    // The destination is the first argument, here and in S_FileRename.
    EXPECT_EQ(S_FileCopy("/scsi0/dst", "/scsi0/src"), 0);
    EXPECT_EQ(get("dst"), get("src"));
    EXPECT_EQ(S_FileCopy("/scsi0/dst", "/scsi0/none"), -1);
    EXPECT_EQ(get("dst"), get("src")); // a failed copy leaves the destination
    // Copying a file onto itself is refused before its content is touched: the 20000 q's and "end"
    // still make 20003 bytes.
    EXPECT_EQ(S_FileCopy("/scsi0/src", "/scsi0/src"), -1);
    EXPECT_EQ(get("src").size(), 20003u);

    EXPECT_EQ(S_FileRename("/scsi0/moved", "/scsi0/dst"), 0);
    EXPECT_FALSE(exists("dst"));
    EXPECT_TRUE(exists("moved"));
    EXPECT_EQ(S_FileRename("/scsi0/x", "/scsi0/none"), -1);

    // Starting from zero, a positive budget afterwards can only come from the delete.
    brainAvailDiskSpace = 0;
    EXPECT_EQ(S_FileDelete("/scsi0/moved"), 0);
    EXPECT_FALSE(exists("moved"));
    EXPECT_GT(S_GetBrainDiskSpace(), 0); // the budget was refreshed
    EXPECT_EQ(S_FileDelete("/scsi0/moved"), -1);
}

TEST_F(FilesTest, ScanReturnsWhatTheFlagsAskWithSizes)
{
    put("d/one.ps", "12345");
    put("d/two.txt", "");
    put("d/sub/inner", "x");
    // Runs one whole scan and gives "name:size" strings; a null pattern picks the plain scan. An
    // empty name marks the end of the entries, and the list is sorted because a directory's order
    // is not fixed.
    auto scan = [](const char* pattern, int flags) {
        DirectoryScan* s = nullptr;
        int r = pattern ? S_DirectoryWCScanStart("/scsi0/d", pattern, flags, &s) : S_DirectoryScanStart("/scsi0/d/", flags, &s);
        EXPECT_EQ(r, 0);
        std::vector<std::string> got;
        char name[kScanNameSize];
        long size = -1;
        while (s && S_DirectoryNextEntry(s, name, &size) == 0 && name[0])
            got.push_back(std::string(name) + ":" + std::to_string(size));
        if (s)
            S_DirectoryScanEnd(s);
        std::sort(got.begin(), got.end());
        return got;
    };
    EXPECT_EQ(scan(nullptr, kScanFiles), (std::vector<std::string>{"one.ps:5", "two.txt:0"}));
    std::vector<std::string> dirs = scan(nullptr, kScanDirectories);
    ASSERT_EQ(dirs.size(), 1u);
    // The size of a directory depends on the host's file system, so only the name is compared.
    EXPECT_EQ(dirs[0].rfind("sub:", 0), 0u);
    EXPECT_EQ(scan(nullptr, kScanFiles | kScanDirectories).size(), 3u);
    EXPECT_EQ(scan("*.ps", kScanFiles), (std::vector<std::string>{"one.ps:5"}));

    DirectoryScan* s = nullptr;
    EXPECT_EQ(S_DirectoryScanStart("/scsi0/none", kScanFiles, &s), -1);
    EXPECT_EQ(s, nullptr);
    // A pattern of 103 characters is refused with the same -1 as a missing directory.
    EXPECT_EQ(S_DirectoryWCScanStart("/scsi0/d", std::string(103, '*').c_str(), kScanFiles, &s), -1);
}

TEST_F(FilesTest, WildcardsMatchWholeNamesWithCase)
{
    // A star takes any run of characters, even none, and a question mark exactly one. In "a*b*c"
    // against "axxbyyc" the stars take "xx" and "yy"; "a*b" fails on "abx" because the x is left
    // over. An empty pattern fits only an empty name.
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.ps", "test.ps", true}, {"*.ps", "test.PS", false}, {"a?c", "abc", true}, {"a?c", "ac", false},
        {"*", "", true},           {"a*b*c", "axxbyyc", true}, {"a*b", "ab", true}, {"a*b", "abx", false},
        {"*x*", "abc", false},     {"", "", true},             {"", "a", false},     {"??", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wcfilematch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(FilesTest, DirectoryCopyTakesFilesOnly)
{
    put("fonts/a", "AAA");
    put("fonts/b", "BB");
    put("fonts/sub/c", "C");
    EXPECT_EQ(S_DirectoryCopy("/scsi0/fonts", "/scsi0/copy"), 0);
    EXPECT_EQ(get("copy/a"), "AAA");
    EXPECT_EQ(get("copy/b"), "BB");
    EXPECT_FALSE(exists("copy/sub"));
    EXPECT_EQ(S_DirectoryCopy("/scsi0/none", "/scsi0/copy2"), -1);
}

TEST_F(FilesTest, ReadOnlyMarksReachEveryFileBelow)
{
    put("pesko/fonts/Times", "t");
    put("pesko/fonts/more/Helvetica", "h");
    EXPECT_EQ(markRdOnly("/scsi0/pesko/fonts"), 0);
    EXPECT_EQ(S_FileIsRdOnly("/scsi0/pesko/fonts/Times"), 1);
    EXPECT_TRUE(hostReadOnly(host("pesko/fonts/more/Helvetica")));
    EXPECT_FALSE(hostReadOnly(host("pesko/fonts/more"))); // directories keep theirs
    // Deleting respects the mark, so a marked tree has to be unmarked before its files can go.
    EXPECT_EQ(S_FileDelete("/scsi0/pesko/fonts/Times"), -1);

    EXPECT_EQ(unmarkRdOnly("/scsi0/pesko/fonts"), 0);
    EXPECT_EQ(S_FileIsRdOnly("/scsi0/pesko/fonts/Times"), 0);
    EXPECT_FALSE(hostReadOnly(host("pesko/fonts/more/Helvetica")));
    EXPECT_EQ(markRdOnly("/scsi0/none"), -1);
}

TEST_F(FilesTest, DeltreeRemovesTheTreeAndNamesEachEntry)
{
    put("tree/a", "1");
    put("tree/sub/b", "2");
    testing::internal::CaptureStdout();
    // The slash at the end of the argument must not be doubled when entry names are joined to it;
    // the search for "//" below checks that.
    EXPECT_EQ(deltree("/scsi0/tree/"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists("tree"));
    EXPECT_NE(out.find("Removing /scsi0/tree/a\n"), std::string::npos);
    EXPECT_NE(out.find("Removing /scsi0/tree/sub/b\n"), std::string::npos);
    EXPECT_EQ(out.find("//"), std::string::npos);
    EXPECT_EQ(deltree("/scsi0/tree"), -1);
}

TEST_F(FilesTest, ClearQueuesEmptiesTheSpoolArea)
{
    put("spool/lpq1/job1", "x");
    put("spool/lpq4/job2", "x");
    put("spool/jobconf/JOBCONF1", "x");
    put("spool/jobinfo.dat", "x");
    put("spool/joblogfile", "x");
    // This name starts with "joblog" like the log file beside it, yet it has to survive, so the
    // clearing cannot go by that prefix.
    put("spool/joblogheader.ps", "keep");
    testing::internal::CaptureStdout();
    EXPECT_EQ(S_ClearQueues(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists("spool/lpq1"));
    EXPECT_FALSE(exists("spool/lpq4"));
    EXPECT_FALSE(exists("spool/jobconf"));
    EXPECT_FALSE(exists("spool/jobinfo.dat"));
    EXPECT_FALSE(exists("spool/joblogfile"));
    EXPECT_TRUE(exists("spool/joblogheader.ps"));
}

TEST_F(FilesTest, UniqueFileNamesCarryTheTaskId)
{
    char b[40];
    char want[40];
    // The task id is written in hexadecimal, and number 0 adds no suffix: task 0x1a would get
    // "tmp1a", and with number 3 "tmp1a_3". The same task and number give the same name again.
    std::snprintf(want, sizeof want, "/scsi0/tmp/tmp%x", static_cast<unsigned>(taskIdSelf()));
    EXPECT_STREQ(S_UniqueFileName(b, 0), want);
    std::snprintf(want, sizeof want, "/scsi0/tmp/tmp%x_3", static_cast<unsigned>(taskIdSelf()));
    EXPECT_STREQ(S_UniqueFileName(b, 3), want);
}

class ChecksTest : public SystemDictTest {
protected:
    void TearDown() override
    {
        // The hooks are not part of the fixture and would stay set for the next test.
        S_SetPanelHooks({});
        SystemDictTest::TearDown();
    }
};

TEST_F(ChecksTest, LowMemoryIsSixteenMegabytesOrLess)
{
    EXPECT_EQ(S_LowMemory(), 1); // missing key
    // 16777216 is 16 * 1024 * 1024: the limit itself still counts as low, and 32 MB does not.
    dictWriteInt(SYSDICT, "PHYS_MEMSIZE", 16777216);
    EXPECT_EQ(S_LowMemory(), 1);
    dictWriteInt(SYSDICT, "PHYS_MEMSIZE", 33554432);
    EXPECT_EQ(S_LowMemory(), 0);
}

// Kept outside the test so that the hook can reach it without a capture.
std::vector<std::string> zoneCalls;

TEST_F(ChecksTest, AtalkZoneIsSetOncePerBoot)
{
    ServicePanelHooks hooks;
    hooks.setAtalkZone = [](const char* zone) {
        zoneCalls.push_back(zone);
        return 0;
    };
    S_SetPanelHooks(hooks);
    // This call comes first to show that a missing zone does not use up the single setting; "Floor
    // 2" then does, and "Floor 3" is accepted with 0 but not passed on.
    EXPECT_EQ(orvSetAtalkZone(), 0); // no zone: nothing asked, nothing remembered
    dictWrite(SYSDICT, "APPLETALK_ZONE", "Floor 2");
    EXPECT_EQ(orvSetAtalkZone(), 0);
    dictWrite(SYSDICT, "APPLETALK_ZONE", "Floor 3");
    EXPECT_EQ(orvSetAtalkZone(), 0);
    EXPECT_EQ(zoneCalls, (std::vector<std::string>{"Floor 2"}));
}

} // namespace
} // namespace filesTest
