// A context's "Ctx" streams: the input queue of host buffers read byte by
// byte and released as soon as their last byte is read, giving back bytes,
// counting what waits; the output buffer lent and taken back; and both
// driven by the real scheduler from a context's own co-thread.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "interp/exec/engine.h"
#include "interp/exec/execContext.h"
#include "interp/exec/schedulerFixture.h"
#include "interp/memory/memoryFixture.h"
#include "interp/streams/contextStream.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/lineEdit.h"

namespace contextStreamTest {
namespace {

// One call of the release procedure. The bytes are copied out during the call, so a test can
// compare them after the host's buffer has gone back.
struct Release {
    std::string text;
    std::int32_t length;
};
// Outlives a single test and serves both fixtures, so each SetUp clears it before anything is fed.
std::vector<Release> released;

// Takes the text by length and not by a terminating null, so length must not be negative and data
// must still be readable when the procedure is called.
void recordRelease(ExecContext*, void* data, std::int32_t length)
{
    released.push_back({std::string(static_cast<const char*>(data), std::size_t(length)), length});
}

// Keeps the order of the calls, so a comparison with a list checks which buffer went back first as
// well as which ones did.
std::vector<std::string> releasedTexts()
{
    std::vector<std::string> out;
    for (const Release& r : released)
        out.push_back(r.text);
    return out;
}

class ContextStreams : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        // Streams an earlier test left live belong to its released memory.
        streamListInit();
        contextStreamsReset();
        released.clear();
        // The new streams are stored straight into the context, because contextStreamFeed and the
        // output buffer calls take the context and not a stream; in and out are shortcuts to the
        // same records.
        ASSERT_EQ(contextStreamsCreate(&ctx.input, &ctx.output, recordRelease, shared), 1);
        in = ctx.input;
        out = ctx.output;
    }

    // The length leaves out the terminating null. The cast lets string literals stand as host
    // buffers, which works only because the stream never writes into them. A failed ASSERT here
    // leaves the helper, not the test.
    void feed(const char* text) { ASSERT_EQ(contextStreamFeed(&ctx, const_cast<char*>(text), len(text)), 0); }
    // Null data with length 0 is the end mark. It takes its place in the queue behind the buffers
    // fed before it.
    void feedEnd() { ASSERT_EQ(contextStreamFeed(&ctx, nullptr, 0), 0); }
    static std::int32_t len(const char* text) { return std::int32_t(std::strlen(text)); }

    // Stops at the first negative answer, so a test queues an end before calling it; here no
    // scheduler runs that could bring more input to an empty queue.
    std::string readAll()
    {
        std::string s;
        for (int c; (c = streamGetc(in)) >= 0;)
            s += char(c);
        return s;
    }

    // Gives the bytes still unread over the whole queue, 0 when nothing is queued, and -1 once the
    // end has been read.
    int available() { return in->streamClass->bytesAvailable(in); }

    int shared = 1;
    ExecContext ctx{};
    StreamRecord* in = nullptr;
    StreamRecord* out = nullptr;
};

TEST_F(ContextStreams, StreamsAreMadeWithTheirFlagsAndClass)
{
    EXPECT_EQ(in->flags, kStreamReadable | kStreamShared);
    EXPECT_EQ(out->flags, kStreamWritable | kStreamShared);
    EXPECT_STREQ(in->streamClass->name, "Ctx");
    EXPECT_STREQ(out->streamClass->name, "Ctx");
    // A second pair made with 0 as the last argument shows that this argument alone decides
    // kStreamShared.
    StreamRecord* a = nullptr;
    StreamRecord* b = nullptr;
    ASSERT_EQ(contextStreamsCreate(&a, &b, recordRelease, 0), 1);
    EXPECT_EQ(a->flags, kStreamReadable);
    EXPECT_EQ(b->flags, kStreamWritable);
    a->streamClass->close(a);
    b->streamClass->close(b);
}

