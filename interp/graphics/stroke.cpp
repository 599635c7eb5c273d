#include "interp/graphics/stroke.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/core/object.h"
#include "interp/core/vm.h"
#include "interp/core/objectStack.h"
#include "interp/device/device.h"
#include "interp/device/polygon.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/pathWalk.h"
#include "interp/graphics/quadFill.h"
#include "interp/graphics/rectOps.h"
#include "interp/graphics/scanFill.h"

namespace {

constexpr Fixed kOne = 0x10000;
constexpr Fixed kTiny = 64;            // 1/1024 pixel
constexpr Fixed kAfterCurve = 656;     // about 0.01 pixel
constexpr float kEps = 64.0f / 65536.0f;
constexpr float kRangeLimit = 16000.0f;
constexpr std::int32_t kDotBudget = 22400;
constexpr std::int32_t kStampMax = 32;
constexpr float kCircleK = 0.552f;

// cos(2k degrees) for k = 0 .. 44, then 0: read from its end, entry 45 - k
// is sin(2k degrees).
float cosTable[46];

struct FixPt {
    Fixed x, y;
};
struct FltPt {
    float x, y;
};

inline FixPt operator+(FixPt a, FixPt b) { return {a.x + b.x, a.y + b.y}; }
inline FixPt operator-(FixPt a, FixPt b) { return {a.x - b.x, a.y - b.y}; }
inline FltPt operator+(FltPt a, FltPt b) { return {a.x + b.x, a.y + b.y}; }
inline FltPt operator-(FltPt a, FltPt b) { return {a.x - b.x, a.y - b.y}; }
inline FltPt operator*(FltPt a, float s) { return {a.x * s, a.y * s}; }
inline FixPt midFixed(FixPt a, FixPt b) { return {(a.x + b.x) >> 1, (a.y + b.y) >> 1}; }
inline FltPt toFloat(FixPt p) { return {float(fixedToDouble(p.x)), float(fixedToDouble(p.y))}; }
inline Fixed fixAbs(Fixed v) { return v < 0 ? -v : v; }

struct DotSlot {
    regionRecord* region;
    float x, y;
    void* bitmap;
    Fixed offsetX, offsetY;
};

struct Stamp {
    std::int32_t x, y;
    void* bitmap;
};

struct StrokerState {
    bool inited = false;
    // The stroke in progress.
    const StrokeParams* params = nullptr;
    PaintSink* sink = nullptr;
    const FloatBox* clipBox = nullptr;
    SegmentAppender* appender = nullptr;
    float flatness = 1.0f;
    int plain = 0;
    DotCacheRecord* dotRecord = nullptr;
    LineCap cap = kCapButt;
    LineJoin join = kJoinMiter;
    int augment = 0;
    // Modes.
    bool zeroWidth = false, transformed = false, strokeAdjust = false, inRange = false, dashing = false,
         pathMode = false;
    // The pen.
    float halfWidth = 0.0f;
    Fixed halfWidthFixed = 0;
    float cachedMiter = 0.0f, invMiter = 1.0f;
    Fixed invMiterFixed = kOne;
    Matrix ctm{};       // the CTM copy for vectors
    Matrix ctmRecord{}; // the record's own CTM
    Matrix inverse{};
    float keyWidth = -1.0f, keyA = 0, keyB = 0, keyC = 0, keyD = 0;
    int keyAdjust = -1;
    float cachedDeviceHalf = 0.0f;
    // Stroke adjustment.
    int oddVertical = 0, oddHorizontal = 0;
    float fracVertical = 0.0f, fracHorizontal = 0.0f;
    Fixed fracVerticalFixed = 0, fracHorizontalFixed = 0;
    // The 16.16 walk.
    FixPt P{}, S{}, Ls{}, Rs{}, uf{}, Lp{}, Rp{}, up{};
    bool first = true, corner = true, inCurve = false, skipTiny = false;
    // The float walk.
    FltPt Pd{}, Ps{}, Sd{}, Ss{}, fLs{}, fRs{}, fuf{}, fLp{}, fRp{}, fup{};
    // Dashes.
    float dashWork[kStrokeDashMax] = {};
    const float* dash = nullptr;
    int startIndex = 0, startOn = 1;
    float startRem = 0.0f;
    int di = 0, don = 1;
    float drem = 0.0f;
    bool stall = false;
    // Round pieces.
    float arcKey = -1.0f, arcStep = 0.0f;
    Fixed arcStepFixed = 0;
    bool arcRecompute = true;
    DotSlot slots[4] = {};
    float lowX = 0, highX = 1, lowY = 0, highY = 1;
    float dotKeyHalf = -1.0f, dotKeyA = 0, dotKeyB = 0, dotKeyC = 0, dotKeyD = 0;
    std::uint16_t seenIdentity = 0;
    void (*seenRelease)(void*, int) = nullptr;
    std::int32_t dotBytes = 0;
    bool regionFailed = false;
    Stamp stamps[kStampMax] = {};
    std::int32_t stampCount = 0;
    std::int32_t stampBox[4] = {};
    // The output procedure.
    bool thinOutput = false;
};

StrokerState st;
float capFactorValue = 0.0f;
bool capFactorSet = false;
DotCacheProvider dotProvider = nullptr;

// ---- Fixed-point helpers --------------------------------------------------------------

Fixed sqrt2Frac = 0; // sqrt 2 in 2.30

Fixed hypotFixed(Fixed x, Fixed y)
{
    std::int64_t a = std::llabs(std::int64_t(x)), b = std::llabs(std::int64_t(y));
    std::int64_t big = std::max(a, b), small = std::min(a, b);
    if (big > 0x7FFFFFFF)
        big = 0x7FFFFFFF;
    if (big == small || big == 0)
        return fracmul(Fixed(big), sqrt2Frac);
    Frac q = fracDiv(Fixed(small), Fixed(big));
    if (q == (1 << 30))
        return fracmul(Fixed(big), sqrt2Frac);
    Frac one = 1 << 30;
    Frac s = Frac(fracSqrt(one + fracmul(q, q)));
    return fracmul(Fixed(big), s);
}

inline Fixed toFix(float v) { return pflttofix(v); }

int turnSignFixed(FixPt a, FixPt b)
{
    std::int64_t v = std::int64_t(fixmul(a.x, b.y)) - std::int64_t(fixmul(b.x, a.y));
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

int sideOfFixed(FixPt A, FixPt B, FixPt C)
{
    return fixmul(B.y - A.y, C.x - A.x) < fixmul(B.x - A.x, C.y - A.y) ? 1 : 0;
}

int sideOfFloat(FltPt A, FltPt B, FltPt C)
{
    return (B.y - A.y) * (C.x - A.x) < (B.x - A.x) * (C.y - A.y) ? 1 : 0;
}

// ---- Output --------------------------------------------------------------------------

void originReset()
{
    TrapezoidSink* s = &st.sink->core;
    if (s->region.originX != 0 || s->region.originY != 0) {
        if (s->region.count > 0)
            s->procs->flush(s);
        s->region.originX = 0;
        s->region.originY = 0;
    }
}

void outputTrapezoid(Fixed yHigh, Fixed yLow, Fixed xlHigh, Fixed xrHigh, Fixed xlLow, Fixed xrLow)
{
    if (!st.sink)
        return;
    originReset();
    if (!st.thinOutput) {
        regionFromRuns(yHigh, yLow, xlHigh, xrHigh, xlLow, xrLow, &st.sink->core);
        return;
    }
    Fixed x = xlHigh != xrHigh ? xrHigh : xlLow;
    regionFromTraps(xlHigh, yHigh, x - xlHigh, yLow - yHigh, &st.sink->core);
}

void quadEmit(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
              std::int32_t xr0, void*)
{
    outputTrapezoid(y1, y0, xl1, xr1, xl0, xr0);
}

void quadFixed(FixPt a, FixPt b, FixPt c, FixPt d)
{
    quadTrapezoids(a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y, quadEmit, nullptr);
}

inline Fixed pixelOf(Fixed v) { return v >> 16; }
inline bool fractional(Fixed v) { return (v & 0xFFFF) != 0; }

// The triangle ABC (C the fan centre or joint), as trapezoids.  Slivers
// that cannot add a pixel beside the pieces around them are dropped.
void triangleFixed(FixPt A, FixPt B, FixPt C, bool skipTiny)
{
    if (skipTiny) {
        bool samePixel = pixelOf(A.x) == pixelOf(B.x) && pixelOf(A.y) == pixelOf(B.y);
        if (samePixel && ((fractional(A.x) && fractional(A.y)) || (fractional(B.x) && fractional(B.y))))
            return;
        auto thin = [](Fixed ax, Fixed bx, Fixed cx, Fixed ay, Fixed by) {
            if (!(fractional(ax) && fractional(bx) && fractional(cx)))
                return false;
            if (pixelOf(ax) == pixelOf(bx) && pixelOf(bx) == pixelOf(cx))
                return true;
            return pixelOf(ay) == pixelOf(by) && (pixelOf(cx) == pixelOf(ax) || pixelOf(cx) == pixelOf(bx)) &&
                   std::abs(pixelOf(ax) - pixelOf(bx)) == 1;
        };
        if (thin(A.x, B.x, C.x, A.y, B.y) || thin(A.y, B.y, C.y, A.x, B.x))
            return;
    }
    FixPt v[3] = {A, B, C};
    std::sort(v, v + 3, [](const FixPt& p, const FixPt& q) { return p.y < q.y; });
    FixPt T = v[0], Mi = v[1], Bo = v[2];
    if (pixelOf(T.y) == pixelOf(Bo.y)) {
        Fixed lo = std::min({T.x, Mi.x, Bo.x}), hi = std::max({T.x, Mi.x, Bo.x});
        outputTrapezoid(Bo.y, T.y, lo, hi, lo, hi);
        return;
    }
    if (T.y == Mi.y) {
        outputTrapezoid(Bo.y, T.y, Bo.x, Bo.x, std::min(T.x, Mi.x), std::max(T.x, Mi.x));
        return;
    }
    if (Mi.y == Bo.y) {
        outputTrapezoid(Bo.y, T.y, std::min(Mi.x, Bo.x), std::max(Mi.x, Bo.x), T.x, T.x);
        return;
    }
    Fixed X = T.x + fracmul(Bo.x - T.x, fracDiv(Mi.y - T.y, Bo.y - T.y));
    Fixed l = std::min(Mi.x, X), r = std::max(Mi.x, X);
    bool dropUpper = pixelOf(T.y) == pixelOf(Mi.y) && pixelOf(T.x) >= pixelOf(l) && pixelOf(T.x) <= pixelOf(r);
    bool dropLower = !dropUpper && pixelOf(Mi.y) == pixelOf(Bo.y) && pixelOf(Bo.x) >= pixelOf(l) &&
                     pixelOf(Bo.x) <= pixelOf(r);
    if (!dropUpper)
        outputTrapezoid(Mi.y, T.y, l, r, T.x, T.x);
    if (!dropLower)
        outputTrapezoid(Bo.y, Mi.y, Bo.x, Bo.x, l, r);
}

// ---- Stroking space ------------------------------------------------------------------

FltPt toStrokeSpace(FltPt p)
{
    if (!st.transformed)
        return p;
    FloatPoint out;
    matrixTransformPoint(p.x, p.y, st.inverse, &out);
    return {out.x, out.y};
}

FltPt toDevice(FltPt p)
{
    if (!st.transformed)
        return p;
    FloatPoint out;
    matrixTransformPoint(p.x, p.y, st.ctmRecord, &out);
    return {out.x, out.y};
}

FltPt vectorToDevice(FltPt v)
{
    if (!st.transformed)
        return v;
    FloatPoint out;
    matrixDeltaTransform(v.x, v.y, st.ctm, &out);
    return {out.x, out.y};
}

bool allWithin(const FltPt* pts, int n)
{
    for (int i = 0; i < n; ++i) {
        const FltPt& p = pts[i];
        if (!(p.x >= -kRangeLimit && p.x <= kRangeLimit && p.y >= -kRangeLimit && p.y <= kRangeLimit))
            return false;
    }
    return true;
}

FixPt fixedOf(FltPt p)
{
    FixedPoint f;
    pointToFixed(p.x, p.y, &f);
    return {f.x, f.y};
}

// A piece of the float walk: appended to the strokepath output, filled in
// 16.16 when it lies within range, else through the general filler.
void pieceOut(const FltPt* pts, int n, bool triangle, bool skipTiny)
{
    if (st.pathMode) {
        pathMoveTo(pts[0].x, pts[0].y, st.appender);
        for (int i = 1; i < n; ++i)
            pathLineTo(pts[i].x, pts[i].y, st.appender);
        pathClosePath(st.appender);
        return;
    }
    if (st.inRange || allWithin(pts, n)) {
        if (triangle)
            triangleFixed(fixedOf(pts[0]), fixedOf(pts[1]), fixedOf(pts[2]), skipTiny);
        else
            quadFixed(fixedOf(pts[0]), fixedOf(pts[1]), fixedOf(pts[2]), fixedOf(pts[3]));
        return;
    }
    FloatBox box{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (int i = 1; i < n; ++i) {
        box.xmin = std::min(box.xmin, pts[i].x);
        box.xmax = std::max(box.xmax, pts[i].x);
        box.ymin = std::min(box.ymin, pts[i].y);
        box.ymax = std::max(box.ymax, pts[i].y);
    }
    if (st.clipBox && (box.xmin > st.clipBox->xmax || box.xmax < st.clipBox->xmin ||
                       box.ymin > st.clipBox->ymax || box.ymax < st.clipBox->ymin))
        return;
    SegmentAppender a;
    segmentAppenderClear(&a);
    ErrorFrame frame;
    if (frame.protect([&] {
            pathMoveTo(pts[0].x, pts[0].y, &a);
            for (int i = 1; i < n; ++i)
                pathLineTo(pts[i].x, pts[i].y, &a);
            pathClosePath(&a);
            pathFill(a.store, nullptr, 0, 0, st.sink, nullptr);
        })) {
        if (a.store)
            pathSegmentsFree(a.store);
        frame.reraise();
    }
    if (a.store)
        pathSegmentsFree(a.store);
}

void quadOut(FltPt A, FltPt B, FltPt C, FltPt D)
{
    FltPt p[4] = {A, B, C, D};
    pieceOut(p, 4, false, false);
}

void triangleOut(FltPt A, FltPt B, FltPt C, bool skipTiny)
{
    FltPt p[3] = {A, B, C};
    pieceOut(p, 3, true, skipTiny);
}

// ---- Stroke adjustment ---------------------------------------------------------------

float roundHalfUp(float v) { return std::floor(v + 0.5f); }

void adjustPhaseReset()
{
    int parity = int(std::trunc(2.0f * st.halfWidth)) & 1;
    st.oddVertical = st.oddHorizontal = parity;
    st.fracVertical = st.fracHorizontal = 0.0f;
    st.fracVerticalFixed = st.fracHorizontalFixed = 0;
}

void adjustPenUniform()
{
    float v = floatHypot(st.ctm.a * st.params->lineWidth, st.ctm.b * st.params->lineWidth);
    float n = std::max(roundHalfUp(v) - 1.0f, 0.0f);
    if (st.augment)
        n += float(st.augment);
    st.halfWidth = n / 2.0f;
    adjustPhaseReset();
}

FltPt userWidthVector(float x, float y)
{
    float len = floatHypot(x, y);
    float w = std::fabs(st.params->lineWidth);
    if (len == 0.0f)
        return {0.0f, 0.0f};
    return {x * w / len, y * w / len};
}

float fracCleaned(float v)
{
    float f = v - std::floor(v);
    if (f == 0.0f || f == 0.5f || f < 0.001f)
        return 0.0f;
    return f;
}

void adjustPenGeneral()
{
    const Matrix& m = st.ctm;
    float H = std::fabs(userWidthVector(m.b, m.d).y);
    float V = std::fabs(userWidthVector(m.a, m.c).x);
    float big = std::max(V, H);
    float n = std::max(roundHalfUp(big) - 1.0f, 0.0f);
    float ratio = big > 0.0f ? n / big : 0.0f;
    if (V < H) {
        float V2 = V * ratio;
        st.fracVertical = fracCleaned(V2 / 2.0f);
        st.fracHorizontal = 0.0f;
        st.oddVertical = int(roundHalfUp(V2)) & 1;
        st.oddHorizontal = int(roundHalfUp(n)) & 1;
    } else {
        float H2 = H * ratio;
        st.fracHorizontal = fracCleaned(H2 / 2.0f);
        st.fracVertical = 0.0f;
        st.oddVertical = int(roundHalfUp(n)) & 1;
        st.oddHorizontal = int(roundHalfUp(H2)) & 1;
    }
    st.fracVerticalFixed = toFix(st.fracVertical);
    st.fracHorizontalFixed = toFix(st.fracHorizontal);
    st.halfWidth = st.params->lineWidth * ratio / 2.0f;
}

Fixed strokeHalfWidthFixed(FixPt n)
{
    Fixed h = st.halfWidthFixed;
    if (!st.strokeAdjust || h >= 10 * kOne)
        return h;
    Fixed big = std::max(fixAbs(n.x), fixAbs(n.y)), small = std::min(fixAbs(n.x), fixAbs(n.y));
    if (small == 0 || big == 0)
        return h;
    Fixed f = fixedDiv(2 * h, big);
    Fixed rounded = (f + 0x8000) & ~0xFFFF;
    Fixed g = fixmul((rounded - fixedDiv(small, big) - f) >> 1, big);
    return h + g + 1;
}

// The shift rules of one axis: fraction f of the relevant coordinate.
bool snapAxisFixed(Fixed f, Fixed frac, int odd, Fixed* shift)
{
    if (frac != 0) {
        if (f + frac <= 0x10000 && f >= frac) {
            Fixed k = 0x10040 - (f + frac);
            *shift = f > 0x8000 ? k : -k;
            return true;
        }
        return false;
    }
    if (odd) {
        if (std::abs(f - 0x8000) < kTiny) {
            *shift = f >= 0x8000 ? kTiny : -kTiny;
            return true;
        }
        return false;
    }
    if (f < kTiny) {
        *shift = kTiny;
        return true;
    }
    if (f >= 0xFFC1) {
        *shift = -kTiny;
        return true;
    }
    return false;
}

void snapFixed(FixPt d, FixPt* E)
{
    Fixed sx = 0, sy = 0;
    Fixed fx = E->x & 0xFFFF, fy = E->y & 0xFFFF;
    bool fired = false;
    if (fixAbs(d.x) < kTiny) {
        if (fixAbs(d.y) < kTiny)
            return;
        fired = snapAxisFixed(fx, st.fracVerticalFixed, st.oddVertical, &sx);
    }
    if (!fired && fixAbs(d.y) < kTiny)
        fired = snapAxisFixed(fy, st.fracHorizontalFixed, st.oddHorizontal, &sy);
    if (!fired && std::abs(fixAbs(d.x) - fixAbs(d.y)) < kTiny) {
        Fixed q = fx - fy, w = fx + fy - 0x10000;
        if (std::abs(q) < kTiny || std::abs(w) < kTiny) {
            sx = q < 0x4000 ? kTiny : q < 0x8000 ? -kTiny : q < 0xC000 ? kTiny : -kTiny;
            fired = true;
        }
    }
    if (!fired)
        return;
    st.P.x += sx;
    st.P.y += sy;
    E->x += sx;
    E->y += sy;
}

bool snapAxisFloat(float f, float frac, int odd, float* shift)
{
    if (frac != 0.0f) {
        if (f + frac <= 1.0f && frac <= f) {
            float s = (1.0f + kEps) - (f + frac);
            *shift = f - 0.5f <= 0.0f ? -s : s;
            return true;
        }
        return false;
    }
    if (odd) {
        if (std::fabs(f - 0.5f) < kEps) {
            *shift = f - 0.5f >= 0.0f ? kEps : -kEps;
            return true;
        }
        return false;
    }
    if (f < kEps) {
        *shift = kEps;
        return true;
    }
    if (f > 1.0f - kEps) {
        *shift = -kEps;
        return true;
    }
    return false;
}

bool snapFloat(FltPt P, FltPt d, FltPt* shift)
{
    float fx = P.x - std::floor(P.x), fy = P.y - std::floor(P.y);
    *shift = {0.0f, 0.0f};
    if (std::fabs(d.x) < kEps) {
        if (std::fabs(d.y) < kEps)
            return false;
        if (snapAxisFloat(fx, st.fracVertical, st.oddVertical, &shift->x))
            return true;
    }
    if (std::fabs(d.y) < kEps && snapAxisFloat(fy, st.fracHorizontal, st.oddHorizontal, &shift->y))
        return true;
    if (std::fabs(std::fabs(d.x) - std::fabs(d.y)) < kEps) {
        float q = fx - fy, w = fx + fy - 1.0f;
        if (std::fabs(q) < kEps || std::fabs(w) < kEps) {
            shift->x = q < 0.25f ? kEps : q < 0.5f ? -kEps : q < 0.75f ? kEps : -kEps;
            return true;
        }
    }
    return false;
}

// ---- Round pieces --------------------------------------------------------------------

float deviceRadius(bool largest)
{
    float r = st.halfWidth;
    const Matrix& m = st.ctm;
    float k = 0.707107f;
    float lx = floatHypot(m.a * r, m.b * r);
    float ly = floatHypot(m.c * r, m.d * r);
    float ld = floatHypot((m.a + m.c) * r * k, (m.b + m.d) * r * k);
    float xy = largest ? std::max(lx, ly) : std::min(lx, ly);
    return largest ? std::max(xy, ld) : std::min(xy, ld);
}

void arcStepSetup()
{
    float r = st.transformed ? deviceRadius(false) : st.halfWidth;
    if (r < 1.0f)
        r = 1.0f;
    float t = r >= 5.0f ? 0.9f : (r - 1.0f) * 0.65f / 4.0f + 0.25f;
    if (r == st.arcKey) {
        st.arcRecompute = false;
        return;
    }
    float x = 1.0f - t / r;
    int k = 0;
    for (int i = 44; i >= 0; --i)
        if (cosTable[i] >= x) {
            k = i;
            break;
        }
    float step = k == 0 ? 0.0f : 2.0f * r * cosTable[45 - k];
    st.arcStep = step;
    st.arcStepFixed = step < 16000.0f ? toFix(step) : toFix(16000.0f);
    st.arcKey = r;
    st.arcRecompute = false;
}

void arcFanFloat(FltPt P0, FltPt P1, FltPt C, int depth, float r0, float r1);

void arcFanFixed(FixPt P0, FixPt P1, FixPt C, int depth, Fixed r0, Fixed r1)
{
    if (depth >= 4) {
        triangleFixed(P0, P1, C, false);
        return;
    }
    Fixed dx = fixAbs(P1.x - P0.x), dy = fixAbs(P1.y - P0.y);
    Fixed e = std::max(dx, dy) + std::min(dx, dy) / 2;
    if (e == 0)
        return;
    if (st.arcRecompute)
        arcStepSetup();
    if (e > st.arcStepFixed) {
        if (st.transformed) {
            arcFanFloat(toFloat(P0), toFloat(P1), toFloat(C), 0, 0.0f, 0.0f);
            return;
        }
        if (depth == 0) {
            if (st.strokeAdjust) {
                r0 = hypotFixed(P0.x - C.x, P0.y - C.y);
                r1 = hypotFixed(P1.x - C.x, P1.y - C.y);
            } else {
                r0 = r1 = st.halfWidthFixed;
            }
        }
        FixPt m = midFixed(P0, P1) - C;
        Fixed len = hypotFixed(m.x, m.y);
        if (len == 0)
            return;
        Fixed rm = (r0 + r1) >> 1;
        Fixed s = fixedDiv(rm, len);
        FixPt M{C.x + fixmul(m.x, s), C.y + fixmul(m.y, s)};
        arcFanFixed(P0, M, C, depth + 1, r0, rm);
        arcFanFixed(M, P1, C, depth + 1, rm, r1);
        return;
    }
    triangleFixed(P0, P1, C, depth == 0);
}

void arcFanFixed(FixPt P0, FixPt P1, FixPt C) { arcFanFixed(P0, P1, C, 0, 0, 0); }

void arcFanFloat(FltPt P0, FltPt P1, FltPt C, int depth, float r0, float r1)
{
    if (depth >= 4) {
        triangleOut(P0, P1, C, false);
        return;
    }
    float dx = std::fabs(P1.x - P0.x), dy = std::fabs(P1.y - P0.y);
    float e = std::max(dx, dy) + std::min(dx, dy) / 2.0f;
    if (e == 0.0f)
        return;
    if (st.arcRecompute)
        arcStepSetup();
    if (e > st.arcStep) {
        FltPt s0 = toStrokeSpace(P0), s1 = toStrokeSpace(P1), sc = toStrokeSpace(C);
        if (depth == 0) {
            if (st.strokeAdjust) {
                r0 = floatHypot(s0.x - sc.x, s0.y - sc.y);
                r1 = floatHypot(s1.x - sc.x, s1.y - sc.y);
            } else {
                r0 = r1 = st.halfWidth;
            }
        }
        float rm = (r0 + r1) / 2.0f;
        FltPt m = (s0 + s1) * 0.5f - sc;
        float len = floatHypot(m.x, m.y);
        if (len == 0.0f)
            return;
        FltPt M = toDevice(sc + m * (rm / len));
        arcFanFloat(P0, M, C, depth + 1, r0, rm);
        arcFanFloat(M, P1, C, depth + 1, rm, r1);
        return;
    }
    triangleOut(P0, P1, C, depth == 0);
}

void arcFanFloat(FltPt P0, FltPt P1, FltPt C) { arcFanFloat(P0, P1, C, 0, 0.0f, 0.0f); }

void halfDiscFloat(FltPt A, FltPt B)
{
    FltPt a = toStrokeSpace(A), b = toStrokeSpace(B);
    FltPt c = (a + b) * 0.5f;
    FltPt q{c.x + (a.y - c.y), c.y - (a.x - c.x)};
    FltPt Ad = toDevice(a), Bd = toDevice(b), Cd = toDevice(c), Qd = toDevice(q);
    arcFanFloat(Ad, Qd, Cd);
    arcFanFloat(Qd, Bd, Cd);
}

void halfDiscFixed(FixPt A, FixPt B)
{
    if (st.transformed) {
        halfDiscFloat(toFloat(A), toFloat(B));
        return;
    }
    FixPt C = midFixed(A, B);
    FixPt Q{C.x + (A.y - C.y), C.y - (A.x - C.x)};
    arcFanFixed(A, Q, C);
    arcFanFixed(Q, B, C);
}

// The circle outline: a moveto, four quarter curves and a closepath.
template <typename Map>
void circleOutline(SegmentAppender* a, FltPt centre, Map map)
{
    float h = st.halfWidth, k = kCircleK * h;
    FltPt q[3] = {{h, k}, {k, h}, {0.0f, h}};
    FltPt start = map(centre, FltPt{h, 0.0f});
    pathMoveTo(start.x, start.y, a);
    for (int j = 0; j < 4; ++j) {
        FltPt p[3];
        for (int i = 0; i < 3; ++i) {
            FltPt v = q[i];
            for (int t = 0; t < j; ++t)
                v = {-v.y, v.x};
            p[i] = map(centre, v);
        }
        pathCurveTo(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y, a);
    }
    pathClosePath(a);
}

FltPt phaseCentre(float X, float Y, int phase)
{
    if (phase > 3)
        CantHappenForExport(0x28000131u);
    return {X + ((phase & 1) ? 0.5f : 0.0f), Y + ((phase & 2) ? 0.5f : 0.0f)};
}

void circlePathDevice(SegmentAppender* a, float X, float Y, int phase)
{
    circleOutline(a, phaseCentre(X, Y, phase), [](FltPt c, FltPt v) { return c + vectorToDevice(v); });
}

void circlePathUser(SegmentAppender* a, float X, float Y, int phase)
{
    FltPt c = toStrokeSpace(phaseCentre(X, Y, phase));
    circleOutline(a, c, [](FltPt cc, FltPt v) { return toDevice(cc + v); });
}

void circleToPath(FltPt P)
{
    circleOutline(st.appender, P, [](FltPt c, FltPt v) { return c + vectorToDevice(v); });
}

void slotRelease(DotSlot& s)
{
    if (s.region)
        regionFreeChain(s.region);
    s.region = nullptr;
    if (s.bitmap && st.seenRelease)
        st.seenRelease(s.bitmap, 0);
    s.bitmap = nullptr;
}

void dotCacheSetup(DotCacheRecord* record)
{
    if (record && (record->identity != st.seenIdentity || record->release != st.seenRelease)) {
        for (DotSlot& s : st.slots)
            slotRelease(s);
        st.seenIdentity = record->identity;
        st.seenRelease = record->release;
    }
    st.stampCount = 0;
    st.dotRecord = record;
    const Matrix& m = st.ctm;
    if (st.halfWidth != st.dotKeyHalf || m.a != st.dotKeyA || m.b != st.dotKeyB || m.c != st.dotKeyC ||
        m.d != st.dotKeyD) {
        st.dotKeyHalf = st.halfWidth;
        st.dotKeyA = m.a;
        st.dotKeyB = m.b;
        st.dotKeyC = m.c;
        st.dotKeyD = m.d;
        st.regionFailed = false;
        st.dotBytes = 0;
        float rx, ry;
        if (st.cachedDeviceHalf != 0.0f && !st.transformed) {
            rx = ry = st.cachedDeviceHalf;
        } else {
            rx = st.halfWidth * std::sqrt(m.a * m.a + m.c * m.c);
            ry = st.halfWidth * std::sqrt(m.b * m.b + m.d * m.d);
        }
        float fx = rx - std::floor(rx), fy = ry - std::floor(ry);
        st.lowX = std::min(fx, 1.0f - fx);
        st.highX = std::max(fx, 1.0f - fx);
        st.lowY = std::min(fy, 1.0f - fy);
        st.highY = std::max(fy, 1.0f - fy);
        for (DotSlot& s : st.slots)
            slotRelease(s);
    }
}

// A region of the phase's dot outline, kept while the budget allows.
bool dotCacheRegion(int phase)
{
    if (st.regionFailed)
        return false;
    SegmentAppender a;
    segmentAppenderClear(&a);
    regionRecord* region = nullptr;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        circlePathDevice(&a, 0.0f, 0.0f, phase);
        region = pathToRegion(a.store, &st.flatness, 0, 1);
    });
    if (a.store)
        pathSegmentsFree(a.store);
    if (failed || !region) {
        st.regionFailed = true;
        return false;
    }
    std::int32_t size = regionMemorySize(region);
    if (st.dotBytes + size > kDotBudget) {
        regionFreeChain(region);
        st.regionFailed = true;
        return false;
    }
    st.slots[phase].region = region;
    st.slots[phase].x = 0.0f;
    st.slots[phase].y = 0.0f;
    st.dotBytes += size;
    return true;
}

bool dotCacheMove(float X, float Y, int phase)
{
    DotSlot& s = st.slots[phase];
    if (!regionTranslate(s.region, std::int32_t(X - s.x), std::int32_t(Y - s.y)))
        return false;
    s.x = X;
    s.y = Y;
    return true;
}

void flushSinkTraps()
{
    TrapezoidSink* s = &st.sink->core;
    if (s->region.count > 0)
        s->procs->flush(s);
}

void paintStamps()
{
    if (st.stampCount == 0)
        return;
    MaskItem items[kStampMax];
    for (std::int32_t i = 0; i < st.stampCount; ++i)
        items[i] = MaskItem{st.stamps[i].x, st.stamps[i].y, static_cast<const MaskBitmap*>(st.stamps[i].bitmap)};
    paintSinkProcs(st.sink)->paintMasks(st.sink, items, st.stampCount, st.stampBox[0], st.stampBox[1],
                                        st.stampBox[2], st.stampBox[3]);
    st.stampCount = 0;
}

std::int32_t bitmapWidth(const void* b) { return std::int32_t(static_cast<const std::uint16_t*>(b)[0]); }
std::int32_t bitmapHeight(const void* b) { return std::int32_t(static_cast<const std::uint16_t*>(b)[1]); }

bool dotStampAdd(int phase, float X, float Y)
{
    if (std::fabs(X) > 16000.0f || std::fabs(Y) > 16000.0f)
        return false;
    if (st.stampCount == kStampMax) {
        flushSinkTraps();
        paintStamps();
    }
    if (st.stampCount == 0) {
        st.stampBox[0] = st.stampBox[1] = 16000;
        st.stampBox[2] = st.stampBox[3] = -16000;
    }
    const DotSlot& s = st.slots[phase];
    std::int32_t x = (toFix(X) + s.offsetX) >> 16, y = (toFix(Y) + s.offsetY) >> 16;
    st.stamps[st.stampCount++] = Stamp{x, y, s.bitmap};
    st.stampBox[0] = std::min(st.stampBox[0], x);
    st.stampBox[1] = std::min(st.stampBox[1], y);
    st.stampBox[2] = std::max(st.stampBox[2], x + bitmapWidth(s.bitmap));
    st.stampBox[3] = std::max(st.stampBox[3], y + bitmapHeight(s.bitmap));
    return true;
}

// Makes the phase's bitmap through the device's record; false to fall back.
bool dotBitmapMake(int phase)
{
    DotCacheRecord* rec = st.dotRecord;
    DotSlot& slot = st.slots[phase];
    SegmentAppender a;
    segmentAppenderClear(&a);
    regionRecord* region = nullptr;
    std::int32_t w = 0, hh = 0;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        circlePathDevice(&a, 0.0f, 0.0f, phase);
        const FloatBox& b = a.store->box;
        float bx = std::floor(b.xmin), by = std::floor(b.ymin);
        w = std::int32_t(std::ceil(b.xmax) - bx);
        hh = std::int32_t(std::ceil(b.ymax) - by);
        pathTranslate(a.store, FloatPoint{-bx, -by});
        region = pathToRegion(a.store, &st.flatness, 0, 0);
    });
    if (a.store)
        pathSegmentsFree(a.store);
    if (failed || !region)
        return false;
    slot.offsetX = std::int32_t(-w / 2) * kOne;
    slot.offsetY = std::int32_t(-hh / 2) * kOne;
    std::int32_t bytes = rec->size(w, hh, rec);
    Fixed offset[2] = {slot.offsetX, slot.offsetY};
    void* bitmap = nullptr;
    if (st.dotBytes + bytes > kDotBudget || !rec->create(&bitmap, offset, w, hh, rec)) {
        regionFreeChain(region);
        return false;
    }
    rec->render(region, rec);
    regionFreeChain(region);
    rec->finish(rec);
    if (!(static_cast<const std::uint32_t*>(bitmap)[2] & 0x80000000u)) {
        rec->release(bitmap, 0);
        st.dotRecord = nullptr;
        return false;
    }
    slot.bitmap = bitmap;
    st.dotBytes += bytes;
    return true;
}

