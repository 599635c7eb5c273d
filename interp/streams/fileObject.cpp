// File objects, their nodes in VM, the standard files and the node hook that
// closes the streams of discarded nodes.
#include "interp/streams/fileObject.h"

#include <cstring>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/scanner.h"
#include "interp/memory/gc.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/fsDevice.h"

// Ties PostScript file objects to host streams through small nodes in VM. An object names a node
// and a generation, the node names a slot in a handle table, and the slot holds the stream;
// resolving an object walks that path and falls back to the invalid stream when the generation
// differs. Closing empties the slot and raises the generation, and the empty node can serve a
// later file. The same path serves opening by name, the standard files, the scanner's hooks and
// the hook for discarded nodes. Stage 0 of the start must run before stage 1, which makes objects
// over the stream that stage 0 creates.
PSObject stderrFileObject = NullObject;
PSObject invalidFileObject = NullObject;

namespace {

StreamRecord* invalidStream = nullptr;

// Host streams reached from VM nodes: a node's word 1 is an index + 1 into
// this table.  A slot belongs to the one node that holds its stream.
std::vector<StreamRecord*> streamHandles;
// Handles given back, reused last in first out: after handle 2 is released, the next handleTake
// returns 2 and fills slot 1.
std::vector<std::uint32_t> freeHandles;

std::uint32_t handleTake(StreamRecord* s)
{
    if (!freeHandles.empty()) {
        std::uint32_t h = freeHandles.back();
        freeHandles.pop_back();
        streamHandles[h - 1] = s;
        return h;
    }
    streamHandles.push_back(s);
    return std::uint32_t(streamHandles.size());
}

void handleRelease(std::uint32_t h)
{
    // A node that was already closed passes 0 here, which must not reach the free list; a handle
    // listed twice would be given to two nodes.
    if (h == 0 || h > streamHandles.size())
        return;
    streamHandles[h - 1] = nullptr;
    freeHandles.push_back(h);
}

// The heads of the file-node lists: the shared root's and the VM context's
// spare words.
ArenaOffset* globalListHead() { return vm.sharedRoot ? &vm.sharedRoot->reserved28[0] : nullptr; }
// Null while there is no VM context, as the global head is without a shared root, so users of a
// head test it before following it.
ArenaOffset* localListHead() { return vm.context ? &vm.context->reserved32 : nullptr; }
ArenaOffset* listHeadOf(bool global) { return global ? globalListHead() : localListHead(); }

// ---- The "Invalid" class -----------------------------------------------------

int invalidStreamFlush(StreamRecord*) { return 0; }

const StreamClass invalidStreamClass = {
    streamProcUnsupported, streamProcUnsupported, streamProcNothing, streamProcNothing,
    streamProcUnsupported, invalidStreamFlush,    streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "Invalid",
};

void invalidStreamSettle()
{
    // Reads decrement its count; keep it from drifting.
    invalidStream->count = 0;
    // Neither readable nor writable is set, so an object made over this stream gets no access. The
    // shared flag lets fileObjectFromStream find and reuse its node.
    invalidStream->flags = kStreamAtEof | kStreamShared;
}

// ---- Standard files ----------------------------------------------------------------

struct StandardFileRow {
    const char* name;
    const char* access;
    StreamRecord** stream;
};

const StandardFileRow StandardFileTable[] = {
    {"%stdin", "r", &stdinStream},
    {"%stdout", "w", &stdoutStream},
    {"%stderr", "w", &stderrStream},
};

// The %stdin and %stdout objects belong to the job and exist only while jobState is set; row 2,
// %stderr, is a global of the package. Callers must allow for null.
PSObject* stdFileObjectOf(int row)
{
    if (row == 2)
        return &stderrFileObject;
    if (!jobState)
        return nullptr;
    return row == 0 ? &jobState->stdinFile : &jobState->stdoutFile;
}

bool sameNode(const PSObject& a, ArenaOffset node)
{
    return objectType(a) == kTypeFile && a.value == node;
}

void fileNodeDetachStd(ArenaOffset node)
{
    // The order of calls matters here. Run before fileNodeLetGo, this finds the stream and also
    // points the standard stream variable at the invalid stream. Run after it, held is null, so
    // just the file object is replaced and the variable keeps its stream.
    StreamRecord* held = fileNodeStream(node);
    for (int row = 0; row < 3; ++row) {
        PSObject* o = stdFileObjectOf(row);
        if (!o || !sameNode(*o, node))
            continue;
        *o = invalidFileObject;
        if (*StandardFileTable[row].stream == held && held)
            *StandardFileTable[row].stream = invalidStream;
    }
}

// Lets go of the node's stream: stream null, generation + 1.
StreamRecord* fileNodeLetGo(ArenaOffset node)
{
    FileNodeView* n = fileNodeAt(node);
    StreamRecord* s = fileNodeStream(node);
    handleRelease(n->streamHandle);
    n->streamHandle = 0;
    // This is what makes old objects stale: those made with generation 7 stop matching once the
    // node holds 8. The handle is released as well, so the slot can be taken by another stream.
    n->generation = std::uint16_t(n->generation + 1);
    return s;
}

// Closes the node's stream; the close procedure's answer.
int fileNodeCloseStream(ArenaOffset node)
{
    // The detach must come first, while the node still names its stream; otherwise a standard
    // stream variable would go on pointing at a stream that is about to be closed.
    fileNodeDetachStd(node);
    StreamRecord* s = fileNodeLetGo(node);
    return s ? s->streamClass->close(s) : 0;
}

void stdFileObjectRefresh(int row, StreamRecord* s, PSObject* out)
{
    // A standard object that is valid and already holds s is handed out again. If the stream
    // variable has since moved to another stream, the old object is closed with force and a new
    // one takes its place.
    PSObject* current = stdFileObjectOf(row);
    if (current && !objectIsNull(*current) && fileObjectValid(*current)) {
        if (fileNodeStream(current->value) == s) {
            *out = *current;
            return;
        }
        fileObjectClose(*current, true);
    }
    bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
    // The %stderr object is kept in a package global and not in the job, so its node is made in
    // global VM whatever space is current.
    if (row == 2)
        vmSelectSpace(true);
    PSObject made;
    // Making the object can raise, and the caller's allocation space has to be restored on that
    // way out too.
    ErrorFrame frame;
    if (frame.protect([&] { fileObjectFromStream(s, false, &made); })) {
        vmSelectSpace(wasGlobal);
        frame.reraise();
    }
    vmSelectSpace(wasGlobal);
    if (current)
        *current = made;
    *out = made;
}

// ---- The node hook -------------------------------------------------------------------

void fileNodeUnlink(ArenaOffset node)
{
    // Bit 7 of the flags tells which list the node was put on. Walking by link address lets the
    // head and an inner node be removed by the same assignment; a node found on neither walk is
    // fatal.
    ArenaOffset* head = listHeadOf((fileNodeAt(node)->flags & 0x80) != 0);
    for (ArenaOffset* link = head; link && *link; link = &fileNodeAt(*link)->next) {
        if (*link == node) {
            *link = fileNodeAt(node)->next;
            return;
        }
    }
    CantHappenForExport(kFatalFileNodeList);
}

void fileNodeHook(std::uint32_t, ArenaOffset node, int phase)
{
    // When a group ends, a blank job state takes the place of the real one, so the tests for rows
    // 0 and 1 below do not touch the running job's objects. The real pointer is put back before
    // the hook returns.
    JobState* savedJob = jobState;
    JobState scratch{};
    if (phase == kPhaseGroupEnds)
        jobState = &scratch;
    StreamRecord* s = fileNodeStream(node);
    if (s) {
        // The stop code is set for the time of the close only when no error is pending; a pending
        // code is left as it is and is not cleared afterwards.
        bool setStop = jobState && interpGetError() == 0;
        if (setStop)
            interpSetError(kStopCodeStop);
        bool onStd = false;
        for (int row = 0; row < 3; ++row) {
            PSObject* o = stdFileObjectOf(row);
            if (o && sameNode(*o, node))
                onStd = true;
        }
        // A shared stream that is still a standard file is finished if written, but not closed.
        // Everything else goes through the close procedure, whose answer is ignored here.
        if ((s->flags & kStreamShared) && onStd) {
            // Let go first: the standard stream variable keeps the stream.
            fileNodeLetGo(node);
            fileNodeDetachStd(node);
            streamClearErr(s);
            if (s->flags & kStreamWritable)
                s->streamClass->finish(s);
        } else {
            fileNodeCloseStream(node);
        }
        if (setStop)
            interpSetError(0);
    }
    jobState = savedJob;
    // Comes last, since the node stays a member of its list while the steps above work on it.
    fileNodeUnlink(node);
}

// ---- Skip-LF wrapper --------------------------------------------------------------

// Stands in a stream's class while a line ended with CR and an LF that may
// still come must be dropped.  Every procedure puts the wrapped class back
// first.
struct SkipLFClass {
    // Must stay the first member: the stream's class pointer points at procs, and skipLFUnwrap
    // casts that same address back to the whole wrapper.
    StreamClass procs;
    const StreamClass* wrapped;
};

// Frees the wrapper, so it works once and callers may use only the class it returns. The wrapped
// class goes back into the stream before any of its procedures run.
const StreamClass* skipLFUnwrap(StreamRecord* s)
{
    SkipLFClass* w = reinterpret_cast<SkipLFClass*>(const_cast<StreamClass*>(s->streamClass));
    const StreamClass* wrapped = w->wrapped;
    s->streamClass = wrapped;
    memFree(w);
    return wrapped;
}

int skipFill(StreamRecord* s)
{
    const StreamClass* c = skipLFUnwrap(s);
    int b = c->fill(s);
    // Only one LF is dropped. For LF then 'A' the caller gets 'A'; for 'A' alone, or -1 at the
    // end, it gets that answer unchanged.
    return b == '\n' ? streamGetc(s) : b;
}
int skipFlushAndPut(int b, StreamRecord* s) { return skipLFUnwrap(s)->flushAndPut(b, s); }
int skipReadItems(void* buffer, int size, int n, StreamRecord* s)
{
    const StreamClass* c = skipLFUnwrap(s);
    // One byte is read to see whether it is the LF; any other is given back so that the block read
    // starts with it. The class is then taken from the stream again, because that read may have
    // changed it.
    int b = streamGetc(s);
    if (b != '\n' && b != -1)
        c->ungetc(b, s);
    return s->streamClass->readItems(buffer, size, n, s);
}
int skipWriteItems(const void* buffer, int size, int n, StreamRecord* s)
{
    return skipLFUnwrap(s)->writeItems(buffer, size, n, s);
}
int skipUngetc(int b, StreamRecord* s) { return skipLFUnwrap(s)->ungetc(b, s); }
int skipFlushFile(StreamRecord* s) { return skipLFUnwrap(s)->flushFile(s); }
int skipClose(StreamRecord* s) { return skipLFUnwrap(s)->close(s); }
int skipAvailable(StreamRecord* s)
{
    // Asking for the count reads no LF, so the wrapper is kept and reinstalled. The wrapped class
    // is put in place during the call because its procedure works on the stream itself.
    SkipLFClass* w = reinterpret_cast<SkipLFClass*>(const_cast<StreamClass*>(s->streamClass));
    const StreamClass* wrapped = w->wrapped;
    s->streamClass = wrapped;
    int n = wrapped->bytesAvailable(s);
    // The wrapped class may have changed (a nested wrapper); follow it.
    w->wrapped = s->streamClass;
    w->procs.name = s->streamClass->name;
    s->streamClass = &w->procs;
    return n;
}
int skipReset(StreamRecord* s) { return skipLFUnwrap(s)->reset(s); }
int skipFinish(StreamRecord* s) { return skipLFUnwrap(s)->finish(s); }
int skipGetPosition(StreamRecord* s)
{
    const StreamClass* c = skipLFUnwrap(s);
    // The position reported lies after a pending LF. If the wrapped class says 10 and the next
    // byte is LF, the answer is 11; if it is another byte, the stream is moved back to 10. A
    // negative answer is returned without reading.
    int p = c->getPosition(s);
    if (p < 0)
        return p;
    int b = streamGetc(s);
    if (b == '\n')
        return s->streamClass->getPosition(s);
    s->streamClass->setPosition(s, p, 0);
    return p;
}
int skipSetPosition(StreamRecord* s, int offset, int whence)
{
    // Settles the pending LF first, so a move relative to the current place would start after it.
    // It also removes the wrapper, which is why the next line takes the class from the stream
    // afresh.
    skipGetPosition(s);
    return s->streamClass->setPosition(s, offset, whence);
}
const std::uint8_t* skipDirectData(StreamRecord* s, int position, int length)
{
    return skipLFUnwrap(s)->directData(s, position, length);
}

const StreamClass skipLFTemplate = {
    skipFill,      skipFlushAndPut, skipReadItems,   skipWriteItems, skipUngetc,
    skipFlushFile, skipClose,       skipAvailable,   skipReset,      skipFinish,
    skipSetPosition, skipGetPosition, skipDirectData, nullptr,
};

// ---- The scanner's and engine's file services ----------------------------------------

StreamRecord* scannerFileStream(const PSObject& file)
{
    // A file without read access is still accepted when it is the current file, so that a program
    // being run can be scanned.
    if (!objectReadable(file) && !fileIsCurrentFile(file))
        raiseInvalidAccess();
    return fileObjectStream(file);
}

void scannerFileCheck(const PSObject& file) { fileStreamCheck(file); }

void engineFileClose(const PSObject& file) { fileObjectClose(file, false); }

constexpr int kAccessWrite = 2;

void stringStreamFree(StreamRecord* s) { streamFree(s); }

void gcMarkOne(PSObject* object, void* node) { gcMarkPointer(static_cast<CollectorNode*>(node), object); }
void gcJobRoots(void*, CollectorNode* node) { jobStdFilesMark(gcMarkOne, node); }
void gcStdRoots(void*, CollectorNode* node) { stdFilesMark(gcMarkOne, node); }

}  // namespace

