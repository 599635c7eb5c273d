/*
 * Sends one PostScript file through the spooler's message protocol and waits for the job to be
 * finished. The file travels in pool buffers: each is filled, marked full and announced by a
 * message on the spooler's queue. A private queue receives the closing answer, so it must exist
 * before the job starts and is deleted on each return after its creation.
 */
#include "host/system/demoClient.h"

#include <cstdio>

#include "host/service/bufferLib.h"
#include "host/service/messages.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "server/spooler.h"

int demoClientMain()
{
    MsgQId own = msgQCreate(5, kTaskMsgLength, MSG_Q_FIFO);
    if (!own || own == ERROR)
        return -1;
    MsgQId queue = 0;
    BufferPool* pool = nullptr;
    if (spoolerGetResource(&queue, &pool) != 0) {
        std::printf("Could Not get roda res\n");
        msgQDelete(own);
        return -1;
    }
    std::printf("MsgQid %x, BufferPool %x\n", unsigned(queue), unsigned(reinterpret_cast<std::uintptr_t>(pool)));
    // The spooler resource has been obtained by this point, so this exit gives it back, unlike the
    // one above.
    if (!queue || !pool) {
        spoolerFreeResource();
        msgQDelete(own);
        return -1;
    }
    S_TaskMsgNewJob(queue, 0, 0, jobWord(JobTcpIp, 1));
    int fd = ios::open("/scsi0/pspages/startpage.ps", ios::RDONLY, 0);
    if (fd < 0) {
        std::printf("Counld not open file startpage.ps\n");
        // The spooler has the job open: it is ended empty.
        S_TaskMsgReadData(queue, nullptr, 0);
        S_TaskMsgEndOfJob(queue, 0);
        spoolerFreeResource();
        msgQDelete(own);
        return -1;
    }
    for (;;) {
        char* buffer = S_GetBuffer(pool);
        // An empty pool is not an error: the loop waits ten ticks for a buffer to come free and
        // tries again.
        if (!buffer) {
            taskDelay(10);
            continue;
        }
        int n = ios::read(fd, buffer, kPoolBufferSize);
        if (n <= 0)
            break;
        // The buffer is marked full before its message goes out, so the receiver does not learn of
        // it too early.
        S_SetBufferFull(pool, buffer);
        S_TaskMsgReadData(queue, buffer, n);
    }
    ios::close(fd);
    S_TaskMsgReadData(queue, nullptr, 0);
    S_TaskMsgSendBreak(queue);
    S_TaskMsgReadData(queue, nullptr, 0);
    // The private queue goes along with the end of job; the answer is awaited on it below.
    S_TaskMsgEndOfJob(queue, own);
    TaskMsg answer;
    if (msgQReceive(own, &answer, kTaskMsgLength, WAIT_FOREVER) != kTaskMsgLength || answer.type != NotifyEndOfJob) {
        std::printf("demoClientMain: the job ended with message %d\n", int(answer.type));
        kernelFatal("demoClientMain: no end of job");
    }
    spoolerFreeResource();
    msgQDelete(own);
    return 0;
}
