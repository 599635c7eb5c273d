/*
 * Follows the boundaries between image samples across device x and down device rows in fixed
 * point. imageAxisSetup classifies an axis as varying along a row or constant on it and fixes its
 * state for the first row. imageAxisAdvanceRow then moves it to a row and clips the pixel range,
 * and imageAxisSeek brings sample and next up to a pixel of that row, so a seek belongs after the
 * advance. The split operations saturate at the infinities, which lets unbounded axes use the same
 * arithmetic.
 */
#include "interp/image/renderers/imageAxis.h"

#include <cmath>

#include "interp/arith/fixed.h"

namespace {

constexpr double kSamplePoint = 0.499755859375; // one half less 1/4096
constexpr std::int32_t kPixelPoint = 0x7FF0;

std::int64_t wide(SplitFixed a) { return std::int64_t(a.i) * 65536 + a.f; }

SplitFixed fromWide(std::int64_t v) { return splitNormalise(v >> 16, v & 0xFFFF); }

// A value in 16.16 rounded half away from zero as dbltofix rounds it, but
// in 64 bits, so that a sample position beyond 32767 keeps its value.
std::int64_t fixWide(double x)
{
    double s = x * 65536.0;
    if (!(s > -70368744177664.0))
        return -70368744177664;
    if (s > 70368744177664.0)
        return 70368744177664;
    return std::int64_t(s < 0 ? -std::floor(-s + 0.5) : std::floor(s + 0.5));
}

std::int32_t clamp32(std::int64_t v)
{
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : v < -0x7FFFFFFFLL - 1 ? std::int32_t(0x80000000u) : std::int32_t(v);
}

// floor(x) as a 32-bit integer, saturated; a NaN lies below every sample.
std::int32_t floor32(double x)
{
    if (!(x >= -2147483648.0))
        return std::int32_t(0x80000000u);
    if (x >= 2147483647.0)
        return 0x7FFFFFFF;
    return std::int32_t(std::floor(x));
}

} // namespace

SplitFixed splitFromDouble(double x)
{
    if (x < -2147483648.0)
        return SplitFixed{kSplitMinusInfinity, 0};
    if (!(x <= 2147483647.0))
        return kSplitInfinite; // also a NaN: no boundary
    // Floor rather than truncation, so the fraction counts upward from i: -0.25 becomes -1 and
    // 49152.
    double fl = std::floor(x);
    return SplitFixed{std::int32_t(fl), std::int32_t((x - fl) * 65536.0)};
}

SplitFixed splitNormalise(std::int64_t i, std::int64_t f)
{
    // A borrow works like a carry: fraction -1 lowers i by one and leaves 65535. The saturation
    // comes after, on the adjusted integer part.
    if (f < 0 || f >= 0x10000) {
        i += f >> 16;
        f &= 0xFFFF;
    }
    if (i > 0x7FFFFFFF)
        return kSplitInfinite;
    if (i < -0x7FFFFFFFLL - 1)
        return SplitFixed{kSplitMinusInfinity, 0};
    return SplitFixed{std::int32_t(i), std::int32_t(f)};
}

SplitFixed splitAdd(SplitFixed a, SplitFixed b)
{
    if (splitIsInfinite(a))
        return a;
    if (splitIsInfinite(b))
        return b;
    return splitNormalise(std::int64_t(a.i) + b.i, std::int64_t(a.f) + b.f);
}

SplitFixed splitSub(SplitFixed a, SplitFixed b)
{
    if (splitIsInfinite(a))
        return a;
    if (b.i == kSplitPlusInfinity)
        return SplitFixed{kSplitMinusInfinity, 0};
    if (b.i == kSplitMinusInfinity)
        return kSplitInfinite;
    return splitNormalise(std::int64_t(a.i) - b.i, std::int64_t(a.f) - b.f);
}

// Rounds the fraction up, so that n steps cover a non-negative span: 10 divided by 3 gives 3 and
// 21846. A count of zero or an infinite span has no finite step.
SplitFixed splitDivide(SplitFixed a, std::int32_t n)
{
    if (n <= 0 || splitIsInfinite(a))
        return kSplitInfinite;
    std::int64_t i = a.i / n;
    std::int64_t f = (std::int64_t(a.f) + (std::int64_t(a.i % n) << 16) + n - 1) / n;
    return splitNormalise(i, f);
}

SplitFixed splitScale(SplitFixed a, std::int32_t n)
{
    if (splitIsInfinite(a))
        return a;
    return splitNormalise(std::int64_t(a.i) * n, std::int64_t(a.f) * n);
}

bool splitAtOrPast(SplitFixed a, SplitFixed b)
{
    if (a.i == kSplitMinusInfinity)
        return false;
    return a.i > b.i || (a.i == b.i && a.f >= b.f);
}

bool splitBefore(SplitFixed a, SplitFixed b)
{
    if (a.i == kSplitPlusInfinity)
        return false;
    return a.i < b.i || (a.i == b.i && a.f < b.f);
}

