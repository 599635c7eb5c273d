// Runs a scenario under the kernel's seeded schedule, once for each of a
// run of seeds, so that it meets the orders of events of a busy host.
// VZT_SCHEDULE_SEEDS sets how many seeds (from 1); VZT_SCHEDULE_SEED runs
// the one seed named, to repeat a failure.  The scenario starts the kernel
// itself (kernelInit) after the seed is set; the seed is off again after
// each run, however it ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kernel.h"

namespace scheduleSeeds {

class Seeded {
public:
    explicit Seeded(std::uint64_t seed) { kernelSetScheduleSeed(seed); }
    ~Seeded() { kernelSetScheduleSeed(0); }
    Seeded(const Seeded&) = delete;
    Seeded& operator=(const Seeded&) = delete;
};

inline std::uint64_t envNumber(const char* name, std::uint64_t fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    return (end && *end == '\0') ? n : fallback;
}

// Runs scenario(seed) under each seed; stops at the first seed whose run
// failed a check (its number is in the failure's trace).
template <typename F>
void forEachSeed(std::uint64_t count, F scenario)
{
    std::uint64_t first = 1;
    if (std::uint64_t one = envNumber("VZT_SCHEDULE_SEED", 0)) {
        first = one;
        count = 1;
    } else {
        count = envNumber("VZT_SCHEDULE_SEEDS", count);
    }
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("schedule seed " + std::to_string(seed) + " (VZT_SCHEDULE_SEED=" +
                     std::to_string(seed) + " repeats it)");
        Seeded on(seed);
        scenario(seed);
        if (::testing::Test::HasFailure())
            return;
    }
}

// For a test of a fixture whose set-up starts the kernel: before each seed's
// run, `restart` ends the fixture's last set-up and makes a fresh one (its
// TearDown, then its SetUp) with the seed on.
template <typename Restart, typename F>
void forEachSeedAfresh(std::uint64_t count, Restart restart, F scenario)
{
    forEachSeed(count, [&](std::uint64_t seed) {
        restart();
        if (!::testing::Test::HasFatalFailure())
            scenario(seed);
    });
}

} // namespace scheduleSeeds
