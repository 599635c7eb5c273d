// Screen records, screen sets and building sets from descriptions.
#include "colourFixture.h"

#include <cmath>
#include <vector>

#include "interp/colour/screenBuild.h"

namespace screenBuildTest {
namespace {

using ScreenBuildTest = ColourTest;

// Bytes run from 1 to 255 and never reach 0: i = 0, 1, 2, 3 give 1, 98, 195, 37. As 97 and 255
// share no factor, the first 255 bytes all differ, so a tile read at the wrong row or column shows
// up as a wrong value.
std::vector<std::uint8_t> rampBytes(std::int32_t n)
{
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        b[std::size_t(i)] = std::uint8_t(1 + (i * 97) % 255);
    return b;
}

// The description carries only the address of bytes, not a copy, so the vector must stay alive and
// unresized while a build may read from it. That is why each test keeps its ramp in a local
// variable declared before the description.
ScreenDescription thresholds(int component, std::int32_t w, std::int32_t h, const std::vector<std::uint8_t>& bytes,
                             bool deferred = false)
{
    ScreenDescription d{};
    d.component = std::uint16_t(component);
    d.flags = deferred ? kDescDeferred : 0;
    d.width = w;
    d.height = h;
    d.source = reinterpret_cast<std::intptr_t>(bytes.data());
    d.colorantKey = 1;
    return d;
}

TEST_F(ScreenBuildTest, UndescribedComponentsShareTheDefault)
{
    auto bytes = rampBytes(8 * 4);
    // The single description is tried at the first and at the last of five components. In both
    // cases the other four slots must point to its record.
    for (int component : {0, 4}) {
        ScreenDescription d = thresholds(component, 8, 4, bytes);
        ScreenSet* set = screenSetPrepare(&d, 1, 5, 4000, nullptr);
        ASSERT_NE(set, nullptr);
        ScreenRecord* r = set->screens[component];
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(set->screens[i], r);
        // One record fills five slots, and each slot counts separately: five references and five
        // marking uses, not one of each.
        EXPECT_EQ(r->references, 5);
        EXPECT_EQ(r->markingUses, 5u);
        EXPECT_TRUE(r->flags & kScreenBuilt);
        // The tile holds the thresholds row by row.
        EXPECT_EQ(*screenTileLocate(r, 3, 2, nullptr), bytes[2 * 8 + 3]);
        screenSetRelease(set);
    }
}

TEST_F(ScreenBuildTest, ManyComponentsAndDeferredScreens)
{
    auto a = rampBytes(6 * 6), b = rampBytes(5 * 3);
    // Component 0 is built at once, component 7 is deferred. The seven components without a
    // description fall back on the first.
    ScreenDescription d[2] = {thresholds(0, 6, 6, a), thresholds(7, 5, 3, b, true)};
    ScreenSet* set = screenSetPrepare(d, 2, 9, 4000, nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->count, 9);
    EXPECT_TRUE(set->screens[0]->flags & kScreenBuilt);
    ScreenRecord* deferred = set->screens[7];
    EXPECT_EQ(deferred->data, nullptr);
    EXPECT_FALSE(deferred->flags & kScreenBuilt);
    // True as long as a deferred screen waits for its data; it turns false once
    // screenSetPrepareAll has built component 7.
    EXPECT_TRUE(screenSetAnyActive(set));
    // One source address per component, indexed like set->screens. Components that share the
    // default screen get the address of component 0, so that every slot names the data its own
    // record was described with.
    std::vector<std::intptr_t> resources(9, 0);
    resources[0] = reinterpret_cast<std::intptr_t>(a.data());
    resources[7] = reinterpret_cast<std::intptr_t>(b.data());
    for (int i = 1; i < 9; ++i)
        if (i != 7)
            resources[std::size_t(i)] = resources[0];
    ASSERT_TRUE(screenSetPrepareAll(set, resources.data()));
    EXPECT_TRUE(deferred->flags & kScreenBuilt);
    EXPECT_FALSE(screenSetAnyActive(set));
    screenSetRelease(set);
}

TEST_F(ScreenBuildTest, ABudgetOfZeroIsThreeMillion)
{
    // A 100 x 50 tile needs 6550 bytes unreplicated: too large for 4000.
    auto bytes = rampBytes(100 * 50);
    ScreenDescription d = thresholds(0, 100, 50, bytes);
    EXPECT_EQ(screenSetPrepare(&d, 1, 5, 4000, nullptr), nullptr);
    // The same description fails at 4000 and succeeds here, so 0 stands for the large default and
    // not for an empty budget.
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 0, nullptr);
    ASSERT_NE(set, nullptr);
    screenSetRelease(set);
}

TEST_F(ScreenBuildTest, IdenticalThresholdsShareOneRecord)
{
    auto bytes = rampBytes(8 * 4);
    ScreenDescription d = thresholds(0, 8, 4, bytes);
    ScreenSet* one = screenSetPrepare(&d, 1, 5, 4000, nullptr);
    ScreenSet* two = screenSetPrepare(&d, 1, 5, 4000, nullptr);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->screens[0], two->screens[0]);
    // Both sets point to one record, with five slots each: 5 + 5 = 10 references.
    EXPECT_EQ(one->screens[0]->references, 10);
    // The record is not reported as its own match; null means that no second record holds the same
    // thresholds.
    EXPECT_EQ(screenFindIdentical(one->screens[0]), nullptr);
    // Releasing the first set takes away its five references only, so the record must survive for
    // the second.
    screenSetRelease(one);
    EXPECT_EQ(two->screens[0]->references, 5);
    screenSetRelease(two);
}

