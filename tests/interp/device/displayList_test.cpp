// Display lists: trapezoid items and their sizes, band selection, playback
// in batches, and the pixels played per band against the marks recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/device/displayList.h"
#include "storeFixture.h"

namespace displayListTest {
namespace {

// Writes trapezoids into display lists and plays them back through callbacks, checking word
// counts, batch sizes and the pixels that come out. trap() builds a shape over rows y0 up to but
// not including y1 from the end columns of its edges, and addPixels turns a shape into a pixel
// set, so recorded and played marks are compared by what they cover. Tests create a list, write,
// play into a capturing callback and then destroy the list. The last argument of dlPlayBand
// decides whether the band can be played again: 0 keeps its data, 1 releases it.
Trapezoid trap(std::int16_t y0, std::int16_t y1, std::int16_t l0, std::int16_t l1, std::int16_t r0,
               std::int16_t r1)
{
    auto edge = [&](std::int16_t a, std::int16_t b) {
        TrapEdge e{a, b, 0, 0};
        std::int32_t n = y1 - y0;
        // x and slope are 16.16 fixed point, and x belongs to the second row, with half a pixel
        // added. For 10 to 30 over rows 3 to 8, n is 6, slope is 20 / 5 = 4.0 and x is 14.5, so
        // row 4 is at column 14. One row would divide by n - 1 = 0, so it keeps zeros.
        if (a != b && n > 1) {
            e.slope = std::int32_t((std::int64_t(b - a) << 16) / (n - 1));
            e.x = (std::int32_t(a) << 16) + e.slope + 0x8000;
        }
        return e;
    };
    return Trapezoid{y0, y1, edge(l0, l1), edge(r0, r1)};
}

using Pixels = std::set<std::pair<std::int32_t, std::int32_t>>;

// Right edge and last row are exclusive. The edges are evaluated from k, the row within the
// trapezoid, so neither the offsets nor the row limits change its shape.
void addPixels(Pixels& out, const Trapezoid& t, std::int32_t ox, std::int32_t oy, std::int32_t rowLo,
               std::int32_t rowHi)
{
    std::int32_t n = t.y1 - t.y0;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t y = t.y0 + k + oy;
        if (y < rowLo || y >= rowHi)
            continue;
        for (std::int32_t x = trapEdgeXAt(t.left, k, n); x < trapEdgeXAt(t.right, k, n); ++x)
            out.insert({x + ox, y});
    }
}

using DisplayListTest = StoreTest;

TEST_F(DisplayListTest, TrapezoidItemsTakeTheirWordsAndReadBackTheSame)
{
    // A band height of 128 covers all 100 rows, so there is a single band.
    DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, 1000, 0, 100, 128, true);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->bandCount, 1);
    BandStream* b = displayListBand(list, 0);
    struct Case {
        Trapezoid t;
        std::int32_t words;
    };
    // A single row takes 4 words and two upright edges take 5. A sloped edge adds 5 more, which
    // gives 10 for one and 15 for two.
    const Case cases[] = {
        {trap(3, 4, 10, 10, 20, 20), 4},
        {trap(3, 9, 10, 10, 20, 20), 5},
        {trap(3, 9, 10, 10, 20, 40), 10},
        {trap(3, 9, 10, 30, 40, 40), 10},
        {trap(3, 9, 10, 30, 40, 60), 15},
    };
    ASSERT_TRUE(dlWriteOrigin(b, 7, -3));
    for (const Case& c : cases) {
        std::uint16_t* before = b->stream.cursor;
        ASSERT_TRUE(dlWriteTrapezoid(b, c.t));
        EXPECT_EQ(b->stream.cursor - before, c.words) << c.t.y1 - c.t.y0;
        // A zero word stands at the cursor after the item and is not counted in its size.
        EXPECT_EQ(*b->stream.cursor, 0);
        EXPECT_EQ(dlTrapezoidWords(c.t), c.words);
    }
    struct Seen {
        std::vector<Trapezoid> traps;
        std::int32_t ox = 0, oy = 0;
    } seen;
    DlPlayer player{[](const Trapezoid* t, std::int32_t n, std::int32_t ox, std::int32_t oy, void* d) {
                        auto* s = static_cast<Seen*>(d);
                        s->traps.insert(s->traps.end(), t, t + n);
                        s->ox = ox;
                        s->oy = oy;
                    },
                    nullptr, &seen};
    dlPlayBand(list, 0, &player, 1);
    ASSERT_EQ(seen.traps.size(), std::size(cases));
    EXPECT_EQ(seen.ox, 7);
    EXPECT_EQ(seen.oy, -3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Pixels want, got;
        addPixels(want, cases[i].t, 0, 0, -1000, 1000);
        // Comparing pixels rather than fields lets a decoded edge hold another x or slope, as long
        // as each row covers the same columns.
        addPixels(got, seen.traps[i], 0, 0, -1000, 1000);
        EXPECT_EQ(got, want) << i;
        EXPECT_FALSE(want.empty());
    }
    displayListDestroy(list);
}

