/*
 * Exercises the ring of buffers and the task messages that carry them from one task to another. A
 * buffer is obtained with S_GetBuffer, marked with S_SetBufferFull, sent in a ReadData message and
 * given back with S_SetBufferEmpty, in the order the buffers were filled. One test runs that whole
 * path between two tasks while the test steps the clock. The message tests then check queue order,
 * the fields of a message, and what a refused send does to its sender.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "host/service/rodaResource.h"
#include "support/kernelFixture.h"

namespace bufferLibTest {
namespace {

using BufferPools = KernelTest;

TEST_F(BufferPools, DefaultPoolHasTwentyAlignedBuffers)
{
    BufferPool* p = S_GetBufferPool(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 20);
    for (int j = 0; j < p->count; ++j) {
        auto addr = reinterpret_cast<std::uintptr_t>(p->entries[j].buffer);
        EXPECT_EQ(addr % 32, 0u) << j;
        if (j > 0) {
            EXPECT_EQ(addr - reinterpret_cast<std::uintptr_t>(p->entries[j - 1].buffer), 4096u) << j;
        }
        EXPECT_EQ(p->entries[j].flags, 0);
    }
    // Every buffer lies inside the one area (allocated 32 bytes larger).
    EXPECT_GE(p->entries[0].buffer, p->area);
    // Aligning the first buffer to 32 bytes can move it up by as much as 31, so the last one may
    // end beyond 20 * 4096 but still within the spare 32.
    EXPECT_LE(p->entries[19].buffer + 4096, p->area + 20 * 4096 + 32);
    S_FreeBufferPool(p);
    EXPECT_EQ(S_GetBufferPool(-1), nullptr);
}

TEST_F(BufferPools, BuffersGoRoundInRingOrder)
{
    BufferPool* p = S_GetBufferPool(3);
    ASSERT_NE(p, nullptr);
    std::vector<char*> got;
    for (int i = 0; i < 3; ++i) {
        char* b = S_GetBuffer(p);
        ASSERT_NE(b, nullptr);
        // S_GetBuffer does not claim the buffer: it gives the same one until S_SetBufferFull marks
        // it and moves on.
        EXPECT_EQ(S_GetBuffer(p), b) << "asking twice moved the index";
        ASSERT_EQ(S_SetBufferFull(p, b), 0);
        got.push_back(b);
    }
    EXPECT_EQ(S_GetBuffer(p), nullptr) << "a full buffer was handed out";

    // Returning out of order is refused and changes nothing.
    EXPECT_EQ(S_IsBufferFull(p, got[1]), -1);
    EXPECT_EQ(S_SetBufferEmpty(p, got[1]), -1);
    EXPECT_EQ(S_IsBufferFull(p, got[0]), 1);
    EXPECT_EQ(S_GetBuffer(p), nullptr);

    EXPECT_EQ(S_SetBufferEmpty(p, got[0]), 0);
    EXPECT_EQ(S_GetBuffer(p), got[0]);
    EXPECT_EQ(S_IsBufferFull(p, got[1]), 1);
    EXPECT_EQ(S_SetBufferFull(p, got[1]), -1) << "filled out of order";

    // Before the flush, got[1] was next to be emptied and got[0] next to be filled. Afterwards
    // both positions are at got[0], which counts as empty.
    S_BufferFlush(p);
    EXPECT_EQ(S_GetBuffer(p), got[0]);
    EXPECT_EQ(S_IsBufferFull(p, got[0]), 0);
    S_FreeBufferPool(p);
}

// A producer task pumps a file through a pool of three buffers to a
// consumer task, as a job task feeds the interpreter.
TEST_F(BufferPools, FilePumpedThroughThreeBuffersArrivesByteForByte)
{
    std::string file;
    for (int i = 0; i < 50000; ++i)
        file += static_cast<char>((i * 7919) % 251);
    file += std::string(4096 * 3, 'z'); // whole buffers at the end too

    BufferPool* pool = S_GetBufferPool(3);
    // Three buffers allow at most three waiting data messages, so with NewJob, the end of data and
    // EndOfJob no more than six are queued and 20 places suffice.
    MsgQId consumerQ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    MsgQId producerQ = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
    std::string received;
    std::vector<std::int32_t> types;
    bool done = false;

    taskSpawn("tConsumer", 101, 0, 0, [&] {
        for (;;) {
            TaskMsg m;
            if (msgQReceive(consumerQ, &m, sizeof m, WAIT_FOREVER) != kTaskMsgLength)
                return;
            types.push_back(m.type);
            // The end-of-data message has a null buffer, so it is only recorded in types: there is
            // nothing to give back to the pool.
            if (m.type == ReadData && m.b) {
                char* buf = reinterpret_cast<char*>(m.b);
                ASSERT_EQ(S_IsBufferFull(pool, buf), 1);
                if (m.c > 0)
                    received.append(buf, static_cast<std::size_t>(m.c));
                taskDelay(1); // a slow consumer: the producer must wait for buffers
                // The buffer is given back only after its bytes are copied out, since the producer
                // may refill it from then on.
                ASSERT_EQ(S_SetBufferEmpty(pool, buf), 0);
            } else if (m.type == EndOfJob) {
                S_BufferFlush(pool);
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
                done = true;
                return;
            }
        }
    });
    taskSpawn("tProducer", 100, 0, 0, [&] {
        S_TaskMsgNewJob(consumerQ, producerQ, 0, jobWord(JobTcpIp, 1));
        std::size_t pos = 0;
        while (pos < file.size()) {
            char* buf;
            // The producer has the higher priority, so it must sleep while it waits: a busy loop
            // would keep the consumer from emptying anything.
            while (!(buf = S_GetBuffer(pool)))
                taskDelay(10);
            // The 62288 bytes go out as fifteen full buffers and one of 848, so the consumer must
            // rely on the length in the message.
            std::size_t n = std::min<std::size_t>(4096, file.size() - pos);
            std::memcpy(buf, file.data() + pos, n);
            pos += n;
            ASSERT_EQ(S_SetBufferFull(pool, buf), 0);
            S_TaskMsgReadData(consumerQ, buf, static_cast<std::int32_t>(n));
        }
        S_TaskMsgReadData(consumerQ, nullptr, 0); // end of the document's data
        S_TaskMsgEndOfJob(consumerQ, producerQ);
        TaskMsg reply;
        msgQReceive(producerQ, &reply, sizeof reply, WAIT_FOREVER);
        EXPECT_EQ(reply.type, NotifyEndOfJob);
    });
    taskPrioritySet(0, 200); // the clock steps below let both tasks run
    // The limit turns a stalled exchange into a failure at the check of done instead of an endless
    // loop.
    for (int i = 0; i < 100000 && !done; ++i)
        kernelClockStep(1);
    ASSERT_TRUE(done);
    EXPECT_EQ(received.size(), file.size());
    EXPECT_TRUE(received == file) << "data changed on the way";
    EXPECT_EQ(types.front(), NewJob);
    EXPECT_EQ(types.back(), EndOfJob);
    S_FreeBufferPool(pool);
}

using TaskMessages = KernelTest;

TEST_F(TaskMessages, WordsAndPriorities)
{
    MsgQId q = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    MsgQId n = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    char data[4] = "abc";
    S_TaskMsgNewJob(q, n, 0, jobWord(JobDespooler, 7));
    S_TaskMsgReadData(q, data, 3);
    S_TaskMsgSendBreak(q);
    S_TaskMsgPushData(q, data, 2); // urgent: to the head
    // A zero queue gives 0 and the caller goes on, unlike the deleted queue in the last test.
    EXPECT_EQ(S_TaskMsgWriteData(0, data, 3), 0);
    EXPECT_EQ(msgQNumMsgs(q), 4);

    TaskMsg m;
    msgQReceive(q, &m, sizeof m, NO_WAIT);
    // Pushed data has the same type as read data, so the length, 2 against 3, shows which message
    // came first.
    EXPECT_EQ(m.type, ReadData);
    EXPECT_EQ(m.c, 2);
    msgQReceive(q, &m, sizeof m, NO_WAIT);
    EXPECT_EQ(m.type, NewJob);
    EXPECT_EQ(msgQueue(m.a), n);
    EXPECT_EQ(m.b, 0u);
    EXPECT_EQ(jobWordKind(m.c), JobDespooler);
    EXPECT_EQ(jobWordNumber(m.c), 7);
    msgQReceive(q, &m, sizeof m, NO_WAIT);
    EXPECT_EQ(m.type, ReadData);
    EXPECT_EQ(reinterpret_cast<char*>(m.b), data);
    EXPECT_EQ(m.c, 3);
    msgQReceive(q, &m, sizeof m, NO_WAIT);
    EXPECT_EQ(m.type, SendBreak);

    // Replies go to the head, ahead of queued work.
    S_TaskMsgEndOfJob(q, n);
    S_TaskMsgNotifyCancel(q);
    msgQReceive(q, &m, sizeof m, NO_WAIT);
    EXPECT_EQ(m.type, NotifyCancel);
}

TEST_F(TaskMessages, CancelCopiesToTheInterpreterOnlyFromItsOwner)
{
    MsgQId jobQ = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    MsgQId notifyQ = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    rodaMsgCancelQ = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    SetRODAOwnerTaskId(0);

    S_TaskMsgCancel(jobQ, notifyQ);
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 0);
    EXPECT_EQ(msgQNumMsgs(jobQ), 1);

    // With the calling task as owner, the same call now also puts a Cancel, with the notify queue
    // in its a field, on rodaMsgCancelQ.
    SetRODAOwnerTaskId(taskIdSelf());
    S_TaskMsgCancel(jobQ, notifyQ);
    EXPECT_EQ(msgQNumMsgs(rodaMsgCancelQ), 1);
    TaskMsg m;
    msgQReceive(rodaMsgCancelQ, &m, sizeof m, NO_WAIT);
    EXPECT_EQ(m.type, Cancel);
    EXPECT_EQ(msgQueue(m.a), notifyQ);
    // The owner and the queue are globals and would otherwise carry over into later tests.
    SetRODAOwnerTaskId(0);
    rodaMsgCancelQ = 0;
}

TEST_F(TaskMessages, RefusedSendSuspendsTheSender)
{
    MsgQId q = msgQCreate(1, kTaskMsgLength, MSG_Q_FIFO);
    msgQDelete(q);
    bool after = false;
    // No clock step is needed before the checks: the sender has already run up to its failed send,
    // and after stays false because that call does not return.
    TaskId t = taskSpawn("tSender", 50, 0, 0, [&] {
        S_TaskMsgSendBreak(q);
        after = true;
    });
    EXPECT_EQ(fatals().size(), 1u);
    EXPECT_TRUE(taskIsSuspended(t));
    EXPECT_FALSE(after);
}

} // namespace
} // namespace bufferLibTest
