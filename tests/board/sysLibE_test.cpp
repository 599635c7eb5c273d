// The board routines of the image with the compatibility-mode parallel
// port, beside the first image's.

#include "board/dma.h"
#include "board/variant/sysLibE.h"
#include "boardFixture.h"
#include "platform/eeprom.h"

namespace sysLibETest {
namespace {

class SecondImageBoard : public BoardTest {
protected:
    void TearDown() override
    {
        sysSetBoardVariant(nullptr);
        boardSetSerialPresent(true);
        BoardTest::TearDown();
    }
};

TEST_F(SecondImageBoard, HoldingReadKeepsClearOfTheRefreshWindow)
{
    struct Case {
        std::uint32_t c, r, wait;
    } cases[] = {
        {0, 780, 80},   {271, 780, 351}, {272, 780, 0}, {700, 780, 0},
        {701, 780, 1},  {750, 780, 50},  {40, 60, 120}, // a short interval: the low window wins
        {300, 60, 0},                                   // r - 80 wraps: nothing is "above" it
    };
    for (const Case& k : cases)
        EXPECT_EQ(dmaHoldingWait(k.c, k.r), k.wait) << "c " << k.c << " r " << k.r;
}

// The counter steps one ReadDMAReg of channel 3 takes with the refresh
// count c and a refresh field of 195 (r = 780).
std::uint32_t readTakes(std::uint32_t c)
{
    sim::regWrite(0xb0000004, 195u << 8);
    sim::dmaSetTimingWord(c << 12);
    unsigned char out[8];
    std::uint32_t before = sim::cpuCount();
    ReadDMAReg(3, out, 8);
    return sim::cpuCount() - before;
}

TEST_F(SecondImageBoard, ReadDMARegWaitsOnlyOnThisBoard)
{
    std::uint32_t firstImage = readTakes(0);
    sysUseSecondImageRoutines();
    std::uint32_t none = readTakes(272);
    EXPECT_EQ(none, firstImage + 2 * 20) << "two register reads and no wait";
    for (std::uint32_t c : {0u, 750u}) {
        std::uint32_t took = readTakes(c) - none;
        std::uint32_t wait = c == 0 ? 80 : 50;
        EXPECT_GE(took, wait) << c;
        EXPECT_LT(took, wait + 20) << c << ": no more than one poll past the window";
    }
}

TEST_F(SecondImageBoard, StartUpRoutinesAndInterruptRows)
{
    EXPECT_EQ(sim::ctrl1Written(), 0x57u); // the first image's set-up (fixture)
    EXPECT_EQ(intPrioTable[4].flag, 1u);
    sysUseSecondImageRoutines();
    EXPECT_EQ(serialPresent(), 0);
    EXPECT_EQ(intPrioTable[4].vector, 100u);
    EXPECT_EQ(intPrioTable[4].flag, 0u);
    sysBoardReset();
    EXPECT_EQ(intPrioTable[4].vector, 100u) << "the variant's row outlives a reset";

    struct Case {
        int idByte;
        std::uint32_t ctrl1;
    } cases[] = {{0x00, 0x1F}, {0x0F, 0x1F}, {0xFF, 0x1F}, {0x07, 0x77}, {0x18, 0x77}, {0x01, 0x77}};
    for (const Case& k : cases) {
        setBoardRevision(k.idByte);
        sysBoardReset();
        sysHwInit();
        EXPECT_EQ(sim::ctrl1Written(), k.ctrl1) << std::hex << k.idByte;
    }

    // The parallel port's line gives 105 whatever is pending.
    for (std::uint32_t pending : {0x00u, 0x20u, 0x40u, 0x60u}) {
        sim::ctrl0SetInputs(pending);
        EXPECT_EQ(sysParlOrDma(), 105) << pending;
    }
    sysSetBoardVariant(nullptr);
    sim::ctrl0SetInputs(0x40);
    EXPECT_EQ(sysParlOrDma(), 200);
    EXPECT_EQ(intPrioTable[4].flag, 1u);
}

} // namespace
} // namespace sysLibETest
