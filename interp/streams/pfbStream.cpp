// Segmented font files read as plain bytes.
#include "interp/streams/pfbStream.h"

#include <algorithm>

namespace {

// Reads a segmented font file as one run of plain bytes. classWord0 counts the payload bytes left
// in the current segment; when it falls below 1, pfbFill and pfbReadItems have nextSegment parse
// the next header from the source through the procedure in classWord1. Data without a header is
// treated as one segment of the huge length kNotSegmented. Headers are parsed only when the next
// byte is wanted, so a byte given back goes straight to the source and the count grows by one.
// pfbIsSegmented works on the bare source, before a stream is opened over it.
constexpr std::int32_t kNotSegmented = 0x7fffffff;

using SegmentHeaderProc = int (*)(StreamRecord* source);

StreamRecord* sourceOf(StreamRecord* s) { return *streamClassData<StreamRecord*>(s); }
std::intptr_t& bytesLeft(StreamRecord* s) { return s->classWord0; }

// The length of the segment whose header follows; -1 at the end segment;
// -2 when the bytes are no segment header.
int pfbSegmentHeader(StreamRecord* source)
{
    // The bytes examined stay consumed even when the answer is -2; nextSegment undoes that by
    // going back to the position it saved.
    if (streamGetc(source) != 0x80)
        return -2;
    int type = streamGetc(source);
    if (type == 3)
        return -1;
    if (type != 1 && type != 2)
        return -2;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        int b = streamGetc(source);
        if (b < 0)
            return -2;
        // Least significant byte first: 0x34 0x12 0x00 0x00 gives 0x1234, or 4660.
        length |= std::uint32_t(b) << (8 * i);
    }
    // A larger length would turn negative as an int and be taken for one of the codes; 0xffffffff
    // would read as -1, the end segment.
    return length > 0x7fffffffu ? -2 : int(length);
}

// Reads the next segment's header: 0, or -1 at the end of the data.
int nextSegment(StreamRecord* s)
{
    s->count = 0;
    StreamRecord* src = sourceOf(s);
    // Taken before the header is read so that bytes that prove to be data can be read again. A
    // source that cannot tell its position ends the stream here.
    int position = src->streamClass->getPosition(src);
    if (position < 0)
        return -1;
    auto header = reinterpret_cast<SegmentHeaderProc>(s->classWord1);
    int length = header(src);
    if (length >= 0) {
        bytesLeft(s) = length;
        return 0;
    }
    if (length == -2) {
        // Not segmented (any more): the rest of the source is plain data.
        src->streamClass->setPosition(src, position, 0);
        // A source that stops without an end segment also comes this way; the following read then
        // gets nothing from it.
        bytesLeft(s) = kNotSegmented;
        return 0;
    }
    // The end segment ends the source as well, so bytes after it are not delivered.
    src->count = 0;
    src->flags |= kStreamAtEof;
    return -1;
}

int pfbEnd(StreamRecord* s)
{
    s->count = 0;
    s->flags |= kStreamAtEof;
    return -1;
}

// The record's own buffer is unused: every getc comes here.
int pfbFill(StreamRecord* s)
{
    s->count = 0;
    if (s->flags & kStreamAtEof)
        return -1;
    // A loop, not a single test, because a segment may have length 0 and the next header must then
    // be read at once.
    while (bytesLeft(s) < 1) {
        if (nextSegment(s) < 0)
            return pfbEnd(s);
    }
    --bytesLeft(s);
    int c = streamGetc(sourceOf(s));
    if (c < 0)
        return pfbEnd(s);
    return c;
}

