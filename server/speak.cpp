#include "server/speak.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "host/service/messages.h"
#include "net/appletalk/papLib.h"
#include "server/hearSpx.h"
#include "server/lpd.h"
#include "platform/memPart.h"

std::intptr_t gSpeakMsgQ = 0;

namespace {

constexpr int kSpeakDepth = 10;

struct Creation {
    SemId sync = 0;
    SemId wait = 0;
    int count = 0;
};
Creation gTcp;
Creation gAtalk;
Creation gSpx;

// What a back channel writes with: a text and the end-of-data mark, each
// true when written.
struct SpeakWrites {
    std::function<bool(const char* text, int length)> text;
    std::function<bool()> mark;
    int spx = -1; // SPX: the job-table index (traced, and a Cancel ends the task too)
};

void speakLoop(Creation& c, const char* what, const SpeakWrites& writes)
{
    taskVarAdd(0, &gSpeakMsgQ);
    MsgQId own = msgQCreate(kSpeakDepth, kTaskMsgLength, MSG_Q_FIFO);
    if (!own) {
        semGive(c.wait);
        kernelFatal(what);
        return;
    }
    taskVarSet(0, &gSpeakMsgQ, own);
    semGive(c.wait);

    bool gone = false; // a write failed: the connection is gone
    const auto mark = [&gone, &writes] {
        if (!gone && !writes.mark())
            gone = true;
    };
    for (;;) {
        TaskMsg m;
        if (msgQReceive(own, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            std::printf("SPKATLKMSGQRCV: error\n");
            kernelFatal("speak: receive failed");
            return;
        }
        if (m.type == WriteData) {
            auto* text = reinterpret_cast<char*>(m.b);
            if (writes.spx >= 0)
                traceNetspx(4, "speakspx[%d]: S_CMD_WriteData: buf=%08lx,  Len=%d\n", writes.spx,
                            static_cast<unsigned long>(m.b), int(m.c));
            else
                std::printf("SPEAK PTr %lx Len %d\n", static_cast<unsigned long>(m.b), int(m.c));
            if (m.c > 0 && text) {
                if (gone || !writes.text(text, int(m.c))) {
                    mark();
                    gone = true;
                }
            } else {
                mark();
            }
            sysFree(text);
            continue;
        }
        if (m.type == EndOfJob) {
            if (writes.spx >= 0)
                traceNetspx(2, "speakspx[%d]: S_CMD_EndOfJob\n", writes.spx);
            if (!gone) {
                if (writes.spx < 0)
                    std::printf("SPKEOJ:jobrefnum isnot -1\n");
                mark();
            }
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            break;
        }
        if (m.type == Cancel && writes.spx >= 0) {
            // The job was cancelled: nothing more is written.
            traceNetspx(2, "speakspx[%d]: S_CMD_Cancel\n", writes.spx);
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            break;
        }
        if (writes.spx >= 0)
            traceNetspx(2, "speakspx[%d]: Speak received message id %d\n", writes.spx, int(m.type));
        else
            std::printf("Speak received message id %d\n", int(m.type));
        kernelFatal("speak: unexpected message");
        return;
    }
    taskVarDelete(0, &gSpeakMsgQ);
    msgQDelete(own);
}

// Starts a back-channel task named prefix and a number; its queue.
int speakStart(Creation& c, const char* prefix, std::function<void()> body, MsgQId* speakQueue, int stack = 2048)
{
    // Made at the first use.  Two jobs may start their back channels at
    // once, and a kernel call of the making may let the other run: the
    // check and the publishing come after the last of them, with none
    // between, and of two makings one is kept.
    if (!c.sync) {
        SemId sync = semMCreate(SEM_Q_PRIORITY);
        SemId wait = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (sync && wait && !c.sync) {
            c.wait = wait;
            c.sync = sync;
        } else {
            for (SemId s : {sync, wait})
                if (s)
                    semDelete(s);
        }
        if (!c.sync) {
            kernelFatal("speak: no semaphore for the back channels");
            return -1;
        }
    }
    semTake(c.sync, WAIT_FOREVER);
    char name[24];
    std::snprintf(name, sizeof name, "%s%d", prefix, c.count++);
    TaskId tid = taskSpawn(name, 100, VX_FP_TASK, stack, std::move(body));
    if (tid == ERROR || tid == 0) {
        semGive(c.sync);
        kernelFatal("speak: cannot start the task");
        return -1;
    }
    semTake(c.wait, WAIT_FOREVER);
    std::intptr_t q = taskVarGet(tid, &gSpeakMsgQ);
    semGive(c.sync);
    if (q == ERROR || q == 0) {
        kernelFatal("speak: the task has no queue");
        return -1;
    }
    *speakQueue = static_cast<MsgQId>(q);
    return 0;
}

} // namespace

int speakTCPNewTask(int socket, MsgQId /*jobQueue*/, MsgQId* speakQueue)
{
    SpeakWrites w;
    // The client keeps the pace rule over all of the back channel's writes.
    auto pace = std::make_shared<LpdPace>();
    w.text = [socket, pace](const char* text, int length) { return TCPWrite(socket, text, length, 0, *pace) != -1; };
    w.mark = [socket, pace] { return TCPWrite(socket, nullptr, 0, 1, *pace) != -1; };
    return speakStart(gTcp, "speakts", [w] { speakLoop(gTcp, "speakts: no message queue", w); }, speakQueue);
}

int speakNewTask(int job, MsgQId /*jobQueue*/, MsgQId* speakQueue)
{
    SpeakWrites w;
    // Pieces of at most 4096 bytes, and no more than the workstation's flow
    // quantum takes.
    w.text = [job](const char* text, int length) {
        int piece = PAPWriteLimit(job);
        if (piece <= 0 || piece > 4096)
            piece = 4096;
        for (int at = 0; at < length; at += piece) {
            int status = 0;
            int n = length - at < piece ? length - at : piece;
            if (PAPWrite(job, text + at, n, 0, &status) < 0 || status < 0)
                return false;
        }
        return true;
    };
    w.mark = [job] {
        int status = 0;
        return PAPWrite(job, nullptr, 0, 1, &status) >= 0 && status >= 0;
    };
    return speakStart(gAtalk, "speaka", [w] { speakLoop(gAtalk, "speaka: no message queue", w); }, speakQueue);
}

int speakSPXNewTask(int index, MsgQId /*jobQueue*/, MsgQId* speakQueue)
{
    SpeakWrites w;
    w.text = [index](const char* text, int length) {
        int status = 0;
        NETSPXWrite(index, text, length, 0, &status);
        return status >= 0;
    };
    w.mark = [index] {
        int status = 0;
        NETSPXWrite(index, nullptr, 0, 1, &status);
        return status >= 0;
    };
    w.spx = index;
    return speakStart(gSpx, "speakspx", [w] { speakLoop(gSpx, "speakspx: no message queue", w); }, speakQueue, 4096);
}

// Tests start the kernel afresh; the creation semaphores go with it.
void speakReset()
{
    gTcp = Creation{};
    gAtalk = Creation{};
    gSpx = Creation{};
}
