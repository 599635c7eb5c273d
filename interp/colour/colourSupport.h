// Small helpers the screen code shares: holding the interpreter monitor
// for a scope, and division and remainder rounded toward minus infinity.
#pragma once

#include <cstdint>
#include <utility>

#include "interp/exec/monitor.h"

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

// Heap sort into ascending order under greater(a, b): a max-heap built by
// sifting down from the middle, then the largest swapped to the end.
template <typename T, typename Greater>
void heapSortBy(T* a, std::int32_t n, Greater greater)
{
    auto sift = [&](std::int32_t i, std::int32_t m) {
        T kept = a[i];
        for (std::int32_t h = 2 * i + 1; h < m; h = 2 * i + 1) {
            if (h + 1 < m && greater(a[h + 1], a[h]))
                h += 1;
            if (greater(kept, a[h]))
                break;
            a[i] = a[h];
            i = h;
        }
        a[i] = kept;
    };
    for (std::int32_t i = (n - 1) / 2; i >= 0; --i)
        sift(i, n);
    for (std::int32_t j = n - 1; j >= 1; --j) {
        std::swap(a[0], a[j]);
        sift(0, j);
    }
}
