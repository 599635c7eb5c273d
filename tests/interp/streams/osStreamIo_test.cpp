/*
 * Checks os_fprintf and os_fscanf against an in-memory stream, so that both the text that passes
 * and the calls made on the stream can be inspected. A procedure table points the read, write and
 * give-back entries at functions that recover the enclosing object from the record pointer. The
 * tests then compare return values, the collected output and the read position.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interp/streams/osStreamIo.h"

namespace osStreamIoTest {
namespace {

// A stream over a string: reads from `in`, writes append to `out`, and
// records every procedure call.
struct TextStream {
    // Has to stay the first member: self() casts a record pointer straight to the enclosing
    // object, which holds only while both share one address.
    StreamRecord record{};
    std::string in;
    std::size_t pos = 0;
    std::string out;
    int writes = 0;
    int ungets = 0;
};

TextStream* self(StreamRecord* s) { return reinterpret_cast<TextStream*>(s); }

int readItems(void* buffer, int size, int count, StreamRecord* s)
{
    TextStream* t = self(s);
    int n = 0;
    // Only whole items are delivered: with 5 bytes left and a size of 2, two items are copied, pos
    // moves by 4 and the last byte stays unread.
    while (n < count && t->pos + size <= t->in.size()) {
        std::memcpy(static_cast<char*>(buffer) + n * size, t->in.data() + t->pos, size);
        t->pos += size;
        ++n;
    }
    return n;
}

int writeItems(const void* buffer, int size, int count, StreamRecord* s)
{
    TextStream* t = self(s);
    ++t->writes;
    t->out.append(static_cast<const char*>(buffer), static_cast<std::size_t>(size) * count);
    return count;
}

int ungetcProc(int byte, StreamRecord* s)
{
    TextStream* t = self(s);
    ++t->ungets;
    // Only the byte just read may come back, so the test fails when nothing was read or when
    // another byte is offered.
    EXPECT_GT(t->pos, 0u);
    EXPECT_EQ(t->in[t->pos - 1], static_cast<char>(byte));
    --t->pos;
    return byte;
}

const StreamClass kTextClass = {nullptr, nullptr, readItems, writeItems, ungetcProc, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Text"};

TextStream makeStream(const std::string& in, bool readable)
{
    TextStream t;
    t.record.streamClass = &kTextClass;
    t.record.flags = readable ? kStreamReadable : kStreamWritable;
    t.in = in;
    return t;
}

} // namespace

TEST(OsStreamIo, FprintfWritesTheTextOnceAndNothingWhenEmpty)
{
    TextStream t = makeStream("", false);
    EXPECT_EQ(os_fprintf(&t.record, "%s %D\n", "key", 12), 7);
    EXPECT_EQ(t.out, "key 12\n");
    EXPECT_EQ(t.writes, 1);
    EXPECT_EQ(os_fprintf(&t.record, "%s", ""), 0);
    EXPECT_EQ(t.writes, 1);
    // Longer text is cut at 511 characters, never overrun.
    std::string longText(700, 'x');
    EXPECT_EQ(os_fprintf(&t.record, "%s", longText.c_str()), 511);
    EXPECT_EQ(t.out.size(), 7u + 511u);
}

TEST(OsStreamIo, FscanfReadsOnlyWhatItUsesAndGivesTheLookAheadBack)
{
    TextStream t = makeStream("MaxFontItem 1234\nNext 5\n", true);
    char key[257];
    int value = 0;
    EXPECT_EQ(os_fscanf(&t.record, "%256s %d\n", key, &value), 2);
    EXPECT_STREQ(key, "MaxFontItem");
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(t.in.substr(t.pos), "Next 5\n");
    EXPECT_EQ(os_fscanf(&t.record, "%256s %d", key, &value), 2);
    EXPECT_EQ(t.in.substr(t.pos), "\n"); // the line end was looked at and given back
    EXPECT_GE(t.ungets, 1);
    EXPECT_EQ(os_fscanf(&t.record, "%256s %d", key, &value), -1); // input ended first

    TextStream w = makeStream("1 2", false);
    EXPECT_EQ(os_fscanf(&w.record, "%d", &value), -1);
    // The refusal comes before any byte is taken.
    EXPECT_EQ(w.pos, 0u);
    EXPECT_EQ(os_fscanf(nullptr, "%d", &value), -1);
}

} // namespace osStreamIoTest