std::int32_t splitToPixel(SplitFixed a)
{
    // 0x7FF1 is one past the sample point, so 5 + 0x7FF0/65536 still gives pixel 5 and the next
    // fraction gives 6. Plus infinity is returned as it is because adding one would overflow.
    if (a.f < 0x7FF1 || a.i == kSplitPlusInfinity)
        return a.i;
    return a.i + 1;
}

std::int32_t splitToFixed(SplitFixed a)
{
    if (a.i > 32766)
        return 0x7FFFFFFF;
    if (a.i < -32766)
        return std::int32_t(0x80000000u);
    return a.i * 65536 + a.f;
}

SplitFixed splitFromFixed(std::int32_t v) { return SplitFixed{v >> 16, v & 0xFFFF}; }

bool imageMagnified(const float* m)
{
    const double limit = 0.7407407276587887;
    return std::fabs(double(m[0])) <= limit && std::fabs(double(m[1])) <= limit;
}

void imageAxisSetup(std::int32_t y, std::int32_t lo, std::int32_t hi, const float* matrix, int axisNumber,
                    ImageAxis* axis, std::int32_t dx, std::int32_t dy)
{
    const double t = axisNumber == 1 ? matrix[0] : matrix[1];
    const double o = axisNumber == 1 ? matrix[2] : matrix[3];
    const double t0 = axisNumber == 1 ? matrix[4] : matrix[5];
    ImageAxis a{};
    a.row = y;
    const double rowPoint = double(y) + kSamplePoint;
    // Dividing by t would give a row shift beyond 32767, too large for 16.16, or divide by zero.
    // Such an axis is treated as constant along the row.
    if (std::fabs(t) * 32767.0 < std::fabs(o) || t == 0.0) {
        a.pixel = 0;
        a.next = kSplitInfinite;
        a.direction = 0;
        a.step = kSplitInfinite;
        a.spanStart = SplitFixed{kSplitMinusInfinity, 0};
        a.spanEnd = kSplitInfinite;
        // Below this limit the rows per sample would exceed 32767 and no longer fit rowStep, so
        // 0x7FFFFFFF marks a sample that does not change.
        if (std::fabs(o) <= 1.0 / 32767.0) {
            a.rowStep = 0x7FFFFFFF;
            a.counter = 0x7FFFFFFF;
            a.wholeSteps = false;
            a.sample = floor32(t0);
        } else {
            double u = o * rowPoint + t0;
            a.sample = floor32(u);
            if (std::fabs(o) < 1.0) {
                a.rowStep = std::int32_t(std::ceil((1.0 / std::fabs(o)) * 65536.0));
                // Signed distance in samples to the boundary ahead. At u = 3.4, o = 0.25 gives 0.6
                // and thus 2.4 rows; o = -0.25 gives -0.4 and 1.6 rows.
                double distance = std::ceil(u) - u;
                if (distance == 0)
                    distance = 1;
                if (o < 0)
                    distance -= 1;
                a.counter = fixWide(distance / o);
                a.wholeSteps = false;
            } else {
                a.rowStep = floor32(std::fabs(o) * 65536.0);
                a.counter = fixWide(u);
                a.wholeSteps = true;
            }
            if (o < 0)
                a.rowStep = -a.rowStep;
        }
    } else {
        // Along a boundary t*x + o*y stays constant, so one row down moves it by -o/t in x.
        a.rowStep = dbltofix(-o / t);
        const double v = o * rowPoint;
        double xlo = (double(lo) - v - t0) / t, xhi = (double(hi) - v - t0) / t;
        a.direction = 1;
        if (t < 0) {
            a.direction = -1;
            double s = xlo;
            xlo = xhi;
            xhi = s;
        }
        a.spanStart = splitFromDouble(xlo);
        a.spanEnd = splitFromDouble(xhi);
        // A sample point exactly on the far end belongs to the sample
        // outside.
        if (a.direction > 0 && !splitIsInfinite(a.spanEnd))
            a.spanEnd = splitNormalise(a.spanEnd.i, std::int64_t(a.spanEnd.f) - 1);
        if (a.direction < 0 && !splitIsInfinite(a.spanStart))
            a.spanStart = splitNormalise(a.spanStart.i, std::int64_t(a.spanStart.f) + 1);
        if (!splitIsInfinite(a.spanStart) && !splitIsInfinite(a.spanEnd)) {
            // Rounding up undoes the 1/65536 trimmed off the far end: samples 0 to 10 over x 0 to
            // 20 leave a span of 19 and 65535, and a tenth of it comes out as exactly 2.
            a.step = splitDivide(splitSub(a.spanEnd, a.spanStart), hi - lo);
        } else {
            double q = hi > lo ? (xhi - xlo) / double(hi - lo) : HUGE_VAL;
            a.step = q <= -2147483648.0 || !(q < 2147483647.0) ? kSplitInfinite : splitFromDouble(q);
        }
        const bool finiteStep = !splitIsInfinite(a.step);
        // Anchors the axis at the left end if that is not left of device x 0, otherwise at the
        // right end, where the last sample along x applies. With direction -1 the samples run
        // backwards, so the left end is hi - 1.
        if (a.spanStart.i >= 0) {
            a.pixel = splitToPixel(a.spanStart);
            a.next = splitAdd(a.spanStart, a.step);
            a.sample = a.direction > 0 ? lo : hi - 1;
        } else {
            if (finiteStep) {
                a.pixel = clamp32(std::int64_t(splitToPixel(a.spanEnd)) - 1);
                a.next = a.spanEnd;
            } else {
                a.pixel = splitToPixel(a.spanEnd);
                a.next = kSplitInfinite;
            }
            a.sample = a.direction > 0 ? hi - 1 : lo;
        }
        // Applied last, since everything above, the sign test included, works in matrix
        // coordinates.
        const SplitFixed shift{dx, 0};
        a.spanStart = splitAdd(a.spanStart, shift);
        a.spanEnd = splitAdd(a.spanEnd, shift);
        a.next = splitAdd(a.next, shift);
    }
    a.pixel = clamp32(std::int64_t(a.pixel) + dx);
    a.row = clamp32(std::int64_t(a.row) + dy);
    *axis = a;
}

