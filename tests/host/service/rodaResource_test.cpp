// The interpreter as a resource: one owner, and a fair ring of five for the
// tasks refused while it was taken.
#include <array>

#include "host/service/rodaResource.h"
#include "support/kernelFixture.h"

namespace rodaResourceTest {
namespace {

// A job task that asks for the interpreter or gives it back when told.
struct Agent {
    MsgQId commands = 0;
    TaskId task = 0;
    int last = 99;
    MsgQId queue = 0;
    BufferPool* pool = nullptr;
};

class RodaResourceTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(zuvuDudaravuvo(), 0);
        for (std::size_t i = 0; i < agents_.size(); ++i) {
            Agent& a = agents_[i];
            a.commands = msgQCreate(4, sizeof(int), MSG_Q_FIFO);
            a.task = taskSpawn(("heart" + std::to_string(i)).c_str(), 90, 0, 0, [&a] {
                for (;;) {
                    int cmd = 0;
                    if (msgQReceive(a.commands, &cmd, sizeof cmd, WAIT_FOREVER) == ERROR)
                        return;
                    if (cmd == 1)
                        a.last = rodaGetResource(&a.queue, &a.pool);
                    else
                        rodaFreeResource();
                }
            });
        }
    }
    void TearDown() override
    {
        zuvuDudaravuvoEnd();
        KernelTest::TearDown();
    }

    // The agent asks (the more urgent task runs at once); its answer.
    int ask(int i)
    {
        int cmd = 1;
        msgQSend(agents_[i].commands, &cmd, sizeof cmd, WAIT_FOREVER, MSG_PRI_NORMAL);
        return agents_[i].last;
    }
    void giveBack(int i)
    {
        int cmd = 2;
        msgQSend(agents_[i].commands, &cmd, sizeof cmd, WAIT_FOREVER, MSG_PRI_NORMAL);
    }

    std::array<Agent, 7> agents_;
};

TEST_F(RodaResourceTest, AFreeInterpreterIsLentAtOnce)
{
    EXPECT_EQ(ask(0), 0);
    EXPECT_EQ(agents_[0].queue, rodaMsgQ);
    EXPECT_EQ(agents_[0].pool, rodaBufferPool);
    EXPECT_EQ(rodaBufferPool->count, kRodaPoolBuffers);
    EXPECT_EQ(GetRODAOwnerTaskId(), agents_[0].task);
    giveBack(0);
    EXPECT_EQ(GetRODAOwnerTaskId(), 0);
}

TEST_F(RodaResourceTest, RefusedTasksGetItInTheOrderOfTheirFirstRefusal)
{
    ASSERT_EQ(ask(0), 0);               // A owns it
    EXPECT_EQ(ask(1), -1);              // B refused, first in the ring
    EXPECT_EQ(agents_[1].queue, 0);
    EXPECT_EQ(ask(2), -1);              // C refused, second
    EXPECT_EQ(ask(1), -1);              // B again: stands in the ring once
    giveBack(0);
    EXPECT_EQ(ask(2), -1) << "C asks first but B stands before it";
    EXPECT_EQ(ask(3), -1) << "a task outside the ring too";
    EXPECT_EQ(ask(1), 0);
    EXPECT_EQ(rodaGetFirstWaitlist(), agents_[2].task);
    giveBack(1);
    EXPECT_EQ(ask(2), 0);
    giveBack(2);
    EXPECT_EQ(ask(3), 0) << "D was refused while the interpreter was free, so it is not in the ring";
}

TEST_F(RodaResourceTest, ASixthWaiterIsRecordedOnlyOnceAPlaceIsFree)
{
    ASSERT_EQ(ask(0), 0);
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(ask(i), -1);
    giveBack(0);
    // Five wait in order; the sixth was not recorded.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(ask(6), -1) << i;
        EXPECT_EQ(ask(i), 0) << i;
        giveBack(i);
    }
    EXPECT_EQ(ask(6), 0) << "the ring is empty again: the sixth gets it";
}

} // namespace

namespace {

TEST_F(RodaResourceTest, AWaiterThatIsGoneOrSilentLosesTheHeadOfTheRing)
{
    ASSERT_EQ(ask(0), 0);
    EXPECT_EQ(ask(1), -1); // B first in the ring
    EXPECT_EQ(ask(2), -1); // C second
    giveBack(0);
    // B's job gave up and its task went away: C is served.
    taskDelete(agents_[1].task);
    EXPECT_EQ(ask(2), 0);
    giveBack(2);

    ASSERT_EQ(ask(0), 0);
    EXPECT_EQ(ask(3), -1); // D first
    giveBack(0);
    kernelClockStep(int(kRodaWaitSilence) - 1);
    EXPECT_EQ(ask(4), -1) << "D asked recently enough to keep its place";
    EXPECT_EQ(ask(3), 0);
    giveBack(3);

    ASSERT_EQ(ask(0), 0);
    EXPECT_EQ(ask(5), -1); // E first
    kernelClockStep(int(kRodaWaitSilence) / 2);
    EXPECT_EQ(ask(5), -1) << "asking again renews E's place";
    giveBack(0);
    kernelClockStep(int(kRodaWaitSilence) / 2 + 1);
    EXPECT_EQ(ask(4), -1) << "E's last request is recent";
    kernelClockStep(int(kRodaWaitSilence));
    EXPECT_EQ(ask(4), 0) << "E stayed silent for the whole limit";
}

} // namespace
} // namespace rodaResourceTest
