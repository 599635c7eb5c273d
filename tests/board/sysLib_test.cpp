#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "boardFixture.h"

namespace {

using SysLib = BoardTest;

TEST_F(SysLib, HashTableGivesTheMostUrgentLevelOfEveryPendingSet)
{
    intTableGen();
    EXPECT_EQ(myHashTbl[0x00], 0);
    EXPECT_EQ(myHashTbl[0x01], 0);
    EXPECT_EQ(myHashTbl[0x02], 1);
    EXPECT_EQ(myHashTbl[0x04], 4);
    EXPECT_EQ(myHashTbl[0x10], 7);
    EXPECT_EQ(myHashTbl[0x80], 6);
    EXPECT_EQ(myHashTbl[0xff], 7);
    EXPECT_EQ(intPrioTable[6].mask, 0xef00u);
    EXPECT_EQ(intPrioTable[7].mask, 0xff00u);
}

TEST_F(SysLib, SwappingLevelsChecksItsArgumentsAndReordersService)
{
    EXPECT_EQ(swapIntPrio(3, 3), 0);
    EXPECT_EQ(swapIntPrio(-1, 2), -1);
    EXPECT_EQ(swapIntPrio(0, 8), -1);
    EXPECT_EQ(myHashTbl[0x90], 7); // IP4 over the clock
    ASSERT_EQ(swapIntPrio(6, 7), 0);
    EXPECT_EQ(myHashTbl[0x90], 7);
    EXPECT_EQ(intPrioTable[7].causeBits, 0x8000u); // now the clock wins
    EXPECT_EQ(intPrioTable[7].vector, 101u);
}

TEST_F(SysLib, PendingLinesAreServedByLevelNotByLine)
{
    std::vector<int> order;
    intConnect(107, [&] {
        order.push_back(107);
        sim::cpuLower(0x1000);
    });
    intConnect(101, [&] {
        order.push_back(101);
        sim::cpuSetCompare(0);
    });
    intConnect(106, [&] {
        order.push_back(106);
        sim::cpuLower(0x0800);
    });
    sim::cpuSetCount(0);
    sim::cpuSetCompare(100);
    sim::cpuRaise(0x0800 | 0x1000);
    sim::cpuAdvance(200); // the compare match: IP7 pending as well
    EXPECT_EQ(order, (std::vector<int>{107, 101, 106}));
}

TEST_F(SysLib, DemultiplexersReadControlRegisterZero)
{
    struct Case {
        std::uint32_t in;
        int scsiOrIde, parlOrDma;
    } cases[] = {{0x00, 200, 109}, {0x04, 108, 109}, {0x08, 100, 109}, {0x0C, 108, 109},
                 {0x20, 200, 105}, {0x60, 200, 105}, {0x40, 200, 200}};
    for (const Case& c : cases) {
        sim::ctrl0SetInputs(c.in);
        EXPECT_EQ(sysScsiOrIde(), c.scsiOrIde) << std::hex << c.in;
        EXPECT_EQ(sysParlOrDma(), c.parlOrDma) << std::hex << c.in;
    }
}

TEST_F(SysLib, StrayLineIsCountedAndDoesNotHang)
{
    sim::ctrl0SetInputs(0);
    sim::cpuRaise(0x4000); // IP6: always stray
    sim::cpuPoll();
    EXPECT_EQ(sysStrayInterrupts(), 1);
}

TEST_F(SysLib, ConcurrentShadowChangesBothTakeEffect)
{
    hwZt5CtrlOr(0x100);
    for (int round = 0; round < 200; ++round) {
        hwZt5CtrlOr(0x100);
        hwZt5CtrlAnd(~0x400u);
        std::thread a([] { hwZt5CtrlOr(0x400); });
        std::thread b([] { hwZt5CtrlAnd(~0x100u); });
        a.join();
        b.join();
        ASSERT_EQ(sim::ctrl0Written() & 0x500u, 0x400u) << round;
    }
    EXPECT_EQ(sim::ctrl1Written(), 0x57u); // set by the start-up
}

TEST_F(SysLib, ProcessorNumberAndKeys)
{
    sysProcNumSet(3);
    sysProcNumSet(8);
    EXPECT_EQ(sysProcNumGet(), 3);
    sim::ctrl0SetInputs(1u << 11);
    EXPECT_EQ(getKeyPressed(), 0x20);
    EXPECT_STREQ(sysModel(), "ORV ZT5 -- R4000 version");
}

TEST_F(SysLib, MemorySizingProgramsTheControllerForTheModulesFound)
{
    struct Case {
        int bank0, bank1;
        std::uint32_t reg, total;
        std::uint32_t top;
    } cases[] = {
        {16, 16, 0x0C02C300, 32, 0xc0ffffff}, {128, 0, 0x0C02C302, 128, 0xc0cfffff},
        {0, 16, 0x0C02C300, 16, 0xc077ffff},  {8, 8, 0x0C02C300, 16, 0xc077ffff},
        {32, 32, 0x0C02C300, 64, 0xc0cfffff}, {128, 128, 0x0C02C303, 256, 0xc0cfffff},
    };
    for (const Case& c : cases) {
        boardSetMemBanks(c.bank0, c.bank1);
        init_mem_size();
        EXPECT_EQ(sim::memCtrl(), c.reg) << c.bank0 << "+" << c.bank1;
        EXPECT_EQ(getMemSize(), c.total << 20) << c.bank0 << "+" << c.bank1;
        EXPECT_EQ(getMemBankSize(0), c.bank0);
        EXPECT_EQ(getMemBankSize(1), c.bank1);
        EXPECT_EQ(sysMemTop(), c.top);
    }
}

} // namespace
