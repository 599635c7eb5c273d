/*
 * Checks the matrix helpers: building, joining, classifying and inverting matrices, and moving
 * points through them. Most results are compared for exact equality, with inputs chosen so that
 * the float arithmetic has no rounding or repeats the helper's own. The fixture calls mathInit
 * before each test. Inversion keeps a cache between calls, and its return value tells whether the
 * cache was used, so the steps of that test depend on their order.
 */
#include <cmath>

#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "support/kernelFixture.h"

namespace matrixTest {
namespace {

bool same(const Matrix& m, float a, float b, float c, float d, float tx, float ty)
{
    // Plain float equality: 0 and -0 count as the same, which suits rotations whose zeros may
    // carry a sign, and a NaN in any place makes the matrices differ.
    return m.a == a && m.b == b && m.c == c && m.d == d && m.tx == tx && m.ty == ty;
}

::testing::AssertionResult exact(const Matrix& m, const Matrix& e)
{
    if (same(m, e.a, e.b, e.c, e.d, e.tx, e.ty))
        return ::testing::AssertionSuccess();
    // Prints the matrix that was computed; the expected one can be read from the failing line.
    return ::testing::AssertionFailure() << "[" << m.a << " " << m.b << " " << m.c << " " << m.d << " " << m.tx << " "
                                         << m.ty << "]";
}

class MatrixHelpers : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        mathInit();
    }
};

TEST_F(MatrixHelpers, QuarterTurnsAreExact)
{
    Matrix m;
    matrixMakeRotate(90.0f, &m);
    // The zeros must be exact. A float sine or cosine of the rounded angle would leave a residue
    // of about 4e-8 in their place.
    EXPECT_TRUE(exact(m, {0, 1, -1, 0, 0, 0}));
    matrixMakeRotate(-90.0f, &m);
    EXPECT_TRUE(exact(m, {0, -1, 1, 0, 0, 0}));
    Matrix m450;
    matrixMakeRotate(450.0f, &m450);
    matrixMakeRotate(90.0f, &m);
    EXPECT_TRUE(exact(m450, m));
    matrixMakeRotate(180.0f, &m);
    EXPECT_TRUE(exact(m, {-1, 0, 0, -1, 0, 0}));
    matrixMakeRotate(-270.0f, &m);
    EXPECT_TRUE(exact(m, {0, 1, -1, 0, 0, 0}));

    // Off the quarter turns the library's sine and cosine are used.
    matrixMakeRotate(45.0f, &m);
    // The angle is narrowed to float before the sine is taken. The expected value has to follow
    // the same path, or its last bit could differ.
    float s = float(std::sin(float(45.0 * 0.017453292519943295)));
    EXPECT_TRUE(exact(m, {s, s, -s, s, 0, 0}));
    matrixMakeRotate(90.5f, &m);
    // Catches a quarter-turn test that cuts the angle to a whole number: 90.5 would then pass as
    // 90 and m.a would be 0.
    EXPECT_NE(m.a, 0.0f);
    matrixMakeRotate(3e9f, &m); // beyond 32-bit integers
    // So large an angle has no handy exact answer, so only the unit length of the first row is
    // checked.
    EXPECT_NEAR(m.a * m.a + m.b * m.b, 1.0f, 1e-5);
}