void roundDot(FltPt P)
{
    if (st.halfWidth == 0.0f)
        return;
    if (st.strokeAdjust) {
        FltPt s;
        if (snapFloat(P, FltPt{1.0f, 0.0f}, &s))
            P = P + s;
        if (snapFloat(P, FltPt{0.0f, 1.0f}, &s))
            P = P + s;
    }
    if (st.pathMode) {
        circleToPath(P);
        return;
    }
    int phase = 0;
    float X = std::floor(P.x), fx = P.x - X;
    if (fx >= st.highX)
        X += 1.0f;
    else if (fx >= st.lowX)
        phase |= 1;
    float Y = std::floor(P.y), fy = P.y - Y;
    if (fy >= st.highY)
        Y += 1.0f;
    else if (fy >= st.lowY)
        phase |= 2;
    if (st.plain == 0 && st.dotRecord) {
        if (st.slots[phase].bitmap || dotBitmapMake(phase)) {
            if (st.slots[phase].bitmap && dotStampAdd(phase, X, Y))
                return;
        }
    }
    DotSlot& slot = st.slots[phase];
    if ((!slot.region && !dotCacheRegion(phase)) || !dotCacheMove(X, Y, phase)) {
        SegmentAppender a;
        segmentAppenderClear(&a);
        ErrorFrame frame;
        if (frame.protect([&] {
                circlePathUser(&a, X, Y, phase);
                flushSinkTraps();
                pathFill(a.store, &st.flatness, 0, 0, st.sink, nullptr);
            })) {
            if (a.store)
                pathSegmentsFree(a.store);
            frame.reraise();
        }
        if (a.store)
            pathSegmentsFree(a.store);
        return;
    }
    originReset();
    regionAddTraps(slot.region, &st.sink->core);
}

