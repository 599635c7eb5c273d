/*
 * Breaks the stroke of a path into simple filled pieces and either sends them to a paint sink as
 * trapezoids or appends them to a path as subpaths. Both entry points, strokeToSink and
 * strokeToPath, make a Stroker for the one stroke; its setup settles pen, margins and dash start,
 * and run then picks the walk whose callbacks pathWalk drives. Pen sizes, arc steps and round dots
 * are kept between strokes in one shared cache, which setup must bring in line with the stroke
 * before a piece is drawn. The operators near the end read the graphics state into StrokeParams
 * and paint, build a region or replace the current path.
 */
#include "interp/graphics/stroke.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/object.h"
#include "interp/objects/objectStack.h"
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
constexpr float kEps = 64.0f / 65536.0f;
constexpr float kRangeLimit = 16000.0f;
// The byte budget shared by the cached dot regions and bitmaps of one pen; a shape that would
// exceed it is not kept.
constexpr std::int32_t kDotBudget = 22400;
constexpr std::int32_t kStampMax = 32;
// Handle length of a cubic curve that follows a quarter circle, as a fraction of the radius.
constexpr float kCircleK = 0.552f;

// cos(2k degrees) for k = 0 .. 44, then 0: read from its end, entry 45 - k
// is sin(2k degrees).
float cosTable[46];

Fixed sqrt2Frac = 0; // sqrt 2 in 2.30

template <typename T>
struct Vec {
    T x, y;
};
template <typename T>
inline Vec<T> operator+(Vec<T> a, Vec<T> b)
{
    return {a.x + b.x, a.y + b.y};
}
template <typename T>
inline Vec<T> operator-(Vec<T> a, Vec<T> b)
{
    return {a.x - b.x, a.y - b.y};
}
using FixPt = Vec<Fixed>;
using FltPt = Vec<float>;
inline FltPt operator*(FltPt a, float s) { return {a.x * s, a.y * s}; }
inline FltPt toFloat(FixPt p) { return {float(fixedToDouble(p.x)), float(fixedToDouble(p.y))}; }
inline Fixed fixAbs(Fixed v) { return v < 0 ? -v : v; }
inline Fixed toFix(float v) { return pflttofix(v); }

// Computes big * sqrt(1 + (small / big)^2) with the ratio in 2.30, so no square of a 16.16 length
// has to fit in 32 bits. For 3 and 4 the ratio is 0.75, the root of 1.5625 is 1.25 and the result
// 5. Equal arguments, and two zeros, take the factor sqrt 2 at once.
Fixed hypotFixed(Fixed x, Fixed y)
{
    std::int64_t a = std::llabs(std::int64_t(x)), b = std::llabs(std::int64_t(y));
    std::int64_t big = std::max(a, b), small = std::min(a, b);
    if (big > 0x7FFFFFFF)
        big = 0x7FFFFFFF;
    if (big == small || big == 0)
        return fracmul(Fixed(big), sqrt2Frac);
    Frac q = fracDiv(Fixed(small), Fixed(big));
    // The quotient can round up to exactly 1. One plus its square would then be 2, which signed
    // 2.30 cannot hold, so this case also uses the stored root.
    if (q == (1 << 30))
        return fracmul(Fixed(big), sqrt2Frac);
    Frac one = 1 << 30;
    Frac s = Frac(fracSqrt(one + fracmul(q, q)));
    return fracmul(Fixed(big), s);
}

// ---- The two number types of the walk ------------------------------------------------
//
// The stroke is walked in 16.16 device pixels when it can be (FixedNum), in
// floats otherwise (FloatNum).  The walk itself is written once over these;
// each says how its numbers multiply, divide, halve and round to pixels.

struct FixedNum {
    using Num = Fixed;
    using Pt = FixPt;
    static constexpr bool kFloat = false;
    static constexpr Num kOne = ::kOne;
    static constexpr Num kHalf = 0x8000;
    static constexpr Num kQuarter = 0x4000;
    static constexpr Num kThreeQuarters = 0xC000;
    static constexpr Num kTiny = ::kTiny;
    static constexpr Num kAfterCurve = 656; // about 0.01 pixel
    static constexpr Num kCrossMin = 8;     // a smaller cross product leaves a miter unmade

    static Num abs(Num v) { return fixAbs(v); }
    static Num mul(Num a, Num b) { return fixmul(a, b); }
    static Num mul3(Num a, Num b, Num c) { return fixmul(a, fixmul(b, c)); }
    static Num mulDiv(Num a, Num b, Num c) { return os_muldiv(a, b, c, 0); }
    static Num div(Num a, Num b) { return fixedDiv(a, b); }
    static Num half(Num v) { return v >> 1; }
    static Num hypot(Num x, Num y) { return hypotFixed(x, y); }
    static Num fraction(Num v) { return v & 0xFFFF; }
    static Num pixel(Num v) { return v >> 16; }
    static Pt scale(Pt v, Num s) { return {fixmul(v.x, s), fixmul(v.y, s)}; }
    static Pt unit(Pt v, Num length) { return {fixedDiv(v.x, length), fixedDiv(v.y, length)}; }
    static Pt mid(Pt a, Pt b) { return {(a.x + b.x) >> 1, (a.y + b.y) >> 1}; }
    static FltPt toFloat(Pt p) { return ::toFloat(p); }
    // The path walker passes coordinates as bare 32-bit words: 16.16 here, float bits in FloatNum.
    // The number type of a Walk must therefore agree with the fixed argument given to pathWalk,
    // which nothing checks.
    static Pt fromWalk(std::uint32_t x, std::uint32_t y) { return {Fixed(x), Fixed(y)}; }
    static int turn(Pt a, Pt b)
    {
        // Both products are widened before the subtraction, since the difference of two 32-bit
        // values may not fit in 32 bits.
        std::int64_t v = std::int64_t(fixmul(a.x, b.y)) - std::int64_t(fixmul(b.x, a.y));
        return v > 0 ? 1 : v < 0 ? -1 : 0;
    }
};

struct FloatNum {
    using Num = float;
    using Pt = FltPt;
    static constexpr bool kFloat = true;
    static constexpr Num kOne = 1.0f;
    static constexpr Num kHalf = 0.5f;
    static constexpr Num kQuarter = 0.25f;
    static constexpr Num kThreeQuarters = 0.75f;
    static constexpr Num kTiny = kEps;
    static constexpr Num kAfterCurve = 0.01f;
    static constexpr Num kCrossMin = 0.0001f;

    static Num abs(Num v) { return std::fabs(v); }
    static Num mul(Num a, Num b) { return a * b; }
    static Num mul3(Num a, Num b, Num c) { return a * b * c; }
    static Num mulDiv(Num a, Num b, Num c) { return a * b / c; }
    static Num div(Num a, Num b) { return a / b; }
    static Num half(Num v) { return v / 2.0f; }
    static Num hypot(Num x, Num y) { return floatHypot(x, y); }
    // Subtracting the floor gives 0.75 for -0.25, the same as masking the low 16 bits does in
    // 16.16, so snapAxis can use one set of rules on either side of zero.
    static Num fraction(Num v) { return v - std::floor(v); }
    static Num pixel(Num v) { return std::trunc(v); }
    static Pt scale(Pt v, Num s) { return v * s; }
    static Pt unit(Pt v, Num length) { return v * (1.0f / length); }
    static Pt mid(Pt a, Pt b) { return (a + b) * 0.5f; }
    static FltPt toFloat(Pt p) { return p; }
    static Pt fromWalk(std::uint32_t x, std::uint32_t y) { return {std::bit_cast<float>(x), std::bit_cast<float>(y)}; }
    static int turn(Pt a, Pt b) { return crossProductSign(a.x, a.y, b.x, b.y); }
};

// 1 when C lies to one side of the line A B, 0 on it or on the other.
template <typename N>
int sideOf(typename N::Pt A, typename N::Pt B, typename N::Pt C)
{
    return N::mul(B.y - A.y, C.x - A.x) < N::mul(B.x - A.x, C.y - A.y) ? 1 : 0;
}

template <typename N>
bool otherPixel(typename N::Pt a, typename N::Pt b)
{
    return N::pixel(a.x) != N::pixel(b.x) || N::pixel(a.y) != N::pixel(b.y);
}

// True for an edge that slants, that is, one neither horizontal nor vertical; such edges get half
// discs where stroke adjustment is on.
template <typename Pt>
bool differBoth(Pt a, Pt b)
{
    return a.x != b.x && a.y != b.y;
}

// ---- What outlives one stroke --------------------------------------------------------

struct DotSlot {
    regionRecord* region;
    // The pixel to which region was last moved. dotCacheMove translates by the difference from
    // here, so the two must change together.
    float x, y;
    void* bitmap;
    // Leads from the pixel of the dot to the corner of its bitmap, in whole pixels held as 16.16.
    Fixed offsetX, offsetY;
};

struct Stamp {
    std::int32_t x, y;
    void* bitmap;
};

// The stroke-adjustment phase of the pen: whether a line across each axis
// covers an odd number of pixels, and the fraction of a pixel its half
// width leaves.
struct AdjustPhase {
    int oddVertical = 0, oddHorizontal = 0;
    float fracVertical = 0.0f, fracHorizontal = 0.0f;
    Fixed fracVerticalFixed = 0, fracHorizontalFixed = 0;
};

// Shapes worked out for one stroke and kept for the next that asks for
// the same: the pen's device half width, the miter limit's inverse, the
// arc fans' step, and the round dot at each of its four sub-pixel phases.
struct StrokerCache {
    // Cleared by strokerReset along with everything else, which makes the next setup run
    // strokerInit again before it uses the tables.
    bool inited = false;
    // The pen: the key it was made for (line width, adjustment, the CTM's
    // linear part) and its device half width, 0 when the matrix does not
    // allow one.
    float penWidth = -1.0f, penA = 0, penB = 0, penC = 0, penD = 0;
    int penAdjust = -1;
    float penDeviceHalf = 0.0f;
    // The phase as the last pen that worked it out left it (a singular
    // matrix leaves it as it was).
    AdjustPhase phase;
    float miterLimit = 0.0f, invMiter = 1.0f;
    // The arc fans' chord: the radius it is for, its length.
    float arcRadius = -1.0f, arcStep = 0.0f;
    Fixed arcStepFixed = 0;
    // The dots: the device record their bitmaps came from, the half width
    // and matrix they were made for, the phase thresholds, the bytes held.
    DotSlot slots[4] = {};
    std::uint16_t dotIdentity = 0;
    void (*dotRelease)(void*, int) = nullptr;
    float dotHalf = -1.0f, dotA = 0, dotB = 0, dotC = 0, dotD = 0;
    float lowX = 0, highX = 1, lowY = 0, highY = 1;
    std::int32_t dotBytes = 0;
    // Set once a region for this pen could not be made or did not fit the budget. It stops further
    // attempts until the pen or the matrix changes.
    bool regionFailed = false;
};

StrokerCache cache;
float capFactorValue = 0.0f;
bool capFactorSet = false;
DotCacheProvider dotProvider = nullptr;

// Where a walk stands: the points are in device space except where said.
template <typename N>
struct WalkState {
    using Pt = typename N::Pt;
    Pt current{};        // the current point
    // Has to be recomputed whenever current moves, as line takes the segment's direction from this
    // point and the join its position from current.
    Pt currentStroke{};  // the same in stroking space
    Pt subpathStart{};
    // The edges where the subpath's first segment starts, and its direction.
    Pt firstLeft{}, firstRight{}, firstDirection{};
    // The edges where the last segment ends, and its direction.
    Pt lastLeft{}, lastRight{}, lastDirection{};
    bool firstSegment = true; // no segment of the subpath drawn yet
    bool atCorner = true;     // the next join is a corner, not inside a curve
    bool inCurve = false;
    bool skipTiny = false;    // just after a curve: a sliver of a line is dropped
};

