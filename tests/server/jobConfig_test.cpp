// A queued job's configuration turned into PostScript: fixed snippets, the
// PPD's code for other options, page ranges, and jobs without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "server/jobConfig.h"
#include "server/pqm.h"

namespace jobConfigTest {
namespace {

// Runs send_morvo_config on queued jobs whose record and configuration file the tests write
// themselves, and checks the PostScript that comes out. The fixture puts a dictionary, a password
// file and a PPD on a test disk and then starts the queue manager; job() makes a job, and send()
// returns the call's result with the text written. Expected texts are built as kOpen, the options'
// code, then kClose, so a change to the frame is made in those constants. pageRangeEntries is
// tested by itself, without the fixture. PPD_FILE here must name the file that prepareDisk writes
// as t.ppd.
const char* const kDictionary =
    "PQMREC=/scsi0/spool/jobinfo.dat\nPQMQSTAT=/scsi0/spool/qstat.dat\nPQMPASSWD=/scsi0/spool/passwd\n"
    "ENABLEDIRECT=Yes\nENABLEQUEUES=Yes\nENABLEHOLD=Yes\nQUEUETYPE=direct\n"
    "1PSQUEUEDIR=/scsi0/spool/lpq1\n1QUEUETYPE=print\n2PSQUEUEDIR=/scsi0/spool/lpq2\n2QUEUETYPE=hold\n"
    "PPD_FILE=/scsi0/t.ppd\n";

// Holds just two options, so a test can name one that is absent, such as *Duplex, and see it
// reported and passed over.
const char* const kPPD = "*PPD-Adobe: \"4.3\"\n"
                         "*PageSize A4: \"<</PageSize [595 842]>> setpagedevice\"\n"
                         "*Prange All: \"/allpages true def\"\n";

// Leaves the dictionary count, a mark and an unfinished procedure open; kClose has the two ends
// that match the two begins, closes the brace and hands the procedure to featurecleanup. Neither
// constant is valid PostScript alone.
const std::string kOpen = "\nuserdict /MorvoOverride known not { (Resource/ProcSet/MorvoOverride) run } if countdictstack [ "
                          "{ MorvoOverride begin overridedict begin\n";
const std::string kClose = " end end\n} MorvoOverride /featurecleanup get exec\n\n";
// Comes before each snippet that puts a value into DriverOps, so it stands twice in a block with
// both a scale and a page range. The known test makes the second one do nothing when the first has
// defined the name.
const std::string kDriverOps = " userdict /DriverOps known not { /DriverOps /ProcSet findresource pop } if\n";

class JobConfigTest : public SystemDictTest {
protected:
    void prepareDisk() override
    {
        put("initdict", kDictionary);
        put("spool/passwd", "");
        put("t.ppd", kPPD);
    }
    void SetUp() override
    {
        // The queue manager is reset before the disk is set up and again in TearDown, so no test
        // starts with the job state of another.
        PQMReset();
        SystemDictTest::SetUp();
        ASSERT_EQ(PQMInitialize(), 0);
    }
    void TearDown() override
    {
        PQMReset();
        SystemDictTest::TearDown();
    }

    // A job whose record says hasConfig and, unless conf is null, whose
    // configuration file holds conf.
    int job(int hasConfig, const char* conf)
    {
        // EXPECT is used rather than ASSERT, since a GoogleTest ASSERT can't return from a
        // function that has a result. The record and the file are set independently, which lets a
        // test make them disagree.
        int j = PQMCreateJob(1, 2);
        EXPECT_GE(j, 0);
        JOBINFO r;
        EXPECT_EQ(PQMReadJobRecord(j, &r), NoError);
        r.hasConfig = hasConfig;
        EXPECT_EQ(PQMWriteJobRecord(j, &r), NoError);
        if (conf)
            put("spool/jobconf/job" + std::to_string(j) + ".conf", conf);
        return j;
    }

