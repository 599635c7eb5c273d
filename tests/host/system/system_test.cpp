// The key loop and the system flags: keys injected at the panel change the
// flags, the status lines and the semaphores the listeners watch.
#include <filesystem>
#include <string>

#include <unistd.h>

#include "host/system/console.h"
#include "panel/rconsole.h"
#include "platform/memPart.h"
#include "platform/sockets.h"
#include "statusFixture.h"

namespace systemTest {
namespace {

class KeyLoop : public StatusTest {
protected:
    void SetUp() override
    {
        StatusTest::SetUp();
        // No parallel-port listener runs here: going off line would wait
        // for it as for a job on the port.
        ASSERT_EQ(dictWrite(SYSDICT, "ENABLE_PARALLEL", "No"), 0);
        startKeyLoop();
        waitIdle();
    }
};

TEST_F(KeyLoop, KeyEightTakesTheSystemOfflineAndBack)
{
    press(8);
    EXPECT_EQ(line1(), shown(64));
    EXPECT_EQ(printer_state & kPrinterOffline, kPrinterOffline);
    EXPECT_EQ(semTake(onlineSem, NO_WAIT), ERROR) << "offline holds onlineSem";
    EXPECT_EQ(view().ledsOn & kLedOnline, 0u);
    EXPECT_EQ(orvNetworkCalls().offline, 1);

    press(8);
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));
    EXPECT_EQ(printer_state & kPrinterOffline, 0u);
    EXPECT_EQ(orvNetworkCalls().online, 1);
    ASSERT_EQ(semTake(onlineSem, NO_WAIT), OK) << "online again: a listener gets through";
    semGive(onlineSem);
}

TEST_F(KeyLoop, GoingOfflineWhileBusyBlinksTheOnlineLamp)
{
    systemSetPrinterBusy();
    press(8);
    EXPECT_EQ(line1(), shown(217));
    EXPECT_EQ(ledView().ledsFlashing & kLedOnline, kLedOnline);
    press(6); // setup is refused while a job runs, without the invalid-key screen
    EXPECT_EQ(line1(), shown(217));
    systemSetPrinterIdle();
    EXPECT_EQ(line1(), shown(64));
    EXPECT_EQ(ledView().ledsFlashing & kLedOnline, 0u);
}

TEST_F(KeyLoop, SetupRunsOnlyOfflineAndIdle)
{
    ASSERT_EQ(dictWrite(SYSDICT, "FIRST_TIME", "Yes"), 0);
    press(8);
    press(6);
    EXPECT_EQ(line1(), shown(199)) << "the setup dialogue's top menu";
    press(6);
    char v[kDictValueSize];
    ASSERT_EQ(dictRead(SYSDICT, "FIRST_TIME", v), 0);
    EXPECT_STREQ(v, "No");
    EXPECT_EQ(line1(), shown(64)) << "the status lines come back after the menu";
}

// The printer's name changed at the panel: kept when saved (with the queue
// names, a new listing and one restart, after which the idle screen shows
// it), given back when not.
TEST_F(KeyLoop, ANameChangedInSetupIsKeptOnlyWhenSaved)
{
    static int restarts;
    rebootSetRestart([] { ++restarts; });
    struct Case {
        const char* name;
        int saveKey;         // pressed first at the save question
        const char* kept;
        int restartsAfter;
    };
    const Case cases[] = {{"saved", 5, "aTE", 1}, {"not saved", 4, "ZTE", 0}};
    ASSERT_EQ(dictWrite(SYSDICT, "PHYS_MEMSIZE", "33554432"), 0); // queues allowed
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restarts = 0;
        std::filesystem::remove(host("pspages/configlist.ps"));
        // Offline, setup, the setup menu, the system area; "ZTE" becomes
        // "aTE"; back at the date; back at the setup menu; yes to leave.
        for (int k : {8, 6, 5, 5, 4, 5, 6, 6, 3, 5})
            press(k);
        EXPECT_TRUE(exists("tempDict")) << "the working copy lives while the menu is open";
        press(c.saveKey);
        if (c.saveKey != 5)
            press(5);
        char v[kDictValueSize] = {};
        ASSERT_EQ(dictRead(SYSDICT, "SERVERNAME", v), 0);
        EXPECT_STREQ(v, c.kept);
        ASSERT_EQ(dictRead(SYSDICT, "0SERVERNAME", v), 0);
        EXPECT_EQ(std::string(v), std::string(c.kept) + "_" + GetStringforIndex(96));
        ASSERT_EQ(dictRead(SYSDICT, "FIRST_TIME", v), 0);
        EXPECT_STREQ(v, "No");
        EXPECT_FALSE(exists("tempDict"));
        EXPECT_TRUE(exists("pspages/configlist.ps")) << "a new listing";
        EXPECT_EQ(restarts, c.restartsAfter);
        press(8); // online again
        EXPECT_EQ(line2(), pad(c.kept)) << "the idle screen shows the name kept";
        dictWrite(SYSDICT, "SERVERNAME", "ZTE");
    }
    rebootReset();
}

