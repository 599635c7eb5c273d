// A fresh kernel (virtual clock) and a freshly reset simulated board for each
// test, the board's module state back at load time.
#pragma once

#include "board/sysClk.h"
#include "board/sysLib.h"
#include "board/tyCo.h"
#include "platform/board.h"
#include "platform/ios.h"
#include "platform/sim.h"
#include "support/kernelFixture.h"

class BoardTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ios::iosInit(20, 50);
        sim::boardReset();
        sim::cpuSetRate(50000000);
        sim::rtcSetFile("");
        sim::eepromChipSetFile("");
        sysBoardReset();
        sysClkReset();
        tyCoReset();
        boardSetMemBanks(16, 16);
        init_mem_size();
        sysHwInit();
    }
};
