// Tests of the kept-open files table: reuse of a parked file, eviction of
// the least recently used parked entry, entries in use never evicted, files
// that are not kept, a failed rewind, and emptying the table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "interp/streams/openFiles.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

namespace openFilesTest {
namespace {

// Files in memory: a readable, positionable stream over each text.
struct FakeFile {
    // An open stream reads straight out of this string, so it must not change while a stream over
    // it is open.
    std::string text;
    int opens = 0;
    int closes = 0;
    bool writable = false;
    // Makes every rewind of a stream over this file fail.
    bool failSeek = false;
    // Makes fakeOpen refuse the name although the entry is still in the map.
    bool missing = false;
};
// Streams hold the address of their entry. Map nodes do not move when other names are added, so
// that address stays good until files.clear().
std::map<std::string, FakeFile> files;

FakeFile* fileOf(StreamRecord* s) { return reinterpret_cast<FakeFile*>(s->classWord0); }

// Accepts only absolute offsets from 0 up to and including the text's length. For "font a", offset
// 0 gives a count of 6 and offset 6 gives 0. A refused call returns before the stream is touched.
int fakeSetPosition(StreamRecord* s, int offset, int whence)
{
    FakeFile* f = fileOf(s);
    if (f->failSeek || whence != 0 || offset < 0 || std::size_t(offset) > f->text.size())
        return -1;
    s->ptr = s->base + offset;
    s->count = std::int32_t(f->text.size()) - offset;
    s->flags &= ~kStreamAtEof;
    return 0;
}

int fakeClose(StreamRecord* s)
{
    // Counted before streamFree, because the way to the FakeFile is through the record being
    // freed.
    ++fileOf(s)->closes;
    streamFree(s);
    return 0;
}

// The whole text is in the buffer from the start, so running out of bytes is the end of the file
// and the fill procedure is streamEofProc.
const StreamClass fakeClass = {
    streamEofProc, streamProcUnsupported, streamReadItems, streamProcNothing, streamUngetc, streamProcNothing,
    fakeClose, streamAvailGeneric, streamProcUnsupported, streamProcUnsupported, fakeSetPosition,
    streamProcUnsupported, streamProcUnsupported, "Fake",
};

StreamRecord* fakeOpen(const char* name, const char* access)
{
    // find, unlike operator[], does not add an entry for an unknown name.
    auto it = files.find(name);
    if (it == files.end() || it->second.missing || std::strcmp(access, "r") != 0)
        return nullptr;
    FakeFile& f = it->second;
    StreamRecord* s = streamAlloc(&fakeClass, 0);
    // The | binds tighter than ?:, so a writable file gets kStreamWritable alone and any other is
    // both readable and positionable.
    s->flags = f.writable ? kStreamWritable : kStreamReadable | kStreamPositionable;
    s->base = s->ptr = reinterpret_cast<std::uint8_t*>(f.text.data());
    s->count = std::int32_t(f.text.size());
    s->classWord0 = reinterpret_cast<std::intptr_t>(&f);
    ++f.opens;
    return s;
}

void closeStream(StreamRecord* s) { s->streamClass->close(s); }

class OpenFiles : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        interpMemoryFresh(4 << 20);
        // The hooks in place before are kept so that TearDown can put them back.
        hooks_ = streamListHooksSet(StreamListHooks{openFilesCreate, openFilesCloseAll});
        streamListInit();
        files.clear();
        for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"})
            files[n].text = std::string("font ") + n;
    }

    void TearDown() override
    {
        // Closes the streams while the table's own hooks are still set and the texts they point
        // into still exist.
        streamsCloseAll();
        streamListHooksSet(hooks_);
        KernelTest::TearDown();
    }

    StreamListHooks hooks_;

    static StreamRecord* get(const char* name) { return openFileCacheGet(name, "r", fakeOpen); }
};

TEST_F(OpenFiles, AReopenedFileIsTheSameStreamRewound)
{
    StreamRecord* s = get("a");
    ASSERT_NE(s, nullptr);
    // Reads to the end so that the reopened stream has a position and an end-of-file flag to undo.
    while (streamGetc(s) >= 0) {
    }
    EXPECT_TRUE(s->flags & kStreamAtEof);
    closeStream(s);
    EXPECT_EQ(files["a"].closes, 0) << "parked, not closed";
    EXPECT_EQ(s->streamClass, &streamClosedClass);
    EXPECT_EQ(openFilesHeld(), 1u);

    StreamRecord* again = get("a");
    EXPECT_EQ(again, s);
    EXPECT_EQ(files["a"].opens, 1);
    EXPECT_FALSE(again->flags & kStreamAtEof);
    EXPECT_EQ(streamGetc(again), 'f') << "read from the start";
    // While it is in use, a second user of the same file gets a new entry.
    StreamRecord* second = get("a");
    EXPECT_NE(second, again);
    EXPECT_EQ(files["a"].opens, 2);
    EXPECT_EQ(openFilesHeld(), 2u);
    // A different access or open procedure never matches.
    EXPECT_EQ(openFileCacheGet("a", "w", fakeOpen), nullptr);
    // fakeOpen knows no such name, so a failed open comes back as null.
    EXPECT_EQ(openFileCacheGet("missing", "r", fakeOpen), nullptr);
}

