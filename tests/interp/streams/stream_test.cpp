/*
 * Runs the stream layer over in-memory channels and checks the bytes, buffer positions, flags and
 * call counts that result. A stream's `classWord0` points at a `Channel`, and the stream's class
 * supplies the procedures that refill from it or flush into it, so the inline get and put reach
 * those procedures just at buffer boundaries. The fixture rebuilds the interpreter memory and the
 * global stream list before each test, in that order. The later tests put a `BitBuffer` on top of
 * such a stream and follow how many bits are held between calls.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interp/streams/stream.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

namespace streamTest {
namespace {

// A test stream: reads come from `data` in pieces of `chunk` bytes; writes
// go through a buffer of `room` bytes into `out`.  Every class procedure
// counts its calls.
struct Channel {
    std::vector<std::uint8_t> data;
    std::size_t pos = 0;
    // Bytes one fill delivers. It must lie between 1 and the size of `buffer`, since the copy in
    // `channelFill` checks neither bound.
    std::size_t chunk = 4;
    bool failAtEnd = false;     // the end of data is an I/O error
    bool failWrites = false;
    // The `count` a successful flush gives the stream. It must not exceed the size of `buffer`,
    // because puts store through `ptr` with nothing but `count` to stop them.
    std::size_t room = 4;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(64);
    std::string out;
    int available = -1;         // what bytes-available answers
    int fills = 0;
    int flushes = 0;
    int closes = 0;
    int finishes = 0;
    int ungets = 0;
    // When false, closing leaves the record allocated, so a test can see what the caller of close
    // does with it.
    bool freeOnClose = true;
    // The bytes that arrived through flush-and-put, as opposed to those stored inline. With a room
    // of 2, writing A, B, C records just A and C.
    std::vector<int> putBytes;
};

// The channel is borrowed: a test keeps it on its own stack, and it has to outlive every call made
// on the stream.
Channel* channelOf(StreamRecord* s)
{
    return reinterpret_cast<Channel*>(s->classWord0);
}

// Refills the buffer and returns its first byte, or -1 with an end-of-file or error flag when the
// data is used up.
int channelFill(StreamRecord* s)
{
    Channel* c = channelOf(s);
    ++c->fills;
    if (c->pos >= c->data.size()) {
        // With `count` at 0 the next inline get comes back here, so the end is reported again
        // rather than stale buffer bytes.
        s->count = 0;
        s->flags |= c->failAtEnd ? kStreamHasError : kStreamAtEof;
        return -1;
    }
    std::size_t n = std::min(c->chunk, c->data.size() - c->pos);
    std::memcpy(c->buffer.data(), c->data.data() + c->pos, n);
    c->pos += n;
    s->base = c->buffer.data();
    // The first byte is the return value, so it already counts as consumed: a chunk of 3 leaves
    // `ptr` at base + 1 and `count` at 2.
    s->ptr = s->base + 1;
    s->count = std::int32_t(n) - 1;
    return s->base[0];
}

// Moves the bytes between `base` and `ptr` to `out` and hands back an empty buffer. A failure
// returns before anything is touched, so the unwritten bytes, `ptr` and `count` stay as they were.
int channelFlushWrites(StreamRecord* s)
{
    Channel* c = channelOf(s);
    ++c->flushes;
    if (c->failWrites) {
        s->flags |= kStreamHasError;
        return -1;
    }
    // A new stream has no buffer. Its first flush writes nothing and just installs one, which is
    // why the flush counts include a call that produced no output.
    if (s->base)
        c->out.append(reinterpret_cast<char*>(s->base), std::size_t(s->ptr - s->base));
    s->base = c->buffer.data();
    s->ptr = s->base;
    s->count = std::int32_t(c->room);
    return 0;
}

// Flushes first and stores the byte afterwards, so the byte that found the buffer full becomes the
// first of the new one. It needs a `room` of at least 1, or `count` would go negative.
int channelFlushAndPut(int byte, StreamRecord* s)
{
    channelOf(s)->putBytes.push_back(byte);
    if (channelFlushWrites(s) == -1)
        return -1;
    *s->ptr++ = std::uint8_t(byte);
    --s->count;
    return byte & 0xFF;
}

// Adds a count to the generic procedure, so a test can tell bytes given back through the class
// from those returned by other means.
int channelUngetc(int byte, StreamRecord* s)
{
    ++channelOf(s)->ungets;
    return streamUngetc(byte, s);
}

int channelAvailable(StreamRecord* s)
{
    return channelOf(s)->available;
}

int channelFinish(StreamRecord* s)
{
    ++channelOf(s)->finishes;
    return 0;
}

// `c` is fetched before the free because the record may not be read afterwards; the channel itself
// survives and keeps its counts.
int channelClose(StreamRecord* s)
{
    Channel* c = channelOf(s);
    ++c->closes;
    if (c->freeOnClose)
        streamFree(s);
    return 0;
}

// The slots are positional: fill, flush-and-put, read items, write items, unget, flush file,
// close, bytes available, reset, finish, then the positioning and direct-data entries and the
// name. A procedure in the wrong place may still compile where the signatures agree.
const StreamClass kReadClass = {
    channelFill,           streamProcUnsupported, streamReadItems,       streamProcNothing,
    channelUngetc,         streamFlushFile,       channelClose,          channelAvailable,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "TestRead",
};

const StreamClass kWriteClass = {
    streamProcUnsupported, channelFlushAndPut,    streamProcNothing,     streamWriteItems,
    streamProcUnsupported, streamFlushFile,       channelClose,          streamProcUnsupported,
    streamProcUnsupported, channelFinish,         streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "TestWrite",
};

// The generic flush-and-put and close over a class's own flushfile.
const StreamClass kGenericWriteClass = {
    streamProcUnsupported, streamFlushAndPut,     streamProcNothing,     streamWriteItems,
    streamProcUnsupported, channelFlushWrites,    streamCloseGeneric,    streamAvailGeneric,
    streamProcUnsupported, channelFinish,         streamProcUnsupported, streamProcUnsupported,
    streamProcNothing,     "TestGeneric",
};

// Gives each test a new heap and an empty stream list. Tests may therefore leave streams open at
// their end, as several do; the next set-up starts without them.
class Streams : public KernelTest {
protected:
    static constexpr std::int64_t kMemoryBytes = 4 << 20;

    void SetUp() override
    {
        KernelTest::SetUp();
        interpMemoryFresh(kMemoryBytes);
        // Empty hooks go in before `streamListInit`, which calls the open-files hook when there is
        // one. The previous set is kept for `TearDown`.
        hooks_ = streamListHooksSet(StreamListHooks{});
        streamListInit();
    }

    void TearDown() override
    {
        // The hooks go back as they were: a test after this one that
        // starts an interpreter needs the kept-open files table.
        streamListHooksSet(hooks_);
        KernelTest::TearDown();
    }

    StreamListHooks hooks_;

    StreamRecord* open(const StreamClass* cls, Channel& c, std::uint32_t flags)
    {
        StreamRecord* s = streamAlloc(cls, 0);
        EXPECT_NE(s, nullptr);
        s->classWord0 = reinterpret_cast<std::intptr_t>(&c);
        s->flags = flags;
        return s;
    }

    StreamRecord* reader(Channel& c, const std::string& text)
    {
        c.data.assign(text.begin(), text.end());
        return open(&kReadClass, c, kStreamReadable);
    }

    // Walks the circular list from its head, which is a bare node and no stream. Each record lies
    // directly behind its list node, so `n + 1` is the record's address.
    static std::vector<StreamRecord*> listed()
    {
        std::vector<StreamRecord*> out;
        for (ListNode* n = streamList.next; n != &streamList; n = n->next)
            out.push_back(reinterpret_cast<StreamRecord*>(n + 1));
        return out;
    }
};

TEST_F(Streams, InlineGetcAndPutcCallTheClassOnlyAtBufferBoundaries)
{
    Channel c;
    c.chunk = 3;
    StreamRecord* s = reader(c, "abcdefg");
    std::string got;
    for (int ch; (ch = streamGetc(s)) != -1;)
        got += char(ch);
    EXPECT_EQ(got, "abcdefg");
    // Seven bytes in threes arrive as abc, def and g, and the fourth call finds nothing left.
    EXPECT_EQ(c.fills, 4) << "three refills and one that finds the end";
    EXPECT_TRUE(s->flags & kStreamAtEof);
    EXPECT_EQ(s->count, 0);

    // count 0: exactly one fill, whose answer is the result.
    Channel d;
    StreamRecord* r = reader(d, "Z");
    EXPECT_EQ(streamGetc(r), 'Z');
    EXPECT_EQ(d.fills, 1);

    Channel w;
    w.room = 2;
    StreamRecord* o = open(&kWriteClass, w, kStreamWritable);
    // The stream has no buffer yet, so this first put already goes through the class. B then fits
    // inline and uses up the room of 2, and C forces the flush that sends AB.
    EXPECT_EQ(streamPutc(0x141, o), 0x41) << "only the low byte is written";
    EXPECT_EQ(w.putBytes, std::vector<int>{0x41}) << "a full buffer hands the byte to flush-and-put";
    EXPECT_EQ(streamPutc('B', o), 'B');
    EXPECT_EQ(w.flushes, 1);
    EXPECT_EQ(streamPutc('C', o), 'C');
    EXPECT_EQ(w.putBytes, (std::vector<int>{0x41, 'C'}));
    EXPECT_EQ(w.out, "AB");
}

TEST_F(Streams, ReadItemsDeliversWholeItems)
{
    struct Case {
        int itemSize, itemCount;
        std::size_t bytes, chunk;
        int expected;
    };
    // Columns are item size, item count, bytes available, bytes per fill and the number of whole
    // items expected. The zero sizes and counts must give 0 without consuming a byte.
    const Case cases[] = {
        {4, 3, 10, 4, 2},  // 10 bytes before the end: two whole items
        {4, 3, 12, 5, 3},
        {1, 5, 3, 2, 3},
        {4, 3, 0, 4, 0},
        {3, 4, 11, 1, 3},  // one byte per fill
        {0, 3, 10, 4, 0},
        {4, 0, 10, 4, 0},
        {5, 2, 20, 64, 2}, // leaves the rest in the buffer
    };
    for (const Case& k : cases) {
        Channel c;
        c.chunk = k.chunk;
        std::string text;
        for (std::size_t i = 0; i < k.bytes; ++i)
            text += char('a' + i % 26);
        StreamRecord* s = reader(c, text);
        char buffer[64] = {};
        int n = streamReadItems(buffer, k.itemSize, k.itemCount, s);
        EXPECT_EQ(n, k.expected) << k.itemSize << "x" << k.itemCount << " of " << k.bytes;
        // Bytes of an incomplete last item are copied too, though not counted: for 4x3 out of 10
        // bytes the answer is 2, yet all 10 bytes are in `buffer`.
        std::size_t took = std::min<std::size_t>(k.bytes, std::size_t(k.itemSize > 0 ? k.itemSize * k.itemCount : 0));
        EXPECT_EQ(std::string(buffer, took), text.substr(0, took));
        if (k.bytes > took) {
            EXPECT_EQ(streamGetc(s), text[took]) << "the stream stands just after the items";
        }
    }
}

TEST_F(Streams, WriteItemsStopsAtTheFirstFailedFlush)
{
    Channel c;
    // Ten bytes through a room of 3 need several flushes inside one call; the last byte stays
    // buffered until `streamFlushFile`.
    c.room = 3;
    StreamRecord* s = open(&kWriteClass, c, kStreamWritable);
    EXPECT_EQ(streamWriteItems("abcdefghij", 2, 5, s), 5);
    EXPECT_EQ(streamFlushFile(s), 0);
    EXPECT_EQ(c.out, "abcdefghij");

    Channel f;
    // The first five bytes fill the buffer and are flushed, leaving f and g held and three bytes
    // of room for the failing write below.
    f.room = 5;
    StreamRecord* t = open(&kWriteClass, f, kStreamWritable);
    EXPECT_EQ(streamWriteItems("abcdefg", 1, 7, t), 7);  // first flush makes the buffer
    f.failWrites = true;
    // Three bytes of room are left: not even one whole 4-byte item.
    EXPECT_EQ(streamWriteItems("wxyzWXYZ", 4, 2, t), 0);
    f.failWrites = false;
    Channel g;
    // Five of the ten bytes fit before the flush fails, and 5 / 2 rounds down to two items. The
    // half item is stored but not reported.
    g.room = 6;
    StreamRecord* u = open(&kWriteClass, g, kStreamWritable);
    EXPECT_EQ(streamPutc('a', u), 'a');  // buffer made, 5 of room left
    g.failWrites = true;
    EXPECT_EQ(streamWriteItems("0123456789", 2, 5, u), 2) << "two whole items fit before the failure";
    EXPECT_TRUE(u->flags & kStreamHasError);
}

TEST_F(Streams, Ungetc)
{
    // -1 is refused.
    Channel c;
    StreamRecord* s = reader(c, "abc");
    EXPECT_EQ(streamUngetc(-1, s), -1);
    // No buffer yet: nothing is stored.
    EXPECT_EQ(s->base, nullptr);
    EXPECT_EQ(streamUngetc('x', s), -1);

    // Giving back the byte just read leaves the buffer as it was.
    EXPECT_EQ(streamGetc(s), 'a');
    std::vector<std::uint8_t> before(s->base, s->base + 3);
    // After the get, `ptr` is base + 1 and `count` is 2. Ungetting steps both back, to base and 3.
    EXPECT_EQ(streamUngetc('a', s), 'a');
    EXPECT_EQ(std::vector<std::uint8_t>(s->base, s->base + 3), before);
    EXPECT_EQ(s->ptr, s->base);
    EXPECT_EQ(s->count, 3);
    // At the start of a buffer that still holds data there is no room.
    EXPECT_EQ(streamUngetc('a', s), -1);

    // A different byte is written in place and clears the end of data.
    EXPECT_EQ(streamGetc(s), 'a');
    s->flags |= kStreamAtEof;
    EXPECT_EQ(streamUngetc('q', s), 'q');
    EXPECT_EQ(s->base[0], 'q');
    EXPECT_FALSE(s->flags & kStreamAtEof);

    // An empty buffer at its start takes the byte at base with count 1.
    std::uint8_t space[4] = {0, 0, 0, 0};
    // Built by hand, so it is not on the stream list and has no channel. The get further down must
    // be served from `count`, because a fill would follow a null `classWord0`.
    StreamRecord e{};
    e.streamClass = &kReadClass;
    e.base = e.ptr = space;
    e.flags = kStreamAtEof;  // not even readable
    EXPECT_EQ(streamUngetc('z', &e), 'z');
    EXPECT_EQ(space[0], 'z');
    EXPECT_EQ(e.count, 1);
    EXPECT_EQ(e.ptr, space);
    EXPECT_EQ(streamGetc(&e), 'z');

    // A stream that is not readable cannot step back.
    StreamRecord w{};
    w.streamClass = &kWriteClass;
    w.base = space;
    // There is room to step back here, so the refusal can come just from the missing readable
    // flag.
    w.ptr = space + 2;
    w.count = 2;
    w.flags = kStreamWritable;
    EXPECT_EQ(streamUngetc('z', &w), -1);
}

TEST_F(Streams, FlushFile)
{
    // Reading: everything up to the end is consumed.
    Channel c;
    c.chunk = 3;
    StreamRecord* s = reader(c, "0123456789");
    EXPECT_EQ(streamGetc(s), '0');
    EXPECT_EQ(streamFlushFile(s), 0);
    EXPECT_EQ(c.pos, 10u);
    // The get causes the first fill, 012. The flush then makes four more: 345, 678, 9 and the one
    // that meets the end.
    EXPECT_EQ(c.fills, 5) << "one fill per buffer, the rest of each skipped";
    EXPECT_EQ(streamGetc(s), -1);

    // An error at the end is reported.
    Channel e;
    e.failAtEnd = true;
    StreamRecord* t = reader(e, "abc");
    EXPECT_EQ(streamFlushFile(t), -1);

    // Writing: the buffer is emptied and the dummy byte taken back.
    Channel w;
    w.room = 8;
    StreamRecord* o = open(&kWriteClass, w, kStreamWritable);
    for (char ch : std::string("hello"))
        streamPutc(ch, o);
    EXPECT_EQ(streamFlushFile(o), 0);
    EXPECT_EQ(w.out, "hello");
    EXPECT_EQ(o->ptr, o->base);
    // The full room of 8 is back, not 7: the byte that flush-and-put stores after flushing must
    // not remain in the buffer, or it would turn up in later output.
    EXPECT_EQ(o->count, 8);
    w.failWrites = true;
    EXPECT_EQ(streamFlushFile(o), -1);

    // Neither direction.
    Channel n;
    StreamRecord* none = open(&kReadClass, n, 0);
    EXPECT_EQ(streamFlushFile(none), -1);
}

TEST_F(Streams, ClosedClassDropsEverything)
{
    char text[8] = "abcdefg";
    StreamRecord s{};
    s.streamClass = &streamClosedClass;
    s.base = s.ptr = reinterpret_cast<std::uint8_t*>(text);
    s.count = 0;
    // A zero `count` sends each put to the class. Repeating it shows that refused bytes do not
    // slowly move `ptr` into the text.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(streamPutc('x', &s), -1);
    EXPECT_STREQ(text, "abcdefg");
    EXPECT_EQ(s.ptr, s.base);
    EXPECT_EQ(streamGetc(&s), -1);

    const StreamClass& k = streamClosedClass;
    char buffer[4];
    EXPECT_EQ(k.readItems(buffer, 1, 4, &s), 0);
    EXPECT_EQ(k.writeItems(buffer, 1, 4, &s), 0);
    EXPECT_EQ(k.directData(&s, 0, 4), nullptr);
    EXPECT_EQ(k.ungetc('a', &s), -1);
    EXPECT_EQ(k.flushFile(&s), -1);
    EXPECT_EQ(k.close(&s), -1);
    EXPECT_EQ(k.bytesAvailable(&s), -1);
    EXPECT_EQ(k.reset(&s), -1);
    EXPECT_EQ(k.finish(&s), -1);
    EXPECT_EQ(k.setPosition(&s, 0, 0), -1);
    EXPECT_EQ(k.getPosition(&s), -1);
    EXPECT_STREQ(k.name, "Closed");
    EXPECT_EQ(s.flags, 0u) << "the closed class changes nothing";
}

TEST_F(Streams, DefaultProceduresInAnySlot)
{
    // The same few names fill slots with different signatures: the stream is the first, second or
    // last argument, and the result is an int or, for direct data, a pointer.
    const StreamClass k = {
        streamEofProc,  streamFailProc,        streamProcNothing, streamFailProc,
        streamFailProc, streamProcUnsupported, streamFailProc,    streamProcNothing,
        streamFailProc, streamFailProc,        streamFailProc,    streamFailProc,
        streamFailProc, "!Failed",
    };
    std::uint8_t space[8] = {};
    // Each record starts with `ptr` at 3 and `count` at 5, values no default procedure sets, so
    // any change to either is visible.
    auto fresh = [&] {
        StreamRecord s{};
        s.streamClass = &k;
        s.base = space;
        s.ptr = space + 3;
        s.count = 5;
        return s;
    };
    // Eof: count 0, ptr back at base, atEof.
    StreamRecord s = fresh();
    EXPECT_EQ(k.fill(&s), -1);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.ptr, space);
    EXPECT_EQ(s.flags, kStreamAtEof);

    // Fail, wherever the stream is among the arguments.
    char buffer[4];
    StreamRecord f = fresh();
    EXPECT_EQ(k.flushAndPut('a', &f), -1);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.ptr, space + 3) << "a failure leaves ptr";
    EXPECT_EQ(f.flags, kStreamHasError);
    f = fresh();
    EXPECT_EQ(k.writeItems(buffer, 1, 4, &f), -1);
    EXPECT_EQ(f.flags, kStreamHasError);
    f = fresh();
    EXPECT_EQ(k.setPosition(&f, 10, 0), -1);
    EXPECT_EQ(f.count, 0);
    f = fresh();
    EXPECT_EQ(k.directData(&f, 0, 1), nullptr);
    EXPECT_EQ(f.flags, kStreamHasError);

    // Called directly, as a class's own procedure may.
    f = fresh();
    EXPECT_EQ(streamFailProc(&f), -1);
    EXPECT_EQ(f.flags, kStreamHasError);
    EXPECT_EQ(streamProcNothing(buffer, 1, 4, &f), 0);
    EXPECT_EQ(streamProcUnsupported('a', &f), -1);

    // Nothing and unsupported change nothing.
    StreamRecord n = fresh();
    EXPECT_EQ(k.readItems(buffer, 1, 4, &n), 0);
    EXPECT_EQ(k.bytesAvailable(&n), 0);
    EXPECT_EQ(k.flushFile(&n), -1);
    EXPECT_EQ(n.count, 5);
    EXPECT_EQ(n.ptr, space + 3);
    EXPECT_EQ(n.flags, 0u);
}

TEST_F(Streams, AllocationAndTheListOfStreams)
{
    // Comes before the first statistics, so whatever a first allocation leaves in use is already
    // part of the baseline.
    memFree(memAlloc(8));
    HeapStats before{};
    heapStats(&before);
    StreamRecord* a = streamAlloc(&kReadClass, 40);
    StreamRecord* b = streamAlloc(&kReadClass, 0);
    StreamRecord* d = streamAlloc(&kWriteClass, 3);
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(listed(), (std::vector<StreamRecord*>{a, b, d})) << "oldest first";
    EXPECT_EQ(a->streamClass, &kReadClass);
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(a->ptr, nullptr);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(streamClassData(a)) % 8, 0u);
    auto* data = streamClassData<std::uint8_t>(a);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(data[i], 0) << "class data is zeroed";

    streamFree(b);
    // Must be read before the next allocation, which may reuse the record's memory.
    EXPECT_EQ(b->streamClass, &streamClosedClass) << "a freed record reads as closed";
    EXPECT_EQ(listed(), (std::vector<StreamRecord*>{a, d}));

    // No memory: null, nothing raised, nothing listed.
    EXPECT_EQ(streamAlloc(&kReadClass, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(streamAlloc(&kReadClass, -1), nullptr);
    EXPECT_EQ(listed().size(), 2u);

    streamFree(a);
    streamFree(d);
    EXPECT_TRUE(listEmpty(&streamList));
    HeapStats after{};
    heapStats(&after);
    EXPECT_EQ(after.usedBytes, before.usedBytes) << "every record went back to the heap";
}

// Kept at namespace scope because the hook lambdas capture nothing. The test resets both before
// use.
int openFilesMade = 0;
int openFilesEmptied = 0;

TEST_F(Streams, InitAndCloseAll)
{
    openFilesMade = openFilesEmptied = 0;
    StreamListHooks hooks;
    hooks.openFilesCreate = [] { ++openFilesMade; };
    hooks.openFilesEmpty = [] { ++openFilesEmptied; };
    // Installed after the fixture's own `streamListInit`, so the create count of 1 comes from the
    // explicit call near the end of the test.
    streamListHooksSet(hooks);

    Channel c1, c2, c3;
    // This close leaves its record linked, so `streamsCloseAll` has to unlink it itself for the
    // list to end up empty.
    c2.freeOnClose = false;
    StreamRecord* s1 = open(&kReadClass, c1, kStreamReadable);
    StreamRecord* s2 = open(&kReadClass, c2, kStreamReadable);
    StreamRecord* s3 = open(&kWriteClass, c3, kStreamWritable);
    (void)s1;
    (void)s3;
    streamsCloseAll();
    EXPECT_EQ(openFilesEmptied, 1);
    EXPECT_EQ(c1.closes + c2.closes + c3.closes, 3) << "each closed once";
    EXPECT_TRUE(listEmpty(&streamList)) << "a close that does not free only unlinks";
    // The unlinked record can still be freed later.
    streamFree(s2);

    // One open stream stands in all three globals. `streamListInit` must clear them and forget the
    // listed record.
    stdinStream = stdoutStream = stderrStream = open(&kReadClass, c1, kStreamReadable);
    streamListInit();
    EXPECT_EQ(openFilesMade, 1);
    EXPECT_EQ(stdinStream, nullptr);
    EXPECT_EQ(stdoutStream, nullptr);
    EXPECT_EQ(stderrStream, nullptr);
    EXPECT_TRUE(listEmpty(&streamList));
}

TEST_F(Streams, GenericWriteProcedures)
{
    Channel c;
    c.room = 4;
    StreamRecord* s = open(&kGenericWriteClass, c, kStreamWritable);
    for (char ch : std::string("abcdefghij"))
        ASSERT_EQ(streamPutc(ch, s), ch);
    // The flushes come when e and i find the buffer full, so eight bytes are out and i and j are
    // still held.
    EXPECT_EQ(c.out, "abcdefgh");
    EXPECT_EQ(streamAvailGeneric(s), 2);
    // Close: flush, finish, free.
    EXPECT_EQ(s->streamClass->close(s), 0);
    EXPECT_EQ(c.out, "abcdefghij");
    EXPECT_EQ(c.finishes, 1);
    EXPECT_TRUE(listEmpty(&streamList));

    // A failing flush makes flush-and-put and close answer -1.
    Channel f;
    f.failWrites = true;
    StreamRecord* t = open(&kGenericWriteClass, f, kStreamWritable);
    EXPECT_EQ(streamPutc('a', t), -1);
    EXPECT_EQ(streamAvailGeneric(t), -1);
    EXPECT_EQ(streamCloseGeneric(t), -1);
    // Finish runs even though the flush failed; the -1 reports the failure but does not cut the
    // close short.
    EXPECT_EQ(f.finishes, 1);

    // A stream that is not writable is only freed.
    Channel r;
    StreamRecord* u = open(&kGenericWriteClass, r, kStreamReadable);
    EXPECT_EQ(streamCloseGeneric(u), 0);
    EXPECT_EQ(r.flushes + r.finishes, 0);

    // Unbuffered: every byte is flushed at once.
    Channel p;
    std::uint8_t one[1];
    StreamRecord q{};
    q.streamClass = &kGenericWriteClass;
    q.classWord0 = reinterpret_cast<std::intptr_t>(&p);
    // A one-byte buffer with `count` 0. The put stores x there and flushes it; the room of 0 then
    // keeps `count` at 0, so no later byte can be stored inline.
    q.base = q.ptr = one;
    p.room = 0;
    p.buffer.assign(1, 0);
    q.flags = kStreamWritable;
    EXPECT_EQ(streamPutUnbuffered('x', &q), 'x');
    EXPECT_EQ(p.out, "x");
}

TEST_F(Streams, BitRead)
{
    Channel c;
    c.data = {0xA5, 0xFF};
    StreamRecord* s = open(&kReadClass, c, kStreamReadable);
    BitBuffer b{s, 0, 0, 0};
    // A5 FF is 10100101 11111111. The first nine bits are 101001011, or 0x14B, and seven ones
    // remain.
    EXPECT_EQ(bitRead(9, &b), 0x14B);
    EXPECT_EQ(b.bitCount, 7);
    // Masked because just the low `bitCount` bits are meaningful; those above may be left over
    // from earlier reads.
    EXPECT_EQ(b.bits & 0x7F, 0x7Fu);
    // At the end: -1, the bits held are kept.
    EXPECT_EQ(bitRead(9, &b), -1);
    EXPECT_EQ(b.bitCount, 7);
    EXPECT_EQ(b.bits & 0x7F, 0x7Fu);
    EXPECT_EQ(bitRead(7, &b), 0x7F);
    EXPECT_EQ(bitRead(0, &b), 0);
    EXPECT_EQ(bitRead(25, &b), -1);
}

TEST_F(Streams, BitReadEnsureNeverWaitsOnAnEmptyBuffer)
{
    Channel c;
    c.data = {0x12, 0x34, 0x56};
    c.chunk = 2;
    StreamRecord* s = open(&kReadClass, c, kStreamReadable);
    BitBuffer b{s, 0, 0, 0};
    c.available = 0;
    // The answer 1 means the bits are not there, whether because nothing is waiting or because the
    // data has ended; 0 means they are held.
    EXPECT_EQ(bitReadEnsure(&b, 8), 1) << "nothing waiting: no fill";
    EXPECT_EQ(c.fills, 0);
    c.available = -1;  // unknown: go ahead and fill
    EXPECT_EQ(bitReadEnsure(&b, 12), 0);
    EXPECT_EQ(b.bitCount, 16);
    EXPECT_EQ(c.fills, 1);
    c.available = 0;
    EXPECT_EQ(bitReadEnsure(&b, 24), 1);
    EXPECT_EQ(b.bitCount, 16);
    c.available = 1;
    // One more byte joins the 16 bits held, giving 24. The bits read earlier must survive the
    // refused call above.
    EXPECT_EQ(bitReadEnsure(&b, 24), 0);
    EXPECT_EQ(b.bits & 0xFFFFFF, 0x123456u);
    EXPECT_EQ(bitReadEnsure(&b, 32), 1) << "end of data";
}

TEST_F(Streams, BitWrite)
{
    Channel c;
    c.room = 16;
    StreamRecord* s = open(&kWriteClass, c, kStreamWritable);
    BitBuffer b{s, 0, 0, 0};
    // Four 9-bit codes, then four zero bits to end on a byte.
    bitWrite(0x100, 9, &b);
    EXPECT_EQ(b.bitCount, 9) << "bitWrite writes only what was held before";
    // The 9 bits held give up one byte and leave 1, and the new code makes 10. The third call
    // likewise ends with 11.
    bitWrite(0x041, 9, &b);
    EXPECT_EQ(b.bitCount, 10);
    bitWrite(0x042, 9, &b);
    // One byte of the 11 goes out first, leaving 3; the new code makes 12, and the flush writes
    // another byte, leaving 4.
    bitWriteAndFlush(0x101, 9, &b);
    EXPECT_EQ(b.bitCount, 4);
    bitWriteAndFlush(0, 4, &b);
    EXPECT_EQ(b.bitCount, 0);
    EXPECT_EQ(streamFlushFile(s), 0);
    // 100000000 001000001 001000010 100000001 0000
    EXPECT_EQ(c.out, std::string("\x80\x10\x48\x50\x10"));
}

TEST_F(Streams, BitReadGiveBack)
{
    Channel c;
    c.data = {0x11, 0x22, 0x33, 0x44, 0x55};
    c.chunk = 5;
    StreamRecord* s = open(&kReadClass, c, kStreamReadable);
    // A reader that took three bytes and used four bits of them.
    BitBuffer b{s, 0, 0, 0};
    for (int i = 0; i < 3; ++i)
        b.bits = (b.bits << 8) | std::uint32_t(streamGetc(s));
    // 24 bits were taken and 4 used, so 20 are left: the low half of 0x11 and all of 0x22 and
    // 0x33. Giving back returns the two whole bytes and keeps the 4 odd bits, whose value is 1.
    b.bitCount = 20;
    b.backCount = 1;
    EXPECT_EQ(bitReadGiveBack(&b), 0);
    EXPECT_EQ(b.bitCount, 4);
    EXPECT_EQ(b.bits & 0xF, 0x1u);
    // Two bytes go back, but the class's unget procedure is called for just one of them.
    EXPECT_EQ(c.ungets, 1);
    EXPECT_EQ(streamGetc(s), 0x22) << "the stream stands after the bytes consumed";
    EXPECT_EQ(streamGetc(s), 0x33);

    // A failing ungetc is reported.
    Channel d;
    d.data = {0x01};
    StreamRecord* t = open(&kReadClass, d, kStreamReadable);
    // Claims 16 bits although the stream was never filled, so its `base` is still null and the
    // unget has nowhere to store a byte.
    BitBuffer e{t, 0xABCD, 16, 0};
    EXPECT_EQ(bitReadGiveBack(&e), -1) << "no buffer to give back into";
}

}  // namespace
} // namespace streamTest
