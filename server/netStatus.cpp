#include "server/netStatus.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex callsMutex;
std::vector<std::string> calls;
std::string lastJob, lastDoc;

void record(const char* what, const char* text)
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.push_back(std::string(what) + (text ? text : ""));
}

} // namespace

void netStatusEvents(const char* text) { record("events: ", text); }
void netStatusDoc(const char* text)
{
    record("doc: ", text);
    std::lock_guard<std::mutex> lk(callsMutex);
    lastDoc = text ? text : "";
}

void netStatusJob(const char* text)
{
    record("job: ", text);
    std::lock_guard<std::mutex> lk(callsMutex);
    lastJob = text ? text : "";
}

void netStatusInfo(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return;
    std::string text = "status: idle";
    {
        std::lock_guard<std::mutex> lk(callsMutex);
        if (!lastJob.empty())
            text += "; job: " + lastJob;
        if (!lastDoc.empty())
            text += "; document: " + lastDoc;
    }
    std::size_t n = std::min(text.size(), size - 1);
    text.copy(buffer, n);
    buffer[n] = '\0';
}

std::vector<std::string> netStatusCalls()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void netStatusCallsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
    lastJob.clear();
    lastDoc.clear();
}
