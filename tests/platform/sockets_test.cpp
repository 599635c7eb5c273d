// Waiting on sockets as a kernel wait: the clock goes on meanwhile, the
// wait ends at its time-out in ticks or when something can be read, and a
// socket closed after a wait ends its connection at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/kernelHostWaits.h"
#include "platform/sockets.h"
#include "support/kernelFixture.h"
#include "support/stepClock.h"

namespace {

class SocketWaitTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        for (auto& p : pairs_) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
            // A read that would never end fails the test instead.
            timeval limit{20, 0};
            ::setsockopt(p[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
    }
    void TearDown() override
    {
        for (auto& p : pairs_)
            for (int fd : p)
                if (fd >= 0)
                    ::close(fd);
        KernelTest::TearDown();
    }
    // A task that waits in sockRecvTicks on the first pair's near end: what
    // it got and the tick it got it at.
    void spawnReader(int ticks)
    {
        result_ = 1000;
        taskSpawn("reader", 50, 0, 0, [this, ticks] {
            char c;
            int n = sockRecvTicks(pairs_[0][0], &c, 1, ticks);
            at_ = tickGet();
            result_ = n;
        });
    }
    int pairs_[2][2] = {{-1, -1}, {-1, -1}};
    std::atomic<int> result_{1000};
    std::atomic<std::uint32_t> at_{0};
};

TEST_F(SocketWaitTest, AWaitEndsAtItsTimeOutInTicksWhileTheClockGoesOn)
{
    spawnReader(30);
    EXPECT_EQ(kernelTasksOnHost(), 0) << "the reader waits on the kernel, not on the host";
    for (int t = 0; t < 29; ++t)
        kernelClockStep(1);
    EXPECT_EQ(result_, 1000) << "ended before its time";
    kernelClockStep(1);
    EXPECT_EQ(result_, kSockTimedOut);
    EXPECT_EQ(at_, 30u);
}

TEST_F(SocketWaitTest, AWaitEndsWhenSomethingCanBeReadOrThePeerClosed)
{
    for (bool close : {false, true}) {
        spawnReader(WAIT_FOREVER);
        kernelClockStep(5);
        if (close) {
            ::close(pairs_[0][1]);
            pairs_[0][1] = -1;
        } else {
            ASSERT_EQ(::send(pairs_[0][1], "x", 1, 0), 1);
        }
        EXPECT_TRUE(waitOnHostFor([&] {
            settle();
            return result_ != 1000;
        }));
        EXPECT_EQ(result_, close ? 0 : 1);
    }
}

TEST_F(SocketWaitTest, OneOfManyIsReportedAndASocketClosedAfterItsWaitEndsItsConnection)
{
    int socks[2] = {pairs_[0][0], pairs_[1][0]};
    bool ready[2] = {true, true};
    std::atomic<int> n{1000};
    taskSpawn("waiter", 50, 0, 0, [&] { n = sockAwait(socks, 2, 10, ready); });
    kernelClockStep(10);
    EXPECT_EQ(n, kSockTimedOut);
    // The wait is over: closing a socket it watched ends the connection now.
    ::close(pairs_[0][0]);
    pairs_[0][0] = -1;
    char c;
    EXPECT_EQ(::recv(pairs_[0][1], &c, 1, 0), 0);

    socks[0] = pairs_[1][0];
    n = 1000;
    taskSpawn("waiter2", 50, 0, 0, [&] { n = sockAwait(socks + 1, 1, WAIT_FOREVER, ready + 1); });
    ASSERT_EQ(::send(pairs_[1][1], "y", 1, 0), 1);
    EXPECT_TRUE(waitOnHostFor([&] {
        settle();
        return n != 1000;
    }));
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(ready[1]);
    EXPECT_EQ(sockPeek(pairs_[1][0], &c, 1), 1) << "a look leaves the byte in the socket";
    EXPECT_EQ(sockRecvTicks(pairs_[1][0], &c, 1, NO_WAIT), 1);
    EXPECT_EQ(sockPeek(pairs_[1][0], &c, 1), kSockTimedOut);
}

} // namespace
