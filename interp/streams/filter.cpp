// The filter framework: the filter operator, the constructor protocol, the
// internal string and procedure streams, the common class procedures, the
// fill epilogue, buffer slots, errors, the collector's hook and the
// package start.
#include "interp/streams/filter.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/gc.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filterNames.h"
#include "interp/streams/streamFormat.h"

// Null, or a list ended by an entry with a null name. It is walked at stage 1 for the count and at
// stage 2 for the names, so it must be set before stage 1 and stay the same until stage 2 is done.
const FilterRegistryEntry* filterExtraRegistry = nullptr;

namespace {

constexpr std::uint32_t kFilterZoneBytes = 4000000;

// Made on the first call of filterZoneGet and dropped, not freed, at stage 0.
MemZone filterZone = nullptr;
const PSObject* paramNames = nullptr;
// Entries of both registries together. A name listed in both counts twice, so this is an upper
// bound on the names FilterDict receives.
int registryCount = 0;
// Keeps a repeated stage 2 from adding filterRootsMark to the collector's lists a second time.
bool rootsAdded = false;

// ---- Internal streams ------------------------------------------------------------------

int writeToStringFlushPut(int, StreamRecord* s) { return streamFailProc(s); }

// Marks the end once: a second call gives -1, as does a stream that already has an error.
// writeToProcFinish uses it as its last step too.
int writeToStringFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    s->flags |= kStreamAtEof;
    return (s->flags & kStreamHasError) ? -1 : 0;
}

// Runs the procedure (attached object 1) and keeps the string it leaves as
// the current string (attached object 2); null after any error.
void procStreamCall(StreamRecord* s)
{
    FilterRecord* f = filterRecord(s);
    // The old string is dropped before the procedure runs, so a failed call can't leave stale data
    // that looks like a new buffer.
    f->attached[2] = NullObject;
    PSObject result = NullObject;
    ErrorFrame frame;
    frame.protect([&] {
        // If the procedure did not run to a normal end, nothing is popped and the result stays
        // null.
        if (interpExecute(f->attached[1]) != 0)
            return;
        PSObject got;
        opStackPopReadableString(&got);
        got.attr &= ~kAttrColour;
        if (got.attr & kAttrRecent)
            vmStoreCheck(&got, nullptr);
        // Assigned last: an error raised by the pop or the store check leaves the result null,
        // which the callers treat as a failed call.
        result = got;
    });
    f->attached[2] = result;
}

// Refills by running the procedure and reading the string it returns in place, without a copy.
// With a 5-byte string, byte 0 is returned at once, ptr stands at byte 1 and count is 4.
int readFromProcFill(StreamRecord* s)
{
    if (s->flags & (kStreamAtEof | kStreamHasError)) {
        s->count = 0;
        return -1;
    }
    procStreamCall(s);
    const PSObject& cur = filterRecord(s)->attached[2];
    // No string means the call failed, which is an error; an empty string, tested next, is the
    // procedure's normal way to signal the end of data.
    if (objectType(cur) != kTypeString)
        return streamFailProc(s);
    std::uint32_t n = objectLength(cur);
    if (n == 0)
        return streamEofProc(s);
    if (!objectReadable(cur))
        return streamFailProc(s);
    s->base = arenaAt<std::uint8_t>(cur.value);
    s->ptr = s->base + 1;
    s->count = std::int32_t(n) - 1;
    return s->base[0];
}