TEST_F(ContextStreams, BuffersAreReadInOrderAndReleasedAtTheirLastByte)
{
    feed("ab");
    feed("c");
    feedEnd();
    EXPECT_EQ(streamGetc(in), 'a');
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(streamGetc(in), 'b');
    // "ab" goes back before "c" is touched.
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"ab"});
    EXPECT_EQ(streamGetc(in), 'c');
    EXPECT_EQ(releasedTexts(), (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(streamGetc(in), -1);
    // The end stays in force: with kStreamAtEof set, a further read answers -1 again without
    // taking anything from the queue.
    EXPECT_EQ(streamGetc(in), -1);
    EXPECT_EQ(in->count, 0);
    EXPECT_TRUE(in->flags & kStreamAtEof);
    EXPECT_EQ(released.size(), 2u); // the end mark has no buffer

    // The next job's data is queued behind the end and read once the end is
    // cleared (as closing the shared file does).
    feed("next");
    // While the end flag is set, the queued "next" is out of reach; only clearing the flag lets
    // reading go on.
    EXPECT_EQ(streamGetc(in), -1);
    streamClearErr(in);
    feedEnd();
    EXPECT_EQ(readAll(), "next");
}

TEST_F(ContextStreams, ReadItemsSpanBuffers)
{
    feed("hello");
    feed("world");
    char got[8];
    // Eight bytes take all 5 of "hello" and 3 of "world". The first buffer is used up and goes
    // back, while "ld" stays queued, which is the 2 that available() answers.
    EXPECT_EQ(in->streamClass->readItems(got, 1, 8, in), 8);
    EXPECT_EQ(std::string(got, 8), "hellowor");
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"hello"});
    EXPECT_EQ(available(), 2);
}

TEST_F(ContextStreams, BytesAvailableCountsTheQueueWithoutWaiting)
{
    EXPECT_EQ(available(), 0); // nothing queued: no wait
    feed("abc");
    feed("de");
    EXPECT_EQ(available(), 5);
    EXPECT_EQ(streamGetc(in), 'a');
    EXPECT_EQ(available(), 4);
    EXPECT_EQ(streamGetc(in), 'b');
    EXPECT_EQ(streamGetc(in), 'c');
    EXPECT_EQ(available(), 2);
    feedEnd();
    // The end mark counts for no bytes, and the answer is not yet -1 because "de" comes before it.
    EXPECT_EQ(available(), 2);
    EXPECT_EQ(readAll(), "de");
    EXPECT_EQ(available(), -1);
}

TEST_F(ContextStreams, UngetcStepsBackOrHoldsTheByteInANodeOfItsOwn)
{
    // A named array, so that its bytes can be checked after a different byte has been given back.
    static const char text[] = "abc";
    feed(text);
    feed("d");
    feedEnd();
    EXPECT_EQ(streamGetc(in), 'a');
    EXPECT_EQ(streamGetc(in), 'b');
    // Inside the buffer: the byte already there comes back; the host's
    // buffer is never written.
    EXPECT_EQ(in->streamClass->ungetc('X', in), 'b');
    EXPECT_STREQ(text, "abc");
    // "b" and "c" are left of the first buffer and "d" waits behind it: 2 + 1 = 3.
    EXPECT_EQ(available(), 3);
    EXPECT_EQ(streamGetc(in), 'b');
    EXPECT_EQ(streamGetc(in), 'c');
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"abc"});

    // After the whole buffer: the byte given back is read next, twice over.
    EXPECT_EQ(in->streamClass->ungetc('y', in), 'y');
    // The byte given back last is read first: x, then y, then the queued d, which makes "xyd" and
    // a count of 3.
    EXPECT_EQ(in->streamClass->ungetc('x', in), 'x');
    EXPECT_EQ(available(), 3);
    // Giving back -1 is refused and adds no byte, as the text read next shows.
    EXPECT_EQ(in->streamClass->ungetc(-1, in), -1);
    EXPECT_EQ(readAll(), "xyd");
    // The nodes that held x and y never reach the release procedure, since their bytes were not
    // the host's.
    EXPECT_EQ(releasedTexts(), (std::vector<std::string>{"abc", "d"}));
}