void dotFixed(FixPt P) { roundDot(toFloat(P)); }

void strokeFlushStamps()
{
    if (!st.sink)
        return;
    flushSinkTraps();
    paintStamps();
}

// ---- The 16.16 walk ------------------------------------------------------------------

bool miterPointFixed(FixPt Lp, FixPt up, FixPt L, FixPt un, FixPt P, FixPt* M)
{
    if (up.x == 0 && un.y == 0) {
        if (st.invMiter > 0.7f)
            return false;
        *M = {Lp.x, L.y};
    } else if (un.x == 0 && up.y == 0) {
        if (st.invMiter > 0.7f)
            return false;
        *M = {L.x, Lp.y};
    } else {
        FixPt s = up + un;
        Fixed A = hypotFixed(s.x, s.y);
        if (A < st.invMiterFixed)
            return false;
        FixPt b{fixedDiv(s.x, A), fixedDiv(s.y, A)};
        Fixed k = fixmul(b.x, up.x) + fixmul(b.y, up.y);
        if (fixAbs(k) < st.invMiterFixed)
            return false;
        if (up.x == 0) {
            *M = {Lp.x, L.y + os_muldiv(Lp.x - L.x, un.y, un.x, 0)};
        } else if (un.x == 0) {
            *M = {L.x, Lp.y + os_muldiv(L.x - Lp.x, up.y, up.x, 0)};
        } else if (up.y == 0) {
            *M = {L.x + os_muldiv(Lp.y - L.y, un.x, un.y, 0), Lp.y};
        } else if (un.y == 0) {
            *M = {Lp.x + os_muldiv(L.y - Lp.y, up.x, up.y, 0), L.y};
        } else {
            Fixed cu = fixmul(up.x, un.y), du = fixmul(un.x, up.y), den = cu - du;
            if (fixAbs(den) < 8)
                return false;
            M->x = fixedDiv(fixmul(Lp.y - L.y, fixmul(up.x, un.x)) + fixmul(L.x, cu) - fixmul(Lp.x, du), den);
            M->y = fixedDiv(fixmul(L.x - Lp.x, fixmul(up.y, un.y)) + fixmul(Lp.y, cu) - fixmul(L.y, du), den);
        }
    }
    if (st.strokeAdjust && sideOfFixed(P, Lp, *M) != sideOfFixed(P, *M, L))
        return false;
    return true;
}

