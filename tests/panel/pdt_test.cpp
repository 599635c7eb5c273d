// The engine service tool over the serial port wired to the copier's
// service port: the nibble exchanges, a sensor's screen, a routine of
// several bits, the no-controller-check switch and an engine that does not
// answer.  The scaled clock's serving of the serial port is a poll after
// each tick.
#include <vector>

#include "board/sysClk.h"
#include "board/tyCo.h"
#include "panel/pdt.h"
#include "platform/copier.h"
#include "platform/sim.h"
#include "setupFixture.h"

namespace pdtTest {
namespace {

class PdtTest : public SetupTest {
protected:
    void SetUp() override
    {
        SetupTest::SetUp();
        tyCoReset();
        ASSERT_EQ(tyCoDrv(), 0);
        ASSERT_EQ(tyCoDevCreate("/tyCo/0", 0, 512, 512), 0);
        sim::copierServiceReset();
        sim::uartSetFarDevice(sim::copierServiceByte);
        noCtrlCheckOn = 0;
    }
    void TearDown() override
    {
        hxExit();
        sim::uartSetFarDevice(nullptr);
        tyCoReset();
        SetupTest::TearDown();
    }
    // A screen of the tool on a task, the serial port served at each tick.
    static Dialogue tool(std::function<void()> body)
    {
        return Dialogue([body] {
            hxInit();
            body();
        }, [] { tyCoIntPoll(); });
    }
};

TEST_F(PdtTest, AnAddressTravelsAsNibblesWithTheAnswersEchoed)
{
    sim::copierServiceSetChangingTokens(false);
    sim::copierServiceSetMemory(0x6BB, 0xA5);
    int value = -1;
    Dialogue d = tool([&] { value = hxReadAddress(0x6BB); });
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(value, 0xA5);
    EXPECT_EQ(sim::copierServiceReceived(), (std::vector<std::uint8_t>{0x1B, 0x8B, 0x26, 0x8F, 0x30, 0x80}));

    // With changing answers each continuation echoes the one before it:
    // a write and a read back arrive whole.
    sim::copierServiceSetChangingTokens(true);
    int written = -1, back = -1, nop = -1;
    Dialogue e = tool([&] {
        nop = hxNOP();
        written = hxWriteAddress(0x123, 0x5C);
        back = hxReadAddress(0x123);
    });
    ASSERT_TRUE(e.finished());
    EXPECT_EQ(nop, 0);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(sim::copierServiceMemory(0x123), 0x5C);
    EXPECT_EQ(back, 0x5C);

    // A continuation that echoes the wrong token changes nothing.
    sim::copierServiceReset();
    int r1 = sim::copierServiceByte(0x13);
    sim::copierServiceByte(std::uint8_t(0x80 + (((r1 & 0xC0) >> 2) ^ 0x10) + 2));
    sim::copierServiceByte(0x20);
    int r2 = sim::copierServiceByte(0x8F);
    int r3 = sim::copierServiceByte(0x47);
    sim::copierServiceByte(std::uint8_t(0x80 + ((r3 & 0xC0) >> 2) + 0x9));
    (void)r2;
    EXPECT_EQ(sim::copierServiceMemory(0x023), 0) << "the address was never whole";
}

TEST_F(PdtTest, ASensorShowsItsActiveLevel)
{
    const struct {
        std::uint8_t memory;
        int shown;
    } cases[] = {{0x00, 326}, {0x40, 327}, {0xBF, 326}};
    for (const auto& c : cases) {
        sim::copierServiceSetMemory(0x6BB, c.memory); // A21: bit 0x40, active low
        int result = 99;
        Dialogue d = tool([&] { result = monSensor(0x6BB, 0x40, 0); });
        ASSERT_TRUE(d.until([&] { return panelView().line2 == shown(c.shown); })) << int(c.memory);
        panelInjectKey(6);
        ASSERT_TRUE(d.finished());
        EXPECT_EQ(result, 0);
    }
}

TEST_F(PdtTest, ARoutineSwitchesOnlyTheBitsInTheFirstBitsState)
{
    // The first (0x6BE 0x80, active low) and second (0x633 0x80) are on,
    // the third (0x6BE 0x40) is off: the first two go off, the third stays.
    sim::copierServiceSetMemory(0x6BE, 0x00);
    sim::copierServiceSetMemory(0x633, 0x80);
    const PdtBit bits[] = {{0x6BE, 0x80, 0}, {0x633, 0x80, 1}, {0x6BE, 0x40, 1}};
    int result = 99;
    Dialogue d = tool([&] { result = routine(bits, 3); });
    ASSERT_TRUE(d.until([&] { return panelView().line2 == shown(328); }));
    panelInjectKey(5);
    ASSERT_TRUE(d.until([&] { return sim::copierServiceMemory(0x633) == 0x00; }));
    ASSERT_TRUE(d.until([&] { return panelView().line2 == shown(327); }));
    EXPECT_EQ(sim::copierServiceMemory(0x6BE), 0x80);
    panelInjectKey(6);
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(result, 0);
}

TEST_F(PdtTest, TheNoControllerCheckCannotBeClearedAtThePanel)
{
    int result = 99;
    Dialogue d = tool([&] { result = noControllerCheck(); });
    // The screen reads a key only once one is down.
    panelInjectKey(5);
    ASSERT_TRUE(d.until([] { return sim::copierServiceMemory(0xF45) == 0x40; }));
    panelInjectKey(5);
    panelInjectKey(6);
    ASSERT_TRUE(d.finished());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(noCtrlCheckOn, 1);
    EXPECT_EQ(panelView().line2, shown(326));
}

TEST_F(PdtTest, AnEngineThatDoesNotAnswerFailsTheScreenAfterFiveSeconds)
{
    sim::copierServiceSetSilent(true);
    std::uint32_t start = 0, failed = 0;
    Dialogue d = tool([] { enterSensorMenu(); });
    ASSERT_TRUE(d.waiting());
    start = tickGet();
    ASSERT_TRUE(d.keys({5})); // the first sensor
    ASSERT_TRUE(d.waiting());
    failed = tickGet();
    EXPECT_EQ(panelView().line1, shown(332));
    EXPECT_GE(failed - start, std::uint32_t(5 * sysClkRate()));
    ASSERT_TRUE(d.keys({5, 6})); // the message, then back out of the menu
    ASSERT_TRUE(d.finished());
}

} // namespace
} // namespace pdtTest