// ---- Nodes and objects --------------------------------------------------------------

StreamRecord* fileNodeStream(ArenaOffset node)
{
    std::uint32_t h = fileNodeAt(node)->streamHandle;
    if (h == 0)
        return nullptr;
    // A node without a stream has handle 0, so a nonzero handle that is out of range or names an
    // empty slot means the node or the table is damaged.
    if (h > streamHandles.size() || !streamHandles[h - 1])
        CantHappenForExport(kFatalStreamHandle);
    return streamHandles[h - 1];
}

StreamRecord* invalidFileStream() { return invalidStream; }

void fileObjectFromStream(StreamRecord* s, bool executable, PSObject* out)
{
    if (!s)
        s = invalidStream;
    ArenaOffset node = 0;
    // A shared stream has one node, whichever space it was made in, so both lists are searched and
    // the current space does not matter. A stream that is not shared skips this and takes a node
    // of its own.
    if (s->flags & kStreamShared) {
        for (ArenaOffset* head : {localListHead(), globalListHead()})
            for (ArenaOffset n = head ? *head : 0; n && !node; n = fileNodeAt(n)->next)
                if (fileNodeStream(n) == s)
                    node = n;
    }
    PSObject o = ObjectTemplates[kTemplateFile];
    if (!node) {
        int level = vmSpaceLevel(vm.currentSpace);
        ArenaOffset* head = listHeadOf(vmSpaceIsGlobal(vm.currentSpace));
        // A closed node is taken over only at the same save level. Its generation is kept: if the
        // close raised it from 3 to 4, the new object carries 4 and objects made with 3 remain
        // stale.
        for (ArenaOffset n = head ? *head : 0; n && !node; n = fileNodeAt(n)->next)
            if (fileNodeAt(n)->streamHandle == 0 && fileNodeAt(n)->saveLevel == level)
                node = n;
        if (!node) {
            PSObject made;
            vmAllocFile(&made);
            node = made.value;
            FileNodeView* v = fileNodeAt(node);
            v->saveLevel = std::uint8_t(level);
            if (head) {
                v->next = *head;
                *head = node;
            }
        }
        // Taken only once a node is certain, so an allocation that raises leaves no handle in use.
        fileNodeAt(node)->streamHandle = handleTake(s);
    }
    FileNodeView* v = fileNodeAt(node);
    o.value = node;
    objectSetSaveLevel(o, v->saveLevel);
    if (v->flags & 0x80)
        o.attr |= kAttrGlobal;
    std::uint16_t generation = v->generation;
    // One less than the node's generation, so the object is stale from the start: with the node at
    // 0 the object carries 65535. That is how invalidFileObject never passes fileObjectValid.
    if (s == invalidStream)
        generation = std::uint16_t(generation - 1);
    objectSetLength(o, generation);
    int access = 0;
    // An update stream gets both kinds of access, as it passes this test and the next one.
    if (s->flags & (kStreamReadable | kStreamUpdate))
        access |= kAccessReadExecute;
    if (s->flags & (kStreamWritable | kStreamUpdate))
        access |= kAccessWrite;
    objectSetAccess(o, access);
    if (executable)
        o.attr |= kAttrExecutable;
    *out = o;
}

