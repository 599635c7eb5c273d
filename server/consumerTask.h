// Consumers that start a task of their own for each job they are lent to
// (the spooler, the query server): the lending is serialised, at most a
// configured number of tasks run at once, and a new task hands its queue and
// pool to the borrower through task variables once it has made them.
#pragma once

#include <cstdint>

#include "host/service/bufferLib.h"
#include "platform/kernel.h"

struct ConsumerTasks {
    // Set by the owner.
    const char* namePrefix;  // tasks are "<prefix>0", "<prefix>1", ...
    const char* slotsKey;    // the system dictionary's count of tasks (1 when missing)
    int queueLength;
    int poolBuffers;
    void (*init)();          // run once, before the first task starts (may be null)
    // The task's work once it has its queue and pool (task variables
    // queueVar and poolVar hold them; backVar is its own to set).
    void (*body)(MsgQId queue, BufferPool* pool);
    std::intptr_t* queueVar;
    std::intptr_t* poolVar;
    std::intptr_t* backVar;

    // Kept by the lending.
    SemId sync = 0;
    SemId started = 0;
    SemId slots = 0;
    std::int32_t errorFlag = 0;
    int counter = 0;
    bool initialised = false; // init has run
};

// 0 with the new task's queue and pool; -1 when every slot is taken or the
// task could not start (the borrower retries as for a busy consumer).
int consumerTaskGet(ConsumerTasks& tasks, MsgQId* queue, BufferPool** pool);
void consumerTaskFree(ConsumerTasks& tasks);
// Forgets the semaphores and the numbering (tests start afresh).
void consumerTaskReset(ConsumerTasks& tasks);