TEST_F(ContextStreams, UngetcAtTheStartOfACurrentBufferReadsItAgainFromThere)
{
    feed("pq");
    feedEnd();
    EXPECT_EQ(streamGetc(in), 'p');
    EXPECT_EQ(in->streamClass->ungetc('p', in), 'p');
    // The step back to 'p' used the room inside the buffer; now nothing lies before its start, so
    // 'o' gets a node in front. 1 + 2 bytes wait, and "pq" is still released just once although
    // 'p' is read twice.
    EXPECT_EQ(in->streamClass->ungetc('o', in), 'o');
    EXPECT_EQ(available(), 3);
    EXPECT_EQ(readAll(), "opq");
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"pq"});
}

TEST_F(ContextStreams, FlushResetAndCloseReleaseEveryBuffer)
{
    feed("one");
    feed("two");
    feedEnd();
    EXPECT_EQ(streamGetc(in), 'o');
    // Flushing an input discards it up to the end mark: the half-read "one" and the untouched
    // "two" both go back, and the stream stands at its end.
    EXPECT_EQ(in->streamClass->flushFile(in), 0);
    EXPECT_EQ(releasedTexts(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(in->flags & kStreamAtEof);

    streamClearErr(in);
    released.clear();
    feed("three");
    feed("four");
    EXPECT_EQ(streamGetc(in), 't');
    in->flags |= kStreamHasError;
    // Reset also empties the queue and clears the error, but it does not put the stream at its
    // end: available() answers 0 afterwards and not -1.
    EXPECT_EQ(in->streamClass->reset(in), 0);
    EXPECT_EQ(releasedTexts(), (std::vector<std::string>{"three", "four"}));
    EXPECT_FALSE(in->flags & kStreamHasError);
    EXPECT_EQ(available(), 0);

    released.clear();
    feed("five");
    // Close gives back even a buffer of which no byte was read, so the host gets every buffer
    // returned.
    EXPECT_EQ(in->streamClass->close(in), 0);
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"five"});
}

TEST_F(ContextStreams, FeedAnswersForMissingStreamsAndSecondEnds)
{
    // A context without streams is answered with -1, and its data is not taken.
    ExecContext none{};
    EXPECT_EQ(contextStreamFeed(&none, const_cast<char*>("x"), 1), -1);

    // A shared input queues every end like any other buffer.
    feedEnd();
    feedEnd();
    EXPECT_EQ(streamGetc(in), -1);
    EXPECT_EQ(contextStreamFeed(&ctx, nullptr, 0), 0);

    // One that is not shared refuses an end after an end.
    ExecContext own{};
    ASSERT_EQ(contextStreamsCreate(&own.input, &own.output, recordRelease, 0), 1);
    EXPECT_EQ(contextStreamFeed(&own, const_cast<char*>("a"), 1), 0);
    EXPECT_EQ(contextStreamFeed(&own, nullptr, 0), 0);
    // The refusal holds while the first end is still queued and, further down, after it has been
    // read. Once "b" has been fed the last entry is data again.
    EXPECT_EQ(contextStreamFeed(&own, nullptr, 0), -2);
    EXPECT_EQ(streamGetc(own.input), 'a');
    EXPECT_EQ(streamGetc(own.input), -1);
    EXPECT_EQ(contextStreamFeed(&own, nullptr, 0), -2);
    EXPECT_EQ(contextStreamFeed(&own, const_cast<char*>("b"), 1), 0);

    // Data with a negative length is a fatal error and not an answer. fatalsOf runs the call and
    // gives back the messages, so the test can go on.
    EXPECT_EQ(fatalsOf([&] { contextStreamFeed(&ctx, const_cast<char*>("z"), -1); }),
              std::vector<std::string>{"Fatal System Error ID = 0x25010501"});
}

