/*
 * Runs a ring of fixed-size buffers carved from one aligned heap block. A producer gets the buffer
 * at the fill index, writes it and marks it full, which moves the index on; the consumer tests and
 * returns the one at the drain index. One semaphore guards the ring state, the other wakes a
 * producer waiting for room.
 */
#include "host/service/bufferLib.h"

#include <cstdlib>
#include <new>

#include "host/service/semLock.h"
#include "platform/memPart.h"

BufferPool* S_GetBufferPool(int count)
{
    if (count == 0)
        count = kPoolDefaultCount;
    if (count < 0)
        return nullptr;
    auto* pool = new (std::nothrow) BufferPool;
    if (!pool)
        return nullptr;
    try {
        pool->entries.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        delete pool;
        return nullptr;
    }
    // The 32 spare bytes leave space for rounding the base up to a 32-byte boundary: an area
    // ending in 0x04 starts its buffers at 0x20.
    std::size_t bytes = static_cast<std::size_t>(count) * kPoolBufferSize + 32;
    pool->area = static_cast<char*>(sysMalloc(bytes));
    if (!pool->area) {
        delete pool;
        return nullptr;
    }
    pool->lock = semBCreate(SEM_Q_FIFO, SEM_FULL);
    pool->room = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!pool->lock || !pool->room) {
        for (SemId s : {pool->lock, pool->room})
            if (s)
                semDelete(s);
        sysFree(pool->area);
        delete pool;
        return nullptr;
    }
    pool->count = count;
    pool->drain = pool->fill = 0;
    auto base = (reinterpret_cast<std::uintptr_t>(pool->area) + 31) & ~static_cast<std::uintptr_t>(31);
    for (int j = 0; j < count; ++j) {
        pool->entries[j].buffer = reinterpret_cast<char*>(base + static_cast<std::uintptr_t>(j) * kPoolBufferSize);
        pool->entries[j].flags = 0;
    }
    return pool;
}

void S_FreeBufferPool(BufferPool* pool)
{
    if (!pool)
        return;
    sysFree(pool->area);
    semDelete(pool->lock);
    semDelete(pool->room);
    delete pool;
}

// Getting reserves nothing: until S_SetBufferFull moves the index on, another call returns the
// same buffer.
char* S_GetBuffer(BufferPool* pool)
{
    SemLock lk(pool->lock);
    BufferPoolEntry& e = pool->entries[pool->fill];
    return e.flags == 0 ? e.buffer : nullptr;
}

char* S_WaitBuffer(BufferPool* pool, int ticks)
{
    if (char* buffer = S_GetBuffer(pool))
        return buffer;
    // A return from before this wait says nothing now: forget it, then look
    // once more, since the consumer may have returned one meanwhile.
    semTake(pool->room, NO_WAIT);
    if (char* buffer = S_GetBuffer(pool))
        return buffer;
    // The semaphore is binary, so several returns leave one give; the flags, not the wake-up,
    // decide whether a buffer is free.
    semTake(pool->room, ticks);
    return S_GetBuffer(pool);
}

int S_SetBufferFull(BufferPool* pool, const char* buffer)
{
    SemLock lk(pool->lock);
    BufferPoolEntry& e = pool->entries[pool->fill];
    // Only the buffer at the fill index is accepted, which keeps filling in ring order; with 20
    // entries, index 19 is followed by 0.
    if (e.buffer != buffer)
        return -1;
    e.flags |= kPoolBufferFull;
    pool->fill = (pool->fill + 1) % pool->count;
    return 0;
}

int S_IsBufferFull(BufferPool* pool, const char* buffer)
{
    SemLock lk(pool->lock);
    const BufferPoolEntry& e = pool->entries[pool->drain];
    if (e.buffer != buffer)
        return -1;
    return (e.flags & kPoolBufferFull) ? 1 : 0;
}

int S_SetBufferEmpty(BufferPool* pool, const char* buffer)
{
    {
        SemLock lk(pool->lock);
        BufferPoolEntry& e = pool->entries[pool->drain];
        if (e.buffer != buffer)
            return -1;
        e.flags = 0;
        pool->drain = (pool->drain + 1) % pool->count;
    }
    // Given after the lock is released, so the woken producer need not wait for it.
    semGive(pool->room);
    return 0;
}

void S_BufferFlush(BufferPool* pool)
{
    {
        SemLock lk(pool->lock);
        pool->drain = pool->fill = 0;
        for (auto& e : pool->entries)
            e.flags = 0;
    }
    // A flush frees every entry, so it wakes a waiting producer as a return does.
    semGive(pool->room);
}
