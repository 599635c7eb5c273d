// The interpreter's buffered stream: a small record of common fields, and a
// static class of procedures that does what varies between kinds of stream.
#pragma once

#include <cstdint>

struct StreamRecord;

// A stream class: 13 procedures, then the class name ("!" begins a filter).
struct StreamClass {
    int (*fill)(StreamRecord* s);                                           // 0
    int (*flushAndPut)(int byte, StreamRecord* s);                          // 1
    int (*readItems)(void* buffer, int itemSize, int itemCount, StreamRecord* s);        // 2
    int (*writeItems)(const void* buffer, int itemSize, int itemCount, StreamRecord* s); // 3
    int (*ungetc)(int byte, StreamRecord* s);                               // 4
    int (*flushFile)(StreamRecord* s);                                      // 5
    int (*close)(StreamRecord* s);                                          // 6
    int (*bytesAvailable)(StreamRecord* s);                                 // 7
    int (*reset)(StreamRecord* s);                                          // 8
    int (*finish)(StreamRecord* s);                                         // 9
    int (*setPosition)(StreamRecord* s, int offset, int whence);            // 10
    int (*getPosition)(StreamRecord* s);                                    // 11
    const std::uint8_t* (*directData)(StreamRecord* s, int position, int length); // 12
    const char* name;
};

// Flag word bits.
constexpr std::uint32_t kStreamReadable = 1u << 31;
constexpr std::uint32_t kStreamWritable = 1u << 30;
constexpr std::uint32_t kStreamUpdate = 1u << 29;
constexpr std::uint32_t kStreamAtEof = 1u << 28;
constexpr std::uint32_t kStreamHasError = 1u << 27;
constexpr std::uint32_t kStreamShared = 1u << 26;
constexpr std::uint32_t kStreamPositionable = 1u << 25;

// The common header; class data follows it.
struct StreamRecord {
    std::int32_t count;          // bytes left to read, or room left to write
    std::uint8_t* ptr;           // current position in the buffer
    std::uint8_t* base;          // start of the buffer
    std::uint32_t flags;
    const StreamClass* streamClass;
    std::intptr_t classWord0;
    std::intptr_t classWord1;
};