// Hands the filled part of the current string to the procedure, with true while more data will
// follow and false on the last call, then takes the string it leaves as the next buffer. The start
// and the end of the stream both go through here.
int writeToProcDeliver(StreamRecord* s, bool final)
{
    // With an interpreter error pending, no further PostScript is run.
    if ((s->flags & (kStreamHasError | kStreamAtEof)) || interpGetError() != 0)
        return streamFailProc(s);
    FilterRecord* f = filterRecord(s);
    // A reference, not a copy: procStreamCall replaces this slot, so the tests after the call see
    // the string the procedure left.
    PSObject& cur = f->attached[2];
    // The string is cut to what was written: 40 bytes put into a 100-byte buffer are passed on as
    // a string of length 40.
    if (objectType(cur) == kTypeString)
        objectSetLength(cur, std::uint32_t(s->ptr - s->base));
    ErrorFrame frame;
    // A push can raise an error, such as a full operand stack. The slot is then made null, which
    // skips the procedure and ends in the failure return below.
    if (frame.protect([&] {
            opStackPush(cur);
            opStackPushBool(!final);
        }))
        cur = NullObject;
    if (objectType(cur) == kTypeString)
        procStreamCall(s);
    if (objectType(cur) != kTypeString)
        return streamFailProc(s);
    std::uint32_t n = objectLength(cur);
    s->base = s->ptr = n ? arenaAt<std::uint8_t>(cur.value) : nullptr;
    s->count = std::int32_t(n);
    // Before the end the next string must be writable and hold at least one byte, because
    // writeToProcFlushPut stores into it without a further test. On the last call an empty string
    // is fine.
    if (!final && (n == 0 || !objectWritable(cur)))
        return streamFailProc(s);
    return 0;
}

// Passes on a partly filled buffer with true, since the stream stays open.
int writeToProcFlush(StreamRecord* s) { return writeToProcDeliver(s, false); }

// Delivers the current string, then puts the byte that had no room into the new one. If the
// procedure returns 100 bytes of space, the byte goes to position 0 and count becomes 99.
int writeToProcFlushPut(int byte, StreamRecord* s)
{
    if (writeToProcDeliver(s, false) == -1)
        return -1;
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

// The last delivery must come before the end mark, because writeToProcDeliver refuses a stream
// that is at its end. Its return value is dropped; writeToStringFinish takes the result from the
// error flag.
int writeToProcFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    writeToProcDeliver(s, true);
    return writeToStringFinish(s);
}

// The whole string is the buffer, so the first refill is already the end of data. The leading '!'
// in the name makes filterIsFilter and filterAlloc treat the record as a FilterRecord, so it must
// stay.
const StreamClass readFromStringClass = {
    streamEofProc,         streamProcUnsupported, streamReadItems,       streamProcNothing,
    streamUngetc,          filterFlushFile,       filterClose,           filterBytesAvailable,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "!ReadFromString",
};

// The string is the buffer and can't grow: a byte put when it is full reaches
// writeToStringFlushPut, which fails.
const StreamClass writeToStringClass = {
    streamProcUnsupported, writeToStringFlushPut, streamProcNothing,     streamWriteItems,
    streamProcUnsupported, streamProcNothing,     filterClose,           streamProcUnsupported,
    streamProcUnsupported, writeToStringFinish,   streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "!WriteToString",
};

const StreamClass readFromProcClass = {
    readFromProcFill,      streamProcUnsupported, streamReadItems,       streamProcNothing,
    streamUngetc,          filterFlushFile,       filterClose,           filterBytesAvailable,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "!!ReadFromProc",
};

// Has its own flush in place of filterFlushFile, which would look for a target stream in attached
// object 0; here that object is null.
const StreamClass writeToProcClass = {
    streamProcUnsupported, writeToProcFlushPut,   streamProcNothing,     streamWriteItems,
    streamProcUnsupported, writeToProcFlush,      filterClose,           streamProcUnsupported,
    streamProcUnsupported, writeToProcFinish,     streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "!!WriteToProc",
};

// Makes the record shared by the four internal streams. They are marked autoClose, so the filter
// on top closes them through filterReleaseAttached. A failed allocation gives null, which the
// callers pass up.
StreamRecord* internalStreamAlloc(const StreamClass* cls, const PSObject& object, bool reading)
{
    StreamRecord* s = filterAlloc(cls, sizeof(FilterRecord));
    if (!s)
        return nullptr;
    FilterRecord* f = filterRecord(s);
    f->autoClose = 1;
    f->attached[0] = object;
    f->attachedCount = 1;
    s->flags = reading ? kStreamReadable : kStreamWritable;
    return s;
}

