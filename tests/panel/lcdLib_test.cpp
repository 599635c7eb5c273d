// The panel call layer: repeated texts are dropped before they reach the
// status task; the network status sees the document and the user.
#include <atomic>
#include <string>
#include <vector>

#include "host/service/files.h"
#include "host/system/statusFixture.h"

namespace lcdLibTest {
namespace {

using PanelCalls = StatusTest;

TEST_F(PanelCalls, SameTextReachesTheStatusTaskOnce)
{
    SysStatusCounters before = sysStatusCounters();
    lcd_showripstatus("Processing");
    lcd_showripstatus("Processing");
    lcd_showprstatus("Printing");
    lcd_showprstatus("Printing");
    lcd_copiererror("Paper jam");
    lcd_copiererror("Paper jam");
    lcd_copiererror("idle");
    SysStatusCounters after = sysStatusCounters();
    EXPECT_EQ(after.ripStatus, before.ripStatus + 1);
    EXPECT_EQ(after.printStatus, before.printStatus + 1);
    EXPECT_EQ(after.printError, before.printError + 2);

    // Texts that differ only after their 50th character count as equal.
    std::string a(50, 'x');
    lcd_showprdoc((a + "1").c_str());
    lcd_showprdoc((a + "2").c_str());
    EXPECT_EQ(sysStatusCounters().printDocument, before.printDocument + 1);
}

TEST_F(PanelCalls, RipDocumentAndUserGoToTheNetworkStatus)
{
    lcd_showripdoc("report.ps");
    lcd_showripdoc("report.ps");
    lcd_showripuser("ann");
    lcd_showripuser("ann");
    EXPECT_EQ(netStatusCalls(), (std::vector<std::string>{"doc: report.ps", "job: ann", "job: ann"}));
    lcd_showripstatus("Processing");
    EXPECT_EQ(line2(), pad("report.ps"));
}

// The service library's disk-space wait reports through the panel calls.
TEST_F(PanelCalls, DiskSpaceWaitShowsItsErrorAndFlashesRed)
{
    ASSERT_EQ(dictWrite(SYSDICT, "MINDISKSPACE", "999999999"), 0);
    S_ForceBrainAvailUpdate();
    std::atomic<int> result{1};
    taskSpawn("tWaiter", 100, VX_FP_TASK, 5000, [&result] { result = S_CheckDiskSpace(); });
    std::string error = pad(GetStringforIndex(81));
    EXPECT_TRUE(waitFor([&] { return sysStatusOutstanding() == 0 && panelView().line1 == error; }))
        << panelView().line1;
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, kLedRed);
    for (int i = 0; i < 1000 && result == 1; ++i) {
        kernelClockStep(600);
        hostPause();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, 0u) << "the flash ends when the wait gives up";
}

} // namespace
} // namespace lcdLibTest
