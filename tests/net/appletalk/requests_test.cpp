// The request interface: start-up order, the dispatcher's refusals, the
// completion semaphores, the clock's timer periods, the timer request.
#include "stackFixture.h"

#include <atomic>

namespace requestsTest {
namespace {

using AtalkRequestTest = AtalkStackTest;

// Plain TEST rather than the fixture, since SetUp would start the stack. atalkReset() first undoes
// whatever an earlier test left running, so the result does not depend on test order.
TEST(AtalkBeforeStart, RequestsBeforeTheStackStartsFailWithPortNotOpen)
{
    atalkReset();
    AtalkRequest block;
    EXPECT_EQ(AtalkSyncReq(&block, kAtNetInfo), kAtPortNotOpen);
    EXPECT_EQ(AtalkReq(&block, kAtNetInfo, nullptr), kAtPortNotOpen);
    EXPECT_EQ(InitAtalkPort(0, 0, 0), kAtPortNotOpen);
}

TEST_F(AtalkRequestTest, BeforeTheOpenOnlyTheOpenIsServed)
{
    AtalkRequest block;
    EXPECT_EQ(AtalkSyncReq(&block, kAtNetInfo), kAtPortNotOpen) << "no completion semaphores yet";
    // Static because the completion routine is a lambda without captures and can reach only static
    // storage. It is set to 0 separately so that a repeated run starts afresh.
    static int called;
    called = 0;
    // A refused request still runs its completion routine, exactly once, so a caller waiting on it
    // is not left hanging.
    EXPECT_EQ(AtalkReq(&block, kAtDdpOpen, [](AtalkRequest*) { ++called; }), kAtPortNotOpen);
    EXPECT_EQ(called, 1);
}

TEST_F(AtalkRequestTest, TimerMessagesComeEvery51Ticks)
{
    std::vector<int> periods;
    std::uint32_t seen = atalk_timer_tics;
    // 160 ticks hold three periods (3 * 51 = 153); a fourth would need 204.
    for (int t = 1; t <= 160; ++t) {
        tick();
        if (atalk_timer_tics != seen) {
            periods.push_back(t);
            seen = atalk_timer_tics;
        }
    }
    EXPECT_EQ(periods, (std::vector<int>{51, 102, 153}));
}

TEST_F(AtalkRequestTest, TheDispatcherRefusesUnknownPortsAndCodes)
{
    ASSERT_EQ(openQuietly(), 0);
    AtalkRequest info = request(kAtNetInfo);
    // The first two pair a valid code with another port number, so the port is what gets refused.
    // The two zone requests are known codes, but no router answered during openQuietly(), hence
    // kAtNoRoute.
    struct Case {
        int code, result;
    } cases[] = {
        {(2 << kAtPortShift) | kAtNetInfo, kAtNoPort}, {(3 << kAtPortShift) | kAtDdpOpen, kAtNoPort},
        {0, kAtUnknownRequest}, {124, kAtUnknownRequest}, {4, kAtUnknownRequest}, {90, kAtUnknownRequest},
        {kAtZoneList, kAtNoRoute}, {kAtLocalZones, kAtNoRoute},
    };
    for (const Case& c : cases) {
        AtalkRequest block;
        block.localSocket = 20;
        EXPECT_EQ(AtalkSyncReq(&block, c.code), c.result) << c.code;
    }
    // Nothing changed: socket 20 is still free, the address the same.
    AtalkRequest open;
    open.localSocket = 20;
    EXPECT_EQ(AtalkSyncReq(&open, kAtDdpOpen), 0);
    AtalkRequest again = request(kAtOpenPort);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.net, info.net);
    EXPECT_EQ(again.node, info.node);
    EXPECT_EQ(InitAtalkPort(0, 0, 0), 0);
}

TEST_F(AtalkRequestTest, TheTwentyFirstWaiterFailsAtOnce)
{
    ASSERT_EQ(openQuietly(), 0);
    AtalkRequest open;
    open.localSocket = 30;
    ASSERT_EQ(AtalkSyncReq(&open, kAtDdpOpen), 0);
    static std::atomic<int> waiting, closed;
    waiting = closed = 0;
    // Each block lives on its own task's stack, which works because AtalkSyncReq does not return
    // before the request has ended.
    for (int i = 0; i < 20; ++i)
        taskSpawn("tRead", 60, 0, 20000, [] {
            AtalkRequest read;
            read.localSocket = 30;
            ++waiting;
            if (AtalkSyncReq(&read, kAtDdpRead) == kAtSocketClosed)
                ++closed;
        });
    // Lets the spawned tasks run until each blocks in its read; without it the count below would
    // be checked too early.
    taskDelay(0);
    ASSERT_EQ(waiting, 20);
    AtalkRequest extra;
    extra.localSocket = 30;
    // The twenty blocked reads hold all the completion semaphores, so this one is refused instead
    // of blocking the test itself.
    EXPECT_EQ(AtalkSyncReq(&extra, kAtDdpRead), kAtNoMemory);
    AtalkRequest close;
    close.localSocket = 30;
    EXPECT_EQ(AtalkReq(&close, kAtDdpClose, nullptr), 0) << "a request without a waiter still goes";
    taskDelay(0);
    EXPECT_EQ(closed, 20);
    EXPECT_EQ(AtalkSyncReq(&close, kAtDdpClose), kAtBadSocket);
    close.localSocket = 2;
    EXPECT_EQ(AtalkSyncReq(&close, kAtDdpClose), kAtBadSocket) << "the stack's own sockets stay";
}

TEST_F(AtalkRequestTest, NetworkInformationAndTimers)
{
    ASSERT_EQ(openQuietly(), 0);
    unsigned char area[48];
    std::memset(area, 0xEE, sizeof area);
    AtalkRequest info;
    info.data = area;
    info.length = sizeof area;
    ASSERT_EQ(AtalkSyncReq(&info, kAtNetInfo), 0);
    EXPECT_EQ(info.routerNode, 0);
    EXPECT_EQ(info.protoConfig & 0x4827, 0x4827);
    EXPECT_EQ(area[3], 48);
    EXPECT_EQ(area[28], 0xEE) << "seven words only";

    // interval 30: 20 periods.  Completion routines see only the end.
    static int calls;
    calls = 0;
    AtalkRequest timer;
    timer.interval = 30;
    AtalkReq(&timer, kAtStartTimer, [](AtalkRequest* b) {
        ++calls;
        EXPECT_LE(b->result, 0);
    });
    EXPECT_EQ(timer.result, 1);
    // Any 969 consecutive ticks hold exactly 19 period ends, wherever in a period the timer was
    // started, so the twentieth falls in the next 51.
    tick(51 * 19);
    EXPECT_EQ(calls, 0);
    tick(51);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(timer.result, 0);
    // At the end countdown equals the period counter, not zero.
    EXPECT_EQ(static_cast<std::uint32_t>(timer.countdown), atalk_timer_tics);
}

} // namespace
} // namespace requestsTest
