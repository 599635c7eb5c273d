// The error stream.
#include "interp/streams/errorStream.h"

#include "interp/exec/execContext.h"
#include "interp/exec/scheduler.h"
#include "interp/memory/heap.h"

namespace {

// Collects error text in one fixed buffer and hands it to a host procedure. A put that finds no
// room loops in waitForHost, which blocks the running context or, when none can wait, drains at
// once. Either way progress depends on errorStreamDrain emptying the buffer. Finish uses the
// at-end flag as its signal: it raises the flag and waits until a drain lowers it.
ErrorTextProc directDrain = nullptr;

// Gives the processor up until the host has drained the buffer; without a
// context that can wait, drains it here.
void waitForHost(StreamRecord* s)
{
    ExecContext* c = contextCurrent();
    if (c && c->block) {
        contextWait(kSchedHostWait);
        return;
    }
    errorStreamDrain(s, directDrain);
}

int errorFlushFile(StreamRecord* s)
{
    if (s->ptr > s->base)
        waitForHost(s);
    return 0;
}

int errorFlushAndPut(int byte, StreamRecord* s)
{
    // Tested again after each wait, since waking up does not by itself prove that there is room.
    while (s->count <= 0)
        waitForHost(s);
    *s->ptr++ = std::uint8_t(byte);
    --s->count;
    return byte & 0xFF;
}

int errorReset(StreamRecord* s)
{
    // Unsent text is dropped and its space returned to count: with 24 bytes buffered and count
    // 1000, count is 1024 again.
    s->count += std::int32_t(s->ptr - s->base);
    s->ptr = s->base;
    s->flags &= ~kStreamHasError;
    return 0;
}

int errorFinish(StreamRecord* s)
{
    if (!(s->flags & kStreamShared))
        return -1;
    errorFlushFile(s);
    // Set after the flush, because a drain during the flush would clear it too early.
    s->flags |= kStreamAtEof;
    while (s->flags & kStreamAtEof)
        waitForHost(s);
    return 0;
}

const StreamClass errorClass = {
    streamProcUnsupported, errorFlushAndPut, streamProcNothing, streamWriteItems, streamProcUnsupported,
    errorFlushFile, errorFlushFile, streamProcUnsupported, errorReset, errorFinish, streamProcUnsupported,
    streamProcUnsupported, streamProcNothing, "Error",
};

} // namespace

StreamRecord* errorStreamCreate()
{
    auto* s = static_cast<StreamRecord*>(memCalloc(1, sizeof(StreamRecord)));
    if (!s)
        return nullptr;
    s->base = static_cast<std::uint8_t*>(memAllocOrReport(kErrorStreamBuffer));
    s->ptr = s->base;
    s->count = kErrorStreamBuffer;
    s->flags = kStreamWritable | kStreamShared;
    s->streamClass = &errorClass;
    return s;
}

bool streamIsErrorStream(const StreamRecord* s) { return s && s->streamClass == &errorClass; }

void errorStreamDrain(StreamRecord* s, ErrorTextProc pass)
{
    // The length must be taken before ptr moves back; the bytes stay at base for pass to read.
    std::size_t n = std::size_t(s->ptr - s->base);
    s->ptr = s->base;
    s->count = kErrorStreamBuffer;
    s->flags &= ~kStreamAtEof;
    if (pass && n)
        pass(reinterpret_cast<const char*>(s->base), n);
}

void errorStreamDirectDrainSet(ErrorTextProc pass) { directDrain = pass; }
