// Runs a job of scripted reads through the real job pump on a task of its
// own ("heart0"), as a framed TCP connection would bring it, and lets the
// tasks work until it ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/service/messages.h"
#include "platform/kernel.h"
#include "platform/memPart.h"
#include "server/jobPump.h"
#include "support/stepClock.h"

// One segment of the client's, or (segmentGoesOn) a part of one that the
// next read goes on with, as a connection may bring a segment in parts.
struct ScriptRead {
    std::string bytes;
    bool endOfDocument = false;
    bool segmentGoesOn = false;
};

// Lets the tasks work until done() holds, for up to 1000 s of the board's
// time (see stepClockUntil).
template <class Done>
void drainUntil(Done done)
{
    stepClockUntil(done, 100000);
}

class ScriptedJob {
public:
    // queue: the listener's queue (0 direct, above 0 a spool queue).
    // backChannel: the job's back-channel queue, 0 for none.  protocol: the
    // pump's, a framed connection's unless given.
    int run(std::vector<ScriptRead> script, int queue, MsgQId backChannel, const JobPumpProtocol& protocol = pumpTcp(true))
    {
        start(std::move(script), queue, backChannel, protocol);
        drainUntil([this] { return finished(); });
        EXPECT_TRUE(finished()) << "the job did not end";
        return result_;
    }

    // The job on its task (named so), as run() does, without waiting for
    // its end: several jobs may be under way at once.
    void start(std::vector<ScriptRead> script, int queue, MsgQId backChannel,
               const JobPumpProtocol& protocol = pumpTcp(true), const std::string& task = "heart0")
    {
        script_ = std::move(script);
        next_ = 0;
        done_ = false;
        pump_ = JobPump{};
        pump_.protocol = protocol;
        pump_.backChannel = backChannel;
        pump_.queue = queue;
        readTicks.clear();
        pump_.read = [this](char* buffer, int length, int* eod) {
            readTicks.push_back(tickGet());
            if (next_ >= script_.size())
                return kPumpEndOfJob;
            // A read longer than the buffer is given in pieces; the end of
            // its document comes with the last.
            ScriptRead& r = script_[next_];
            int n = std::min<int>(length, int(r.bytes.size()));
            std::memcpy(buffer, r.bytes.data(), std::size_t(n));
            r.bytes.erase(0, std::size_t(n));
            *eod = r.bytes.empty() && r.endOfDocument ? 1 : 0;
            segmentEnded_ = r.bytes.empty() && !r.segmentGoesOn;
            if (r.bytes.empty())
                ++next_;
            return n;
        };
        segmentEnded_ = false;
        pump_.segmentEnded = [this] { return segmentEnded_; };
        taskSpawn(task.c_str(), 90, VX_FP_TASK, 0, [this] {
            pump_.ownQueue = msgQCreate(20, kTaskMsgLength, MSG_Q_FIFO);
            TaskMsg first;
            first.type = NETSPX_CMD_NEW_JOB;
            msgQSend(pump_.ownQueue, &first, kTaskMsgLength, WAIT_FOREVER, MSG_PRI_NORMAL);
            result_ = HandleJob(pump_);
            msgQDelete(pump_.ownQueue);
            done_ = true;
        });
    }
    // The job started has ended; what its pump returned.
    bool finished() const { return done_; }
    int result() const { return result_; }

    // The tick of each read the pump made.
    std::vector<std::uint32_t> readTicks;

private:
    JobPump pump_;
    std::vector<ScriptRead> script_;
    std::size_t next_ = 0;
    bool segmentEnded_ = false;
    volatile bool done_ = false;
    int result_ = -2;
};

// The WriteData messages waiting on a back channel: each text as sent (its
// heap copy freed), "<end>" for an empty one.
inline std::vector<std::string> backChannelTexts(MsgQId q)
{
    std::vector<std::string> out;
    TaskMsg m;
    while (msgQReceive(q, &m, sizeof m, NO_WAIT) != ERROR) {
        EXPECT_EQ(m.type, WriteData);
        if (!m.b) {
            out.emplace_back("<end>");
            continue;
        }
        auto* text = reinterpret_cast<char*>(m.b);
        out.emplace_back(text, std::size_t(m.c));
        sysFree(text);
    }
    return out;
}
