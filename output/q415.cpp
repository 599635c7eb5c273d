#include "output/q415.h"

#include <algorithm>
#include <mutex>

#include "host/interp/videoLib.h"

namespace {
std::mutex engineMutex;
EngineStandIn engine;
} // namespace

int VD_Language(int)
{
    return 0;
}

int VD_PrintPageDict(int, const PageRecord* page, int)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.pages.push_back(page);
    return 0;
}

int VD_PrinterSetExternalVar(int, const char* name, const char* value)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.externalVars.emplace_back(name ? name : "", value ? value : "");
    return 0;
}

int VD_Cancel(int, int* job)
{
    if (!job)
        return 0;
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.cancels.push_back(*job);
    if (*job == -1)
        *job = engine.currentJob;
    return 0;
}

int VD_EndOfJob(int, int* job)
{
    if (!job)
        return 0;
    {
        std::lock_guard<std::mutex> lk(engineMutex);
        engine.endsOfJob.push_back(*job);
    }
    videoJobPrinting(*job, 1);
    return 0;
}

int VD_GetCurrentJobId(int)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    return engine.currentJob;
}

int VD_HasPagesToPrint(int)
{
    return 0;
}

int VD_GetWarnings(int, int* list)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    int n = static_cast<int>(std::min<std::size_t>(engine.warnings.size(), kEngineWarningsMax));
    for (int i = 0; list && i < n; ++i)
        list[i] = engine.warnings[static_cast<std::size_t>(i)];
    return list ? n : 0;
}

int VD_GetPageCount(int)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    return engine.pageCount;
}

int VD_SetSleepTimer(int, int minutes)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.sleepMinutes = minutes;
    return 0;
}

int VD_GetNumberErrors(int)
{
    return 0;
}

int VD_GetErrorLog(int, int, char* text, std::int32_t* time, std::int32_t* pageCount)
{
    if (text)
        text[0] = '\0';
    if (time)
        *time = 0;
    if (pageCount)
        *pageCount = 0;
    return -1;
}

void engineStandInReset()
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine = EngineStandIn{};
}

void engineStandInSetCurrentJob(int job)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.currentJob = job;
}

void engineStandInSetWarnings(const std::vector<int>& warnings)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.warnings = warnings;
}

void engineStandInSetPageCount(int count)
{
    std::lock_guard<std::mutex> lk(engineMutex);
    engine.pageCount = count;
}

EngineStandIn engineStandIn()
{
    std::lock_guard<std::mutex> lk(engineMutex);
    return engine;
}