TEST_F(KeyLoop, InvalidKeyWhileIdleShowsAndEndsByItself)
{
    std::uint32_t before = printer_state;
    std::uint32_t t0 = pressedAt(7);
    EXPECT_EQ(line1(), shown(46));
    EXPECT_EQ(printer_state, before);
    stepUntil(t0 + 299);
    EXPECT_EQ(line1(), shown(46));
    stepUntil(t0 + 400);
    EXPECT_EQ(line1(), idleLine());
    EXPECT_EQ(line2(), pad("ZTE"));

    for (int code : {1, 2, 3, 4, 9, 5}) { // key 5 without a warning, too
        pressedAt(code);
        afterRetrySleep();
        EXPECT_EQ(line1(), shown(46)) << code;
    }
    pressedAt(8); // a valid key ends the invalid-key screen
    afterRetrySleep();
    EXPECT_EQ(line1(), shown(64));
}

TEST_F(KeyLoop, CancelWhileTheEnginePrints)
{
    systemSetPrinterBusy();
    engine_.setCurrentJob(7);
    lcd_showprstatus("Printing");
    lcd_showprdoc("memo.ps");
    EXPECT_EQ(line1(), shown(2));

    press(7);
    EXPECT_EQ(line1(), shown(66));
    EXPECT_EQ(systemGetPrinterCancelState(), 1);
    EXPECT_EQ(S_GetCanceledJobId(), 7);
    EXPECT_EQ(engine_.record().cancels, (std::vector<int>{-1}));

    press(7); // a second press while the cancel is pending does nothing
    EXPECT_EQ(line1(), shown(66)) << "not an invalid key";
    EXPECT_EQ(engine_.record().cancels.size(), 1u);
    lcd_showprstatus("Printing 2/2"); // the engine still reports the cancelled job
    EXPECT_EQ(line1(), shown(66));

    engine_.setCurrentJob(8);
    lcd_showprstatus("Printing 1/1");
    EXPECT_EQ(line1(), shown(2));
    EXPECT_EQ(line2(), pad("memo.ps"));
    EXPECT_EQ(systemGetPrinterCancelState(), 0);
    EXPECT_EQ(S_GetCanceledJobId(), -1);
}

TEST_F(KeyLoop, BusyCountNeverGoesBelowZero)
{
    systemSetPrinterBusy();
    systemSetPrinterIdle();
    systemSetPrinterIdle();
    EXPECT_EQ(system_printerBusy, 0);
    EXPECT_EQ(systemGetPrinterBusy(), 0);
    systemSetPrinterBusy();
    EXPECT_EQ(system_printerBusy, 1);
    EXPECT_EQ(systemGetPrinterBusy(), 1);
    systemSetPrinterBusy();
    systemSetPrinterIdle();
    EXPECT_EQ(systemGetPrinterBusy(), 1) << "one job still runs";
}

// The key loop merges its change by bit difference: a job that marked the
// printer busy while the key was being handled stays busy.
TEST_F(KeyLoop, BusySetDuringAKeySurvivesTheMerge)
{
    ASSERT_EQ(semTake(onlineSem, NO_WAIT), OK); // a listener between its take and give
    ASSERT_EQ(panelInjectKey(8), OK);           // the key loop now waits for onlineSem
    EXPECT_EQ(printer_state & kPrinterOffline, 0u);
    systemSetPrinterBusy();
    ASSERT_EQ(semGive(onlineSem), OK);
    waitIdle();
    EXPECT_EQ(printer_state, kPrinterOffline | kPrinterBusy);
    EXPECT_EQ(line1(), shown(217));
}

