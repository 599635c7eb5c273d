#include "server/destroy.h"

#include <mutex>

namespace {
std::mutex callsMutex;
std::vector<std::pair<int, int>> calls;
} // namespace

void destroy_RememberJob(int jobId, int queueJob)
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.emplace_back(jobId, queueJob);
}

std::vector<std::pair<int, int>> destroyRememberedJobs()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    return calls;
}

void destroyRememberedJobsClear()
{
    std::lock_guard<std::mutex> lk(callsMutex);
    calls.clear();
}