bool fileObjectValid(const PSObject& file)
{
    // The zero test must come first, because the value 0 names no node that could be read.
    return file.value != 0 && objectLength(file) == fileNodeAt(file.value)->generation;
}

StreamRecord* fileObjectStream(const PSObject& file)
{
    StreamRecord* s = fileObjectValid(file) ? fileNodeStream(file.value) : nullptr;
    if (!s || s == invalidStream) {
        // Reads through the invalid stream change its count, so count and flags are put right each
        // time it is handed out.
        invalidStreamSettle();
        return invalidStream;
    }
    return s;
}

void fileRaiseIoError(StreamRecord* s)
{
    // Cleared before raising, so that the next operation on the file does not report the same
    // condition again.
    if (s != invalidStream)
        s->flags &= ~(kStreamHasError | kStreamAtEof);
    raisePSError(kErrCodeIoError);
}

void fileObjectClose(const PSObject& file, bool force)
{
    if (!fileObjectValid(file) || file.value == invalidFileObject.value)
        return;
    ArenaOffset node = file.value;
    StreamRecord* s = fileNodeStream(node);
    // A valid object without a usable stream has nothing to close, but its generation still goes
    // up so that its copies become stale.
    if (!s || s == invalidStream) {
        fileNodeLetGo(node);
        return;
    }
    if ((s->flags & kStreamShared) && !force) {
        // Let go first: the standard stream variable keeps the stream.
        fileNodeLetGo(node);
        fileNodeDetachStd(node);
        streamClearErr(s);
        if ((s->flags & kStreamWritable) && s->streamClass->finish(s) < 0)
            raisePSError(kErrCodeIoError);
        return;
    }
    // Read before the close, after which the record may be gone. A close that fails raises ioerror
    // only if the stream had no error beforehand.
    bool hadError = (s->flags & kStreamHasError) != 0;
    if (fileNodeCloseStream(node) == -1 && !hadError)
        raisePSError(kErrCodeIoError);
}

