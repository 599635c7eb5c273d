// What the code under test prints on the console, for the life of the
// object (captures do not nest).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

class CaptureStdout {
public:
    CaptureStdout()
    {
        std::fflush(stdout);
        testing::internal::CaptureStdout();
    }
    ~CaptureStdout() { text(); }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;

    // Ends the capture (at the first call) and answers what was printed.
    const std::string& text()
    {
        if (!done_) {
            std::fflush(stdout);
            text_ = testing::internal::GetCapturedStdout();
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};
