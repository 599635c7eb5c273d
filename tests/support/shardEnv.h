// CTest hands each shard of a test program its part of the cases through
// the environment.  A program a test starts again to run one case of its
// own must not inherit that: the case would count as another shard's, run
// nowhere, and the run would pass with no test run.
#pragma once

#include <cstdlib>
#include <cstring>

inline constexpr const char* kShardVariables[] = {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
                                                  "GTEST_SHARD_STATUS_FILE"};

// Whether an environment entry ("NAME=value") hands out a shard.
inline bool isShardVariable(const char* entry)
{
    for (const char* name : kShardVariables) {
        std::size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=')
            return true;
    }
    return false;
}

// Drops them from this process's environment (a child about to start the
// program again).
inline void leaveTestShard()
{
    for (const char* name : kShardVariables)
        ::unsetenv(name);
}