    // send_morvo_config's result and what it wrote.
    std::pair<int, std::string> send(int j)
    {
        // Opening for writing empties the file, so a second send() in one test doesn't see the
        // first one's text. The stream is closed before the file is read back.
        FileStream* f = FileStream::open("/scsi0/out.ps", "w");
        int r = send_morvo_config(j, f);
        FileStream::close(f);
        return {r, get("out.ps")};
    }
};

TEST_F(JobConfigTest, OptionsBecomeSnippetsAndPPDCode)
{
    // Six lines with four outcomes: fixed snippets for scale, copies and page range, PPD code for
    // A4, a console message for *Duplex=Unknown, and silence for a default setting.
    int j = job(1, "*Scale=150\nnumcopies=2\n*Prange=1-3, 7\n*PageSize=A4\n*Duplex=Unknown\n*InputSlot=Default Settings\n");
    testing::internal::CaptureStdout();
    auto [r, text] = send(j);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 1);
    // The code follows the order of the configuration lines. Scale 150 is a percentage and becomes
    // 1.500000; pages 1-3 and 7 become 0 1 2 6, counted from zero.
    EXPECT_EQ(text, kOpen + kDriverOps + "DriverOps /scale# 1.500000 put\n" + " << /NumCopies 2 >> setpagedevice\n" + kDriverOps +
                        "currentglobal true setglobal\nDriverOps /pagerange [ 0 1 2 6  ] put\nsetglobal\n" +
                        " <</PageSize [595 842]>> setpagedevice\n" + kClose);
    EXPECT_EQ(console, "CONFIGLIB: Couldn't find config entry in PPD file, ignoring\n");
    EXPECT_EQ(morvo_config_exist(j), 1);
}

TEST_F(JobConfigTest, AllPagesIsAPPDOptionAndDefaultsGiveAnEmptyBlock)
{
    // All is not a list of pages, so the value is looked up in the PPD like any other option and
    // no /pagerange is written.
    auto [r1, all] = send(job(1, "*Prange=All\n"));
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(all, kOpen + " /allpages true def\n" + kClose);
    // Default settings add no code, yet the frame is still written and the result is still 1: the
    // job has a configuration, even if it changes nothing.
    auto [r2, defaults] = send(job(1, "*Scale=Default Settings\nnumcopies=Default Settings\n"));
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(defaults, kOpen + kClose);
}

// A scale or count of copies beyond any number is left out, never taken
// for what is left of it in 32 bits (2^32 + 2 copies are not 2).
TEST_F(JobConfigTest, NumbersBeyondAnIntAreLeftOut)
{
    // Cut to 32 bits, -4294967196 would pass for a scale of 100, as 4294967298 would for 2 copies.
    // 99999999999999999999 doesn't fit 64 bits either. 2147483647 is the largest int and is kept,
    // while 2147483648 is one too many; the last case shows that the line after a rejected one
    // still counts.
    struct Case {
        const char* conf;
        std::string block;
        const char* console;
    } cases[] = {
        {"numcopies=4294967298\n", "", "CONFIGLIB: numcopies 4294967298 is beyond any number, ignoring\n"},
        {"numcopies=99999999999999999999\n", "", "CONFIGLIB: numcopies 99999999999999999999 is beyond any number, ignoring\n"},
        {"*Scale=-4294967196\n", "", "CONFIGLIB: *Scale -4294967196 is beyond any number, ignoring\n"},
        {"numcopies=2147483647\n", " << /NumCopies 2147483647 >> setpagedevice\n", ""},
        {"*Scale=2147483648\nnumcopies=3\n", " << /NumCopies 3 >> setpagedevice\n",
         "CONFIGLIB: *Scale 2147483648 is beyond any number, ignoring\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        auto [r, text] = send(job(1, c.conf));
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 1) << c.conf;
        EXPECT_EQ(text, kOpen + c.block + kClose) << c.conf;
        EXPECT_EQ(console, c.console) << c.conf;
    }
}

TEST_F(JobConfigTest, JobsWithoutAConfigurationGetNothing)
{
    // The file is there, but a record with hasConfig -1 is enough to have it ignored.
    int none = job(-1, "numcopies=2\n");
    EXPECT_EQ(send(none), std::make_pair(0, std::string()));
    EXPECT_EQ(morvo_config_exist(none), 0);
    // The opposite case: the record promises a file that doesn't exist. The result is 0 with not
    // even the frame written.
    int missing = job(1, nullptr);
    EXPECT_EQ(send(missing), std::make_pair(0, std::string()));
    EXPECT_EQ(morvo_config_exist(job(0, nullptr)), 0);
    // A job of its own with no configuration: nothing is looked for, not
    // even a file an earlier job of that number left.
    for (const char* left : {static_cast<const char*>(nullptr), "numcopies=2\n"}) {
        int plain = job(0, left);
        testing::internal::CaptureStdout();
        EXPECT_EQ(send(plain), std::make_pair(0, std::string()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // Here both calls answer -1, which callers can tell from the 0 of a job that merely has no
    // configuration.
    EXPECT_EQ(send_morvo_config(9000, nullptr), -1);
    EXPECT_EQ(morvo_config_exist(9000), -1);
}

TEST_F(JobConfigTest, AMissingPPDLeavesOutOnlyItsOptions)
{
    // The PPD is removed after the set-up. The copies snippet is fixed text and survives; the page
    // size needs the PPD's code and is dropped, with the result still 1.
    std::remove(host("t.ppd").c_str());
    testing::internal::CaptureStdout();
    auto [r, text] = send(job(1, "numcopies=3\n*PageSize=A4\n"));
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 1);
    EXPECT_EQ(text, kOpen + " << /NumCopies 3 >> setpagedevice\n" + kClose);
    EXPECT_NE(console.find("CONFIGLIB: Couldn't open conversion file /scsi0/t.ppd\n"), std::string::npos);
}

// The frame's procedure sets are shipped on the controller's disk, each
// defining every name the frame uses of it: a job with a configuration
// prints by it rather than ending in undefinedfilename.
TEST_F(JobConfigTest, TheShippedDiskHoldsWhatTheFrameRuns)
{
    auto [r, text] = send(job(1, "*Scale=50\nnumcopies=2\n*Prange=1,3\n*PageSize=A4\n"));
    ASSERT_EQ(r, 1);
    // A job's relative names lie in the interpreter's folder, pesko/; a
    // ProcSet it finds is its file under Resource/ProcSet there.
    const std::filesystem::path folder = std::filesystem::path(VZT_SOURCE_DIR) / "disk" / "pesko";
    // A file that can't be opened gives an empty string, which the ASSERT_FALSE checks below
    // report as missing.
    auto contents = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    std::smatch m;
    // The file names are taken from the PostScript itself, so the test follows the frame if it
    // names other files. The match refers into text, which must stay alive, and the second search
    // overwrites m, so each path is read before the next search.
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\(([^)]+)\) run)")));
    std::string override = contents(folder / m[1].str());
    ASSERT_FALSE(override.empty()) << m[1] << " is not on the disk";
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(/(\w+) /ProcSet findresource)")));
    std::string driverOps = contents(folder / "Resource" / "ProcSet" / m[1].str());
    ASSERT_FALSE(driverOps.empty()) << m[1] << " is not on the disk";
    // A search for the names in the source text; the PostScript is not run here.
    for (const char* name : {"/MorvoOverride", "/overridedict", "/featurecleanup"})
        EXPECT_NE(override.find(name), std::string::npos) << name;
    for (const char* name : {"/DriverOps", "/scale#", "/pagerange", "defineresource"})
        EXPECT_NE(driverOps.find(name), std::string::npos) << name;
}

TEST(PageRanges, RangesCountFromZeroAndStayBounded)
{
    struct Case {
        const char* text;
        std::vector<int> pages;
    };
    // Commas, blanks and tabs all separate entries, and blanks may surround the dash. A range that
    // starts at 0 is dropped whole, so "0-2, 5" leaves just page 5, as entry 4. Backward,
    // unfinished and non-numeric ranges give nothing.
    const Case cases[] = {
        {"1-3, 7", {0, 1, 2, 6}},
        {"2 - 4", {1, 2, 3}},
        {"5,\t6 8", {4, 5, 7}},
        {"0-2, 5", {4}},
        {"3-1", {}},
        {"", {}},
        {"x1-2", {}},
        {"1-", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pageRangeEntries(c.text), c.pages);
    }
    // The list stops at kPageRangeMax entries instead of growing to two billion. Counting from
    // zero, its last entry is one less than that.
    std::vector<int> huge = pageRangeEntries("1-2000000000");
    ASSERT_EQ(huge.size(), std::size_t(kPageRangeMax));
    EXPECT_EQ(huge.back(), kPageRangeMax - 1);
    // The limit is on the whole list, not on each range: page 3 takes one place and the range
    // fills the rest.
    EXPECT_EQ(pageRangeEntries("3, 1-99999").size(), std::size_t(kPageRangeMax));
}

} // namespace
} // namespace jobConfigTest
