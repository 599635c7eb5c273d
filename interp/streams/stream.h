// The interpreter's buffered stream: a small record of common fields, and a
// static class of procedures that does what varies between kinds of stream.
//
// Every byte the interpreter reads or writes passes through a stream.  Single
// bytes are read and written inline against the record's count and pointer
// (streamGetc, streamPutc); a class procedure runs only when the buffer is
// exhausted or full.  Class procedures never raise PostScript errors: they
// answer -1 and, for a real I/O failure, set the stream's error bit.
//
// Streams are used only on the interpreter's threads, one of which runs at a
// time, so the list of streams, the records and the classes have no locks.
#pragma once

#include <cstdint>
#include <type_traits>

#include "interp/memory/pool.h"

struct StreamRecord;

// A stream class: 13 procedures, then the class name.  A name that begins
// with "!" marks a filter class, one that begins with "!!" a filter whose
// source or target is a PostScript procedure.  Classes are static tables.
struct StreamClass {
    // Refills an exhausted buffer (called with count at -1): the next byte,
    // with count and ptr describing the rest; -1 with count 0 at end of data
    // (atEof set) or on failure (hasError set).
    int (*fill)(StreamRecord* s);                                                        // 0
    // Empties a full buffer (called with count negative), stores the byte and
    // resets count to the room left: the byte, or -1.
    int (*flushAndPut)(int byte, StreamRecord* s);                                       // 1
    int (*readItems)(void* buffer, int itemSize, int itemCount, StreamRecord* s);        // 2
    int (*writeItems)(const void* buffer, int itemSize, int itemCount, StreamRecord* s); // 3
    int (*ungetc)(int byte, StreamRecord* s);                                            // 4
    int (*flushFile)(StreamRecord* s);                                                   // 5
    // Ends the stream and frees the record.
    int (*close)(StreamRecord* s);                                                       // 6
    // Bytes waiting: a count, 0 when none is waiting, -1 at end or unknown.
    int (*bytesAvailable)(StreamRecord* s);                                              // 7
    // Throws away buffered input.
    int (*reset)(StreamRecord* s);                                                       // 8
    // End of data without freeing (a filter's trailer, truncating a written
    // file, the end of a shared stream).
    int (*finish)(StreamRecord* s);                                                      // 9
    // whence 0 counts from the start, 1 from the current position; -1 on
    // failure, 0 or more on success.
    int (*setPosition)(StreamRecord* s, int offset, int whence);                         // 10
    int (*getPosition)(StreamRecord* s);                                                 // 11
    // `length` bytes at `position` that the caller may use in place, or null.
    const std::uint8_t* (*directData)(StreamRecord* s, int position, int length);        // 12
    const char* name;
};

// Flag word bits.
constexpr std::uint32_t kStreamReadable = 1u << 31;
constexpr std::uint32_t kStreamWritable = 1u << 30;
constexpr std::uint32_t kStreamUpdate = 1u << 29;       // opened for both directions
constexpr std::uint32_t kStreamAtEof = 1u << 28;
constexpr std::uint32_t kStreamHasError = 1u << 27;
constexpr std::uint32_t kStreamShared = 1u << 26;       // outlives closefile
constexpr std::uint32_t kStreamPositionable = 1u << 25;

// The common header; the class data follows it.
struct StreamRecord {
    std::int32_t count;          // bytes left to read, or room left to write
    std::uint8_t* ptr;           // current position in the buffer
    std::uint8_t* base;          // start of the buffer
    std::uint32_t flags;
    const StreamClass* streamClass;
    std::intptr_t classWord0;    // two words that belong to the class
    std::intptr_t classWord1;
};

// The class data of a record made by streamAlloc (zeroed, 8-byte aligned).
inline void* streamClassData(StreamRecord* s)
{
    return s + 1;
}
template <typename T>
inline T* streamClassData(StreamRecord* s)
{
    return static_cast<T*>(streamClassData(s));
}

