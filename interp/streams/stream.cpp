#include "interp/streams/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "interp/memory/heap.h"
#include "interp/streams/openFiles.h"

ListNode streamList = {&streamList, &streamList};
StreamRecord* stdinStream = nullptr;
StreamRecord* stdoutStream = nullptr;
StreamRecord* stderrStream = nullptr;

namespace {

// The kept-open files table is this library's own; a test may take it away.
StreamListHooks listHooks{openFilesCreate, openFilesCloseAll};

// A record made by streamAlloc sits just past its list node.
ListNode* nodeOf(StreamRecord* s)
{
    return reinterpret_cast<ListNode*>(s) - 1;
}

StreamRecord* streamOf(ListNode* node)
{
    return reinterpret_cast<StreamRecord*>(node + 1);
}

}  // namespace

static_assert(sizeof(ListNode) % 8 == 0 && sizeof(StreamRecord) % 8 == 0,
              "class data must stay 8-byte aligned");

const StreamClass streamClosedClass = {
    streamProcUnsupported, streamProcUnsupported, streamProcNothing,     streamProcNothing,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "Closed",
};

// ---- Records and the list ------------------------------------------------------

StreamRecord* streamAlloc(const StreamClass* streamClass, std::int32_t classDataSize)
{
    if (classDataSize < 0)
        return nullptr;
    constexpr std::uint32_t kHead = sizeof(ListNode) + sizeof(StreamRecord);
    if (std::uint32_t(classDataSize) > 0xFFFFFFFFu - kHead)
        return nullptr;
    auto* node = static_cast<ListNode*>(memCalloc(1, kHead + std::uint32_t(classDataSize)));
    if (!node)
        return nullptr;
    listInsertBefore(&streamList, node);
    StreamRecord* s = streamOf(node);
    s->streamClass = streamClass;
    return s;
}

void streamFree(StreamRecord* s)
{
    ListNode* node = nodeOf(s);
    // A record that streamsCloseAll had to unlink is no longer on the list.
    if (node->next)
        listRemove(node);
    *s = StreamRecord{};
    s->streamClass = &streamClosedClass;
    memFree(node);
}

StreamListHooks streamListHooksSet(const StreamListHooks& hooks)
{
    return std::exchange(listHooks, hooks);
}

void streamListInit()
{
    listInit(&streamList);
    stdinStream = stdoutStream = stderrStream = nullptr;
    if (listHooks.openFilesCreate)
        listHooks.openFilesCreate();
}

void streamsCloseAll()
{
    if (listHooks.openFilesEmpty)
        listHooks.openFilesEmpty();
    // Newest first: a stream's source or target is older than the stream,
    // so a filter ends its data into a target still open, and the close of
    // a stream that closes its own source finds that source still there.
    while (!listEmpty(&streamList)) {
        ListNode* last = streamList.previous;
        StreamRecord* s = streamOf(last);
        s->streamClass->close(s);
        if (streamList.previous == last)
            listRemove(last);
    }
    // The standard streams were on the list: nothing may name them now (a
    // later start would make file objects over the freed records).
    stdinStream = stdoutStream = stderrStream = nullptr;
}

void streamClearErr(StreamRecord* s)
{
    s->flags &= ~(kStreamHasError | kStreamAtEof);
}

// ---- Generic procedures ------------------------------------------------------------

int streamReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int64_t wanted = std::int64_t(itemSize) * itemCount;
    std::int64_t n = wanted;
    while (n > 0) {
        if (s->count > 0) {
            std::int32_t run = std::int32_t(std::min<std::int64_t>(n, s->count));
            std::memcpy(out, s->ptr, std::size_t(run));
            out += run;
            s->ptr += run;
            s->count -= run;
            n -= run;
        } else {
            s->count = -1;
            int c = s->streamClass->fill(s);
            if (c == -1)
                return itemCount - int((n + itemSize - 1) / itemSize);
            *out++ = static_cast<std::uint8_t>(c);
            --n;
        }
    }
    return itemCount;
}

int streamWriteItems(const void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::int64_t n = std::int64_t(itemSize) * itemCount;
    while (n > 0) {
        if (s->count > 0) {
            std::int32_t run = std::int32_t(std::min<std::int64_t>(n, s->count));
            std::memcpy(s->ptr, in, std::size_t(run));
            in += run;
            s->ptr += run;
            s->count -= run;
            n -= run;
        } else {
            s->count = -1;
            if (s->streamClass->flushAndPut(*in, s) == -1)
                return itemCount - int((n + itemSize - 1) / itemSize);
            ++in;
            --n;
        }
    }
    return itemCount;
}

