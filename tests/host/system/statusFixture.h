// The controller's status machinery on a virtual clock: a 64 MB disk with
// the authored system dictionary and string tables, the panel stand-in,
// the system flags, the job-state lists, an engine double and the
// status tasks "sysStat" and "sysDisp" running; the system is online and
// idle.  startKeyLoop adds the key loop; keys are injected.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "panel/lcdLib.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/diskFixture.h"
#include "host/service/jobis.h"
#include "host/service/misc.h"
#include "host/service/strRes.h"
#include "host/system/pfile.h"
#include "host/system/startup.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "output/compress.h"
#include "output/q415.h"
#include "panel/panel.h"
#include "panel/systemSetup.h"
#include "platform/eeprom.h"
#include "platform/panelPort.h"
#include "server/jobLog.h"
#include "server/netStatus.h"
#include "server/orvNetwork.h"
#include "support/engineDouble.h"
#include "support/stepClock.h"

class StatusTest : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        startupInstallHooks();
        ASSERT_EQ(initString(), 0);
        // The language is cached for the process (the status lines show a
        // document only in English): read it from this disk, not from the
        // disk of a test before that changed it.
        isCurLangEnglish(1);
        eepromSetFile(root_ + "/eeprom.bin");
        sim::panelPortReset();
        PMInit();
        ASSERT_EQ(systemFlagsInit(), 0);
        initJobIsList();
        engine_.reset();
        lcdLibReset();
        videoJobPrintingReset();
        S_ResetCanceledJobId();
        BaseDictWriteJobId(-1);
        printFileRequestsClear();
        jobLogCallsClear();
        netStatusCallsClear();
        orvNetworkCallsClear();

        setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("sysStat", 30, VX_FP_TASK, 5000, sysStatusMain);
        ASSERT_EQ(semTake(setupDone, 100), OK) << "sysStat did not get ready";
        sysStatusInitState(1);
        sysStatusInitState(0);
        ASSERT_EQ(semGive(onlineSem), OK);
        waitIdle();
    }

    void TearDown() override
    {
        setupDone = 0;
        eepromSetFile("");
        startupRemoveHooks();
        SystemDictTest::TearDown();
    }

    void prepareDisk() override
    {
        std::filesystem::copy(repoDisk(), root_ + "/disk", std::filesystem::copy_options::recursive);
    }
    std::uint64_t capacity() const override { return 64ull << 20; }

    static std::filesystem::path repoDisk()
    {
        // tests/host/system/ of the repository -> disk/
        return std::filesystem::path(VZT_SOURCE_DIR) / "disk";
    }

    // The key loop as the start-up runs it, at priority 40.
    void startKeyLoop()
    {
        taskSpawn("tKeys", 40, VX_FP_TASK, 5000, systemKeyLoop);
        keyLoop_ = true;
    }

    // Waits until the status tasks have shown every report and the key
    // loop (when running) waits for the next key.  They may be waiting on
    // the host's disk, during which the test task would run on.  The clock
    // ticks while the panel draws (a tick between its instructions), while
    // a key press (on the panel or the remote panel) waits to be read and
    // while the status task sleeps before a retry to compose lines it found
    // busy while the panel drew them.
    void waitIdle()
    {
        const auto atRest = [this] {
            return sysStatusOutstanding() == 0 && !sysStatusRedrawWaits() && (!keyLoop_ || panelAwaitingKey());
        };
        const auto ticking = [] {
            return tlcdDrawing() || sim::panelPortKeyPending() || panelRemoteKeyPending() || sysStatusRedrawWaits();
        };
        if (!workUntil(atRest, ticking))
            ADD_FAILURE() << "the status tasks or the key loop did not come to rest";
    }

    // Steps the clock to the tick given, letting the tasks work at each
    // tick.
    void stepUntil(std::uint32_t tick)
    {
        while (static_cast<std::int32_t>(tick - tickGet()) > 0) {
            kernelClockStep(1);
            hostPause();
        }
    }

    // Ticks while the panel draws, until it is done.
    void drawn()
    {
        for (int i = 0; i < 1000 && tlcdDrawing(); ++i) {
            kernelClockStep(1);
            hostPause();
        }
    }

    // Waits (on the host) until pred holds, for tasks that work on the
    // host's disk meanwhile, ticking while the panel draws; false when it
    // never does.
    template <typename Pred>
    bool waitFor(Pred pred)
    {
        return workUntil(pred, [] { return tlcdDrawing() || sysStatusRedrawWaits(); });
    }

    // Lets the tasks work (on the host's disk too) until done() holds,
    // stepping the clock a tick at a time while ticking() holds; false once
    // 5000 ticks have not brought it about, or after minutes of the host's
    // time (a guard against a hang only: tasks working on the host take
    // what time the host needs).
    template <typename Done, typename Ticking>
    static bool workUntil(Done done, Ticking ticking)
    {
        const HangGuard guard;
        for (int ticks = 0;;) {
            if (done())
                return true;
            if (ticking()) {
                if (ticks++ == 5000)
                    return false;
                kernelClockStep(1);
            } else if (guard.expired()) {
                return false;
            }
            hostPause();
        }
    }

    // Lets tasks that wait on the host's disk go on for a moment.
    static void hostPause()
    {
        HostWait w;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // While the status task sleeps between its retries (an invalid-key
    // screen is up, or the panel was held), reports wait in its queue until
    // its sleep of 100 ticks ends.
    void afterRetrySleep() { kernelClockStep(100); }

    // A key press, read by the key loop before it returns; the tick it
    // was read.
    std::uint32_t pressedAt(int code)
    {
        EXPECT_EQ(panelInjectKey(code), OK);
        for (int i = 0; i < 1000 && sim::panelPortKeyPending(); ++i) {
            kernelClockStep(1);
            hostPause();
        }
        return tickGet();
    }

    // A key press, handled before it returns.
    void press(int code)
    {
        ASSERT_EQ(panelInjectKey(code), OK);
        waitIdle();
    }

    std::string line1()
    {
        waitIdle();
        return panelView().line1;
    }
    std::string line2()
    {
        waitIdle();
        return panelView().line2;
    }
    PanelView view()
    {
        waitIdle();
        return panelView();
    }
    // The LEDs once a flash has started or ended long enough to tell.
    PanelView ledView()
    {
        waitIdle();
        kernelClockStep(200);
        return view();
    }
    // A status string as the LCD shows it on one line.
    static std::string shown(int index) { return pad(GetStringforIndex(index)); }
    static std::string pad(const std::string& s)
    {
        std::string t = s.substr(0, 16);
        return t + std::string(16 - t.size(), ' ');
    }

    bool keyLoop_ = false;
    EngineDouble engine_; // in place of the engine's tasks

    // The idle line: status string 63 with the free megabytes ending in
    // column 16.
    static std::string idleLine()
    {
        long freeKB = 0;
        EXPECT_EQ(S_DiskSize(nullptr, &freeKB), 0);
        std::string mb = std::to_string(freeKB / 1024) + "MB";
        std::string text = GetStringforIndex(63);
        return text + std::string(16 - text.size() - mb.size(), ' ') + mb;
    }
};
