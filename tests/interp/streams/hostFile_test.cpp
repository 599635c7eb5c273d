/*
 * Exercises host file streams through the calls a stream's class offers, checking the record's
 * flags and count, the reading or writing position, the descriptor underneath and the bytes that
 * end up on a scratch disk. Names given to the open calls lie under "pesko" on that disk, so a
 * stream opened as "data" is compared with the host text of "pesko/data". The fixture sets up the
 * disk, then a fresh interpreter heap, then an empty stream list, and each test using it starts
 * from that state. Later tests swap pipes in for descriptors 0, 1 and 2 to watch when the standard
 * streams really transfer bytes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/service/misc.h"
#include "interp/error/error.h"
#include "interp/streams/hostFile.h"
#include "interp/streams/hostFileError.h"
#include "support/interpMemory.h"
#include "support/osDiskFixture.h"

namespace hostFileTest {
namespace {

// The tests size their data in multiples of this, so the boundary cases hit real buffer edges only
// while it matches what the OS layer reports; SetUp compares the two and a mismatch keeps the test
// body from running.
constexpr int kDiskBuffer = 16384;  // four 4096-byte clusters

// Shared state and helpers for the stream tests. The helpers are static because they work on the
// stream passed in or on the global stream list, not on the fixture.
class HostFileTest : public OsDiskFixture {
protected:
    void SetUp() override
    {
        // The base class comes first here and last in TearDown, so the disk is there for as long
        // as the interpreter state built on top of it.
        OsDiskFixture::SetUp();
        interpMemoryFresh(4 << 20);
        // Installing empty hooks answers the ones that were in place, which are kept so that
        // TearDown can put them back for whatever runs next in this process.
        hooks_ = streamListHooksSet(StreamListHooks{});
        streamListInit();
        // The disk's geometry is read (and reported on the console) once,
        // at the first buffer-size question: before any test catches the
        // console's output.
        int size = 0;
        ASSERT_EQ(os_getfdbufsize(0, &size), 0);
        ASSERT_EQ(size, kDiskBuffer);
    }

    // Bytes 0..n-1 of a pattern that does not repeat within a buffer.
    static std::string pattern(int n)
    {
        // Seven has no common factor with 26, so 26 bytes in a row are all different, and i / 26
        // shifts each following run by one letter: index 0 gives 'A', index 1 gives 'H' and index
        // 26 gives 'B'. A byte misplaced by a small distance therefore shows up in a comparison.
        std::string text;
        for (int i = 0; i < n; ++i)
            text += char('A' + (i * 7 + i / 26) % 26);
        return text;
    }

    // Stops at the first -1, which streamGetc answers for a failed read as well as for the end of
    // the file; a test that cares which one it was has to look at the flags afterwards.
    static std::string readAll(StreamRecord* s)
    {
        std::string text;
        for (int c; (c = streamGetc(s)) != -1;)
            text += char(c);
        return text;
    }

    // With an item size of 1 the answer of writeItems is a byte count. A failed ASSERT leaves only
    // this helper, not the test that called it.
    static void write(StreamRecord* s, const std::string& text)
    {
        ASSERT_EQ(s->streamClass->writeItems(text.data(), 1, int(text.size()), s), int(text.size()));
    }

    // Where the descriptor under the stream stands.
    static int hostPosition(StreamRecord* s) { return os_lseek(unixStreamDescriptor(s), 0, 1); }

    // The list is circular and streamList itself is its head, not a stream, so the walk ends on
    // coming back to the head and an empty list counts 0.
    static std::size_t streamCount()
    {
        std::size_t n = 0;
        for (ListNode* p = streamList.next; p != &streamList; p = p->next)
            ++n;
        return n;
    }

    void TearDown() override
    {
        streamListHooksSet(hooks_);
        OsDiskFixture::TearDown();
    }

    // The hooks found in place at SetUp, held until TearDown.
    StreamListHooks hooks_;
};

// Closing a stream made by unixStreamOpen gives its record back to the heap, so the pointer must
// not be used after this call.
int closeStream(StreamRecord* s)
{
    return s->streamClass->close(s);
}

}  // namespace

TEST_F(HostFileTest, WrittenBytesReadBackAcrossBufferBoundaries)
{
    // Three full buffers and 123 bytes over: 49275 bytes, so that both directions cross buffer
    // edges and finish with a partly filled one.
    const std::string text = pattern(3 * kDiskBuffer + 123);
    StreamRecord* out = unixStreamOpen("data", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->flags, kStreamWritable | kStreamPositionable);
    EXPECT_EQ(std::string(out->streamClass->name), "Unix");
    EXPECT_EQ(out->base, nullptr) << "no buffer before the first transfer";
    // The first 100 bytes go one at a time and the rest as one block, so the block starts in a
    // partly filled buffer and the two ways of writing have to agree on where the next byte goes.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(streamPutc(text[std::size_t(i)], out), text[std::size_t(i)]);
    write(out, text.substr(100));
    EXPECT_EQ(out->streamClass->getPosition(out), int(text.size()));
    EXPECT_EQ(closeStream(out), 0);
    EXPECT_EQ(hostText("pesko/data"), text);

    StreamRecord* in = unixStreamOpen("data", "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->flags, kStreamReadable | kStreamPositionable);
    // One byte read fills a whole buffer: 16384 bytes are taken from the host, 16383 are left in
    // count, and the descriptor already stands at 16384 while the reader stands at 1.
    EXPECT_EQ(streamGetc(in), text[0]);
    // The buffer is as large as the OS layer says for the disk.
    EXPECT_EQ(in->count, kDiskBuffer - 1);
    EXPECT_EQ(hostPosition(in), kDiskBuffer);
    EXPECT_TRUE(unixStreamOptions(in) & kUnixHeapBuffer);
    // The first byte was consumed above, so it is put in front by hand before the rest is drained.
    std::string back(1, text[0]);
    back += readAll(in);
    EXPECT_EQ(back, text);
    EXPECT_TRUE(in->flags & kStreamAtEof);
    EXPECT_FALSE(in->flags & kStreamHasError);
    EXPECT_EQ(in->count, 0);
    EXPECT_EQ(streamGetc(in), -1) << "the end stays the end";
    EXPECT_EQ(in->streamClass->bytesAvailable(in), -1);
    EXPECT_EQ(in->streamClass->getPosition(in), int(text.size()));
    EXPECT_EQ(in->streamClass->reset(in), -1);
    EXPECT_EQ(closeStream(in), 0);
    EXPECT_EQ(streamCount(), 0u);
}

TEST_F(HostFileTest, ClosingGivesTheBufferAndRecordBack)
{
    // Measured before anything is opened, so a buffer or record kept by even one of the six access
    // modes shows as a difference in used bytes at the end.
    HeapStats before;
    heapStats(&before);
    put("pesko/f", pattern(100));
    for (const char* access : {"r", "w", "a", "r+", "w+", "a+"}) {
        StreamRecord* s = unixStreamOpen("f", access);
        ASSERT_NE(s, nullptr) << access;
        // Buffers are made at the first transfer, so one byte has to move before there is a buffer
        // to give back. An update stream takes the reading branch; for "w+" the file has just been
        // emptied and the read finds only the end, but the buffer is still made.
        if (s->flags & (kStreamReadable | kStreamUpdate))
            streamGetc(s);
        else
            streamPutc('x', s);
        EXPECT_TRUE(unixStreamOptions(s) & kUnixHeapBuffer) << access;
        EXPECT_EQ(closeStream(s), 0) << access;
    }
    HeapStats after;
    heapStats(&after);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}

TEST_F(HostFileTest, WithoutHeapMemoryTheInlineBufferServes)
{
    // Uses up the heap, then gives back just enough for a stream record;
    // the blocks still held are answered.
    auto heapUsedUp = [] {
        std::vector<void*> blocks;
        // Blocks of 256 bytes take up most of the heap and blocks of 8 then fill the gaps that are
        // left. Freeing the first block opens one hole that holds a stream record but is far too
        // small for a 16384-byte buffer.
        while (void* b = memAlloc(256))
            blocks.push_back(b);
        while (void* b = memAlloc(8))
            blocks.push_back(b);
        EXPECT_GE(blocks.size(), 2u);
        memFree(blocks.front());
        blocks.erase(blocks.begin());
        return blocks;
    };
    auto giveBack = [](const std::vector<void*>& blocks) {
        for (void* b : blocks)
            memFree(b);
    };

    put("pesko/small", "abcdefghij");
    std::vector<void*> held = heapUsedUp();
    StreamRecord* s = unixStreamOpen("small", "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(streamGetc(s), 'a');
    // One of the four bytes in the inline buffer has been handed out. The file has ten bytes, so
    // draining it takes further refills of 4 and then 2 bytes.
    EXPECT_EQ(s->count, 3) << "a 4-byte buffer";
    EXPECT_FALSE(unixStreamOptions(s) & kUnixHeapBuffer);
    EXPECT_EQ(readAll(s), "bcdefghij");
    EXPECT_EQ(closeStream(s), 0);
    // The blocks go back only after the close, so the stream has no heap buffer at any time in its
    // life.
    giveBack(held);

    // Writing through the inline buffer loses nothing either.
    held = heapUsedUp();
    StreamRecord* w = unixStreamOpen("small", "w");
    ASSERT_NE(w, nullptr);
    // Ten bytes do not fit in four, so the buffer has to be put out more than once on the way, and
    // the close has to put out what is left.
    write(w, "0123456789");
    EXPECT_FALSE(unixStreamOptions(w) & kUnixHeapBuffer);
    EXPECT_EQ(closeStream(w), 0);
    giveBack(held);
    EXPECT_EQ(hostText("pesko/small"), "0123456789");
}

TEST_F(HostFileTest, PositioningWithinTheBufferMakesNoSeek)
{
    const std::string text = pattern(100);
    put("pesko/p", text);
    StreamRecord* s = unixStreamOpen("p", "r");
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 50; ++i)
        streamGetc(s);
    // The single fill took the whole 100-byte file, so the descriptor stands at its end while the
    // reader is at 50. Every later check that it is still 100 shows that no seek was made.
    ASSERT_EQ(hostPosition(s), 100);
    // The file changes behind the stream: what comes next is what the
    // buffer holds, so no read was made, and the descriptor did not move.
    put("pesko/p", std::string(100, '#'));
    // The cases build on each other, because each one that lands before the end also reads a byte.
    // Position 40 and a read give 41, then 5 from there is 46; that read gives 47, and 47 back is
    // 0. Offset 100 is just past the last buffered byte and still counts as inside the buffer, but
    // there is nothing to read there.
    struct Case {
        int offset, whence, expectPosition;
    } cases[] = {{40, 0, 40}, {5, 1, 46}, {-47, 1, 0}, {99, 0, 99}, {100, 0, 100}};
    for (const Case& c : cases) {
        ASSERT_EQ(s->streamClass->setPosition(s, c.offset, c.whence), 0) << c.offset;
        EXPECT_EQ(s->streamClass->getPosition(s), c.expectPosition) << c.offset;
        EXPECT_EQ(hostPosition(s), 100) << c.offset;
        if (c.expectPosition < 100) {
            EXPECT_EQ(streamGetc(s), text[std::size_t(c.expectPosition)]) << c.offset;
        }
    }
    EXPECT_EQ(closeStream(s), 0);
}

TEST_F(HostFileTest, PositioningBeyondTheBufferSeeks)
{
    const std::string text = pattern(2 * kDiskBuffer + 500);
    put("pesko/big", text);
    StreamRecord* s = unixStreamOpen("big", "r");
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 10; ++i)
        streamGetc(s);
    // Position 16404 lies outside the first buffer, so the buffered bytes are dropped, count falls
    // to 0 and the descriptor moves straight to the target, not to a buffer edge.
    ASSERT_EQ(s->streamClass->setPosition(s, kDiskBuffer + 20, 0), 0);
    EXPECT_EQ(hostPosition(s), kDiskBuffer + 20);
    EXPECT_EQ(s->count, 0);
    EXPECT_EQ(s->streamClass->getPosition(s), kDiskBuffer + 20);
    EXPECT_EQ(streamGetc(s), text[kDiskBuffer + 20]);
    // Relative moves count from the reading point, not the descriptor.
    ASSERT_EQ(s->streamClass->setPosition(s, kDiskBuffer, 1), 0);
    EXPECT_EQ(s->streamClass->getPosition(s), 2 * kDiskBuffer + 21);
    EXPECT_EQ(streamGetc(s), text[2 * kDiskBuffer + 21]);
    // Backwards past the buffer's start.
    ASSERT_EQ(s->streamClass->setPosition(s, 3, 0), 0);
    EXPECT_EQ(streamGetc(s), text[3]);
    // A failing seek answers -1.
    EXPECT_EQ(s->streamClass->setPosition(s, -5000, 1), -1);

    // Set position clears the end of file.
    ASSERT_EQ(s->streamClass->setPosition(s, int(text.size()), 0), 0);
    EXPECT_EQ(streamGetc(s), -1);
    EXPECT_TRUE(s->flags & kStreamAtEof);
    ASSERT_EQ(s->streamClass->setPosition(s, int(text.size()) - 1, 0), 0);
    EXPECT_FALSE(s->flags & kStreamAtEof);
    EXPECT_EQ(streamGetc(s), text.back());
    EXPECT_EQ(closeStream(s), 0);
}

TEST_F(HostFileTest, BytesAvailableCountsTheBufferFirst)
{
    const std::string text = pattern(kDiskBuffer + 100);
    put("pesko/avail", text);
    StreamRecord* s = unixStreamOpen("avail", "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamClass->bytesAvailable(s), int(text.size())) << "nothing buffered: the host's count";
    // Five bytes fewer than a buffer, so that the buffer keeps 5 while the host still has the last
    // 100 of the 16484 bytes. The answer is 5 alone, not the sum of 105.
    std::vector<char> bytes(kDiskBuffer - 5);
    ASSERT_EQ(s->streamClass->readItems(bytes.data(), 1, int(bytes.size()), s), int(bytes.size()));
    EXPECT_EQ(s->streamClass->bytesAvailable(s), 5) << "the host would have said 100";
    bytes.resize(5);
    ASSERT_EQ(s->streamClass->readItems(bytes.data(), 1, 5, s), 5);
    // With the buffer used up the question goes to the host again, and asking must not read
    // anything: the host's own count just below is still 100.
    EXPECT_EQ(s->streamClass->bytesAvailable(s), 100);
    int waiting = -1;
    EXPECT_EQ(hostBytesWaiting(unixStreamDescriptor(s), &waiting), 0);
    EXPECT_EQ(waiting, 100);
    EXPECT_EQ(readAll(s).size(), 100u);
    EXPECT_EQ(s->streamClass->bytesAvailable(s), -1);
    EXPECT_EQ(closeStream(s), 0);
}

TEST_F(HostFileTest, WrittenPositionCountsPendingBytesAndSeekFlushesFirst)
{
    StreamRecord* s = unixStreamOpen("w", "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamClass->getPosition(s), 0);
    write(s, "0123456789");
    EXPECT_EQ(hostPosition(s), 0) << "still in the buffer";
    EXPECT_EQ(s->streamClass->getPosition(s), 10);
    // The ten pending bytes have to be written at offset 0 before the descriptor moves to 3; in
    // the other order they would land at 3.
    ASSERT_EQ(s->streamClass->setPosition(s, 3, 0), 0);
    EXPECT_EQ(hostText("pesko/w"), "0123456789");
    write(s, "abc");
    EXPECT_EQ(s->streamClass->getPosition(s), 6);
    ASSERT_EQ(s->streamClass->flushFile(s), 0);
    EXPECT_EQ(hostText("pesko/w"), "012abc6789");
    // On a stream opened only for writing, count is the room left in the buffer, where for reading
    // it is the bytes left.
    EXPECT_EQ(s->count, kDiskBuffer) << "an emptied buffer has all its room";
    EXPECT_EQ(closeStream(s), 0) << "closing does not truncate";
    EXPECT_EQ(hostText("pesko/w"), "012abc6789");
}

TEST_F(HostFileTest, FinishTruncatesAWrittenFileAtItsPosition)
{
    StreamRecord* s = unixStreamOpen("t", "w");
    ASSERT_NE(s, nullptr);
    write(s, pattern(100));
    // After the five bytes below the position is 35, so finish first puts those out and then cuts
    // off the 65 old bytes behind them. A plain close would leave the file at 100 bytes.
    ASSERT_EQ(s->streamClass->setPosition(s, 30, 0), 0);
    write(s, "XXXXX");
    EXPECT_EQ(s->streamClass->finish(s), 0);
    EXPECT_EQ(hostText("pesko/t"), pattern(30) + "XXXXX");
    EXPECT_EQ(closeStream(s), 0);

    put("pesko/r", "keep");
    StreamRecord* r = unixStreamOpen("r", "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->streamClass->finish(r), -1) << "a read stream is not finished";
    EXPECT_EQ(closeStream(r), 0);
    EXPECT_EQ(hostText("pesko/r"), "keep");
}

TEST_F(HostFileTest, AccessLettersChooseHowTheFileIsOpened)
{
    // "w+" creates the file and opens it again for both directions.
    StreamRecord* s = unixStreamOpen("u", "w+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, kStreamUpdate | kStreamPositionable);
    write(s, "hello world");
    ASSERT_EQ(s->streamClass->setPosition(s, 0, 0), 0);
    // An update stream has neither direction set until it transfers something. Positioning clears
    // the direction again, which is what lets the read and the write below follow each other.
    EXPECT_FALSE(s->flags & (kStreamReadable | kStreamWritable));
    EXPECT_EQ(streamGetc(s), 'h');
    EXPECT_TRUE(s->flags & kStreamReadable);
    ASSERT_EQ(s->streamClass->setPosition(s, 6, 0), 0);
    EXPECT_EQ(streamPutc('W', s), 'W');
    EXPECT_TRUE(s->flags & kStreamWritable);
    EXPECT_EQ(s->streamClass->getPosition(s), 7);
    ASSERT_EQ(s->streamClass->setPosition(s, 0, 0), 0);
    EXPECT_EQ(readAll(s), "hello World");
    EXPECT_FALSE(s->flags & kStreamReadable) << "an update stream at its end stops reading";
    EXPECT_EQ(closeStream(s), 0);
    EXPECT_EQ(hostText("pesko/u"), "hello World");

    // "a" on a missing file creates it; on a present one it adds at the end.
    s = unixStreamOpen("log", "a");
    ASSERT_NE(s, nullptr);
    write(s, "one ");
    EXPECT_EQ(closeStream(s), 0);
    s = unixStreamOpen("log", "a");
    ASSERT_NE(s, nullptr);
    // Appending starts at the length of the existing file, "one " being 4 bytes, before anything
    // has been written.
    EXPECT_EQ(s->streamClass->getPosition(s), 4);
    write(s, "two");
    EXPECT_EQ(closeStream(s), 0);
    EXPECT_EQ(hostText("pesko/log"), "one two");
    s = unixStreamOpen("log2", "a+");
    ASSERT_NE(s, nullptr);
    write(s, "x");
    EXPECT_EQ(closeStream(s), 0);
    EXPECT_EQ(hostText("pesko/log2"), "x");

    // "r+" reads and writes an existing file; "r" and "r+" need one.
    put("pesko/rw", "abcdef");
    s = unixStreamOpen("rw", "r+");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flags, kStreamUpdate | kStreamPositionable);
    EXPECT_EQ(s->streamClass->getPosition(s), 0);
    EXPECT_EQ(closeStream(s), 0);
    for (const char* access : {"r", "r+"}) {
        // A value no failed open of a missing file would leave behind, so finding 2 afterwards
        // proves that the error number was set by this call.
        errnoSet(-1);
        EXPECT_EQ(unixStreamOpen("missing", access), nullptr) << access;
        EXPECT_EQ(errnoGet(), 2) << access;
    }
    EXPECT_FALSE(std::filesystem::exists(host("pesko/missing")));

    // Any other letter fails before the OS layer is asked.
    for (const char* access : {"x", "", "R", "+w"}) {
        // Here the same value has to survive: if it is unchanged, the open failed on the access
        // letter alone. "+w" fails too, because the letter must come first and the plus after it.
        errnoSet(-1);
        bool plus = true;
        EXPECT_EQ(hostOpen("rw", access, &plus), -1) << access;
        EXPECT_EQ(errnoGet(), -1) << access;
        EXPECT_EQ(unixStreamOpen("new", access), nullptr) << access;
        EXPECT_EQ(errnoGet(), -1) << access;
    }
    EXPECT_FALSE(std::filesystem::exists(host("pesko/new")));
    EXPECT_EQ(streamCount(), 0u) << "failed opens leave no record";

    // Names that leave the interpreter's area are refused.
    errnoSet(-1);
    EXPECT_EQ(unixStreamOpen("../escape", "w"), nullptr);
    EXPECT_EQ(hostErrnoCode(errnoGet()), kErrCodeInvalidFileAccess);
    EXPECT_FALSE(std::filesystem::exists(root_ / "disk" / "escape"));
}

TEST_F(HostFileTest, SwitchingDirectionAtABufferBoundaryLosesNothing)
{
    // Reading a whole buffer, then writing: the bytes read are not
    // written again, and the new byte lands where reading stopped.
    const std::string text = pattern(2 * kDiskBuffer);
    put("pesko/sw", text);
    StreamRecord* s = unixStreamOpen("sw", "r+");
    ASSERT_NE(s, nullptr);
    std::vector<char> bytes(kDiskBuffer);
    // Reading exactly one buffer leaves count at 0 with the direction still set to reading, the
    // point where a full write buffer and an emptied read buffer look alike.
    ASSERT_EQ(s->streamClass->readItems(bytes.data(), 1, kDiskBuffer, s), kDiskBuffer);
    ASSERT_EQ(s->count, 0);
    EXPECT_EQ(streamPutc('!', s), '!');
    // The byte replaces the one at offset 16384, so the position is 16385 and the file keeps its
    // length of 32768.
    EXPECT_EQ(s->streamClass->getPosition(s), kDiskBuffer + 1);
    EXPECT_EQ(closeStream(s), 0);
    std::string expected = text;
    expected[kDiskBuffer] = '!';
    EXPECT_EQ(hostText("pesko/sw"), expected);

    // Filling a whole buffer, then reading: the bytes written reach the
    // file before the read.
    s = unixStreamOpen("sw2", "w+");
    ASSERT_NE(s, nullptr);
    write(s, text.substr(0, kDiskBuffer));
    // The buffer is full but not yet known to be in the file. The read has to put it out first,
    // and then finds the end of the file straight after it, which is no error.
    ASSERT_EQ(s->count, 0);
    EXPECT_EQ(streamGetc(s), -1);
    EXPECT_TRUE(s->flags & kStreamAtEof);
    EXPECT_FALSE(s->flags & kStreamHasError);
    EXPECT_EQ(hostText("pesko/sw2"), text.substr(0, kDiskBuffer));
    EXPECT_EQ(closeStream(s), 0);
    EXPECT_EQ(hostText("pesko/sw2"), text.substr(0, kDiskBuffer));
}

// An update file read and written in runs of every size, single bytes and
// items mixed, with positioning and flushes between: every read sees the
// file as the writes before it left it, every write lands where the last
// read or write stopped, and the file holds at the close what a plain copy
// held.  The count stays 0 throughout, so that no byte passes the inline
// getc or putc in the wrong direction.
TEST_F(HostFileTest, UpdateFilesReadAndWriteRunsAtOnePosition)
{
    for (const char* access : {"r+", "w+"}) {
        SCOPED_TRACE(access);
        const bool fresh = access[0] == 'w';
        // The model is what the file ought to hold. The host file gets the same 49229 bytes in
        // both rounds, but "w+" empties it on opening, so that round starts with an empty model.
        std::string model = fresh ? std::string() : pattern(3 * kDiskBuffer + 77);
        put("pesko/runs", pattern(3 * kDiskBuffer + 77));
        StreamRecord* s = unixStreamOpen("runs", access);
        ASSERT_NE(s, nullptr);
        std::size_t position = 0;
        // A fixed seed makes each run take the same steps, so a failure at a given step number can
        // be repeated.
        std::uint32_t seed = 12345;
        auto next = [&](std::uint32_t below) {
            // Unsigned arithmetic wraps at 32 bits, as this kind of generator needs. Its lowest
            // bits repeat after very few steps, so they are shifted out before the remainder is
            // taken.
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        // Runs up to two buffers and a half long, most of them short.
        auto runLength = [&] { return int(next(4) ? 1 + next(300) : 1 + next(5 * kDiskBuffer / 2)); };
        for (int step = 0; step < 3000; ++step) {
            SCOPED_TRACE(step);
            // Of the eight values, two read a block and two write one; a single read, a single
            // write, a move and a flush get one each.
            switch (next(8)) {
            case 0:
            case 1: {
                const int n = runLength();
                std::vector<char> got(std::size_t(n), '?');
                const int read = s->streamClass->readItems(got.data(), 1, n, s);
                const std::string want = position < model.size() ? model.substr(position, std::size_t(n)) : "";
                ASSERT_EQ(read, int(want.size()));
                ASSERT_EQ(std::string(got.data(), std::size_t(read)), want);
                position += want.size();
                // A short read has met the end and marked it. The mark is cleared so that the next
                // step, which may be a read after a move or a write at the end, starts clean.
                if (read < n)
                    streamClearErr(s);
                break;
            }
            case 2:
            case 3: {
                const int n = runLength();
                // Up to 25 extra bytes are made and cut off the front, so runs of equal length
                // start at different letters and a write that never reached the file does not pass
                // for an older one.
                std::string text = pattern(n + int(next(26)));
                text = text.substr(text.size() - std::size_t(n));
                write(s, text);
                // The position never lies beyond the model's end, so growing it only makes room
                // for the text that replaces it on the next line and leaves no gap.
                if (model.size() < position + text.size())
                    model.resize(position + text.size());
                model.replace(position, text.size(), text);
                position += text.size();
                break;
            }
            case 4: {
                const int c = streamGetc(s);
                // A byte comes back as 0 to 255 so that -1 can mean the end; the model's char is
                // widened the same way, since plain char may be signed.
                ASSERT_EQ(c, position < model.size() ? (unsigned char)model[position] : -1);
                if (c == -1)
                    streamClearErr(s);
                else
                    ++position;
                break;
            }
            case 5: {
                // Lower case, while the blocks are upper case, so a single byte put in the wrong
                // place stands out in the comparison.
                const char c = char('a' + next(26));
                ASSERT_EQ(streamPutc(c, s), c);
                if (position == model.size())
                    model += c;
                else
                    model[position] = c;
                ++position;
                break;
            }
            case 6:
                // One more than the size lets the choice fall on the end itself but not beyond it,
                // and keeps the bound above zero while the model is still empty.
                position = next(std::uint32_t(model.size() + 1));
                ASSERT_EQ(s->streamClass->setPosition(s, int(position), 0), 0);
                break;
            default:
                ASSERT_EQ(s->streamClass->flushFile(s), 0);
                break;
            }
            ASSERT_EQ(s->count, 0);
            ASSERT_FALSE(s->flags & kStreamHasError);
            // Checked after every step, so a drift between the buffer and the descriptor is caught
            // where it begins and not at the final comparison.
            ASSERT_EQ(s->streamClass->getPosition(s), int(position));
        }
        EXPECT_EQ(closeStream(s), 0);
        EXPECT_EQ(hostText("pesko/runs"), model);
    }
}

// Items move between the caller and an update file's buffer in runs, as
// they do for a file opened one way: a read or write of many buffers asks
// the class's fill and flush-and-put at most once a buffer, not once a
// byte, and a flushfile puts what was written in the file.
TEST_F(HostFileTest, UpdateFilesMoveItemsInRuns)
{
    // These are static because a lambda that captures nothing can stand in a table of plain
    // functions, and such a lambda can reach only static or global data.
    static int calls = 0;
    static const StreamClass* unix = nullptr;
    // A copy of the real class with two entries replaced; both count and then pass the call on, so
    // the stream behaves as before.
    StreamClass counting = unixStreamClass;
    counting.fill = [](StreamRecord* s) {
        ++calls;
        return unix->fill(s);
    };
    counting.flushAndPut = [](int byte, StreamRecord* s) {
        ++calls;
        return unix->flushAndPut(byte, s);
    };
    unix = &unixStreamClass;
    const std::string text = pattern(8 * kDiskBuffer);
    StreamRecord* s = unixStreamOpen("items", "w+");
    ASSERT_NE(s, nullptr);
    s->streamClass = &counting;
    calls = 0;
    write(s, text);
    // The text is eight buffers, 131072 bytes. Nine allows one call for each buffer and one over,
    // where going byte by byte would take 131072.
    EXPECT_LE(calls, 9);
    ASSERT_EQ(s->streamClass->flushFile(s), 0);
    EXPECT_EQ(hostText("pesko/items"), text);
    ASSERT_EQ(s->streamClass->setPosition(s, 0, 0), 0);
    calls = 0;
    std::vector<char> back(text.size());
    ASSERT_EQ(s->streamClass->readItems(back.data(), 1, int(back.size()), s), int(back.size()));
    EXPECT_LE(calls, 9);
    EXPECT_EQ(std::string(back.data(), back.size()), text);
    // The real class goes back before the close, so the stream ends its life without the counting
    // copy, which is a local of this test.
    s->streamClass = &unixStreamClass;
    EXPECT_EQ(closeStream(s), 0);
}

TEST_F(HostFileTest, FailingReadsAndWritesSetTheErrorBit)
{
    // A descriptor that is not open: reading fails.
    StreamRecord* r = unixStreamFromDescriptor(40, "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(streamGetc(r), -1);
    EXPECT_TRUE(r->flags & kStreamHasError);
    EXPECT_FALSE(r->flags & kStreamAtEof);
    EXPECT_EQ(r->count, 0);
    // Draining such a stream ends.
    EXPECT_EQ(r->streamClass->flushFile(r), 0);
    EXPECT_EQ(r->streamClass->bytesAvailable(r), -1);
    EXPECT_EQ(closeStream(r), -1) << "the descriptor does not close";

    // A full disk budget: the write of the buffer fails.
    StreamRecord* w = unixStreamOpen("full", "w");
    ASSERT_NE(w, nullptr);
    write(w, "some bytes");
    brainAvailDiskSpace = 0;
    EXPECT_EQ(w->streamClass->flushFile(w), -1);
    EXPECT_TRUE(w->flags & kStreamHasError);
    // One byte more than a buffer, so the block cannot simply wait in memory: part of it must go
    // to the disk, and with no space left the count answered falls short.
    std::string block = pattern(kDiskBuffer + 1);
    EXPECT_LT(w->streamClass->writeItems(block.data(), 1, int(block.size()), w), int(block.size()));
    streamClearErr(w);
    // Has the space figure worked out again after the test forced it to 0. The error bit is
    // cleared separately above, and both are done before writing is tried again.
    S_ForceBrainAvailUpdate();
    write(w, "more");
    EXPECT_EQ(closeStream(w), 0);
    // Only the last four bytes are compared, which leaves open how much of the text from the
    // failed writes is in front of them.
    EXPECT_EQ(hostText("pesko/full").substr(hostText("pesko/full").size() - 4), "more");

    // Writing to a read stream and reading from a write stream.
    put("pesko/ro", "ro");
    r = unixStreamOpen("ro", "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(streamPutc('x', r), -1);
    EXPECT_EQ(closeStream(r), 0);
    w = unixStreamOpen("wo", "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(streamGetc(w), -1);
    // Asking for the wrong direction answers -1 like the end of a file would, without marking the
    // stream as failed.
    EXPECT_FALSE(w->flags & kStreamHasError);
    EXPECT_EQ(closeStream(w), 0);
    EXPECT_EQ(hostText("pesko/ro"), "ro");

    // A stream opened with no known direction does nothing but close.
    StreamRecord* none = unixStreamFromDescriptor(41, "q");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->flags, kStreamPositionable);
    EXPECT_EQ(none->streamClass->getPosition(none), -1);
    EXPECT_EQ(none->streamClass->setPosition(none, -1, 0), -1);
    EXPECT_EQ(none->streamClass->setPosition(none, 3, 0), 0);
    EXPECT_EQ(closeStream(none), -1);
    EXPECT_EQ(unixStreamFromDescriptor(300, "r"), nullptr);
    EXPECT_EQ(unixStreamFromDescriptor(3, nullptr), nullptr);
}

TEST_F(HostFileTest, FlushingAReadStreamSkipsToTheEnd)
{
    put("pesko/skip", pattern(kDiskBuffer * 2));
    StreamRecord* s = unixStreamOpen("skip", "r");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(streamGetc(s), 'A');
    // For a stream being read, flushing means discarding: whatever is buffered and whatever the
    // file still holds are read and dropped, so the position ends at 32768.
    EXPECT_EQ(s->streamClass->flushFile(s), 0);
    EXPECT_EQ(s->count, 0);
    EXPECT_TRUE(s->flags & kStreamAtEof);
    EXPECT_EQ(streamGetc(s), -1);
    EXPECT_EQ(s->streamClass->getPosition(s), kDiskBuffer * 2);
    EXPECT_EQ(closeStream(s), 0);
}

TEST_F(HostFileTest, DirectoriesStatusRenameAndDelete)
{
    put("pesko/dir/one", "1");
    put("pesko/dir/two", std::string(1500, 't'));
    HostDirHandle* d = hostOpenDir("dir");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const char* name = hostReadDir(d))
        names.push_back(name);
    // A directory is listed in no promised order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(hostCloseDir(d), 0);
    EXPECT_EQ(hostOpenDir("nodir"), nullptr);
    EXPECT_EQ(errnoGet(), 2);

    PsFileStatus st{-1, -1, -1};
    ASSERT_EQ(psFileStat("dir/two", &st), 0);
    EXPECT_EQ(st.size, 1500);
    // The creation time only has to be within a minute of now, which leaves room for a slow run.
    EXPECT_NEAR(st.created, std::int32_t(std::time(nullptr)), 60);
    EXPECT_GT(st.referenced, 0);
    // Starting values that could not be mistaken for an answer, to show that a failed status call
    // leaves the caller's record as it was.
    PsFileStatus untouched{7, 8, 9};
    EXPECT_EQ(psFileStat("dir/three", &untouched), -1);
    EXPECT_EQ(errnoGet(), 2);
    EXPECT_EQ(untouched.size, 7);

    EXPECT_EQ(hostRename("dir/one", "dir/uno"), 0);
    EXPECT_EQ(hostText("pesko/dir/uno"), "1");
    EXPECT_EQ(hostUnlink("dir/uno"), 0);
    EXPECT_FALSE(std::filesystem::exists(host("pesko/dir/uno")));
    EXPECT_EQ(hostUnlink("dir/uno"), -1);
    EXPECT_EQ(errnoGet(), 2);

    bool plus = false;
    int fd = hostOpen("dir/two", "r", &plus);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(plus);
    EXPECT_EQ(hostIsTerminal(fd), 0);
    EXPECT_EQ(hostIsTerminal(1), 1);
    EXPECT_EQ(hostSeek(fd, 1000, 0), 1000);
    // Zeroed, so the four bytes read are followed by a terminator and can be compared as a string.
    char bytes[8] = {};
    EXPECT_EQ(hostRead(fd, bytes, 4), 4);
    EXPECT_EQ(std::string(bytes), "tttt");
    EXPECT_EQ(hostWrite(fd, "x", 1), -1) << "opened for reading only";
    EXPECT_EQ(hostClose(fd), 0);
    EXPECT_EQ(hostClose(fd), -1);
}

// Each number is tried twice: once for the code it maps to, and once by raising it inside an error
// frame, where protect answers true because the error was caught and the frame then holds the
// code. Numbers such as 0 and 5 end up as the general I/O error.
TEST(HostFileError, HostNumbersBecomeOneErrorEach)
{
    struct Case {
        int hostErrno;
        std::int32_t code;
    } cases[] = {
        {-1, kErrCodeInvalidFileAccess}, {13, kErrCodeInvalidFileAccess}, {17, kErrCodeInvalidFileAccess},
        {21, kErrCodeInvalidFileAccess}, {30, kErrCodeInvalidFileAccess}, {2, kErrCodeUndefinedFilename},
        {9, kErrCodeIoError},            {28, kErrCodeIoError},           {24, kErrCodeIoError},
        {0, kErrCodeIoError},            {5, kErrCodeIoError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostErrnoCode(c.hostErrno), c.code) << c.hostErrno;
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { hostErrnoRaise(c.hostErrno); })) << c.hostErrno;
        EXPECT_EQ(frame.code(), c.code) << c.hostErrno;
    }
}

// ---- The standard streams --------------------------------------------------------

namespace {

// Puts a pipe in place of one of the process's descriptors for a while; the
// pipe's other end can be read (or written) without blocking.
class Piped {
public:
    explicit Piped(int fd) : fd_(fd)
    {
        // Text the C library still holds belongs to the old destination and must leave before the
        // descriptor is replaced, or it would turn up in the pipe.
        std::fflush(nullptr);
        if (::pipe(ends_) != 0)
            return;
        // Kept so that the destructor can put the original back under the same number.
        saved_ = ::dup(fd);
        // Standard input needs the end that is read; an output descriptor needs the end that is
        // written. Once copied onto fd, the extra descriptor is closed so that fd alone refers to
        // that end.
        int mine = fd == 0 ? ends_[0] : ends_[1];
        ::dup2(mine, fd);
        ::close(mine);
        other_ = fd == 0 ? ends_[1] : ends_[0];
        ::fcntl(other_, F_SETFL, O_NONBLOCK);
    }
    ~Piped()
    {
        // Anything the C library buffered meanwhile goes into the pipe while its other end is
        // still open, and only then is the original descriptor restored.
        std::fflush(nullptr);
        if (saved_ >= 0) {
            ::dup2(saved_, fd_);
            ::close(saved_);
        }
        if (other_ >= 0)
            ::close(other_);
    }
    bool ok() const { return other_ >= 0; }
    // What has come out so far.
    std::string take()
    {
        std::string text;
        char bytes[256];
        ssize_t n;
        // The held end does not block, so an empty pipe makes read fail and ends the loop, where
        // it would otherwise wait for a writer.
        while ((n = ::read(other_, bytes, sizeof bytes)) > 0)
            text.append(bytes, std::size_t(n));
        return text;
    }
    void feed(const std::string& text) { ASSERT_EQ(::write(other_, text.data(), text.size()), ssize_t(text.size())); }
    void endInput()
    {
        ::close(other_);
        // Marks the end as closed so that the destructor does not close the number again. From
        // here on ok() is false, so it has to be asked before the input is ended.
        other_ = -1;
    }

private:
    int fd_;
    int ends_[2] = {-1, -1};
    int saved_ = -1;
    int other_ = -1;
};

}  // namespace

TEST_F(HostFileTest, StandardOutputGoesOutALineAtATime)
{
    ASSERT_EQ(stdStreamsInit(), 0);
    EXPECT_EQ(stdoutStream->flags, kStreamWritable | kStreamShared);
    EXPECT_EQ(stdinStream->flags, kStreamReadable | kStreamShared);
    EXPECT_EQ(stderrStream->flags, kStreamWritable | kStreamShared);
    std::vector<std::string> seen;
    int finished = -2;
    {
        Piped out(1);
        ASSERT_TRUE(out.ok());
        for (char c : std::string("abc"))
            streamPutc(c, stdoutStream);
        seen.push_back(out.take());
        // The newline sends the whole line, including the three bytes held back until now, which
        // is why the second sample is "abc\n" and the first is empty.
        streamPutc('\n', stdoutStream);
        seen.push_back(out.take());
        write(stdoutStream, "de");
        seen.push_back(out.take());
        // "de" has no newline, so it stays behind until finish puts it out.
        finished = stdoutStream->streamClass->finish(stdoutStream);
        seen.push_back(out.take());
    }
    EXPECT_TRUE(unixStreamOptions(stdoutStream) & kUnixLineBuffered);
    EXPECT_EQ(stdoutStream->count, 0) << "every byte reaches flush-and-put";
    EXPECT_EQ(seen, (std::vector<std::string>{"", "abc\n", "", "de"}));
    EXPECT_EQ(finished, 0) << "a terminal is not truncated";
}

TEST_F(HostFileTest, StandardErrorGoesOutAByteAtATime)
{
    ASSERT_EQ(stdStreamsInit(), 0);
    std::vector<std::string> seen;
    {
        Piped err(2);
        ASSERT_TRUE(err.ok());
        for (char c : std::string("ok\n")) {
            streamPutc(c, stderrStream);
            // Sampled after every byte: three separate samples show that nothing waits for the
            // newline.
            seen.push_back(err.take());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"o", "k", "\n"}));
    EXPECT_TRUE(unixStreamOptions(stderrStream) & kUnixUnbuffered);
    EXPECT_FALSE(unixStreamOptions(stderrStream) & kUnixHeapBuffer);
    EXPECT_EQ(stderrStream->count, 0);
}

TEST_F(HostFileTest, ReadingStandardInputFirstSendsThePrompt)
{
    ASSERT_EQ(stdStreamsInit(), 0);
    std::string before, after, line;
    // -1 is a real answer of bytesAvailable, so the starting value is a different one.
    int avail = -2;
    {
        Piped out(1);
        Piped in(0);
        ASSERT_TRUE(out.ok() && in.ok());
        in.feed("typed\n");
        // With the only writing end closed, the reader meets the end of the file after the six
        // bytes, and readAll below can finish.
        in.endInput();
        write(stdoutStream, "PS>");
        // The prompt has no newline and so is still held back here; the read on the next line is
        // what makes it appear.
        before = out.take();
        int c = streamGetc(stdinStream);
        after = out.take();
        line += char(c);
        avail = stdinStream->streamClass->bytesAvailable(stdinStream);
        line += readAll(stdinStream);
    }
    EXPECT_EQ(before, "");
    EXPECT_EQ(after, "PS>");
    EXPECT_EQ(line, "typed\n");
    // Six bytes were fed and one was read, which leaves "yped\n".
    EXPECT_EQ(avail, 5);
    EXPECT_TRUE(stdinStream->flags & kStreamAtEof);
}

} // namespace hostFileTest
