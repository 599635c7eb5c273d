// The TrueType instruction interpreter: one run of a program over the
// twilight and glyph zones, with the working graphics state in the font's
// global state and the run's vectors, reference points and stack here.
#include "interp/scalers/ttInterp.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// 1.0 in the 2.14 format of the projection, freedom and dual vectors. The value doubles as the
// mark for "projection and freedom agree": when product_ equals it, a move needs no division.
constexpr std::int32_t kOne14 = 0x4000;

// Clamps a sum or product worked out in 64 bits to the 32-bit range. Coordinates are mostly
// updated with wrapAdd and wrapSub, which wrap instead, so swapping one for the other changes
// results on extreme values.
std::int32_t saturate(std::int64_t v)
{
    return v > kSaturateHigh ? kSaturateHigh : v < kSaturateLow ? kSaturateLow : std::int32_t(v);
}

// Thrown from any depth of nested calls and caught in ttProgramRun, which turns it into an error
// code. Nothing is rolled back on the way: points, storage, control values and graphics state keep
// what was written before the throw.
struct Bad {};
[[noreturn]] void bad() { throw Bad{}; }

// One point array set of a zone, with its size.
struct Zone {
    TtZone z;
    std::uint32_t points;
    // 0 for the twilight zone, 1 for the glyph zone, matching the index in zones_. Measuring code
    // tests it to choose between scaled outlines and font units.
    std::uint8_t number;
};

// Rounds the magnitude of v after adding the compensation k, then puts the sign back, so rounding
// is symmetric about zero. With kTtRoundGrid and k = 0, v = -40 gives (40 + 32) & ~63 = 64, hence
// -64. The state is a parameter so that callers can force a mode, as ODD and EVEN do, without
// touching gs.round.
std::int32_t roundValue(const TtGraphicsState& gs, std::int32_t v, std::int32_t k, std::uint8_t state)
{
    const std::int64_t m = v >= 0 ? std::int64_t(v) : -std::int64_t(v);
    const std::int64_t a = m + k;
    std::int64_t r;
    std::int64_t flip = 0; // the result when the sign flips
    switch (state) {
    case kTtRoundGrid: r = (a + 32) & ~std::int64_t(63); break;
    case kTtRoundHalfGrid: r = (a & ~std::int64_t(63)) | 32; flip = 32; break;
    case kTtRoundDoubleGrid: r = (a + 16) & ~std::int64_t(31); break;
    case kTtRoundDownGrid: r = a & ~std::int64_t(63); break;
    case kTtRoundUpGrid: r = (a + 63) & ~std::int64_t(63); break;
    case kTtRoundSuper:
        // The masked part is a whole number of periods and the phase is added back afterwards.
        // With period 64, phase 0 and threshold 32, a = 40 gives 72 & -64 = 64, the same as grid
        // rounding.
        r = gs.phase + ((a + gs.threshold - gs.phase) & std::int64_t(gs.superMask));
        flip = gs.phase;
        break;
    case kTtRoundSuper45: {
        // This period is no power of two, so a mask cannot serve. The quotient counts periods in
        // 26.6; clearing its low six bits leaves whole periods, which are multiplied out again.
        const std::int32_t q = fracDiv(saturate(a + gs.threshold - gs.phase), gs.period45);
        r = std::int64_t(fracmul(q & ~63, gs.period45)) + gs.phase;
        flip = gs.phase;
        break;
    }
    default: r = a; break; // off
    }
    // A negative compensation or threshold can push the magnitude below zero, which would reverse
    // the sign of the result. The smallest value of the mode is used instead: for half grid, v =
    // 10 and k = -20 give -32 here, replaced by 32. A v of 0 has no sign to protect and is left as
    // computed.
    if (v != 0 && r < 0) r = flip;
    return saturate(v >= 0 ? r : -r);
}

// State of one program run, shared by the nested execute calls of functions and defined
// instructions. The zones, stack and tables are borrowed from the context, so a Run must not
// outlive it. Changes through gs_ last beyond the run, while the vectors, reference points and
// loop count start from their defaults with each new Run.
class Run {
public:
    Run(TtContext& c, const TtRunZone& glyph, TtProgramKind kind, const TtBytes& fontProgram, const TtBytes& preProgram)
        : c_(c), g_(c.globals()), gs_(g_.working), kind_(kind)
    {
        zones_[0] = Zone{c.twilight, c.maxp[kMaxpTwilightPoints], 0};
        zones_[1] = Zone{glyph.zone, glyph.points, 1};
        glyphPoints_ = glyph.points;
        // All three zone pointers start at the glyph zone. They may point at the same Zone, so
        // code holding references from zone(0) and zone(1) must expect them to alias.
        for (auto& z : zp_) z = &zones_[1];
        auto* area4 = static_cast<std::uint8_t*>(c.areas[4]);
        stack_ = static_cast<std::int32_t*>(c.areas[3]);
        stackMax_ = c.maxp[kMaxpStackElements];
        // Storage, function definitions, instruction definitions and control values are slices of
        // one memory area, found by the offsets in the context. Values written to them therefore
        // outlast this Run.
        storage_ = reinterpret_cast<std::int32_t*>(area4 + c.storageOffset);
        functions_ = reinterpret_cast<TtDefinition*>(area4 + c.functionDefsOffset);
        instructions_ = reinterpret_cast<TtDefinition*>(area4 + c.instructionDefsOffset);
        cvt_ = reinterpret_cast<std::int32_t*>(area4 + c.cvtOffset);
        programs_[kTtProgramPre] = preProgram;
        programs_[kTtProgramFont] = fontProgram;
    }

    void execute(const TtBytes& code, std::uint32_t start, std::uint32_t end);
    void setGlyphProgram(const TtBytes& code) { programs_[kTtProgramGlyph] = code; }
    // To be set before execute. When true, control values and the single width are multiplied by
    // the stretch along the projection vector each time they are read.
    void setStretched(bool s) { stretched_ = s; }

private:
    // Stack.
    // A value missing from the stack reads as 0, as fonts in use expect
    // (some glyph programs end with an instruction the stack cannot serve).
    std::int32_t pop() { return sp_ ? stack_[--sp_] : 0; }
    // The only guard against overrunning the stack for single values; the inline push instructions
    // check their whole batch themselves and write directly.
    void push(std::int32_t v)
    {
        if (sp_ >= stackMax_) bad();
        stack_[sp_++] = v;
    }
    // At least n values: zeros go under those there are.
    void need(std::uint32_t n)
    {
        if (sp_ >= n) return;
        if (n > stackMax_) bad();
        const std::uint32_t missing = n - sp_;
        std::memmove(stack_ + missing, stack_, sp_ * sizeof *stack_);
        std::memset(stack_, 0, missing * sizeof *stack_);
        sp_ = n;
    }
    // Each instruction, and each turn of a loop, spends one of the run's budget.
    void spend()
    {
        if (--budget_ == 0) bad();
    }

    Zone& zone(int which) { return *zp_[which]; }
    // Checks a point number taken from the program before it indexes an array. The unsigned cast
    // turns a negative number into a huge one, so one comparison rejects both ends. Each zone has
    // its own size, so the check must use the zone that is then indexed.
    std::uint32_t point(const Zone& z, std::int32_t p) const
    {
        if (std::uint32_t(p) >= z.points) bad();
        return std::uint32_t(p);
    }
    std::uint32_t cvtIndex(std::int32_t i) const
    {
        if (std::uint32_t(i) >= c_.cvtCount) bad();
        return std::uint32_t(i);
    }

