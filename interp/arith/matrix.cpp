/*
 * Builds, combines, classifies and inverts 2 x 3 transformation matrices, and carries points and
 * distances through them or their inverses. A point maps as x' = a x + c y + tx and y' = b x + d y
 * + ty. The inverse transforms all go through matrixInvert, which keeps the last matrix and its
 * inverse in file-level variables, so repeated use of one matrix costs a comparison instead of a
 * division. Results are built in locals before being stored in the matrix routines, so an output
 * may be the same object as an input.
 */
#include "interp/arith/matrix.h"

#include <cmath>

#include "interp/error/error.h"

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr float kNear = 0.001f;
constexpr float kSingular = 1e-30f;

// Sine of k quarter turns is entry k, cosine entry k + 1.
constexpr float kQuarterTurns[5] = {0.0f, 1.0f, 0.0f, -1.0f, 0.0f};

// The last matrix inverted and its inverse.
Matrix cacheMatrix = {1, 0, 0, 1, 0, 0};
// Starts as the identity, like cacheMatrix, so the pair is a true matrix and inverse before the
// first call.
Matrix cacheInverse = {1, 0, 0, 1, 0, 0};

// A zero factor contributes nothing, not even 0 x infinity.
inline float term(float factor, float v) { return factor == 0.0f ? 0.0f : factor * v; }

bool within(float v, float bound) { return std::fabs(v) < bound; }

} // namespace

void matrixIdentity(Matrix* m) { *m = Matrix{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}; }

void matrixMakeTranslate(float tx, float ty, Matrix* m) { *m = Matrix{1.0f, 0.0f, 0.0f, 1.0f, tx, ty}; }

void matrixMakeScale(float sx, float sy, Matrix* m) { *m = Matrix{sx, 0.0f, 0.0f, sy, 0.0f, 0.0f}; }

// Multiples of 90 degrees take exact values from the table, because sine and cosine of a rounded
// radian angle would leave tiny non-zero entries.
void matrixMakeRotate(float degrees, Matrix* m)
{
    float s;
    float c;
    bool exact = false;
    // Keeps the cast to a 32-bit integer defined; NaN fails the test and takes the library path.
    if (degrees > -2147483648.0f && degrees < 2147483648.0f) {
        std::int32_t n = std::int32_t(degrees);
        std::int32_t q = n / 90;
        if (double(q) * 90.0 == double(degrees)) {
            // The mask also brings negative turns into 0 to 3: -90 gives q = -1, k = 3, sine -1
            // and cosine 0.
            int k = q & 3;
            s = kQuarterTurns[k];
            c = kQuarterTurns[k + 1];
            exact = true;
        }
    }
    if (!exact) {
        float r = float(double(degrees) * kDegreesToRadians);
        s = float(os_sin(r));
        c = float(os_cos(r));
    }
    *m = Matrix{c, s, -s, c, 0.0f, 0.0f};
}

// The result applies m1 first, then m2: a translation by (10, 0) followed by a scale of 2 gives tx
// = 20.
void matrixConcat(const Matrix& m1, const Matrix& m2, Matrix* out)
{
    Matrix r;
    r.a = m1.a * m2.a + m1.b * m2.c;
    r.b = m1.a * m2.b + m1.b * m2.d;
    r.c = m1.c * m2.a + m1.d * m2.c;
    r.d = m1.c * m2.b + m1.d * m2.d;
    r.tx = m1.tx * m2.a + m1.ty * m2.c + m2.tx;
    r.ty = m1.tx * m2.b + m1.ty * m2.d + m2.ty;
    *out = r;
}

bool matrixNearlyEqual(const Matrix& m1, const Matrix& m2)
{
    const double bound = double(kNear);
    const float d[6] = {m1.a - m2.a, m1.b - m2.b, m1.c - m2.c, m1.d - m2.d, m1.tx - m2.tx, m1.ty - m2.ty};
    for (float v : d) {
        // Written as a negated range test so that a NaN difference counts as unequal.
        if (!(double(v) > -bound && double(v) < bound))
            return false;
    }
    return true;
}

int matrixClassify(const Matrix& m)
{
    // The first pair matches a reflection with uniform scale (d = -a, c = b), the second a
    // rotation with uniform scale (d = a, c = -b). For example, {0, 2, -2, 0} meets the second.
    bool conformal = (within(m.a + m.d, kNear) && within(m.b - m.c, kNear)) ||
                     (within(m.a - m.d, kNear) && within(m.b + m.c, kNear));
    if (conformal && (std::fabs(m.a) > kNear || std::fabs(m.b) > kNear))
        return kMatrixConformal;
    float det = m.a * m.d - m.b * m.c;
    // The negated comparison also sends a NaN determinant to the singular case.
    if (!(std::fabs(det) > kSingular))
        return kMatrixSingular;
    return conformal ? kMatrixConformal : kMatrixGeneral;
}

void matrixCacheReset()
{
    matrixIdentity(&cacheMatrix);
    matrixIdentity(&cacheInverse);
}

