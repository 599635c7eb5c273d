// Mark lists painted with a pattern: which records reach the paint
// procedure and how, image masks cut into run regions within the clip
// rows, and mark-cache references that stay balanced whatever fails.
#include "graphicsFixture.h"

#include <vector>

#include "interp/error/error.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/region.h"
#include "interp/graphics/patternMarks.h"

namespace patternMarksTest {
namespace {

struct Seen {
    std::vector<int> kinds;
    std::vector<std::pair<int, int>> rows;   // run regions: first and end row
    std::vector<std::pair<int, int>> xs;     // run regions: x bounds
    int masks = 0;
    int failOnCall = -1;
    std::int32_t needFirst = 0;  // the renderer first asks for this many entries
};
Seen* seen = nullptr;

void paint(regionRecord* r, void*)
{
    if (int(seen->kinds.size()) == seen->failOnCall)
        raiseRangeCheck();
    seen->kinds.push_back(r->kind);
    EXPECT_EQ(r->next, nullptr);
    if (r->kind == kRegionRuns) {
        const RunTable& t = regionItems<RunTable>(r)[0];
        seen->rows.emplace_back(t.box.y0, t.box.y1);
        seen->xs.emplace_back(t.box.x0, t.box.x1);
    }
}

void cachedMask(Device*, const MaskItem*, const std::int32_t[2], void*, RegionPaintProc) { seen->masks += 1; }

// Renders at most 4 rows a chunk, each row one run of the trapezoid's
// first-row edges (three entries a row).
std::int32_t render(const ImageMarkItem*, const Trapezoid* t, regionRecord*, std::int16_t*, std::int32_t capacity)
{
    if (seen->needFirst) {
        std::int32_t n = seen->needFirst;
        seen->needFirst = 0;
        return -n;
    }
    std::int32_t rows = std::min<std::int32_t>(t->y1 - t->y0, 4);
    if (capacity < 3)
        return -3;
    return std::min<std::int32_t>(rows, capacity / 3);
}


class PatternMarksTest : public GraphicsTest {
protected:
    Seen s;
    MarkCacheSlot slots[2]{};
    CachedMaskBitmap glyphs[2]{};
    MaskItem maskItems[2]{};
    Trapezoid imageTraps[2]{};
    ImageMarkItem image{};
    Trapezoid plainTrap{};
    regionRecord masks{}, images{}, plain{};