bool otherPixel(FixPt a, FixPt b) { return pixelOf(a.x) != pixelOf(b.x) || pixelOf(a.y) != pixelOf(b.y); }

void strokeJoinFixed(FixPt L, FixPt R, FixPt un)
{
    if (st.halfWidthFixed == 0)
        return;
    int s = turnSignFixed(st.up, un);
    FixPt P = st.P;
    if (!st.corner || (st.strokeAdjust && st.join == kJoinRound)) {
        if (st.corner && ((st.Rp.x == st.Lp.x && R.y == L.y) || (st.Rp.y == st.Lp.y && R.x == L.x)))
            dotFixed(P);
        else if (s > 0)
            arcFanFixed(st.Rp, R, P);
        else if (s < 0)
            arcFanFixed(st.Lp, L, P);
        else if (st.up.x != un.x)
            halfDiscFixed(st.Lp, st.Rp);
        return;
    }
    if (st.join == kJoinRound) {
        dotFixed(P);
        return;
    }
    if (s != 0 && st.join == kJoinMiter) {
        FixPt M;
        if (s < 0 && miterPointFixed(st.Lp, st.up, L, un, P, &M) && otherPixel(M, st.Lp) && otherPixel(M, L)) {
            quadFixed(st.Lp, P, L, M);
            return;
        }
        if (s > 0 && miterPointFixed(st.Rp, st.up, R, un, P, &M) && otherPixel(M, st.Rp) && otherPixel(M, R)) {
            quadFixed(st.Rp, M, R, P);
            return;
        }
    }
    if (s <= 0)
        triangleFixed(st.Lp, L, P, true);
    else
        triangleFixed(st.Rp, R, P, true);
}