// Uses the string's own bytes as the buffer, with count at its full length; an empty string gets a
// null base and count 0. Attached object 0 keeps the string known to the collector while the
// stream is open.
StreamRecord* stringStreamNew(const PSObject& string, bool reading)
{
    StreamRecord* s = internalStreamAlloc(reading ? &readFromStringClass : &writeToStringClass, string, reading);
    if (!s)
        return nullptr;
    std::uint32_t n = objectLength(string);
    s->base = s->ptr = n ? arenaAt<std::uint8_t>(string.value) : nullptr;
    s->count = std::int32_t(n);
    return s;
}

StreamRecord* procStreamNew(const PSObject& procedure, bool reading)
{
    StreamRecord* s = internalStreamAlloc(reading ? &readFromProcClass : &writeToProcClass, NullObject, reading);
    if (!s)
        return nullptr;
    FilterRecord* f = filterRecord(s);
    // Object 0 stays null, object 1 is the procedure and object 2 the current string. The count of
    // 3 lets the collector mark them all.
    f->attached[1] = procedure;
    f->attached[2] = NullObject;
    f->attachedCount = 3;
    // A writer begins with an empty string, so the first byte finds no room and makes
    // writeToProcFlushPut ask the procedure for a real buffer.
    if (!reading) {
        PSObject empty;
        ErrorFrame frame;
        // No file object refers to the record yet, so it has to be freed here before the error
        // goes on.
        if (frame.protect([&] { vmAllocString(0, &empty); })) {
            filterFree(s);
            frame.reraise();
        }
        empty.attr &= ~kAttrRecent;
        f->attached[2] = empty;
    }
    return s;
}

// Gives null, rather than an error, for an object that is not a file or is no longer valid. The
// chain walk, the release code and the collector's hook rely on that.
StreamRecord* streamOfObject(const PSObject& object)
{
    if (objectType(object) != kTypeFile || !fileObjectValid(object))
        return nullptr;
    return fileNodeStream(object.value);
}

// The message string of filterRaiseError, made in VM.
void* messageAlloc(std::int32_t length, void* argument)
{
    // A PostScript string holds at most 65535 bytes.
    if (length > 65535)
        raiseLimitCheck();
    auto* out = static_cast<PSObject*>(argument);
    vmAllocString(std::uint32_t(length), out);
    // A zero length has no bytes to point at, so the address of the object itself is returned to
    // keep the pointer non-null.
    return length ? arenaAt<std::uint8_t>(out->value) : reinterpret_cast<std::uint8_t*>(out);
}

// Accepts a null stream, class or name. One leading '!' is dropped: "!ReadFromString" becomes
// "ReadFromString", while "!!ReadFromProc" keeps its second mark.
void typeNameString(StreamRecord* s, PSObject* out)
{
    const char* name = s && s->streamClass && s->streamClass->name ? s->streamClass->name : nullptr;
    if (!name)
        name = "(stream type unknown)";
    else if (name[0] == '!')
        ++name;
    // A new string in VM: the message's error information outlives the stream.
    const std::uint32_t length = std::uint32_t(std::strlen(name));
    vmAllocString(length, out);
    if (length)
        std::memcpy(arenaAt<std::uint8_t>(out->value), name, length);
}

// The parameter dictionary's CloseSource (reading) or CloseTarget
// (writing): false when the dictionary is null or lacks the key.
bool closesSourceTarget(const PSObject& dict, bool reading)
{
    if (objectType(dict) != kTypeDictionary)
        return false;
    PSObject key, value;
    nameFromCString(reading ? "CloseSource" : "CloseTarget", &key);
    key.attr &= ~kAttrExecutable;
    if (!dictLookup(dict, key, &value))
        return false;
    // A value that is not a boolean raises typecheck, so callers that hold a new stream must call
    // this under an ErrorFrame.
    if (objectType(value) != kTypeBoolean)
        raiseTypeCheck();
    return objectBool(value);
}

bool inExtraRegistry(const char* name)
{
    for (const FilterRegistryEntry* x = filterExtraRegistry; x && x->name; ++x)
        if (std::strcmp(x->name, name) == 0)
            return true;
    return false;
}

} // namespace

// ---- Sources and targets --------------------------------------------------------------------