// ---- One stroke ----------------------------------------------------------------------

class Stroker {
public:
    // Holds a reference to the parameters and bare pointers to sink, clip box and appender, so the
    // caller's objects must outlive the stroke. Giving an appender is what switches to path mode;
    // a null flatness counts as 1.
    Stroker(const StrokeParams* params, const float* flatness, int plain, PaintSink* sink, const FloatBox* clipBox,
            SegmentAppender* appender)
        : params_(*params), flatness_(flatness ? *flatness : 1.0f), plain_(plain), sink_(sink), clipBox_(clipBox),
          appender_(appender), pathMode_(appender != nullptr)
    {
    }

    void run(const SegmentStore* store, DotCacheRecord* record, FloatBox* clipCopy);

private:
    template <typename N>
    friend class Walk;
    friend class ThinWalk;

    // ---- Output
    void originReset();
    void outputTrapezoid(Fixed yHigh, Fixed yLow, Fixed xlHigh, Fixed xrHigh, Fixed xlLow, Fixed xrLow);
    static void quadEmit(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                         std::int32_t xr0, void* client);
    void quad(FixPt a, FixPt b, FixPt c, FixPt d);
    void triangle(FixPt A, FixPt B, FixPt C, bool skipTiny);
    void pieceOut(const FltPt* pts, int n, bool triangle, bool skipTiny);
    void quad(FltPt A, FltPt B, FltPt C, FltPt D);
    void triangle(FltPt A, FltPt B, FltPt C, bool skipTiny);

    // ---- Stroking space: the CTM's inverse when the pen is not round in
    // device space, else device space itself.  16.16 walks only untransformed.
    FltPt mapPoint(FltPt p, const Matrix& m) const;
    FltPt toStrokeSpace(FltPt p) const;
    FltPt toDevice(FltPt p) const;
    FltPt vectorToDevice(FltPt v) const;
    static FixPt toStrokeSpace(FixPt p) { return p; }
    static FixPt toDevice(FixPt p) { return p; }
    static FixPt vectorToDevice(FixPt v) { return v; }

    // ---- The pen and stroke adjustment
    void penSetup();
    void adjustPhaseReset();
    void adjustPenUniform();
    void adjustPenGeneral();
    FltPt userWidthVector(float x, float y) const;
    float deviceRadius(bool largest) const;
    Fixed halfWidthAlong(FixPt n) const;
    float halfWidthAlong(FltPt v) const;
    Fixed halfWidthOf(FixPt) const { return halfWidthFixed_; }
    float halfWidthOf(FltPt) const { return halfWidth_; }
    Fixed invMiterOf(FixPt) const { return invMiterFixed_; }
    float invMiterOf(FltPt) const { return cache.invMiter; }
    template <typename N>
    bool snapShift(typename N::Pt at, typename N::Pt d, typename N::Pt* shift) const;

    // ---- Round pieces
    void arcStepSetup();
    Fixed arcStepOf(FixPt) const { return cache.arcStepFixed; }
    float arcStepOf(FltPt) const { return cache.arcStep; }
    template <typename N>
    void arcFan(typename N::Pt P0, typename N::Pt P1, typename N::Pt C, int depth = 0, typename N::Num r0 = 0,
                typename N::Num r1 = 0);
    template <typename N>
    void halfDisc(typename N::Pt A, typename N::Pt B);
    template <typename Map>
    void circleOutline(SegmentAppender* a, FltPt centre, Map map) const;
    FltPt phaseCentre(float X, float Y, int phase) const;
    void circlePathDevice(SegmentAppender* a, float X, float Y, int phase) const;
    void circlePathUser(SegmentAppender* a, float X, float Y, int phase) const;
    void dotCacheSetup(DotCacheRecord* record);
    bool dotCacheRegion(int phase);
    bool dotCacheMove(float X, float Y, int phase);
    bool dotStampAdd(int phase, float X, float Y);
    bool dotBitmapMake(int phase);
    void flushSinkTraps();
    void paintStamps();
    void roundDot(FltPt P);
    void flushStamps();

    // ---- Dashes and set-up
    void dashStart(float scale);
    bool rectilinearStroke(FixPt p0, FixPt p1);
    int setup(bool singleLine, FixPt p0, FixPt p1, DotCacheRecord* record, const FloatBox& pathBox,
              FloatBox* clipCopy);

    // The stroke asked for.
    const StrokeParams& params_;
    float flatness_;
    int plain_;
    PaintSink* sink_;
    const FloatBox* clipBox_;
    SegmentAppender* appender_;
    bool pathMode_;            // strokepath: the pieces become subpaths of appender_
    DotCacheRecord* dotRecord_ = nullptr;
    LineCap cap_ = kCapButt;
    LineJoin join_ = kJoinMiter;
    int augment_ = 0;          // device pixels added to the width
    // Modes.
    bool zeroWidth_ = false;   // one-pixel lines
    bool transformed_ = false; // stroking space is not device space
    bool strokeAdjust_ = false;
    bool inRange_ = false;     // all of it within 16000 pixels
    bool dashing_ = false;
    bool thinOutput_ = false;
    // Raised by setup for each stroke with a pen and lowered by arcStepSetup, so the arc step is
    // worked out at the first arc that needs it and not for strokes without arcs.
    bool arcRecompute_ = true;
    // The pen.
    float halfWidth_ = 0.0f;
    Fixed halfWidthFixed_ = 0;
    Fixed invMiterFixed_ = kOne;
    Matrix ctm_{};
    Matrix inverse_{};
    // Dashes: the pattern in stroking space, where the walk starts in it
    // (the dash offset), where it stands now.
    float dash_[kStrokeDashMax] = {};
    // The dash state at the start of a subpath, computed once by dashStart. Each moveto copies it
    // into the running state below; caps reads dashStartOn_ again to decide on the start cap.
    int dashStartIndex_ = 0, dashStartOn_ = 1;
    float dashStartLeft_ = 0.0f;
    int dashIndex_ = 0, dashOn_ = 1;
    float dashLeft_ = 0.0f;
    // Recorded rather than raised on the spot: the walk stops adding segments, and run raises the
    // error after what was collected has been painted.
    bool dashStalled_ = false; // the pattern cannot advance: undefinedresult
    // Round dots stamped through the sink, painted together.
    Stamp stamps_[kStampMax] = {};
    std::int32_t stampCount_ = 0;
    // The box around the waiting stamps, as minimum x, minimum y, maximum x and maximum y.
    std::int32_t stampBox_[4] = {};
};

// ---- Output --------------------------------------------------------------------------

void Stroker::originReset()
{
    TrapezoidSink* s = &sink_->core;
    if (s->region.originX != 0 || s->region.originY != 0) {
        if (s->region.count > 0)
            s->procs->flush(s);
        s->region.originX = 0;
        s->region.originY = 0;
    }
}

void Stroker::outputTrapezoid(Fixed yHigh, Fixed yLow, Fixed xlHigh, Fixed xrHigh, Fixed xlLow, Fixed xrLow)
{
    // In path mode there is no sink, and pieces reach the appender through pieceOut instead.
    if (!sink_)
        return;
    originReset();
    if (!thinOutput_) {
        regionFromRuns(yHigh, yLow, xlHigh, xrHigh, xlLow, xrLow, &sink_->core);
        return;
    }
    // A thin line arrives as a trapezoid without width and is turned back into a start point and a
    // difference. If the high side has two distinct x values the line is flat and ends at the
    // right one; otherwise it runs from the high point to the low one.
    Fixed x = xlHigh != xrHigh ? xrHigh : xlLow;
    regionFromTraps(xlHigh, yHigh, x - xlHigh, yLow - yHigh, &sink_->core);
}

void Stroker::quadEmit(std::int32_t y1, std::int32_t y0, std::int32_t xl1, std::int32_t xr1, std::int32_t xl0,
                       std::int32_t xr0, void* client)
{
    static_cast<Stroker*>(client)->outputTrapezoid(y1, y0, xl1, xr1, xl0, xr0);
}

void Stroker::quad(FixPt a, FixPt b, FixPt c, FixPt d)
{
    quadTrapezoids(a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y, quadEmit, this);
}

inline Fixed pixelOf(Fixed v) { return v >> 16; }
inline bool fractional(Fixed v) { return (v & 0xFFFF) != 0; }

