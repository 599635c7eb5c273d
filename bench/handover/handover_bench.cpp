// What passing the processor from task to task costs the host: a producer
// sends a message to a more urgent task, which takes it and waits for the
// next (two tasks), or passes it on to a third, more urgent still, and
// waits for its answer (three tasks, as a job's blocks go from the job task
// to the interpreter task and its thread).  Printed as hand-overs a second,
// between spawned tasks (as a job's way goes), and once more with the
// producer on a host thread of its own (the task that started the kernel).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Chain {
    MsgQId toMiddle = 0;
    SemId toLast = 0, fromLast = 0, done = 0;
    bool three = false;
    long messages = 0;
};

// Hand-overs a second over about `seconds` of host time, the producer the
// calling task (the one that started the kernel, on a host thread of its
// own) or a spawned one.
double handOvers(bool three, double seconds, bool spawnedProducer)
{
    if (spawnedProducer) {
        static double result;
        static SemId finished;
        static double secs;
        static bool chain;
        finished = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        secs = seconds;
        chain = three;
        taskSpawn("producer", 60, 0, 0, [] {
            result = handOvers(chain, secs, false);
            semGive(finished);
        });
        semTake(finished, WAIT_FOREVER);
        semDelete(finished);
        return result;
    }
    static Chain c;
    c = Chain{};
    c.three = three;
    c.toMiddle = msgQCreate(4, sizeof(long), MSG_Q_FIFO);
    c.toLast = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    c.fromLast = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    c.done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("middle", 50, 0, 0, [] {
        for (;;) {
            long m = 0;
            msgQReceive(c.toMiddle, &m, sizeof m, WAIT_FOREVER);
            if (m < 0) {
                semGive(c.done);
                return;
            }
            if (c.three) {
                semGive(c.toLast);
                semTake(c.fromLast, WAIT_FOREVER);
            }
        }
    });
    if (three)
        taskSpawn("last", 40, 0, 0, [] {
            for (;;) {
                semTake(c.toLast, WAIT_FOREVER);
                semGive(c.fromLast);
            }
        });
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 1000; ++i, ++n)
            msgQSend(c.toMiddle, &n, sizeof n, WAIT_FOREVER, MSG_PRI_NORMAL);
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    long end = -1;
    msgQSend(c.toMiddle, &end, sizeof end, WAIT_FOREVER, MSG_PRI_NORMAL);
    semTake(c.done, WAIT_FOREVER);
    // Each message: to the middle task and back (two), and with a third
    // task to it and back (two more).
    return double(n) * (three ? 4 : 2) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    kernelInit(ClockMode::Host, "root", 100);
    std::printf("two tasks:   %10.0f hand-overs a second\n", handOvers(false, seconds, true));
    std::printf("three tasks: %10.0f hand-overs a second\n", handOvers(true, seconds, true));
    std::printf("two tasks, the producer the starting thread: %10.0f hand-overs a second\n",
                handOvers(false, seconds, false));
    kernelLeave();
    return 0;
}
