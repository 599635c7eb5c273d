// Co-threads and the scheduler over stand-in contexts.
//
// A FakeContext plays the contexts package's record and its "Ctx" streams:
// its script runs on the context's co-thread, reads the buffers the
// scheduler feeds it and writes into the output buffer the scheduler lends
// it, waiting in the scheduler exactly where the real streams do.
#pragma once

#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "interp/exec/monitor.h"
#include "interp/exec/scheduler.h"
#include "interp/exec/thread.h"

// The OS layer's threads and events and a fresh co-thread 1 on the calling
// task.
inline void coThreadsFresh()
{
    RODAUsePageOverlap = 0;
    os_createLocks();
    os_createEvents();
    os_enableTasking();
    // Whatever an earlier test left in the three modules is cleared before co-thread 1 is set up
    // again.
    coThreadsReset();
    schedulerReset();
    monitorReset();
    coThreadsInit(os_getstacksize(24000), 2000, 1);
}

// Its address doubles as the ExecContext handle, so the pointer is only ever cast back by of(),
// never read as a real record. Script-side methods and the hooks in FakeContexts::install share
// these fields, taking turns through contextWait.
struct FakeContext {
    std::int32_t id = 0;
    SchedBlock* block = nullptr;
    std::function<void()> script;
    bool hasInput = true;
    bool hasOutput = true;
    bool mayRun = true;
    bool ended = false;
    int resumes = 0;
    TaskId task = 0;
    // Input: the buffers fed, in order.
    struct Node {
        // Borrowed, not copied: the host's bytes must stay valid until getc has read them.
        const char* data;
        std::int32_t length;
    };
    std::deque<Node> input;
    // Index into the front node only; goes back to 0 when that node is used up.
    std::size_t readAt = 0;
    // Once set it stays set, so getc answers -1 without waiting even if more nodes are queued.
    bool atEof = false;
    // Output: the lent buffer.
    char* lent = nullptr;
    // While a buffer is lent, ptr - lent characters are written and room more will fit.
    char* ptr = nullptr;
    std::int32_t room = 0;
    // Raised by finish and lowered by the outputBufferTake hook, which is how finish learns that
    // the end was noticed.
    bool outEof = false;

    ExecContext* ctx() { return reinterpret_cast<ExecContext*>(this); }
    static FakeContext* of(ExecContext* c) { return reinterpret_cast<FakeContext*>(c); }

    // ---- Stream behaviour, on the context's own co-thread ----------------------

    int getc()
    {
        for (;;) {
            if (atEof)
                return -1;
            // Tested again after each wait, because a context can also be readied without having
            // been fed.
            while (input.empty())
                contextWait(kSchedWaitInput);
            Node& n = input.front();
            // A node of length 0 marks the end of data.
            if (n.length == 0) {
                input.pop_front();
                atEof = true;
                return -1;
            }
            if (readAt < std::size_t(n.length)) {
                // Through unsigned char, byte 0xFF reads as 255 and can't be mistaken for the -1
                // of end of data.
                int c = static_cast<unsigned char>(n.data[readAt++]);
                // Popped with its last byte, not on the next call: after the third character of
                // "ab\n" the queue is already empty.
                if (readAt == std::size_t(n.length)) {
                    input.pop_front();
                    readAt = 0;
                }
                return c;
            }
        }
    }

    void put(char c)
    {
        // Covers both no buffer yet and a full one, since room is 0 in either case. With 256 bytes
        // lent, the 257th character waits here.
        while (room <= 0)
            contextWait(kSchedOutput);
        *ptr++ = c;
        --room;
    }

    void flush()
    {
        // Without new characters there is no wait, so no empty piece reaches the host.
        if (lent && ptr > lent)
            contextWait(kSchedOutputLast);
    }

    void finish()
    {
        // Pending text must leave first: once outEof is set, the take hook answers -2 instead of a
        // count, and the text's length would be lost.
        flush();
        outEof = true;
        // One wait may not be enough: a take with no buffer lent answers 0 and leaves outEof set.
        while (outEof)
            contextWait(kSchedOutput);
    }
};

struct FakeContexts {
    static inline std::vector<FakeContext*> all;
    static inline FakeContext* current = nullptr;
    static inline int makeCurrentCalls = 0;
    static inline int ends = 0;

