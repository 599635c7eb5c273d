// The line editor, its "LineEdit" stream class and its two devices.
#include "interp/streams/lineEdit.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/scanner.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/contextStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"

namespace {

constexpr int kBEL = 7;
constexpr int kBS = 8;
constexpr int kTab = 9;
constexpr int kLF = 10;
constexpr int kCR = 13;
constexpr int kDC2 = 18; // show the current line again
constexpr int kNAK = 21; // erase the current line
constexpr int kDEL = 127;

// ---- The text: a chain of blocks ---------------------------------------------------------
//
// classWord0 is the first block, classWord1 the current one; base is the
// current block's data, ptr and count the rest of it.  While text is being
// collected the current block is the last one and ptr stands at its end.

LineEditBlock* firstBlock(const StreamRecord* s) { return reinterpret_cast<LineEditBlock*>(s->classWord0); }
LineEditBlock* currentBlock(const StreamRecord* s) { return reinterpret_cast<LineEditBlock*>(s->classWord1); }

// Keeps ptr - base + count equal to the block's used, so `at` must lie between 0 and used. The
// end-of-data flag is left alone; callers that move backwards clear it themselves.
void blockSelect(StreamRecord* s, LineEditBlock* b, std::int32_t at)
{
    s->classWord1 = reinterpret_cast<std::intptr_t>(b);
    s->base = b->data;
    s->ptr = b->data + at;
    s->count = b->used - at;
}

LineEditBlock* blockNew(LineEditBlock* previous)
{
    auto* b = static_cast<LineEditBlock*>(vmAllocOrLimit(1, sizeof(LineEditBlock)));
    b->previous = previous;
    if (previous)
        previous->next = b;
    return b;
}

// Leaves b itself in place as the new last block. Each next pointer is read before its block is
// freed.
void blocksFreeAfter(LineEditBlock* b)
{
    LineEditBlock* next = b->next;
    b->next = nullptr;
    while (next) {
        LineEditBlock* after = next->next;
        vmFree(next);
        next = after;
    }
}

void lineEditRewind(StreamRecord* s)
{
    blockSelect(s, firstBlock(s), 0);
    s->flags &= ~kStreamAtEof;
}

// Back to collecting: the end of the last block.
void collectAtEnd(StreamRecord* s)
{
    // Starting from the current block is enough, since the last block can only be this one or a
    // later one.
    LineEditBlock* b = currentBlock(s);
    while (b->next)
        b = b->next;
    blockSelect(s, b, b->used);
    s->flags &= ~kStreamAtEof;
}

// The stream must stand at the end of the last block, as collectAtEnd and collectCut leave it: a
// full block gets its successor linked through next, and any blocks already there would be lost.
void collectAppend(StreamRecord* s, int byte)
{
    LineEditBlock* b = currentBlock(s);
    if (b->used == kLineBlockBytes) {
        b = blockNew(b);
        blockSelect(s, b, 0);
    }
    b->data[b->used++] = static_cast<std::uint8_t>(byte);
    s->ptr = b->data + b->used;
    s->count = 0;
}

// The text ends where the stream stands.
void collectCut(StreamRecord* s)
{
    // With ptr 5 bytes past base in a block holding 8, used becomes 5 and later blocks go. A cut
    // at the very start of a block leaves it in the chain with used 0, so the walks elsewhere must
    // cope with empty blocks.
    LineEditBlock* b = currentBlock(s);
    b->used = std::int32_t(s->ptr - s->base);
    blocksFreeAfter(b);
    s->count = 0;
}

bool collectEmpty(const StreamRecord* s)
{
    for (const LineEditBlock* b = firstBlock(s); b; b = b->next)
        if (b->used > 0)
            return false;
    return true;
}

// ---- Stream procedures ----------------------------------------------------------------------

int lineEditFill(StreamRecord* s)
{
    // Reached once the current block is read out. Empty blocks are passed over; the first byte
    // found is the return value, so the block is selected at 1 and not at 0.
    LineEditBlock* b = currentBlock(s);
    while (b->next) {
        b = b->next;
        if (b->used > 0) {
            blockSelect(s, b, 1);
            return b->data[0];
        }
    }
    blockSelect(s, b, b->used);
    s->flags |= kStreamAtEof;
    return -1;
}

// Steps back one byte, across blocks; the byte there, or -1 at the start.
int lineEditUngetc(int byte, StreamRecord* s)
{
    // Only the sign of the argument matters; the text is not changed by it. The editor passes 0
    // simply to step back.
    if (byte < 0)
        return -1;
    LineEditBlock* b = currentBlock(s);
    // A loop, because the previous block may be empty: selected at its end, ptr again equals base
    // and one more step back is needed.
    while (s->ptr == s->base) {
        if (!b->previous)
            return -1;
        b = b->previous;
        blockSelect(s, b, b->used);
    }
    --s->ptr;
    ++s->count;
    s->flags &= ~kStreamAtEof;
    return *s->ptr;
}

// Each round drops what is left of the current block, so the next read must go through
// lineEditFill to a later block. The byte that read returns is dropped too, and -1 ends the loop
// at the end of the text.
int lineEditFlushFile(StreamRecord* s)
{
    for (;;) {
        s->ptr += s->count;
        s->count = 0;
        if (streamGetc(s) < 0)
            return 0;
    }
}

int lineEditAvailable(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    // With 3 bytes left in the current block and 5 in the next, the answer is 8.
    std::int32_t n = s->count;
    for (const LineEditBlock* b = currentBlock(s)->next; b; b = b->next)
        n += b->used;
    return n;
}

int lineEditClose(StreamRecord* s)
{
    // classWord0 is still null if the first block could not be had, and then only the record is
    // freed.
    if (LineEditBlock* first = firstBlock(s)) {
        blocksFreeAfter(first);
        vmFree(first);
    }
    streamFree(s);
    return 0;
}

// ---- Editing --------------------------------------------------------------------------------

// Shown as two characters, "^" and the byte + 64.
bool shownAsTwo(int byte) { return byte < 32 && byte != kLF && byte != kTab; }

// Edits the text stream and mirrors each change on the echo stream. Between keystrokes the text
// stands at its end; methods that step back or read through it must return it there, by collectCut
// or collectAtEnd, before the next append.
struct Editor {
    StreamRecord* text;
    StreamRecord* echo;
    bool echoOn;

