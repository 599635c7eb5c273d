// Spill and screen files lie under the host's scratch and persistent
// prefixes on the disk jobs can name: a job reaches none of them, by any
// device or spelling, unless it has the system-parameters password.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "interp/device/spill.h"
#include "interp/streams/fileFixture.h"

namespace spillNamesTest {
namespace {

bool permitted = false;

class SpillNamesTest : public FileHarness {
protected:
    void (*savedPermission)() = nullptr;
    void SetUp() override
    {
        FileHarness::SetUp();
        savedPermission = fileSystemPermissionCheck;
        permitted = false;
        fileSystemPermissionCheck = [] {
            if (!permitted)
                raisePSError(kErrCodeInvalidAccess);
        };
        std::filesystem::create_directories(host("scratch"));
        // As the start-up configures it: the scratch prefix on the device of
        // the host's absolute names, the screens beside the persistent files.
        spillScratchSet("os", "/scsi0/pesko/scratch/", "/scsi0/pesko/PSscreen");
        ASSERT_NE(spillModuleInit(), nullptr);
        ASSERT_TRUE(spillDiskEnabled());
        put("scratch/PSdlist.0", "spilled");
        put("scratch/PSslist.3", "source");
        put("PSscreen/0000abcd.t", "screen");
        put("scratch/notes", "mine");
    }
    void TearDown() override
    {
        fileSystemPermissionCheck = savedPermission;
        spillModuleReset();
        paramRegistryReset();
        FileHarness::TearDown();
    }
    PSRun job(const std::string& text) { return run(text.c_str()); }
    std::vector<std::string> listed(const std::string& pattern)
    {
        notes().clear();
        PSRun r = job("clear (" + pattern + ") {note} 300 string filenameforall");
        EXPECT_EQ(r.error, "") << pattern;
        std::vector<std::string> got = notes();
        std::sort(got.begin(), got.end());
        return got;
    }
};

// Every spelling of a spill or screen file, through either disk device,
// is refused for opening, deleting and renaming, and unknown to status;
// the files stay.  With the password the same names open.
TEST_F(SpillNamesTest, NoSpellingOfASpillOrScreenFileReachesIt)
{
    const char* names[] = {
        "scratch/PSdlist.0",
        "%disk0%scratch/PSdlist.0",
        "./scratch//PSdlist.0",
        "scratch/sub/../PSdlist.0",
        "SCRATCH/psdlist.0",
        "%os%/scsi0/pesko/scratch/PSdlist.0",
        "%os%/scsi0//pesko/./scratch/PSslist.3",
        "%os%/scsi0/pesko/scratch/PSslist.3",
        "PSscreen/0000abcd.t",
        "%os%/scsi0/pesko/PSscreen/0000abcd.t",
    };
    // Refused for the password, or earlier by the device (a ".." name, a
    // rename across devices, a spelling this disk does not know).
    auto refused = [](const PSRun& r) {
        return r.error == "invalidaccess" || r.error == "invalidfileaccess" || r.error == "undefinedfilename";
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string n = name;
        const bool dotted = n.find("..") != std::string::npos;
        EXPECT_EQ(job("clear (" + n + ") (r) file").error, dotted ? "invalidfileaccess" : "invalidaccess");
        EXPECT_EQ(job("clear (" + n + ") (w) file").error, dotted ? "invalidfileaccess" : "invalidaccess");
        EXPECT_TRUE(refused(job("clear (" + n + ") deletefile")));
        EXPECT_TRUE(refused(job("clear (" + n + ") (moved) renamefile")));
        EXPECT_TRUE(refused(job("clear (scratch/notes) (" + n + ") renamefile")));
        PSRun st = job("clear (" + n + ") status");
        EXPECT_EQ(st.error, "");
        EXPECT_EQ(st.stack, "false");
    }
    EXPECT_EQ(hostText("scratch/PSdlist.0"), "spilled");
    EXPECT_EQ(hostText("scratch/PSslist.3"), "source");
    EXPECT_EQ(hostText("PSscreen/0000abcd.t"), "screen");
    EXPECT_EQ(hostText("scratch/notes"), "mine");

    // Other files under the prefix are the job's; names that only begin
    // like a spill file are too.
    EXPECT_EQ(run("clear (scratch/notes) (r) file closefile").error, "");
    put("scratch/PSdlistings", "x");
    EXPECT_EQ(run("clear (scratch/PSdlistings) (r) file closefile").error, "");

    permitted = true;
    EXPECT_EQ(run("clear (%os%/scsi0/pesko/scratch/PSdlist.0) (r) file closefile").error, "");
    const std::string found = run("clear (scratch/PSslist.3) status").stack;
    EXPECT_EQ(found.substr(found.size() - 4), "true") << found;
    EXPECT_EQ(run("clear (scratch/PSslist.3) deletefile").error, "");
}

// Listings leave them out, whichever device and pattern the job uses.
TEST_F(SpillNamesTest, ListingsLeaveSpillAndScreenFilesOut)
{
    EXPECT_EQ(listed("scratch/*"), std::vector<std::string>{"scratch/notes"});
    EXPECT_EQ(listed("%disk0%scratch/*"), std::vector<std::string>{"%disk0%scratch/notes"});
    EXPECT_EQ(listed("%os%/scsi0/pesko/scratch/*"), std::vector<std::string>{"%os%/scsi0/pesko/scratch/notes"});
    EXPECT_EQ(listed("PSscreen/*"), std::vector<std::string>{});
    emulatePSFileSystem = true;  // subdirectories walked
    std::vector<std::string> all = listed("*");
    for (const std::string& n : all)
        EXPECT_EQ(n.find("PSdlist"), std::string::npos) << n;
    EXPECT_NE(std::find(all.begin(), all.end(), "scratch/notes"), all.end());

    permitted = true;
    EXPECT_EQ(listed("scratch/PS*"), (std::vector<std::string>{"scratch/PSdlist.0", "scratch/PSslist.3"}));
}

}  // namespace
} // namespace spillNamesTest
