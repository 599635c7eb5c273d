// A fresh kernel (virtual clock), a disk with the system dictionary, a reset
// board with the video board and the simulated copier behind it, the
// engine module back at load time, and the hooks through which the engine
// reaches the job log and the system flags installed as the start-up does.  Engine calls that wait on ticks run in
// a task of their own while the test steps the clock.  The ticks are
// announced from a host thread, as the board's clock does, while the test's
// task waits on it: tasks woken by a tick then run with the interrupt lock
// free, and may take it (the video board's interrupt does).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "board/sysLib.h"
#include "host/service/diskFixture.h"
#include "host/system/startup.h"
#include "output/q415Engine.h"
#include "output/vidBoard.h"
#include "platform/board.h"
#include "platform/copier.h"
#include "platform/sim.h"

class EngineTest : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        startupInstallHooks();
        sim::boardReset();
        sysBoardReset();
        boardSetMemBanks(16, 16);
        init_mem_size();
        sysHwInit();
        sim::copierInstall();
        sim::copierReset();
        sim::copierSetOutDir(root_ + "/out");
        put("q415/q415.rbt", "Xilinx bitstream\n0110\r\n1001 1\n");
        q415ModuleReset();
    }

    void TearDown() override
    {
        q415ModuleReset();
        sim::copierReset();
        startupRemoveHooks();
        SystemDictTest::TearDown();
    }

    // One tick, announced from a host thread.
    static void tick()
    {
        HostWait away;
        std::thread([] { kernelClockStep(1); }).join();
    }

    // Runs fn in a task more urgent than the test, stepping the clock one
    // tick at a time; false when it had not ended after maxTicks.
    bool inTask(std::function<void()> fn, int maxTicks = 20000)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        taskSpawn("tEngineCall", 10, VX_FP_TASK, 10000, [fn, done] {
            fn();
            *done = true;
        });
        for (int t = 0; t < maxTicks && !*done; ++t)
            tick();
        return *done;
    }

    // Steps the clock until pred holds; false after maxTicks.
    bool stepUntil(const std::function<bool()>& pred, int maxTicks)
    {
        for (int t = 0; t < maxTicks; ++t) {
            if (pred())
                return true;
            tick();
        }
        return pred();
    }

    // The board set-up of the engine, run as the start-up runs it.
    void boardUp()
    {
        int r = -1;
        ASSERT_TRUE(inTask([&] { r = q415BoardInit(0); }));
        ASSERT_EQ(r, 0);
    }

    // Whether another task can take the command lock now.
    bool mcLockFree()
    {
        std::atomic<int> got{-2};
        taskSpawn("tProbe", 10, 0, 4000, [&got] {
            got = semTake(mcSem, NO_WAIT);
            if (got == OK)
                semGive(mcSem);
        });
        stepUntil([&] { return got != -2; }, 10);
        return got == OK;
    }
};