void strokeBodyFixed(FixPt E, FixPt o)
{
    quadFixed(st.Lp, st.Rp, E - o, E + o);
    st.Rp = E - o;
    st.Lp = E + o;
}

void strokeMoveFixed(std::uint32_t x, std::uint32_t y, void*)
{
    st.P = st.S = FixPt{Fixed(x), Fixed(y)};
    st.first = true;
    st.skipTiny = false;
}

void strokeLineFixedAt(FixPt target)
{
    FixPt d = target - st.P;
    if (st.skipTiny && fixAbs(d.x) < kAfterCurve && fixAbs(d.y) < kAfterCurve)
        return;
    FixPt E = target;
    if (st.strokeAdjust)
        snapFixed(d, &E);
    FixPt u;
    if (fixAbs(d.x) < kTiny) {
        if (fixAbs(d.y) < kTiny)
            return;
        u = {d.x, d.y > 0 ? kOne : -kOne};
    } else if (fixAbs(d.y) < kTiny) {
        u = {d.x > 0 ? kOne : -kOne, d.y};
    } else {
        Fixed len = hypotFixed(d.x, d.y);
        if (len == 0)
            return;
        u = {fixedDiv(d.x, len), fixedDiv(d.y, len)};
    }
    FixPt n{-u.y, u.x};
    Fixed hs = strokeHalfWidthFixed(n);
    FixPt o{fixmul(n.x, hs), fixmul(n.y, hs)};
    FixPt L = st.P + o, R = st.P - o;
    if (st.first) {
        st.Ls = L;
        st.Rs = R;
        st.uf = u;
    } else {
        strokeJoinFixed(L, R, u);
    }
    st.Lp = L;
    st.Rp = R;
    strokeBodyFixed(E, o);
    st.first = false;
    st.P = target;
    st.up = u;
    if (st.inCurve)
        st.corner = false;
    st.skipTiny = false;
}

void strokeLineFixed(std::uint32_t x, std::uint32_t y, void*) { strokeLineFixedAt(FixPt{Fixed(x), Fixed(y)}); }

void strokeCloseFixed(void*)
{
    if (st.first) {
        if (st.cap == kCapRound)
            dotFixed(st.S);
        return;
    }
    strokeLineFixedAt(st.S);
    strokeJoinFixed(st.Ls, st.Rs, st.uf);
}

bool differBoth(FixPt a, FixPt b) { return a.x != b.x && a.y != b.y; }

void strokeCapsFixed(void*)
{
    if (st.halfWidthFixed == 0 || st.cap == kCapButt)
        return;
    if (st.cap == kCapRound) {
        if (!st.first) {
            if (st.strokeAdjust && differBoth(st.Lp, st.Rp))
                halfDiscFixed(st.Lp, st.Rp);
            else
                dotFixed(st.strokeAdjust ? midFixed(st.Lp, st.Rp) : st.P);
        }
        if (!st.first && st.strokeAdjust && differBoth(st.Rs, st.Ls))
            halfDiscFixed(st.Rs, st.Ls);
        else
            dotFixed(st.first || !st.strokeAdjust ? st.S : midFixed(st.Ls, st.Rs));
        return;
    }
    if (st.first)
        return;
    Fixed e = st.strokeAdjust ? hypotFixed(st.Lp.x - st.Rp.x, st.Lp.y - st.Rp.y) >> 1 : st.halfWidthFixed;
    FixPt v{fixmul(st.up.x, e), fixmul(st.up.y, e)};
    quadFixed(st.Rp, st.Rp + v, st.Lp + v, st.Lp);
    e = st.strokeAdjust ? hypotFixed(st.Ls.x - st.Rs.x, st.Ls.y - st.Rs.y) >> 1 : st.halfWidthFixed;
    v = {fixmul(st.uf.x, e), fixmul(st.uf.y, e)};
    quadFixed(st.Rs, st.Ls, st.Ls - v, st.Rs - v);
}

void curveBracket(int on, void*)
{
    if (st.flatness >= 2.0f)
        return;
    st.inCurve = on != 0;
    st.corner = true;
    st.skipTiny = on == 0;
}

// ---- Thin lines ----------------------------------------------------------------------

void thinLineToAt(FixPt E)
{
    if (st.sink) {
        originReset();
        regionFromTraps(st.P.x, st.P.y, E.x - st.P.x, E.y - st.P.y, &st.sink->core);
    }
    st.first = false;
    st.P = E;
}

void thinLineTo(std::uint32_t x, std::uint32_t y, void*) { thinLineToAt(FixPt{Fixed(x), Fixed(y)}); }

void thinClosePath(void*)
{
    if (!st.first)
        thinLineToAt(st.S);
}

// ---- The float walk ------------------------------------------------------------------

float strokeHalfWidthFloat(FltPt v)
{
    float h = st.halfWidth;
    float cf = st.params->capFactor;
    if (!st.pathMode && cf != 0.0f) {
        if (st.transformed) {
            FltPt w = vectorToDevice(v * h);
            float g = floatHypot(w.x, w.y);
            if (g > 0.001f) {
                float t = std::fabs(w.y / g) * cf * std::fabs(w.x / g);
                return h * std::max(g - t, 0.0f) / g;
            }
            return 0.0f;
        }
        float t = std::fabs(v.y) * cf * std::fabs(v.x);
        return h > t ? h - t : 0.0f;
    }
    if (st.transformed || h >= 10.0f)
        return h;
    return float(fixedToDouble(strokeHalfWidthFixed(FixPt{toFix(v.x), toFix(v.y)})));
}

bool miterPointFloat(FltPt Lp, FltPt up, FltPt L, FltPt un, FltPt P, FltPt* M)
{
    if (up.x == 0.0f && un.y == 0.0f) {
        if (st.invMiter > 0.7f)
            return false;
        *M = {Lp.x, L.y};
    } else if (un.x == 0.0f && up.y == 0.0f) {
        if (st.invMiter > 0.7f)
            return false;
        *M = {L.x, Lp.y};
    } else {
        FltPt s = up + un;
        float A = floatHypot(s.x, s.y);
        if (A < st.invMiter)
            return false;
        FltPt b = s * (1.0f / A);
        if (std::fabs(b.x * up.x + b.y * up.y) < st.invMiter)
            return false;
        if (up.x == 0.0f) {
            *M = {Lp.x, L.y + (Lp.x - L.x) * un.y / un.x};
        } else if (un.x == 0.0f) {
            *M = {L.x, Lp.y + (L.x - Lp.x) * up.y / up.x};
        } else if (up.y == 0.0f) {
            *M = {L.x + (Lp.y - L.y) * un.x / un.y, Lp.y};
        } else if (un.y == 0.0f) {
            *M = {Lp.x + (L.y - Lp.y) * up.x / up.y, L.y};
        } else {
            float cu = up.x * un.y, du = un.x * up.y, den = cu - du;
            if (std::fabs(den) < 0.0001f)
                return false;
            M->x = ((Lp.y - L.y) * up.x * un.x + L.x * cu - Lp.x * du) / den;
            M->y = ((L.x - Lp.x) * up.y * un.y + Lp.y * cu - L.y * du) / den;
        }
    }
    if (st.strokeAdjust && sideOfFloat(P, Lp, *M) != sideOfFloat(P, *M, L))
        return false;
    return true;
}

bool otherPixelFloat(FltPt a, FltPt b)
{
    return std::trunc(a.x) != std::trunc(b.x) || std::trunc(a.y) != std::trunc(b.y);
}