int pfbReadItems(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (itemSize <= 0 || itemCount <= 0 || (s->flags & kStreamAtEof))
        return 0;
    // The product is formed in 64 bits, since two large int operands could overflow.
    std::int64_t wanted = std::int64_t(itemSize) * itemCount;
    auto* out = static_cast<std::uint8_t*>(buffer);
    StreamRecord* src = sourceOf(s);
    std::int64_t got = 0;
    while (got < wanted) {
        if (bytesLeft(s) < 1) {
            if (nextSegment(s) < 0) {
                s->flags |= kStreamAtEof;
                break;
            }
            continue;
        }
        // A read stops at the segment's end so that the next header is not copied out as data.
        // With 10 bytes left and 25 wanted it takes 10, then parses a header.
        std::int64_t take = std::min<std::int64_t>(std::int64_t(bytesLeft(s)), wanted - got);
        int k = src->streamClass->readItems(out + got, 1, int(take), src);
        if (k < 0)
            k = 0;
        bytesLeft(s) -= k;
        got += k;
        if (k < take)
            break;
    }
    // Only whole items count: 10 bytes read as 4-byte items answer 2.
    return int(got / itemSize);
}

int pfbUngetc(int byte, StreamRecord* s)
{
    StreamRecord* src = sourceOf(s);
    int r = src->streamClass->ungetc(byte, src);
    if (r < 0) {
        s->flags |= kStreamAtEof;
        return -1;
    }
    // The byte belongs to the current segment again. After its last byte the count goes from 0 to
    // 1, and the byte is read once more before the next header.
    ++bytesLeft(s);
    s->flags &= ~kStreamAtEof;
    return r;
}

int pfbFlushFile(StreamRecord* s)
{
    StreamRecord* src = sourceOf(s);
    return src->streamClass->flushFile(src);
}

int pfbClose(StreamRecord* s)
{
    // The source pointer lives in the record's class data, so it must be fetched before
    // streamFree.
    StreamRecord* src = sourceOf(s);
    streamFree(s);
    return src->streamClass->close(src);
}

int pfbAvailable(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    StreamRecord* src = sourceOf(s);
    return src->streamClass->bytesAvailable(src);
}

int pfbSetPosition(StreamRecord* s, int offset, int whence)
{
    // Other targets leave the segment count as it was. Positions here are the source's own, with
    // header bytes counted in.
    if (offset == 0 && whence == 0)
        bytesLeft(s) = 0; // the next read parses a header
    s->flags &= ~kStreamAtEof;
    StreamRecord* src = sourceOf(s);
    return src->streamClass->setPosition(src, offset, whence);
}

int pfbGetPosition(StreamRecord* s)
{
    StreamRecord* src = sourceOf(s);
    return src->streamClass->getPosition(src);
}

const StreamClass pfbClass = {
    pfbFill, streamProcUnsupported, pfbReadItems, streamProcNothing, pfbUngetc, pfbFlushFile, pfbClose,
    pfbAvailable, streamProcUnsupported, streamProcUnsupported, pfbSetPosition, pfbGetPosition,
    streamProcNothing, "Pfb",
};

} // namespace

StreamRecord* pfbStreamOpen(StreamRecord* source)
{
    // On failure the source is neither closed nor taken over; it stays the caller's.
    StreamRecord* s = streamAlloc(&pfbClass, sizeof(StreamRecord*));
    if (!s)
        return nullptr;
    *streamClassData<StreamRecord*>(s) = source;
    s->flags = kStreamReadable | kStreamPositionable;
    bytesLeft(s) = 0;
    s->classWord1 = reinterpret_cast<std::intptr_t>(&pfbSegmentHeader);
    return s;
}

int pfbIsSegmented(StreamRecord* source)
{
    int first = streamGetc(source);
    if (first != 0x80) {
        if (first >= 0)
            source->streamClass->ungetc(first, source);
        return 0;
    }
    int second = streamGetc(source);
    // Given back in reverse order, second byte first, so that the source yields 0x80 and then this
    // byte again.
    if (second >= 0)
        source->streamClass->ungetc(second, source);
    source->streamClass->ungetc(first, source);
    return second == 1 ? 1 : 0;
}