std::uint32_t fileStreamCheck(const PSObject& file)
{
    if (!fileObjectValid(file))
        return 0;
    StreamRecord* s = fileObjectStream(file);
    if (s == invalidStream)
        return 0;
    // The error bit is tested before the end bit, so a stream with both raises ioerror and is not
    // closed here.
    if (s->flags & kStreamHasError)
        fileRaiseIoError(s);
    if (s->flags & kStreamAtEof) {
        fileObjectClose(file, false);
        return 0;
    }
    return s->flags;
}

void currentFileObject(PSObject* out)
{
    std::int32_t depth = stackDepth(executionStack);
    for (std::int32_t i = 0; i < depth; ++i) {
        PSObject* o = stackIndex(executionStack, i);
        if (objectType(*o) == kTypeFile) {
            *out = *o;
            out->attr &= ~kAttrColour;
            return;
        }
    }
    // Being shared, the invalid stream is found on its existing node, so repeated calls with no
    // file on the stack do not make a new node each time.
    fileObjectFromStream(invalidStream, false, out);
}

bool fileIsCurrentFile(const PSObject& file)
{
    PSObject current;
    currentFileObject(&current);
    // The generation is compared as well as the node, since a node can be reused by a later file.
    return current.value == file.value && objectLength(current) == objectLength(file);
}

