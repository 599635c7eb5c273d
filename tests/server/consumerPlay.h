// Tests that play a job's consumer (the interpreter's side of the lending):
// answer one message as the consumer does and name it for the test's log.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"

// A consumer the test plays for several jobs at once lends each job a pool
// of its own, as the spooler's consumer tasks each lend theirs (jobs that
// shared one ring of buffers would fill the same buffer): the pools lent
// for the consumer whose messages play through `home`.
inline std::map<BufferPool*, std::vector<BufferPool*>>& lentPools()
{
    static std::map<BufferPool*, std::vector<BufferPool*>> lent;
    return lent;
}
inline BufferPool* lendPool(BufferPool* home)
{
    BufferPool* pool = S_GetBufferPool(10);
    if (pool)
        lentPools()[home].push_back(pool);
    return pool;
}
inline void freeLentPools(BufferPool* home)
{
    for (BufferPool* pool : lentPools()[home])
        S_FreeBufferPool(pool);
    lentPools().erase(home);
}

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
        auto& lent = lentPools()[pool];
        if (S_SetBufferEmpty(pool, data) != 0 &&
            std::none_of(lent.begin(), lent.end(), [data](BufferPool* p) { return S_SetBufferEmpty(p, data) == 0; }))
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
