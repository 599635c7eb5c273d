// The printer screens and the setup file the PPD's marked settings give.
#include <cstring>
#include <filesystem>

#include "host/interp/videoLib.h"
#include "panel/printerSetup.h"
#include "panel/setupLib.h"
#include "setupFixture.h"

namespace printerSetupTest {
namespace {

// The tests choose exactly which keys the dictionary holds, since many screens behave differently
// for a missing key than for a set one.
class PrinterSetupTest : public SetupTest {
protected:
    // The system dictionary rebuilt from lines of key=value.
    void dictionaryOf(const std::string& lines)
    {
        // Deleted first so that keys from an earlier case cannot linger; a key left out of the
        // lines must really be missing.
        dictDelete(SYSDICT);
        put("initdict", lines);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(dictLoad(SYSDICT, "/scsi0/initdict"), 0);
    }
};

TEST_F(PrinterSetupTest, ScreensWriteOnlyAnotherChoice)
{
    struct Case {
        const char* name;
        int (*screen)();
        const char* key;
        const char* before;  // null: missing
        std::vector<int> keys;
        int result;
        const char* after;   // null: missing
        int restart;
    };
    // A missing start page or colour model gets its default written even when the user backs out
    // with -1, while a missing toner setting stays missing. Among these cases only a changed error
    // page asks for a restart. An unknown paper source counts as the automatic entry, so one key 4
    // reaches Tray1.
    const Case cases[] = {
        {"start page missing: no written", doPrinterStartPage, "ORVSTARTPAGE", nullptr, {6}, -1, "No", 0},
        {"start page yes", doPrinterStartPage, "ORVSTARTPAGE", nullptr, {3, 5}, 0, "Yes", 0},
        {"error page kept", doPrinterPSError, "ORVPSERROR", "No", {5}, 0, "No", 0},
        {"error page changed restarts", doPrinterPSError, "ORVPSERROR", "No", {3, 5}, 0, "Yes", 1},
        {"toner low missing stays missing", doPrinterTonerLowMode, "LOWTONERPRINT", nullptr, {5}, 0, nullptr, 0},
        {"colour model missing", doPrinterColorMode, "ColorModel", nullptr, {6}, -1, "CMYK", 0},
        {"colour model gray", doPrinterColorMode, "ColorModel", "CMYK", {4, 5}, 0, "Gray", 0},
        {"paper source unknown is auto", doPrinterPaperSource, "ORVInputSlot", "Elsewhere", {4, 5}, 0, "Tray1", 0},
        {"rendering", doPrinterCRDMode, "ColorRenderDict", "Preferred", {3, 5}, 0, "Colorimetric", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lines = "SLANGUAGE=0__ENGLISH\n";
        if (c.before)
            lines += std::string(c.key) + "=" + c.before + "\n";
        dictionaryOf(lines);
        // The flag outlives a dialogue, so it is cleared for each case; otherwise the error page's
        // restart would show up in the cases after it.
        setupSetResetFlag(0);
        int result = 99;
        // The lambda writes to result by reference, so result is declared before the dialogue and
        // outlives it.
        Dialogue d([&] { result = c.screen(); });
        ASSERT_TRUE(d.keys(c.keys));
        ASSERT_TRUE(d.finished());
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(value(c.key), c.after ? c.after : "<missing>");
        EXPECT_EQ(setupGetResetFlag(), c.restart);
    }
}

TEST_F(PrinterSetupTest, PowerSaverSetsTheEngineTimer)
{
    // A value that none of the steps below gives, so the 45 found in the engine can only come from
    // the screen.
    video_SetSleepTimer(99);
    ASSERT_TRUE(drive({4, 5}, [] { doPowerSaverConfig(); })); // 30 -> 45
    EXPECT_EQ(value("SLEEP_TIMER"), "45");
    EXPECT_EQ(engine_.record().sleepMinutes, 45);
    // The 45 saved by the first run is where the second one opens; the step past 60 wraps to the
    // first entry, stored as 0.
    ASSERT_TRUE(drive({4, 4, 5}, [] { doPowerSaverConfig(); })); // 45 -> 60 -> off
    EXPECT_EQ(value("SLEEP_TIMER"), "0");
    EXPECT_EQ(engine_.record().sleepMinutes, 0) << "the first entry switches the timer off";
}

TEST_F(PrinterSetupTest, PaperSizeFollowsTheLanguageWhenMissing)
{
    dictionaryOf("SLANGUAGE=2__FRENCH\n");
    // The default is written when the screen opens, so it is there although key 6 leaves without
    // choosing.
    ASSERT_TRUE(drive({6}, [] { doPrinterPaperSize(); }));
    EXPECT_EQ(value("PageSize"), "A4");
    dictionaryOf("OTHER=1\n");
    ASSERT_TRUE(drive({6}, [] { doPrinterPaperSize(); }));
    EXPECT_EQ(value("PageSize"), "<missing>") << "no language: nothing written";
}

TEST_F(PrinterSetupTest, BackOnTheThirdSystemScreenSkipsTheRest)
{
    // The first three screens have a value each, so they have no default to write; LOCAL_PSMSG is
    // left out to reveal whether the last screen was reached.
    dictionaryOf("ORVSTARTPAGE=No\nORVPSERROR=No\nORVCOVPGATEND=No\n");
    int result = 0;
    // The two 5s accept the first two screens and the 6 backs out of the third. The result starts
    // at 0, so the -1 must come from the call.
    ASSERT_TRUE(drive({5, 5, 6}, [&] { result = doQBXSystemSetupStuff(); }));
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(sim::panelPortKeyPending());
    EXPECT_EQ(value("LOCAL_PSMSG"), "<missing>") << "the last screen was not shown";
}

TEST_F(PrinterSetupTest, SetupFileHoldsTheCodeOfEachMarkedSetting)
{
    // A Setup line marks a keyword, whose dictionary value then selects the entry to copy:
    // ColorModel=CMYK picks the CMYK entry. Code may run over several lines up to its closing
    // quote. Unset is marked too, but has no value in the dictionary and so adds nothing.
    put("test.ppd", "*PPD-Adobe: \"4.3\"\n"
                    "*%ORVFlags *ColorModel Setup\n"
                    "*OpenUI *ColorModel: PickOne\n"
                    "*DefaultColorModel: CMYK\n"
                    "*ColorModel Gray/Gray: \"gray code\"\n"
                    "*ColorModel CMYK/CMYK: \"first line\n"
                    "second line\"\n"
                    "*CloseUI: *ColorModel\n"
                    "*%ORVFlags *ORVInputSlot Setup\n"
                    "*ORVInputSlot Tray1/Tray 1: \"tray one\"\n"
                    "*%ORVFlags *PageSize Setup\n"
                    "*PageSize Letter/Letter: \"letter code\"\n"
                    "*%ORVFlags *Unset Setup\n"
                    "*Unset On/On: \"unset\"\n");
    dictionaryOf("ColorModel=CMYK\n");
    writeFsetupFile(SYSDICT, "/scsi0/test.ppd", "/scsi0/fsetup.ps");
    // The quotes are dropped and a newline ends each code.
    EXPECT_EQ(get("fsetup.ps"), "first line\nsecond line\n");

    // A value the PPD has no entry for is passed over: the later settings
    // are still written.
    dictionaryOf("ColorModel=Gray\nORVInputSlot=Nowhere\nPageSize=Letter\n");
    writeFsetupFile(SYSDICT, "/scsi0/test.ppd", "/scsi0/fsetup.ps");
    // The codes stand in the order of the PPD's settings, with nothing in place of the one passed
    // over.
    EXPECT_EQ(get("fsetup.ps"), "gray code\nletter code\n");

    // The authored PPD has an entry for every value the panel writes.
    dictionaryOf("ColorModel=Gray\nORVInputSlot=AuxiliaryTray\nPageSize=A4\nColorRenderDict=Business\n"
                 "FSETUP_FILE=/scsi0/q415/fsetup.ps\nPPD_FILE=/scsi0/q415/q415.ppd\n");
    // Takes both paths from the dictionary, FSETUP_FILE for the output and PPD_FILE for the
    // source, instead of as arguments.
    EXPECT_EQ(psetupUpdateValues(), 0);
    std::string code = get("q415/fsetup.ps");
    // Looks only for a telling fragment of each setting's code, so the rest of the PPD's wording
    // can change without breaking the test.
    for (const char* part : {"/DeviceGray", "/ManualFeed true", "[595 842]", "/Business /ColorRendering"})
        EXPECT_NE(code.find(part), std::string::npos) << part << " in\n" << code;
}

// A last line holding only the keyword but its last character is no entry:
// the option is not read from what an earlier, longer line left behind it.
TEST_F(PrinterSetupTest, AnEntryCutShortAtTheEndOfThePpdIsNoEntry)
{
    // The keyword *Other12345 is as long as *ColorModel, 11 characters, so its CMYK stands exactly
    // where a ColorModel entry has its option. The last line is 10 characters long and would leave
    // that CMYK behind it in a reused line buffer.
    put("test.ppd", "*%ORVFlags *ColorModel Setup\n"
                    "*Other12345 CMYK/x: \"stale\"\n"
                    "*ColorMode");
    dictionaryOf("ColorModel=CMYK\n");
    writeFsetupFile(SYSDICT, "/scsi0/test.ppd", "/scsi0/fsetup.ps");
    EXPECT_EQ(get("fsetup.ps"), "");
}

// The setup file every job runs is put in place whole: the one before it
// is never cut or emptied (a link to it still holds it as it was).
TEST_F(PrinterSetupTest, TheSetupFileIsReplacedWhole)
{
    put("test.ppd", "*%ORVFlags *ColorModel Setup\n"
                    "*ColorModel Gray/Gray: \"gray code\"\n"
                    "*ColorModel CMYK/CMYK: \"cmyk code\"\n");
    dictionaryOf("ColorModel=CMYK\n");
    writeFsetupFile(SYSDICT, "/scsi0/test.ppd", "/scsi0/fsetup.ps");
    ASSERT_EQ(get("fsetup.ps"), "cmyk code\n");
    // A hard link is a second name for the same file. Writing into that file would change both
    // names, while putting a new file in its place leaves this one with the old code.
    std::filesystem::create_hard_link(host("fsetup.ps"), host("before.ps"));
    // Another colour model makes the new code differ from the old, so the two files can be told
    // apart.
    dictionaryOf("ColorModel=Gray\n");
    writeFsetupFile(SYSDICT, "/scsi0/test.ppd", "/scsi0/fsetup.ps");
    EXPECT_EQ(get("fsetup.ps"), "gray code\n");
    EXPECT_EQ(get("before.ps"), "cmyk code\n") << "written in place";
    std::filesystem::remove(host("before.ps"));
}

} // namespace
} // namespace printerSetupTest
