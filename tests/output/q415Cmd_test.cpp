// The engine command protocol against the simulated machine controller:
// what goes through the mailbox, the replies and their retries, the page
// counter, status decoding, print start, and a controller that falls
// silent.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "engineFixture.h"

namespace q415CmdTest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the engine command calls by both ends of the exchange: what each call returns or writes
// into its status record, and which bytes or machine state the simulated copier ends up with. The
// copier is first put into a condition or given replies to hand out, then the call runs in its own
// task while the test steps the clock, and its result comes back through captured variables. The
// board must be up before any command goes out, so the set-up does that for every test.
class Q415CmdTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        boardUp();
        // Drops whatever the bring-up sent, so that a test can compare the whole list of received
        // bytes with its own commands.
        sim::copierClearReceived();
    }

    int send(int code)
    {
        // No expected answer is -2, so a call that never ended cannot pass for one that did.
        int r = -2;
        EXPECT_TRUE(inTask([&] { r = sendMsgQ415(0, code); }));
        return r;
    }
};

TEST_F(Q415CmdTest, CommandBytesGoOutWithOddParity)
{
    struct Case {
        int code;
        std::uint8_t sent;
    };
    // The lowest bit is set when the count of ones is even: 0x7E has six ones and goes out as
    // 0x7F, while 0xF1 has five and stays as it is. 0x00 and 0x01 therefore look the same on the
    // wire.
    const Case cases[] = {{0x7E, 0x7F}, {0x1E, 0x1F}, {0x00, 0x01}, {0x01, 0x01},
                          {0xF1, 0xF1}, {0xF4, 0xF4}, {0x45, 0x45}, {0x3E, 0x3E}};
    for (const Case& c : cases) {
        sim::copierClearReceived();
        int r = send(c.code);
        EXPECT_GE(r, 0) << std::hex << c.code;
        EXPECT_EQ(sim::copierReceived(), (Bytes{0xF3, c.sent})) << std::hex << c.code;
        if (c.code == 0xF1 || c.code == 0xF4)
            send(0x01); // the page's register number: leaves the page selection
    }
    // The result is the bit to add, not the finished byte: 1 for the six ones of 0x7E, 0 for the
    // seven of 0x7F.
    EXPECT_EQ(odd_parity(0x7E), 1);
    EXPECT_EQ(odd_parity(0x7F), 0);
}

TEST_F(Q415CmdTest, ParityErrorReplySendsAgainRejectionReturnsAtOnce)
{
    // Injected replies are used up before the copier's own, so the first try gets 0xC0 and the
    // repeat a genuine answer. The repeat sends the 0xF3 again too, not just the command byte.
    sim::copierInjectReplies({0xC0});
    int r = send(0x01);
    EXPECT_EQ(r, 0x40) << "the second answer is the real basic status: ready";
    EXPECT_EQ(sim::copierReceived(), (Bytes{0xF3, 0x01, 0xF3, 0x01}));

    sim::copierClearReceived();
    sim::copierInjectReplies({0x80});
    EXPECT_EQ(send(0x01), 0x80);
    EXPECT_EQ(sim::copierReceived(), (Bytes{0xF3, 0x01}));
}

TEST_F(Q415CmdTest, EndlessParityErrorsGiveUpWithTheLockFree)
{
    sim::copierInjectReplies(Bytes(40, 0xC0));
    EXPECT_EQ(send(0x01), -1);
    EXPECT_TRUE(q415McLost());
    EXPECT_TRUE(mcLockFree());
    // Two bytes for each try: the first one and kMcParityRetries repeats.
    EXPECT_EQ(sim::copierReceived().size(), 2u * (kMcParityRetries + 1));
    // Clears the parity errors left over from the 40, which would otherwise answer the next
    // command as well.
    sim::copierInjectReplies({});
    EXPECT_EQ(send(0x01), 0x40);
    EXPECT_FALSE(q415McLost()) << "an answer ends the lost state";
}