    void put(int byte) const
    {
        if (echoOn)
            streamPutc(byte, echo);
    }

    void show(int byte) const
    {
        // Byte 3 comes out as '^' and 67, which is "^C".
        if (shownAsTwo(byte)) {
            put('^');
            put(byte + 64);
        } else {
            put(byte);
        }
    }

    void eraseShown(int byte) const
    {
        // Backspace, blank, backspace wipes one position and leaves the cursor on it; a byte shown
        // as "^C" needs this twice.
        for (int i = shownAsTwo(byte) ? 2 : 1; i > 0; --i) {
            put(kBS);
            put(' ');
            put(kBS);
        }
    }

    // Steps back to just after the last LF of the text (or its start).
    void lineStart() const
    {
        for (int byte; (byte = lineEditUngetc(0, text)) >= 0;) {
            if (byte == kLF) {
                // The step back went over the LF itself; reading it again leaves the stream just
                // behind it.
                streamGetc(text);
                return;
            }
        }
    }

    // A new line on the screen with the current line of text on it.
    void showLine() const
    {
        if (!echoOn)
            return;
        lineStart();
        put(kLF);
        for (int byte; (byte = streamGetc(text)) >= 0;)
            show(byte);
        // Reading to the end has set the end-of-data flag, which must be cleared before collecting
        // goes on.
        collectAtEnd(text);
    }

    void eraseOne() const
    {
        // The step back leaves the stream in front of the last byte, so the cut removes exactly
        // that one. With nothing left to erase, the bell sounds and the text stays as it is.
        int byte = lineEditUngetc(0, text);
        if (byte < 0) {
            put(kBEL);
            return;
        }
        collectCut(text);
        // A line break can't be wiped with backspaces. Erasing the LF of "ab" LF makes "ab" the
        // current line again, so it is shown afresh on a new screen line.
        if (byte == kLF)
            showLine();
        else
            eraseShown(byte);
    }

    // Earlier lines survive: the walk stops behind the last LF, and one cut then drops everything
    // after it. Directly after an LF there is nothing to erase.
    void eraseLine() const
    {
        for (int byte; (byte = lineEditUngetc(0, text)) >= 0;) {
            if (byte == kLF) {
                streamGetc(text);
                break;
            }
            eraseShown(byte);
        }
        collectCut(text);
    }

    // Whether the text collected so far completes what the mode asks for.
    bool complete(int mode) const
    {
        // Asked only after an LF was appended, so a line is already there.
        if (mode == kLineEditLine)
            return true;
        // The scan covers the whole text from its first byte, not just the newest line, and moves
        // the stream; collectAtEnd puts it back for the next append.
        lineEditRewind(text);
        bool done = scannerStateLoop(text);
        collectAtEnd(text);
        return done;
    }