TEST_F(ContextStreams, AnOutputBufferIsLentAndTakenBack)
{
    char buffer[8];
    // Starts as a non-null value that is no real address, so the check for nullptr proves that the
    // call wrote the pointer even with nothing lent.
    char* got = reinterpret_cast<char*>(1);
    EXPECT_EQ(contextOutputBufferTake(&ctx, &got), 0);
    EXPECT_EQ(got, nullptr);

    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), 0);
    // Only one buffer can be lent at a time; a second one is refused with -3 until the first is
    // taken back.
    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), -3);
    for (char c : std::string("hi"))
        streamPutc(c, out);
    // count is the room left in the lent buffer: 8 - 2 = 6.
    EXPECT_EQ(out->count, 6);
    // Flushing a buffer that holds bytes would wait for the scheduler; the
    // bytes are taken here instead.
    EXPECT_EQ(contextOutputBufferTake(&ctx, &got), 2);
    EXPECT_EQ(got, buffer);
    EXPECT_EQ(std::string(buffer, 2), "hi");
    EXPECT_EQ(out->base, nullptr);
    EXPECT_EQ(out->count, 0);

    // Reset throws away what was written.
    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), 0);
    streamPutc('z', out);
    out->flags |= kStreamHasError;
    EXPECT_EQ(out->streamClass->reset(out), 0);
    EXPECT_FALSE(out->flags & kStreamHasError);
    EXPECT_EQ(out->count, 8);
    EXPECT_EQ(out->streamClass->flushFile(out), 0); // empty: no wait
    // 0 with a pointer means a lent buffer in which nothing was written; 0 with null, as at the
    // start of the test, means no buffer was lent.
    EXPECT_EQ(contextOutputBufferTake(&ctx, &got), 0);
    EXPECT_EQ(got, buffer);

    // The end of the output: the mark is answered once and cleared.
    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), 0);
    out->flags |= kStreamAtEof;
    EXPECT_EQ(contextOutputBufferTake(&ctx, &got), -2);
    EXPECT_FALSE(out->flags & kStreamAtEof);

    // A closed stream is lent nothing, and a put into it fails at once.
    out->flags |= kStreamHasError;
    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), -1);
    EXPECT_EQ(streamPutc('q', out), -1);

    ExecContext none{};
    EXPECT_EQ(contextOutputBufferSet(&none, buffer, 8), -1);
    EXPECT_EQ(contextOutputBufferTake(&none, &got), -1);

    // With the error flag still set the call would answer -1 for a closed stream and never get to
    // the check of the length.
    out->flags &= ~kStreamHasError;
    EXPECT_EQ(fatalsOf([&] { contextOutputBufferSet(&ctx, buffer, 0); }),
              std::vector<std::string>{"Fatal System Error ID = 0x25010502"});
    EXPECT_EQ(contextOutputBufferSet(&ctx, buffer, 8), 0);
    streamPutc('w', out);
    // An end mark may only be set once the written bytes have been passed on. With 'w' still in
    // the buffer the answer could not tell both, so taking it is fatal.
    out->flags |= kStreamAtEof;
    EXPECT_EQ(fatalsOf([&] { contextOutputBufferTake(&ctx, &got); }),
              std::vector<std::string>{"Fatal System Error ID = 0x25010503"});
}

TEST_F(ContextStreams, FinishWorksOnlyOnASharedOutput)
{
    ExecContext own{};
    ASSERT_EQ(contextStreamsCreate(&own.input, &own.output, recordRelease, 0), 1);
    // Finish marks an end in a stream that lives on for the next job, so an output that is not
    // shared answers -1.
    EXPECT_EQ(own.output->streamClass->finish(own.output), -1);
    EXPECT_EQ(own.output->streamClass->close(own.output), 0); // nothing lent: no wait
    EXPECT_EQ(own.input->streamClass->close(own.input), 0);
}

// ---- Driven by the scheduler ----------------------------------------------------------------
//
// A context record of the real shape, with its own "Ctx" streams and a
// script that runs on its co-thread.

struct ScriptContext {
    // Must stay the first member: of() turns a pointer to it back into the whole record by a cast.
    ExecContext ctx{};
    // The handle by which a run addresses this context, through ops.find.
    std::int32_t id = 0;
    std::function<void()> script;
    // Set by the end hook. The record itself stays in all, so a test can still look at it, but
    // find no longer answers it.
    bool ended = false;

    // Owns the records: make adds them and forget deletes them.
    static inline std::vector<ScriptContext*> all;
    static inline ScriptContext* current = nullptr;

    // Valid only for an ExecContext that lies inside a ScriptContext, since it is a plain cast
    // relying on ctx being first.
    static ScriptContext* of(ExecContext* c) { return reinterpret_cast<ScriptContext*>(c); }