    // Vectors.
    std::int32_t project(std::int32_t dx, std::int32_t dy) const
    {
        if (py_ == 0 && px_ == kOne14) return dx;
        if (px_ == 0 && py_ == kOne14) return dy;
        return saturate(std::int64_t(ttMul2Dot14(dx, px_)) + ttMul2Dot14(dy, py_));
    }
    // As project, but along the dual vector, which is used to measure unhinted outlines. It
    // differs from the projection vector only after SDPVTL; every other instruction that sets the
    // projection sets both.
    std::int32_t dualProject(std::int32_t dx, std::int32_t dy) const
    {
        if (dy_ == 0 && dx_ == kOne14) return dx;
        if (dx_ == 0 && dy_ == kOne14) return dy;
        return saturate(std::int64_t(ttMul2Dot14(dx, dx_)) + ttMul2Dot14(dy, dy_));
    }
    // Recomputes the dot product of projection and freedom vectors. It has to follow every change
    // to either one, since freedomShare divides by the result; the axis instructions take a
    // shortcut through smallProduct.
    void productUpdate()
    {
        std::int32_t p = ttMul2Dot14Short(std::int16_t(px_), std::int16_t(fx_)) +
                         ttMul2Dot14Short(std::int16_t(py_), std::int16_t(fy_));
        smallProduct(p);
    }
    void smallProduct(std::int32_t p)
    {
        // Below 1/16 in magnitude (1024 of 16384) the vectors are nearly perpendicular. Replacing
        // the product by plus or minus 1.0 rules out a division by zero and keeps a move from
        // growing more than about sixteenfold.
        if (p > -1024 && p < 1024) p = p >= 0 ? kOne14 : -kOne14;
        product_ = p;
    }
    // How far to go along one axis, with freedom component f, so that the projection changes by d:
    // d * f / product_. With freedom along x and projection at 45 degrees, d = 64 needs about 90.5
    // units of x. At a product of 1.0 the division falls away.
    std::int32_t freedomShare(std::int32_t d, std::int32_t f) const
    {
        return product_ == kOne14 ? ttMul2Dot14(d, f) : ttMulDiv16(d, f, product_);
    }
    // Moves point p along the freedom vector until its projection has changed by d. An axis with a
    // zero freedom component is neither moved nor marked. The touch bits, 1 for x and 2 for y, are
    // set even when d is 0; MDAP without rounding depends on that to pin a point for
    // interpolateUntouched.
    void movePoint(Zone& z, std::uint32_t p, std::int32_t d)
    {
        if (fx_ != 0) {
            z.z.x[p] = wrapAdd(z.z.x[p], freedomShare(d, fx_));
            z.z.touch[p] |= 1;
        }
        if (fy_ != 0) {
            z.z.y[p] = wrapAdd(z.z.y[p], freedomShare(d, fy_));
            z.z.touch[p] |= 2;
        }
    }
    // Signed distance from q to p in the current, partly hinted outline. Swapping the arguments
    // flips the sign.
    std::int32_t projectCurrent(const Zone& a, std::uint32_t p, const Zone& b, std::uint32_t q) const
    {
        return project(wrapSub(a.z.x[p], b.z.x[q]), wrapSub(a.z.y[p], b.z.y[q]));
    }
    // The same distance in the scaled outline before hinting, taken along the dual vector.
    std::int32_t dualUnhinted(const Zone& a, std::uint32_t p, const Zone& b, std::uint32_t q) const
    {
        return dualProject(wrapSub(a.z.ox[p], b.z.ox[q]), wrapSub(a.z.oy[p], b.z.oy[q]));
    }
    // The same distance in unscaled font units. A caller needing pixels has to pass the result
    // through scale(); one that forms a ratio can use it directly.
    std::int32_t dualFontUnits(const Zone& a, std::uint32_t p, const Zone& b, std::uint32_t q) const
    {
        return dualProject(wrapSub(a.z.oox[p], b.z.oox[q]), wrapSub(a.z.ooy[p], b.z.ooy[q]));
    }
    std::int32_t scale(std::int32_t v) const { return g_.scale(g_, v); }
    // Instructions place twilight points by writing x, y, ox and oy, not the font-unit arrays. A
    // measurement that involves such a point must therefore fall back on dualUnhinted.
    bool anyTwilight() const { return zp_[0]->number == 0 || zp_[1]->number == 0 || zp_[2]->number == 0; }

    // Stretch along the projection vector when x and y are scaled differently. Off the axes it
    // weights each stretch by the square of its component; at 45 degrees each counts for half,
    // giving the average.
    Fixed projectionStretch() const
    {
        if (py_ == 0) return g_.xStretch;
        if (px_ == 0) return g_.yStretch;
        return saturate(std::int64_t(ttMul2Dot14(g_.yStretch, ttMul2Dot14Short(std::int16_t(py_), std::int16_t(py_)))) +
                        ttMul2Dot14(g_.xStretch, ttMul2Dot14Short(std::int16_t(px_), std::int16_t(px_))));
    }
    // Control values are stored without the stretch, since the direction they will be used in is
    // not known until they are read. The same entry can thus read differently after the projection
    // vector changes.
    std::int32_t cvtRead(std::int32_t i) const
    {
        const std::int32_t v = cvt_[cvtIndex(i)];
        return stretched_ ? fixmul(v, projectionStretch()) : v;
    }
    std::int32_t singleWidth() const
    {
        return stretched_ ? fixmul(gs_.singleWidthValue, projectionStretch()) : gs_.singleWidthValue;
    }
    // Snaps a distance to the single width when its magnitude is within the cut-in, keeping the
    // sign. With width 64 and cut-in 20, d = -50 differs by 14 and becomes -64. A cut-in of 0
    // turns the test off.
    std::int32_t singleWidthTest(std::int32_t d) const
    {
        if (gs_.singleWidthCutIn == 0) return d;
        const std::int64_t w = singleWidth();
        if (d >= 0) return std::abs(d - w) < gs_.singleWidthCutIn ? std::int32_t(w) : d;
        return std::abs(-std::int64_t(d) - w) < gs_.singleWidthCutIn ? saturate(-w) : d;
    }
    std::int32_t round(std::int32_t v, int type) const { return roundValue(gs_, v, g_.compensation[type & 3], gs_.round); }
    // Pixels per em as programs see them. Without a near-identity transform it follows the
    // projection vector, so both MPPEM and the delta instructions depend on the vector set before
    // them.
    std::int32_t ppemValue() const
    {
        return g_.nearIdentity ? g_.ppem : fixmul(std::int32_t(g_.ppem), projectionStretch());
    }

    void setVector(std::int32_t& vx, std::int32_t& vy, std::int32_t x, std::int32_t y)
    {
        vx = x;
        vy = y;
    }
    void normalise(std::int32_t dx, std::int32_t dy, std::int32_t& ox, std::int32_t& oy) const;
    void vectorToLine(bool freedom, bool perpendicular, bool dual);
    void roundSuper(std::int32_t n, bool diagonal);

    void loopPoints(Zone& z, void (Run::*each)(Zone&, std::uint32_t, std::int32_t), std::int32_t arg);
    // Reads the loop count and resets it, so it applies to one instruction only. loop_ holds the
    // count less one: its default of 0 means one turn, SLOOP 5 stores 4, and SLOOP 0 stores -1,
    // giving no turns.
    std::int32_t loopCount()
    {
        const std::int32_t n = std::int32_t(loop_) + 1;
        loop_ = 0;
        return n;
    }
    // A definition keeps an offset, not a pointer, so its bytes are looked up in the program that
    // made it. The range is checked again here because the definition may come from an earlier
    // run. The first test relies on kTtProgramFont being the highest kind.
    const TtBytes& definitionCode(const TtDefinition& d) const
    {
        if (d.program > kTtProgramFont) bad();
        const TtBytes& b = programs_[d.program];
        if (std::uint64_t(d.offset) + d.length > b.n) bad();
        return b;
    }
    // Runs a body on the same stack, vectors and budget. The limit on depth_ guards the native
    // stack, as each level is a recursive execute. After a throw depth_ is not restored, which
    // does no harm because the Run ends there.
    void call(const TtDefinition& d)
    {
        const TtBytes& b = definitionCode(d);
        if (++depth_ > kTtCallDepthMax) bad();
        execute(b, d.offset, d.offset + d.length);
        --depth_;
    }
    std::uint32_t skipTo(const TtBytes& code, std::uint32_t ip, std::uint32_t end, bool elseStops);
    std::uint32_t definitionEnd(const TtBytes& code, std::uint32_t ip, std::uint32_t end);
    // The caller's ip is already one past the opcode, hence the -1: a jump at 10 with offset 5
    // arrives with ip 11 and goes to 15. Targets must stay within the running body; landing
    // exactly on `end` finishes it.
    std::uint32_t jump(std::uint32_t ip, std::int32_t offset, std::uint32_t start, std::uint32_t end)
    {
        // Relative to the jump's own opcode.
        const std::int64_t to = std::int64_t(ip) - 1 + offset;
        if (to < std::int64_t(start) || to > std::int64_t(end)) bad();
        return std::uint32_t(to);
    }

    // Instructions with more to them.
    void isect();
    void shiftByReference(std::uint8_t op);
    void interpolate();
    void interpolateUntouched(bool x);
    void delta(std::uint8_t op);
    void stemFit(std::uint8_t op);
    void moveDirect(std::uint8_t op);
    void moveIndirect(std::uint8_t op);
    void finishMove(std::uint8_t op, Zone& z0, std::uint32_t r, Zone& z1, std::uint32_t p, std::int32_t o,
                    std::int32_t d);
    void defineFunction(const TtBytes& code, std::uint32_t& ip, std::uint32_t end, const TtDefinition** where);
    void doDefinition(const TtBytes& code, std::uint32_t& ip, std::uint32_t end, bool instruction);
    void stemMove(Zone& z, std::uint32_t q, std::int32_t delta, bool x);

    // Point-loop bodies.
    void shiftPoint(Zone& z, std::uint32_t p, std::int32_t d);
    void shiftPixels(Zone& z, std::uint32_t p, std::int32_t d);
    void alignToReference(Zone& z, std::uint32_t p, std::int32_t);
    void flipPoint(Zone& z, std::uint32_t p, std::int32_t);

