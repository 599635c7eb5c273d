// Tests of the interpreter's programming interface need a process of their
// own: the interface initialises once a process (a second initialisation
// answers "already initialised"), over memory and modules no other test has
// used, and the interpreter it starts stays for the rest of the process,
// where no later test may find it.  CTest runs every test in a process of
// its own.  In a run of many tests in one process (in any order), such a
// test runs again alone, in a new process of the same program, and its
// outcome stands for it here (RUN_ALONE_UNLESS_ONLY at the start of the
// test or its set-up).
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/shardEnv.h"

extern char** environ;

inline constexpr const char* kOwnProcessMark = "VZT_TEST_OWN_PROCESS";

// -1 when the running test is the only one this process runs (it runs
// here); else the exit status of the program run for this test alone (0:
// passed).
inline int runInOwnProcess()
{
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = unit->current_test_info();
    // A process started for one test runs it here whatever it finds (one
    // level only: a run that cannot tell its test is alone never spawns a
    // chain of copies of itself).
    if (unit->test_to_run_count() <= 1 || std::getenv(kOwnProcessMark))
        return -1;
    char self[PATH_MAX] = {};
    if (!test || readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 127;
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* argv[] = {self, filter.data(), nullptr};
    std::string mark = std::string(kOwnProcessMark) + "=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (!isShardVariable(*e))
            env.push_back(*e);
    env.push_back(mark.data());
    env.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, self, nullptr, nullptr, argv, env.data()) != 0)
        return 127;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 127;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the rest of the test here when it is the only one of this process;
// else runs it alone in a new process and passes (skipped) or fails with it.
#define RUN_ALONE_UNLESS_ONLY()                                                               \
    do {                                                                                      \
        if (int aloneStatus = runInOwnProcess(); aloneStatus >= 0) {                          \
            ASSERT_EQ(aloneStatus, 0) << "failed in a process of its own (its output above)"; \
            GTEST_SKIP() << "passed in a process of its own";                                 \
        }                                                                                     \
    } while (0)
