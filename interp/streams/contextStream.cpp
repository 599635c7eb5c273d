// A context's "Ctx" streams: the input queue of host buffers and the output
// buffer the scheduler lends.
#include "interp/streams/contextStream.h"

#include "interp/error/error.h"
#include "interp/exec/execContext.h"
#include "interp/memory/heap.h"

namespace {

// Queue nodes no context uses any more; reused before new ones are made and
// never given back to the heap.
ContextQueueNode* freeNodes = nullptr;

ContextQueueNode* nodeTake()
{
    if (ContextQueueNode* n = freeNodes) {
        freeNodes = n->next;
        return n;
    }
    return static_cast<ContextQueueNode*>(memAllocOrReport(sizeof(ContextQueueNode)));
}

void nodePut(ContextQueueNode* n)
{
    n->next = freeNodes;
    freeNodes = n;
}

// A node holding one byte given back: its data is its own length word.
bool nodeInline(const ContextQueueNode* n) { return n->data == reinterpret_cast<const std::uint8_t*>(&n->length); }

std::int32_t nodeLength(const ContextQueueNode* n) { return nodeInline(n) ? 1 : n->length; }

bool nodeEndMark(const ContextQueueNode* n) { return !nodeInline(n) && n->length == 0; }

ContextInputQueue* queueOf(const StreamRecord* s) { return reinterpret_cast<ContextInputQueue*>(s->classWord0); }

ContextQueueNode* queueHead(const ContextInputQueue* q) { return q->tail ? q->tail->next : nullptr; }

// Links the node between the tail and the head: it becomes the new tail or
// the new head.
void queueLink(ContextInputQueue* q, ContextQueueNode* n, bool asTail)
{
    if (q->tail) {
        n->next = q->tail->next;
        q->tail->next = n;
    } else {
        n->next = n;
        asTail = true;
    }
    if (asTail)
        q->tail = n;
}

// Ends the head node: no node is current any more, the head leaves the
// queue, its host buffer goes back to the host and the node to the free
// list.
void headFinish(StreamRecord* s)
{
    s->base = s->ptr = nullptr;
    s->count = 0;
    ContextInputQueue* q = queueOf(s);
    ContextQueueNode* head = queueHead(q);
    if (!head)
        return;
    if (head == q->tail)
        q->tail = nullptr;
    else
        q->tail->next = head->next;
    if (!nodeInline(head) && head->data && q->release)
        q->release(contextCurrent(), const_cast<std::uint8_t*>(head->data), head->length);
    nodePut(head);
}

// ---- Input ----------------------------------------------------------------------------------
//
// While a node is current, count leaves out its last byte: that byte is
// always delivered by the fill, which then ends the node, so a host buffer
// goes back as soon as its last byte has been read.

int inputFill(StreamRecord* s)
{
    s->count = 0;
    if (s->flags & kStreamAtEof)
        return -1;
    if (!s->base) {
        ContextInputQueue* q = queueOf(s);
        while (!q->tail)
            contextWait(kSchedWaitInput);
        ContextQueueNode* head = queueHead(q);
        std::int32_t length = nodeLength(head);
        if (length == 0) {
            s->flags |= kStreamAtEof;
            headFinish(s);
            return -1;
        }
        s->base = s->ptr = const_cast<std::uint8_t*>(head->data);
        s->count = length - 2;
        if (s->count >= 0)
            return *s->ptr++;
        s->count = 0; // a single byte: it is the last one
    }
    int byte = *s->ptr;
    headFinish(s);
    return byte;
}

int inputUngetc(int byte, StreamRecord* s)
{
    if (byte < 0)
        return -1;
    if (s->ptr > s->base) {
        // The host's buffer is never written: the byte already there comes
        // back.
        --s->ptr;
        ++s->count;
        return *s->ptr;
    }
    // A node of its own ahead of the rest holds the byte.  A node that was
    // current stood at its start, so it is read again from there.
    ContextQueueNode* n = nodeTake();
    n->length = 0;
    n->data = reinterpret_cast<const std::uint8_t*>(&n->length);
    queueLink(queueOf(s), n, false);
    s->base = s->ptr = reinterpret_cast<std::uint8_t*>(&n->length);
    *s->ptr = static_cast<std::uint8_t>(byte);
    s->count = 0;
    return byte & 0xFF;
}

int inputFlushFile(StreamRecord* s)
{
    for (;;) {
        if (s->count > 0) {
            s->ptr += s->count;
            s->count = 0;
        }
        if (streamGetc(s) < 0)
            return 0;
    }
}

int inputAvailable(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    ContextInputQueue* q = queueOf(s);
    ContextQueueNode* head = queueHead(q);
    std::int32_t n = 0;
    for (ContextQueueNode* p = head; p; p = p == q->tail ? nullptr : p->next)
        n += nodeLength(p);
    if (s->base && head)
        n += s->count + 1 - nodeLength(head);
    return n;
}

int inputReset(StreamRecord* s)
{
    s->base = s->ptr = nullptr;
    s->count = 0;
    while (queueOf(s)->tail)
        headFinish(s);
    s->flags &= ~kStreamHasError;
    return 0;
}

int inputClose(StreamRecord* s)
{
    inputReset(s);
    if (ExecContext* c = contextCurrent(); c && c->input == s)
        c->input = nullptr;
    memFree(queueOf(s));
    streamFree(s);
    return 0;
}

// ---- Output ---------------------------------------------------------------------------------

int outputFlushAndPut(int byte, StreamRecord* s)
{
    while (s->count <= 0) {
        // A closed stream is lent no buffer any more: waiting would never end.
        if (s->flags & kStreamHasError) {
            s->count = 0;
            return -1;
        }
        contextWait(kSchedOutput);
    }
    *s->ptr++ = static_cast<std::uint8_t>(byte);
    --s->count;
    return byte & 0xFF;
}

int outputFlushFile(StreamRecord* s)
{
    if (s->base && s->ptr > s->base)
        contextWait(kSchedOutputLast);
    return 0;
}

int outputReset(StreamRecord* s)
{
    if (s->base) {
        s->count += std::int32_t(s->ptr - s->base);
        s->ptr = s->base;
    }
    s->flags &= ~kStreamHasError;
    return 0;
}

// The end of the job's output: the scheduler tells the host and clears the
// mark.
int outputFinish(StreamRecord* s)
{
    if (!(s->flags & kStreamShared))
        return -1;
    outputFlushFile(s);
    s->flags |= kStreamAtEof;
    while (s->flags & kStreamAtEof)
        contextWait(kSchedOutput);
    return 0;
}

int outputClose(StreamRecord* s)
{
    s->count = 0;
    s->flags |= kStreamHasError;
    while (s->base)
        contextWait(kSchedOutputLast);
    if (ExecContext* c = contextCurrent(); c && c->output == s)
        c->output = nullptr;
    streamFree(s);
    return 0;
}

} // namespace