    // Where each context's co-thread starts. It takes no argument and finds its script through
    // current, so makeCurrent must have run before the switch to it. At the end it waits as
    // kSchedEnded in place of returning.
    static void body()
    {
        current->script();
        contextWait(kSchedEnded);
    }

    static void install()
    {
        all.clear();
        current = nullptr;
        SchedulerContextOps ops;
        // An unknown handle and that of an ended context both give null, so a handle is good only
        // while its context lives.
        ops.find = [](std::int32_t h) -> ExecContext* {
            for (ScriptContext* s : all)
                if (s->id == h && !s->ended)
                    return &s->ctx;
            return nullptr;
        };
        ops.handle = [](ExecContext* c) { return of(c)->id; };
        ops.current = []() -> ExecContext* { return current ? &current->ctx : nullptr; };
        ops.makeCurrent = [](ExecContext* c) {
            current = of(c);
            return 1;
        };
        ops.block = [](ExecContext* c) { return c->block; };
        ops.hasOutputStream = [](ExecContext* c) { return c->output != nullptr; };
        // Drops the block and the current pointer but does not delete the record, because the
        // tests read ended after the run.
        ops.end = [](ExecContext* c) {
            of(c)->ended = true;
            c->block = nullptr;
            current = nullptr;
        };
        schedulerContextOpsSet(ops);
    }

    static ScriptContext* make(std::int32_t id, std::function<void()> script)
    {
        auto* s = new ScriptContext;
        s->id = id;
        s->script = std::move(script);
        // Zero means no streams were made. The record is not in the list yet, so it is deleted
        // here and the caller gets null.
        if (!contextStreamsMake(&s->ctx.input, &s->ctx.output)) {
            delete s;
            return nullptr;
        }
        // The block is created with the new record as the current one, and the former value is put
        // back afterwards, so making a context does not change which one is running.
        ScriptContext* previous = current;
        current = s;
        s->ctx.block = schedBlockCreate(body, &s->ctx);
        current = previous;
        // Listed before it is made ready, so that find already knows the handle when the scheduler
        // first picks the context.
        all.push_back(s);
        contextReady(&s->ctx);
        return s;
    }

    static void forget()
    {
        for (ScriptContext* s : all)
            delete s;
        all.clear();
        current = nullptr;
    }
};

class ScheduledStreams : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        streamListInit();
        coThreadsFresh();
        contextStreamsReset();
        released.clear();
        OutputLog::clear();
        schedulerInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        schedulerReleaseProcSet(recordRelease);
        ScriptContext::install();
        // The package's start gives the scheduler the streams.
        StreamRecord* a = nullptr;
        StreamRecord* b = nullptr;
        // Before the package's start this answers 0; the same call in ScriptContext::make has to
        // succeed later.
        EXPECT_EQ(contextStreamsMake(&a, &b), 0);
        lineEditPackageInit(0);
    }
    void TearDown() override
    {
        deviceListReset();
        ScriptContext::forget();
        // A test may have pointed jobState at a local variable of its own, which is gone by now.
        jobState = nullptr;
        schedulerReset();
        coThreadsReset();
        MemoryTest::TearDown();
    }

    // One turn of the host: queues the text for the context, runs the scheduler and collects the
    // output in OutputLog. The length comes from strlen, so the text cannot contain a null byte.
    static int run(std::int32_t id, const char* text)
    {
        return schedulerRun(OutputLog::take, id, const_cast<char*>(text), std::int32_t(std::strlen(text)), {});
    }
    static int runEnd(std::int32_t id) { return schedulerRun(OutputLog::take, id, nullptr, 0, {}); }
};

// Copies its input to its output in capitals, a line at a time; at the end
// of its input it ends its output and closes its streams.
void upcase()
{
    ExecContext* self = &ScriptContext::current->ctx;
    StreamRecord* in = self->input;
    StreamRecord* out = self->output;
    for (int c; (c = streamGetc(in)) >= 0;) {
        streamPutc(std::toupper(c), out);
        if (c == '\n')
            out->streamClass->flushFile(out);
    }
    EXPECT_EQ(out->streamClass->finish(out), 0);
    streamPutc('!', out); // after the end: a new piece of output
    EXPECT_EQ(out->streamClass->close(out), 0);
    // The hasOutputStream hook looks at this pointer, so it must not go on naming a closed stream.
    self->output = nullptr;
    EXPECT_EQ(in->streamClass->close(in), 0);
    self->input = nullptr;
}

