// The interpreter's client side: who owns the interpreter, the queue on
// which the interpreter task looks for a Cancel between buffers, and the
// cancel services of the front panel and the query server.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

// A task variable: each job task that can own the interpreter sets its own
// value to its own message queue, so a canceller finds the owner's queue.
extern std::intptr_t gCancelMsgQ;

// Sends Cancel to the owner's queue (its gCancelMsgQ); nothing without an
// owner or when the owner has no such variable.
void S_CancelRip();
// The front panel's cancel: -1 while an earlier cancel is in progress;
// otherwise the id of the job cancelled at the engine, the interpreter or
// both, or -1 when there was none.
int S_CancelPrint();
// Cancels one job wherever it is: its pages waiting for the engine go,
// the sheets the engine has begun still print (the run stops after them),
// and its interpretation ends.  -1 when it is at neither; else the number
// of its sheets that still come out (video_RemoveJob).
int S_CancelJob(int job);
// The job of the cancel in progress, -1 when none.
int S_GetCanceledJobId();
void S_ResetCanceledJobId();

// The current job's back-channel queue (word b of its NewJob), 0 when none.
extern MsgQId RODA_Output_msgQ;
// Sends WriteData with the text (a sysMalloc copy the receiver frees with
// sysFree) to the back channel when there is one; (null, 0) ends a document's
// back-channel data.
// 0 either way.
int rodaWriteData(char* text, std::int32_t length);
// Receives until a message of the type arrives on the queue, dropping others;
// a Cancel met on rodaMsgCancelQ meanwhile is kept and cancels the job.
void rodaWaitNotification(MsgQId queue, std::int32_t type);
// Looks for a Cancel on rodaMsgCancelQ without waiting: 1 when one came (the
// compression task has dropped the job's pages), else 0.
int rodaCheckCancel();
// The queue named by the last Cancel (its word a).
extern MsgQId rodaCancelNotifyMsgQ;
// Empties rodaMsgCancelQ at the end of a job, keeping the Cancels in it (the
// job ends cancelled); the number of Cancels kept.
int rodaTakeCancels();
// Answers every kept Cancel with NotifyCancel to the queue it named, once.
void rodaNotifyCancel();
// The job whose task waits on the queue was answered at its end (NotifyCancel
// or NotifyEndOfJob): a Cancel naming the queue that comes later is dropped.
void rodaJobAnswered(MsgQId queue);
bool rodaAnsweredJob(MsgQId queue); // whether it was, since its task's last job began
// A job begins whose task waits on the queue (0 for none): the cancels of
// ended jobs still waiting are dropped, and the queue's cancels count again
// (with no queue, every queue's).
void rodaJobBegins(MsgQId queue);
// In band mode waits until the compression task has taken every page sent
// before; in frame mode returns at once.
void rodaCompressEndOfJob();
