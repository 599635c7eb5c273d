// Type 1 counter-control values as a font's OtherSubr calls leave them: the
// input is a list of big-endian 16.16 values (the first byte chooses the
// tolerance).  Groups read from them become chains of stems that are
// equalised one by one and then together; the run must end, keep the
// stems' lower edges first and every placed stem's fitted width.  The same
// values then go through counter control on the glyph's own stem store (at
// 16 units a pixel, the y axis running backward when the first byte is
// odd), which must stay within its stores.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzzSupport.h"
#include "interp/scalers/t1Counters.h"
#include "interp/scalers/t1StemNodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const Fixed a = Fixed(data[0]) << 9; // 0 to 2 pixels
    std::vector<Fixed> values;
    for (std::size_t i = 1; i + 4 <= size && values.size() < 300; i += 4)
        values.push_back(Fixed(std::uint32_t(data[i]) << 24 | std::uint32_t(data[i + 1]) << 16
            | std::uint32_t(data[i + 2]) << 8 | data[i + 3]));
    T1CounterGroups g;
    if (!counterValuesRead(values.data(), int(values.size()), 0x10000, -0x20000, &g))
        return 0;
    fuzz::check(g.groupCount <= T1CounterGroups::kGroupsMax && g.stemCount <= T1CounterGroups::kStemsMax,
        "counter groups within bounds");
    for (int chainsTogether = 0; chainsTogether < 2; ++chainsTogether) {
        std::vector<T1StemNode> stems(std::size_t(g.stemCount));
        std::vector<T1CounterNode> counters;
        counters.reserve(stems.size());
        int first = 0;
        for (int k = 0; k < g.groupCount; ++k) {
            for (int i = first; i < g.groupEnd[k]; ++i) {
                fuzz::check(g.low[i] <= g.high[i], "a stem's lower edge first");
                T1StemNode& s = stems[std::size_t(i)];
                s.horizontal = g.groupHorizontal[k];
                s.deviceStart = g.low[i] / 16; // 16 units a pixel
                s.deviceEnd = g.high[i] / 16;
                s.width = (s.deviceEnd - s.deviceStart) & ~0xFFFF;
                s.characterWidth = Fixed(std::min<std::int64_t>(std::int64_t(g.high[i]) - g.low[i], 0x7FFFFFFF));
                s.extentMax = 1000 << 16;
                if (i > first) {
                    T1CounterNode c;
                    c.lower = i - 1;
                    c.upper = i;
                    c.gap = s.deviceStart - stems[std::size_t(i - 1)].deviceEnd;
                    s.counterBelow = int(counters.size());
                    counters.push_back(c);
                }
            }
            if (!chainsTogether)
                counterChainFit(stems.data(), counters.data(), g.groupEnd[k] - 1, a);
            first = g.groupEnd[k];
        }
        if (chainsTogether) {
            std::vector<T1StemNode*> scratch(stems.size());
            fuzz::check(countersEqualiseGlobal(stems.data(), int(stems.size()), counters.data(), int(counters.size()),
                            scratch.data(), int(scratch.size()), a),
                "global equalisation with room for every stem");
        }
        for (const T1StemNode& s : stems)
            if (s.anchored && s.width < 0x10000000 && s.deviceStart > -0x10000000 && s.deviceEnd < 0x10000000)
                fuzz::check(std::int64_t(s.fittedEnd) - s.fittedStart == (s.deviceStart <= s.deviceEnd ? s.width : -s.width)
                        || s.fittedEnd == kSaturateHigh || s.fittedEnd == kSaturateLow
                        || s.fittedStart == kSaturateHigh || s.fittedStart == kSaturateLow,
                    "a placed stem keeps its fitted width");
    }
    const Fixed m[6] = {0x1000, 0, 0, data[0] & 1 ? -0x1000 : 0x1000, 0, 0};
    transformSetFromMatrix(m, false);
    stemSurveyBegin();
    t1Stems.fittingFailed = false;
    std::copy(values.begin(), values.end(), t1Stems.counterValues);
    t1Stems.counterValueCount = int(values.size());
    counterControlRun(0x10000, -0x20000, a);
    fuzz::check(t1Stems.stemCount <= kT1StemNodesMax && t1Stems.counterCount <= kT1CounterNodesMax,
        "counter control within its stores");
    return 0;
}
