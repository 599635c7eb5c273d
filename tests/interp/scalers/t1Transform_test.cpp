// The Type 1 transforms: the instance matrix's checks and axis exchange,
// the inverse, the mapping procedures of each matrix shape, and the two
// measures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "interp/scalers/t1Transform.h"

namespace t1TransformTest {
namespace {

constexpr Fixed F(double v) { return Fixed(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }

TEST(Type1Transforms, InstanceMatrixSetUp)
{
    struct Case {
        const char* name;
        Fixed m[6];
        Fixed emSize;
        int result;
        bool exchanged;
        Fixed stored[4]; // the instance matrix on success
    };
    const Case cases[] = {
        {"half a pixel of translation is accepted and dropped", {F(10), 0, 0, F(10), 0x8000, -0x8000}, 0, 0, false,
         {F(10), 0, 0, F(10)}},
        {"a little more is refused", {F(10), 0, 0, F(10), 0x8001, 0}, 0, kMatrixTranslationTooLarge, false, {}},
        {"rotated by 90 degrees: exchanged, diagonal", {0, F(12), F(-12), 0, 0, 0}, 0, 0, true,
         {F(12), 0, 0, F(-12)}},
        {"singular", {F(2), F(4), F(1), F(2), 0, 0}, 0, kMatrixSingular, false, {}},
        {"entries within 2.5 em of 1000 units", {F(800), 0, 0, F(800), 0, 0}, F(1), 0, false, {F(800), 0, 0, F(800)}},
        {"an entry beyond it", {F(20000), 0, 0, F(10), 0, 0}, F(1), kMatrixEntryTooLarge, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixed out[6] = {};
        bool x = false, y = false, ex = false;
        EXPECT_EQ(instanceMatrixSetup(c.m, c.emSize, out, &x, &y, &ex), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(ex, c.exchanged);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out[i], c.stored[i]) << i;
        EXPECT_EQ(out[4], 0);
        EXPECT_EQ(out[5], 0);
        EXPECT_TRUE(x && y) << "axis-aligned";
        EXPECT_EQ(t1Transforms.forwardCase, kMatrixDiagonal);
    }
}

TEST(Type1Transforms, InversesAndTheMappingOfEachShape)
{
    Fixed inverse[6];
    const Fixed m[6] = {F(2), 0, 0, F(4), F(10), F(20)};
    ASSERT_EQ(affineInverse(m, inverse), 1);
    const Fixed expected[6] = {F(0.5), 0, 0, F(0.25), F(-5), F(-5)};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(inverse[i], expected[i]) << i;
    const Fixed singular[6] = {F(1), F(2), F(2), F(4), 0, 0};
    EXPECT_EQ(affineInverse(singular, inverse), 0);

    // Each shape maps a point there and back within a unit or two of
    // rounding; the shape picks the procedures.
    const struct {
        Fixed m[6];
        int shape;
    } matrices[] = {
        {{F(12.5), 0, 0, F(-7.25), F(0.25), F(-0.5)}, kMatrixDiagonal},
        {{0, F(9), F(-11), 0, 0, 0}, kMatrixAntiDiagonal},
        {{F(10), F(2), F(-3), F(9), F(0.5), 0}, kMatrixGeneral},
        {{F(0.01), F(30), F(20), F(0.02), 0, 0}, kMatrixGeneral}, // pivots on the larger entry
    };
    for (const auto& t : matrices) {
        ASSERT_TRUE(transformSetFromMatrix(t.m, false));
        EXPECT_EQ(t1Transforms.forwardCase, t.shape);
        for (const T1Point& p : {T1Point{F(3), F(-4)}, T1Point{F(100.5), F(250)}, T1Point{0, 0}}) {
            T1Point d, back;
            t1Forward(p.x, p.y, &d);
            EXPECT_EQ(d.x, fixmul(p.x, t.m[0]) + fixmul(p.y, t.m[2]) + t.m[4]);
            EXPECT_EQ(d.y, fixmul(p.x, t.m[1]) + fixmul(p.y, t.m[3]) + t.m[5]);
            t1Inverse(d.x, d.y, &back);
            // The inverse's entries are good to half a unit of 16.16: the
            // way back loses about a unit per device pixel.
            double slack = 16 + (std::abs(d.x) + std::abs(d.y)) / 65536.0;
            EXPECT_NEAR(back.x, p.x, slack);
            EXPECT_NEAR(back.y, p.y, slack);
        }
    }
}

TEST(Type1Transforms, ScalerTransformAndMeasures)
{
    T1Point out;
    const Fixed swap[6] = {0, F(1), F(1), 0, 0, 0};
    type1ScalerTransform(swap, kT1AxisExchange, F(1), 0, &out);
    EXPECT_EQ(out.x, F(1)) << "(0, 1.0) stored exchanged";
    EXPECT_EQ(out.y, 0);
    type1ScalerTransform(swap, 0, F(1), 0, &out);
    EXPECT_EQ(out.x, 0);
    EXPECT_EQ(out.y, F(1));

    const Fixed identity[6] = {F(1), 0, 0, F(1), 0, 0};
    ASSERT_TRUE(transformSetFromMatrix(identity, false));
    T1Point v{F(3), F(-4)};
    EXPECT_EQ(approxLength(&v), F(4) + fixmul(F(3), 22046)) << "max + 0.3364 min, not 5";
    EXPECT_EQ(v.x, F(3));
    EXPECT_EQ(v.y, F(4));

    const struct {
        Frac m[4];
        Fixed em;
    } ems[] = {
        {{1073742, 0, 0, 1073742}, F(1000)},                  // 0.001
        {{0, 2147484, -1073742, 0}, F(1000)},                 // rotated: the smaller of b and c
        {{1073742, 1073742, 1073742, 1073742}, 0},            // all four below 1.0
        {{kFracOne, 1073742, 1073742, 1073742}, F(1000)},     // one at 1.0
        {{0, 0, 0, 1073742}, 0},
    };
    for (const auto& e : ems)
        EXPECT_NEAR(emSizeFromMatrix(e.m), e.em, 64);
}

} // namespace
} // namespace t1TransformTest