StreamRecord* filterSourceStream(StreamRecord* filter)
{
    return fileObjectStream(filterRecord(filter)->attached[0]);
}

// Takes the optional parameter dictionary off the stack, checks the source or target under it and
// pushes that back for filterMakeSourceTarget. Nothing is allocated here, so its errors need no
// cleanup.
void filterPopOperands(PSObject* dictOut, bool reading)
{
    *dictOut = NullObject;
    PSObject o;
    opStackPop(&o);
    if (objectType(o) == kTypeDictionary) {
        *dictOut = o;
        opStackPop(&o);
        if (objectType(o) == kTypeDictionary)
            raiseTypeCheck();
    }
    switch (objectType(o)) {
    case kTypeString:
        if (reading ? !objectReadable(o) : !objectWritable(o))
            raiseInvalidAccessAlways();
        break;
    case kTypeFile: {
        StreamRecord* s = fileObjectStream(o);
        std::uint32_t want = reading ? kStreamReadable : kStreamWritable;
        // A stream open for update passes in either direction.
        if (!(s->flags & (want | kStreamUpdate)))
            raiseInvalidAccessAlways();
        break;
    }
    case kTypeArray:
    case kTypePackedArray:
        checkProc(o);
        break;
    default:
        raiseTypeCheck();
    }
    // The answer is not used here: the call makes a badly typed CloseSource or CloseTarget fail
    // before any stream exists.
    closesSourceTarget(*dictOut, reading);
    opStackPush(o);
}

// Turns the operand left by filterPopOperands into a file object. A file passes through as it is;
// a string or a procedure gets an internal stream, which is marked autoClose.
void filterMakeSourceTarget(PSObject* out, bool reading)
{
    PSObject o;
    opStackPop(&o);
    o.attr &= ~kAttrColour;
    if (o.attr & kAttrRecent)
        vmStoreCheck(&o, nullptr);
    StreamRecord* s = nullptr;
    switch (objectType(o)) {
    case kTypeFile:
        *out = o;
        return;
    case kTypeString:
        s = stringStreamNew(o, reading);
        break;
    // filterPopOperands let through files, strings and procedures and nothing else, so what
    // remains here is a procedure.
    default:
        s = procStreamNew(o, reading);
        break;
    }
    if (!s)
        raiseLimitCheck();
    ErrorFrame frame;
    // Without a file object nothing else could close the new stream, so it is closed before the
    // error goes on.
    if (frame.protect([&] { fileObjectFromStream(s, false, out); })) {
        s->streamClass->close(s);
        frame.reraise();
    }
}

void filterGetSourceTarget(PSObject* out, bool reading, PSObject* dictOut)
{
    filterPopOperands(dictOut, reading);
    filterMakeSourceTarget(out, reading);
}

// ---- Records -------------------------------------------------------------------------------

StreamRecord* filterAlloc(const StreamClass* cls, std::int32_t size)
{
    StreamRecord* s = streamAlloc(cls, size);
    if (!s)
        return nullptr;
    // Slots and push-back exist in records whose class name begins with '!', so such a class must
    // pass a size of at least sizeof(FilterRecord).
    if (cls->name && cls->name[0] == '!') {
        FilterRecord* f = filterRecord(s);
        MemZone zone = filterZoneGet();
        for (auto& slot : f->slots)
            slot.zone = zone;
        // -1 means empty; 0 would be a real byte.
        f->pushBack = -1;
    }
    return s;
}

// Counts the streams below the given one: a filter on a filter on a plain file gives 2, the plain
// file alone 0. The walk stops at kStreamChainMost, so it ends even if the chain should lead back
// to itself.
int streamChainDepth(const PSObject& object)
{
    int depth = 0;
    StreamRecord* s = streamOfObject(object);
    while (s && depth < kStreamChainMost) {
        const PSObject* next = nullptr;
        if (filterIsFilter(s))
            next = filterRecord(s)->attachedCount > 0 ? &filterRecord(s)->attached[0] : nullptr;
        else
            next = cryptStreamSource(s);
        StreamRecord* below = next ? streamOfObject(*next) : nullptr;
        if (!below)
            break;
        ++depth;
        s = below;
    }
    return depth;
}

