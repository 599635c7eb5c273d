#include "server/speak.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/service/messages.h"
#include "server/lpd.h"

std::intptr_t gSpeakMsgQ = 0;

namespace {

constexpr int kSpeakDepth = 10;

struct Creation {
    SemId sync = 0;
    SemId wait = 0;
    int count = 0;
};
Creation gTcp;

void speakTcpMain(int socket)
{
    taskVarAdd(0, &gSpeakMsgQ);
    MsgQId own = msgQCreate(kSpeakDepth, kTaskMsgLength, MSG_Q_FIFO);
    if (!own) {
        semGive(gTcp.wait);
        kernelFatal("speakts: no message queue");
        return;
    }
    taskVarSet(0, &gSpeakMsgQ, own);
    semGive(gTcp.wait);

    int handle = socket;
    const auto mark = [&handle] {
        if (handle != -1 && TCPWrite(handle, nullptr, 0, 1) == -1)
            handle = -1;
    };
    for (;;) {
        TaskMsg m;
        if (msgQReceive(own, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            std::printf("SPKATLKMSGQRCV: error\n");
            kernelFatal("speakts: receive failed");
            return;
        }
        if (m.type == WriteData) {
            auto* text = reinterpret_cast<char*>(m.b);
            std::printf("SPEAK PTr %lx Len %d\n", static_cast<unsigned long>(m.b), int(m.c));
            if (m.c > 0 && text) {
                if (handle == -1 || TCPWrite(handle, text, m.c, 0) == -1) {
                    mark();
                    handle = -1;
                }
            } else {
                mark();
            }
            std::free(text);
            continue;
        }
        if (m.type == EndOfJob) {
            if (handle != -1) {
                std::printf("SPKEOJ:jobrefnum isnot -1\n");
                mark();
            }
            if (m.a)
                S_TaskMsgNotifyEndOfJob(msgQueue(m.a));
            break;
        }
        std::printf("Speak received message id %d\n", int(m.type));
        kernelFatal("speakts: unexpected message");
        return;
    }
    taskVarDelete(0, &gSpeakMsgQ);
    msgQDelete(own);
}

} // namespace

int speakTCPNewTask(int socket, MsgQId /*jobQueue*/, MsgQId* speakQueue)
{
    if (!gTcp.sync) {
        gTcp.sync = semMCreate(SEM_Q_PRIORITY);
        gTcp.wait = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    }
    semTake(gTcp.sync, WAIT_FOREVER);
    char name[24];
    std::snprintf(name, sizeof name, "speakts%d", gTcp.count++);
    TaskId tid = taskSpawn(name, 100, VX_FP_TASK, 2048, [socket] { speakTcpMain(socket); });
    if (tid == ERROR || tid == 0) {
        semGive(gTcp.sync);
        kernelFatal("speakts: cannot start the task");
        return -1;
    }
    semTake(gTcp.wait, WAIT_FOREVER);
    std::intptr_t q = taskVarGet(tid, &gSpeakMsgQ);
    semGive(gTcp.sync);
    if (q == ERROR || q == 0) {
        kernelFatal("speakts: the task has no queue");
        return -1;
    }
    *speakQueue = static_cast<MsgQId>(q);
    return 0;
}

// Tests start the kernel afresh; the creation semaphores go with it.
void speakReset()
{
    gTcp = Creation{};
}