bool fileIsCryptStream(const PSObject& file)
{
    return cryptStreamNamed(fileObjectStream(file));
}

// ---- Opening by name ---------------------------------------------------------------------

StreamRecord* fileOpenByName(const char* name, const char* access)
{
    StreamRecord* s = fileDeviceOpen(name, access);
    if (!s)
        raisePSError(kErrCodeUndefinedFilename);
    return s;
}

void fileOpenObject(const PSObject& name, const char* access, PSObject* out)
{
    if (!objectReadable(name))
        raisePSError(kErrCodeInvalidAccess);
    std::uint32_t length = objectLength(name);
    // PostScript strings carry a length and no final zero, so the name is copied to the heap with
    // room for one; an empty name becomes "".
    char* text = static_cast<char*>(memAlloc(length + 1));
    if (!text)
        raisePSError(kErrCodeLimitCheck);
    if (length)
        std::memcpy(text, arenaAt<char>(name.value), length);
    text[length] = 0;
    // Declared outside the protected body so that the failure path can close a stream that was
    // opened but never got its file object.
    StreamRecord* opened = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            for (int row = 0; row < 3; ++row) {
                const StandardFileRow& r = StandardFileTable[row];
                if (std::strcmp(text, r.name) != 0)
                    continue;
                // Each standard name takes exactly one access text: "%stdin" with "w" raises
                // invalidfileaccess and does not go on to the devices.
                if (std::strcmp(access, r.access) != 0)
                    raisePSError(kErrCodeInvalidFileAccess);
                // With no stream in the variable, the name is tried on the file devices like any
                // other.
                if (*r.stream) {
                    stdFileObjectRefresh(row, *r.stream, out);
                    return;
                }
                break;
            }
            opened = fileOpenByName(text, access);
            fileObjectFromStream(opened, false, out);
        })) {
        memFree(text);
        if (opened)
            opened->streamClass->close(opened);
        frame.reraise();
    }
    memFree(text);
}