TEST_F(Q415CmdTest, PageCounterIsReadFromFourRegistersAndWraps)
{
    int c0 = 0, c1 = 0;
    sim::copierSetCounter(0xFFFFFE);
    ASSERT_TRUE(inTask([&] { c0 = q415GetPageCount(0); }));
    sim::copierSetCounter(0x000002);
    ASSERT_TRUE(inTask([&] { c1 = q415GetPageCount(0); }));
    EXPECT_EQ(c0, 0xFFFFFE);
    EXPECT_EQ(c1, 2);
    // The counter is 24 bits wide, so a difference has to be masked: 2 - 0xFFFFFE is negative, but
    // its low 24 bits are 4.
    EXPECT_EQ((c1 - c0) & 0xFFFFFF, 4);

    // Six different hex digits, so registers read in the wrong order or shifted wrongly would
    // show.
    sim::copierSetCounter(0xABCDEF);
    ASSERT_TRUE(inTask([&] { c0 = q415GetPageCount(0); }));
    EXPECT_EQ(c0, 0xABCDEF);
}

TEST_F(Q415CmdTest, CassetteTwoMissingIsRefusedWith151AndTheLockFree)
{
    sim::copierSetCassette2Installed(false);
    EngineStatus st;
    initQ415Status(&st);
    int r = -2;
    ASSERT_TRUE(inTask([&] {
        q415_status(0, &st, 1);
        // The print call comes after the status query in the same task and uses the same record,
        // in which w[9] is already 0 for the missing cassette.
        r = q415_print(0, &st, 8, 2, 4, 0, 1);
    }));
    EXPECT_EQ(st.w[9], 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(st.w[0], kStNoCassette2);
    EXPECT_TRUE(mcLockFree());
    EXPECT_FALSE(sim::copierPrinting());
}

TEST_F(Q415CmdTest, PaperStatusFillsTheRecord)
{
    sim::copierSetPaperLoaded(1, false);
    sim::copierSetPaperSize(2, 1);
    sim::copierSetPaperSize(3, 12);
    EngineStatus st;
    initQ415Status(&st);
    ASSERT_TRUE(inTask([&] { q415_status(0, &st, 1); }));
    // An empty cassette alone does not take away the ready status; it shows only in its own field.
    EXPECT_EQ(st.w[0], kStReady);
    EXPECT_EQ(st.w[2], 1) << "cassette 1 empty";
    EXPECT_EQ(st.w[3], 0);
    EXPECT_EQ(st.w[4], 0);
    EXPECT_EQ(st.w[6], 4);
    EXPECT_EQ(st.w[7], 1);
    EXPECT_EQ(st.w[8], 12);
    EXPECT_EQ(st.w[9], 1);
}

TEST_F(Q415CmdTest, ConditionsDecodeToStatusNumbers)
{
    struct Case {
        const char* what;
        bool warming;
        int call, jam, expected;
    };
    const Case cases[] = {
        {"ready", false, 0, 0, kStReady},
        {"warming up", true, 0, 0, kStWarmingUp},
        {"call", false, 0x20, 0, 127},
        {"jam", false, 0, 0x10, 143},
        {"call before jam", false, 0x40, 0x10, 126},
    };
    // All three conditions are set anew for each case, so nothing carries over from the one
    // before. The last case has a call and a jam at once, and 126 shows that the call wins.
    for (const Case& c : cases) {
        sim::copierSetWarmingUp(c.warming);
        sim::copierSetCall(c.call);
        sim::copierSetJam(c.jam);
        EngineStatus st;
        initQ415Status(&st);
        int found = -1;
        ASSERT_TRUE(inTask([&] { found = q415_status(0, &st, 0); })) << c.what;
        EXPECT_EQ(st.w[0], c.expected) << c.what;
        EXPECT_EQ(found, c.expected != kStReady ? 1 : 0) << c.what;
    }
}

TEST_F(Q415CmdTest, TonerLowAsErrorMakesACallConditionAnd153)
{
    sim::copierSetTonerLow(0x40);
    EngineStatus st;
    initQ415Status(&st);
    int basic = 0, found = 0, warnings = 0;
    ASSERT_TRUE(inTask([&] {
        // The flag follows the dictionary only when this is called, so it runs again below once
        // the key has been written.
        q415GetLowTonerBehavior();
        basic = q415_basic_status(0, &st);
        found = q415_status(0, &st, 0);
        warnings = q415_warning_status(0, &st);
    }));
    EXPECT_EQ(qbxFlagTonerLowError, 0) << "no LOWTONERPRINT key";
    EXPECT_FALSE(basic & 0x02);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(st.w[kWarningFirst], 154);

    ASSERT_EQ(dictWrite(dictSystemName(), "LOWTONERPRINT", "Yes"), 0);
    // Starts from a fresh record, so the warning found above cannot be mistaken for a result of
    // the second pass.
    initQ415Status(&st);
    ASSERT_TRUE(inTask([&] {
        q415GetLowTonerBehavior();
        basic = q415_basic_status(0, &st);
        found = q415_status(0, &st, 0);
    }));
    EXPECT_EQ(qbxFlagTonerLowError, 1);
    EXPECT_TRUE(basic & 0x02);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(st.w[0], kStTonerLowError);
}

TEST_F(Q415CmdTest, PrintStartSetsTheCopierUp)
{
    sim::copierSetPaperSize(3, 9);
    EngineStatus st;
    initQ415Status(&st);
    int r = -2;
    ASSERT_TRUE(inTask([&] { r = q415_print(0, &st, 3, 3, 9, 7, 1); }));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(sim::copierPrinting());
    EXPECT_EQ(sim::copierColourMode(), 0x02);
    Bytes got = sim::copierReceived();
    // Manual feeder with the size code x 2, and an unknown finish sends 0x8F twice.
    const Bytes feeder = {0xF3, 0x4F, 0xF3, 0x9D, 0xF3, 0x13};
    // Searched for as a run, since other commands surround it. Size code 9 doubled is 0x12, which
    // has two ones and so goes out as 0x13.
    EXPECT_NE(std::search(got.begin(), got.end(), feeder.begin(), feeder.end()), got.end());
    const Bytes finish = {0xF3, 0x8F, 0xF3, 0x8F};
    EXPECT_NE(std::search(got.begin(), got.end(), finish.begin(), finish.end()), got.end());
    const Bytes start = {0xF4, 0x00};
    // The start must be the last thing sent. Its 0x00 goes out without a parity bit and without
    // 0xF3 before it, unlike the commands above.
    EXPECT_TRUE(std::equal(start.begin(), start.end(), got.end() - 2));
}

TEST_F(Q415CmdTest, SlowModeSleepAndWake)
{
    gl_slowPrint = 1;
    EngineStatus st;
    initQ415Status(&st);
    ASSERT_TRUE(inTask([&] { q415_print(0, &st, 8, 1, 4, 0, 1); }));
    EXPECT_TRUE(sim::copierSlowMode());
    EXPECT_EQ(sim::copierColourMode(), 0x1E);
    ASSERT_TRUE(inTask([&] { q415_slow_print_mode(0, 0); }));
    EXPECT_FALSE(sim::copierSlowMode());

    int basic = 0;
    ASSERT_TRUE(inTask([&] {
        q415sleep(0, 1);
        basic = q415_basic_status(0, &st);
    }));
    EXPECT_TRUE(sim::copierAsleep());
    // The whole value is compared: asleep, the 0x40 of a ready machine is gone.
    EXPECT_EQ(basic, 0x04);
    ASSERT_TRUE(inTask([&] { q415Wake(0); }));
    EXPECT_FALSE(sim::copierAsleep());
}

TEST_F(Q415CmdTest, StartUpChecksPowerAndIdentity)
{
    int r = 0;
    ASSERT_TRUE(inTask([&] { r = initq415(0); }));
    EXPECT_EQ(r, 0);
    sim::copierSetPowerReply(0xFF);
    ASSERT_TRUE(inTask([&] { r = initq415(0); }));
    EXPECT_EQ(r, -1) << "power off";
    sim::copierSetPowerReply(0x55);
    sim::copierClearReceived();
    ASSERT_TRUE(inTask([&] { r = initq415(0); }));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sim::copierReceived(), (Bytes{0xFA})) << "inconclusive: no identity exchange";
    sim::copierSetPowerReply(0x00);
    // The replies are taken in this order, so the start-up fails on the identity exchange although
    // the power check passed.
    sim::copierInjectReplies({0x00, 0x01, 0x83}); // power on, 0x8C, then 0x7E rejected
    ASSERT_TRUE(inTask([&] { r = initq415(0); }));
    EXPECT_EQ(r, -1);
}

