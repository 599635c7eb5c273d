// Tests that play a job's consumer (the interpreter's side of the lending):
// answer one message as the consumer does and name it for the test's log.
#pragma once

#include <string>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"

// "new", "data:<bytes>", "end of document" (the empty ReadData), "break",
// "eoj", "cancel", or "type <n>".  NewJob, EndOfJob and Cancel are answered;
// a data buffer goes back to the pool.
inline std::string playConsumer(const TaskMsg& m, BufferPool* pool)
{
    switch (m.type) {
    case NewJob:
        S_TaskMsgNotifyNewJob(msgQueue(m.a));
        return "new";
    case ReadData: {
        if (!m.b)
            return "end of document";
        auto* data = reinterpret_cast<char*>(m.b);
        std::string entry = "data:" + std::string(data, std::size_t(m.c));
        if (S_SetBufferEmpty(pool, data) != 0)
            entry += " (not a pool buffer)";
        return entry;
    }
    case SendBreak:
        return "break";
    case EndOfJob:
        S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
        return "eoj";
    case Cancel:
        S_TaskMsgNotifyCancel(msgQueue(m.a));
        return "cancel";
    default:
        return "type " + std::to_string(m.type);
    }
}