TEST_F(ScreenBuildTest, UsesAndHoldersAreCountedApart)
{
    auto bytes = rampBytes(8 * 4);
    ScreenDescription d = thresholds(0, 8, 4, bytes);
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 4000, nullptr);
    ASSERT_NE(set, nullptr);
    ScreenRecord* r = set->screens[0];
    // Without this extra reference the record could go with the set, and the checks after the last
    // unhold would read a dead record.
    screenRecordRetain(r); // keeps the record for looking at
    // More concurrent uses than a six-bit field holds.
    for (int i = 0; i < 99; ++i)
        screenSetUseBegin(set);
    // screenSetPrepare already counts as one use, so 99 more make 100. The record's own count
    // stays at five, one for each slot, however often the set is used.
    EXPECT_EQ(set->markingUses, 100u);
    EXPECT_EQ(r->markingUses, 5u);
    EXPECT_EQ(r->holders, 0u);
    // The first hold passes on to the record once for each slot, giving 5. The second raises only
    // the set's count.
    screenSetHold(set);
    screenSetHold(set);
    EXPECT_EQ(set->holders, 2u);
    EXPECT_EQ(r->holders, 5u);
    // One hundred releases balance the prepare and the 99 begun uses. Marking uses then drop to
    // zero, while the two holds keep the set itself alive.
    for (int i = 0; i < 100; ++i)
        screenSetRelease(set);
    EXPECT_EQ(set->markingUses, 0u);
    EXPECT_EQ(r->markingUses, 0u);
    EXPECT_EQ(r->plan, nullptr); // plans go with the last marking use
    // Five slots of the held set plus the reference retained above.
    EXPECT_EQ(r->references, 6);  // the set is held still
    screenSetUnhold(set);
    EXPECT_EQ(r->references, 6);
    screenSetUnhold(set); // the last holder: the set goes
    // Only the test's own reference is left, and the next release gives it up.
    EXPECT_EQ(r->references, 1);
    EXPECT_EQ(r->holders, 0u);
    screenRecordRelease(r);
}