// ---- Inline byte access -----------------------------------------------------

// The next byte 0..255, or -1 (through the class's fill when the buffer is
// exhausted).
inline int streamGetc(StreamRecord* s)
{
    if (--s->count < 0)
        return s->streamClass->fill(s);
    return *s->ptr++;
}

// The byte and 0xFF, or -1 (through the class's flush-and-put when the
// buffer is full).
inline int streamPutc(int byte, StreamRecord* s)
{
    if (--s->count < 0)
        return s->streamClass->flushAndPut(byte & 0xFF, s);
    *s->ptr++ = static_cast<std::uint8_t>(byte);
    return byte & 0xFF;
}

// ---- Records and the list of open streams -----------------------------------

// Every stream that streamAlloc made, oldest first.
extern ListNode streamList;
// The streams of %stdin, %stdout and %stderr (null until they are made).
extern StreamRecord* stdinStream;
extern StreamRecord* stdoutStream;
extern StreamRecord* stderrStream;

// A zeroed record with classDataSize bytes of class data from the
// interpreter heap, at the tail of streamList, its class set; count, ptr,
// base and flags are the creator's to fill.  Null when memory is exhausted
// (nothing is raised).
StreamRecord* streamAlloc(const StreamClass* streamClass, std::int32_t classDataSize);
// Unlinks the record, clears its header, makes it a "Closed" record and
// frees it.
void streamFree(StreamRecord* s);

// What the list of streams needs of the kept-open files table: made at
// initialisation, emptied before every stream is closed.  Installed by the
// table's owner; an absent entry does nothing.  Answers the hooks replaced,
// for whoever puts them back.
struct StreamListHooks {
    void (*openFilesCreate)() = nullptr;
    void (*openFilesEmpty)() = nullptr;
};
StreamListHooks streamListHooksSet(const StreamListHooks& hooks);

// At interpreter initialisation: forgets every stream, clears the three
// standard stream variables and makes the kept-open files table.
void streamListInit();
// Empties the kept-open files table, then closes every stream on the list,
// newest first; a stream whose close leaves it on the list is only unlinked.
// The three standard stream variables are cleared.
void streamsCloseAll();

// Clears hasError and atEof.
void streamClearErr(StreamRecord* s);

// ---- Default procedures -----------------------------------------------------
//
// Each default fits any slot: streamProcUnsupported answers -1 (null for
// direct data) and changes nothing; streamProcNothing answers 0 (no item
// moved, no direct data); streamFailProc sets count 0 and hasError and
// answers -1 (every slot of a filter that has failed); streamEofProc sets
// count 0, ptr to base and atEof and answers -1 (the fill of a stream whose
// whole data is its buffer).

enum class StreamDefaultKind { Unsupported, Nothing, Fail, Eof };

namespace stream_detail {

inline StreamRecord* pickStream(StreamRecord* s, StreamRecord*) { return s; }
template <typename T>
inline StreamRecord* pickStream(T, StreamRecord* found) { return found; }

template <StreamDefaultKind Kind, typename R, typename... A>
struct DefaultProc {
    static R call(A... args)
    {
        if constexpr (Kind == StreamDefaultKind::Fail || Kind == StreamDefaultKind::Eof) {
            StreamRecord* s = nullptr;
            ((s = pickStream(args, s)), ...);
            s->count = 0;
            if constexpr (Kind == StreamDefaultKind::Fail) {
                s->flags |= kStreamHasError;
            } else {
                s->ptr = s->base;
                s->flags |= kStreamAtEof;
            }
        } else {
            ((void)args, ...);
        }
        if constexpr (std::is_pointer_v<R>)
            return nullptr;
        else if constexpr (Kind == StreamDefaultKind::Nothing)
            return 0;
        else
            return -1;
    }
};

template <StreamDefaultKind Kind>
struct DefaultSlot {
    template <typename R, typename... A>
    using Proc = R (*)(A...);
    // As a slot of a class table.
    template <typename R, typename... A>
    constexpr operator Proc<R, A...>() const
    {
        return &DefaultProc<Kind, R, A...>::call;
    }
    // Called directly, with a slot's arguments.
    template <typename... A>
    int operator()(A... args) const
    {
        return DefaultProc<Kind, int, A...>::call(args...);
    }
};

}  // namespace stream_detail

