// The interpreter's client side: who owns the interpreter, and the queue on
// which the interpreter task looks for a Cancel between buffers.
#pragma once

#include "platform/kernel.h"

extern MsgQId rodaMsgCancelQ;

// The task that holds the interpreter, 0 when none.
TaskId GetRODAOwnerTaskId();
void SetRODAOwnerTaskId(TaskId owner);
