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

// Counters are compared as differences from a snapshot, so whatever was sent before the test
// starts does not matter.
TEST_F(PanelCalls, SameTextReachesTheStatusTaskOnce)
{
    SysStatusCounters before = sysStatusCounters();
    lcd_showripstatus("Processing");
    lcd_showripstatus("Processing");
    lcd_showprstatus("Printing");
    lcd_showprstatus("Printing");
    lcd_copiererror("Paper jam");
    lcd_copiererror("Paper jam");
    // A changed text passes the filter again: of the three error calls the second is dropped,
    // which gives the 2 expected below.
    lcd_copiererror("idle");
    SysStatusCounters after = sysStatusCounters();
    EXPECT_EQ(after.ripStatus, before.ripStatus + 1);
    EXPECT_EQ(after.printStatus, before.printStatus + 1);
    EXPECT_EQ(after.printError, before.printError + 2);

    // Texts that differ only after their 50th character count as equal.
    std::string a(50, 'x');
    // Both texts are 51 characters long and differ only in the last one, so the second call must
    // not raise the count.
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
    // The document is passed on once, but the user twice: the dropping of repeats does not cover
    // lcd_showripuser.
    EXPECT_EQ(netStatusCalls(), (std::vector<std::string>{"doc: report.ps", "job: ann", "job: ann"}));
    lcd_showripstatus("Processing");
    EXPECT_EQ(line2(), pad("report.ps"));
}

// The service library's disk-space wait reports through the panel calls.
TEST_F(PanelCalls, DiskSpaceWaitShowsItsErrorAndFlashesRed)
{
    // The minimum has to exceed the free space of the simulated disk, so that the check fails and
    // starts to wait.
    ASSERT_EQ(dictWrite(SYSDICT, "MINDISKSPACE", "999999999"), 0);
    S_ForceBrainAvailUpdate();
    // 1 stands for "not returned yet"; the loop below runs on it, and the call is expected to end
    // with -1.
    std::atomic<int> result{1};
    // The check blocks while it waits, so it gets a task of its own and the test stays free to
    // watch the panel and step the clock.
    taskSpawn("tWaiter", 100, VX_FP_TASK, 5000, [&result] { result = S_CheckDiskSpace(); });
    std::string error = pad(GetStringforIndex(81));
    EXPECT_TRUE(waitFor([&] { return sysStatusOutstanding() == 0 && panelView().line1 == error; }))
        << panelView().line1;
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, kLedRed);
    // Bounded at 1000 steps of 600 ticks: a wait that never gives up leaves result at 1 and fails
    // the test instead of hanging it.
    for (int i = 0; i < 1000 && result == 1; ++i) {
        kernelClockStep(600);
        hostPause();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ledView().ledsFlashing & kLedRed, 0u) << "the flash ends when the wait gives up";
}

// Each call of the lower layers reaches the sender it is meant for through
// the calls the panel installs; with nothing installed, or a sender left
// unset, a call does nothing.
std::vector<std::string> sent;

TEST(PanelCallRoutes, EachCallReachesItsSender)
{
    // The destructor also runs when the test leaves early, so the recording senders do not stay
    // installed for later tests.
    struct Uninstall {
        ~Uninstall()
        {
            // The leading :: is needed because the fixture alias PanelCalls hides the global type
            // of that name here.
            panelCallsInstall(::PanelCalls{});
            lcdLibReset();
        }
    } uninstall;
    auto all = [] {
        lcd_showripdoc("doc");
        lcd_showripstatus("rip");
        lcd_showripbytes(12);
        lcd_copiererror("jam");
        lcd_showprstatus("printing");
        lcd_showprdoc("page");
        lcd_showpruser("ann");
        flash_greenled(1);
        flash_redled(0);
        lcd_greenled(0);
        lcd_redled(1);
    };
    panelCallsInstall(::PanelCalls{});
    sent.clear();
    all();
    EXPECT_TRUE(sent.empty());

    PanelStatusSenders senders;
    // push_back returns nothing, so the comma operator supplies the 0 that the sender returns. The
    // list has static storage, so the lambdas need no capture.
    senders.rip = [](const char* t) { return sent.push_back("rip " + std::string(t)), 0; };
    senders.ripDocument = [](const char* t) { return sent.push_back("ripDocument " + std::string(t)), 0; };
    senders.print = [](const char* t) { return sent.push_back("print " + std::string(t)), 0; };
    senders.printDocument = [](const char* t) { return sent.push_back("printDocument " + std::string(t)), 0; };
    senders.printerError = [](const char* t) { return sent.push_back("printerError " + std::string(t)), 0; };
    senders.flashGreenLed = [](int on) { return sent.push_back("flashGreen " + std::to_string(on)), 0; };
    senders.flashRedLed = [](int on) { return sent.push_back("flashRed " + std::to_string(on)), 0; };
    senders.greenLed = [](int on) { return sent.push_back("green " + std::to_string(on)), 0; };
    senders.redLed = [](int on) { return sent.push_back("red " + std::to_string(on)), 0; };
    lcdLibReset();
    lcdLibInstall(senders);
    all();
    // Eleven calls leave nine entries: the byte count and the printing user have no sender here.
    EXPECT_EQ(sent, (std::vector<std::string>{"ripDocument doc", "rip rip", "printerError jam", "print printing",
                                              "printDocument page", "flashGreen 1", "flashRed 0", "green 0",
                                              "red 1"}));

    sent.clear();
    // The same texts follow once more; without a fresh start they could be dropped as repeats, and
    // an empty list would prove nothing about unset senders.
    lcdLibReset();
    lcdLibInstall(PanelStatusSenders{});
    all();
    EXPECT_TRUE(sent.empty());
}

} // namespace
} // namespace lcdLibTest