void strokeJoinFloat(FltPt L, FltPt R, FltPt un)
{
    if (st.halfWidth == 0.0f)
        return;
    int s = crossProductSign(st.fup.x, st.fup.y, un.x, un.y);
    FltPt P = st.Pd;
    if (!st.corner || (st.strokeAdjust && st.join == kJoinRound)) {
        if (st.corner && ((st.fRp.x == st.fLp.x && R.y == L.y) || (st.fRp.y == st.fLp.y && R.x == L.x)))
            roundDot(P);
        else if (s > 0)
            arcFanFloat(st.fRp, R, P);
        else if (s < 0)
            arcFanFloat(st.fLp, L, P);
        else if (st.fup.x != un.x)
            halfDiscFloat(st.fLp, st.fRp);
        return;
    }
    if (st.join == kJoinRound) {
        roundDot(P);
        return;
    }
    if (s != 0 && st.join == kJoinMiter) {
        FltPt outerEnd = s < 0 ? st.fLp : st.fRp, outerStart = s < 0 ? L : R;
        FltPt M;
        if (miterPointFloat(toStrokeSpace(outerEnd), st.fup, toStrokeSpace(outerStart), un, st.Ps, &M)) {
            FltPt Md = toDevice(M);
            if (otherPixelFloat(Md, outerEnd) && otherPixelFloat(Md, outerStart)) {
                if (s < 0)
                    quadOut(st.fLp, P, L, Md);
                else
                    quadOut(st.fRp, Md, R, P);
                return;
            }
        }
    }
    if (s <= 0)
        triangleOut(st.fLp, L, P, true);
    else
        triangleOut(st.fRp, R, P, true);
}

void strokeBodyFloat(FltPt Ps, FltPt Es, FltPt u, FltPt o, float len)
{
    FltPt Ed = toDevice(Es), od = vectorToDevice(o);
    FltPt EL = Ed + od, ER = Ed - od;
    if (st.dashing) {
        FltPt ext{0.0f, 0.0f};
        if (st.cap == kCapProjecting)
            ext = u * strokeHalfWidthFloat(u);
        bool useDot = !st.strokeAdjust || EL.x == ER.x || EL.y == ER.y;
        float left = len;
        int wraps = 0;
        FltPt B = Ps;
        while (st.drem <= left) {
            left -= st.drem;
            B = B + u * st.drem;
            FltPt piece = st.cap == kCapProjecting ? (st.don ? B + ext : B - ext) : B;
            FltPt Bd = toDevice(piece);
            FltPt BL = Bd + od, BR = Bd - od;
            if (st.don)
                quadOut(st.fLp, st.fRp, BR, BL);
            st.fLp = BL;
            st.fRp = BR;
            if (st.cap == kCapRound && st.halfWidth != 0.0f) {
                if (useDot)
                    roundDot(toDevice(B));
                else if (st.don)
                    halfDiscFloat(BL, BR);
                else
                    halfDiscFloat(BR, BL);
            }
            st.di += 1;
            if (st.di >= st.params->dashCount) {
                wraps += 1;
                if (wraps >= 2 && left == len) {
                    st.stall = true;
                    st.fLp = EL;
                    st.fRp = ER;
                    return;
                }
                st.di = 0;
            }
            st.drem = st.dash[st.di];
            st.don = !st.don;
        }
        st.drem -= left;
    }
    if (!st.dashing || st.don)
        quadOut(st.fLp, st.fRp, ER, EL);
    st.fLp = EL;
    st.fRp = ER;
}

void strokeMoveFloat(std::uint32_t x, std::uint32_t y, void*)
{
    st.Pd = st.Sd = FltPt{std::bit_cast<float>(x), std::bit_cast<float>(y)};
    st.Ps = st.Ss = toStrokeSpace(st.Pd);
    st.first = true;
    st.skipTiny = false;
    if (st.dashing) {
        st.di = st.startIndex;
        st.drem = st.startRem;
        st.don = st.startOn;
    }
}

void strokeLineFloatAt(FltPt target)
{
    if (st.stall)
        return;
    FltPt E = target;
    FltPt dd = E - st.Pd;
    if (st.skipTiny && std::fabs(dd.x) < 0.01f && std::fabs(dd.y) < 0.01f)
        return;
    if (st.strokeAdjust) {
        FltPt s;
        if (snapFloat(st.Pd, dd, &s)) {
            st.Pd = st.Pd + s;
            st.Ps = toStrokeSpace(st.Pd);
            E = E + s;
        }
    }
    if (st.zeroWidth && !st.dashing) {
        quadOut(st.Pd, st.Pd, E, E);
    } else {
        FltPt Es = toStrokeSpace(E);
        FltPt d = Es - st.Ps;
        FltPt u;
        float len;
        if (std::fabs(d.x) < kEps) {
            if (std::fabs(d.y) < kEps)
                return;
            len = std::fabs(d.y);
            u = {d.x, d.y > 0.0f ? 1.0f : -1.0f};
        } else if (std::fabs(d.y) < kEps) {
            len = std::fabs(d.x);
            u = {d.x > 0.0f ? 1.0f : -1.0f, d.y};
        } else {
            len = floatHypot(d.x, d.y);
            if (len == 0.0f)
                return;
            u = d * (1.0f / len);
        }
        FltPt n{-u.y, u.x};
        float hs = strokeHalfWidthFloat(n);
        FltPt o = n * hs;
        FltPt od = vectorToDevice(o);
        FltPt Q = toDevice(st.Ps);
        FltPt L = Q + od, R = Q - od;
        if (st.first) {
            st.fLs = L;
            st.fRs = R;
            st.fuf = u;
        } else if (!st.dashing || st.don) {
            strokeJoinFloat(L, R, u);
        }
        st.fLp = L;
        st.fRp = R;
        strokeBodyFloat(st.Ps, Es, u, o, len);
        st.fup = u;
    }
    st.first = false;
    st.Pd = target;
    st.Ps = toStrokeSpace(st.Pd);
    if (st.inCurve)
        st.corner = false;
    st.skipTiny = false;
}

void strokeLineFloat(std::uint32_t x, std::uint32_t y, void*)
{
    strokeLineFloatAt(FltPt{std::bit_cast<float>(x), std::bit_cast<float>(y)});
}

void strokeCloseFloat(void*)
{
    if (st.first) {
        if (st.cap == kCapRound)
            roundDot(st.Sd);
        return;
    }
    strokeLineFloatAt(st.Sd);
    if (!st.dashing || st.don)
        strokeJoinFloat(st.fLs, st.fRs, st.fuf);
}

bool differBothFloat(FltPt a, FltPt b) { return a.x != b.x && a.y != b.y; }

void strokeCapsFloat(void*)
{
    if (st.halfWidth == 0.0f || st.cap == kCapButt)
        return;
    bool endOn = !st.dashing || st.don;
    bool startOn = !st.dashing || st.startOn;
    if (st.cap == kCapRound) {
        if (!st.first && endOn) {
            if (st.strokeAdjust && differBothFloat(st.fLp, st.fRp))
                halfDiscFloat(st.fLp, st.fRp);
            else
                roundDot(st.strokeAdjust ? (st.fLp + st.fRp) * 0.5f : st.Pd);
        }
        if (!startOn)
            return;
        if (!st.first && st.strokeAdjust && differBothFloat(st.fLs, st.fRs))
            halfDiscFloat(st.fRs, st.fLs);
        else
            roundDot(st.first || !st.strokeAdjust ? st.Sd : (st.fLs + st.fRs) * 0.5f);
        return;
    }
    if (st.first)
        return;
    auto halfAcross = [](FltPt a, FltPt b) {
        FltPt d = toStrokeSpace(a) - toStrokeSpace(b);
        return floatHypot(d.x, d.y) / 2.0f;
    };
    if (endOn) {
        float e = st.strokeAdjust ? halfAcross(st.fLp, st.fRp) : st.halfWidth;
        FltPt vd = vectorToDevice(st.fup * e);
        quadOut(st.fRp, st.fRp + vd, st.fLp + vd, st.fLp);
    }
    if (!startOn)
        return;
    float e = st.strokeAdjust ? halfAcross(st.fLs, st.fRs) : st.halfWidth;
    FltPt vd = vectorToDevice(st.fuf * e);
    quadOut(st.fRs, st.fLs, st.fLs - vd, st.fRs - vd);
}

// ---- The rectilinear fast path -------------------------------------------------------

bool rectilinearStroke(FixPt p0, FixPt p1)
{
    FixPt d = p1 - p0;
    if (d.x == 0 && d.y == 0)
        return false;
    bool vertical = fixAbs(d.x) <= 1000;
    if (!vertical && fixAbs(d.y) > 1000)
        return false;
    Fixed fd[kStrokeDashMax] = {};
    if (st.dashing) {
        for (int i = 0; i < st.params->dashCount; ++i) {
            if (double(st.dash[i]) > 32000.0)
                return false;
            fd[i] = toFix(st.dash[i]);
        }
    }
    if (st.strokeAdjust) {
        st.P = p0;
        snapFixed(d, &p1);
        p0 = st.P;
    }
    Fixed w = toFix(st.halfWidth);
    Fixed xmin, xmax, ymin, ymax;
    if (vertical) {
        xmin = p0.x - w;
        xmax = p0.x + w;
        ymin = std::min(p0.y, p1.y);
        ymax = std::max(p0.y, p1.y);
    } else {
        xmin = std::min(p0.x, p1.x);
        xmax = std::max(p0.x, p1.x);
        ymin = p0.y - w;
        ymax = p0.y + w;
    }
    if (!st.dashing) {
        outputTrapezoid(ymax, ymin, xmin, xmax, xmin, xmax);
        return true;
    }
    auto stretch = [&](Fixed a, Fixed b) {
        Fixed lo = std::min(a, b), hi = std::max(a, b);
        if (vertical)
            outputTrapezoid(hi, lo, xmin, xmax, xmin, xmax);
        else
            outputTrapezoid(ymax, ymin, lo, hi, lo, hi);
    };
    Fixed F = toFix(st.startRem);
    Fixed T = vertical ? ymax - ymin : xmax - xmin;
    Fixed whole = T;
    Fixed pos = vertical ? p0.y : p0.x;
    Fixed end = vertical ? p1.y : p1.x;
    int dir = pos <= end ? 1 : -1;
    int index = st.startIndex;
    int on = st.startOn;
    int wraps = 0;
    while (F <= T) {
        T -= F;
        Fixed next = pos + dir * F;
        if (on)
            stretch(pos, next);
        index += 1;
        if (index >= st.params->dashCount) {
            index = 0;
            wraps += 1;
            if (wraps >= 2 && T == whole) {
                st.stall = true;
                return true;
            }
        }
        F = fd[index];
        on = !on;
        pos = next;
    }
    if (on)
        stretch(pos, end);
    return true;
}