TEST_F(MatrixHelpers, ConcatenationAppliesTheFirstThenTheSecond)
{
    Matrix t, s, r;
    matrixMakeTranslate(10, 20, &t);
    matrixMakeScale(2, 3, &s);
    matrixConcat(t, s, &r);
    // Translation first: (x + 10) * 2 is 2x + 20 and (y + 20) * 3 is 3y + 60. In the other order,
    // below, the translation stays at 10 and 20.
    EXPECT_TRUE(exact(r, {2, 0, 0, 3, 20, 60}));
    matrixConcat(s, t, &r);
    EXPECT_TRUE(exact(r, {2, 0, 0, 3, 10, 20}));
    // In place.
    matrixConcat(t, s, &t);
    // The destination is also the first operand, so the result must not overwrite entries that are
    // still to be read.
    EXPECT_TRUE(exact(t, {2, 0, 0, 3, 20, 60}));

    FloatPoint p;
    matrixTransformPoint(1, 1, r, &p);
    EXPECT_EQ(p.x, 12.0f);
    EXPECT_EQ(p.y, 23.0f);
    // The delta form leaves out the translation, so (1, 1) gives (2, 3) and not (12, 23).
    matrixDeltaTransform(1, 1, r, &p);
    EXPECT_EQ(p.x, 2.0f);
    EXPECT_EQ(p.y, 3.0f);
    // A zero coefficient contributes nothing, not even infinity x 0.
    Matrix id;
    matrixIdentity(&id);
    matrixTransformPoint(INFINITY, 5, id, &p);
    EXPECT_TRUE(std::isinf(p.x));
    EXPECT_EQ(p.y, 5.0f);
}

TEST_F(MatrixHelpers, Classification)
{
    // Conformal means perpendicular axes of equal length, mirrored or not. Singular goes by a
    // small determinant: 1 * 4 - 2 * 2 is 0, and a scale of 1e-16 counts as singular while 0.001
    // does not.
    struct Case {
        Matrix m;
        int expect;
    } cases[] = {
        {{1, 0, 0, 1, 0, 0}, kMatrixConformal},
        {{0, 1, -1, 0, 5, 5}, kMatrixConformal},
        {{0.001f, 0, 0, 0.001f, 0, 0}, kMatrixConformal},
        {{1, 0, 0, -1, 0, 0}, kMatrixConformal}, // reflection
        {{2, 0, 0, 1, 0, 0}, kMatrixGeneral},
        {{1, 2, 2, 4, 0, 0}, kMatrixSingular},
        {{0, 0, 0, 0, 0, 0}, kMatrixSingular},
        {{1e-16f, 0, 0, 1e-16f, 0, 0}, kMatrixSingular},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matrixClassify(c.m), c.expect) << c.m.a << " " << c.m.b << " " << c.m.c << " " << c.m.d;

    Matrix a{1, 0, 0, 1, 0, 0};
    // Differences of 0.0009 in two entries are accepted; 0.001 in one entry is already too much.
    Matrix b{1.0009f, 0, 0, 1, 0, -0.0009f};
    EXPECT_TRUE(matrixNearlyEqual(a, b));
    b.tx = 0.001f;
    EXPECT_FALSE(matrixNearlyEqual(a, b));
}

TEST_F(MatrixHelpers, InversionCachesAndRefusesSingularMatrices)
{
    Matrix m{2, 0, 0, 4, 10, 20};
    Matrix inv;
    // 0 means the inverse was computed, 1 that its linear part came from the cache.
    EXPECT_EQ(matrixInvert(m, &inv), 0);
    EXPECT_TRUE(exact(inv, {0.5f, 0, 0, 0.25f, -5, -5}));
    Matrix again;
    EXPECT_EQ(matrixInvert(m, &again), 1);
    EXPECT_TRUE(exact(again, inv));

    // Same linear part, other translation: the linear part comes from the cache.
    Matrix moved{2, 0, 0, 4, 0, 8};
    EXPECT_EQ(matrixInvert(moved, &inv), 1);
    // Only the translation is worked out anew: -8 * 0.25 is -2.
    EXPECT_TRUE(exact(inv, {0.5f, 0, 0, 0.25f, 0, -2}));

    FloatPoint p;
    // Takes off the translation and then the scale: (12 - 10) / 2 is 1 and (28 - 20) / 4 is 2.
    matrixInverseTransform(12, 28, m, &p);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 2.0f);
    matrixInverseDeltaTransform(2, 4, m, &p);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 1.0f);

    // A rotation inverts to the opposite rotation.
    Matrix r;
    matrixMakeRotate(90.0f, &r);
    // This also puts r into the cache, which the check after the failing inversions relies on.
    matrixInvert(r, &inv);
    Matrix back;
    matrixMakeRotate(-90.0f, &back);
    EXPECT_TRUE(exact(inv, back));

    auto raised = [](const Matrix& s) {
        ErrorFrame frame;
        Matrix out;
        return frame.protect([&] { matrixInvert(s, &out); }) ? frame.code() : 0;
    };
    EXPECT_EQ(raised({0, 0, 0, 0, 0, 0}), kErrCodeUndefinedResult);
    EXPECT_EQ(raised({1, 2, 2, 4, 3, 3}), kErrCodeUndefinedResult);
    // So small that its inverse is infinite.
    EXPECT_EQ(raised({1e-30f, 0, 0, 1e-30f, 0, 0}), kErrCodeUndefinedResult);
    // The failures left the cache alone.
    EXPECT_EQ(matrixInvert(r, &inv), 1);

    matrixCacheReset();
    Matrix id;
    matrixIdentity(&id);
    // A reset does not leave the cache empty: it answers for the identity at once.
    EXPECT_EQ(matrixInvert(id, &inv), 1);
    EXPECT_TRUE(exact(inv, id));
}

