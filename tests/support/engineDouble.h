// An engine for tests that run without the engine's tasks: installed for
// its lifetime in their place, it answers at once.  Pages are noted, not
// printed (or refused, as the engine refuses a page it cannot queue); the
// current job, the warnings and the page count are what the test sets; a job's end is reported to the job-state lists at once, as
// the engine does for a job with no page queued.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/interp/videoLib.h"
#include "output/q415.h"

class EngineDouble : public PrintEngine {
public:
    // What the engine was told, and the settings it answers with.
    struct Record {
        int currentJob = -1;
        std::vector<int> warnings; // status-string numbers, at most 10 reported
        int pageCount = 0;
        int sleepMinutes = 0;
        std::vector<const PageRecord*> pages;           // VD_PrintPageDict, in order
        std::vector<int> cancels;                       // the job asked for, each VD_Cancel
        std::vector<int> endsOfJob;                     // VD_EndOfJob
        std::vector<std::pair<std::string, std::string>> externalVars;
    };

    EngineDouble() { engineInstall(this); }
    ~EngineDouble() override { engineInstall(nullptr); }
    EngineDouble(const EngineDouble&) = delete;
    EngineDouble& operator=(const EngineDouble&) = delete;

    // Forgets everything: no job, no warnings, count 0, nothing noted.
    void reset()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_ = Record{};
        refusing_ = false;
    }
    void setCurrentJob(int job)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_.currentJob = job;
    }
    void setWarnings(const std::vector<int>& warnings)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_.warnings = warnings;
    }
    // Pages are refused (-1) from now on, and not noted.
    void setRefusing(bool on)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        refusing_ = on;
    }
    void setPageCount(int count)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_.pageCount = count;
    }
    Record record()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return record_;
    }

    int language() override { return 0; }
    int printPageDict(const PageRecord* page, int) override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (refusing_)
            return -1;
        record_.pages.push_back(page);
        return 0;
    }
    int setExternalVar(const char* name, const char* value) override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_.externalVars.emplace_back(name ? name : "", value ? value : "");
        return 0;
    }
    int cancel(int* job) override
    {
        if (!job)
            return 0;
        std::lock_guard<std::mutex> lk(mutex_);
        record_.cancels.push_back(*job);
        if (*job == -1)
            *job = record_.currentJob;
        return 0;
    }
    int endOfJob(int* job) override
    {
        if (!job)
            return 0;
        {
            std::lock_guard<std::mutex> lk(mutex_);
            record_.endsOfJob.push_back(*job);
        }
        videoJobPrinting(*job, 1);
        return 0;
    }
    int currentJobId() override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return record_.currentJob;
    }
    int hasPagesToPrint() override { return 0; }
    int warnings(int* list) override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        int n = static_cast<int>(std::min<std::size_t>(record_.warnings.size(), kEngineWarningsMax));
        for (int i = 0; list && i < n; ++i)
            list[i] = record_.warnings[static_cast<std::size_t>(i)];
        return list ? n : 0;
    }
    int pageCount() override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return record_.pageCount;
    }
    int setSleepTimer(int minutes) override
    {
        std::lock_guard<std::mutex> lk(mutex_);
        record_.sleepMinutes = minutes;
        return 0;
    }

private:
    std::mutex mutex_;
    Record record_;
    bool refusing_ = false;
};
