// The status display: the lines and LEDs the status task composes from its
// messages, and its retry while the panel is held.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "statusFixture.h"

namespace sysStatTest {
namespace {

using StatusDisplay = StatusTest;

TEST_F(StatusDisplay, IdleShowsFreeMegabytesAndPrinterName)
{
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));
    EXPECT_EQ(view().ledsOn & kLedOnline, kLedOnline);

    sysStatusInitState(1);
    EXPECT_EQ(line1(), shown(3));
    EXPECT_EQ(line2(), pad(""));
    EXPECT_EQ(view().ledsOn & kLedOnline, 0u) << "the online lamp is off while starting";
    sysStatusInitState(0);
    EXPECT_EQ(line1(), idleLine());
}

TEST_F(StatusDisplay, RippingAndPrintingLines)
{
    lcd_showripdoc("report.ps");
    lcd_showripstatus("Processing");
    EXPECT_EQ(line1().substr(0, 10), pad(GetStringforIndex(65)).substr(0, 10));
    EXPECT_EQ(line1().substr(12), idleLine().substr(12)) << "the free megabytes end in column 16";
    EXPECT_EQ(line2(), pad("report.ps"));

    lcd_showprdoc("memo.ps");
    lcd_showprstatus("Printing 1/2");
    EXPECT_EQ(line1(), shown(2)) << "printing outranks ripping";
    EXPECT_EQ(line2(), pad("memo.ps"));

    lcd_showprstatus(GetStringforIndex(0)); // the idle text ends printing
    lcd_showripstatus(GetStringforIndex(0));
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));
}

TEST_F(StatusDisplay, PrinterErrorLinesAndItsEnd)
{
    lcd_copiererror("Paper jam in tray 2!"); // 20 characters
    EXPECT_EQ(line1(), "Paper jam in tra");
    EXPECT_EQ(line2(), pad("y 2!"));

    lcd_copiererror("Load Letter paper"); // 17 characters
    EXPECT_EQ(line1(), "Load Letter pape");
    EXPECT_EQ(line2(), pad("r")) << "a 17th character alone goes to line 2: the message is shown whole";

    lcd_copiererror("Toner low, add i"); // 16 characters: line 1 only
    EXPECT_EQ(line1(), "Toner low, add i");
    EXPECT_EQ(line2(), pad(""));

    lcd_copiererror("IDLE"); // "idle" in another case ends the error
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));
}

TEST_F(StatusDisplay, PaperTrayLampsAndRedFlashCount)
{
    videoLCDShowtrayled("STD");
    videoLCDShowtrayled("MF");
    EXPECT_EQ(view().ledsOn & (kLedStd | kLedMf | kLedOpt), kLedStd | kLedMf);
    videoLCDShowtrayled("OFF");
    EXPECT_EQ(view().ledsOn & (kLedStd | kLedMf | kLedOpt), 0u);

    lcd_redled(1);
    EXPECT_EQ(view().ledsOn & kLedRed, kLedRed);
    flash_redled(1);
    flash_redled(1);
    flash_redled(0);
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, kLedRed) << "two flash-ons and one off: still flashing";
    flash_redled(0);
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, 0u);
    EXPECT_EQ(ledView().ledsOn & kLedRed, kLedRed) << "back to the red LED switch";
    flash_redled(0); // the count stays at 0
    flash_redled(1);
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, kLedRed);

    flash_greenled(1);
    EXPECT_EQ(ledView().ledsFlashing & kLedGreen, kLedGreen);
}

TEST_F(StatusDisplay, InvalidKeyScreenEndsByItself)
{
    std::uint32_t t0 = tickGet();
    sysStatusInvalidKey(1);
    EXPECT_EQ(line1(), shown(46));
    stepUntil(t0 + 299);
    EXPECT_EQ(line1(), shown(46));
    stepUntil(t0 + 400);
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));
}

// While a menu holds the panel the drawing task waits with the line
// buffers; the status task does not block but retries every 100 ticks, so
// the newest lines appear once the panel is free.
TEST_F(StatusDisplay, LinesWaitForThePanelAndCatchUp)
{
    ASSERT_EQ(PMGetLCDSem(WAIT_FOREVER), OK);
    TLCDSetWaitMode(1); // the test task draws with busy waits
    PMDisplayScreenNoWait("Menu");
    lcd_copiererror("Paper jam");
    lcd_copiererror("idle");
    EXPECT_EQ(panelView().line1, pad("Menu"));
    ASSERT_EQ(PMGiveLCDSem(), OK);
    drawn();
    EXPECT_EQ(panelView().line1, pad("Paper jam")) << "the lines composed before the panel was held";
    kernelClockStep(100);
    EXPECT_EQ(line1(), idleLine());
}

TEST_F(StatusDisplay, SendersCountAndCutTheirTexts)
{
    SysStatusCounters before = sysStatusCounters();
    std::string longDoc(60, 'd');
    sysStatusRipDocument(longDoc.c_str());
    sysStatusJobBytes(1234);
    sysStatusNumCopies(1, 2);
    sysStatusRip("Processing");
    EXPECT_EQ(line2(), std::string(16, 'd'));
    SysStatusCounters after = sysStatusCounters();
    EXPECT_EQ(after.ripDocument, before.ripDocument + 1);
    EXPECT_EQ(after.jobBytes, before.jobBytes + 1);
    EXPECT_EQ(after.numCopies, before.numCopies + 1);

    testing::internal::CaptureStdout();
    sysStatusPrintStats();
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Null Messages ", 0), 0u) << out;
    EXPECT_NE(out.find("\nJOb Bytes     "), std::string::npos) << out;
    EXPECT_NE(out.find("\nGreen LEd     "), std::string::npos) << out;
}

} // namespace

namespace {

// A server name with an accented letter shows it through a user character.
TEST_F(StatusDisplay, ServerNameWithAnAccentedLetter)
{
    char before[64] = {};
    getPrinterName(before);
    setPrinterName("\x80" "BC");
    sysStatusForceUpdate();
    EXPECT_EQ(line2(), "ÄBC" + std::string(13, ' '));
    kernelClockStep(3);
    std::ifstream f(root_ + "/panel.txt");
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_NE(s.str().find("line2=ÄBC"), std::string::npos) << s.str();
    EXPECT_NE(s.str().find("\ncg0=0A000E11111F1100\n"), std::string::npos) << s.str();
    EXPECT_NE(s.str().find("\nline2.hex=00424320"), std::string::npos) << s.str();
    setPrinterName(before);
}

} // namespace
} // namespace sysStatTest