TEST_F(DisplayListTest, FortyFiveTrapezoidsPlayAsTwentyTwentyFive)
{
    DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, 100, 0, 64, 64, true);
    std::vector<Trapezoid> traps;
    // Two rows each, the last on rows 44 and 45, so all 45 land in the one 64-row band.
    for (int i = 0; i < 45; ++i)
        traps.push_back(trap(std::int16_t(i), std::int16_t(i + 2), 1, 3, 9, 9));
    ASSERT_TRUE(dlWriteTrapList(list, traps.data(), 45, 0, 0, 0));
    std::vector<std::int32_t> batches;
    DlPlayer player{[](const Trapezoid*, std::int32_t n, std::int32_t, std::int32_t, void* d) {
                        static_cast<std::vector<std::int32_t>*>(d)->push_back(n);
                    },
                    nullptr, &batches};
    dlPlayBand(list, 0, &player, 0);
    EXPECT_EQ(batches, (std::vector<std::int32_t>{20, 20, 5}));
    // Read without release: it plays again the same.
    batches.clear();
    dlPlayBand(list, 0, &player, 1);
    EXPECT_EQ(batches, (std::vector<std::int32_t>{20, 20, 5}));
    displayListDestroy(list);
}

// Marks recorded over several bands and blocks (and with a row offset that
// pushes some above the page) play back, band by band, exactly the pixels
// of the marks inside each band.
TEST_F(DisplayListTest, EachBandPlaysThePixelsOfTheMarksThatTouchIt)
{
    const std::int32_t bandHeight = 16, height = 100;
    DisplayList* list = displayListCreate(blockStoreHeapProcs(), 0, 300, 0, height, bandHeight, true);
    // Six full bands end at row 96, and the seventh holds only rows 96 to 99.
    ASSERT_EQ(list->bandCount, 7);
    EXPECT_EQ(displayListBand(list, 6)->y1, height);
    std::vector<Trapezoid> traps;
    for (int i = 0; i < 400; ++i) {
        // Starts run from -10 to 109 and heights from 1 to 40, so marks begin above the page,
        // cross several bands or lie below it.
        auto y0 = std::int16_t((i * 37) % 120 - 10);
        auto h = std::int16_t(1 + (i * 13) % 40);
        auto l = std::int16_t((i * 7) % 150);
        traps.push_back(trap(y0, std::int16_t(y0 + h), l, std::int16_t(l + (i % 3 ? 0 : 9)), std::int16_t(l + 20),
                             std::int16_t(l + 20 + (i % 2 ? 0 : 11))));
    }
    const std::int32_t ox = 5, oy = 3, rowOffset = -2;
    ASSERT_TRUE(dlWriteTrapList(list, traps.data(), std::int32_t(traps.size()), ox, oy, rowOffset));
    for (std::int32_t band = 0; band < list->bandCount; ++band) {
        std::int32_t lo = band * bandHeight, hi = std::min(lo + bandHeight, height);
        Pixels want, got;
        // Rows move by rowOffset, not by oy, which only has to reach the callback unchanged.
        for (const Trapezoid& t : traps)
            addPixels(want, t, ox, rowOffset, lo, hi);
        struct Sink {
            Pixels* got;
            std::int32_t lo, hi, rowOffset, oy;
        } sink{&got, lo, hi, rowOffset, oy};
        DlPlayer player{[](const Trapezoid* t, std::int32_t n, std::int32_t x, std::int32_t y, void* d) {
                            auto* s = static_cast<Sink*>(d);
                            EXPECT_EQ(y, s->oy);
                            for (std::int32_t i = 0; i < n; ++i)
                                addPixels(*s->got, t[i], x, s->rowOffset, s->lo, s->hi);
                        },
                        nullptr, &sink};
        dlPlayBand(list, band, &player, 1);
        EXPECT_EQ(got, want) << "band " << band;
    }
    EXPECT_TRUE(blockStoresEmpty(&list->store));
    displayListDestroy(list);
}

}  // namespace
} // namespace displayListTest