// ---- Strings, hexadecimal input, line ends ------------------------------------------------

StreamRecord* stringStreamOpen(std::uint32_t length, const std::uint8_t* bytes)
{
    StreamRecord* s = streamAlloc(&scanMemoryStreamClass, 0);
    if (!s)
        return nullptr;
    scanMemoryStreamInit(s, bytes, length & 0xFFFF);
    // The record came from the heap: its close frees it.
    s->classWord1 = reinterpret_cast<std::intptr_t>(&stringStreamFree);
    return s;
}

namespace {

int hexValue(int b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    return -1;
}

bool hexSkippable(int b)
{
    return b == 0 || b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// The next digit, or -1 at the end (or, strict, at a byte given back).
int hexNextDigit(StreamRecord* s, bool strict)
{
    for (;;) {
        int b = streamGetc(s);
        if (b < 0)
            return -1;
        int v = hexValue(b);
        if (v >= 0)
            return v;
        if (strict && !hexSkippable(b)) {
            // Giving the byte back leaves it as the next one the caller will read.
            s->streamClass->ungetc(b, s);
            return -1;
        }
    }
}

}  // namespace

std::int32_t streamReadHex(StreamRecord* s, std::uint8_t* destination, std::int32_t n, bool strict)
{
    std::int32_t made = 0;
    while (made < n) {
        // Pairs straight out of the buffer while it holds enough.
        while (s->count >= 4 && made < n) {
            int hi = hexValue(s->ptr[0]);
            int lo = hexValue(s->ptr[1]);
            // Nothing has been taken from the buffer yet, so hexNextDigit below meets the same
            // bytes and deals with the one that is not a digit.
            if (hi < 0 || lo < 0)
                break;
            destination[made++] = std::uint8_t(hi * 16 + lo);
            s->ptr += 2;
            s->count -= 2;
        }
        if (made >= n)
            break;
        int hi = hexNextDigit(s, strict);
        if (hi < 0)
            break;
        int lo = hexNextDigit(s, strict);
        // The digits 4 and A give 4 * 16 + 10 = 74; a last digit 7 with no partner gives 7 * 16 =
        // 112 and ends the read.
        destination[made++] = std::uint8_t(hi * 16 + (lo < 0 ? 0 : lo));
        if (lo < 0)
            break;
    }
    return made;
}

void readlineSkipLF(StreamRecord* s)
{
    // Reading is done only when a byte is known to be there; otherwise the check for LF is put off
    // by swapping in the wrapper.
    if (s->streamClass->bytesAvailable(s) > 0) {
        int b = streamGetc(s);
        if (b != '\n' && b != -1)
            s->streamClass->ungetc(b, s);
        return;
    }
    SkipLFClass* w = static_cast<SkipLFClass*>(memAlloc(sizeof(SkipLFClass)));
    if (!w)
        raisePSError(kErrCodeLimitCheck);
    w->procs = skipLFTemplate;
    // The wrapper carries the wrapped class's name, so code that looks at the name sees no
    // difference.
    w->procs.name = s->streamClass->name;
    w->wrapped = s->streamClass;
    s->streamClass = &w->procs;
}

// ---- Standard files ---------------------------------------------------------------------------

void jobStdFilesFromStreams()
{
    // Before stage 1 has made the invalid file object there is nothing a later close could put in
    // place of these two.
    if (objectIsNull(invalidFileObject) || !jobState)
        return;
    fileObjectFromStream(stdinStream, false, &jobState->stdinFile);
    fileObjectFromStream(stdoutStream, false, &jobState->stdoutFile);
}

void jobStdFilesClose()
{
    if (!jobState)
        return;
    // Works on copies, because closing overwrites the job's own fields with invalidFileObject.
    PSObject in = jobState->stdinFile, out = jobState->stdoutFile;
    if (objectType(in) == kTypeFile)
        fileObjectClose(in, true);
    if (objectType(out) == kTypeFile)
        fileObjectClose(out, true);
}

void jobStdFilesMark(void (*mark)(PSObject* object, void* data), void* data)
{
    if (!jobState)
        return;
    mark(&jobState->stdinFile, data);
    mark(&jobState->stdoutFile, data);
}

void stdFilesMark(void (*mark)(PSObject* object, void* data), void* data)
{
    mark(&stderrFileObject, data);
    mark(&invalidFileObject, data);
}

void filePackageInit(int stage)
{
    if (stage == 0) {
        invalidStream = static_cast<StreamRecord*>(memCallocOrReport(1, sizeof(StreamRecord)));
        invalidStream->streamClass = &invalidStreamClass;
        invalidStreamSettle();
        vmRecordTypeRegister(kTypeFile, fileNodeHook, 15);
        return;
    }
    if (stage == 1) {
        if (!stderrStream)
            CantHappenForExport(kFatalNoStderr);
        bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
        // Both objects are held in package globals, so their nodes go into global VM; the caller's
        // space is restored afterwards.
        vmSelectSpace(true);
        fileObjectFromStream(stderrStream, false, &stderrFileObject);
        fileObjectFromStream(invalidStream, false, &invalidFileObject);
        vmSelectSpace(wasGlobal);
        if (jobState) {
            // The job starts with stale files; jobStdFilesFromStreams replaces them with objects
            // over the real streams.
            jobState->stdinFile = invalidFileObject;
            jobState->stdoutFile = invalidFileObject;
        }
        gcRootProcAddLocal(gcJobRoots, nullptr);
        GCRootProcAddGlobal(gcStdRoots, nullptr);
        // The present hooks are fetched, three are replaced and the set is put back, which keeps
        // the others as they were.
        ScannerHooks scan = scannerHooks();
        scan.skipLF = readlineSkipLF;
        scan.fileStream = scannerFileStream;
        scan.fileCheck = scannerFileCheck;
        scannerHooksSet(scan);
    }
}

void fileEngineServicesFill(EngineServices& services)
{
    services.fileClose = engineFileClose;
    services.closeEexecCurrentFile = eexecCurrentFileClose;
    services.jobStdFilesMake = jobStdFilesFromStreams;
}

void filePackageReset()
{
    // The record went with the interpreter memory.
    invalidStream = nullptr;
    // The tables are emptied without closing the streams they name.
    streamHandles.clear();
    freeHandles.clear();
    stderrFileObject = NullObject;
    invalidFileObject = NullObject;
}