int streamUngetc(int byte, StreamRecord* s)
{
    if (byte == -1 || !s->base)
        return -1;
    const auto b = static_cast<std::uint8_t>(byte);
    if ((s->flags & kStreamReadable) && s->ptr > s->base) {
        --s->ptr;
        ++s->count;
    } else if (s->ptr == s->base && s->count == 0) {
        s->count = 1;
    } else {
        return -1;
    }
    // The buffer may be a string the stream must not change: write only
    // when the byte differs.
    if (*s->ptr != b)
        *s->ptr = b;
    s->flags &= ~kStreamAtEof;
    return b;
}

int streamFlushFile(StreamRecord* s)
{
    if (s->flags & kStreamWritable) {
        if (s->streamClass->flushAndPut(0, s) == -1)
            return -1;
        // Take the dummy byte back.
        ++s->count;
        --s->ptr;
        return 0;
    }
    if (!(s->flags & kStreamReadable))
        return -1;
    while (streamGetc(s) != -1) {
        s->ptr += s->count;
        s->count = 0;
    }
    return (s->flags & kStreamHasError) ? -1 : 0;
}

int streamFlushAndPut(int byte, StreamRecord* s)
{
    if (s->streamClass->flushFile(s) == -1 || s->count <= 0)
        return -1;
    *s->ptr++ = static_cast<std::uint8_t>(byte);
    --s->count;
    return byte & 0xFF;
}

int streamPutUnbuffered(int byte, StreamRecord* s)
{
    *s->ptr++ = static_cast<std::uint8_t>(byte);
    if (s->streamClass->flushFile(s) == -1)
        return -1;
    return byte & 0xFF;
}

int streamCloseGeneric(StreamRecord* s)
{
    int result = 0;
    if (s->flags & kStreamWritable) {
        result = s->streamClass->flushFile(s);
        if (s->streamClass->finish(s) == -1)
            result = -1;
    }
    streamFree(s);
    return result;
}

int streamAvailGeneric(StreamRecord* s)
{
    return s->count > 0 ? s->count : -1;
}

// ---- Bit-level access ------------------------------------------------------------

namespace {

void shiftIn(BitBuffer* b, int byte)
{
    b->bits = (b->bits << 8) | std::uint32_t(byte);
    b->bitCount += 8;
}

}  // namespace

int bitRead(int n, BitBuffer* b)
{
    if (n < 0 || n > 24)
        return -1;
    while (b->bitCount < n) {
        int c = streamGetc(b->stream);
        if (c == -1)
            return -1;
        shiftIn(b, c);
    }
    b->bitCount -= n;
    return int((b->bits >> b->bitCount) & ((1u << n) - 1));
}

int bitReadEnsure(BitBuffer* b, int n)
{
    StreamRecord* s = b->stream;
    while (b->bitCount < n && b->bitCount <= 24) {
        if (s->count <= 0 && s->streamClass->bytesAvailable(s) == 0)
            break;
        int c = streamGetc(s);
        if (c == -1)
            break;
        shiftIn(b, c);
    }
    return b->bitCount < n ? 1 : 0;
}

void bitWriteFlushBytes(BitBuffer* b)
{
    while (b->bitCount >= 8) {
        b->bitCount -= 8;
        streamPutc(int((b->bits >> b->bitCount) & 0xFF), b->stream);
    }
}

void bitWrite(std::uint32_t value, int n, BitBuffer* b)
{
    bitWriteFlushBytes(b);
    b->bits = std::uint32_t((std::uint64_t(b->bits) << n) | value);
    b->bitCount += n;
}

void bitWriteAndFlush(std::uint32_t value, int n, BitBuffer* b)
{
    b->bits = std::uint32_t((std::uint64_t(b->bits) << n) | value);
    b->bitCount += n;
    bitWriteFlushBytes(b);
}

int bitReadGiveBack(BitBuffer* b)
{
    StreamRecord* s = b->stream;
    while (b->bitCount >= 8 && b->backCount > 0) {
        --s->ptr;
        ++s->count;
        b->bits >>= 8;
        b->bitCount -= 8;
        --b->backCount;
    }
    if (b->bitCount >= 8) {
        if (s->streamClass->ungetc(int(b->bits & 0xFF), s) == -1)
            return -1;
        b->bits >>= 8;
        b->bitCount -= 8;
    }
    return 0;
}