TEST_F(ScreenBuildTest, HalftoneRecordsOfTheDefaultScreen)
{
    EXPECT_EQ(run("currentscreen 3 1 roll"), run("currentscreen 3 1 roll"));
    // The object on top of the stack is a halftone dictionary, not a procedure, so get works on
    // it. The roll then moves the type below the frequency and angle: 3, 60.0, 0.0.
    EXPECT_EQ(run("currentscreen /HalftoneType get 3 1 roll"), ok("3 60.0 0.0"));
    EXPECT_EQ(run("currenthalftone dup /Width get exch /Height get"), ok("4 6"));
    EXPECT_EQ(run("currenthalftone /Thresholds get 0 get"), ok("63"));
    // eq compares dictionaries by identity, not content, so both calls must return the very same
    // dictionary.
    EXPECT_EQ(run("currenthalftone currenthalftone eq"), ok("true"));
}

} // namespace

namespace {

// The cosine dot at a position of 2.30 fractions, for spot screens built
// here without the interpreter.
Frac dot(std::intptr_t, Frac x, Frac y) { return cosineDotSpotEval(0, x, y); }

TEST_F(ScreenBuildTest, AccurateScreensGiveEveryPixelOneThreshold)
{
    screenStorageResize(2000000);
    int supercells = 0;
    // Balanced (cells up to 13 pixels) and by the larger share (larger
    // cells at angles away from 0 and 45 degrees).
    const float cases[][2] = {{15, 6}, {45, 10}, {30, 20}};
    for (const auto& c : cases) {
        float angle = c[0], cellSize = c[1];
        {
            ScreenDescription d{};
            d.flags = kDescSpot | kDescAccurate;
            double a = angle * 0.017453292519943295;
            // The two cell vectors are perpendicular and equally long, so the cell is a square
            // turned by the angle. For 45 degrees and size 10 they are about (7.07, 7.07) and
            // (-7.07, 7.07).
            d.cell[0] = float(cellSize * std::cos(a));
            d.cell[1] = float(cellSize * std::sin(a));
            d.cell[2] = -d.cell[1];
            d.cell[3] = d.cell[0];
            d.evaluator = dot;
            ScreenSet* set = screenSetPrepare(&d, 1, 5, 0, nullptr);
            ASSERT_NE(set, nullptr) << angle << " " << cellSize;
            ScreenRecord* r = set->screens[0];
            // The plan can be read here because the set still has its marking use; it goes when
            // the last one ends.
            ASSERT_NE(r->plan, nullptr);
            supercells += (r->plan->flags & kPlanSupercell) != 0;
            // Every pixel got a threshold (the fill refuses to give one twice).
            struct Count {
                std::int64_t zero = 0, total = 0;
                std::int64_t histogram[256] = {};
            } count;
            screenForEachRow(
                r,
                [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
                    auto* c = static_cast<Count*>(arg);
                    for (; p < end; ++p) {
                        // Zero is never a valid threshold, so it marks a pixel the fill left out.
                        c->zero += *p == 0;
                        c->total += 1;
                        c->histogram[*p] += 1;
                    }
                    return 0;
                },
                &count);
            EXPECT_EQ(count.zero, 0) << angle << " " << cellSize;
            EXPECT_EQ(count.total, std::int64_t(r->width) * r->height);
            // Light and dark pixels in about equal numbers.
            std::int64_t dark = 0;
            // Thresholds 1 to 127 are 127 of the 255 possible values, just under half. The
            // tolerance accepts shares from 0.44 to 0.56.
            for (int t = 1; t < 128; ++t)
                dark += count.histogram[t];
            EXPECT_NEAR(double(dark) / double(count.total), 0.5, 0.06) << angle << " " << cellSize;
            screenSetRelease(set);
        }
    }
    // All three cases must take the supercell path, otherwise the loop would not have tested it
    // for each angle.
    EXPECT_EQ(supercells, 3);
}

} // namespace
} // namespace screenBuildTest