// ---- Set-up --------------------------------------------------------------------------

void penSetup()
{
    const StrokeParams& p = *st.params;
    int adjustBit = (p.flags & kStrokeAdjustBit) ? 1 : 0;
    const Matrix& m = st.ctmRecord;
    if (p.lineWidth != st.keyWidth || adjustBit != st.keyAdjust || m.a != st.keyA || m.b != st.keyB ||
        m.c != st.keyC || m.d != st.keyD) {
        st.keyWidth = p.lineWidth;
        st.keyAdjust = adjustBit;
        st.keyA = m.a;
        st.keyB = m.b;
        st.keyC = m.c;
        st.keyD = m.d;
        st.cachedDeviceHalf = 0.0f;
    }
    if (st.cachedDeviceHalf != 0.0f) {
        st.halfWidth = st.cachedDeviceHalf;
        st.transformed = false;
        if (adjustBit)
            adjustPhaseReset();
        return;
    }
    int cls = matrixClassify(m);
    st.transformed = cls == kMatrixGeneral;
    if (st.transformed && st.augment != 0 && p.lineWidth == 0.0f) {
        st.transformed = false;
        cls = kMatrixConformal;
    }
    if (st.transformed)
        matrixInvert(m, &st.inverse);
    if (adjustBit && cls != kMatrixSingular) {
        if (!st.transformed) {
            adjustPenUniform();
            st.cachedDeviceHalf = st.halfWidth;
        } else {
            adjustPenGeneral();
        }
        return;
    }
    st.halfWidth = p.lineWidth / 2.0f;
    if (!st.transformed) {
        st.halfWidth = deviceRadius(true);
        if (st.augment)
            st.halfWidth += float(st.augment) / 2.0f;
        st.cachedDeviceHalf = st.halfWidth;
    }
}

// Walks the offset into the dash pattern.  An offset beyond one period
// (two for an odd count) is first reduced modulo it, so a huge offset ends.
void dashStart(float scale)
{
    const StrokeParams& p = *st.params;
    int n = p.dashCount;
    double period = 0.0;
    for (int i = 0; i < n; ++i) {
        st.dashWork[i] = p.dash[i] * scale;
        period += double(st.dashWork[i]);
    }
    st.dash = st.dashWork;
    if (n % 2)
        period *= 2.0;
    double d = double(p.dashOffset) * double(scale);
    if (period > 0.0 && std::fabs(d) > period)
        d = std::fmod(d, period);
    int index;
    int on;
    double rem;
    if (d >= 0.0) {
        index = 0;
        on = 1;
        for (int guard = 0;; ++guard) {
            d -= double(st.dash[index]);
            if (d <= 0.0 || guard > 4 * n)
                break;
            index = index + 1 == n ? 0 : index + 1;
            on = !on;
        }
        rem = -d;
    } else {
        index = n - 1;
        on = 0;
        for (int guard = 0;; ++guard) {
            d += double(st.dash[index]);
            if (d >= 0.0 || guard > 4 * n)
                break;
            index = index == 0 ? n - 1 : index - 1;
            on = !on;
        }
        rem = double(st.dash[index]) - d;
    }
    st.startIndex = index;
    st.startOn = on;
    st.startRem = float(rem);
}

int strokeSetup(bool singleLine, FixPt p0, FixPt p1, DotCacheRecord* record, const FloatBox& pathBox,
                FloatBox* clipCopy)
{
    if (!st.inited)
        strokerInit();
    const StrokeParams& p = *st.params;
    st.ctmRecord = Matrix{p.ctm[0], p.ctm[1], p.ctm[2], p.ctm[3], p.ctm[4], p.ctm[5]};
    st.ctm = st.ctmRecord;
    st.dashing = p.dashCount != 0;
    st.stall = false;
    st.cap = LineCap((p.flags >> kStrokeCapShift) & 3);
    st.join = LineJoin((p.flags >> kStrokeJoinShift) & 3);
    st.augment = (p.flags >> kStrokeAugmentShift) & 3;
    st.zeroWidth = st.augment == 0 && p.lineWidth == 0.0f;
    st.transformed = false;
    if (!st.zeroWidth) {
        penSetup();
        if (st.augment == 0 && st.halfWidth == 0.0f)
            st.zeroWidth = true;
    }
    st.strokeAdjust = false;
    float mx, my;
    if (!st.zeroWidth) {
        st.strokeAdjust = (p.flags & kStrokeAdjustBit) != 0;
        if (!st.pathMode && (st.join == kJoinRound || st.cap == kCapRound) && st.halfWidth != 0.0f)
            dotCacheSetup(record);
        else
            st.dotRecord = nullptr;
        st.arcRecompute = true;
        if (p.miterLimit != st.cachedMiter) {
            st.cachedMiter = p.miterLimit;
            st.invMiter = 1.0f / p.miterLimit;
        }
        if (st.transformed) {
            FloatPoint ix, iy;
            matrixDeltaTransform(1.0f, 0.0f, st.inverse, &ix);
            matrixDeltaTransform(0.0f, 1.0f, st.inverse, &iy);
            float lx = floatHypot(ix.x, ix.y), ly = floatHypot(iy.x, iy.y);
            mx = p.miterLimit * st.halfWidth / (lx > 0.0f ? lx : 1.0f);
            my = p.miterLimit * st.halfWidth / (ly > 0.0f ? ly : 1.0f);
        } else {
            mx = my = p.miterLimit * st.halfWidth;
        }
        if (st.strokeAdjust) {
            mx += 1.0f;
            my += 1.0f;
        }
    } else {
        st.transformed = false;
        st.halfWidth = 0.0f;
        st.dotRecord = nullptr;
        mx = my = 0.001f;
    }
    FloatBox box{pathBox.xmin - mx, pathBox.ymin - my, pathBox.xmax + mx, pathBox.ymax + my};
    int rel = 0;
    if (st.clipBox) {
        rel = rectRelation(box, *st.clipBox);
        if (rel == 1)
            return 1;
    }
    st.inRange = box.xmin > -kRangeLimit && box.ymin > -kRangeLimit && box.xmax < kRangeLimit &&
                 box.ymax < kRangeLimit;
    if (st.sink) {
        int setFlag = st.plain == 0 && st.inRange && mx < 50.0f && my < 50.0f;
        if (!paintSinkProcs(st.sink)->setBoundsAndClip(st.sink, box, setFlag, st.clipBox ? rel : 1))
            return 1;
    }
    if (st.dashing)
        dashStart(st.transformed ? 1.0f : floatHypot(p.ctm[0], p.ctm[1]));
    else
        st.dash = nullptr;
    st.inCurve = false;
    st.corner = true;
    st.thinOutput = st.zeroWidth;
    if ((st.dashing || !st.zeroWidth) && singleLine && !st.transformed && st.cap == kCapButt && !st.pathMode &&
        st.inRange && rectilinearStroke(p0, p1))
        return 1;
    st.halfWidthFixed = toFix(st.halfWidth);
    if (clipCopy) {
        clipCopy->xmin -= mx;
        clipCopy->xmax += mx;
        clipCopy->ymin -= my;
        clipCopy->ymax += my;
    }
    return rel;
}

// The first two points of a store that is one straight segment in 16.16.
bool singleSegment(const SegmentStore* store, FixPt* p0, FixPt* p1)
{
    if (!store || store->segmentCount != 2 || !store->fixed || !store->firstTags || !store->firstPoints)
        return false;
    const TagBlock* t = store->firstTags;
    if (t->count < 2 || t->tags[0] != kTagMoveTo || t->tags[1] != kTagLineTo)
        return false;
    const PointBlock* pb = store->firstPoints;
    if (pb->count < 2)
        return false;
    *p0 = FixPt{Fixed(pb->points[0].x), Fixed(pb->points[0].y)};
    *p1 = FixPt{Fixed(pb->points[1].x), Fixed(pb->points[1].y)};
    return true;
}

void strokeRun(const SegmentStore* store, const float* flatness, const StrokeParams* params, int plain,
               PaintSink* sink, DotCacheRecord* record, const FloatBox* clipBox, SegmentAppender* appender)
{
    FloatBox local{};
    FloatBox* clipCopy = nullptr;
    if (clipBox) {
        local = *clipBox;
        clipCopy = &local;
    }
    st.plain = plain;
    st.flatness = flatness ? *flatness : 1.0f;
    st.appender = appender;
    st.pathMode = appender != nullptr;
    st.clipBox = clipBox;
    st.sink = sink;
    st.params = params;
    st.dotRecord = nullptr;
    FixPt p0{}, p1{};
    bool single = singleSegment(store, &p0, &p1);
    int r = strokeSetup(single, p0, p1, record, store->box, clipCopy);
    if (r != 1) {
        int guard = r == 2;
        if (!st.inRange || st.dashing || st.pathMode || st.transformed) {
            pathWalk(store, 0, &st.flatness, curveBracket, strokeMoveFloat, strokeLineFloat, nullptr,
                     strokeCloseFloat, strokeCapsFloat, nullptr, clipCopy,
                     (!st.inRange || st.dashing || st.pathMode) ? 0 : guard);
        } else if (st.zeroWidth) {
            pathWalk(store, 1, &st.flatness, nullptr, strokeMoveFixed, thinLineTo, nullptr, thinClosePath,
                     nullptr, nullptr, clipCopy, guard);
        } else {
            st.invMiterFixed = toFix(st.invMiter);
            pathWalk(store, 1, &st.flatness, curveBracket, strokeMoveFixed, strokeLineFixed, nullptr,
                     strokeCloseFixed, strokeCapsFixed, nullptr, clipCopy, guard);
        }
    }
    strokeFlushStamps();
    st.dash = nullptr;
    if (st.dashing && st.stall)
        raiseUndefinedResult();
}