const StreamClass contextInputClass = {
    inputFill,
    streamProcUnsupported,
    streamReadItems,
    streamProcNothing,
    inputUngetc,
    inputFlushFile,
    inputClose,
    inputAvailable,
    inputReset,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcNothing,
    "Ctx",
};

const StreamClass contextOutputClass = {
    streamProcUnsupported,
    outputFlushAndPut,
    streamProcNothing,
    streamWriteItems,
    streamProcUnsupported,
    outputFlushFile,
    outputClose,
    streamProcUnsupported,
    outputReset,
    outputFinish,
    streamProcUnsupported,
    streamProcUnsupported,
    streamProcNothing,
    "Ctx",
};

int contextStreamsCreate(StreamRecord** input, StreamRecord** output, HostBufferRelease release, int shared)
{
    *input = *output = nullptr;
    StreamRecord* in = streamAlloc(&contextInputClass, 0);
    if (!in)
        return 0;
    StreamRecord* out = streamAlloc(&contextOutputClass, 0);
    if (!out) {
        streamFree(in);
        return 0;
    }
    auto* q = static_cast<ContextInputQueue*>(memAllocOrReport(sizeof(ContextInputQueue)));
    q->release = release;
    q->tail = nullptr;
    std::uint32_t sharedFlag = shared ? kStreamShared : 0;
    in->flags = kStreamReadable | sharedFlag;
    in->classWord0 = reinterpret_cast<std::intptr_t>(q);
    out->flags = kStreamWritable | sharedFlag;
    *input = in;
    *output = out;
    return 1;
}

int contextStreamFeed(ExecContext* context, void* data, std::int32_t length)
{
    StreamRecord* s = context->input;
    if (!s)
        return -1;
    if (length < 0)
        CantHappenForExport(kFatalCtxFeedLength);
    ContextInputQueue* q = queueOf(s);
    if (length == 0 && !(s->flags & kStreamShared) &&
        ((s->flags & kStreamAtEof) || (q->tail && nodeEndMark(q->tail))))
        return -2;
    ContextQueueNode* n = nodeTake();
    n->data = static_cast<const std::uint8_t*>(data);
    n->length = length;
    queueLink(q, n, true);
    return 0;
}

int contextOutputBufferSet(ExecContext* context, char* buffer, std::int32_t size)
{
    if (size <= 0)
        CantHappenForExport(kFatalCtxLendSize);
    StreamRecord* s = context->output;
    if (!s || (s->flags & kStreamHasError))
        return -1;
    if (s->base)
        return -3;
    s->base = s->ptr = reinterpret_cast<std::uint8_t*>(buffer);
    s->count = size;
    return 0;
}

int contextOutputBufferTake(ExecContext* context, char** buffer)
{
    StreamRecord* s = context->output;
    *buffer = nullptr;
    if (!s)
        return -1;
    *buffer = reinterpret_cast<char*>(s->base);
    if (!s->base)
        return 0;
    std::int32_t written = std::int32_t(s->ptr - s->base);
    s->base = s->ptr = nullptr;
    s->count = 0;
    if (s->flags & kStreamAtEof) {
        if (written != 0)
            CantHappenForExport(kFatalCtxEndWithBytes);
        s->flags &= ~kStreamAtEof;
        return -2;
    }
    return written;
}

void contextStreamsInstall()
{
    SchedulerStreamOps ops;
    ops.feed = contextStreamFeed;
    ops.outputBufferSet = contextOutputBufferSet;
    ops.outputBufferTake = contextOutputBufferTake;
    ops.streamsCreate = contextStreamsCreate;
    schedulerStreamOpsSet(ops);
}

void contextStreamsReset() { freeNodes = nullptr; }