    TtContext& c_;
    TtGlobalState& g_;
    TtGraphicsState& gs_;
    TtProgramKind kind_;
    Zone zones_[2];
    Zone* zp_[3];
    std::uint32_t glyphPoints_ = 0;
    std::int32_t px_ = kOne14, py_ = 0, fx_ = kOne14, fy_ = 0, dx_ = kOne14, dy_ = 0;
    std::int32_t product_ = kOne14;
    std::int32_t* stack_;
    std::uint32_t sp_ = 0, stackMax_;
    std::int32_t* storage_;
    TtDefinition *functions_, *instructions_;
    std::int32_t* cvt_;
    TtBytes programs_[3];
    std::int32_t rp0_ = 0, rp1_ = 0, rp2_ = 0;
    std::int16_t loop_ = 0;
    bool stretched_ = false;
    std::uint32_t budget_ = kTtInstructionBudget;
    int depth_ = 0;
    // Shift amounts of the point loops.
    std::int32_t shiftX_ = 0, shiftY_ = 0;
    std::uint32_t shiftRef_ = 0;
    const Zone* shiftRefZone_ = nullptr;
};

// Scales a vector to unit length in 2.14. (300, 400) becomes 0.6 and 0.8, or 9830 and 13107.
// Coincident points give no direction, so the x axis is used and a division by zero avoided.
void Run::normalise(std::int32_t dx, std::int32_t dy, std::int32_t& ox, std::int32_t& oy) const
{
    std::int64_t x = dx, y = dy;
    if (x == 0 && y == 0) {
        ox = kOne14;
        oy = 0;
        return;
    }
    // The larger magnitude is brought to 30 bits (just below 1.0 in 2.30).
    const std::int64_t top = std::int64_t(1) << 30, bottom = std::int64_t(1) << 29;
    while (std::abs(x) >= top || std::abs(y) >= top) x /= 2, y /= 2;
    while (std::abs(x) < bottom && std::abs(y) < bottom) x *= 2, y *= 2;
    const std::uint32_t l = fracSqrt(saturate(std::int64_t(fracmul(Frac(x), Frac(x))) + fracmul(Frac(y), Frac(y))));
    // From 2.30 to 2.14, rounding to nearest.
    ox = std::int32_t((std::int64_t(fracDiv(Frac(x), Frac(l))) + 0x8000) >> 16);
    oy = std::int32_t((std::int64_t(fracDiv(Frac(y), Frac(l))) + 0x8000) >> 16);
}

// SPVTL, SFVTL, SDPVTL: a vector along the line from p2 (zp2) to p1 (zp1).
void Run::vectorToLine(bool freedom, bool perpendicular, bool dual)
{
    const std::int32_t p2 = pop(), p1 = pop();
    const Zone &a = zone(1), &b = zone(2);
    const std::uint32_t i = point(a, p1), j = point(b, p2);
    std::int32_t x, y;
    auto along = [&](std::int32_t ddx, std::int32_t ddy, std::int32_t& ox, std::int32_t& oy) {
        // A quarter turn counterclockwise: (10, 0) becomes (0, 10).
        if (perpendicular) {
            const std::int32_t t = ddx;
            ddx = wrapSub(0, ddy);
            ddy = t;
        }
        normalise(ddx, ddy, ox, oy);
    };
    along(wrapSub(a.z.x[i], b.z.x[j]), wrapSub(a.z.y[i], b.z.y[j]), x, y);
    if (freedom) {
        fx_ = x;
        fy_ = y;
    } else {
        px_ = x;
        py_ = y;
        // For SDPVTL the projection follows the current points while the dual vector follows their
        // unhinted places. Otherwise the dual vector is kept equal to the projection.
        if (dual) along(wrapSub(a.z.ox[i], b.z.ox[j]), wrapSub(a.z.oy[i], b.z.oy[j]), dx_, dy_);
        else dx_ = x, dy_ = y;
    }
    productUpdate();
}

// Decodes the operand of SROUND and S45ROUND: bits 6-7 choose the period, 4-5 the phase, 0-3 the
// threshold. For 0x48 without `diagonal` that is period 64, phase 0 and threshold (64 * 4 + 4) >>
// 3 = 32, which equals grid rounding.
void Run::roundSuper(std::int32_t n, bool diagonal)
{
    std::int32_t period;
    if (diagonal) {
        static const std::int32_t periods[4] = {0x2D413CCD / 2, 0x2D413CCD, 0x2D413CCD * 2, 999};
        gs_.period45 = periods[(n >> 6) & 3];
        // The exact period stays in 2.30 for the division in roundValue; this 26.6 copy, 45 for
        // the second entry, serves only to derive phase and threshold.
        period = (std::int64_t(gs_.period45) + 0x800000) >> 24;
    } else {
        static const std::int32_t periods[4] = {32, 64, 128, 999};
        period = periods[(n >> 6) & 3];
        // For a power of two, the negated period is the mask that clears everything below it: -64
        // is ~63.
        gs_.superMask = -period;
    }
    std::int32_t phase = 0;
    switch ((n >> 4) & 3) {
    case 1: phase = (period + 2) >> 2; break;
    case 2: phase = (period + 1) >> 1; break;
    case 3: phase = (3 * period + 2) >> 2; break;
    default: break;
    }
    const std::int32_t t = n & 15;
    // Threshold 0 selects the largest value below the period, so anything past a multiple goes up
    // to the next one. The others run in eighths of a period, with 4 meaning zero and 8 meaning
    // half.
    const std::int32_t threshold = t == 0 ? period - 1 : (period * (t - 4) + 4) >> 3;
    gs_.period = std::int16_t(period);
    gs_.phase = std::int16_t(phase);
    gs_.threshold = std::int16_t(threshold);
    gs_.round = diagonal ? kTtRoundSuper45 : kTtRoundSuper;
}

// Pops one point per turn and hands it to `each`. Points are checked as they come, so a bad number
// late in the list throws after the earlier points have already moved.
void Run::loopPoints(Zone& z, void (Run::*each)(Zone&, std::uint32_t, std::int32_t), std::int32_t arg)
{
    for (std::int32_t n = loopCount(); n > 0; --n) {
        spend();
        const std::uint32_t p = point(z, pop());
        (this->*each)(z, p, arg);
    }
}

// Adds the shift that the caller has left in shiftX_ and shiftY_. These must be set before
// loopPoints starts; the last argument is not used.
void Run::shiftPoint(Zone& z, std::uint32_t p, std::int32_t)
{
    if (fx_ != 0) {
        z.z.x[p] = wrapAdd(z.z.x[p], shiftX_);
        z.z.touch[p] |= 1;
    }
    if (fy_ != 0) {
        z.z.y[p] = wrapAdd(z.z.y[p], shiftY_);
        z.z.touch[p] |= 2;
    }
}

void Run::shiftPixels(Zone& z, std::uint32_t p, std::int32_t)
{
    shiftPoint(z, p, 0);
}

// Brings the point to projected distance zero from rp0 in zp0. The reference is read afresh for
// each point.
void Run::alignToReference(Zone& z, std::uint32_t p, std::int32_t)
{
    const Zone& r = zone(0);
    const std::uint32_t q = point(r, rp0_);
    movePoint(z, p, wrapSub(0, projectCurrent(z, p, r, q)));
}

// Toggles only the on-curve bit; the point neither moves nor counts as touched.
void Run::flipPoint(Zone& z, std::uint32_t p, std::int32_t) { z.z.onCurve[p] ^= 1; }

// SHP, SHC, SHZ: points move as the reference point has moved.
void Run::shiftByReference(std::uint8_t op)
{
    // The low opcode bit selects the reference: rp1 in zp0 when set, rp2 in zp1 when clear.
    const bool useRp1 = op & 1;
    const Zone& ref = useRp1 ? zone(0) : zone(1);
    const std::uint32_t r = point(ref, useRp1 ? rp1_ : rp2_);
    // How far the reference has moved from its unhinted place, measured along the projection. It
    // is turned into x and y shifts once, before any point moves, so the result holds even if the
    // reference itself is among the points moved.
    const std::int32_t d = project(wrapSub(ref.z.x[r], ref.z.ox[r]), wrapSub(ref.z.y[r], ref.z.oy[r]));
    shiftX_ = fx_ != 0 ? freedomShare(d, fx_) : 0;
    shiftY_ = fy_ != 0 ? freedomShare(d, fy_) : 0;
    if (op <= 0x33) { // SHP
        loopPoints(zone(2), &Run::shiftPoint, 0);
        return;
    }
    if (op <= 0x35) { // SHC
        Zone& z = zone(2);
        const std::int32_t k = pop();
        if (k < 0 || k >= z.z.contours) bad();
        const std::uint32_t s = point(z, z.z.starts[k]), e = point(z, z.z.ends[k]);
        // The reference has already made this move, so it is passed over when it lies in this
        // contour. Zones are compared by address, which works because every zone pointer refers to
        // an element of zones_.
        for (std::uint32_t i = s; i <= e; ++i)
            if (i != r || &z != &ref) shiftPoint(z, i, 0);
        return;
    }
    // SHZ
    const std::int32_t number = pop();
    if (number != 0 && number != 1) bad();
    // SHZ takes its zone number from the stack and bypasses the zone pointers. Only points from
    // the start of the first contour to the end of the last are moved, so points beyond the
    // contours stay put, and a zone without contours is left alone.
    Zone& z = zones_[number];
    std::uint32_t first = 0, last = 0;
    if (z.z.contours <= 0) return;
    first = point(z, z.z.starts[0]);
    last = point(z, z.z.ends[z.z.contours - 1]);
    const bool refHere = ref.number == z.number;
    for (std::uint32_t i = first; i <= last; ++i) {
        if (refHere && i == r) continue;
        if (fx_ != 0) z.z.x[i] = wrapAdd(z.z.x[i], shiftX_);
        if (fy_ != 0) {
            z.z.y[i] = wrapAdd(z.z.y[i], shiftY_);
            if (!refHere || i > r) z.z.touch[i] |= std::uint8_t(2 | (fx_ != 0 ? 1 : 0));
            else if (fx_ != 0) z.z.touch[i] |= 1;
        } else if (refHere && i < r && fx_ != 0) {
            z.z.touch[i] |= 1;
        }
    }
}

