// The TrueType scan converter's measuring pass: pixel bounds of a fitted
// outline, the crossing counts that size its crossing lists, and repeated
// points merged.
#include "interp/scalers/ttContext.h"

namespace {

constexpr std::uint32_t kBoundsOutOfRange = 0x1201;

// Counts the changes of direction along one axis of a contour.
std::uint32_t directionChanges(const std::int32_t* v, int start, int end)
{
    bool increasing = v[start] >= v[end];
    std::uint32_t changes = 0;
    for (int i = start, prev = end; i <= end; prev = i++) {
        if (v[i] > v[prev] && !increasing) ++changes, increasing = true;
        else if (v[i] < v[prev] && increasing) ++changes, increasing = false;
    }
    return changes;
}

} // namespace

std::uint32_t ttScanBounds(TtScanOutline& o, TtScanRecord& r)
{
    bool first = true;
    std::int32_t xLow = 0, xHigh = 0, yLow = 0, yHigh = 0;
    std::uint32_t xChanges = 0, yChanges = 0;
    for (int k = 0; k < o.contours; ++k) {
        int start = o.starts[k];
        const int end = o.ends[k];
        if (start >= end) continue; // single points contribute nothing
        if (first) {
            xLow = xHigh = o.x[start];
            yLow = yHigh = o.y[start];
            first = false;
        }
        // A point equal to the one before it: the earlier one goes, the
        // contour's points before it move up one place.
        for (int i = start + 1; i <= end; ++i) {
            if (o.x[i] != o.x[i - 1] || o.y[i] != o.y[i - 1]) continue;
            for (int j = i - 1; j > start; --j) {
                o.x[j] = o.x[j - 1];
                o.y[j] = o.y[j - 1];
                o.onCurve[j] = o.onCurve[j - 1];
            }
            o.onCurve[i] |= 1;
            o.starts[k] = std::int16_t(++start);
        }
        xChanges = (xChanges + directionChanges(o.x, start, end) + 1) & ~1u;
        yChanges = (yChanges + directionChanges(o.y, start, end) + 1) & ~1u;
        for (int i = start; i <= end; ++i) {
            xLow = intMin(xLow, o.x[i]);
            xHigh = intMax(xHigh, o.x[i]);
            yLow = intMin(yLow, o.y[i]);
            yHigh = intMax(yHigh, o.y[i]);
        }
    }
    const std::int64_t xMin = (std::int64_t(xLow) + 31) >> 6, yMin = (std::int64_t(yLow) + 31) >> 6;
    const std::int64_t xMax = (std::int64_t(xHigh) + 32) >> 6, yMax = (std::int64_t(yHigh) + 32) >> 6;
    if (xMin < -32767 || yMin < -32767 || xMax >= 32768 || yMax >= 32768) return kBoundsOutOfRange;
    const std::uint32_t width = std::uint32_t(xMax - xMin);
    const std::uint32_t rowWidth = ((width + 31) & ~31u) + (width % 32 == 0 ? 32 : 0);
    if (rowWidth > 0xFFFF) return kBoundsOutOfRange;
    r.xMin = std::int16_t(xMin);
    r.yMin = std::int16_t(yMin);
    r.xMax = std::int16_t(xMax);
    r.yMax = std::int16_t(yMax);
    r.rows = std::uint16_t(yMax - yMin);
    r.rowWidth = std::uint16_t(rowWidth);
    r.maxColumnCrossings = std::uint16_t(xChanges ? xChanges : 2);
    r.maxRowCrossings = std::uint16_t(yChanges ? yChanges : 2);
    return 0;
}