    static void body()
    {
        // Kept in a local because current may change while the script waits.
        FakeContext* self = current;
        self->task = taskIdSelf();
        if (self->script)
            self->script();
        contextWait(kSchedEnded);
    }

    static void install()
    {
        // Drops the pointers without deleting, so forget must run first if contexts are still
        // listed.
        all.clear();
        current = nullptr;
        makeCurrentCalls = 0;
        ends = 0;
        SchedulerContextOps ops;
        ops.find = [](std::int32_t h) -> ExecContext* {
            // Ended contexts are skipped, which lets a later context reuse the same id.
            for (FakeContext* f : all)
                if (f->id == h && !f->ended)
                    return f->ctx();
            return nullptr;
        };
        ops.handle = [](ExecContext* c) { return FakeContext::of(c)->id; };
        ops.current = []() -> ExecContext* { return current ? current->ctx() : nullptr; };
        ops.makeCurrent = [](ExecContext* c) {
            ++makeCurrentCalls;
            current = FakeContext::of(c);
            return 1;
        };
        ops.mayRun = [](ExecContext* c) { return FakeContext::of(c)->mayRun; };
        ops.block = [](ExecContext* c) { return FakeContext::of(c)->block; };
        ops.hasOutputStream = [](ExecContext* c) { return FakeContext::of(c)->hasOutput; };
        // The record itself stays in the list until forget, so tests can still read its fields
        // after the end.
        ops.end = [](ExecContext* c) {
            FakeContext* f = FakeContext::of(c);
            f->ended = true;
            f->block = nullptr;
            ++ends;
            current = nullptr;
        };
        ops.resume = [] { ++current->resumes; };
        schedulerContextOpsSet(ops);

        SchedulerStreamOps s;
        s.feed = [](ExecContext* c, void* data, std::int32_t length) {
            FakeContext* f = FakeContext::of(c);
            // Refused input is not queued; the caller still has the buffer to deal with.
            if (!f->hasInput)
                return -1;
            f->input.push_back({static_cast<const char*>(data), length});
            return 0;
        };
        s.outputBufferSet = [](ExecContext* c, char* buffer, std::int32_t size) {
            FakeContext* f = FakeContext::of(c);
            // A second buffer would overwrite the pointer to the first and lose its text.
            if (f->lent)
                return -3;
            f->lent = f->ptr = buffer;
            f->room = size;
            return 0;
        };
        s.outputBufferTake = [](ExecContext* c, char** out) {
            FakeContext* f = FakeContext::of(c);
            *out = f->lent;
            if (!f->lent)
                return 0;
            int n = int(f->ptr - f->lent);
            // With room at 0 the next put has to wait for a fresh buffer.
            f->lent = f->ptr = nullptr;
            f->room = 0;
            if (f->outEof) {
                f->outEof = false;
                return -2;
            }
            return n;
        };
        schedulerStreamOpsSet(s);
    }

    // A context with a co-thread running script; current, as a new context
    // is.  Null when no co-thread can be had.
    static FakeContext* make(std::int32_t id, std::function<void()> script)
    {
        auto* f = new FakeContext;
        f->id = id;
        f->script = std::move(script);
        FakeContext* previous = current;
        // Set before the block is created because body finds its context through current; a
        // failure puts the previous one back.
        current = f;
        f->block = schedBlockCreate(body, f->ctx());
        if (!f->block) {
            current = previous;
            delete f;
            return nullptr;
        }
        all.push_back(f);
        return f;
    }

    static void forget()
    {
        for (FakeContext* f : all)
            delete f;
        all.clear();
        current = nullptr;
    }
};

// Records what the scheduler passes to the host's output procedure; "<end>"
// for the end of the output.
struct OutputLog {
    static inline std::vector<std::string> pieces;
    static inline std::vector<char*> buffers;
    static void take(std::int32_t, char* buffer, std::int32_t count)
    {
        if (!buffer) {
            pieces.push_back("<end>");
            return;
        }
        // Copies the text, as the same buffer may be lent again; the stored address serves only
        // for comparison.
        pieces.emplace_back(buffer, std::size_t(count));
        buffers.push_back(buffer);
    }
    static void clear()
    {
        pieces.clear();
        buffers.clear();
    }
};