TEST_F(KeyLoop, FunctionMenuQueuesTheTestPageWithItsHeader)
{
    testing::internal::CaptureStdout();
    press(6);
    EXPECT_EQ(view().line1, pad(GetStringforIndex(48)));
    EXPECT_EQ(view().line2, pad(GetStringforIndex(49)));
    press(5);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<PrintFileRequest> r = printFileRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/scsi0/pspages/testpage.ps");
    EXPECT_EQ(r[0].header, std::string("%!PS-Adobe-3.0\n%%Title: ") + GetRegularStringforIndex(49) +
                               "\n%%For: " + GetRegularStringforIndex(82) + "\n%%EndComments\n");
    // The message shows only until the status lines, drawn at once, replace
    // it: too short a time for the console.
    std::string message = GetStringforIndex(56);
    EXPECT_EQ(out.find("LCD |" + pad(message)), std::string::npos) << out;
    EXPECT_EQ(line1(), idleLine()) << "the status lines come back after the menu";
}

TEST_F(KeyLoop, FunctionMenuWritesAndQueuesTheJobLog)
{
    put("joblog.ps", "an old log");
    press(6);
    press(4); // the second entry
    EXPECT_EQ(view().line2, pad(GetStringforIndex(50)));
    press(5);
    std::vector<PrintFileRequest> r = printFileRequests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/scsi0/joblog.ps");
    EXPECT_NE(r[0].header.find(std::string("%%Title: ") + GetRegularStringforIndex(50) + "\n"), std::string::npos);
    EXPECT_EQ(get("joblog.ps").rfind("%!PS", 0), 0u) << "the log's page replaced the old file";

    press(6);
    press(6); // back leaves the menu without a page
    EXPECT_EQ(printFileRequests().size(), 1u);
    EXPECT_EQ(line1(), idleLine());
}

TEST_F(KeyLoop, WarningsViewerShowsEachWarningInTurn)
{
    engine_.setWarnings({81, 45});
    videoSystemSetWarning(1);
    press(5);
    PanelView v = view();
    std::string first = std::string(GetStringforIndex(81)) + std::string(33, ' ');
    EXPECT_EQ(v.line1, first.substr(0, 16));
    EXPECT_EQ(v.line2.substr(0, 15), first.substr(16, 15));
    EXPECT_EQ(v.line2[15], '+') << "more warnings follow";

    press(3);
    v = view();
    EXPECT_EQ(v.line1, pad(GetStringforIndex(45)));
    EXPECT_EQ(v.line2[15], ' ') << "the last warning";
    press(3); // after the last comes the first
    EXPECT_EQ(view().line2[15], '+');
    press(4); // before the first comes the last
    EXPECT_EQ(view().line1, pad(GetStringforIndex(45)));
    press(5);
    EXPECT_EQ(line1(), idleLine());

    videoSystemSetWarning(0);
    press(5);
    EXPECT_EQ(line1(), shown(46)) << "no warning: an invalid key";
}

} // namespace

namespace {

// Keys from the remote panel are read as the same keys pressed on the
// panel: numbered as the key watcher numbers the key lines (line 2 is key 4,
// next; line 3 is key 3, previous), other numbers are no key.
TEST_F(KeyLoop, RemotePanelKeysActAsThePanelsOwn)
{
    netSetPortOffset(10000 + int(getpid() % 30000));
    const int client = sockDatagramClient();
    ASSERT_GE(client, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(TLCDStartRemoteConsole(), 0);
    // A key event, then a screen request: its reply says the event was taken.
    const auto remoteKey = [&](int key) {
        unsigned char event[12] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(key)};
        unsigned char screen[8] = {0, 0, 0, 1, 0, 0, 0, 0};
        unsigned char reply[kRconsoleReplySize];
        ASSERT_EQ(sockSendToListener(client, event, sizeof event, kRconsolePort), int(sizeof event));
        ASSERT_EQ(sockSendToListener(client, screen, sizeof screen, kRconsolePort), int(sizeof screen));
        ASSERT_EQ(sockRecvFrom(client, reply, sizeof reply, nullptr, 120000), kRconsoleReplySize);
        waitIdle();
    };

    remoteKey(6); // the function menu
    EXPECT_EQ(view().line1, pad(GetStringforIndex(48)));
    EXPECT_EQ(view().line2, pad(GetStringforIndex(49)));
    remoteKey(3);
    EXPECT_EQ(view().line2, pad(GetStringforIndex(50))) << "the next entry";
    remoteKey(4);
    EXPECT_EQ(view().line2, pad(GetStringforIndex(49))) << "the previous entry";
    remoteKey(6);
    EXPECT_EQ(line1(), idleLine());
    remoteKey(0);
    remoteKey(9);
    EXPECT_EQ(line1(), idleLine()) << "no key: not even the invalid-key screen";
    remoteKey(8);
    EXPECT_EQ(printer_state & kPrinterOffline, kPrinterOffline);
    EXPECT_EQ(line1(), shown(64));

    remoteKey(8);
    EXPECT_EQ(printer_state & kPrinterOffline, 0u);
    EXPECT_EQ(line1(), idleLine());

    EndRemoteConsole();
    EXPECT_TRUE(waitFor([] { return taskNameToId("q415rcon") == ERROR; })) << "the server did not end";
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("TLCD: IssueKeyEvent(8)\n"), std::string::npos) << out;
    sockClose(client);
    netSetPortOffset(0);
}

