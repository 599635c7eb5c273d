// Buffer pools: the 4096-byte buffers in which a job's bytes travel from the
// producing task to the consuming task that lends them.  Buffers go round in
// ring order: the producer fills at the fill index, the consumer returns at
// the drain index, so a producer never gets a buffer still in use.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel.h"

constexpr int kPoolBufferSize = 4096;
constexpr int kPoolDefaultCount = 20;
constexpr int kPoolBufferFull = 2;

struct BufferPoolEntry {
    char* buffer = nullptr;
    std::int32_t flags = 0; // kPoolBufferFull, or 0 when free
};

struct BufferPool {
    char* area = nullptr;        // the one heap block holding every buffer
    std::int32_t count = 0;
    std::int32_t drain = 0;      // the entry the consumer returns next
    std::int32_t fill = 0;       // the entry the producer fills next
    SemId lock = 0;              // guards the indices and the flags
    SemId room = 0;              // given whenever the consumer returns a buffer
    std::vector<BufferPoolEntry> entries;
};

BufferPool* S_GetBufferPool(int count); // 0 means 20; null on failure
void S_FreeBufferPool(BufferPool* pool);
char* S_GetBuffer(BufferPool* pool);    // never waits; null while the next one is full
// The next buffer, waiting up to `ticks` for the consumer to return one
// while all are full: a producer goes on the moment there is room, not at
// a later tick.  Null when none came back in time (the producer then sees
// to its own messages, a cancel say, and asks again).
char* S_WaitBuffer(BufferPool* pool, int ticks);
int S_SetBufferFull(BufferPool* pool, const char* buffer);
int S_IsBufferFull(BufferPool* pool, const char* buffer);
int S_SetBufferEmpty(BufferPool* pool, const char* buffer);
void S_BufferFlush(BufferPool* pool);
