// A fresh kernel for each test: virtual clock, the test's own thread as the
// running task "tTest" at priority 100, and a fatal hook that records.  A
// fatal on the test's own task would suspend it for good and hang the test:
// there the hook throws instead, so the test fails with the reason.
#pragma once

#include <gtest/gtest.h>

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

    void TearDown() override { kernelSetFatalHook(nullptr); }

    std::vector<Fatal> fatals()
    {
        std::lock_guard<std::mutex> lk(fatalMutex_);
        return fatals_;
    }

    // Lets every ready task of priority 100 or more urgent run until it blocks.
    static void settle() { taskDelay(0); }

private:
    std::mutex fatalMutex_;
    std::vector<Fatal> fatals_;
};