inline constexpr stream_detail::DefaultSlot<StreamDefaultKind::Unsupported> streamProcUnsupported{};
inline constexpr stream_detail::DefaultSlot<StreamDefaultKind::Nothing> streamProcNothing{};
inline constexpr stream_detail::DefaultSlot<StreamDefaultKind::Fail> streamFailProc{};
inline constexpr stream_detail::DefaultSlot<StreamDefaultKind::Eof> streamEofProc{};

// The class of a freed record and of the streams that callers build on
// their own stack for formatting: every slot answers -1, except read items
// and write items (no item) and direct data (none).  A putc into such a
// stream is dropped, however often it is tried.
extern const StreamClass streamClosedClass;

// ---- Generic procedures -----------------------------------------------------

// Slot 2: whole items out of the buffer, refilling through fill; the number
// of whole items delivered.
int streamReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s);
// Slot 3: whole items into the buffer, emptying it through flush-and-put;
// the number of whole items written.
int streamWriteItems(const void* buffer, int itemSize, int itemCount, StreamRecord* s);
// Slot 4: steps back over the byte just read (storing it only when it
// differs), or puts one byte into an empty buffer; -1 when neither is
// possible or the stream has no buffer yet.
int streamUngetc(int byte, StreamRecord* s);
// Slot 5: a writable stream empties its buffer through its own flush-and-put
// (so a class that uses this must have a flush-and-put of its own); a
// readable one discards input up to the end of data (-1 when that ended in
// an error).
int streamFlushFile(StreamRecord* s);
// Slot 1 over the class's own flushfile (which must not be the generic one).
int streamFlushAndPut(int byte, StreamRecord* s);
// Slot 1 of an unbuffered stream: stores the byte, then flushes.
int streamPutUnbuffered(int byte, StreamRecord* s);
// Slot 6: flushes and finishes a writable stream, then frees the record.
int streamCloseGeneric(StreamRecord* s);
// Slot 7: count when positive, else -1.
int streamAvailGeneric(StreamRecord* s);

// ---- Bit-level access, most significant bit first ----------------------------

struct BitBuffer {
    StreamRecord* stream;
    std::uint32_t bits;       // the newest bits are the least significant
    std::int32_t bitCount;    // valid bits in `bits`
    std::int32_t backCount;   // whole bytes held that came straight out of the
                              // stream's buffer and may be given back by
                              // stepping ptr back
};

// The next n bits (n from 0 to 24), or -1 at the end of data (keeping the
// bits held) or for an n out of range.
int bitRead(int n, BitBuffer* b);
// Tops the bits held up to n without blocking on a stream that reports
// nothing waiting: 1 when fewer than n bits are held afterwards, else 0.
int bitReadEnsure(BitBuffer* b, int n);
// Writes the whole bytes held, then adds value (which must fit in n bits).
void bitWrite(std::uint32_t value, int n, BitBuffer* b);
// Adds value (which must fit in n bits), then writes the whole bytes held.
void bitWriteAndFlush(std::uint32_t value, int n, BitBuffer* b);
// Writes the whole bytes held; fewer than 8 bits stay held.
void bitWriteFlushBytes(BitBuffer* b);
// Gives the whole bytes still held back to the stream, so that it stands
// just after the data consumed: by stepping ptr back for the bytes that
// backCount allows, then at most one more through the class's ungetc.
// 0, or -1 when that ungetc fails.
int bitReadGiveBack(BitBuffer* b);
