#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/sim.h"
#include "support/kernelFixture.h"

namespace simTest {
namespace {

class Processor : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        sim::boardReset();
    }
    void TearDown() override
    {
        sim::cpuSetEntry(nullptr);
        sim::boardReset();
        KernelTest::TearDown();
    }
};

// An interrupt routine that readies a more urgent task hands the processor
// to it as the routine returns, and that task runs on the host thread of
// the task that polled.  A line it raises and polls for is served at once,
// not only once the task that polled first runs again.
TEST_F(Processor, ALineRaisedByTheTaskAnInterruptReadiedIsServedAtOnce)
{
    constexpr std::uint32_t kWakeLine = 0x400, kOtherLine = 0x800; // IP2, IP3
    SemId woken = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::vector<std::string> events;
    sim::cpuSetEntry([&] {
        std::uint32_t cause = sim::cpuCause();
        if (cause & kWakeLine) {
            sim::cpuLower(kWakeLine);
            events.push_back("wake line served");
            semGive(woken);
            return true;
        }
        if (cause & kOtherLine) {
            sim::cpuLower(kOtherLine);
            events.push_back("other line served");
            return true;
        }
        return false;
    });
    sim::cpuSetStatus(kWakeLine | kOtherLine | 1);
    taskSpawn("tUrgent", 50, 0, 0, [&] {
        semTake(woken, WAIT_FOREVER);
        sim::cpuRaise(kOtherLine);
        sim::cpuPoll();
        events.push_back("urgent task polled");
    });
    taskSpawn("tPoller", 60, 0, 0, [&] {
        sim::cpuRaise(kWakeLine);
        sim::cpuPoll();
        events.push_back("poller polled");
    });
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"wake line served", "other line served", "urgent task polled",
                                                "poller polled"}));
    EXPECT_EQ(sim::cpuCause() & (kWakeLine | kOtherLine), 0u);
}

} // namespace
} // namespace simTest