// Ties a new filter to its source or target and limits the length of the chain. A null filter is
// allowed and raises limitcheck, so a constructor can pass on the result of filterAlloc untested.
void filterAttachSource(StreamRecord* filter, const PSObject& object)
{
    if (filter && streamChainDepth(object) >= kStreamChainMost) {
        filterFree(filter);
        filter = nullptr;
    }
    if (!filter) {
        // On failure an autoClose source is closed too, since no filter will own it. The release
        // sets its argument to null, hence the copy.
        PSObject o = object;
        filterReleaseAttached(&o);
        raiseLimitCheck();
    }
    FilterRecord* f = filterRecord(filter);
    f->attached[0] = object;
    f->attachedCount = 1;
}

// Never returns null: a failed allocation raises limitcheck in filterAttachSource.
StreamRecord* filterAllocWithSource(const StreamClass* cls, std::int32_t size, const PSObject& object)
{
    StreamRecord* s = filterAlloc(cls, size);
    filterAttachSource(s, object);
    return s;
}

// Last step of a constructor: wraps the finished filter in a file object and pushes it. The
// constructor must already have filled the first attachedCount objects, because they are tested
// here and marked by the collector from now on.
void filterCreate(StreamRecord* filter, int attachedCount, const PSObject& dict)
{
    FilterRecord* f = filterRecord(filter);
    f->attachedCount = attachedCount;
    bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
    bool global = true;
    // The file object goes to global VM if all attached objects are global. One local string is
    // enough to make it local, as a global object may not refer to local VM.
    for (int i = 0; i < attachedCount; ++i)
        global = global && objectGlobal(f->attached[i]);
    PSObject file;
    bool closes = false;
    ErrorFrame frame;
    if (frame.protect([&] {
            closes = closesSourceTarget(dict, (filter->flags & kStreamReadable) != 0);
            vmSelectSpace(global);
            fileObjectFromStream(filter, false, &file);
        })) {
        // On an error the filter is closed here, together with its autoClose streams, and the
        // caller must not use it again.
        filter->streamClass->close(filter);
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
    // Only a filter that was made closes what the program gave it.
    f->closesSource = closes ? 1 : 0;
    opStackPush(file);
}

// Takes the first slot that has a zone and no block, and records the block there so that
// filterFree can release it. Gives null when the slots are used up or the zone has no room; the
// slot then stays free.
void* filterBufferAlloc(std::uint32_t size, StreamRecord* filter)
{
    FilterRecord* f = filterRecord(filter);
    for (auto& slot : f->slots) {
        if (!slot.zone || slot.block)
            continue;
        slot.block = zoneAlloc(slot.zone, size);
        return slot.block;
    }
    return nullptr;
}

void filterBufferFree(void* block, StreamRecord* filter)
{
    FilterRecord* f = filterRecord(filter);
    for (auto& slot : f->slots) {
        // The second test keeps a null block from matching an empty slot. A block no slot holds is
        // ignored.
        if (slot.block == block && block) {
            zoneFree(slot.zone, block);
            slot.block = nullptr;
            return;
        }
    }
}

// Releases the buffers still in the slots and then the record. Attached objects are not closed;
// filterCloseAttached must run first where that is wanted.
void filterFree(StreamRecord* filter)
{
    if (!filter)
        return;
    FilterRecord* f = filterRecord(filter);
    for (auto& slot : f->slots) {
        if (slot.block) {
            zoneFree(slot.zone, slot.block);
            slot.block = nullptr;
        }
    }
    streamFree(filter);
}

bool filterIsFilter(StreamRecord* s)
{
    return s && s->streamClass && s->streamClass->name && s->streamClass->name[0] == '!';
}

bool filterIsAutoClose(StreamRecord* s) { return filterIsFilter(s) && filterRecord(s)->autoClose; }

// Closes an attached stream if it is marked autoClose; a file the program opened itself is left
// alone and gives 0. An error raised by the close is held back and returned as -1, so that the
// caller can go on with its cleanup.
int filterReleaseAttached(PSObject* object)
{
    if (objectType(*object) != kTypeFile)
        return 0;
    StreamRecord* s = streamOfObject(*object);
    if (!filterIsAutoClose(s))
        return 0;
    PSObject o = *object;
    ErrorFrame frame;
    bool failed = frame.protect([&] { fileObjectClose(o, false); });
    *object = NullObject;
    return failed ? -1 : 0;
}

int filterCloseAttached(StreamRecord* filter)
{
    FilterRecord* f = filterRecord(filter);
    int result = 0;
    if (f->closesSource && f->attachedCount > 0 && objectType(f->attached[0]) == kTypeFile) {
        // The program's file goes with its filter, as closefile closes it.
        const PSObject source = f->attached[0];
        // Emptied before the close, so the loop below finds no file in this slot and can't close
        // it again.
        f->attached[0] = NullObject;
        ErrorFrame frame;
        if (frame.protect([&] { fileObjectClose(source, false); }))
            result = -1;
    }
    for (int i = 0; i < f->attachedCount && i < kFilterAttachedMax; ++i)
        if (filterReleaseAttached(&f->attached[i]) == -1)
            result = -1;
    // A second call then finds nothing to release.
    f->attachedCount = 0;
    return result;
}

// ---- The fill epilogue ---------------------------------------------------------------------

int filterFillDone(StreamRecord* filter)
{
    // Every decoder's fill ends here with base and count set to its new bytes. One byte is held
    // back so that the end can be noticed before the last byte is given out. From "ABC" it holds
    // C, returns A and leaves B; if the next fill yields "DE", the buffer becomes "CDE", E is held
    // and C returned.
    FilterRecord* f = filterRecord(filter);
    if (f->pushBack >= 0) {
        filter->count += 1;
        // The held byte goes just before the new data, so each decoder must keep one writable byte
        // in front of its base and set base anew on every fill.
        filter->base -= 1;
        *filter->base = std::uint8_t(f->pushBack);
    }
    filter->ptr = filter->base;
    f->pushBack = -1;
    if (filter->count > 0 && !(filter->flags & (kStreamAtEof | kStreamHasError))) {
        // With the end of data already known, a single byte is given out together with the end
        // mark instead of being held back.
        if (filter->count == 1 && f->endOfData) {
            filter->flags |= kStreamAtEof;
        } else {
            filter->count -= 1;
            f->pushBack = filter->base[filter->count];
        }
    }
    if (filter->count > 0) {
        filter->count -= 1;
        return *filter->ptr++;
    }
    if (filter->flags & (kStreamAtEof | kStreamHasError)) {
        filter->count = 0;
        return -1;
    }
    // The one byte produced was held back, or there was none, and the end is not reached: decode
    // again.
    return filter->streamClass->fill(filter);
}

int filterDecoderEnded(StreamRecord* s, std::uint8_t* buffer, bool bad)
{
    FilterRecord* f = filterRecord(s);
    s->base = buffer;
    // Bad data must not swallow the good byte still held back. That byte is returned first, with
    // no flag set and count 0, so the next read calls fill again; the decoder must then report the
    // same bad end, which is flagged as the error.
    if (bad && f->pushBack >= 0 && !(s->flags & kStreamHasError)) {
        buffer[0] = std::uint8_t(f->pushBack);
        f->pushBack = -1;
        s->ptr = buffer + 1;
        s->count = 0;
        return buffer[0];
    }
    if (bad)
        s->flags |= kStreamHasError;
    streamEofProc(s);
    return filterFillDone(s);
}

// ---- Errors ----------------------------------------------------------------------------------

void filterRaiseError(const PSObject& errorName, StreamRecord* stream, const char* format, ...)
{
    // An error already pending is raised by name alone; no message is built for it.
    if (interpGetError() != 0)
        raiseErrorName(errorName);
    PSObject type, message = NullObject;
    typeNameString(stream, &type);
    va_list args;
    va_start(args, format);
    // The frame makes sure va_end runs even when formatting raises an error.
    ErrorFrame frame;
    bool failed = frame.protect([&] { streamVFormatNew(messageAlloc, &message, format, args); });
    va_end(args);
    if (failed)
        frame.reraise();
    raiseErrorWithMessage(errorName, type, message);
}

void filterAbort(std::int32_t code, StreamRecord* filter, const PSObject* errorObject)
{
    if (code == kErrCodeRecorded && errorObject && !objectIsNull(*errorObject)) {
        // The error name and the type name are fetched before the close, which frees the stream
        // and may run a PostScript procedure.
        PSObject name = recordedErrorName();
        PSObject type;
        typeNameString(filter, &type);
        if (filter)
            filter->streamClass->close(filter);
        raiseErrorWithMessage(name, type, *errorObject);
    }
    if (filter)
        filter->streamClass->close(filter);
    raisePSError(code);
}

// ---- Common class procedures ---------------------------------------------------------------

int filterUngetc(int byte, StreamRecord* s)
{
    FilterRecord* f = filterRecord(s);
    // A byte given back at the end waits in the push-back byte with the
    // buffer emptied: nothing more can be given back before it is read.
    if (f->pushBack >= 0 && s->count == 0 && s->ptr == s->base)
        return -1;
    // The special case is a byte given back to a reader already at its end; the rest is left to
    // streamUngetc.
    if (byte == -1 || !(s->flags & kStreamReadable) || !(s->flags & kStreamAtEof))
        return streamUngetc(byte, s);
    // The push-back has room for one byte, so a second is refused.
    if (f->pushBack >= 0)
        return -1;
    f->pushBack = byte & 0xFF;
    s->flags &= ~kStreamAtEof;
    s->ptr = s->base;
    s->count = 0;
    return byte & 0xFF;
}

// Counts what lies in the buffer, without the held-back byte; an empty buffer gives -1, not 0.
int filterBytesAvailable(StreamRecord* s) { return s->count > 0 ? s->count : -1; }

int filterFlushFile(StreamRecord* s)
{
    int r = streamFlushFile(s);
    if (r != 0)
        return r;
    if (!(s->flags & kStreamWritable))
        return 0;
    // A writer passes the flush on to its target, so in a stack of filters it travels down to the
    // final file or internal stream.
    StreamRecord* target = filterSourceStream(s);
    return target->streamClass->flushFile(target);
}

// The order matters: finish may still write to the target, so it runs before the attached streams
// are closed, and the record is freed last. A failure is remembered but does not stop the later
// steps. A stream already at its end is not finished twice.
int filterClose(StreamRecord* s)
{
    int result = 0;
    if ((s->flags & kStreamWritable) && !(s->flags & kStreamAtEof))
        result = s->streamClass->finish(s);
    if (s->flags & kStreamHasError)
        result = -1;
    if (filterCloseAttached(s) == -1)
        result = -1;
    filterFree(s);
    return result;
}

// ---- Collector, zone, operator and package -----------------------------------------------------

namespace {

// What an open stream holds in VM: a filter's attached objects, a
// decryption stream's source.
void streamHeldObjectsMark(StreamRecord* s, CollectorNode* node)
{
    if (PSObject* source = cryptStreamSource(s)) {
        gcMarkPointer(node, source);
        return;
    }
    if (!filterIsFilter(s))
        return;
    FilterRecord* f = filterRecord(s);
    for (int i = 0; i < f->attachedCount && i < kFilterAttachedMax; ++i)
        gcMarkPointer(node, &f->attached[i]);
}

// Every open stream keeps what it holds: the trace hook below is not
// reached for a file node that lies in storage the collection does not
// cover (an older save level), while what the stream holds may lie in
// storage that it does.
void filterRootsMark(void*, CollectorNode* node)
{
    // The list is circular with streamList as its head, and each StreamRecord lies directly behind
    // its ListNode.
    for (ListNode* p = streamList.next; p != &streamList; p = p->next)
        streamHeldObjectsMark(reinterpret_cast<StreamRecord*>(p + 1), node);
}

} // namespace

// Trace hook for a file object, installed at stage 2. A closed file has no stream and so marks
// nothing.
void filterGcMark(const PSObject* fileObject, CollectorNode* node)
{
    PSObject o;
    std::memcpy(&o, fileObject, sizeof o);
    StreamRecord* s = streamOfObject(o);
    if (s)
        streamHeldObjectsMark(s, node);
}

MemZone filterZoneGet()
{
    if (!filterZone)
        filterZone = pageZoneCreate(nullptr, nullptr, kFilterZoneBytes);
    return filterZone;
}

const PSObject* filterParamNames() { return paramNames; }

// Looks the name up in FilterDict and starts the constructor found there, which takes the
// remaining operands from the stack itself.
void filterOperator()
{
    PSObject name;
    opStackPop(&name);
    PSObject dict, key, value;
    nameFromCString("FilterDict", &key);
    key.attr &= ~kAttrExecutable;
    PSObject internal = internalDictGet();
    if (!dictGetNoCheck(internal, key, &dict) || objectType(dict) != kTypeDictionary ||
        !dictGetNoCheck(dict, name, &value)) {
        // The name is put back so that the error handler finds the operands as the program left
        // them.
        opStackPush(name);
        raiseUndefined();
    }
    if (objectType(value) == kTypeOperator && objectExecutable(value)) {
        // An operator object keeps its index into operatorTable in its length field.
        std::uint32_t index = objectLength(value);
        if (index >= operatorTable.count)
            raiseUndefined();
        operatorTable.procs[index]();
    } else {
        // Anything but an executable operator is left to the interpreter and runs after this
        // operator has returned.
        execStackPush(value);
    }
    jobStateSnapshotReset();
}

// The stages must run in order: 0 forgets the state of an earlier interpreter, 1 registers the
// filter operator and counts the constructors, 2 uses that count to make FilterDict and fills it.
void filterPackageInit(int stage)
{
    if (stage == 0) {
        registryCount = 0;
        // The collector's stage 0 cleared its root lists.
        rootsAdded = false;
        // A new interpreter: the previous one's zone went with its memory.
        filterZone = nullptr;
        paramNames = nullptr;
        return;
    }
    if (stage == 1) {
        operatorRegister("filter", filterOperator);
        if (!paramNames)
            paramNames = internalArrayGet(kInternalFilters, kFilterParamNameCount);
        registryCount = 0;
        if (filterExtraRegistry)
            for (const FilterRegistryEntry* e = filterExtraRegistry; e->name; ++e)
                ++registryCount;
        for (const FilterRegistryEntry* e = FilterRegistry; e->name; ++e)
            ++registryCount;
        return;
    }
    if (stage != 2)
        return;
    PSObject internal = internalDictGet(), key, dict;
    nameFromCString("FilterDict", &key);
    key.attr &= ~kAttrExecutable;
    // A FilterDict that is already there is kept and its names are defined again; otherwise one is
    // made in global VM, with the caller's space restored afterwards.
    if (!dictGetNoCheck(internal, key, &dict) || objectType(dict) != kTypeDictionary) {
        bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
        vmSelectSpace(true);
        dictCreate(std::uint32_t(registryCount + 1), &dict);
        vmSelectSpace(wasGlobal);
        dictPutNoCheck(internal, key, dict);
    }
    vmAuxHookSet(filterGcMark);
    if (!rootsAdded) {
        gcRootProcAddLocal(filterRootsMark, nullptr);
        GCRootProcAddGlobal(filterRootsMark, nullptr);
        rootsAdded = true;
    }
    // operatorRegister defines names in the current dictionary, so FilterDict is put on top for
    // the loops and must come off again on the error path too.
    dictStackBegin(dict);
    ErrorFrame frame;
    if (frame.protect([&] {
            // The extra registry's names win over the standard one's.
            for (const FilterRegistryEntry* e = filterExtraRegistry; e && e->name; ++e)
                operatorRegister(e->name, e->constructor);
            for (const FilterRegistryEntry* e = FilterRegistry; e->name; ++e)
                if (!inExtraRegistry(e->name))
                    operatorRegister(e->name, e->constructor);
        })) {
        dictStackEnd();
        frame.reraise();
    }
    dictStackEnd();
}