// Moves a point of zp2 to where line a (zp1) meets line b (zp0). The answer is a0 + t * (a1 - a0)
// with t = gg / o; the cases below differ in how they get gg and o without losing precision.
void Run::isect()
{
    const std::int32_t b1 = pop(), b0 = pop(), a1 = pop(), a0 = pop(), pp = pop();
    const Zone &zb = zone(0), &za = zone(1);
    Zone& zpz = zone(2);
    const std::uint32_t ib1 = point(zb, b1), ib0 = point(zb, b0), ia1 = point(za, a1), ia0 = point(za, a0);
    const std::uint32_t p = point(zpz, pp);
    const std::int32_t a0x = za.z.x[ia0], a0y = za.z.y[ia0], b0x = zb.z.x[ib0], b0y = zb.z.y[ib0];
    const std::int32_t dax = wrapSub(za.z.x[ia1], a0x), day = wrapSub(za.z.y[ia1], a0y);
    const std::int32_t dbx = wrapSub(zb.z.x[ib1], b0x), dby = wrapSub(zb.z.y[ib1], b0y);
    std::int32_t x, y;
    // Both axes are marked touched whatever the freedom vector is, since the point is placed
    // outright, not moved along it.
    zpz.z.touch[p] |= 3;
    // One line vertical and the other horizontal: the crossing is read off exactly, with no
    // division.
    if (dby == 0 && dax == 0) {
        zpz.z.x[p] = a0x;
        zpz.z.y[p] = b0y;
        return;
    }
    if (dby != 0 && dbx == 0 && day == 0) {
        zpz.z.x[p] = b0x;
        zpz.z.y[p] = a0y;
        return;
    }
    std::int32_t gg, o;
    // Line b is horizontal, so only y matters. With b at y = 16 and a from (0, 0) to (64, 64), gg
    // = -16 and o = -64, so t = 0.25 and the point lands on (16, 16).
    if (dby == 0) {
        gg = wrapSub(a0y, b0y);
        o = wrapSub(0, day);
    } else if (dbx == 0) {
        gg = wrapSub(a0x, b0x);
        o = wrapSub(0, dax);
    } else if (std::abs(std::int64_t(dby)) < std::abs(std::int64_t(dbx))) {
        const Frac s = fracDiv(dby, dbx);
        gg = saturate(std::int64_t(wrapSub(a0y, b0y)) - fracmul(wrapSub(a0x, b0x), s));
        o = saturate(-std::int64_t(day) + fracmul(dax, s));
    } else {
        const Frac u = fracDiv(dbx, dby);
        gg = saturate(std::int64_t(fracmul(wrapSub(a0y, b0y), u)) - wrapSub(a0x, b0x));
        o = saturate(std::int64_t(dax) - fracmul(day, u));
    }
    // The lines are parallel. The point goes midway between their midpoints: for (0, 0)-(64, 0)
    // and (0, 64)-(64, 64) that is (32, 32).
    if (o == 0) {
        x = std::int32_t((std::int64_t(a0x) + (dax >> 1) + b0x + (dbx >> 1)) >> 1);
        y = std::int32_t((std::int64_t(a0y) + (day >> 1) + b0y + (dby >> 1)) >> 1);
    } else if (std::abs(std::int64_t(gg)) < std::abs(std::int64_t(o))) {
        const Frac t = fracDiv(gg, o);
        x = wrapAdd(a0x, fracmul(dax, t));
        y = wrapAdd(a0y, fracmul(day, t));
    } else if (gg == 0) {
        x = a0x;
        y = a0y;
    } else {
        // Here t is 1 or more in magnitude and might not fit 2.30, so its inverse is formed and
        // divided by instead.
        const Frac t = fracDiv(o, gg);
        x = wrapAdd(a0x, fracDiv(dax, t));
        y = wrapAdd(a0y, fracDiv(day, t));
    }
    zpz.z.x[p] = x;
    zpz.z.y[p] = y;
}

// Places each point so that its share of the distance between rp1 and rp2 is the same as before
// hinting. If the references were 1000 apart and are now 640, a point at 250 goes to 160. As only
// a ratio is taken, font units need no scaling.
void Run::interpolate()
{
    const Zone &z0 = zone(0), &z1 = zone(1);
    Zone& z2 = zone(2);
    const std::uint32_t r1 = point(z0, rp1_), r2 = point(z1, rp2_);
    const bool twilight = anyTwilight();
    auto unhinted = [&](const Zone& a, std::uint32_t p, const Zone& b, std::uint32_t q) {
        return twilight ? dualUnhinted(a, p, b, q) : dualFontUnits(a, p, b, q);
    };
    // Measured once, before the loop, so moving one of the reference points within it does not
    // change the proportion for those that follow.
    const std::int32_t range = unhinted(z1, r2, z0, r1);
    const std::int32_t current = projectCurrent(z1, r2, z0, r1);
    for (std::int32_t n = loopCount(); n > 0; --n) {
        spend();
        const std::uint32_t p = point(z2, pop());
        // Coinciding references give no proportion and would divide by zero. The points are still
        // popped, which keeps the stack right for the next instruction.
        if (range == 0) continue;
        const std::int32_t d = unhinted(z2, p, z0, r1);
        const std::int32_t target = ttMulDiv(current, d, range);
        movePoint(z2, p, wrapSub(target, projectCurrent(z2, p, z0, r1)));
    }
}

// Fits the points not touched on this axis between their touched neighbours along the contour. It
// works on the glyph zone whatever the zone pointers say, and does not set touch bits for the
// points it places.
void Run::interpolateUntouched(bool xAxis)
{
    Zone& z = zones_[1];
    const std::uint8_t bit = xAxis ? 1 : 2;
    std::int32_t* cur = xAxis ? z.z.x : z.z.y;
    const std::int32_t* unh = xAxis ? z.z.ox : z.z.oy;
    const std::int32_t* fu = xAxis ? z.z.oox : z.z.ooy;
    // Places point i between touched points t and a, ordered here by font-unit coordinate. Points
    // outside their original range shift with the nearer end; points inside are interpolated.
    auto place = [&](std::uint32_t i, std::uint32_t t, std::uint32_t a) {
        std::uint32_t lo = t, hi = a;
        if (fu[lo] > fu[hi]) std::swap(lo, hi);
        const std::int64_t span = std::int64_t(fu[hi]) - fu[lo];
        const std::int64_t height = std::int64_t(cur[hi]) - cur[lo];
        // Both neighbours share one coordinate, or are the same point, so there is nothing to
        // interpolate and the point takes the shift of `lo`.
        if (span == 0) {
            cur[i] = saturate(std::int64_t(cur[i]) + cur[lo] - unh[lo]);
        } else if (unh[i] <= unh[lo]) {
            cur[i] = saturate(std::int64_t(unh[i]) + cur[lo] - unh[lo]);
        } else if (unh[i] >= unh[hi]) {
            cur[i] = saturate(std::int64_t(unh[i]) + cur[hi] - unh[hi]);
        } else {
            // Font units give the proportion because they carry no scaling error. With neighbours
            // at 0 and 200 now on 64 and 192, a point at 50 gets (50 * 128 + 100) / 200 = 32 and
            // lands on 96. Larger spans use a 16.16 ratio instead.
            const std::int64_t f = std::int64_t(fu[i]) - fu[lo];
            std::int64_t v;
            if (span > 0x7FFF || std::abs(height) > 0x7FFF)
                v = fixmul(saturate(f), fixedDiv(saturate(height), saturate(span)));
            else
                v = (f * height + span / 2) / span;
            cur[i] = saturate(cur[lo] + v);
        }
    };
    for (int k = 0; k < z.z.contours; ++k) {
        const std::int32_t s = z.z.starts[k], e = z.z.ends[k];
        // The contour bounds are checked here because the walks below index the arrays without
        // further tests.
        if (s < 0 || e < s || std::uint32_t(e) >= z.points) bad();
        std::int32_t first = -1;
        for (std::int32_t i = s; i <= e; ++i)
            if (z.z.touch[i] & bit) {
                first = i;
                break;
            }
        // A contour with no touched point on this axis keeps its shape and place. Going on would
        // also make the search for the next touched point endless.
        if (first < 0) continue;
        // Goes round the contour from one touched point to the next, wrapping from e to s, until
        // it is back at the first. With a single touched point, t and a coincide and all the
        // others take its shift.
        std::int32_t t = first;
        do {
            std::int32_t a = t == e ? s : t + 1;
            while (!(z.z.touch[a] & bit)) a = a == e ? s : a + 1;
            for (std::int32_t i = t == e ? s : t + 1; i != a; i = i == e ? s : i + 1)
                place(std::uint32_t(i), std::uint32_t(t), std::uint32_t(a));
            t = a;
        } while (t != first);
    }
}