    void SetUp() override
    {
        GraphicsTest::SetUp();
        seen = &s;
        patternMarkHooksSet(cachedMask, render);
        for (int i = 0; i < 2; ++i) {
            glyphs[i].bitmap.kind = kMaskMarkCache;
            glyphs[i].entry = &slots[i];
            maskItems[i] = MaskItem{i * 10, 0, &glyphs[i].bitmap};
        }
        // Rows 0..9, the left edge moving from 0 to 9 (one pixel a row).
        imageTraps[0] = Trapezoid{0, 10, {0, 9, 1 << 16, 1 << 16}, {20, 20, 0, 0}};
        imageTraps[1] = Trapezoid{20, 21, {5, 5, 0, 0}, {8, 8, 0, 0}};
        image.trapCount = 2;
        image.traps = imageTraps;
        plainTrap = Trapezoid{0, 5, {0, 0, 0, 0}, {5, 5, 0, 0}};
        masks = regionRecord{kRegionMasks, {0, 20, 0, 10}, &images, 0, 0, 0, 2, 2, maskItems};
        images = regionRecord{kRegionImages, {0, 20, 0, 21}, &plain, 0, 0, 0, 1, 1, &image};
        plain = regionRecord{kRegionTraps, {0, 5, 0, 5}, nullptr, 0, 0, 0, 1, 1, &plainTrap};
    }
    void TearDown() override
    {
        patternMarkHooksSet(nullptr, nullptr);
        seen = nullptr;
        GraphicsTest::TearDown();
    }
    int refs(int i) const { return slots[i].state & kMarkCacheCountMask; }
};

TEST_F(PatternMarksTest, EachKindReachesThePaintProcedureItsOwnWay)
{
    regionPaintPatternSimple(&masks, nullptr, nullptr, paint);
    EXPECT_EQ(s.masks, 2);
    // The image's first trapezoid in chunks of four rows, its second in
    // one; then the plain record whole.
    EXPECT_EQ(s.kinds, (std::vector<int>{kRegionRuns, kRegionRuns, kRegionRuns, kRegionRuns, kRegionTraps}));
    EXPECT_EQ(s.rows, (std::vector<std::pair<int, int>>{{0, 4}, {4, 8}, {8, 10}, {20, 21}}));
    // Each chunk starts where the left edge has got to.
    EXPECT_EQ(s.xs[1].first, 4);
    EXPECT_EQ(s.xs[2].first, 8);
    EXPECT_EQ(s.xs[3], std::make_pair(5, 8));
    // The chain is whole again and the references back where they were.
    EXPECT_EQ(masks.next, &images);
    EXPECT_EQ(images.next, &plain);
    EXPECT_EQ(refs(0), 0);
    EXPECT_EQ(refs(1), 0);

    // Glyph masks alone never reach the paint procedure.
    s = Seen{};
    masks.next = nullptr;
    regionPaintPatternSimple(&masks, nullptr, nullptr, paint);
    EXPECT_EQ(s.masks, 2);
    EXPECT_TRUE(s.kinds.empty());

    // Without the device's cached-mask paint nothing is painted at all.
    s = Seen{};
    masks.next = &images;
    patternMarkHooksSet(nullptr, render);
    regionPaintPatternSimple(&masks, nullptr, nullptr, paint);
    EXPECT_EQ(s.masks, 0);
    EXPECT_TRUE(s.kinds.empty());
}

TEST_F(PatternMarksTest, ImageRowsOutsideTheClipRowsAreDropped)
{
    const Box16 clip{0, 100, 3, 9};
    regionPaintPattern(&images, nullptr, nullptr, paint, &clip);
    // Rows 3..8 of the first trapezoid; the second lies below the clip.
    EXPECT_EQ(s.rows, (std::vector<std::pair<int, int>>{{3, 7}, {7, 9}}));
    EXPECT_EQ(s.xs[0].first, 3);
    EXPECT_EQ(s.xs[1].first, 7);
}

TEST_F(PatternMarksTest, ReferencesStayBalancedWhenPaintingFails)
{
    struct Case {
        int failOnCall;           // the paint procedure raises on this call
        std::int32_t needFirst;   // the renderer asks for this many entries first
        const char* error;
    } cases[] = {
        {0, 0, "rangecheck"},
        {4, 0, "rangecheck"},           // the plain record
        {-1, 40, ""},                   // a small request is met
        {-1, 1 << 29, "limitcheck"},    // no buffer that large
    };
    for (const Case& c : cases) {
        s = Seen{};
        s.failOnCall = c.failOnCall;
        s.needFirst = c.needFirst;
        slots[0].state = 3;
        slots[1].state = 0;
        std::string error;
        ErrorFrame frame;
        if (frame.protect([&] { regionPaintPatternSimple(&masks, nullptr, nullptr, paint); }))
            error = PSHarness::textOf(recordedErrorName());
        EXPECT_EQ(error, c.error) << c.failOnCall << " " << c.needFirst;
        EXPECT_EQ(refs(0), 3) << c.failOnCall << " " << c.needFirst;
        EXPECT_EQ(refs(1), 0) << c.failOnCall << " " << c.needFirst;
        EXPECT_EQ(masks.next, &images);
        EXPECT_EQ(images.next, &plain);
        EXPECT_EQ(plain.next, nullptr);
    }
}

} // namespace
} // namespace patternMarksTest
