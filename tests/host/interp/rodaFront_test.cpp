// The front end starts the interpreter on the authored disk and runs files
// through it with the per-file set-up files.
#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "configFixture.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/orvdevparam.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "host/system/usrNetwork.h"
#include "support/stepClock.h"

namespace rodaFrontTest {
namespace {

// A bound far beyond the ticks the files' run waits for.
constexpr int kAllTheTicksItNeeds = 600000;

class FrontEnd : public ConfigTest {
protected:
    void prepareDisk() override
    {
        layAuthoredDisk();
        ConfigTest::prepareDisk();
        std::filesystem::copy_file(host("q415/q415" + epd() + ".epd"), host("q415/q415.epd"),
                                   std::filesystem::copy_options::overwrite_existing);
        // A set-up file whose name needs escaping in a PostScript string,
        // in the interpreter's current folder.
        put("pesko/set)up.ps", "(setup ran ) print flush\n");
        // The calibration file named by its place on the disk, as the
        // default disk names its set-up file (/scsi0/q415/fsetup.ps).
        put("q415/calib.ps", "(calib ran ) print flush\n");
    }
    virtual std::string epd() const { return "128"; }
    std::string initdict() const override
    {
        return "INITIAL_VM=3000000\nMAX_RODA_VM=6000000\nFSETUP_FILE=set)up.ps\nCALIB_FILE=/scsi0/q415/calib.ps\n";
    }

    // What a start of the interpreter needs: its VM image, the board's
    // address, the band memory the controller's start-up lays out (the
    // interpreter takes its raster buffers there when it starts) and the
    // set-up files' names.
    void layStart()
    {
        std::filesystem::copy_file(imageFolder() + "/PostScript.VM", host("PostScript.VM"));
        std::strcpy(sysBootParams.other, "0800F1A2B3C4");
        S_FrameBuffersReset();
        ACSFrameModeReset();
        ASSERT_EQ(S_Config16MFrameBuffers(0xC0300000u, 0x280000), 0);
        UpdateFsetupFile();
    }