// Applies small corrections at chosen sizes, to points (DELTAP) or control values (DELTAC). In
// each argument byte the high four bits give the size relative to the base and the low four the
// amount.
void Run::delta(std::uint8_t op)
{
    // More pairs than the stack holds: those it holds, and nothing is left.
    const std::int32_t n = pop();
    if (n < 0) bad();
    const bool cut = std::uint32_t(n) > sp_ / 2;
    const std::uint32_t count = 2 * (cut ? sp_ / 2 : std::uint32_t(n));
    // sp_ is lowered below while v still points at the pairs. That holds only because nothing in
    // this method pushes.
    const std::int32_t* v = stack_ + (sp_ - count); // pairs (argument, index), the deepest first
    sp_ = cut ? 0 : sp_ - count;
    const bool point = op == 0x5D || op == 0x71 || op == 0x72;
    const std::int32_t offset = (op == 0x5D || op == 0x73) ? 0 : (op == 0x71 || op == 0x74) ? 16 : 32;
    // Each opcode covers sixteen sizes. With deltaBase 9 and offset 16, a ppem of 27 gives r = 2,
    // so arguments with 2 in their high four bits apply. Outside the window the pairs are dropped
    // unread.
    const std::int32_t r = ppemValue() - (gs_.deltaBase + offset);
    if (r < 0 || r > 15) return;
    const std::int32_t want = r * 16;
    auto ppemPart = [&](std::uint32_t at) { return v[at] & ~15; };
    // Pairs are sorted by size: a halving search skips the smaller ones.
    std::uint32_t at = 0, step = (count / 2) & ~1u;
    while (step >= 2) {
        // Advances only onto pairs still below the wanted size, so in a sorted list no match is
        // jumped over. It may stop short of the first match; the scan after it covers the rest.
        if (at + step < count && ppemPart(at + step) < want) at += step;
        if (step < 4) break;
        step = (step >> 1) & ~1u;
    }
    // A shift by a negative count or by 32 and more is undefined in C++, so the program's value is
    // clamped.
    const int shiftBy = gs_.deltaShift < 0 ? 0 : gs_.deltaShift > 31 ? 31 : gs_.deltaShift;
    for (; at < count; at += 2) {
        const std::int32_t part = ppemPart(at);
        if (part < want) continue;
        if (part > want) break;
        const std::int32_t s = v[at] & 15;
        // The sixteen codes stand for -8 to -1 and 1 to 8, with no zero. With deltaShift 3, code
        // 15 gives 8 * 64 >> 3 = 64, a full pixel, and code 7 gives -8.
        const std::int32_t amount = ((s < 8 ? s - 8 : s - 7) * 64) >> shiftBy;
        if (point) {
            Zone& z = zone(0);
            movePoint(z, this->point(z, v[at + 1]), amount);
        } else {
            // The change goes into the stored table and stays there after the run. It is added to
            // the unstretched value.
            std::int32_t& e = cvt_[cvtIndex(v[at + 1])];
            e = wrapAdd(e, amount);
        }
    }
}

// Moves an edge, not just point q: neighbours along the contour whose coordinate lies between the
// old and new place are brought to the new one, so the edge passes no point. With q at 100 and
// delta 20, neighbours at 100 to 120 end on 120, and one at 95 ends the walk.
void Run::stemMove(Zone& z, std::uint32_t q, std::int32_t delta, bool x)
{
    std::int32_t* v = x ? z.z.x : z.z.y;
    const std::uint8_t bit = x ? 1 : 2;
    std::int32_t s = -1, e = -1;
    for (int k = 0; k < z.z.contours; ++k)
        if (z.z.starts[k] <= std::int32_t(q) && std::int32_t(q) <= z.z.ends[k]) {
            s = z.z.starts[k];
            e = z.z.ends[k];
            break;
        }
    // With no contour around q, or one of a single point, nothing moves and no error is raised.
    if (s < 0 || e <= s || std::uint32_t(e) >= z.points) return;
    const std::int32_t old = v[q], moved = wrapAdd(old, delta);
    const std::int32_t lo = intMin(old, moved), hi = intMax(old, moved);
    // Bounds each walk to less than a full turn, for contours where every point lies within the
    // range.
    const std::int32_t limit = e - s;
    std::int32_t i = std::int32_t(q);
    for (std::int32_t k = 0; k < limit && v[i] >= lo && v[i] <= hi; ++k) {
        v[i] = moved;
        z.z.touch[i] |= bit;
        i = i == e ? s : i + 1;
    }
    i = std::int32_t(q) == s ? e : std::int32_t(q) - 1;
    for (std::int32_t k = 0; k < limit && v[i] >= lo && v[i] <= hi; ++k) {
        v[i] = moved;
        z.z.touch[i] |= bit;
        i = i == s ? e : i - 1;
    }
}

// Adjusts pairs of points so that the stem between them covers the number of pixel centres given
// by a control value, rounded to whole pixels and at least 1. One edge of each pair is moved, by
// just enough to gain or lose one centre.
void Run::stemFit(std::uint8_t op)
{
    const bool x = fx_ != 0;
    Zone& z = zone(0);
    const std::int32_t w = cvtRead(pop());
    std::int32_t n = std::int32_t((std::int64_t(w) + 32) >> 6);
    if (n < 1) n = 1;
    for (std::int32_t k = loopCount(); k > 0; --k) {
        spend();
        const std::uint32_t a = point(z, std::int16_t(pop())), b = point(z, std::int16_t(pop()));
        const std::int32_t* v = x ? z.z.x : z.z.y;
        std::uint32_t low = a, high = b;
        if (v[low] > v[high]) std::swap(low, high);
        const std::int64_t lo = v[low], hi = v[high];
        // First and last pixel whose centre, at 32 within the pixel, lies in lo..hi. For 10 and
        // 100 these are 0 and 64, so two centres are covered.
        const std::int64_t left = (lo + 31) & ~std::int64_t(63), right = (hi - 32) & ~std::int64_t(63);
        const std::int64_t covered = (right - left + 64) >> 6;
        if (covered == n) continue;
        std::int64_t lowMove, highMove;
        bool moveHigh;
        if (covered > n) {
            // Too many centres: each move carries an edge just past its outermost centre. For 10
            // and 100, the low edge would go up 23 to 33 or the high edge down 5 to 95; the
            // shorter move is chosen.
            lowMove = (left - lo) + 33;
            highMove = 31 - (hi - right);
            moveHigh = (hi - right) - 31 < (left - lo) + 33;
        } else {
            // Too few centres: each move puts an edge right on the next centre outward. For 40 and
            // 100, the low edge would go down 8 to 32 or the high edge up 60 to 160, so the low
            // one moves.
            lowMove = -((lo - left) + 32);
            highMove = (right - hi) + 96;
            moveHigh = (right - hi) + 96 < (lo - left) + 32;
        }
        // Opcode 0x90 gives up the choice of the shorter move: the edge of the point popped first
        // moves, whichever side it is on.
        if (op == 0x90) moveHigh = a == high && a != low;
        if (moveHigh) stemMove(z, high, saturate(highMove), x);
        else stemMove(z, low, saturate(lowMove), x);
    }
}

// MDRP and MIRP end alike: the minimum distance with the sign of the
// unhinted distance `o`, the move, the reference points.
void Run::finishMove(std::uint8_t op, Zone& z0, std::uint32_t r, Zone& z1, std::uint32_t p, std::int32_t o,
                     std::int32_t d)
{
    // The sign comes from the unhinted distance because rounding may have brought d to 0, which
    // would lose the side the point belongs on.
    if (op & 8) {
        if (o >= 0) d = intMax(d, gs_.minimumDistance);
        else d = intMin(d, saturate(-std::int64_t(gs_.minimumDistance)));
    }
    movePoint(z1, p, wrapSub(d, projectCurrent(z1, p, z0, r)));
    // rp1 must take the old rp0 before the next step may overwrite it with p.
    rp1_ = rp0_;
    rp2_ = std::int32_t(p);
    if (op & 0x10) rp0_ = std::int32_t(p);
}

// MDRP: sets the distance from rp0 to what it was in the original outline. Bit 4 of the opcode
// asks for rounding and the low two bits pick the compensation; without rounding the compensation
// still applies.
void Run::moveDirect(std::uint8_t op)
{
    Zone &z0 = zone(0), &z1 = zone(1);
    const std::uint32_t p = point(z1, pop());
    const std::uint32_t r = point(z0, rp0_);
    std::int32_t o;
    if (z0.number == 0 || z1.number == 0) o = dualUnhinted(z1, p, z0, r);
    else o = scale(dualFontUnits(z1, p, z0, r));
    o = singleWidthTest(o);
    std::int32_t d = (op & 4) ? round(o, op & 3) : roundValue(gs_, o, g_.compensation[op & 3], kTtRoundOff);
    finishMove(op, z0, r, z1, p, o, d);
}