    // Collects until done: true, or false at end of data with nothing typed.
    bool collect(StreamRecord* input, int mode) const
    {
        for (;;) {
            // Flushed before every read, so that what was typed is visible while the input waits.
            if (echoOn)
                echo->streamClass->flushFile(echo);
            int byte = streamGetc(input);
            // In the cases below, `continue` goes on to the next byte without storing this one,
            // while `break` leaves only the switch and lets the byte be appended.
            switch (byte) {
            case -1:
                if (input->flags & kStreamHasError)
                    fileRaiseIoError(input);
                // Text without a final LF still counts: "abc" followed by end of data gives true.
                return !collectEmpty(text);
            case kDEL:
            case kBS:
                eraseOne();
                continue;
            case kNAK:
                eraseLine();
                continue;
            case kDC2:
                collectCut(text);
                showLine();
                continue;
            case kCR:
                // Stored as LF, the one line end that lineStart, eraseLine and the completion test
                // look for.
                byte = kLF;
                break;
            default:
                break;
            }
            // Appended before complete is asked, since the scan has to see this LF as well.
            collectAppend(text, byte);
            show(byte);
            if (byte == kLF && complete(mode))
                return true;
        }
    }
};

// ---- Devices --------------------------------------------------------------------------------

[[noreturn]] void raiseNoFile() { raisePSError(kErrCodeUndefinedFilename); }

// Shared by both devices. Only opening does real work; the procedures that would need an actual
// file or medium raise undefinedfilename.
const FileDeviceProcs lineEditDeviceProcs = {
    [](FileSystemDevice*, const char*) { return 0; },
    nullptr,
    lineEditOpen,
    [](FileSystemDevice*, const char*) { raiseNoFile(); },
    [](FileSystemDevice*, const char*, const char*) { raiseNoFile(); },
    [](FileSystemDevice*, const char*, FileDeviceStatus*) { raiseNoFile(); },
    [](FileSystemDevice*, const char*, FileEnumerateProc, void*) -> int { raiseNoFile(); },
    [](FileSystemDevice*, std::int32_t out[2]) { out[0] = out[1] = 0; },
    [](FileSystemDevice*, std::int32_t, std::int32_t) { raiseNoFile(); },
    [](FileSystemDevice*) { raiseNoFile(); },
    [](FileSystemDevice*) { raiseNoFile(); },
};

// The name pointer is stored as it is, so the string must outlive the device. words[0] carries the
// mode to lineEditOpen, the only thing besides the name in which the two devices differ.
void lineEditDeviceCreate(const char* name, int mode)
{
    auto* d = static_cast<FileSystemDevice*>(memCallocOrReport(1, sizeof(FileSystemDevice)));
    d->name = name;
    d->flags = kDeviceMounted;
    d->priority = 0;
    d->words[0] = mode;
    d->procs = &lineEditDeviceProcs;
    deviceInsert(d);
}

} // namespace

// Serves reading the finished text; bytes get in through collectAppend, which writes to the blocks
// directly.
const StreamClass lineEditClass = {
    lineEditFill,
    streamProcUnsupported,
    streamReadItems,
    streamProcNothing,
    lineEditUngetc,
    lineEditFlushFile,
    lineEditClose,
    lineEditAvailable,
    lineEditFlushFile,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcNothing,
    "LineEdit",
};

// Null means the input ended with nothing typed. Otherwise the caller owns the returned stream,
// and closing it frees the blocks.
StreamRecord* lineEditRead(StreamRecord* input, StreamRecord* echo, int mode)
{
    StreamRecord* s = streamAlloc(&lineEditClass, 0);
    if (!s)
        raiseLimitCheck();
    s->flags = kStreamReadable;
    bool typed = false;
    ErrorFrame frame;
    // Allocation, input errors and the scan can all raise in here; the frame frees the collected
    // text before passing the error on.
    if (frame.protect([&] {
            LineEditBlock* first = blockNew(nullptr);
            s->classWord0 = reinterpret_cast<std::intptr_t>(first);
            blockSelect(s, first, 0);
            Editor editor{s, echo, jobState && jobState->echo != 0};
            typed = editor.collect(input, mode);
            // collect flushes only ahead of a read, so the echo of the last LF would otherwise
            // stay in the buffer.
            if (typed && editor.echoOn)
                echo->streamClass->flushFile(echo);
        })) {
        lineEditClose(s);
        frame.reraise();
    }
    if (!typed) {
        lineEditClose(s);
        return nullptr;
    }
    // Collecting ends at the end of the text; the reader must begin at its first byte.
    lineEditRewind(s);
    return s;
}

StreamRecord* lineEditOpen(FileSystemDevice* device, const char*, const char* access)
{
    if (std::strcmp(access, "r") != 0)
        raisePSError(kErrCodeInvalidFileAccess);
    // Local copies, so the checks after the read concern the same two files that were used for it.
    PSObject in = jobState->stdinFile;
    PSObject out = jobState->stdoutFile;
    StreamRecord* s = lineEditRead(fileObjectStream(in), fileObjectStream(out), int(device->words[0]));
    ErrorFrame frame;
    // If a check raises, the finished text has no owner yet and must be closed here; s may be null
    // when nothing was typed.
    if (frame.protect([&] {
            fileStreamCheck(in);
            fileStreamCheck(out);
        })) {
        if (s)
            lineEditClose(s);
        frame.reraise();
    }
    return s;
}

// lineEditRead looks at this setting once, when it sets up its Editor, so a change takes effect
// with the next read.
void echoOp()
{
    std::int32_t value = opStackPopBool() ? 1 : 0;
    saveLevelChangeLog(&jobState->echo, &value, sizeof value, nullptr);
}

void lineEditPackageInit(int stage)
{
    if (stage == 0) {
        contextStreamsReset();
        contextStreamsInstall();
        lineEditDeviceCreate("lineedit", kLineEditLine);
        lineEditDeviceCreate("statementedit", kLineEditStatement);
        return;
    }
    // The operator belongs with the standard files: none without an error
    // stream (an image being built).
    if (stage == 1 && stderrStream)
        operatorRegister("echo", echoOp);
}