TEST_F(OpenFiles, ASixthFileEvictsTheLeastRecentlyUsedParkedEntry)
{
    // Each file is parked as soon as it is opened, which makes a the oldest entry and e the
    // newest.
    for (const char* n : {"a", "b", "c", "d", "e"})
        closeStream(get(n));
    // b was used again last of all but e.
    closeStream(get("b"));
    // Reusing b added no entry. From the oldest, the order is now a, c, d, e, b.
    EXPECT_EQ(openFilesHeld(), 5u);
    StreamRecord* f = get("f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(openFilesHeld(), 5u);
    EXPECT_EQ(files["a"].closes, 1) << "the least recently used parked file is closed";
    for (const char* n : {"b", "c", "d", "e"})
        EXPECT_EQ(files[n].closes, 0) << n;
    // a is opened anew; b comes from the table.
    get("b");
    // Still the one open from the first loop, so b was rewound and not opened again.
    EXPECT_EQ(files["b"].opens, 1);
    get("a");
    EXPECT_EQ(files["a"].opens, 2);
}

TEST_F(OpenFiles, EntriesInUseAreNeverEvicted)
{
    StreamRecord* used[5];
    const char* names[5] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i)
        used[i] = get(names[i]);
    StreamRecord* f = get("f");
    ASSERT_NE(f, nullptr);
    // Five is therefore not a hard limit: with nothing parked to evict, the table grows.
    EXPECT_EQ(openFilesHeld(), 6u) << "with five in use the sixth is kept all the same";
    for (const char* n : names)
        EXPECT_EQ(files[n].closes, 0) << n;
    // Once some are parked, each new file releases the least recently used
    // of them.
    closeStream(used[0]);
    // Parked after a, so a is the first to go and b the second.
    closeStream(used[1]);
    get("g");
    EXPECT_EQ(files["a"].closes, 1);
    EXPECT_EQ(files["b"].closes, 0);
    // One entry left and one came, so the table stays at six and does not shrink back to five.
    EXPECT_EQ(openFilesHeld(), 6u);
    get("h");
    EXPECT_EQ(files["b"].closes, 1);
    EXPECT_EQ(openFilesHeld(), 6u);
}

TEST_F(OpenFiles, FilesThatCannotBeKeptAndFailedRewinds)
{
    files["a"].writable = true;
    StreamRecord* w = get("a");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(openFilesHeld(), 0u);
    closeStream(w);
    EXPECT_EQ(files["a"].closes, 1) << "an uncached file really closes";

    StreamRecord* s = get("b");
    closeStream(s);
    // Set only after the file is parked, so that it is the rewind in the next get that fails.
    files["b"].failSeek = true;
    StreamRecord* again = get("b");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(files["b"].closes, 1) << "the old stream is closed for good";
    EXPECT_EQ(files["b"].opens, 2);
    // The newly opened stream is held in place of the old one, not beside it.
    EXPECT_EQ(openFilesHeld(), 1u);
    closeStream(again);
    // Reopening fails too: the entry goes.
    files["b"].missing = true;
    // failSeek is still set, so the rewind fails first, and then fakeOpen returns null for the
    // missing file.
    EXPECT_EQ(get("b"), nullptr);
    EXPECT_EQ(openFilesHeld(), 0u);
}

TEST_F(OpenFiles, EmptyingTheTable)
{
    // Stays open throughout, so the table holds one entry in use and one parked.
    StreamRecord* inUse = get("a");
    closeStream(get("b"));
    openFilesReclaim(1, nullptr);
    EXPECT_EQ(openFilesHeld(), 2u) << "other notifications leave the table alone";
    openFilesCloseAll();
    EXPECT_EQ(openFilesHeld(), 0u);
    EXPECT_EQ(files["b"].closes, 1) << "a parked file is closed";
    EXPECT_EQ(files["a"].closes, 0) << "a file in use stays with its user";
    closeStream(inUse);
    // With its entry gone there is nothing to park the stream in, so the close reaches fakeClose.
    EXPECT_EQ(files["a"].closes, 1) << "and its user's close really closes it";
}

} // namespace
} // namespace openFilesTest