// With the key watcher running too, a key pressed on the panel is read
// once: the watcher's event for it is no second press.
TEST_F(KeyLoop, KeyWatcherEventsAreNoSecondPress)
{
    ASSERT_EQ(TLCDStartKeyWatcher(), 0);
    press(8);
    kernelClockStep(50); // the watcher has seen the key and the release
    waitIdle();
    EXPECT_EQ(printer_state & kPrinterOffline, kPrinterOffline);
    EXPECT_EQ(line1(), shown(64));
    TLCDEndKeyWatcher();
}

// The console's key press reaches the key loop as a key on the panel.
TEST_F(KeyLoop, ConsoleKeyEightShowsOffline)
{
    consoleRegisterDefaults();
    EXPECT_EQ(consoleExecute("panelKey 8"), 0);
    EXPECT_EQ(consoleExecute("panelKey 10"), -1);
    EXPECT_EQ(line1(), shown(64));
    EXPECT_EQ(printer_state & kPrinterOffline, kPrinterOffline);
}

} // namespace

namespace {

using SystemFlags = StatusTest;

// A job ends while the status queue is full and the status task, between
// two reports, waits for the system flags: the job's report that the
// printer is idle waits for room in the queue without holding the flags,
// so the status task goes on, empties its queue and the job ends.
TEST_F(SystemFlags, IdleReportWaitsForAFullStatusQueueWithoutHoldingTheFlags)
{
    systemSetPrinterBusy();
    waitIdle();
    const TaskId status = taskNameToId("sysStat");
    ASSERT_NE(status, 0);
    const SysStatusCounters before = sysStatusCounters();

    ASSERT_EQ(semTake(printer_state_sem, WAIT_FOREVER), OK);
    ASSERT_EQ(sysStatusJobBytes(1), OK);
    // The status task has taken the report and waits for the flags.
    ASSERT_TRUE(waitFor([&] { return msgQNumMsgs(sysStatusMsgQ) == 0 && !taskIsReady(status); }));
    int queued = 0;
    while (sysStatusJobBytes(2 + queued) == OK)
        ++queued;
    ASSERT_EQ(queued, kSysStatusQueueDepth);

    const SemId ended = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tJobEnd", 100, VX_FP_TASK, 5000, [ended] {
        systemSetPrinterIdle();
        semGive(ended);
    });
    taskDelay(0); // the job waits for the flags behind the status task
    ASSERT_EQ(semGive(printer_state_sem), OK);
    ASSERT_TRUE(waitFor([&] { return semTake(ended, NO_WAIT) == OK; }))
        << "the job and the status task wait for each other";
    semDelete(ended);

    EXPECT_EQ(systemGetPrinterBusy(), 0);
    EXPECT_EQ(line1(), idleLine());
    const SysStatusCounters after = sysStatusCounters();
    EXPECT_EQ(after.forceUpdate, before.forceUpdate + 1);
    EXPECT_EQ(after.jobBytes, before.jobBytes + 1 + kSysStatusQueueDepth + 1) << "the refused send counts too";
}

} // namespace
} // namespace systemTest
