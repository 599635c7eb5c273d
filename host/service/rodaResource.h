// The interpreter as a resource that job tasks take and give back: one owner
// at a time, taken without waiting; refused tasks stand in a five-entry wait
// ring and, once first in it, get the interpreter before anybody else.
#pragma once

#include <cstdint>

#include "host/service/bufferLib.h"
#include "platform/kernel.h"

constexpr int kRodaQueueLength = 20;
constexpr int kRodaCancelQueueLength = 2;
constexpr int kRodaPoolBuffers = 10;
constexpr int kRodaWaitRing = 5;
// A waiting task that has not asked again for this many ticks loses its
// place at the head of the ring (its job gave up).
constexpr std::uint32_t kRodaWaitSilence = 100;

// The interpreter task's job queue and the pool it lends with it.
extern MsgQId rodaMsgQ;
extern BufferPool* rodaBufferPool;
// The interpreter task's cancel queue, where it looks for a Cancel between
// buffers: a Cancel sent by the task that owns the interpreter leaves a copy
// here (S_TaskMsgCancel).
extern MsgQId rodaMsgCancelQ;

// The task that holds the interpreter, 0 when none.
TaskId GetRODAOwnerTaskId();
void SetRODAOwnerTaskId(TaskId owner);

// Creates the pool, the ownership semaphore, the job and cancel queues and
// the ring's lock, in that order; -1 at the first that fails.  Called once
// by the interpreter task.
int zuvuDudaravuvo();
// Deletes what zuvuDudaravuvo made (for a restart of the kernel in tests).
void zuvuDudaravuvoEnd();

// 0 with the job queue and the pool: the caller owns the interpreter.  -1
// (queue set to 0) while another task owns it or stands first in the ring.
int rodaGetResource(MsgQId* queue, BufferPool** pool);
// The owner gives the interpreter back.
void rodaFreeResource();

// The ring: puts a refused task at the tail unless it stands in the ring
// already or all five entries are taken; 0.
int rodaWaitTaskList(TaskId task);
// The task at the head of the ring, -1 when the head entry is free.
TaskId rodaGetFirstWaitlist();
// Frees the head entry and moves the head on.
void rodaIncWaitIndex();
// Drops the head entry when its task is gone or has been silent for
// kRodaWaitSilence ticks; whether it did.
bool rodaDropStaleHead();