// MIRP: as moveDirect, but the distance comes from a control value, checked against the outline.
void Run::moveIndirect(std::uint8_t op)
{
    std::int32_t v = cvtRead(pop());
    Zone &z0 = zone(0), &z1 = zone(1);
    const std::uint32_t p = point(z1, pop());
    const std::uint32_t r = point(z0, rp0_);
    v = singleWidthTest(v);
    // A twilight point is created by this instruction: its unhinted place is v along the
    // projection from rp0, and its current place starts on rp0, from where finishMove carries it
    // out. This has to come before `o` is measured.
    if (z1.number == 0) {
        z1.z.ox[p] = wrapAdd(z0.z.ox[r], ttMul2Dot14(v, px_));
        z1.z.oy[p] = wrapAdd(z0.z.oy[r], ttMul2Dot14(v, py_));
        z1.z.x[p] = z0.z.x[r];
        z1.z.y[p] = z0.z.y[r];
    }
    const std::int32_t o = dualUnhinted(z1, p, z0, r);
    // A control value stands for a width without direction, so with auto-flip on it takes the sign
    // of the distance in the outline.
    if (gs_.autoFlip && ((v < 0 && o > 0) || (v > 0 && o < 0))) v = saturate(-std::int64_t(v));
    std::int32_t d;
    if (op & 4) {
        // A control value further from the outline than the cut-in is dropped for the outline's
        // own distance. With o = 70, v = 64 and a cut-in of 68 the gap is 6, so v is kept. The
        // test applies only to the rounding forms.
        const std::int64_t gap = std::abs(std::int64_t(v) - o);
        d = round(gap > gs_.cvtCutIn ? o : v, op & 3);
    } else {
        d = roundValue(gs_, v, g_.compensation[op & 3], kTtRoundOff);
    }
    finishMove(op, z0, r, z1, p, o, d);
}

// Past the inline data of a push instruction whose opcode ends at `ip`.
std::uint32_t pastPushData(const TtBytes& code, std::uint8_t op, std::uint32_t ip, std::uint32_t end)
{
    if (op == 0x40 || op == 0x41) {
        if (ip >= end) bad();
        const std::uint32_t n = code.p[ip++];
        return ip + (op == 0x40 ? n : 2 * n);
    }
    if (op >= 0xB0 && op <= 0xB7) return ip + (op - 0xAFu);
    if (op >= 0xB8 && op <= 0xBF) return ip + 2u * (op - 0xB7u);
    return ip;
}

// Skips past the code after IF or ELSE to the matching EIF (or, for IF,
// past an ELSE at the same level); answers the new position.
std::uint32_t Run::skipTo(const TtBytes& code, std::uint32_t ip, std::uint32_t end, bool elseStops)
{
    int nesting = 1;
    while (ip < end) {
        const std::uint8_t op = code.p[ip++];
        // Inline data must be stepped over, or a data byte of 0x59 would be taken for an EIF.
        ip = pastPushData(code, op, ip, end);
        if (op == 0x58) {
            ++nesting;
        } else if (op == 0x59) {
            if (--nesting == 0) return ip;
        } else if (op == 0x1B && elseStops && nesting == 1) {
            return ip;
        }
    }
    if (ip > end) bad();
    return end; // a missing EIF ends the program
}

// The position just past the ENDF that closes a definition's body.
std::uint32_t Run::definitionEnd(const TtBytes& code, std::uint32_t ip, std::uint32_t end)
{
    while (ip < end) {
        const std::uint8_t op = code.p[ip++];
        ip = pastPushData(code, op, ip, end);
        if (op == 0x2C || op == 0x89) {
            bad(); // definitions do not nest
        } else if (op == 0x2D) {
            return ip;
        }
    }
    bad();
}

void Run::doDefinition(const TtBytes& code, std::uint32_t& ip, std::uint32_t end, bool instruction)
{
    // Definitions belong to the font program or the pre-program, whose
    // bytes later runs fetch again.
    if (kind_ == kTtProgramGlyph) bad();
    const std::int32_t key = pop();
    const std::uint32_t bodyEnd = definitionEnd(code, ip, end);
    // The ENDF is left out of the length, so a body simply ends by reaching its end. An ENDF met
    // by execute is therefore an error.
    const std::uint32_t length = bodyEnd - 1 - ip;
    if (length > 0xFFFF) bad();
    TtDefinition d{ip, std::uint16_t(length), kind_, 0};
    if (instruction) {
        d.opcode = std::uint8_t(key);
        std::int32_t i = 0;
        while (i < g_.instructionDefs && instructions_[i].opcode != d.opcode) ++i;
        if (i == g_.instructionDefs) {
            if (i >= c_.maxp[kMaxpInstructionDefs]) bad();
            g_.instructionDefs = std::int16_t(i + 1);
        }
        instructions_[i] = d;
    } else {
        if (std::uint32_t(key) >= c_.maxp[kMaxpFunctionDefs]) bad();
        functions_[key] = d;
    }
    // The body is not run now; execution goes on past its ENDF.
    ip = bodyEnd;
}