TEST_F(Q415CmdTest, SilentControllerCountsAsDisconnectedWithinTheBound)
{
    sim::copierSetSilent(true);
    EngineStatus st;
    initQ415Status(&st);
    int found = 0;
    std::uint32_t t0 = tickGet();
    ASSERT_TRUE(inTask([&] { found = q415_status(0, &st, 0); }, 200));
    // The margin of 20 ticks leaves room for one reply timeout only; a status query that waited
    // the full time for several commands would exceed it.
    EXPECT_LE(tickGet() - t0, std::uint32_t(kMcReplyTicks + 20));
    EXPECT_EQ(found, 1);
    EXPECT_EQ(st.w[0], kStDisconnected);
    EXPECT_TRUE(q415McLost());
    EXPECT_TRUE(mcLockFree());

    sim::copierSetSilent(false);
    initQ415Status(&st);
    ASSERT_TRUE(inTask([&] { found = q415_status(0, &st, 0); }, 200));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(st.w[0], kStReady);
    EXPECT_FALSE(q415McLost());
}

// The answer stands in the mailbox but its interrupt is not served (the
// board's line masked, as behind other interrupts): past the reply time the
// exchange still waits for it, and takes it once the interrupt comes.
TEST_F(Q415CmdTest, AnAnswerWaitingInTheMailboxIsLateNotMissing)
{
    std::uint32_t sr = sim::cpuStatus();
    // Only the video interrupt line is masked, so the copier still answers but the waiting task is
    // not told.
    sim::cpuSetStatus(sr & ~sim::kVideoIntLine);
    auto r = std::make_shared<std::atomic<int>>(-2);
    // Spawned directly rather than through inTask, because the test has to look at the call while
    // it is still waiting. The shared result stays valid even if the task outlives the test body.
    taskSpawn("tEngineCall", 10, VX_FP_TASK, 10000, [r] { *r = sendMsgQ415(0, 0x01); });
    for (int t = 0; t < kMcReplyTicks + 10; ++t)
        tick();
    EXPECT_EQ(r->load(), -2) << "still waiting for the answer it has";
    EXPECT_FALSE(q415McLost());
    sim::cpuSetStatus(sr);
    // Unmasking is followed by a poll, so that the interrupt held back until now is served.
    sim::cpuPoll();
    ASSERT_TRUE(stepUntil([&] { return r->load() != -2; }, 100));
    EXPECT_EQ(r->load(), 0x40) << "the basic status: ready";
    EXPECT_FALSE(q415McLost());
}

TEST_F(Q415CmdTest, MachineControllerMemory)
{
    int r = -2;
    ASSERT_TRUE(inTask([&] {
        writeMcMem(0, 0x12, 0x5A);
        r = vidMcReadMem(0, 0x12);
    }));
    // Looks into the simulated memory directly, since a write and a read that shared the same
    // wrong address would still agree with each other.
    EXPECT_EQ(sim::copierMemory(0x12), 0x5A);
    EXPECT_EQ(r, 0x5A);
}

} // namespace
} // namespace q415CmdTest