// A varying axis keeps its sample, because its boundaries all shift together; pixel is then out of
// date until the next seek. An empty range can come back with x0 greater than x1.
void imageAxisAdvanceRow(ImageAxis* a, std::int32_t* x0, std::int32_t* x1, std::int32_t y, std::int32_t lo,
                         std::int32_t hi, bool sameRow)
{
    if (a->direction != 0) {
        if (sameRow)
            return;
        if (y != a->row && a->rowStep != 0) {
            const std::int32_t rows = clamp32(std::int64_t(y) - a->row);
            SplitFixed shift = splitFromFixed(a->rowStep);
            if (rows != 1)
                shift = splitScale(shift, rows);
            a->spanStart = splitAdd(a->spanStart, shift);
            a->spanEnd = splitAdd(a->spanEnd, shift);
            a->next = splitAdd(a->next, shift);
        }
        a->row = y;
        std::int32_t start = splitToPixel(a->spanStart), end = splitToPixel(a->spanEnd);
        if (*x0 < start)
            *x0 = start;
        if (*x1 > end)
            *x1 = end;
        return;
    }
    const std::int64_t rows = std::int64_t(y) - a->row;
    a->row = y;
    if (a->rowStep == 0x7FFFFFFF) {
        // A sample taller than 32767 rows: it never changes.
    } else if (a->wholeSteps) {
        a->counter += rows == 1 ? a->rowStep : rows * a->rowStep;
        a->sample = clamp32(a->counter >> 16);
    } else if (rows != 0) {
        const std::int64_t s = a->rowStep < 0 ? -std::int64_t(a->rowStep) : a->rowStep;
        const std::int32_t sign = a->rowStep < 0 ? -1 : 1;
        const std::int64_t old = a->counter;
        // The counter holds the rows left to the boundary, so passing rows uses it up; a negative
        // rows value, moving upwards, adds to it. The branches below bring it back to at least 0
        // and less than s.
        a->counter -= rows * 65536;
        std::int64_t moved = 0;
        if (a->counter < 0) {
            a->counter += s;
            moved = 1;
            if (a->counter < 0) {
                // With s of 4 rows and 1 row left, advancing 10 rows gives -9, then -5, then two
                // more samples and 3 rows left: 3 samples in all.
                std::int64_t more = (rows * 65536 - old - 1) / s;
                a->counter += more * s;
                moved += more;
            }
        } else if (a->counter >= s) {
            a->counter -= s;
            moved = -1;
            if (a->counter >= s) {
                moved -= a->counter / s;
                a->counter %= s;
            }
        }
        a->sample = clamp32(a->sample + moved * sign);
    }
    if (a->sample < lo || a->sample >= hi)
        *x0 = *x1;
}

void imageAxisSeek(ImageAxis* a, std::int32_t x)
{
    if (a->direction == 0 || splitIsInfinite(a->step) || splitIsInfinite(a->next)) {
        a->pixel = x;
        return;
    }
    // The boundaries between the axis's place and x are passed in one go:
    // whole steps added or taken away are exact, so this is the walk one
    // boundary at a time.
    const std::int64_t point = std::int64_t(x) * 65536 + kPixelPoint;
    const std::int64_t step = wide(a->step);
    std::int64_t next = wide(a->next);
    std::int64_t moved = 0;
    if (step > 0) {
        if (point >= next) {
            // Leaves next as the first boundary beyond the point. With next 2, step 2 and x 7, k
            // is 3, next becomes 8 and the sample advances by three.
            std::int64_t k = (point - next) / step + 1;
            next += k * step;
            moved += k;
        }
        if (point + step < next) {
            // The -1 keeps a point lying exactly on a sample's start inside that sample: a
            // distance of two full steps moves back only one.
            std::int64_t k = (next - point - 1) / step;
            next -= k * step;
            moved -= k;
        }
    }
    a->next = fromWide(next);
    a->sample = clamp32(a->sample + moved * a->direction);
    a->pixel = x;
}
