#include "output/compress.h"

#include <mutex>

#include "host/service/messages.h"

namespace {
std::mutex compressMutex;
CompressStandIn record;
} // namespace

void compressNewJob(MsgQId queue)
{
    if (queue)
        S_TaskMsgNotifyNewJob(queue);
}

void compressEndOfJob(MsgQId queue)
{
    if (queue)
        S_TaskMsgNotifyEndOfJob(queue);
}

void compressCancel(int jobId, MsgQId queue)
{
    {
        std::lock_guard<std::mutex> lk(compressMutex);
        record.cancels.push_back(jobId);
    }
    if (queue)
        S_TaskMsgNotifyCancel(queue);
}

void compressRender(const PageRecord* page)
{
    std::lock_guard<std::mutex> lk(compressMutex);
    record.pages.push_back(page);
}

void compressStandInReset()
{
    std::lock_guard<std::mutex> lk(compressMutex);
    record = CompressStandIn{};
}

CompressStandIn compressStandIn()
{
    std::lock_guard<std::mutex> lk(compressMutex);
    return record;
}