// Runs the bytes from start to end. It is re-entered for each function or defined instruction,
// with the position local to each level and everything else shared, so a body can leave values on
// the stack or change vectors for its caller.
void Run::execute(const TtBytes& code, std::uint32_t start, std::uint32_t end)
{
    if (end > code.n || start > end) bad();
    const std::uint8_t* const p = code.p;
    std::uint32_t ip = start;
    while (ip < end) {
        spend();
        const std::uint8_t op = p[ip++];
        switch (op) {
        case 0x00: case 0x01: // SVTCA
            px_ = fx_ = dx_ = op ? kOne14 : 0;
            py_ = fy_ = dy_ = op ? 0 : kOne14;
            product_ = kOne14;
            break;
        case 0x02: case 0x03: // SPVTCA
            px_ = dx_ = (op & 1) ? kOne14 : 0;
            py_ = dy_ = (op & 1) ? 0 : kOne14;
            // Against a unit axis the dot product is just the other vector's component on that
            // axis.
            smallProduct((op & 1) ? fx_ : fy_);
            break;
        case 0x04: case 0x05: // SFVTCA
            fx_ = (op & 1) ? kOne14 : 0;
            fy_ = (op & 1) ? 0 : kOne14;
            smallProduct((op & 1) ? px_ : py_);
            break;
        case 0x06: case 0x07: vectorToLine(false, op & 1, false); break;
        case 0x08: case 0x09: vectorToLine(true, op & 1, false); break;
        case 0x0A: { // SPVFS
            const std::int32_t y = pop(), x = pop();
            // The components are taken as given, cut to 16 bits, without being brought to unit
            // length.
            px_ = dx_ = std::int16_t(x);
            py_ = dy_ = std::int16_t(y);
            productUpdate();
            break;
        }
        case 0x0B: { // SFVFS
            const std::int32_t y = pop(), x = pop();
            fx_ = std::int16_t(x);
            fy_ = std::int16_t(y);
            productUpdate();
            break;
        }
        case 0x0C: push(px_); push(py_); break;
        case 0x0D: push(fx_); push(fy_); break;
        case 0x0E: fx_ = px_; fy_ = py_; product_ = kOne14; break;
        case 0x0F: isect(); break;
        case 0x10: rp0_ = pop(); break;
        case 0x11: rp1_ = pop(); break;
        case 0x12: rp2_ = pop(); break;
        case 0x13: case 0x14: case 0x15: case 0x16: {
            const std::int32_t n = pop();
            if (n != 0 && n != 1) bad();
            if (op == 0x16) zp_[0] = zp_[1] = zp_[2] = &zones_[n];
            else zp_[op - 0x13] = &zones_[n];
            break;
        }
        case 0x17: loop_ = std::int16_t(wrapSub(pop(), 1)); break;
        case 0x18: gs_.round = kTtRoundGrid; break;
        case 0x19: gs_.round = kTtRoundHalfGrid; break;
        case 0x3D: gs_.round = kTtRoundDoubleGrid; break;
        case 0x7A: gs_.round = kTtRoundOff; break;
        case 0x7C: gs_.round = kTtRoundUpGrid; break;
        case 0x7D: gs_.round = kTtRoundDownGrid; break;
        case 0x1A: gs_.minimumDistance = pop(); break;
        case 0x1B: ip = skipTo(code, ip, end, false); break; // ELSE
        case 0x1C: { // JMPR
            const std::int32_t o = pop();
            ip = jump(ip, o, start, end);
            break;
        }
        case 0x1D: gs_.cvtCutIn = pop(); break;
        case 0x1E: gs_.singleWidthCutIn = pop(); break;
        case 0x1F: {
            // The font-unit value is kept beside the scaled one so that ttProgramRun can scale it
            // again for a later glyph at another size.
            gs_.singleWidthFontUnits = std::int16_t(pop());
            gs_.singleWidthValue = scale(gs_.singleWidthFontUnits);
            break;
        }
        case 0x20: { const std::int32_t v = pop(); push(v); push(v); break; }
        case 0x21: pop(); break;
        case 0x22: sp_ = 0; break;
        case 0x23: { need(2); std::swap(stack_[sp_ - 1], stack_[sp_ - 2]); break; }
        case 0x24: push(std::int32_t(sp_)); break;
        case 0x25: { // CINDEX
            const std::int32_t k = pop();
            if (k < 1 || std::uint32_t(k) > sp_) bad();
            push(stack_[sp_ - std::uint32_t(k)]);
            break;
        }
        case 0x26: { // MINDEX
            // Moves the k-th value from the top up to the top: with 5, 6, 7 on the stack and k = 3
            // the result is 6, 7, 5.
            const std::int32_t k = pop();
            if (k == 0) {
                push(0);
                break;
            }
            if (k < 0 || std::uint32_t(k) > sp_) bad();
            const std::uint32_t at = sp_ - std::uint32_t(k);
            const std::int32_t v = stack_[at];
            std::memmove(stack_ + at, stack_ + at + 1, (sp_ - at - 1) * sizeof *stack_);
            stack_[sp_ - 1] = v;
            break;
        }
        case 0x27: { // ALIGNPTS
            const std::int32_t p2 = pop(), p1 = pop();
            Zone &z0 = zone(0), &z1 = zone(1);
            const std::uint32_t a = point(z1, p1), b = point(z0, p2);
            const std::int32_t d = projectCurrent(z0, b, z1, a);
            // The two moves add up to exactly d even when it is odd: for d = 5 one point goes 2
            // and the other -3, so they meet.
            movePoint(z1, a, d >> 1);
            movePoint(z0, b, wrapSub(d >> 1, d));
            break;
        }
        case 0x28: { // the scaled advance width
            if (glyphPoints_ < 4) bad();
            // The last four points of the glyph zone are the phantom points; the first two of them
            // mark the origin and the advance. Their unhinted places are used, so hinting does not
            // affect the answer.
            const std::uint32_t n = glyphPoints_ - 4;
            push(wrapSub(zones_[1].z.ox[n + 1], zones_[1].z.ox[n]));
            break;
        }
        case 0x29: { // UTP
            Zone& z = zone(0);
            const std::uint32_t q = point(z, pop());
            if (fx_ != 0) z.z.touch[q] &= std::uint8_t(~1);
            if (fy_ != 0) z.z.touch[q] &= std::uint8_t(~2);
            break;
        }
        case 0x2A: { // LOOPCALL
            const std::int32_t f = pop();
            // A count of zero or less makes no calls. Each turn is charged to the budget, so an
            // empty body cannot loop for free.
            const std::int32_t n = std::int16_t(pop());
            if (std::uint32_t(f) >= c_.maxp[kMaxpFunctionDefs]) bad();
            const TtDefinition d = functions_[f];
            for (std::int32_t i = 0; i < n; ++i) {
                spend();
                call(d);
            }
            break;
        }
        case 0x2B: { // CALL
            const std::int32_t f = pop();
            if (std::uint32_t(f) >= c_.maxp[kMaxpFunctionDefs]) bad();
            call(functions_[f]);
            break;
        }
        case 0x2C: doDefinition(code, ip, end, false); break;
        case 0x89: doDefinition(code, ip, end, true); break;
        case 0x2E: case 0x2F: { // MDAP
            Zone& z = zone(0);
            const std::uint32_t q = point(z, pop());
            rp0_ = rp1_ = std::int32_t(q);
            std::int32_t d = 0;
            if (op & 1) {
                const std::int32_t at = project(z.z.x[q], z.z.y[q]);
                d = wrapSub(round(at, 0), at);
            }
            movePoint(z, q, d);
            break;
        }
        case 0x30: interpolateUntouched(false); break;
        case 0x31: interpolateUntouched(true); break;
        case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37: shiftByReference(op); break;
        case 0x38: { // SHPIX
            const std::int32_t d = pop();
            // The amount is a distance along the freedom vector itself, so the product with the
            // projection plays no part, unlike in shiftByReference.
            shiftX_ = ttMul2Dot14(d, fx_);
            shiftY_ = ttMul2Dot14(d, fy_);
            loopPoints(zone(2), &Run::shiftPixels, 0);
            break;
        }
        case 0x39: interpolate(); break;
        case 0x3A: case 0x3B: { // MSIRP
            const std::int32_t d = pop();
            Zone &z0 = zone(0), &z1 = zone(1);
            const std::uint32_t q = point(z1, pop());
            const std::uint32_t r = point(z0, rp0_);
            if (z1.number == 0) {
                z1.z.ox[q] = wrapAdd(z0.z.ox[r], ttMul2Dot14(d, px_));
                z1.z.oy[q] = wrapAdd(z0.z.oy[r], ttMul2Dot14(d, py_));
                z1.z.x[q] = z0.z.x[r];
                z1.z.y[q] = z0.z.y[r];
            }
            movePoint(z1, q, wrapSub(d, projectCurrent(z1, q, z0, r)));
            rp1_ = rp0_;
            rp2_ = std::int32_t(q);
            if (op & 1) rp0_ = std::int32_t(q);
            break;
        }
        case 0x3C: loopPoints(zone(1), &Run::alignToReference, 0); break;
        case 0x3E: case 0x3F: { // MIAP
            std::int32_t v = cvtRead(pop());
            Zone& z = zone(0);
            const std::uint32_t q = point(z, pop());
            rp0_ = rp1_ = std::int32_t(q);
            // In the twilight zone the point is created at v along the projection, in both its
            // unhinted and its current place.
            if (z.number == 0) {
                z.z.ox[q] = z.z.x[q] = ttMul2Dot14(v, px_);
                z.z.oy[q] = z.z.y[q] = ttMul2Dot14(v, py_);
            }
            const std::int32_t at = project(z.z.x[q], z.z.y[q]);
            // The rounding form also applies the cut-in: a control value too far from the point's
            // present position gives way to that position.
            if (op & 1) v = round(std::abs(std::int64_t(v) - at) > gs_.cvtCutIn ? at : v, 0);
            movePoint(z, q, wrapSub(v, at));
            break;
        }
        case 0x40: case 0x41: { // NPUSHB, NPUSHW
            if (ip >= end) bad();
            const std::uint32_t n = p[ip++];
            const std::uint32_t bytes = op == 0x40 ? n : 2 * n;
            // Both the data and the stack room are checked for the whole batch, so the loop can
            // write without a test for each value. Words are big-endian and keep their sign.
            if (ip + bytes > end || sp_ + n > stackMax_) bad();
            for (std::uint32_t i = 0; i < n; ++i)
                stack_[sp_++] = op == 0x40 ? p[ip + i] : std::int16_t(p[ip + 2 * i] << 8 | p[ip + 2 * i + 1]);
            ip += bytes;
            break;
        }
        case 0x42: { // WS
            const std::int32_t v = pop(), i = pop();
            if (std::uint32_t(i) >= c_.maxp[kMaxpStorage]) bad();
            storage_[i] = v;
            break;
        }
        case 0x43: {
            const std::int32_t i = pop();
            if (std::uint32_t(i) >= c_.maxp[kMaxpStorage]) bad();
            push(storage_[i]);
            break;
        }
        case 0x44: { // WCVTP
            const std::int32_t v = pop(), i = pop();
            const std::uint32_t at = cvtIndex(i);
            cvt_[at] = v;
            if (v != 0) {
                // The entry is stored so that reading it under the present projection gives back
                // v. With a stretch of 2, v = 100 reads as 200, so 100 * 100 / 200 = 50 is stored
                // and reads as 100 again.
                const std::int32_t r = cvtRead(i);
                if (r != 0 && r != v) cvt_[at] = fixmul(v, fixedDiv(v, r));
            }
            break;
        }
        case 0x45: push(cvtRead(pop())); break;
        case 0x46: case 0x47: { // GC
            Zone& z = zone(2);
            const std::uint32_t q = point(z, pop());
            push(op == 0x46 ? project(z.z.x[q], z.z.y[q]) : dualProject(z.z.ox[q], z.z.oy[q]));
            break;
        }
        case 0x48: { // SCFS
            const std::int32_t v = pop();
            Zone& z = zone(2);
            const std::uint32_t q = point(z, pop());
            movePoint(z, q, wrapSub(v, project(z.z.x[q], z.z.y[q])));
            // The unhinted place follows the new position, so later distances to this twilight
            // point are measured from there.
            if (z.number == 0) {
                z.z.ox[q] = z.z.x[q];
                z.z.oy[q] = z.z.y[q];
            }
            break;
        }
        case 0x49: case 0x4A: { // MD
            const std::int32_t p2 = pop(), p1 = pop();
            Zone &z0 = zone(0), &z1 = zone(1);
            const std::uint32_t a = point(z0, p1), b = point(z1, p2);
            push(op == 0x49 ? projectCurrent(z0, a, z1, b) : scale(dualFontUnits(z0, a, z1, b)));
            break;
        }
        case 0x4B: push(ppemValue()); break;
        case 0x4C: push(g_.pointSize); break;
        case 0x4D: gs_.autoFlip = 1; break;
        case 0x4E: gs_.autoFlip = 0; break;
        case 0x4F: case 0x7E: case 0x7F: pop(); break;
        case 0x50: case 0x51: case 0x52: case 0x53: case 0x54: case 0x55: case 0x8B: case 0x8C: {
            const std::int32_t e2 = pop(), e1 = pop();
            std::int32_t r = 0;
            switch (op) {
            case 0x50: r = e1 < e2; break;
            case 0x51: r = e1 <= e2; break;
            case 0x52: r = e1 > e2; break;
            case 0x53: r = e1 >= e2; break;
            case 0x54: r = e1 == e2; break;
            case 0x55: r = e1 != e2; break;
            case 0x8B: r = intMax(e1, e2); break;
            default: r = intMin(e1, e2); break;
            }
            push(r);
            break;
        }
        case 0x56: case 0x57: { // ODD, EVEN
            // Parity is tested after rounding to the grid, whatever the current round state: 96
            // rounds to 128, which is 2 pixels and so even.
            const std::int32_t r = roundValue(gs_, pop(), 0, kTtRoundGrid) >> 6;
            push((r & 1) == (op == 0x56 ? 1 : 0));
            break;
        }
        case 0x58: // IF
            if (pop() == 0) ip = skipTo(code, ip, end, true);
            break;
        case 0x59: break; // EIF
        case 0x5A: { const std::int32_t b = pop(), a = pop(); push(a && b); break; }
        case 0x5B: { const std::int32_t b = pop(), a = pop(); push(a || b); break; }
        case 0x5C: push(pop() == 0); break;
        case 0x5D: case 0x71: case 0x72: case 0x73: case 0x74: case 0x75: delta(op); break;
        case 0x5E: gs_.deltaBase = std::int16_t(pop()); break;
        case 0x5F: gs_.deltaShift = std::int16_t(pop()); break;
        case 0x60: { const std::int32_t b = pop(), a = pop(); push(wrapAdd(a, b)); break; }
        case 0x61: { const std::int32_t b = pop(), a = pop(); push(wrapSub(a, b)); break; }
        case 0x62: { // DIV
            const std::int32_t e2 = pop(), e1 = pop();
            // Division by zero gives the largest value of the dividend's sign instead of ending
            // the program. Otherwise the factor 64 keeps the quotient in 26.6: 192 / 128 gives 96,
            // or 1.5.
            if (e2 == 0) push(e1 >= 0 ? std::int32_t(0x7FFFFFFF) : kSaturateLow);
            else push(saturate(std::int64_t(e1) * 64 / e2));
            break;
        }
        case 0x63: { // MUL
            const std::int32_t e2 = pop(), e1 = pop();
            // 46340 is the largest number whose square fits 32 bits. The two paths treat exact
            // halves of negative products differently: here they round up, below they round away
            // from zero.
            if (e1 >= -46340 && e1 <= 46340 && e2 >= -46340 && e2 <= 46340) {
                push((e1 * e2 + 32) >> 6);
            } else {
                const std::int64_t m = (std::abs(std::int64_t(e1)) * std::abs(std::int64_t(e2)) + 32) >> 6;
                push(saturate((e1 < 0) != (e2 < 0) ? -m : m));
            }
            break;
        }
        case 0x64: { const std::int32_t v = pop(); push(v < 0 ? wrapSub(0, v) : v); break; }
        case 0x65: push(wrapSub(0, pop())); break;
        case 0x66: push(pop() & ~63); break;
        case 0x67: push(wrapAdd(pop(), 63) & ~63); break;
        case 0x68: case 0x69: case 0x6A: case 0x6B: push(round(pop(), op & 3)); break;
        case 0x6C: case 0x6D: case 0x6E: case 0x6F:
            push(roundValue(gs_, pop(), g_.compensation[op & 3], kTtRoundOff));
            break;
        case 0x70: { // WCVTF
            const std::int32_t v = pop(), i = pop();
            cvt_[cvtIndex(i)] = scale(v);
            break;
        }
        case 0x76: roundSuper(pop(), false); break;
        case 0x77: roundSuper(pop(), true); break;
        case 0x78: case 0x79: { // JROT, JROF
            const std::int32_t b = pop(), o = pop();
            if ((b != 0) == (op == 0x78)) ip = jump(ip, o, start, end);
            break;
        }
        case 0x80: loopPoints(zone(0), &Run::flipPoint, 0); break;
        case 0x81: case 0x82: { // FLIPRGON, FLIPRGOFF
            const std::int32_t h = pop(), l = pop();
            Zone& z = zone(0);
            const std::uint32_t hi = point(z, h), lo = point(z, l);
            // The range includes both ends, and one given in reverse order changes nothing.
            for (std::uint32_t i = lo; i <= hi; ++i) {
                if (op == 0x81) z.z.onCurve[i] |= 1;
                else z.z.onCurve[i] &= std::uint8_t(~1);
            }
            break;
        }
        case 0x85: gs_.scanControl = std::uint32_t(pop()) | (gs_.scanControl & 0xFFFF0000u); break;
        case 0x86: case 0x87: vectorToLine(false, op & 1, true); break;
        case 0x88: { // GETINFO
            const std::int32_t s = pop();
            std::int32_t r = 0;
            if (s & 1) r += 2;
            if ((s & 2) && (g_.matrixBits & 1)) r += 0x100;
            if ((s & 4) && (g_.matrixBits & 2)) r += 0x200;
            push(r);
            break;
        }
        case 0x8A: { // ROLL
            need(3);
            std::int32_t* t = stack_ + sp_ - 3;
            const std::int32_t a = t[0];
            t[0] = t[1];
            t[1] = t[2];
            t[2] = a;
            break;
        }
        case 0x8D: { // SCANTYPE
            const std::int32_t n = pop();
            if (n >= 0 && n <= 2) gs_.scanControl = (gs_.scanControl & 0xFFFF) | std::uint32_t(n) << 16;
            break;
        }
        case 0x8E: { // INSTCTRL
            const std::int32_t s = pop(), v = pop();
            // Both operands are popped first, so outside the pre-program the instruction does
            // nothing but keeps the stack in step.
            if (!g_.preProgramRunning) break;
            if (s == 1) gs_.instructControl = (gs_.instructControl & ~1u) | (std::uint32_t(v) & 1);
            else if (s == 2) gs_.instructControl = (gs_.instructControl & ~2u) | (std::uint32_t(v) & 2);
            break;
        }
        case 0x8F: case 0x90: stemFit(op); break;
        default:
            if (op >= 0xB0 && op <= 0xBF) { // PUSHB[n], PUSHW[n]
                const bool words = op >= 0xB8;
                const std::uint32_t n = words ? op - 0xB7u : op - 0xAFu;
                const std::uint32_t bytes = words ? 2 * n : n;
                if (ip + bytes > end || sp_ + n > stackMax_) bad();
                for (std::uint32_t i = 0; i < n; ++i)
                    stack_[sp_++] = words ? std::int16_t(p[ip + 2 * i] << 8 | p[ip + 2 * i + 1]) : p[ip + i];
                ip += bytes;
            } else if (op >= 0xC0 && op <= 0xDF) {
                moveDirect(op);
            } else if (op >= 0xE0) {
                moveIndirect(op);
            } else if (op == 0x83 || op == 0x84 || (op >= 0x91 && op <= 0xAF)) {
                std::int32_t i = 0;
                while (i < g_.instructionDefs && instructions_[i].opcode != op) ++i;
                if (i == g_.instructionDefs) bad();
                call(instructions_[i]);
            } else {
                bad(); // ENDF and 0x7B executed directly
            }
            break;
        }
    }
}

} // namespace

