// The line editor: collecting a line or a statement from the job's input,
// the erase keys and what they echo, the "LineEdit" stream over the text,
// the %lineedit and %statementedit devices, and the echo operator.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "fileFixture.h"
#include "interp/exec/execContext.h"
#include "interp/streams/contextStream.h"
#include "interp/streams/lineEdit.h"

namespace lineEditTest {
namespace {

// A writable stream without a buffer that keeps what is put into it.
std::string sunk;
int sinkPut(int byte, StreamRecord* s)
{
    sunk += char(byte);
    s->count = 0;
    return byte & 0xFF;
}
int sinkFlush(StreamRecord*) { return 0; }
const StreamClass sinkClass = {
    streamProcUnsupported, sinkPut, streamProcNothing, streamWriteItems, streamProcUnsupported,
    sinkFlush, sinkFlush, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcNothing, "Sink",
};

// An input that fails.
int failingFill(StreamRecord* s)
{
    s->count = 0;
    s->flags |= kStreamHasError;
    return -1;
}
const StreamClass failingClass = {
    failingFill, streamProcUnsupported, streamReadItems, streamProcNothing, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcUnsupported, streamProcNothing, "Failing",
};

void keepBuffer(ExecContext*, void*, std::int32_t) {}

class LineEditTest : public FileHarness {
protected:
    void SetUp() override
    {
        FileHarness::SetUp();
        lineEditPackageInit(0);
        ASSERT_EQ(contextStreamsCreate(&ctx.input, &ctx.output, keepBuffer, 1), 1);
        sink.streamClass = &sinkClass;
        sink.flags = kStreamWritable;
        sunk.clear();
        // echo, as the package registers it once the standard files exist.
        lineEditPackageInit(1);
    }

    // Queues typed text, then the end of data.
    void type(const std::string& text)
    {
        typed.push_back(text);
        contextStreamFeed(&ctx, typed.back().data(), std::int32_t(text.size()));
        contextStreamFeed(&ctx, nullptr, 0);
    }

    // The job reads from the typed text and echoes to stdout.log.
    void jobInputIsTyped()
    {
        stdinStream = ctx.input;
        jobStdFilesFromStreams();
    }

    static std::string readAll(StreamRecord* s)
    {
        std::string text;
        for (int c; (c = streamGetc(s)) >= 0;)
            text += char(c);
        return text;
    }

    struct Edited {
        bool opened = false;
        std::string text;
    };

    // Edits the typed text directly, echoing into the sink.
    Edited edit(const std::string& text, int mode, bool echo)
    {
        ctx.input->streamClass->reset(ctx.input);
        streamClearErr(ctx.input);
        type(text);
        jobState->echo = echo;
        sunk.clear();
        Edited e;
        StreamRecord* s = lineEditRead(ctx.input, &sink, mode);
        if (s) {
            e.opened = true;
            e.text = readAll(s);
            s->streamClass->close(s);
        }
        return e;
    }