TEST_F(ScheduledStreams, AContextReadsWhatTheHostFeedsAndItsOutputReachesTheHost)
{
    ScriptContext* c = ScriptContext::make(3, upcase);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(run(3, "ab\n"), 0);
    EXPECT_EQ(OutputLog::pieces, std::vector<std::string>{"AB\n"});
    EXPECT_EQ(releasedTexts(), std::vector<std::string>{"ab\n"});
    // The script used up the line and is now held inside streamGetc until the host feeds more.
    EXPECT_EQ(c->ctx.block->state, kSchedWaitInput);

    EXPECT_EQ(run(3, "cd"), 0);
    EXPECT_EQ(OutputLog::pieces.size(), 1u); // held until flushed

    EXPECT_EQ(runEnd(3), 0);
    // The end of input leaves the loop; finish passes on the held "CD" and then the end, and close
    // passes the '!' written after it as a piece of its own.
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"AB\n", "CD", "<end>", "!"}));
    EXPECT_EQ(releasedTexts(), (std::vector<std::string>{"ab\n", "cd"}));
    EXPECT_TRUE(c->ended);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(ScheduledStreams, AFullBufferIsPassedOnAndLentAgain)
{
    const int size = os_outbufsize();
    ScriptContext* c = ScriptContext::make(4, [size] {
        StreamRecord* out = ScriptContext::current->ctx.output;
        // Two full buffers and 5 bytes more give pieces of size, size and 5 bytes, followed by the
        // end.
        for (int i = 0; i < 2 * size + 5; ++i)
            streamPutc('a' + i % 26, out);
        EXPECT_EQ(out->streamClass->finish(out), 0);
    });
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(runEnd(4), 0);
    ASSERT_EQ(OutputLog::pieces.size(), 4u);
    EXPECT_EQ(OutputLog::pieces[0].size(), std::size_t(size));
    EXPECT_EQ(OutputLog::pieces[1].size(), std::size_t(size));
    // The second piece must begin with byte number size of the sequence, which shows that no byte
    // is lost or doubled where the buffer changes hands.
    EXPECT_EQ(OutputLog::pieces[1][0], 'a' + size % 26);
    EXPECT_EQ(OutputLog::pieces[2].size(), 5u);
    EXPECT_EQ(OutputLog::pieces[3], "<end>");
    EXPECT_EQ(OutputLog::buffers[0], OutputLog::buffers[1]);
    EXPECT_TRUE(c->ended);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(ScheduledStreams, TypedTextIsEchoedAsItArrivesBeforeTheLineIsComplete)
{
    JobState job{};
    job.echo = 1;
    jobState = &job;
    std::string line;
    ScriptContext* c = ScriptContext::make(5, [&line] {
        ExecContext* self = &ScriptContext::current->ctx;
        // Does not return before the line is complete, so the co-thread stays inside this call
        // between the two runs.
        StreamRecord* text = lineEditRead(self->input, self->output, 0);
        ASSERT_NE(text, nullptr);
        for (int b; (b = streamGetc(text)) >= 0;)
            line += char(b);
        text->streamClass->close(text);
    });
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(run(5, "ab"), 0);
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"a", "b"}));
    // Both characters are already echoed, but the line is not handed over because no line end has
    // come.
    EXPECT_EQ(line, "");
    // The literal is split because "\x7fc" would be read as one longer escape. The delete takes
    // back 'b' and echoes as "\b \b"; the CR ends the line and arrives as a newline, which leaves
    // "ac\n".
    EXPECT_EQ(run(5, "\x7f" "c\r"), 0);
    EXPECT_EQ(OutputLog::pieces, (std::vector<std::string>{"a", "b", "\b \b", "c", "\n"}));
    EXPECT_EQ(line, "ac\n");
    EXPECT_TRUE(c->ended);
    EXPECT_TRUE(fatals().empty());
}

} // namespace
} // namespace contextStreamTest
