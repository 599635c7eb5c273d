/*
 * Drives the board routines against a simulated processor and its control registers: interrupt
 * levels and their service, register shadows, memory sizing and probing, the status register and
 * small text helpers. A test sets inputs through the sim calls, runs the routine, then checks the
 * registers, tables or results it left. Raised lines are served when the processor is polled or
 * advanced, and a handler must take its own line down or it stays pending. Several tests change
 * the priority table, handlers or memory banks and do not put them back, leaving that to the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/sysStubs.h"
#include "boardFixture.h"

namespace sysLibTest {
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
    // The mask of level 6 leaves out 0x1000, the line of level 7; the mask of level 7 covers all
    // eight lines.
    EXPECT_EQ(intPrioTable[6].mask, 0xef00u);
    EXPECT_EQ(intPrioTable[7].mask, 0xff00u);
}

// Levels run from 0 to 7: anything outside is refused with -1, and swapping a level with itself
// succeeds.
TEST_F(SysLib, SwappingLevelsChecksItsArgumentsAndReordersService)
{
    EXPECT_EQ(swapIntPrio(3, 3), 0);
    EXPECT_EQ(swapIntPrio(-1, 2), -1);
    EXPECT_EQ(swapIntPrio(0, 8), -1);
    EXPECT_EQ(myHashTbl[0x90], 7); // IP4 over the clock
    ASSERT_EQ(swapIntPrio(6, 7), 0);
    // The entry is still 7 because the table holds levels, not lines; what changed is the row that
    // level 7 leads to.
    EXPECT_EQ(myHashTbl[0x90], 7);
    EXPECT_EQ(intPrioTable[7].causeBits, 0x8000u); // now the clock wins
    EXPECT_EQ(intPrioTable[7].vector, 101u);
}

// Expects level order, 107, then 101, then 106, although the clock's 0x8000 is the highest bit.
// Each handler withdraws its own request.
TEST_F(SysLib, PendingLinesAreServedByLevelNotByLine)
{
    std::vector<int> order;
    intConnect(107, [&] {
        order.push_back(107);
        sim::cpuLower(0x1000);
    });
    intConnect(101, [&] {
        order.push_back(101);
        // Writing the compare register is what acknowledges the clock interrupt.
        sim::cpuSetCompare(0);
    });
    intConnect(106, [&] {
        order.push_back(106);
        sim::cpuLower(0x0800);
    });
    sim::cpuSetCount(0);
    sim::cpuSetCompare(100);
    sim::cpuRaise(0x0800 | 0x1000);
    // Counting from 0 to 200 passes the compare value of 100, so all three lines are pending
    // before the first is served.
    sim::cpuAdvance(200); // the compare match: IP7 pending as well
    EXPECT_EQ(order, (std::vector<int>{107, 101, 106}));
}

// Bit 0x04 gives 108 and wins over 0x08, which gives 100; with neither the result is 200. For the
// other pair 0x20 gives 105 whatever 0x40 is, 0x40 alone gives 200, and with both clear it is 109.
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
    // Nobody lowers the line, so returning at all shows that a stray request is not served over
    // and over.
    sim::cpuPoll();
    EXPECT_EQ(sysStrayInterrupts(), 1);
}

// Each round starts with 0x100 set and 0x400 clear, then two threads change one bit each. If
// reading, changing and writing the shadow were not one step, one of the changes could be lost.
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
    // 8 is out of range and must leave the 3 in place.
    sysProcNumSet(8);
    EXPECT_EQ(sysProcNumGet(), 3);
    sim::ctrl0SetInputs(1u << 11);
    EXPECT_EQ(getKeyPressed(), 0x20);
    EXPECT_STREQ(sysModel(), "ORV ZT5 -- R4000 version");
}

// Sizes are in megabytes. The same total can come from different modules: 0+16 and 8+8 both give
// 16. From 64 MB up the memory top stays at 0xc0cfffff, however much is fitted.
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

TEST_F(SysLib, HexDigitsAndTheDumpLayout)
{
    struct Case {
        int c, value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}};
    for (const Case& c : cases)
        EXPECT_EQ(usrChar2Hex(c.c), c.value) << char(c.c);

    unsigned char bytes[18];
    // A to P fill the first row; 0x7F is not printable and shows as a dot, while a space shows as
    // itself.
    for (int i = 0; i < 18; ++i)
        bytes[i] = static_cast<unsigned char>(i < 16 ? 'A' + i : i == 16 ? 0x7F : ' ');
    std::string dump = hexasciiFormat(bytes, 18);
    std::string full = " 41 42 43 44   45 46 47 48   49 4A 4B 4C   4D 4E 4F 50    ABCDEFGHIJKLMNOP\n";
    // Pads for the 14 missing bytes at three columns each and for the group gaps, so the text
    // column starts at column 58 in both rows.
    std::string tail = " 7F 20" + std::string(14 * 3 + 4 * 2, ' ') + "  . \n";
    EXPECT_EQ(dump, full + tail);
}

// The cached and uncached addresses name the same byte, so taking it through one view must make
// the other fail.
TEST_F(SysLib, TestAndSetWorksOnBothViewsOfABytesAndNothingElse)
{
    const std::uint32_t cached = sim::kCached + 0x4000;
    const std::uint32_t uncached = sim::kUncached + 0x4000;
    EXPECT_TRUE(sysBusTas(cached));
    EXPECT_FALSE(sysBusTas(uncached)); // the same byte, now 0xff
    EXPECT_EQ(*sim::memPhys(uncached), 0xff);
    EXPECT_FALSE(sysBusTas(0x80004000)); // not a memory view
    EXPECT_FALSE(sysBusTas(sim::kUncached + (64u << 20))); // past the installed memory

    std::uint32_t word = 0;
    sim::memPhys(cached, 4)[1] = 0x12;
    // A length of 3 still reports success but leaves word untouched.
    EXPECT_EQ(vxMemProbe(cached, 0, 3, &word), 0);
    EXPECT_EQ(word, 0u); // only 1, 2 or 4 bytes are copied
    EXPECT_EQ(vxMemProbe(cached, 0, 2, &word), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&word)[1], 0x12);
}

// The call returns the status value it replaces: 0xb001fc01 first, then 0xb001f801 from inside the
// routine.
TEST_F(SysLib, StatusRegisterForEveryTaskAndForTheInterruptedOne)
{
    EXPECT_EQ(taskSRSetAll(0xb001f801), 0xb001fc01u); // IP2 masked for everyone
    EXPECT_EQ(sim::cpuStatus(), 0xb001f801u);
    // From an interrupt routine: the routine returns to the new value.
    std::uint32_t inside = 0;
    intConnect(106, [&] {
        inside = taskSRSetAll(0xb001fc01);
        sim::cpuLower(0x0800);
    });
    // Bit 0x0800 is still enabled in 0xb001f801, so the interrupt is taken.
    sim::cpuRaise(0x0800);
    sim::cpuPoll();
    EXPECT_EQ(inside, 0xb001f801u);
    EXPECT_EQ(sim::cpuStatus(), 0xb001fc03u);
}

TEST_F(SysLib, EthernetPlaceholderAndTheRebootHook)
{
    unsigned char mac[6];
    EXPECT_EQ(sysEnetAddrGet(1, mac), -1);
    ASSERT_EQ(sysEnetAddrGet(0, mac), 0);
    const unsigned char builtIn[6] = {0x00, 0x40, 0xBC, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(mac, builtIn, 6), 0);

    ASSERT_EQ(sysEtherIntInit(), 0);
    // The early interrupt must be quieted by a single write of 0x80 and not be counted as stray.
    sim::cpuRaise(0x0800); // the controller interrupts before its driver is there
    sim::cpuPoll();
    std::uint8_t last = 0;
    EXPECT_EQ(sim::lanControlWrites(&last), 1);
    EXPECT_EQ(last, 0x80);
    EXPECT_EQ(sysStrayInterrupts(), 0);
    EXPECT_EQ(sim::cpuCause() & 0x0800u, 0u); // acknowledged

    // Makes sure bits are set beforehand, so that the 0 read back comes from hwIntMaskOff.
    hwZt5Ctrl1Or(0x18);
    EXPECT_EQ(hwIntMaskOff(), 0);
    EXPECT_EQ(sim::ctrl1Written(), 0u);
}

} // namespace
} // namespace sysLibTest