    // Runs the body on the interpreter's own task while this task steps the
    // clock (the front end waits 100 ticks after initialising); the clock
    // goes on only while the interpreter waits on it.
    template <typename F>
    void onInterpreterTask(F body)
    {
        std::atomic<bool> done{false};
        taskSpawn("tRoda", 50, VX_FP_TASK, 0, [&] {
            body();
            done = true;
        });
        ASSERT_TRUE(stepClockUntil([&] { return bool(done); }, kAllTheTicksItNeeds));
    }
};

// A start without its VM image says which file it lacks, missing or
// damaged, rather than reporting a failed check.  (One start a process.)
class StartWithoutImage : public FrontEnd {
protected:
    void startsAndSays(const char* image, const char* said)
    {
        std::filesystem::remove(host("PostScript.VM"));
        if (image)
            put("PostScript.VM", image);
        startCapture();
        onInterpreterTask([] { RODA_Init(); });
        std::string text = console();
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
        // No printer was made: the start's own records go.
        ReturnKeyValues(roda_params.hostParameters);
        MorvoConfig_FreeRecord(&roda_params);
        roda_params = RODAInitRecord{};
    }
};

TEST_F(StartWithoutImage, AMissingImageIsNamed)
{
    RUN_ALONE_UNLESS_ONLY();
    startsAndSays(nullptr, "RODA: the initial VM file /scsi0/PostScript.VM is missing\n");
}

TEST_F(StartWithoutImage, ADamagedImageIsNamed)
{
    RUN_ALONE_UNLESS_ONLY();
    startsAndSays("not an image", "RODA: the initial VM file /scsi0/PostScript.VM is damaged\n");
}

TEST_F(FrontEnd, StartsTheInterpreterAndRunsFilesWithTheirSetUp)
{
    RUN_ALONE_UNLESS_ONLY();
    ASSERT_NO_FATAL_FAILURE(layStart());
    EXPECT_STREQ(fsetupFile, "set)up.ps");
    std::int32_t started = -1;
    std::int32_t interrupted = -1;
    std::int32_t results[6] = {-1, -1, -1, -1, -1, -1};
    startCapture();
    onInterpreterTask([&] {
        RODA_Init();
        started = RODA_SetPrinter(MorvoConfig_GetDefPrinterName());
        if (started != kRODAOk)
            return;
        interrupted = RODA_Interrupt();
        // First file: the set-up file runs before its first buffer only.
        RODA_BeginOfFile(1);
        results[0] = RODA_Execute("(hello) print flush\n", 20);
        results[1] = RODA_Execute("(again) print flush\n", 20);
        results[2] = RODA_EndOfFile(0);
        // Second file: again.
        RODA_BeginOfFile(0);
        results[3] = RODA_Execute("(two) print flush\n", 18);
        results[4] = RODA_EndOfFile(1);
        // A file of which nothing is executed.
        RODA_BeginOfFile(0);
        results[5] = RODA_EndOfFile(1);
        RODA_Finalize();
    });
    std::string text = console();
    ASSERT_EQ(started, kRODAOk) << text;
    EXPECT_EQ(interrupted, kRODAOk) << "between files an interrupt does nothing";
    for (std::int32_t r : results)
        EXPECT_EQ(r, kRODAOk) << text;
    EXPECT_LT(text.find("Before ZUVUDudaravuvo\n"), text.find("After ZUVUDudaravuvo\n")) << text;
    std::string expected = "RODA: PerFileInit\nRODAOutput:setup ran RODAOutput:calib ran RODAOutput:hello"
                           "RODAOutput:again"
                           "RODA: PerFileInit\nRODAOutput:setup ran RODAOutput:calib ran RODAOutput:two";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find("Check failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("RODA: Error"), std::string::npos) << text;
    sysBootParams.other[0] = '\0';
}

// A set-up file that fails, by an error or a syntax error, is named on the
// console and ends no job: each job runs its own code as if the set-up
// were empty (its operands and dictionaries gone); a set-up that works
// runs as ever.  (The interpreter computes on the host's threads, where
// the test's clock stands still: the bound of a set-up that never ends is
// tried on the whole controller, setupFileFailures.sh.)
TEST_F(FrontEnd, ASetUpFileThatFailsIsNamedAndTheJobRunsWithoutIt)
{
    RUN_ALONE_UNLESS_ONLY();
    ASSERT_NO_FATAL_FAILURE(layStart());
    const struct {
        const char* what;
        const char* setup;
        const char* console; // the console's line on the set-up, "" for none
    } cases[] = {
        {"an error", "/kept 1 def 1 0 div\n",
         "RODA: the set-up file set)up.ps failed (undefinedresult): the job runs without it\n"},
        {"a syntax error", "1 2 userdict begin }\n",
         "RODA: the set-up file set)up.ps failed (syntaxerror): the job runs without it\n"},
        {"an error inside dictionaries of its own", "3 dict begin 4 userdict begin 5 /nosuchname load\n",
         "RODA: the set-up file set)up.ps failed (undefined): the job runs without it\n"},
        {"a set-up that works", "(setup ran ) print flush\n", ""},
    };
    const std::string job = "(job ran with ) print count 10 string cvs print ( operands, ) print "
                            "countdictstack 10 string cvs print ( dictionaries) print flush\n";
    std::int32_t started = -1;
    std::int32_t results[std::size(cases)][2];
    startCapture();
    onInterpreterTask([&] {
        RODA_Init();
        started = RODA_SetPrinter(MorvoConfig_GetDefPrinterName());
        if (started != kRODAOk)
            return;
        std::size_t n = 0;
        for (const auto& c : cases) {
            put("pesko/set)up.ps", c.setup);
            RODA_BeginOfFile(0);
            results[n][0] = RODA_Execute(job.data(), std::int32_t(job.size()));
            results[n][1] = RODA_EndOfFile(1);
            ++n;
        }
        RODA_Finalize();
    });
    std::string text = console();
    ASSERT_EQ(started, kRODAOk) << text;
    std::size_t from = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(results[n][0], kRODAOk);
        EXPECT_EQ(results[n][1], kRODAOk);
        std::size_t at = text.find("RODA: PerFileInit\n", from);
        ASSERT_NE(at, std::string::npos) << text;
        std::size_t ran = text.find("job ran with 0 operands, 3 dictionaries", at);
        ASSERT_NE(ran, std::string::npos) << text;
        std::string between = text.substr(at, ran - at);
        if (*c.console)
            EXPECT_NE(between.find(c.console), std::string::npos) << between;
        else
            EXPECT_EQ(between.find("set-up file"), std::string::npos) << between;
        from = ran;
    }
    EXPECT_NE(text.find("RODAOutput:setup ran "), std::string::npos) << text;
    EXPECT_EQ(text.find("%%[ Error"), std::string::npos) << text;
    sysBootParams.other[0] = '\0';
}

class FrameFrontEnd : public FrontEnd {
protected:
    std::string epd() const override { return "frame"; }
    // The authored frame printer's 600 dpi frame (160 MB) does not fit the
    // simulated board: the same printer at 72 dpi, whose frame does.
    void prepareDisk() override
    {
        FrontEnd::prepareDisk();
        put("q415/q415.epd", "*DeviceType: frame\n*PixelPacking: Interleaved\n*Invert: False\n"
                             "*InitialResolutionXY 128: \"72 72\"\n*ResolutionXY: \"72 72\"\n"
                             "*ResolutionsMap 128: \"1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\"\n"
                             "*NumberOfBuffers: 1\n*InputTrays: 3\n*LeadingEdge: False\n*DefaultMirrorPrint: False\n"
                             "*PersistentParamFileName: \"PSparams\"\n*StartupFileName: \"startup.ps\"\n");
    }
    // Frame mode: no bands, the frame taken from raster memory.
    std::string initdict() const override { return FrontEnd::initdict() + "BAND_SIZE=0\nFRAME_MODE=AREND\n"; }
};

TEST_F(FrameFrontEnd, AFrameDeviceHasNoRasterInitialisationAndOneBandAPage)
{
    RUN_ALONE_UNLESS_ONLY();
    std::filesystem::copy_file(imageFolder() + "/PostScript.VM", host("PostScript.VM"));
    std::strcpy(sysBootParams.other, "0800F1A2B3C4");
    S_FrameBuffersReset();
    ACSFrameModeReset();
    // The raster memory the controller's start-up gives a frame printer.
    ASSERT_EQ(S_Config16MFrameBuffers(0xC0300000u, 0xc000000), 0);
    std::int32_t started = -1;
    RODADeviceRecord record{};
    startCapture();
    onInterpreterTask([&] {
        RODA_Init();
        started = RODA_SetPrinter(MorvoConfig_GetDefPrinterName());
        record = RODA_deviceRecord;
        if (started == kRODAOk)
            RODA_Finalize();
    });
    std::string text = console();
    ASSERT_EQ(started, kRODAOk) << text;
    EXPECT_EQ(record.description.type, 0);
    EXPECT_EQ(record.initRaster, nullptr);
    EXPECT_GT(record.description.pixelHeight, 0);
    EXPECT_EQ(record.description.bandHeight, record.description.pixelHeight);
    EXPECT_EQ(record.description.allocBuffers, RODA_AllocBuffers);
    EXPECT_NE(record.pageDeviceKeys, nullptr);
    sysBootParams.other[0] = '\0';
}

} // namespace
} // namespace rodaFrontTest