    ExecContext ctx{};
    StreamRecord sink{};
    std::deque<std::string> typed;
};

TEST_F(LineEditTest, TypedKeysMakeTheTextAndTheEcho)
{
    struct Case {
        const char* typed;
        int mode;
        bool echo;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        // Control characters show as two; DEL erases them twice on screen.
        {"a\x01\x7f\n", 0, true, "a\n", "a^A\b \b\b \b\n"},
        {"a\x01\x7f\n", 0, false, "a\n", ""},
        // Nothing to erase rings the bell.
        {"\x7fx\n", 0, true, "x\n", "\ax\n"},
        {"ab\tc\b\n", 0, true, "ab\t\n", "ab\tc\b \b\n"},
        // CR ends the line as LF; what follows is not read.
        {"ab\rcd\n", 0, true, "ab\n", "ab\n"},
        // NAK erases the line, DC2 shows it again on a new line.
        {"abc\x15xy\n", 0, true, "xy\n", "abc\b \b\b \b\b \bxy\n"},
        {"x\x01\x15y\n", 0, true, "y\n", "x^A\b \b\b \b\b \by\n"},
        {"ab\x12" "c\n", 0, true, "abc\n", "ab\nabc\n"},
        // Erasing back over the end of a block of text.
        {"0123456789abc\x7f\x7f\n", 0, true, "0123456789a\n", "0123456789abc\b \b\b \b\n"},
        // End of data ends the text without a line end.
        {"abc", 0, true, "abc", "abc"},
        // A line is a line, whatever it holds.
        {"{1\n}\n", 0, false, "{1\n", ""},
        // A statement goes on over lines until it is complete.
        {"{ 12\n}\n", 1, false, "{ 12\n}\n", ""},
        {"(a\nb) 1\nrest\n", 1, false, "(a\nb) 1\n", ""},
        {"{ 1 2 3 4 5 6 7 8 9 10\n 11 12 }\n", 1, false, "{ 1 2 3 4 5 6 7 8 9 10\n 11 12 }\n", ""},
        // Erasing a line end shows the line before again; NAK stops at a
        // line end; DC2 shows only the current line.
        {"{1\n\x7f}\n", 1, true, "{1}\n", "{1\n\n{1}\n"},
        {"{\n1\x15}\n", 1, true, "{\n}\n", "{\n1\b \b}\n"},
        {"{\nab\x12}\n", 1, true, "{\nab}\n", "{\nab\nab}\n"},
    };
    for (const Case& c : cases) {
        Edited e = edit(c.typed, c.mode, c.echo);
        EXPECT_TRUE(e.opened) << c.typed;
        EXPECT_EQ(e.text, c.text) << c.typed;
        EXPECT_EQ(sunk, c.shown) << c.typed;
    }
}

TEST_F(LineEditTest, NothingTypedOpensNothingAndAnInputErrorIsIoError)
{
    for (std::string text : {"", "\x7f", "ab\x15"}) {
        Edited e = edit(text, 0, true);
        EXPECT_FALSE(e.opened) << text;
    }
    EXPECT_EQ(sunk, "ab\b \b\b \b");

    StreamRecord failing{};
    failing.streamClass = &failingClass;
    failing.flags = kStreamReadable;
    EXPECT_EQ(raisedBy([&] { lineEditRead(&failing, &sink, 0); }), kErrCodeIoError);
    EXPECT_FALSE(failing.flags & kStreamHasError);
}

TEST_F(LineEditTest, TheTextStreamStepsAcrossBlocks)
{
    type("0123456789abcdefghij\n");
    jobState->echo = 0;
    StreamRecord* s = lineEditRead(ctx.input, &sink, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->streamClass->name, "LineEdit");
    EXPECT_EQ(s->streamClass->ungetc('x', s), -1); // at the very start
    EXPECT_EQ(s->streamClass->bytesAvailable(s), 21);
    for (int i = 0; i < 13; ++i)
        streamGetc(s);
    EXPECT_EQ(s->streamClass->bytesAvailable(s), 8);
    // Back over the block boundary.
    EXPECT_EQ(s->streamClass->ungetc('x', s), 'c');
    EXPECT_EQ(s->streamClass->ungetc('x', s), 'b');
    EXPECT_EQ(s->streamClass->bytesAvailable(s), 10);
    EXPECT_EQ(streamGetc(s), 'b');
    char got[4];
    EXPECT_EQ(s->streamClass->readItems(got, 1, 4, s), 4);
    EXPECT_EQ(std::string(got, 4), "cdef");
    EXPECT_EQ(s->streamClass->flushFile(s), 0);
    EXPECT_EQ(s->streamClass->bytesAvailable(s), -1);
    EXPECT_EQ(streamGetc(s), -1);
    EXPECT_EQ(s->streamClass->ungetc('x', s), '\n');
    EXPECT_EQ(s->streamClass->reset(s), 0);
    EXPECT_EQ(streamGetc(s), -1);
    EXPECT_EQ(s->streamClass->close(s), 0);
}

TEST_F(LineEditTest, TheSpecialFilesReadFromTheJobsInput)
{
    type("first\nsecond\n");
    jobInputIsTyped();
    PSRun r = run("(%lineedit) (r) file 50 string readline (%stdin) (r) file 50 string readline");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(first) true (second) true");

    run("clear");
    ctx.input->streamClass->reset(ctx.input);
    streamClearErr(ctx.input);
    type("{ 1 2\n add } exec 5\n");
    jobInputIsTyped();
    r = run("(%statementedit) (r) file cvx exec");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "3 5");

    // With echo on, what is typed appears on the job's output.
    run("clear");
    ctx.input->streamClass->reset(ctx.input);
    streamClearErr(ctx.input);
    type("hi\n");
    jobInputIsTyped();
    r = run("true echo (%lineedit) (r) file 9 string readstring");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(hi\n) false");
    EXPECT_EQ(hostText("stdout.log"), "hi\n");
}

TEST_F(LineEditTest, TheDevicesOpenOnlyForReadingAndHoldNoFiles)
{
    type("");
    jobInputIsTyped();
    struct Case {
        const char* program;
        const char* stack;
        const char* error;
    };
    const Case cases[] = {
        {"(%lineedit) (r) file", "", "undefinedfilename"}, // nothing typed
        {"(%statementedit) (w) file", "", "invalidfileaccess"},
        {"(%lineedit) (r+) file", "", "invalidfileaccess"},
        {"(%lineedit) status", "false", ""},
        {"(%statementedit%x) deletefile", "", "undefinedfilename"},
        {"(%lineedit%) devstatus", "false false false true false 0 0 0 true", ""},
    };
    for (const Case& c : cases) {
        PSRun r = run(c.program);
        EXPECT_EQ(r.error, c.error) << c.program;
        if (!*c.error) {
            EXPECT_EQ(r.stack, c.stack) << c.program;
        }
        run("clear");
    }
    // In the device list ahead of the disks.
    std::vector<std::string> names;
    for (FileSystemDevice* d = deviceNext(nullptr); d; d = deviceNext(d))
        names.push_back(d->name);
    EXPECT_EQ(names, (std::vector<std::string>{"lineedit", "statementedit", "disk0", "os"}));
}

TEST_F(LineEditTest, EchoIsASettingThatRestoreTakesBack)
{
    PSRun r = run("true echo");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(jobState->echo, 1);
    r = run("save false echo restore");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(jobState->echo, 1);
    r = run("false echo save true echo");
    EXPECT_EQ(jobState->echo, 1);
    r = run("restore");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(jobState->echo, 0);
    EXPECT_EQ(run("1 echo").error, "typecheck");
}

} // namespace
} // namespace lineEditTest
