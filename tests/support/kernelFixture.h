// A fresh kernel for each test: virtual clock, the test's own thread as the
// running task "tTest" at priority 100, and a fatal hook that records.  A
// fatal on the test's own task would suspend it for good and hang the test:
// there the hook throws instead, so the test fails with the reason.
//
// Under VZT_SCHEDULE_SEED=B, the n-th set-up of the program (from 0) starts
// the kernel under the seeded schedule of seed B+n, and says which: a
// scenario repeated (--gtest_repeat) so meets the orders of events of a
// busy host, and the seed a failing run names repeats it as the first
// set-up of a run of one test.  A test that chose a seed itself
// (scheduleSeeds.h) keeps it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel.h"

class KernelTest : public ::testing::Test {
protected:
    struct Fatal {
        TaskId task;
        std::string reason;
    };

    void SetUp() override
    {
        if (kernelScheduleSeed() == 0)
            if (const char* base = std::getenv("VZT_SCHEDULE_SEED"); base && *base) {
                static std::uint64_t setUps = 0;
                ownSeed_ = std::strtoull(base, nullptr, 10) + setUps++;
                kernelSetScheduleSeed(ownSeed_);
                std::printf("[ schedule seed %llu ]\n", static_cast<unsigned long long>(ownSeed_));
                RecordProperty("schedule_seed", std::to_string(ownSeed_));
            }
        kernelInit(ClockMode::Virtual, "tTest", 100);
        TaskId testTask = taskIdSelf();
        kernelSetFatalHook([this, testTask](TaskId t, const std::string& r) {
            {
                std::lock_guard<std::mutex> lk(fatalMutex_);
                fatals_.push_back({t, r});
            }
            if (t == testTask)
                throw std::runtime_error("fatal on the test's own task: " + r);
        });
    }

    void TearDown() override
    {
        kernelSetFatalHook(nullptr);
        if (ownSeed_ && kernelScheduleSeed() == ownSeed_)
            kernelSetScheduleSeed(0);
        ownSeed_ = 0;
    }

    std::vector<Fatal> fatals()
    {
        std::lock_guard<std::mutex> lk(fatalMutex_);
        return fatals_;
    }

    // Lets every ready task of priority 100 or more urgent run until it blocks.
    static void settle() { taskDelay(0); }

private:
    std::uint64_t ownSeed_ = 0; // the seed this set-up took from VZT_SCHEDULE_SEED
    std::mutex fatalMutex_;
    std::vector<Fatal> fatals_;
};