// The triangle ABC (C the fan centre or joint), as trapezoids.  Slivers
// that cannot add a pixel beside the pieces around them are dropped.
void Stroker::triangle(FixPt A, FixPt B, FixPt C, bool skipTiny)
{
    // Applies to bevels and to arcs drawn as a single triangle. It is dropped when A and B share a
    // pixel and one of them lies off the pixel boundaries in both coordinates, or when it is thin
    // along either axis.
    if (skipTiny) {
        bool samePixel = pixelOf(A.x) == pixelOf(B.x) && pixelOf(A.y) == pixelOf(B.y);
        if (samePixel && ((fractional(A.x) && fractional(A.y)) || (fractional(B.x) && fractional(B.y))))
            return;
        // Tests one axis and is called again with the axes exchanged. With x values 3.2, 3.6 and
        // 3.9 the three corners lie inside column 3 and the piece counts as thin. It also does
        // when A and B are in one row and neighbouring columns and C is in one of those two.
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
    // From here on T has the smallest y and Bo the largest, which is the order the cases below and
    // outputTrapezoid's high and low arguments rely on.
    std::sort(v, v + 3, [](const FixPt& p, const FixPt& q) { return p.y < q.y; });
    FixPt T = v[0], Mi = v[1], Bo = v[2];
    // Within a single pixel row the slopes do not matter, so the piece goes out as a box over its
    // full x extent. This also keeps a zero height from reaching the division below.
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
    // X is where the long side T Bo passes the height of the middle corner. With T at (0, 0), Bo
    // at (10, 20) and the middle corner at y 5 the fraction is 0.25 and X is 2.5. The triangle
    // then splits into two trapezoids sharing the side from l to r.
    Fixed X = T.x + fracmul(Bo.x - T.x, fracDiv(Mi.y - T.y, Bo.y - T.y));
    Fixed l = std::min(Mi.x, X), r = std::max(Mi.x, X);
    // A half that lies in the same row as the shared side, with its tip's pixel between those of l
    // and r, would touch only pixels the other half paints. At most one of the two may go, which
    // is why dropLower requires that the first was kept.
    bool dropUpper = pixelOf(T.y) == pixelOf(Mi.y) && pixelOf(T.x) >= pixelOf(l) && pixelOf(T.x) <= pixelOf(r);
    bool dropLower = !dropUpper && pixelOf(Mi.y) == pixelOf(Bo.y) && pixelOf(Bo.x) >= pixelOf(l) &&
                     pixelOf(Bo.x) <= pixelOf(r);
    if (!dropUpper)
        outputTrapezoid(Mi.y, T.y, l, r, T.x, T.x);
    if (!dropLower)
        outputTrapezoid(Bo.y, Mi.y, Bo.x, Bo.x, l, r);
}

bool allWithin(const FltPt* pts, int n)
{
    for (int i = 0; i < n; ++i) {
        const FltPt& p = pts[i];
        // Written as a negated test so that a NaN coordinate counts as out of range, since
        // comparisons with NaN are false.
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

// A piece in floats: appended to the strokepath output, filled in 16.16
// when it lies within range, else through the general filler.
void Stroker::pieceOut(const FltPt* pts, int n, bool isTriangle, bool skipTiny)
{
    // Tested first because in path mode the pieces keep their float coordinates and neither range
    // nor clip matters to them.
    if (pathMode_) {
        pathMoveTo(pts[0].x, pts[0].y, appender_);
        for (int i = 1; i < n; ++i)
            pathLineTo(pts[i].x, pts[i].y, appender_);
        pathClosePath(appender_);
        return;
    }
    // When setup has found the whole stroke in range the points need no test of their own;
    // otherwise each piece is tested, so the near parts of a huge stroke still take the short way.
    if (inRange_ || allWithin(pts, n)) {
        if (isTriangle)
            triangle(fixedOf(pts[0]), fixedOf(pts[1]), fixedOf(pts[2]), skipTiny);
        else
            quad(fixedOf(pts[0]), fixedOf(pts[1]), fixedOf(pts[2]), fixedOf(pts[3]));
        return;
    }
    FloatBox box{pts[0].x, pts[0].y, pts[0].x, pts[0].y};
    for (int i = 1; i < n; ++i) {
        box.xmin = std::min(box.xmin, pts[i].x);
        box.xmax = std::max(box.xmax, pts[i].x);
        box.ymin = std::min(box.ymin, pts[i].y);
        box.ymax = std::max(box.ymax, pts[i].y);
    }
    // A piece whose box misses the clip box is dropped before a path is built for it.
    if (clipBox_ && (box.xmin > clipBox_->xmax || box.xmax < clipBox_->xmin || box.ymin > clipBox_->ymax ||
                     box.ymax < clipBox_->ymin))
        return;
    SegmentAppender a;
    segmentAppenderClear(&a);
    ErrorFrame frame;
    // The temporary store belongs to this function and is freed on both ways out, after an error
    // as well as after a normal fill.
    if (frame.protect([&] {
            pathMoveTo(pts[0].x, pts[0].y, &a);
            for (int i = 1; i < n; ++i)
                pathLineTo(pts[i].x, pts[i].y, &a);
            pathClosePath(&a);
            pathFill(a.store, nullptr, 0, 0, sink_, nullptr);
        })) {
        if (a.store)
            pathSegmentsFree(a.store);
        frame.reraise();
    }
    if (a.store)
        pathSegmentsFree(a.store);
}

void Stroker::quad(FltPt A, FltPt B, FltPt C, FltPt D)
{
    FltPt p[4] = {A, B, C, D};
    pieceOut(p, 4, false, false);
}

void Stroker::triangle(FltPt A, FltPt B, FltPt C, bool skipTiny)
{
    FltPt p[3] = {A, B, C};
    pieceOut(p, 3, true, skipTiny);
}

// ---- Stroking space ------------------------------------------------------------------

FltPt Stroker::mapPoint(FltPt p, const Matrix& m) const
{
    // The test is needed and not just a shortcut: penSetup computes inverse_ when the pen is
    // transformed, and otherwise the matrix stays all zero.
    if (!transformed_)
        return p;
    FloatPoint out;
    matrixTransformPoint(p.x, p.y, m, &out);
    return {out.x, out.y};
}

FltPt Stroker::toStrokeSpace(FltPt p) const { return mapPoint(p, inverse_); }
FltPt Stroker::toDevice(FltPt p) const { return mapPoint(p, ctm_); }

FltPt Stroker::vectorToDevice(FltPt v) const
{
    // For offsets and directions, which must not pick up the matrix's translation as points do.
    if (!transformed_)
        return v;
    FloatPoint out;
    matrixDeltaTransform(v.x, v.y, ctm_, &out);
    return {out.x, out.y};
}

// ---- The pen and stroke adjustment ---------------------------------------------------

float roundHalfUp(float v) { return std::floor(v + 0.5f); }

void Stroker::adjustPhaseReset()
{
    AdjustPhase& p = cache.phase;
    // Parity of the pen's full width in whole pixels, the same across both axes because this pen
    // is round in device space. A half width of 1.5 gives 3, which is odd.
    int parity = int(std::trunc(2.0f * halfWidth_)) & 1;
    p.oddVertical = p.oddHorizontal = parity;
    p.fracVertical = p.fracHorizontal = 0.0f;
    p.fracVerticalFixed = p.fracHorizontalFixed = 0;
}

// Rounds the device width to whole pixels and takes one off: a width of 3.2 becomes 3, then 2, and
// the half width is 1. Below 1.5 the result is 0, which setup turns into a one-pixel line unless
// an augmentation was added.
void Stroker::adjustPenUniform()
{
    float v = floatHypot(ctm_.a * params_.lineWidth, ctm_.b * params_.lineWidth);
    float n = std::max(roundHalfUp(v) - 1.0f, 0.0f);
    if (augment_)
        n += float(augment_);
    halfWidth_ = n / 2.0f;
    adjustPhaseReset();
}

// Stretches the direction (x, y) to the length of the line width. A zero vector has no direction
// and stays zero, which avoids dividing by it.
FltPt Stroker::userWidthVector(float x, float y) const
{
    float len = floatHypot(x, y);
    float w = std::fabs(params_.lineWidth);
    if (len == 0.0f)
        return {0.0f, 0.0f};
    return {x * w / len, y * w / len};
}

float fracCleaned(float v)
{
    float f = v - std::floor(v);
    // A fraction of one half is reported as 0 because the odd flag already stands for it: a width
    // of 3 has half width 1.5 and parity 1.
    if (f == 0.0f || f == 0.5f || f < 0.001f)
        return 0.0f;
    return f;
}

// Rounds the larger measure as adjustPenUniform does and shrinks the line width by the same ratio.
// With V = 2 and H = 4, n is 3 and the ratio 0.75, so V2 is 1.5: the vertical fraction becomes
// 0.75 with even parity, the horizontal one 0 with odd parity. The larger axis has a whole width,
// so its fraction is 0.
void Stroker::adjustPenGeneral()
{
    const Matrix& m = ctm_;
    AdjustPhase& p = cache.phase;
    float H = std::fabs(userWidthVector(m.b, m.d).y);
    float V = std::fabs(userWidthVector(m.a, m.c).x);
    float big = std::max(V, H);
    float n = std::max(roundHalfUp(big) - 1.0f, 0.0f);
    // A pen with no extent gives ratio 0 rather than a division by zero.
    float ratio = big > 0.0f ? n / big : 0.0f;
    if (V < H) {
        float V2 = V * ratio;
        p.fracVertical = fracCleaned(V2 / 2.0f);
        p.fracHorizontal = 0.0f;
        p.oddVertical = int(roundHalfUp(V2)) & 1;
        p.oddHorizontal = int(roundHalfUp(n)) & 1;
    } else {
        float H2 = H * ratio;
        p.fracHorizontal = fracCleaned(H2 / 2.0f);
        p.fracVertical = 0.0f;
        p.oddVertical = int(roundHalfUp(n)) & 1;
        p.oddHorizontal = int(roundHalfUp(H2)) & 1;
    }
    p.fracVerticalFixed = toFix(p.fracVertical);
    p.fracHorizontalFixed = toFix(p.fracHorizontal);
    halfWidth_ = params_.lineWidth * ratio / 2.0f;
}

// The half width across a segment of normal n: with stroke adjustment,
// widened so that the edges fall on whole pixels as the pen's do.
Fixed Stroker::halfWidthAlong(FixPt n) const
{
    Fixed h = halfWidthFixed_;
    // Pens of 10 pixels or more on either side keep their width, and so do axis-parallel segments
    // below, whose normal has a zero component.
    if (!strokeAdjust_ || h >= 10 * kOne)
        return h;
    Fixed big = std::max(fixAbs(n.x), fixAbs(n.y)), small = std::min(fixAbs(n.x), fixAbs(n.y));
    if (small == 0 || big == 0)
        return h;
    // f is the width measured along the main axis of the normal, and the correction g makes f plus
    // small / big a whole number of pixels. For n = (0.6, 0.8) and h = 1, f is 2.5 and rounds to
    // 3; g is (3 - 0.75 - 2.5) / 2 * 0.8 = -0.1, so the result is 0.9 and one unit.
    Fixed f = fixedDiv(2 * h, big);
    Fixed rounded = (f + 0x8000) & ~0xFFFF;
    Fixed g = fixmul((rounded - fixedDiv(small, big) - f) >> 1, big);
    return h + g + 1;
}

// The same in floats; the projecting-cap factor (set by the glyph code)
// narrows the pen along the diagonals.
float Stroker::halfWidthAlong(FltPt v) const
{
    float h = halfWidth_;
    float cf = params_.capFactor;
    // The reduction is the factor times the product of the direction's components, 0 along the
    // axes and largest at 45 degrees: a factor of 0.4 takes 0.2 off there. The result stops at 0.
    // Path mode ignores the factor.
    if (!pathMode_ && cf != 0.0f) {
        if (transformed_) {
            // In a transformed space the reduction is meant in device pixels, so the pen vector is
            // measured there and h is scaled by the share of its device length that remains.
            // Lengths up to 0.001 give 0 to avoid dividing by almost nothing.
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
    if (transformed_ || h >= 10.0f)
        return h;
    return float(fixedToDouble(halfWidthAlong(FixPt{toFix(v.x), toFix(v.y)})));
}

// The shift rules of one axis: f is the fraction of the coordinate, frac
// and odd the pen's phase across that axis.
template <typename N>
bool snapAxis(typename N::Num f, typename N::Num frac, int odd, typename N::Num* shift)
{
    // A pen whose half width leaves a fraction is shifted when both edges fall within the pixel of
    // the centre line. With frac 0.25 and f 0.6 the shift is 0.15 and a little, which carries the
    // upper edge just past the next pixel boundary.
    if (frac != 0) {
        if (f + frac <= N::kOne && f >= frac) {
            typename N::Num k = (N::kOne + N::kTiny) - (f + frac);
            *shift = f > N::kHalf ? k : -k;
            return true;
        }
        return false;
    }
    // An odd width has its edges on pixel boundaries when the centre is at half a pixel: 10.5 -
    // 1.5 = 9. Such a centre is nudged by 1/1024 pixel to whichever side it already leans.
    if (odd) {
        if (N::abs(f - N::kHalf) < N::kTiny) {
            *shift = f >= N::kHalf ? N::kTiny : -N::kTiny;
            return true;
        }
        return false;
    }
    // An even width meets the boundaries when the centre is on one itself: 10 - 1 = 9. Centres
    // just above a boundary go up and those just below go down.
    if (f < N::kTiny) {
        *shift = N::kTiny;
        return true;
    }
    if (f > N::kOne - N::kTiny) {
        *shift = -N::kTiny;
        return true;
    }
    return false;
}

// Stroke adjustment of a segment of direction d whose fractions are read
// at the point at: the shift that keeps its edges off pixel boundaries.
template <typename N>
bool Stroker::snapShift(typename N::Pt at, typename N::Pt d, typename N::Pt* shift) const
{
    using Num = typename N::Num;
    const AdjustPhase& p = cache.phase;
    Num fracVertical, fracHorizontal;
    if constexpr (N::kFloat) {
        fracVertical = p.fracVertical;
        fracHorizontal = p.fracHorizontal;
    } else {
        fracVertical = p.fracVerticalFixed;
        fracHorizontal = p.fracHorizontalFixed;
    }
    Num fx = N::fraction(at.x), fy = N::fraction(at.y);
    *shift = {0, 0};
    // An upright segment is adjusted in x and a level one in y. A difference tiny in both
    // directions has no direction to adjust for.
    if (N::abs(d.x) < N::kTiny) {
        if (N::abs(d.y) < N::kTiny)
            return false;
        if (snapAxis<N>(fx, fracVertical, p.oddVertical, &shift->x))
            return true;
    }
    if (N::abs(d.y) < N::kTiny && snapAxis<N>(fy, fracHorizontal, p.oddHorizontal, &shift->y))
        return true;
    // A 45 degree line can run through pixel corners when fx equals fy or the two add up to 1. It
    // is then moved by the tiny step in x alone, which is enough to take it off the corners.
    if (N::abs(N::abs(d.x) - N::abs(d.y)) < N::kTiny) {
        Num q = fx - fy, w = fx + fy - N::kOne;
        if (N::abs(q) < N::kTiny || N::abs(w) < N::kTiny) {
            shift->x = q < N::kQuarter ? N::kTiny : q < N::kHalf ? -N::kTiny : q < N::kThreeQuarters ? N::kTiny : -N::kTiny;
            return true;
        }
    }
    return false;
}

// ---- Round pieces --------------------------------------------------------------------

float Stroker::deviceRadius(bool largest) const
{
    float r = halfWidth_;
    const Matrix& m = ctm_;
    float k = 0.707107f;
    float lx = floatHypot(m.a * r, m.b * r);
    float ly = floatHypot(m.c * r, m.d * r);
    float ld = floatHypot((m.a + m.c) * r * k, (m.b + m.d) * r * k);
    float xy = largest ? std::max(lx, ly) : std::min(lx, ly);
    return largest ? std::max(xy, ld) : std::min(xy, ld);
}

// The longest chord an arc fan draws as one triangle for the pen's radius.
void Stroker::arcStepSetup()
{
    float r = transformed_ ? deviceRadius(false) : halfWidth_;
    if (r < 1.0f)
        r = 1.0f;
    // The allowed distance between chord and arc, rising from 0.25 pixel at radius 1 to 0.9 at
    // radius 5 and constant from there.
    float t = r >= 5.0f ? 0.9f : (r - 1.0f) * 0.65f / 4.0f + 0.25f;
    if (r == cache.arcRadius) {
        arcRecompute_ = false;
        return;
    }
    // The cosine of the half angle at which a chord departs from the arc by t. For r = 5 it is
    // 0.82; the widest table angle that satisfies it is 34 degrees, whose sine is 0.559, so the
    // step is 10 * 0.559 = 5.59.
    float x = 1.0f - t / r;
    int k = 0;
    for (int i = 44; i >= 0; --i)
        if (cosTable[i] >= x) {
            k = i;
            break;
        }
    // For a very large radius even 2 degrees is too wide and k stays 0. The step is then 0, and
    // arcFan splits down to its depth limit.
    float step = k == 0 ? 0.0f : 2.0f * r * cosTable[45 - k];
    cache.arcStep = step;
    // Capped at 16000 so that the length fits 16.16.
    cache.arcStepFixed = step < 16000.0f ? toFix(step) : toFix(16000.0f);
    cache.arcRadius = r;
    arcRecompute_ = false;
}

// The pen's arc from P0 to P1 around C as a fan of triangles, halved until
// each chord is short enough (at most four times).
template <typename N>
void Stroker::arcFan(typename N::Pt P0, typename N::Pt P1, typename N::Pt C, int depth, typename N::Num r0,
                     typename N::Num r1)
{
    using Num = typename N::Num;
    using Pt = typename N::Pt;
    if (depth >= 4) {
        triangle(P0, P1, C, false);
        return;
    }
    Num dx = N::abs(P1.x - P0.x), dy = N::abs(P1.y - P0.y);
    // The larger difference plus half the smaller estimates the chord without a root and does not
    // fall below its true length: differences of 3 and 4 give 5.5 where the length is 5.
    Num e = std::max(dx, dy) + N::half(std::min(dx, dy));
    if (e == 0)
        return;
    if (arcRecompute_)
        arcStepSetup();
    if (e > arcStepOf(Pt{})) {
        Pt s0 = toStrokeSpace(P0), s1 = toStrokeSpace(P1), sc = toStrokeSpace(C);
        if (depth == 0) {
            // Stroke adjustment may leave the two ends at different distances from the centre, so
            // the radii are measured, and the middle point gets their mean. Without it both are
            // the pen's half width. Deeper calls receive the radii and skip this.
            if (strokeAdjust_) {
                r0 = N::hypot(s0.x - sc.x, s0.y - sc.y);
                r1 = N::hypot(s1.x - sc.x, s1.y - sc.y);
            } else {
                r0 = r1 = halfWidthOf(Pt{});
            }
        }
        Num rm = N::half(r0 + r1);
        Pt m = N::mid(s0, s1) - sc;
        Num len = N::hypot(m.x, m.y);
        // The midpoint falls on the centre when the ends are opposite each other, and then no
        // direction is left for the split. This is why halfDisc asks for two quarters and not for
        // the half turn at once.
        if (len == 0)
            return;
        Pt M = toDevice(sc + N::scale(m, N::div(rm, len)));
        arcFan<N>(P0, M, C, depth + 1, r0, rm);
        arcFan<N>(M, P1, C, depth + 1, rm, r1);
        return;
    }
    // The sliver test applies only to an arc that was not split; leaving out a triangle from a
    // longer fan could open a gap in it.
    triangle(P0, P1, C, depth == 0);
}

// The half disc on the edge A B, bulging to its right.
template <typename N>
void Stroker::halfDisc(typename N::Pt A, typename N::Pt B)
{
    using Pt = typename N::Pt;
    Pt a = toStrokeSpace(A), b = toStrokeSpace(B);
    Pt c = N::mid(a, b);
    // The tip is A's offset from the centre turned by a quarter. For A = (0, 1) and B = (0, -1) it
    // is (1, 0), so the end cap passes the left edge first and the start cap the right edge first.
    Pt q{c.x + (a.y - c.y), c.y - (a.x - c.x)};
    Pt Ad = toDevice(a), Bd = toDevice(b), Cd = toDevice(c), Qd = toDevice(q);
    arcFan<N>(Ad, Qd, Cd);
    arcFan<N>(Qd, Bd, Cd);
}

// The circle outline: a moveto, four quarter curves and a closepath.
template <typename Map>
void Stroker::circleOutline(SegmentAppender* a, FltPt centre, Map map) const
{
    float h = halfWidth_, k = kCircleK * h;
    FltPt q[3] = {{h, k}, {k, h}, {0.0f, h}};
    FltPt start = map(centre, FltPt{h, 0.0f});
    pathMoveTo(start.x, start.y, a);
    for (int j = 0; j < 4; ++j) {
        FltPt p[3];
        for (int i = 0; i < 3; ++i) {
            // The three control points describe the first quarter, from (h, 0) to (0, h); each
            // further quarter turns them by 90 degrees once more through (x, y) to (-y, x).
            FltPt v = q[i];
            for (int t = 0; t < j; ++t)
                v = {-v.y, v.x};
            p[i] = map(centre, v);
        }
        pathCurveTo(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y, a);
    }
    pathClosePath(a);
}

FltPt Stroker::phaseCentre(float X, float Y, int phase) const
{
    // Bit 0 of the phase moves the centre by half a pixel in x and bit 1 in y, which makes four
    // shapes, one for each cache slot.
    if (phase > 3)
        CantHappenForExport(0x28000131u);
    return {X + ((phase & 1) ? 0.5f : 0.0f), Y + ((phase & 2) ? 0.5f : 0.0f)};
}

void Stroker::circlePathDevice(SegmentAppender* a, float X, float Y, int phase) const
{
    circleOutline(a, phaseCentre(X, Y, phase), [this](FltPt c, FltPt v) { return c + vectorToDevice(v); });
}

void Stroker::circlePathUser(SegmentAppender* a, float X, float Y, int phase) const
{
    // Goes through stroking space and back with the centre included, whereas circlePathDevice adds
    // transformed offsets to a device centre.
    FltPt c = toStrokeSpace(phaseCentre(X, Y, phase));
    circleOutline(a, c, [this](FltPt cc, FltPt v) { return toDevice(cc + v); });
}

// Clears both pointers after giving the shapes back, so releasing a slot a second time does
// nothing.
void slotRelease(DotSlot& s)
{
    if (s.region)
        regionFreeChain(s.region);
    s.region = nullptr;
    if (s.bitmap && cache.dotRelease)
        cache.dotRelease(s.bitmap, 0);
    s.bitmap = nullptr;
}

void Stroker::dotCacheSetup(DotCacheRecord* record)
{
    // The bitmaps came from the previous record, so they have to go back through its release
    // procedure before the new one is stored. The regions are dropped along with them.
    if (record && (record->identity != cache.dotIdentity || record->release != cache.dotRelease)) {
        for (DotSlot& s : cache.slots)
            slotRelease(s);
        cache.dotIdentity = record->identity;
        cache.dotRelease = record->release;
    }
    stampCount_ = 0;
    dotRecord_ = record;
    const Matrix& m = ctm_;
    // The matrix's translation is not compared, because the shapes are made around the origin and
    // moved into place for each dot.
    if (halfWidth_ != cache.dotHalf || m.a != cache.dotA || m.b != cache.dotB || m.c != cache.dotC ||
        m.d != cache.dotD) {
        cache.dotHalf = halfWidth_;
        cache.dotA = m.a;
        cache.dotB = m.b;
        cache.dotC = m.c;
        cache.dotD = m.d;
        cache.regionFailed = false;
        cache.dotBytes = 0;
        float rx, ry;
        if (cache.penDeviceHalf != 0.0f && !transformed_) {
            rx = ry = cache.penDeviceHalf;
        } else {
            // The pen is an ellipse in device space here, and these are its half extents in x and
            // in y.
            rx = halfWidth_ * std::sqrt(m.a * m.a + m.c * m.c);
            ry = halfWidth_ * std::sqrt(m.b * m.b + m.d * m.d);
        }
        float fx = rx - std::floor(rx), fy = ry - std::floor(ry);
        // The covered pixels change where the centre plus or minus the radius meets a pixel
        // boundary. For radius 1.3 that is at fractions 0.3 and 0.7: below the first the dot
        // counts as centred on the boundary, between them as half a pixel on, and from the second
        // as on the next boundary.
        cache.lowX = std::min(fx, 1.0f - fx);
        cache.highX = std::max(fx, 1.0f - fx);
        cache.lowY = std::min(fy, 1.0f - fy);
        cache.highY = std::max(fy, 1.0f - fy);
        for (DotSlot& s : cache.slots)
            slotRelease(s);
    }
}

// A region of the phase's dot outline, kept while the budget allows.
bool Stroker::dotCacheRegion(int phase)
{
    if (cache.regionFailed)
        return false;
    SegmentAppender a;
    segmentAppenderClear(&a);
    regionRecord* region = nullptr;
    ErrorFrame frame;
    // An error here is swallowed on purpose of the fallback: the region is noted as failed, and
    // roundDot fills the circle as a path.
    bool failed = frame.protect([&] {
        circlePathDevice(&a, 0.0f, 0.0f, phase);
        region = pathToRegion(a.store, &flatness_, 0, 1);
    });
    if (a.store)
        pathSegmentsFree(a.store);
    if (failed || !region) {
        cache.regionFailed = true;
        return false;
    }
    std::int32_t size = regionMemorySize(region);
    // Over budget the region is freed at once, and the flag saves the remaining dots of this pen
    // from building it again.
    if (cache.dotBytes + size > kDotBudget) {
        regionFreeChain(region);
        cache.regionFailed = true;
        return false;
    }
    cache.slots[phase].region = region;
    cache.slots[phase].x = 0.0f;
    cache.slots[phase].y = 0.0f;
    cache.dotBytes += size;
    return true;
}

bool Stroker::dotCacheMove(float X, float Y, int phase)
{
    DotSlot& s = cache.slots[phase];
    // The coordinates are whole pixels, so the casts lose nothing. The new position is recorded
    // after a successful move; after a failed one the slot still describes where the region is.
    if (!regionTranslate(s.region, std::int32_t(X - s.x), std::int32_t(Y - s.y)))
        return false;
    s.x = X;
    s.y = Y;
    return true;
}

void Stroker::flushSinkTraps()
{
    TrapezoidSink* s = &sink_->core;
    if (s->region.count > 0)
        s->procs->flush(s);
}

void Stroker::paintStamps()
{
    if (stampCount_ == 0)
        return;
    MaskItem items[kStampMax];
    for (std::int32_t i = 0; i < stampCount_; ++i)
        items[i] = MaskItem{stamps_[i].x, stamps_[i].y, static_cast<const MaskBitmap*>(stamps_[i].bitmap)};
    // The waiting stamps go out in one call with the box gathered by dotStampAdd, after which the
    // count is reset for the next batch.
    paintSinkProcs(sink_)->paintMasks(sink_, items, stampCount_, stampBox_[0], stampBox_[1], stampBox_[2],
                                      stampBox_[3]);
    stampCount_ = 0;
}

// The first two 16-bit words of a bitmap record are read as its width and height.
std::int32_t bitmapWidth(const void* b) { return std::int32_t(static_cast<const std::uint16_t*>(b)[0]); }
std::int32_t bitmapHeight(const void* b) { return std::int32_t(static_cast<const std::uint16_t*>(b)[1]); }

bool Stroker::dotStampAdd(int phase, float X, float Y)
{
    // Farther out the position would not be fit for 16.16; roundDot then goes on to the region or
    // the filled circle.
    if (std::fabs(X) > 16000.0f || std::fabs(Y) > 16000.0f)
        return false;
    // With 32 stamps waiting, the collected trapezoids and the stamps are painted to make room.
    // The next test then finds the count at 0 and starts a new box.
    if (stampCount_ == kStampMax) {
        flushSinkTraps();
        paintStamps();
    }
    if (stampCount_ == 0) {
        // An inverted box, so that the first stamp's corners replace these values in the minimum
        // and maximum below.
        stampBox_[0] = stampBox_[1] = 16000;
        stampBox_[2] = stampBox_[3] = -16000;
    }
    const DotSlot& s = cache.slots[phase];
    std::int32_t x = (toFix(X) + s.offsetX) >> 16, y = (toFix(Y) + s.offsetY) >> 16;
    stamps_[stampCount_++] = Stamp{x, y, s.bitmap};
    stampBox_[0] = std::min(stampBox_[0], x);
    stampBox_[1] = std::min(stampBox_[1], y);
    stampBox_[2] = std::max(stampBox_[2], x + bitmapWidth(s.bitmap));
    stampBox_[3] = std::max(stampBox_[3], y + bitmapHeight(s.bitmap));
    return true;
}

// Makes the phase's bitmap through the device's record; false to fall back.
bool Stroker::dotBitmapMake(int phase)
{
    DotCacheRecord* rec = dotRecord_;
    DotSlot& slot = cache.slots[phase];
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
        // Moves the outline so that the whole-pixel corner of its box is at 0, as a bitmap starts
        // there. The offsets below undo the move when the dot is stamped.
        pathTranslate(a.store, FloatPoint{-bx, -by});
        region = pathToRegion(a.store, &flatness_, 0, 0);
    });
    if (a.store)
        pathSegmentsFree(a.store);
    if (failed || !region)
        return false;
    // Integer division keeps the offset on whole pixels: a bitmap 5 wide gets -2, so its corner
    // lies two pixels to the left of the dot's pixel.
    slot.offsetX = std::int32_t(-w / 2) * kOne;
    slot.offsetY = std::int32_t(-hh / 2) * kOne;
    std::int32_t bytes = rec->size(w, hh, rec);
    Fixed offset[2] = {slot.offsetX, slot.offsetY};
    void* bitmap = nullptr;
    // The budget is tested before the bitmap is created. On either refusal the region, which is
    // still owned here, is freed.
    if (cache.dotBytes + bytes > kDotBudget || !rec->create(&bitmap, offset, w, hh, rec)) {
        regionFreeChain(region);
        return false;
    }
    rec->render(region, rec);
    regionFreeChain(region);
    rec->finish(rec);
    // After finish the top bit of the third word tells whether the bitmap can be used. If it is
    // clear the bitmap is handed back, and dropping the record keeps the rest of this stroke from
    // trying again.
    if (!(static_cast<const std::uint32_t*>(bitmap)[2] & 0x80000000u)) {
        rec->release(bitmap, 0);
        dotRecord_ = nullptr;
        return false;
    }
    slot.bitmap = bitmap;
    cache.dotBytes += bytes;
    return true;
}

// A round dot of the pen's diameter at P: a stamped bitmap, a cached
// region moved into place, or a circle filled.
void Stroker::roundDot(FltPt P)
{
    if (halfWidth_ == 0.0f)
        return;
    // A direction along x adjusts y and one along y adjusts x, so the two calls put the dot's
    // centre through the same rules as level and upright lines.
    if (strokeAdjust_) {
        FltPt s;
        if (snapShift<FloatNum>(P, FltPt{1.0f, 0.0f}, &s))
            P = P + s;
        if (snapShift<FloatNum>(P, FltPt{0.0f, 1.0f}, &s))
            P = P + s;
    }
    // In path mode the circle keeps its exact centre; phases matter only to shapes that are cached
    // and shared.
    if (pathMode_) {
        circleOutline(appender_, P, [this](FltPt c, FltPt v) { return c + vectorToDevice(v); });
        return;
    }
    // Rounds the centre to one of the four phases with the thresholds of dotCacheSetup. With
    // thresholds 0.3 and 0.7, x = 12.5 gives pixel 12 and the half phase, x = 12.8 gives pixel 13
    // and phase 0.
    int phase = 0;
    float X = std::floor(P.x), fx = P.x - X;
    if (fx >= cache.highX)
        X += 1.0f;
    else if (fx >= cache.lowX)
        phase |= 1;
    float Y = std::floor(P.y), fy = P.y - Y;
    if (fy >= cache.highY)
        Y += 1.0f;
    else if (fy >= cache.lowY)
        phase |= 2;
    if (plain_ == 0 && dotRecord_) {
        // A bitmap is made at the first dot of its phase. If that fails, or the dot is too far out
        // to be stamped, control falls through to the region.
        if (cache.slots[phase].bitmap || dotBitmapMake(phase)) {
            if (cache.slots[phase].bitmap && dotStampAdd(phase, X, Y))
                return;
        }
    }
    DotSlot& slot = cache.slots[phase];
    // The last resort: no region could be made or kept, or it could not be moved to this place.
    if ((!slot.region && !dotCacheRegion(phase)) || !dotCacheMove(X, Y, phase)) {
        SegmentAppender a;
        segmentAppenderClear(&a);
        ErrorFrame frame;
        if (frame.protect([&] {
                circlePathUser(&a, X, Y, phase);
                flushSinkTraps();
                pathFill(a.store, &flatness_, 0, 0, sink_, nullptr);
            })) {
            if (a.store)
                pathSegmentsFree(a.store);
            frame.reraise();
        }
        if (a.store)
            pathSegmentsFree(a.store);
        return;
    }
    // The region's rows are in absolute coordinates, so the sink's origin must be 0 before they
    // are added.
    originReset();
    regionAddTraps(slot.region, &sink_->core);
}

void Stroker::flushStamps()
{
    // Called at the end of each run, including those in path mode, where there is no sink to
    // flush.
    if (!sink_)
        return;
    flushSinkTraps();
    paintStamps();
}

// ---- The walk ------------------------------------------------------------------------
//
// Each straight segment becomes a quadrilateral between its left and right
// edges, each corner a join, the ends of an open subpath caps.  The float
// walk also carries the dash pattern and a stroking space of its own; the
// 16.16 walk runs only untransformed and undashed, where both fall away.

template <typename N>
class Walk {
public:
    using Num = typename N::Num;
    using Pt = typename N::Pt;

    explicit Walk(Stroker& stroker) : s_(stroker) {}

    static void moveTo(std::uint32_t x, std::uint32_t y, void* client)
    {
        static_cast<Walk*>(client)->move(N::fromWalk(x, y));
    }
    static void lineTo(std::uint32_t x, std::uint32_t y, void* client)
    {
        static_cast<Walk*>(client)->line(N::fromWalk(x, y));
    }
    static void closePath(void* client) { static_cast<Walk*>(client)->close(); }
    static void endOpen(void* client) { static_cast<Walk*>(client)->caps(); }
    // Curves come as runs of short lines: inside one the joins are not
    // corners, and just after one a sliver of a line is dropped.
    static void curveBracket(int on, void* client)
    {
        auto* w = static_cast<Walk*>(client);
        // With a flatness of 2 or more the chords are coarse enough for their joints to be treated
        // as ordinary corners.
        if (w->s_.flatness_ >= 2.0f)
            return;
        w->at_.inCurve = on != 0;
        // Set on entry and on exit, so the joints between a curve and its neighbours are corners.
        // line clears it after the curve's first chord, which leaves only the inner joints as
        // arcs.
        w->at_.atCorner = true;
        w->at_.skipTiny = on == 0;
    }

private:
    void move(Pt p);
    void line(Pt target);
    void body(Pt startStroke, Pt endStroke, Pt u, Pt offset, Num length);
    void dashedBody(Pt startStroke, Pt u, Pt offset, Num length, Pt endLeft, Pt endRight);
    void join(Pt L, Pt R, Pt un);
    bool miterPoint(Pt Lp, Pt up, Pt L, Pt un, Pt P, Pt* M) const;
    void close();
    void caps();
    void dot(Pt p) { s_.roundDot(N::toFloat(p)); }
    // Half the distance between two edge points in stroking space. Under stroke adjustment a
    // segment's width may differ from the pen's, so caps measure it from the edges.
    Num halfAcross(Pt a, Pt b) const
    {
        Pt d = s_.toStrokeSpace(a) - s_.toStrokeSpace(b);
        return N::half(N::hypot(d.x, d.y));
    }
    bool dashOn() const { return !s_.dashing_ || s_.dashOn_; }

    Stroker& s_;
    WalkState<N> at_;
};

template <typename N>
void Walk<N>::move(Pt p)
{
    at_.current = at_.subpathStart = p;
    at_.currentStroke = s_.toStrokeSpace(p);
    at_.firstSegment = true;
    at_.skipTiny = false;
    // The dash pattern starts afresh for each subpath, at the place that dashStart found for the
    // offset.
    if (s_.dashing_) {
        s_.dashIndex_ = s_.dashStartIndex_;
        s_.dashLeft_ = s_.dashStartLeft_;
        s_.dashOn_ = s_.dashStartOn_;
    }
}

template <typename N>
void Walk<N>::line(Pt target)
{
    if (s_.dashStalled_)
        return;
    Pt E = target;
    Pt step = E - at_.current;
    // The dropped sliver does not move the current point, so the next line starts from where the
    // curve ended.
    if (at_.skipTiny && N::abs(step.x) < N::kAfterCurve && N::abs(step.y) < N::kAfterCurve)
        return;
    if (s_.strokeAdjust_) {
        // The 16.16 walk reads the fractions at the segment's end, the float
        // walk at its start.
        Pt shift;
        if (s_.snapShift<N>(N::kFloat ? at_.current : E, step, &shift)) {
            // Both ends move by the same shift, which keeps the direction and length of the
            // segment.
            at_.current = at_.current + shift;
            at_.currentStroke = s_.toStrokeSpace(at_.current);
            E = E + shift;
        }
    }
    // A line without width is a quadrilateral whose corners coincide in pairs; it needs no edges,
    // joins or caps.
    if (N::kFloat && s_.zeroWidth_ && !s_.dashing_) {
        s_.quad(at_.current, at_.current, E, E);
    } else {
        Pt Es = s_.toStrokeSpace(E);
        Pt d = Es - at_.currentStroke;
        Pt u;
        Num len;
        // Nearly axis-parallel segments get an exact unit component and no root. Their other
        // component is below 1/1024 pixel and is kept as it is.
        if (N::abs(d.x) < N::kTiny) {
            // A segment of no length returns before firstSegment is cleared, so a subpath made up
            // of such segments is still treated as a single point by close and caps.
            if (N::abs(d.y) < N::kTiny)
                return;
            len = N::abs(d.y);
            u = {d.x, d.y > 0 ? N::kOne : -N::kOne};
        } else if (N::abs(d.y) < N::kTiny) {
            len = N::abs(d.x);
            u = {d.x > 0 ? N::kOne : -N::kOne, d.y};
        } else {
            len = N::hypot(d.x, d.y);
            if (len == 0)
                return;
            u = N::unit(d, len);
        }
        // The normal is the direction turned by a quarter toward the left edge; scaled by the half
        // width it gives the offset to that edge, and its negative leads to the right one.
        Pt n{-u.y, u.x};
        Pt o = N::scale(n, s_.halfWidthAlong(n));
        Pt od = s_.vectorToDevice(o);
        Pt Q = s_.toDevice(at_.currentStroke);
        Pt L = Q + od, R = Q - od;
        // A subpath's first segment has nothing to join yet. Its edges and direction are kept for
        // the start cap or for the join that close makes. Inside a dash gap no join is drawn.
        if (at_.firstSegment) {
            at_.firstLeft = L;
            at_.firstRight = R;
            at_.firstDirection = u;
        } else if (dashOn()) {
            join(L, R, u);
        }
        // join reads the previous segment's edges from these fields, so they may be overwritten
        // only after it has run. For the same reason lastDirection is set after the body.
        at_.lastLeft = L;
        at_.lastRight = R;
        body(at_.currentStroke, Es, u, o, len);
        at_.lastDirection = u;
    }
    at_.firstSegment = false;
    // Continues from the target as it was given, without the shift, so adjustments do not add up
    // along the path.
    at_.current = target;
    at_.currentStroke = s_.toStrokeSpace(at_.current);
    if (at_.inCurve)
        at_.atCorner = false;
    at_.skipTiny = false;
}

// The segment's quadrilateral (its on-parts when dashed); the last edges
// become its end.
template <typename N>
void Walk<N>::body(Pt startStroke, Pt endStroke, Pt u, Pt o, Num length)
{
    Pt Ed = s_.toDevice(endStroke), od = s_.vectorToDevice(o);
    Pt EL = Ed + od, ER = Ed - od;
    if constexpr (N::kFloat) {
        // dashedBody draws the dashes that end on this segment and leaves the last edges at the
        // last dash boundary, so the quadrilateral below covers just the rest.
        if (s_.dashing_) {
            dashedBody(startStroke, u, o, length, EL, ER);
            if (s_.dashStalled_)
                return;
        }
    }
    if (dashOn())
        s_.quad(at_.lastLeft, at_.lastRight, ER, EL);
    at_.lastLeft = EL;
    at_.lastRight = ER;
}

// The dash ends met along the segment: every on-part drawn up to its end,
// with the caps a dash end gets.
template <typename N>
void Walk<N>::dashedBody(Pt startStroke, Pt u, Pt o, Num length, Pt endLeft, Pt endRight)
{
    if constexpr (N::kFloat) {
        Stroker& s = s_;
        Pt od = s.vectorToDevice(o);
        // A projecting cap lengthens an on-part at both ends: past the boundary where it ends and
        // before the boundary where it starts.
        Pt ext{0.0f, 0.0f};
        if (s.cap_ == kCapProjecting)
            ext = u * s.halfWidthAlong(u);
        // Adjusted edges of a slanting segment may lie off the pen's own circle, so a half disc is
        // fitted to them; without adjustment, or along an axis, a full dot serves.
        bool useDot = !s.strokeAdjust_ || endLeft.x == endRight.x || endLeft.y == endRight.y;
        float left = length;
        int wraps = 0;
        Pt B = startStroke;
        // Walks from one dash boundary to the next while the running dash still ends on the
        // segment. With the pattern 3 on, 2 off and a length of 10 it draws 0 to 3 and 5 to 8 and
        // ends with left 0 and a full dash of 3 to come.
        while (s.dashLeft_ <= left) {
            left -= s.dashLeft_;
            B = B + u * s.dashLeft_;
            Pt piece = s.cap_ == kCapProjecting ? (s.dashOn_ ? B + ext : B - ext) : B;
            Pt Bd = s.toDevice(piece);
            Pt BL = Bd + od, BR = Bd - od;
            if (s.dashOn_)
                s.quad(at_.lastLeft, at_.lastRight, BR, BL);
            at_.lastLeft = BL;
            at_.lastRight = BR;
            if (s.cap_ == kCapRound && s.halfWidth_ != 0.0f) {
                if (useDot)
                    s.roundDot(s.toDevice(B));
                else if (s.dashOn_)
                    s.halfDisc<N>(BL, BR);
                else
                    s.halfDisc<N>(BR, BL);
            }
            s.dashIndex_ += 1;
            if (s.dashIndex_ >= s.params_.dashCount) {
                wraps += 1;
                // Two turns through the pattern have not changed the remaining length, so the
                // dashes are too small to count against it in floats and the loop would not end.
                if (wraps >= 2 && left == length) {
                    s.dashStalled_ = true;
                    at_.lastLeft = endLeft;
                    at_.lastRight = endRight;
                    return;
                }
                s.dashIndex_ = 0;
            }
            s.dashLeft_ = s.dash_[s.dashIndex_];
            s.dashOn_ = !s.dashOn_;
        }
        // What is left of the segment is taken from the running dash, whose remainder carries over
        // to the next segment.
        s.dashLeft_ -= left;
    }
}

// The miter point M of the outer edges ending at Lp (direction up) and
// starting at L (direction un), in stroking space; false when the miter
// limit (or a crossing that stroke adjustment would turn inside out)
// leaves it unmade.
template <typename N>
bool Walk<N>::miterPoint(Pt Lp, Pt up, Pt L, Pt un, Pt P, Pt* M) const
{
    float invMiter = cache.invMiter;
    if (up.x == 0 && un.y == 0) {
        // At a right angle the miter is sqrt 2 times the line width, whose inverse is 0.707, so an
        // inverse limit above 0.7 rejects it. When made, its point simply takes one coordinate
        // from each edge.
        if (invMiter > 0.7f)
            return false;
        *M = {Lp.x, L.y};
    } else if (un.x == 0 && up.y == 0) {
        if (invMiter > 0.7f)
            return false;
        *M = {L.x, Lp.y};
    } else {
        Num limit = s_.invMiterOf(Pt{});
        Pt sum = up + un;
        // The sum of two unit directions has length 2 cos(turn / 2), near 0 when the line doubles
        // back; rejecting short sums here also protects the division that follows.
        Num A = N::hypot(sum.x, sum.y);
        if (A < limit)
            return false;
        Pt b = N::unit(sum, A);
        // The dot product is the cosine of half the turn, the inverse of the miter length in line
        // widths. A turn of 120 degrees gives 0.5, a miter of 2, which a limit of 10 (inverse 0.1)
        // admits.
        if (N::abs(N::mul(b.x, up.x) + N::mul(b.y, up.y)) < limit)
            return false;
        // With one edge parallel to an axis, one coordinate of the crossing is known and the other
        // follows from the slope of the second edge.
        if (up.x == 0) {
            *M = {Lp.x, L.y + N::mulDiv(Lp.x - L.x, un.y, un.x)};
        } else if (un.x == 0) {
            *M = {L.x, Lp.y + N::mulDiv(L.x - Lp.x, up.y, up.x)};
        } else if (up.y == 0) {
            *M = {L.x + N::mulDiv(Lp.y - L.y, un.x, un.y), Lp.y};
        } else if (un.y == 0) {
            *M = {Lp.x + N::mulDiv(L.y - Lp.y, up.x, up.y), L.y};
        } else {
            Num cu = N::mul(up.x, un.y), du = N::mul(un.x, up.y), den = cu - du;
            // The denominator is the cross product of the directions. Close to 0 the edges are
            // almost parallel and their crossing is too far off or too inexact to use.
            if (N::abs(den) < N::kCrossMin)
                return false;
            M->x = N::div(N::mul3(Lp.y - L.y, up.x, un.x) + N::mul(L.x, cu) - N::mul(Lp.x, du), den);
            M->y = N::div(N::mul3(L.x - Lp.x, up.y, un.y) + N::mul(Lp.y, cu) - N::mul(L.y, du), den);
        }
    }
    if (s_.strokeAdjust_ && sideOf<N>(P, Lp, *M) != sideOf<N>(P, *M, L))
        return false;
    return true;
}

// The join at the current point between the last segment and the next,
// whose start edges are L and R and direction un.
template <typename N>
void Walk<N>::join(Pt L, Pt R, Pt un)
{
    if (s_.halfWidthOf(Pt{}) == 0)
        return;
    const Pt& Lp = at_.lastLeft;
    const Pt& Rp = at_.lastRight;
    const Pt& up = at_.lastDirection;
    int turn = N::turn(up, un);
    Pt P = at_.current;
    // Joints inside a curve, and round joins under stroke adjustment, get an arc on the outer side
    // only: the right edges when the turn is positive, the left ones when it is negative. With no
    // turn but a changed direction the line doubles back and gets a half disc.
    if (!at_.atCorner || (s_.strokeAdjust_ && s_.join_ == kJoinRound)) {
        // A corner between a level and an upright segment has edges parallel to the axes, where a
        // full dot fits the adjusted lines.
        if (at_.atCorner && ((Rp.x == Lp.x && R.y == L.y) || (Rp.y == Lp.y && R.x == L.x)))
            dot(P);
        else if (turn > 0)
            s_.arcFan<N>(Rp, R, P);
        else if (turn < 0)
            s_.arcFan<N>(Lp, L, P);
        else if (up.x != un.x)
            s_.halfDisc<N>(Lp, Rp);
        return;
    }
    if (s_.join_ == kJoinRound) {
        dot(P);
        return;
    }
    if (turn != 0 && s_.join_ == kJoinMiter) {
        // The outer side lies away from the turn. From direction (1, 0) to (0, 1) the cross
        // product is positive, the left edge at +y is on the inside, and the right edges are
        // joined.
        Pt outerEnd = turn < 0 ? Lp : Rp, outerStart = turn < 0 ? L : R;
        Pt M;
        if (miterPoint(s_.toStrokeSpace(outerEnd), up, s_.toStrokeSpace(outerStart), un, at_.currentStroke, &M)) {
            Pt Md = s_.toDevice(M);
            // A miter point in the same pixel as one of the outer corners would add nothing, so
            // the plain bevel below is used. The quadrilateral takes in the joint P and so fills
            // the wedge as well as the tip.
            if (otherPixel<N>(Md, outerEnd) && otherPixel<N>(Md, outerStart)) {
                if (turn < 0)
                    s_.quad(Lp, P, L, Md);
                else
                    s_.quad(Rp, Md, R, P);
                return;
            }
        }
    }
    if (turn <= 0)
        s_.triangle(Lp, L, P, true);
    else
        s_.triangle(Rp, R, P, true);
}

template <typename N>
void Walk<N>::close()
{
    // A subpath without a drawn segment has no direction, so a round cap leaves a dot and the
    // other styles leave nothing.
    if (at_.firstSegment) {
        if (s_.cap_ == kCapRound)
            dot(at_.subpathStart);
        return;
    }
    // The closing segment is drawn like any other, with its own join, and then joined to the first
    // segment's saved edges in place of two caps.
    line(at_.subpathStart);
    if (dashOn())
        join(at_.firstLeft, at_.firstRight, at_.firstDirection);
}

template <typename N>
void Walk<N>::caps()
{
    if (s_.halfWidthOf(Pt{}) == 0 || s_.cap_ == kCapButt)
        return;
    const Pt& Lp = at_.lastLeft;
    const Pt& Rp = at_.lastRight;
    const Pt& Ls = at_.firstLeft;
    const Pt& Rs = at_.firstRight;
    // The end cap depends on the dash state where the walk stopped, the start cap on the state
    // with which each subpath begins.
    bool endOn = dashOn();
    bool startOn = !s_.dashing_ || s_.dashStartOn_;
    bool adjust = s_.strokeAdjust_;
    if (s_.cap_ == kCapRound) {
        if (!at_.firstSegment && endOn) {
            // A slanting adjusted edge gets a half disc that matches it. Otherwise a dot is used,
            // placed at the middle of the adjusted edges because stroke adjustment may have moved
            // them away from the path's point.
            if (adjust && differBoth(Lp, Rp))
                s_.halfDisc<N>(Lp, Rp);
            else
                dot(adjust ? N::mid(Lp, Rp) : at_.current);
        }
        if (!startOn)
            return;
        // The edge is given from right to left here, which turns the half disc backwards, away
        // from the first segment.
        if (!at_.firstSegment && adjust && differBoth(Ls, Rs))
            s_.halfDisc<N>(Rs, Ls);
        else
            dot(at_.firstSegment || !adjust ? at_.subpathStart : N::mid(Ls, Rs));
        return;
    }
    // A projecting cap needs a direction to extend in, so a subpath that is a single point gets
    // none.
    if (at_.firstSegment)
        return;
    if (endOn) {
        // The extension is half the width actually drawn, so a cap on an adjusted line stays
        // square.
        Num e = adjust ? halfAcross(Lp, Rp) : s_.halfWidthOf(Pt{});
        Pt v = s_.vectorToDevice(N::scale(at_.lastDirection, e));
        s_.quad(Rp, Rp + v, Lp + v, Lp);
    }
    if (!startOn)
        return;
    Num e = adjust ? halfAcross(Ls, Rs) : s_.halfWidthOf(Pt{});
    Pt v = s_.vectorToDevice(N::scale(at_.firstDirection, e));
    s_.quad(Rs, Ls, Ls - v, Rs - v);
}

// ---- Thin lines ----------------------------------------------------------------------

// Zero width: each segment one thin-line trapezoid, no joins or caps.
class ThinWalk {
public:
    explicit ThinWalk(Stroker& stroker) : s_(stroker) {}

    static void moveTo(std::uint32_t x, std::uint32_t y, void* client)
    {
        auto* w = static_cast<ThinWalk*>(client);
        w->current_ = w->subpathStart_ = FixPt{Fixed(x), Fixed(y)};
        w->firstSegment_ = true;
    }
    static void lineTo(std::uint32_t x, std::uint32_t y, void* client)
    {
        static_cast<ThinWalk*>(client)->line(FixPt{Fixed(x), Fixed(y)});
    }
    static void closePath(void* client)
    {
        auto* w = static_cast<ThinWalk*>(client);
        // A subpath that is only a point has no line to close.
        if (!w->firstSegment_)
            w->line(w->subpathStart_);
    }

private:
    void line(FixPt E)
    {
        if (s_.sink_) {
            s_.originReset();
            regionFromTraps(current_.x, current_.y, E.x - current_.x, E.y - current_.y, &s_.sink_->core);
        }
        firstSegment_ = false;
        current_ = E;
    }

    Stroker& s_;
    FixPt current_{}, subpathStart_{};
    bool firstSegment_ = true;
};

// ---- The rectilinear fast path -------------------------------------------------------

bool Stroker::rectilinearStroke(FixPt p0, FixPt p1)
{
    // Draws a single upright or level segment directly as boxes, one for the solid line or one for
    // each on-dash. Returning false leaves the segment to the ordinary walk; true means that it is
    // done, even when the dashes stalled.
    FixPt d = p1 - p0;
    if (d.x == 0 && d.y == 0)
        return false;
    // Up to 1000/65536, about 0.015 pixel, of slant is ignored and the segment taken as parallel
    // to the axis.
    bool vertical = fixAbs(d.x) <= 1000;
    if (!vertical && fixAbs(d.y) > 1000)
        return false;
    Fixed fd[kStrokeDashMax] = {};
    if (dashing_) {
        for (int i = 0; i < params_.dashCount; ++i) {
            // Dashes beyond 32000 pixels would not fit 16.16, so such patterns are left to the
            // float walk.
            if (double(dash_[i]) > 32000.0)
                return false;
            fd[i] = toFix(dash_[i]);
        }
    }
    if (strokeAdjust_) {
        FixPt shift;
        if (snapShift<FixedNum>(p1, d, &shift)) {
            p0 = p0 + shift;
            p1 = p1 + shift;
        }
    }
    Fixed w = toFix(halfWidth_);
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
    if (!dashing_) {
        outputTrapezoid(ymax, ymin, xmin, xmax, xmin, xmax);
        return true;
    }
    auto stretch = [&](Fixed a, Fixed b) {
        // The two positions are sorted because a segment walked toward smaller coordinates
        // delivers them in falling order.
        Fixed lo = std::min(a, b), hi = std::max(a, b);
        if (vertical)
            outputTrapezoid(hi, lo, xmin, xmax, xmin, xmax);
        else
            outputTrapezoid(ymax, ymin, lo, hi, lo, hi);
    };
    Fixed F = toFix(dashStartLeft_);
    Fixed T = vertical ? ymax - ymin : xmax - xmin;
    Fixed whole = T;
    Fixed pos = vertical ? p0.y : p0.x;
    Fixed end = vertical ? p1.y : p1.x;
    int dir = pos <= end ? 1 : -1;
    int index = dashStartIndex_;
    int on = dashStartOn_;
    int wraps = 0;
    // The same walk as in dashedBody, but in 16.16. From 10 down to 0 with the pattern 4 on, 2 off
    // it draws 10 to 6 and 4 to 0; T is then 0 and the pending gap of 2 ends the loop.
    while (F <= T) {
        T -= F;
        Fixed next = pos + dir * F;
        if (on)
            stretch(pos, next);
        index += 1;
        if (index >= params_.dashCount) {
            index = 0;
            wraps += 1;
            // Two turns without progress mean that the dashes rounded to 0 in 16.16. run raises
            // the error after setup has returned.
            if (wraps >= 2 && T == whole) {
                dashStalled_ = true;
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

void Stroker::penSetup()
{
    const StrokeParams& p = params_;
    int adjustBit = (p.flags & kStrokeAdjustBit) ? 1 : 0;
    const Matrix& m = ctm_;
    // A change in any part of the key discards the cached half width. The translation is left out,
    // as it has no bearing on the pen's shape.
    if (p.lineWidth != cache.penWidth || adjustBit != cache.penAdjust || m.a != cache.penA || m.b != cache.penB ||
        m.c != cache.penC || m.d != cache.penD) {
        cache.penWidth = p.lineWidth;
        cache.penAdjust = adjustBit;
        cache.penA = m.a;
        cache.penB = m.b;
        cache.penC = m.c;
        cache.penD = m.d;
        cache.penDeviceHalf = 0.0f;
    }
    // A cached value exists only for pens that are round in device space, so transformed_ can be
    // cleared without classifying the matrix again. A half width of 0 doubles as the mark for none
    // and is worked out anew.
    if (cache.penDeviceHalf != 0.0f) {
        halfWidth_ = cache.penDeviceHalf;
        transformed_ = false;
        if (adjustBit)
            adjustPhaseReset();
        return;
    }
    int cls = matrixClassify(m);
    transformed_ = cls == kMatrixGeneral;
    // With a line width of 0 the whole pen comes from the augmentation, which is in device pixels,
    // so there is no ellipse to follow and the pen is treated as round.
    if (transformed_ && augment_ != 0 && p.lineWidth == 0.0f) {
        transformed_ = false;
        cls = kMatrixConformal;
    }
    if (transformed_)
        matrixInvert(m, &inverse_);
    // A singular matrix skips the rounding to whole pixels and gets the plain half width below.
    if (adjustBit && cls != kMatrixSingular) {
        if (!transformed_) {
            adjustPenUniform();
            cache.penDeviceHalf = halfWidth_;
        } else {
            adjustPenGeneral();
        }
        return;
    }
    halfWidth_ = p.lineWidth / 2.0f;
    if (!transformed_) {
        // deviceRadius reads halfWidth_, so the user-space value has to be assigned first. A
        // transformed pen keeps that value, since its walk measures in user units.
        halfWidth_ = deviceRadius(true);
        if (augment_)
            halfWidth_ += float(augment_) / 2.0f;
        cache.penDeviceHalf = halfWidth_;
    }
}

// Walks the offset into the dash pattern.  An offset beyond one period
// (two for an odd count) is first reduced modulo it, so a huge offset ends.
void Stroker::dashStart(float scale)
{
    const StrokeParams& p = params_;
    int n = p.dashCount;
    double period = 0.0;
    for (int i = 0; i < n; ++i) {
        // The lengths are scaled here once, to device pixels for a round pen and by 1 for a
        // transformed one, so the walks can subtract them directly from segment lengths.
        dash_[i] = p.dash[i] * scale;
        period += double(dash_[i]);
    }
    if (n % 2)
        period *= 2.0;
    double d = double(p.dashOffset) * double(scale);
    if (period > 0.0 && std::fabs(d) > period)
        d = std::fmod(d, period);
    int index;
    int on;
    double rem;
    // With the pattern 3 on, 2 off and an offset of 4, the first dash leaves 1 and the gap leaves
    // -1, so the stroke starts inside the gap with 1 to go.
    if (d >= 0.0) {
        index = 0;
        on = 1;
        // The guard bounds the search to a few turns through the pattern, so that rounding or tiny
        // entries cannot keep it going.
        for (int guard = 0;; ++guard) {
            d -= double(dash_[index]);
            if (d <= 0.0 || guard > 4 * n)
                break;
            index = index + 1 == n ? 0 : index + 1;
            on = !on;
        }
        rem = -d;
    } else {
        // A negative offset is walked backwards from the end of the pattern, which is a gap. An
        // offset of -1 into 3 on, 2 off gives d = 1 and a remainder of 2 - 1 = 1 of that gap.
        index = n - 1;
        on = 0;
        for (int guard = 0;; ++guard) {
            d += double(dash_[index]);
            if (d >= 0.0 || guard > 4 * n)
                break;
            index = index == 0 ? n - 1 : index - 1;
            on = !on;
        }
        rem = double(dash_[index]) - d;
    }
    dashStartIndex_ = index;
    dashStartOn_ = on;
    dashStartLeft_ = float(rem);
}

// 1 when the stroke is done (nothing to draw, or drawn as a rectangle);
// else the clip relation for the walk (2: partly outside).
int Stroker::setup(bool singleLine, FixPt p0, FixPt p1, DotCacheRecord* record, const FloatBox& pathBox,
                   FloatBox* clipCopy)
{
    if (!cache.inited)
        strokerInit();
    const StrokeParams& p = params_;
    ctm_ = Matrix{p.ctm[0], p.ctm[1], p.ctm[2], p.ctm[3], p.ctm[4], p.ctm[5]};
    dashing_ = p.dashCount != 0;
    dashStalled_ = false;
    cap_ = LineCap((p.flags >> kStrokeCapShift) & 3);
    join_ = LineJoin((p.flags >> kStrokeJoinShift) & 3);
    augment_ = (p.flags >> kStrokeAugmentShift) & 3;
    zeroWidth_ = augment_ == 0 && p.lineWidth == 0.0f;
    transformed_ = false;
    if (!zeroWidth_) {
        penSetup();
        // Stroke adjustment can round a thin pen down to nothing; it is then drawn as a one-pixel
        // line and does not vanish.
        if (augment_ == 0 && halfWidth_ == 0.0f)
            zeroWidth_ = true;
    }
    strokeAdjust_ = false;
    float mx, my;
    if (!zeroWidth_) {
        strokeAdjust_ = (p.flags & kStrokeAdjustBit) != 0;
        // The dot cache is brought up to date here only for strokes that may draw round dots
        // through a sink.
        if (!pathMode_ && (join_ == kJoinRound || cap_ == kCapRound) && halfWidth_ != 0.0f)
            dotCacheSetup(record);
        else
            dotRecord_ = nullptr;
        arcRecompute_ = true;
        // The inverse is kept with the limit it belongs to, so that the division is repeated only
        // when the limit changes.
        if (p.miterLimit != cache.miterLimit) {
            cache.miterLimit = p.miterLimit;
            cache.invMiter = 1.0f / p.miterLimit;
        }
        if (transformed_) {
            FloatPoint ix, iy;
            matrixDeltaTransform(1.0f, 0.0f, inverse_, &ix);
            matrixDeltaTransform(0.0f, 1.0f, inverse_, &iy);
            float lx = floatHypot(ix.x, ix.y), ly = floatHypot(iy.x, iy.y);
            mx = p.miterLimit * halfWidth_ / (lx > 0.0f ? lx : 1.0f);
            my = p.miterLimit * halfWidth_ / (ly > 0.0f ? ly : 1.0f);
        } else {
            // The margin by which ink can reach beyond the path. A miter limit of 10 with a half
            // width of 1.5 gives 15 pixels on each side.
            mx = my = p.miterLimit * halfWidth_;
        }
        // Stroke adjustment may shift or widen the pieces a little, which one more pixel allows
        // for.
        if (strokeAdjust_) {
            mx += 1.0f;
            my += 1.0f;
        }
    } else {
        transformed_ = false;
        halfWidth_ = 0.0f;
        dotRecord_ = nullptr;
        mx = my = 0.001f;
    }
    FloatBox box{pathBox.xmin - mx, pathBox.ymin - my, pathBox.xmax + mx, pathBox.ymax + my};
    int rel = 0;
    if (clipBox_) {
        // Relation 1 means that the grown box lies wholly outside the clip box, so nothing of the
        // stroke can show.
        rel = rectRelation(box, *clipBox_);
        if (rel == 1)
            return 1;
    }
    inRange_ = box.xmin > -kRangeLimit && box.ymin > -kRangeLimit && box.xmax < kRangeLimit &&
               box.ymax < kRangeLimit;
    if (sink_) {
        int setFlag = plain_ == 0 && inRange_ && mx < 50.0f && my < 50.0f;
        if (!paintSinkProcs(sink_)->setBoundsAndClip(sink_, box, setFlag, clipBox_ ? rel : 1))
            return 1;
    }
    if (dashing_)
        dashStart(transformed_ ? 1.0f : floatHypot(p.ctm[0], p.ctm[1]));
    thinOutput_ = zeroWidth_;
    // The shortcut is limited to butt caps and an untransformed pen because its pieces are plain
    // boxes, and to the safe 16.16 range because it computes in that format.
    if ((dashing_ || !zeroWidth_) && singleLine && !transformed_ && cap_ == kCapButt && !pathMode_ && inRange_ &&
        rectilinearStroke(p0, p1))
        return 1;
    halfWidthFixed_ = toFix(halfWidth_);
    // The walk compares path points, not ink, with this box, so it has to grow by the same
    // margins; a line just outside the clip can still reach into it.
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
    // A store of two segments qualifies when they are a moveto and a lineto. Both must lie in the
    // first blocks, as no further block is looked at.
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

void Stroker::run(const SegmentStore* store, DotCacheRecord* record, FloatBox* clipCopy)
{
    FixPt p0{}, p1{};
    bool single = singleSegment(store, &p0, &p1);
    int r = setup(single, p0, p1, record, store->box, clipCopy);
    if (r != 1) {
        int guard = r == 2;
        // Floats are needed for anything out of range, dashed, transformed or meant for a path.
        // The remaining strokes are walked in 16.16, as thin lines or with a pen.
        if (!inRange_ || dashing_ || pathMode_ || transformed_) {
            Walk<FloatNum> walk(*this);
            pathWalk(store, 0, &flatness_, walk.curveBracket, walk.moveTo, walk.lineTo, nullptr, walk.closePath,
                     walk.endOpen, &walk, clipCopy, (!inRange_ || dashing_ || pathMode_) ? 0 : guard);
        } else if (zeroWidth_) {
            ThinWalk walk(*this);
            pathWalk(store, 1, &flatness_, nullptr, walk.moveTo, walk.lineTo, nullptr, walk.closePath, nullptr,
                     &walk, clipCopy, guard);
        } else {
            invMiterFixed_ = toFix(cache.invMiter);
            Walk<FixedNum> walk(*this);
            pathWalk(store, 1, &flatness_, walk.curveBracket, walk.moveTo, walk.lineTo, nullptr, walk.closePath,
                     walk.endOpen, &walk, clipCopy, guard);
        }
    }
    // Runs even when setup has finished the stroke by itself, so its boxes are painted before a
    // dash error is raised.
    flushStamps();
    if (dashing_ && dashStalled_)
        raiseUndefinedResult();
}

void strokeRun(const SegmentStore* store, const float* flatness, const StrokeParams* params, int plain,
               PaintSink* sink, DotCacheRecord* record, const FloatBox* clipBox, SegmentAppender* appender)
{
    // setup grows the copy for the walk, while the stroker goes on testing its pieces against the
    // caller's box, which must stay unchanged.
    FloatBox local{};
    FloatBox* clipCopy = nullptr;
    if (clipBox) {
        local = *clipBox;
        clipCopy = &local;
    }
    Stroker stroker(params, flatness, plain, sink, clipBox, appender);
    stroker.run(store, record, clipCopy);
}

const FloatBox* sinkClipBox(PaintSink* sink)
{
    // The sink's bounds count as a clip box only when its flag says that they have been filled in.
    return sink && (sink->core.flags & kSinkRelationTestable) ? &sink->clipBounds : nullptr;
}

} // namespace

void strokeToSink(const SegmentStore* store, const float* flatness, const StrokeParams* params, int plain,
                  PaintSink* sink, DotCacheRecord* dotCache)
{
    strokeRun(store, flatness, params, plain, sink, dotCache, sinkClipBox(sink), nullptr);
}

// Without an appender a local one is used and the finished store passes to the caller. After an
// error the local store is freed here, whereas a caller's appender is left for the caller to clean
// up.
SegmentStore* strokeToPath(const SegmentStore* store, const float* flatness, const StrokeParams* params,
                           SegmentAppender* appender, const FloatBox* clipBox)
{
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
    // A stroke that produced nothing still yields a store, an empty one, so the result is not
    // null.
    if (!a->store)
        a->store = segmentStoreNew();
    return a->store;
}

// Checks and counts the dashes, and copies them when out is given. Too many raise a limitcheck, a
// non-number a typecheck, and a negative entry or a pattern of nothing but zeros a rangecheck. An
// empty array returns 0, which stands for a solid line.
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
        // The negated comparison also turns away a NaN, which a test for v < 0 would let through.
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
    // The miter limit is held at 1 or more, so setup's division for the inverse cannot meet a
    // zero.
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
    // Cap, join and the adjustment bit are packed for setup to unpack. The augmentation bits stay
    // 0, so strokes made from the graphics state are not widened.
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

// Entry 45 is set to an exact 0 because the computed cosine of 90 degrees would leave a rounding
// residue. The keys get values that no pen has, such as a radius of -1, so the first use
// recomputes what they guard.
void strokerInit()
{
    for (int k = 0; k <= 44; ++k)
        cosTable[k] = float(std::cos(double(2 * k) * 3.14159265358979323846 / 180.0));
    cosTable[45] = 0.0f;
    sqrt2Frac = Fixed(fracSqrt(0x7FFFFFFF));
    cache.miterLimit = 0.0f;
    cache.arcRadius = -1.0f;
    cache.dotHalf = -1.0f;
    cache.dotBytes = 0;
    cache.inited = true;
}

void strokerReset()
{
    // The cached regions belong to a memory that may be gone: forget them
    // with the rest of the cache.
    cache = StrokerCache{};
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
    // While a path is being accumulated nothing is painted: the outline of the stroke, or a copy
    // of the path itself, is appended to the target. The outline is released on both ways out.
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
    // The device may take the whole path when it has at least 7 segments or fewer segments than
    // points. If it declines, painting goes on with the trapezoids below.
    if (d && d->procs->pathHook && !regionCaptureActive() && d->procs->pathHook(d) &&
        (store->segmentCount >= 7 || store->segmentCount < store->pointCount) &&
        devicePathPaint(path, 0, 0, clip, &params))
        return;
    PaintSink* sink = paintSinkCurrent();
    paintSinkBegin(sink, 1);
    // Flags and bounds have to be in place before strokeToSink, which reads them through
    // sinkClipBox to decide whether the walk is clipped.
    sink->clipRelation = 2;
    sink->core.flags |= kSinkRelationTestable;
    if (clipIsRectangle())
        sink->core.flags |= kSinkClipIsRect;
    sink->clipBounds = clipResultBounds();
    DotCacheRecord* record = dotProvider ? dotProvider() : nullptr;
    strokeToSink(store, &gstate->flatness, &params, 0, sink, record);
    paintSinkFlushIfAny(sink);
}

// Leaves out initialised in every case and empty when there is nothing to stroke. An error
// releases what was built so far before it is passed on.
void strokeOutlineBuild(PathRecord* out, PathRecord* path)
{
    pathRecordInit(out);
    if (pathIsEmpty(path))
        return;
    // The source path's protection is read up front and given to the finished outline, so that
    // making an outline does not lift it.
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

// Collects the stroke in a region sink; the caller owns the result. The plain argument of 1 keeps
// bitmap stamps out, as the dots have to become part of the region.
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
        // After an error the partly collected chain is taken out and freed before the sink goes
        // back, and the sink itself is released on both ways out.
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
    // Reached only when painting succeeded; an error passes over it and leaves the current path in
    // place.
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

// Takes ownership of region, or makes one when it is null: it is freed if the outline fails or
// comes out empty, and otherwise attached to the outline.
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
    // The old path is given up only now, when the outline is complete, so an error in any step
    // above leaves the current path untouched.
    pathRelease(&gstate->path);
    gstate->path = outline;
    if (!pathIsEmpty(&gstate->path)) {
        FloatPoint cp;
        // The outline ends at a different place from the old path, so the current point is read
        // from it again.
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
    // The save is taken after the matrix operand has been popped, and is undone on both ways out;
    // the caller's path and CTM thus come back even when the stroke fails.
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
