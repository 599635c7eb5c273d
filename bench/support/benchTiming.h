// Timing the benchmarks share: the seconds argument and a body run
// repeatedly until the time is up.
#pragma once

#include <chrono>
#include <cstdlib>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds per measure from the first argument (default 1).
inline double secondsArgument(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    return seconds > 0 ? seconds : 1.0;
}

// Runs body until the seconds have passed (at least twice); the seconds
// each run took.
template <typename Body>
double secondsPer(double seconds, Body body)
{
    long n = 0;
    auto start = Clock::now();
    double elapsed = 0;
    do {
        body();
        ++n;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds || n < 2);
    return elapsed / double(n);
}

} // namespace bench
