#include "server/netStatus.h"

#include <mutex>

namespace {

std::mutex callsMutex;
std::vector<std::string> calls;

void record(const char* what, const char* text)
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.push_back(std::string(what) + (text ? text : ""));
}

} // namespace

void netStatusEvents(const char* text) { record("events: ", text); }
void netStatusDoc(const char* text) { record("doc: ", text); }
void netStatusJob(const char* text) { record("job: ", text); }

std::vector<std::string> netStatusCalls()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void netStatusCallsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
}
