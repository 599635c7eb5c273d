// The driver buffer pool: the 20 receive buffers of 1536 bytes into which
// the Ethernet interrupt copies each frame it delivers.  The TCP/IP,
// AppleTalk and IPX receive paths give each one back with bufferReturn once
// they have consumed its frame.
#pragma once

#include <cstdint>

constexpr int kDriverBuffers = 20;
constexpr int kDriverBufferSize = 1536;
constexpr int kDriverPoolBytes = kDriverBuffers * kDriverBufferSize + 31;

struct DriverBufferPool {
    unsigned char* bufferOrigPtr = nullptr; // the one allocation
    unsigned char* bufferHead = nullptr;    // free list, linked through each buffer's first word
    unsigned char* bufferTail = nullptr;
    std::uint32_t bufferCheckedOut = 0;
    std::uint32_t bufferReturned = 0;
    std::uint32_t bufferNotAvailible = 0;
    bool first_time = true;
    bool out[kDriverBuffers] = {};          // which buffers are checked out
};
extern DriverBufferPool driverBufferPool;

// Builds the pool the first time it succeeds; 0, or -1 without memory.
int bufferInit();
// The head of the free list, or null (counted) when it is empty.
unsigned char* bufferCheckOut();
// Appends a checked-out buffer to the free list; anything else (a pointer
// not of the pool, a buffer already returned) is refused with a console
// message and leaves the list as it is.  From tasks and interrupt level.
void bufferReturn(unsigned char* buffer);
void bufferStat();
// The buffer's place in the pool (0..19), or -1 for any other pointer.
int bufferIndex(const unsigned char* buffer);
unsigned char* bufferAt(int index);

void bufferLibReset(); // forgets the pool (tests, the board's reset)
