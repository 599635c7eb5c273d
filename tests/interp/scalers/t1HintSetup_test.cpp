// The hint tables of an instance: snap tables from the standard stem
// widths (targets and secondary entries), the dominant widths, and blue
// zones in device space.
#include <gtest/gtest.h>

#include "interp/scalers/t1HintSetup.h"

namespace t1HintSetupTest {
namespace {

constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

void scale(double s)
{
    const Fixed m[6] = {F(s), 0, 0, F(s), 0, 0};
    ASSERT_TRUE(transformSetFromMatrix(m, false));
}

TEST(Type1HintSetup, SnapTables)
{
    scale(1.0 / 64);
    T1SnapTable t;
    // A thin dominant stem makes the table its one entry.
    const Fixed widths[] = {F(40), F(60), F(80)};
    EXPECT_EQ(type1SnapTableBuild(widths, 3, F(60), false, true, &t), F(0.9375));
    EXPECT_EQ(t.count, 1);
    EXPECT_EQ(t.character[0], F(60));

    // Wider stems at 0.1: the dominant one is a target; neighbours close to
    // it in device space become secondary entries, far ones targets.
    scale(0.125);
    const Fixed snap[] = {F(60), F(80), F(85), F(120), F(200)};
    Fixed d = type1SnapTableBuild(snap, 5, F(80), false, true, &t);
    EXPECT_EQ(d, F(10));
    ASSERT_EQ(t.count, 5);
    EXPECT_GE(t.device[1], 0) << "the dominant width is a target";
    EXPECT_GE(t.device[0], 0) << "2 pixels below: a target";
    EXPECT_LT(t.device[2], 0) << "half a pixel above, next to the dominant one: secondary";
    EXPECT_GE(t.device[4], 0) << "the last, far above: a target";
    for (int i = 0; i < t.count; ++i)
        EXPECT_EQ(t.device[i] < 0, t.alternative[i] > 0) << i;

    // Repeated widths score nothing and are settled as targets: the table
    // is made and the loop ends.
    const Fixed repeated[] = {F(60), F(90), F(90), F(90), F(120)};
    type1SnapTableBuild(repeated, 5, F(60), false, true, &t);
    EXPECT_EQ(t.count, 5);
    // Nothing over 255 pixels.
    scale(10);
    type1SnapTableBuild(snap, 5, F(60), false, true, &t);
    EXPECT_EQ(t.count, 0);
    T1SnapTable none;
    EXPECT_EQ(type1SnapTableBuild(snap, 0, F(60), false, true, &none), 0);
    EXPECT_EQ(none.count, 0);
}

TEST(Type1HintSetup, DominantStemsAndBlueZones)
{
    scale(0.0625);
    T1FontHintValues font;
    font.stdHW = F(24);
    font.stdVW = F(40);
    font.stemSnapHCount = 1;
    font.stemSnapH[0] = F(24);
    font.stemSnapVCount = 1;
    font.stemSnapV[0] = F(40);
    font.blueCount = 3;
    font.blues[0][0] = 0;
    font.blues[0][1] = F(-16);
    font.blues[1][0] = F(672);
    font.blues[1][1] = F(656);
    font.blues[2][0] = F(-208);
    font.blues[2][1] = F(-224);
    font.blueBottomMask = 0x5;
    font.familyCount = 1;
    font.family[0][0] = F(680);
    font.family[0][1] = F(664);
    font.blueFuzz = F(1);
    font.blueScale = F(0.039625);
    font.blueShift = F(7);
    T1HintParameters p;
    T1DominantStems dom;
    type1HintParametersSetup(font, true, &p, &dom);
    EXPECT_EQ(dom.horizontal, F(1.5));
    EXPECT_EQ(dom.vertical, F(2.5));
    EXPECT_EQ(dom.roundedReference, F(2.5));
    EXPECT_EQ(dom.mean, F(2));
    EXPECT_EQ(dom.larger, F(2.5));
    ASSERT_EQ(p.blues.count, 3);
    EXPECT_EQ(p.blues.zone[0][2], 0);
    EXPECT_EQ(p.blues.zone[0][3], F(-1));
    // The top zone takes the family zone's device positions within a pixel.
    EXPECT_EQ(p.blues.zone[1][2], F(42.5));
    EXPECT_EQ(p.blues.zone[1][3], F(41.5));
    EXPECT_EQ(p.blues.zone[2][2], F(-13));
    EXPECT_EQ(p.blues.fuzz, F(1));
    EXPECT_EQ(p.vertical.count, 1);

    // Without hinting there are no zones.
    type1HintParametersSetup(font, false, &p, nullptr);
    EXPECT_EQ(p.blues.count, 0);
}

} // namespace
} // namespace t1HintSetupTest
