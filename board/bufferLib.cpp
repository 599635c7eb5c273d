/*
 * Keeps a fixed set of frame buffers on a first-in, first-out free list whose links lie in the
 * free buffers themselves. bufferInit builds the list, bufferCheckOut takes from its head and
 * bufferReturn appends at its tail. Both change the list under the interrupt lock, and the out
 * flags tell which buffers are away.
 */
#include "board/bufferLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/kernel.h"
#include "platform/memPart.h"

DriverBufferPool driverBufferPool;

namespace {

// Rounds the allocation up to a 32-byte boundary: an address ending in 0x08 gains 24 bytes, an
// aligned one none. The pool's 31 extra bytes cover the worst case.
unsigned char* firstBuffer()
{
    auto p = reinterpret_cast<std::uintptr_t>(driverBufferPool.bufferOrigPtr);
    return driverBufferPool.bufferOrigPtr + ((32 - (p & 31)) & 31);
}

void setLink(unsigned char* buffer, unsigned char* next) { std::memcpy(buffer, &next, sizeof next); }

unsigned char* linkOf(const unsigned char* buffer)
{
    unsigned char* next;
    std::memcpy(&next, buffer, sizeof next);
    return next;
}

} // namespace

int bufferInit()
{
    DriverBufferPool& p = driverBufferPool;
    // The flag is cleared only at the end, so a call after a failed allocation tries again.
    if (!p.first_time)
        return 0;
    p.bufferOrigPtr = static_cast<unsigned char*>(sysCalloc(1, kDriverPoolBytes));
    if (!p.bufferOrigPtr) {
        std::printf("bufferInit failed because couldn't malloc %d bytes\n", kDriverPoolBytes);
        return -1;
    }
    unsigned char* first = firstBuffer();
    for (int i = 0; i < kDriverBuffers; ++i)
        setLink(first + i * kDriverBufferSize, i + 1 < kDriverBuffers ? first + (i + 1) * kDriverBufferSize : nullptr);
    p.bufferHead = first;
    p.bufferTail = first + (kDriverBuffers - 1) * kDriverBufferSize;
    std::memset(p.out, 0, sizeof p.out);
    p.first_time = false;
    return 0;
}

int bufferIndex(const unsigned char* buffer)
{
    if (!driverBufferPool.bufferOrigPtr || !buffer)
        return -1;
    const unsigned char* first = firstBuffer();
    if (buffer < first || buffer >= first + kDriverBuffers * kDriverBufferSize)
        return -1;
    auto offset = buffer - first;
    // A pointer into the middle of a buffer is refused: offset 3072 is buffer 2, offset 3073 gives
    // -1.
    return offset % kDriverBufferSize ? -1 : int(offset / kDriverBufferSize);
}

unsigned char* bufferAt(int index)
{
    if (!driverBufferPool.bufferOrigPtr || index < 0 || index >= kDriverBuffers)
        return nullptr;
    return firstBuffer() + index * kDriverBufferSize;
}

unsigned char* bufferCheckOut()
{
    DriverBufferPool& p = driverBufferPool;
    // The interrupt lock nests: a check-out at interrupt level holds it already.
    int key = intLock();
    unsigned char* b = p.bufferHead;
    if (!b) {
        ++p.bufferNotAvailible;
    } else {
        ++p.bufferCheckedOut;
        p.bufferHead = linkOf(b);
        // An emptied list must lose its tail too, since bufferReturn goes by the tail to decide
        // whether to set the head.
        if (!p.bufferHead)
            p.bufferTail = nullptr;
        p.out[bufferIndex(b)] = true;
    }
    intUnlock(key);
    return b;
}

void bufferReturn(unsigned char* buffer)
{
    DriverBufferPool& p = driverBufferPool;
    int key = intLock();
    int i = bufferIndex(buffer);
    // The flag stops a second return, which would link a free buffer in again and corrupt the
    // list.
    if (i < 0 || !p.out[i]) {
        intUnlock(key);
        std::printf("bufferReturn: %p is not a checked-out driver buffer\n", static_cast<void*>(buffer));
        return;
    }
    p.out[i] = false;
    ++p.bufferReturned;
    // The link overwrites the first bytes of the frame, so the caller must have finished with it.
    setLink(buffer, nullptr);
    if (p.bufferTail)
        setLink(p.bufferTail, buffer);
    else
        p.bufferHead = buffer;
    p.bufferTail = buffer;
    intUnlock(key);
}

void bufferStat()
{
    const DriverBufferPool& p = driverBufferPool;
    std::printf("Number of actual buffers: %d\n", kDriverBuffers);
    std::printf("Total number of buffers allocated: %d\n", int(p.bufferCheckedOut));
    std::printf("Total number of buffers returned:  %d\n", int(p.bufferReturned));
    std::printf("Number of times a buffer was not availible: %d\n", int(p.bufferNotAvailible));
}

void bufferLibReset()
{
    sysFree(driverBufferPool.bufferOrigPtr);
    // Sets first_time again, so the next bufferInit allocates; buffers still checked out are gone.
    driverBufferPool = DriverBufferPool{};
}
