// Small helpers the screen code shares: holding the interpreter monitor
// for a scope, and division and remainder rounded toward minus infinity.
#pragma once

#include <cstdint>

#include "interp/core/monitor.h"

struct MonitorHold {
    MonitorHold() { FGEnterMonitor(); }
    ~MonitorHold() { FGExitMonitor(); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;
};

// p / q rounded down (q not 0).
inline std::int64_t floorDiv64(std::int64_t p, std::int64_t q)
{
    std::int64_t d = p / q;
    if ((p % q != 0) && ((p < 0) != (q < 0)))
        d -= 1;
    return d;
}

// p mod m in 0 .. m - 1 (m positive).
inline std::int32_t floorMod64(std::int64_t p, std::int64_t m)
{
    std::int64_t r = p % m;
    if (r < 0)
        r += m;
    return std::int32_t(r);
}