// Keeps the module's pointers from outliving a stroke cut short by an error.
struct StrokeScope {
    ~StrokeScope()
    {
        st.sink = nullptr;
        st.appender = nullptr;
        st.clipBox = nullptr;
        st.params = nullptr;
        st.dash = nullptr;
        st.stampCount = 0;
    }
};

const FloatBox* sinkClipBox(PaintSink* sink)
{
    return sink && (sink->core.flags & kSinkRelationTestable) ? &sink->clipBounds : nullptr;
}

} // namespace

void strokeToSink(const SegmentStore* store, const float* flatness, const StrokeParams* params, int plain,
                  PaintSink* sink, DotCacheRecord* dotCache)
{
    StrokeScope scope;
    strokeRun(store, flatness, params, plain, sink, dotCache, sinkClipBox(sink), nullptr);
}

SegmentStore* strokeToPath(const SegmentStore* store, const float* flatness, const StrokeParams* params,
                           SegmentAppender* appender, const FloatBox* clipBox)
{
    StrokeScope scope;
    SegmentAppender local;
    SegmentAppender* a = appender;
    if (!a) {
        segmentAppenderClear(&local);
        a = &local;
    }
    ErrorFrame frame;
    if (frame.protect([&] { strokeRun(store, flatness, params, 1, nullptr, nullptr, clipBox, a); })) {
        if (!appender && local.store)
            pathSegmentsFree(local.store);
        frame.reraise();
    }
    if (!a->store)
        a->store = segmentStoreNew();
    return a->store;
}

std::int32_t dashArrayRead(const PSObject& array, float* out)
{
    std::uint32_t n = objectType(array) == kTypeArray || objectType(array) == kTypePackedArray
                          ? objectLength(array)
                          : 0;
    if (n > std::uint32_t(kStrokeDashMax))
        raiseLimitCheck();
    bool allZero = true;
    PSObject cursor = array;
    for (std::uint32_t i = 0; i < n; ++i) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        int t = objectType(e);
        if (t != kTypeInteger && t != kTypeReal)
            raiseTypeCheck();
        float v = numberToReal(e);
        if (!(v >= 0.0f))
            raiseRangeCheck();
        if (v != 0.0f)
            allZero = false;
        if (out)
            out[i] = v;
    }
    if (n > 0 && allZero)
        raiseRangeCheck();
    return std::int32_t(n);
}

void strokeParamsFill(StrokeParams* params)
{
    gsDependLineRead();
    std::memset(params, 0, sizeof *params);
    params->lineWidth = gstate->lineWidth;
    params->miterLimit = gstate->miterLimit < 1.0f ? 1.0f : gstate->miterLimit;
    params->dashCount = dashArrayRead(gstate->dashArray, params->dash);
    params->dashOffset = gstate->dashOffset;
    params->capFactor = strokeCapFactor();
    const Matrix& m = gstate->ctm;
    float c[6] = {m.a, m.b, m.c, m.d, m.tx, m.ty};
    std::memcpy(params->ctm, c, sizeof c);
    std::uint32_t f = gstate->flags;
    int cap = int(f & kGsCapMask);
    int join = int((f & kGsJoinMask) >> kGsJoinShift);
    params->flags = std::uint8_t((cap << kStrokeCapShift) | (join << kStrokeJoinShift) |
                                 ((f & kGsStrokeAdjust) ? kStrokeAdjustBit : 0));
}

void strokeCapFactorSet(float value)
{
    capFactorValue = value;
    capFactorSet = true;
}

float strokeCapFactor() { return capFactorSet ? capFactorValue : 0.0f; }

void strokeCapFactorClear()
{
    capFactorSet = false;
    capFactorValue = 0.0f;
}

void strokeDotCacheProviderSet(DotCacheProvider provider) { dotProvider = provider; }

void strokerInit()
{
    for (int k = 0; k <= 44; ++k)
        cosTable[k] = float(std::cos(double(2 * k) * 3.14159265358979323846 / 180.0));
    cosTable[45] = 0.0f;
    sqrt2Frac = Fixed(fracSqrt(0x7FFFFFFF));
    st.cachedMiter = 0.0f;
    st.arcKey = -1.0f;
    st.dotKeyHalf = -1.0f;
    st.dotBytes = 0;
    st.inited = true;
}

void strokerReset()
{
    // The cached regions belong to a memory that may be gone: forget them
    // with the rest of the state.
    st = StrokerState{};
    capFactorSet = false;
}

void strokeModuleInit(int stage)
{
    // A fresh interpreter memory: the cached dot shapes went with the old one.
    if (stage == 0)
        strokerReset();
}

void strokePath(PathRecord* path)
{
    if (pathIsEmpty(path))
        return;
    if (gstate->flags & kGsPathAccumulate) {
        auto* target = arenaAt<CharpathTarget>(graphicsContext->charpathTarget);
        if (!target)
            return;
        if (target->stroke) {
            PathRecord outline;
            pathRecordInit(&outline);
            strokeOutlineBuild(&outline, path);
            ErrorFrame frame;
            if (frame.protect([&] { pathAppendPath(&outline, &target->path); })) {
                pathRelease(&outline);
                frame.reraise();
            }
            pathRelease(&outline);
        } else {
            PathRecord copy;
            pathCopy(&copy, path);
            pathAppendPath(&copy, &target->path);
        }
        return;
    }
    regionRecord* clip = clipResultCurrent();
    if (!clip || regionChainEmpty(clip))
        return;
    pathToSegments(path);
    const SegmentStore* store = pathStoreOf(path);
    if (!store || store->segmentCount == 0)
        return;
    StrokeParams params;
    strokeParamsFill(&params);
    Device* d = gsDevice();
    if (d && d->procs->pathHook && !regionCaptureActive() && d->procs->pathHook(d) &&
        (store->segmentCount >= 7 || store->segmentCount < store->pointCount) &&
        devicePathPaint(path, 0, 0, clip, &params))
        return;
    PaintSink* sink = paintSinkCurrent();
    paintSinkBegin(sink, 1);
    sink->clipRelation = 2;
    sink->core.flags |= kSinkRelationTestable;
    if (clipIsRectangle())
        sink->core.flags |= kSinkClipIsRect;
    sink->clipBounds = clipResultBounds();
    DotCacheRecord* record = dotProvider ? dotProvider() : nullptr;
    strokeToSink(store, &gstate->flatness, &params, 0, sink, record);
    paintSinkFlushIfAny(sink);
}

void strokeOutlineBuild(PathRecord* out, PathRecord* path)
{
    pathRecordInit(out);
    if (pathIsEmpty(path))
        return;
    std::uint8_t kept = path->flags & kPathProtected;
    pathToSegments(path);
    const SegmentStore* store = pathStoreOf(path);
    if (!store || store->segmentCount == 0)
        return;
    StrokeParams params;
    strokeParamsFill(&params);
    pathHolderNew(out);
    ErrorFrame frame;
    if (frame.protect([&] { strokeToPath(store, &gstate->flatness, &params, pathAppenderOf(out), nullptr); })) {
        pathRelease(out);
        frame.reraise();
    }
    out->flags = kept;
}

regionRecord* strokeRegionMake(PathRecord* path)
{
    pathToSegments(path);
    const SegmentStore* store = pathStoreOf(path);
    if (!store || store->segmentCount == 0)
        return pathToRegion(nullptr, &gstate->flatness, 0, 0);
    StrokeParams params;
    strokeParamsFill(&params);
    PaintSink* sink = regionSinkAcquire();
    ErrorFrame frame;
    regionRecord* region = nullptr;
    if (frame.protect([&] {
            regionSinkInit(sink);
            strokeToSink(store, &gstate->flatness, &params, 1, sink, nullptr);
            region = regionChainTake(1, sink);
        })) {
        regionFreeChain(regionChainTake(0, sink));
        regionSinkRelease(sink);
        frame.reraise();
    }
    regionSinkRelease(sink);
    return region;
}

void strokeOp()
{
    paintWithColour(0, 1, [](void*) { strokePath(&gstate->path); }, nullptr);
    newPath();
}

// strokepath: the current path becomes the outline of its stroke.  The
// outline's segments are made at once; the stroke's own region is cached
// with it, so filling it paints exactly what the stroke would have.
void strokepathOp()
{
    if (pathIsEmpty(&gstate->path))
        return;
    strokepathReplace(nullptr);
}

void strokepathReplace(regionRecord* region)
{
    if (!region)
        region = strokeRegionMake(&gstate->path);
    PathRecord outline;
    ErrorFrame frame;
    if (frame.protect([&] { strokeOutlineBuild(&outline, &gstate->path); })) {
        regionFreeChain(region);
        frame.reraise();
    }
    if (pathIsEmpty(&outline)) {
        regionFreeChain(region);
    } else if (frame.protect([&] { pathRegionAttach(&outline, region, 0); })) {
        pathRelease(&outline);
        frame.reraise();
    }
    pathRelease(&gstate->path);
    gstate->path = outline;
    if (!pathIsEmpty(&gstate->path)) {
        FloatPoint cp;
        pathCurrentPoint(pathAppenderOf(&gstate->path), &cp);
        gstate->currentPoint = cp;
    }
}

// rectstroke: the rectangles through the CTM, stroked with the matrix (when
// given) concatenated, so that it transforms only the line width and dash.
void rectstrokeOp()
{
    Matrix matrix{};
    bool withMatrix = matrixOperandTest();
    if (withMatrix)
        popMatrixOperand(&matrix);
    gsSave();
    ErrorFrame frame;
    if (frame.protect([&] {
            rectsToPath();
            if (withMatrix)
                ctmConcat(matrix);
            paintWithColour(0, 1, [](void*) { strokePath(&gstate->path); }, nullptr);
            newPath();
        })) {
        gsRestore();
        frame.reraise();
    }
    gsRestore();
}
