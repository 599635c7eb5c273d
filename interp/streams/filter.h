// The filter framework: the filter operator, the filter record that every
// filter's class data begins with, the internal streams that make a string
// or a procedure a data source or target, the class procedures all filters
// share, the fill epilogue of the decoders, the buffer slots that take
// working memory from the filter zone, the error path and the collector's
// hook.
//
// A filter is a stream whose class name begins with "!" ("!!" for the two
// procedure streams).  Its source or target is attached object 0, a file
// object resolved through its generation at every use; further attached
// objects (a procedure, the current string, an end-of-data string) stay
// alive through filterGcMark while the filter exists.  Closing a filter
// closes the internal streams it made for itself; a file the program
// supplied is closed with it only when the filter's dictionary asked for
// that (CloseSource for a decoder, CloseTarget for an encoder).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "interp/memory/zone.h"
#include "interp/objects/object.h"
#include "interp/streams/stream.h"

struct CollectorNode;

constexpr int kFilterBufferSlots = 8;
constexpr int kFilterAttachedMax = 4;

// The start of every filter's class data.
struct FilterRecord {
    std::int32_t pushBack; // a byte held back for the next fill, or -1
    std::int32_t endOfData; // nonzero once the decoder met its data's end
    std::int32_t autoClose; // internal stream: closed with its filter
    std::int32_t closesSource; // the program's source or target is closed with the filter
    std::int32_t attachedCount;
    struct {
        MemZone zone;
        void* block;
    } slots[kFilterBufferSlots];
    PSObject attached[kFilterAttachedMax];
};

inline FilterRecord* filterRecord(StreamRecord* s) { return streamClassData<FilterRecord>(s); }
// The class data of a filter whose record type R begins with FilterRecord.
template <typename R> inline R* filterData(StreamRecord* s) { return streamClassData<R>(s); }

// The stream of attached object 0 (the invalid stream when it is stale).
StreamRecord* filterSourceStream(StreamRecord* filter);

// ---- The operator and the constructor protocol ---------------------------------------

// filter: source/target [dict] [positional operands] name -> file
void filterOperator();

// Pops the parameter dictionary (null when none) and checks the source or
// target, which stays on the operand stack, and the dictionary's
// CloseSource or CloseTarget (typecheck unless a boolean).
void filterPopOperands(PSObject* dictOut, bool reading);
// Pops the source or target and makes it a file object: a string or a
// procedure gets an internal stream of its own.
void filterMakeSourceTarget(PSObject* out, bool reading);
void filterGetSourceTarget(PSObject* out, bool reading, PSObject* dictOut);

// The most filters and decryption streams data may pass through on its way
// to or from a file, a string or a procedure.  Every read, write and flush
// goes down such a chain one stream at a time, on the interpreter's stack:
// this keeps the deepest chain (about 1 KB of stack a stream in a sanitized
// build) well inside the smallest stack the interpreter runs on.
constexpr int kStreamChainMost = 256;
// How many filters and decryption streams pass data on from the object's
// stream (counted) to the stream at the chain's end, at most
// kStreamChainMost: 0 for a file that is no such stream, for a filter over
// a string or a procedure, and for any other object.
int streamChainDepth(const PSObject& object);

// A record of `size` bytes of zeroed class data (size includes the
// FilterRecord); null when memory is exhausted.
StreamRecord* filterAlloc(const StreamClass* cls, std::int32_t size);
// A null filter releases the object and raises limitcheck, and so does an
// object at the end of a chain already kStreamChainMost streams deep (the
// filter is freed); otherwise the object becomes attached object 0.
void filterAttachSource(StreamRecord* filter, const PSObject& object);
StreamRecord* filterAllocWithSource(const StreamClass* cls, std::int32_t size, const PSObject& object);
// Wraps the filter in a file object (global when every attached object is)
// and pushes it; on an error the filter is closed.  dict is the parameter
// dictionary (or null): its CloseSource (a decoder) or CloseTarget (an
// encoder) true makes closing the filter close the file below it.
void filterCreate(StreamRecord* filter, int attachedCount, const PSObject& dict);

void* filterBufferAlloc(std::uint32_t size, StreamRecord* filter);
void filterBufferFree(void* block, StreamRecord* filter);
void filterFree(StreamRecord* filter);

bool filterIsFilter(StreamRecord* s);
bool filterIsAutoClose(StreamRecord* s);
// Closes the object's stream when it is an internal (auto-close) filter and
// nulls the object; -1 when the close raised.
int filterReleaseAttached(PSObject* object);
int filterCloseAttached(StreamRecord* filter);

// The epilogue of every decoder's fill (count = bytes decoded at base).
int filterFillDone(StreamRecord* filter);
// The fill of a decoder whose data has ended (buffer: its output buffer): a
// byte still held back is delivered first when the end was bad, so that
// every good byte reaches the reader before the error; then end of file,
// with the error bit when bad.
int filterDecoderEnded(StreamRecord* filter, std::uint8_t* buffer, bool bad);

// Raises errorName with the stream's type name and a formatted message.
[[noreturn]] void filterRaiseError(const PSObject& errorName, StreamRecord* stream, const char* format, ...);
// Closes a half-built filter and raises the error a constructor caught.
[[noreturn]] void filterAbort(std::int32_t code, StreamRecord* filter, const PSObject* errorObject);

// The collector's file hook: marks what the object's stream holds (a
// filter's attached objects, a decryption stream's source).
void filterGcMark(const PSObject* fileObject, CollectorNode* node);
MemZone filterZoneGet();

// ---- Common class procedures ------------------------------------------------------------

int filterUngetc(int byte, StreamRecord* s);
int filterBytesAvailable(StreamRecord* s);
int filterFlushFile(StreamRecord* s);
int filterClose(StreamRecord* s);

// The class of an encoder, of a decoder: their own procedures and the
// framework's common slots.
constexpr StreamClass filterEncoderClass(
    int (*flushPut)(int, StreamRecord*), int (*reset)(StreamRecord*), int (*finish)(StreamRecord*), const char* name)
{
    return { streamProcUnsupported, flushPut, streamProcNothing, streamWriteItems, streamProcUnsupported,
        filterFlushFile, filterClose, streamProcUnsupported, reset, finish, streamProcUnsupported,
        streamProcUnsupported, streamProcNothing, name };
}

constexpr StreamClass filterDecoderClass(int (*fill)(StreamRecord*), int (*available)(StreamRecord*), const char* name)
{
    return { fill, streamProcUnsupported, streamReadItems, streamProcNothing, filterUngetc, filterFlushFile,
        filterClose, available, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
        streamProcUnsupported, streamProcNothing, name };
}

// ---- Registry and package ------------------------------------------------------------------

struct FilterRegistryEntry {
    const char* name; // null ends a registry
    void (*constructor)();
};
extern const FilterRegistryEntry FilterRegistry[];
// A registry installed before the standard one (its names win); null
// unless an extension sets it before the package starts.
extern const FilterRegistryEntry* filterExtraRegistry;

// The parameter key names (internal array 5); null before stage 1.
const PSObject* filterParamNames();

void filterPackageInit(int stage);
