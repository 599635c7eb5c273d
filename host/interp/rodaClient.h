// The interpreter's client side: who owns the interpreter, the queue on
// which the interpreter task looks for a Cancel between buffers, and the
// cancel services of the front panel and the query server.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

extern MsgQId rodaMsgCancelQ;

// A task variable: each job task that can own the interpreter sets its own
// value to its own message queue, so a canceller finds the owner's queue.
extern std::intptr_t gCancelMsgQ;

// The task that holds the interpreter, 0 when none.
TaskId GetRODAOwnerTaskId();
void SetRODAOwnerTaskId(TaskId owner);

// Sends Cancel to the owner's queue (its gCancelMsgQ); nothing without an
// owner or when the owner has no such variable.
void S_CancelRip();
// The front panel's cancel: -1 while an earlier cancel is in progress;
// otherwise the id of the job cancelled at the engine, the interpreter or
// both, or -1 when there was none.
int S_CancelPrint();
// The job of the cancel in progress, -1 when none.
int S_GetCanceledJobId();
void S_ResetCanceledJobId();