// Gives code outside the interpreter the same rounding, in the round state held by gs.
std::int32_t ttRound(const TtGraphicsState& gs, std::int32_t value, std::int32_t compensation)
{
    return roundValue(gs, value, compensation, gs.round);
}

// Runs one program and answers 0, or kTtUndefinedInstruction for any failure within it, whatever
// the cause. A program passed over for its size or emptiness also answers 0, so 0 does not mean
// that instructions ran.
std::uint32_t ttProgramRun(TtContext& c, const TtRunZone& glyph, const TtBytes& code, TtProgramKind kind,
                           const TtBytes& fontProgram, const TtBytes& preProgram)
{
    TtGlobalState& g = c.globals();
    bool stretched = false;
    // The font program mostly defines functions and does not depend on the size, so the size tests
    // are for the other kinds only.
    if (kind != kTtProgramFont) {
        if (g.ppem < 2) return 0;
        if (!g.nearIdentity) {
            stretched = true;
            if (fixmul(g.pixelsPerEm, g.xStretch) <= kFixedOne || fixmul(g.pixelsPerEm, g.yStretch) <= kFixedOne)
                return 0;
        }
        // The scaled single width may date from another size, so a glyph program gets it afresh
        // from the font units.
        if (kind != kTtProgramPre && g.working.singleWidthFontUnits != 0)
            g.working.singleWidthValue = g.scale(g, g.working.singleWidthFontUnits);
    }
    if (code.n == 0) return 0;
    try {
        Run run(c, glyph, kind, fontProgram, preProgram);
        run.setStretched(stretched);
        run.setGlyphProgram(code);
        run.execute(code, 0, code.n);
    } catch (const Bad&) {
        return kTtUndefinedInstruction;
    }
    return 0;
}