TEST_F(MatrixHelpers, PointHelpers)
{
    EXPECT_EQ(floatHypot(3, 4), 5.0f);
    // The true length is about 1024.0005, which a float can tell from 1024. The expected value
    // therefore means that a side this much shorter is dropped.
    EXPECT_EQ(floatHypot(1024, 1), 1024.0f);
    EXPECT_EQ(floatHypot(-1, -1024), 1024.0f);
    EXPECT_EQ(floatHypot(0, 0), 0.0f);
    // The sign is that of x1 * y2 - y1 * x2; parallel vectors such as (2, 4) and (1, 2) give 0.
    EXPECT_EQ(crossProductSign(1, 0, 0, 1), 1);
    EXPECT_EQ(crossProductSign(0, 1, 1, 0), -1);
    EXPECT_EQ(crossProductSign(2, 4, 1, 2), 0);

    FloatPoint p;
    pointAdd(1, 2, 3, 4, &p);
    EXPECT_EQ(p.x, 4.0f);
    EXPECT_EQ(p.y, 6.0f);
    pointSub(1, 2, 3, 5, &p);
    EXPECT_EQ(p.x, -2.0f);
    EXPECT_EQ(p.y, -3.0f);
    pointScale(1, -2, 1.5f, &p);
    EXPECT_EQ(p.x, 1.5f);
    EXPECT_EQ(p.y, -3.0f);

    float r = 0;
    roundToInteger(2.5f, &r);
    EXPECT_EQ(r, 3.0f);
    // Halves go up, not away from zero as in the fixed-point products, so -2.5 becomes -2.
    roundToInteger(-2.5f, &r);
    EXPECT_EQ(r, -2.0f);

    FixedPoint fp;
    pointToFixed(1.5f, -0.5f, &fp);
    EXPECT_EQ(fp.x, 0x18000);
    EXPECT_EQ(fp.y, -0x8000);
    pointFixedToFloat(0x18000, -0x8000, &p);
    EXPECT_EQ(p.x, 1.5f);
    EXPECT_EQ(p.y, -0.5f);

    FloatPoint q;
    Matrix s{2, 0, 0, 2, 1, 1};
    // These forms return the pointer they were given, which lets the last two checks read a field
    // straight from the call.
    EXPECT_EQ(matrixTransformPointRecord(&q, 1, 1, s), &q);
    EXPECT_EQ(q.x, 3.0f);
    EXPECT_EQ(matrixInverseTransformPoint(&q, 3, 3, s), &q);
    EXPECT_EQ(q.x, 1.0f);
    EXPECT_EQ(matrixDeltaTransformPoint(&q, 1, 1, s)->y, 2.0f);
    EXPECT_EQ(matrixInverseDeltaTransformPoint(&q, 2, 2, s)->y, 1.0f);
}

} // namespace
} // namespace matrixTest