// Returns 1 when the linear part came from the cache, else 0. Both raises come before the cache is
// written, so a failed inversion leaves the old pair intact.
int matrixInvert(const Matrix& m, Matrix* out)
{
    Matrix inv;
    bool linearCached = m.a == cacheMatrix.a && m.b == cacheMatrix.b && m.c == cacheMatrix.c && m.d == cacheMatrix.d;
    if (linearCached) {
        if (m.tx == cacheMatrix.tx && m.ty == cacheMatrix.ty) {
            *out = cacheInverse;
            return 1;
        }
        inv = cacheInverse;
    } else {
        // This is the determinant negated, which the signs below make up for. For {2, 0, 0, 4, 6,
        // 8}, k = -8 and i = -0.125, giving a = 0.5, d = 0.25, tx = -3 and ty = -2.
        float k = m.b * m.c - m.a * m.d;
        if (k == 0.0f)
            raisePSError(kErrCodeUndefinedResult);
        float i = 1.0f / k;
        // A determinant too small (or not a number) gives no usable inverse.
        if (!std::isfinite(i))
            raisePSError(kErrCodeUndefinedResult);
        inv.a = -m.d * i;
        inv.b = m.b * i;
        inv.c = m.c * i;
        inv.d = -m.a * i;
    }
    if (m.tx == 0.0f && m.ty == 0.0f) {
        inv.tx = 0.0f;
        inv.ty = 0.0f;
    } else {
        inv.tx = -(term(m.tx, inv.a) + term(m.ty, inv.c));
        inv.ty = -(term(m.tx, inv.b) + term(m.ty, inv.d));
    }
    // A matrix without translation whose linear part is cached leaves the entry alone, so the
    // translated matrix held there can still hit in full.
    if (!(linearCached && m.tx == 0.0f && m.ty == 0.0f)) {
        cacheMatrix = m;
        cacheInverse = inv;
    }
    *out = inv;
    return linearCached ? 1 : 0;
}

void matrixTransformPoint(float x, float y, const Matrix& m, FloatPoint* out)
{
    FloatPoint p;
    p.x = term(m.a, x) + term(m.c, y) + m.tx;
    p.y = term(m.b, x) + term(m.d, y) + m.ty;
    *out = p;
}

void matrixDeltaTransform(float x, float y, const Matrix& m, FloatPoint* out)
{
    FloatPoint p;
    p.x = m.a * x + m.c * y;
    p.y = m.b * x + m.d * y;
    *out = p;
}

int matrixInverseTransform(float x, float y, const Matrix& m, FloatPoint* out)
{
    Matrix inv;
    int cached = matrixInvert(m, &inv);
    matrixTransformPoint(x, y, inv, out);
    return cached;
}

void matrixInverseDeltaTransform(float x, float y, const Matrix& m, FloatPoint* out)
{
    Matrix inv;
    matrixInvert(m, &inv);
    // Distances ignore translation. Only the local copy is cleared; the cached inverse keeps its
    // own.
    inv.tx = 0.0f;
    inv.ty = 0.0f;
    matrixTransformPoint(x, y, inv, out);
}

FloatPoint* matrixTransformPointRecord(FloatPoint* point, float x, float y, const Matrix& m)
{
    matrixTransformPoint(x, y, m, point);
    return point;
}

FloatPoint* matrixDeltaTransformPoint(FloatPoint* point, float x, float y, const Matrix& m)
{
    matrixDeltaTransform(x, y, m, point);
    return point;
}

FloatPoint* matrixInverseTransformPoint(FloatPoint* point, float x, float y, const Matrix& m)
{
    matrixInverseTransform(x, y, m, point);
    return point;
}

FloatPoint* matrixInverseDeltaTransformPoint(FloatPoint* point, float x, float y, const Matrix& m)
{
    matrixInverseDeltaTransform(x, y, m, point);
    return point;
}

void pointAdd(float ax, float ay, float bx, float by, FloatPoint* out) { *out = FloatPoint{ax + bx, ay + by}; }

void pointSub(float ax, float ay, float bx, float by, FloatPoint* out) { *out = FloatPoint{ax - bx, ay - by}; }

void pointScale(float x, float y, float s, FloatPoint* out) { *out = FloatPoint{s * x, s * y}; }

// Gives the sign of ax * by - bx * ay by comparing the products: (1, 0) and (0, 1) give 1, swapped
// they give -1.
int crossProductSign(float ax, float ay, float bx, float by)
{
    float p = ax * by;
    float q = bx * ay;
    if (p == q)
        return 0;
    return p > q ? 1 : -1;
}

// Halves go up, so -2.5 gives -2, unlike pointToFixed, where they go away from zero.
void roundToInteger(float x, float* out) { *out = float(os_floor(double(x) + 0.5)); }

void pointToFixed(float x, float y, FixedPoint* out) { *out = FixedPoint{pflttofix(x), pflttofix(y)}; }

void pointFixedToFloat(Fixed fx, Fixed fy, FloatPoint* out)
{
    fixedToFloat(fx, &out->x);
    fixedToFloat(fy, &out->y);
}

float floatHypot(float x, float y)
{
    float ax = std::fabs(x);
    float ay = std::fabs(y);
    // When one side is at least 1024 times the other, the shorter adds at most about one part in
    // two million, so the longer is returned without squaring. Two zeros also end here, giving 0.
    if (ax <= ay && ax <= ay / 1024.0f)
        return ay;
    if (ax > ay && ay <= ax / 1024.0f)
        return ax;
    float sum = x * x + y * y;
    return float(std::sqrt(double(sum)));
}
