/*
 * Decides whether a point or an aperture touches the area a fill or stroke would paint, and pushes
 * the answer as a boolean. The operators look at an operand's type to tell an aperture (an array)
 * from a pair of numbers, build device regions, then ask regionHitPoint or regionsOverlap. A
 * region is either made for the test or on loan from the user path cache; TestRegion records
 * which, and withRegions gives it back even when an error is raised. A user path lies above the
 * point or aperture, so it has to be popped before that operand can be examined.
 */
#include "interp/graphics/insideness.h"

#include <cmath>

#include "interp/error/error.h"
#include "interp/objects/objectStack.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/stroke.h"
#include "interp/graphics/upathCache.h"
#include "interp/graphics/userPath.h"
#include "interp/graphics/userPathOps.h"

namespace {

// A row holds a count, then that many start and end pairs with the end excluded: for {2, 3, 5, 8,
// 9}, x = 4 and x = 8 hit while x = 5 misses.
bool runTableHit(const RunTable& t, std::int32_t x, std::int32_t y)
{
    if (x < t.box.x0 || x >= t.box.x1 || y < t.box.y0 || y >= t.box.y1)
        return false;
    const std::int16_t* row = runRowAt(&t, y);
    for (std::int32_t j = 0; j < row[0]; ++j)
        if (x >= row[1 + 2 * j] && x < row[2 + 2 * j])
            return true;
    return false;
}

// Excluding y1 means n is at least 1 whenever the edges are evaluated.
bool trapezoidHit(const Trapezoid& t, std::int32_t x, std::int32_t y)
{
    if (y < t.y0 || y >= t.y1)
        return false;
    std::int32_t n = t.y1 - t.y0, k = y - t.y0;
    return x >= trapEdgeXAt(t.left, k, n) && x < trapEdgeXAt(t.right, k, n);
}

// Only peeks, so the caller still has to pop the operand. Whatever is not an array is taken for a
// point and left to the number pop.
bool operandIsAperture()
{
    opStackNeed(1);
    PSObject top;
    opStackTop(&top);
    int t = objectType(top);
    return t == kTypeArray || t == kTypePackedArray;
}

// A region the test made or borrowed: freed, or its loan ended, once.
struct TestRegion {
    regionRecord* region = nullptr;
    bool owned = true;
    bool fromCache = false;

    void done()
    {
        if (region && owned)
            regionFreeChain(region);
        else if (region && fromCache)
            upCacheRelease();
        // A second call finds null and does nothing, so a region cannot be given back twice.
        region = nullptr;
    }
};

// A user path's fill region: through the cache for a ucache path.
void userPathRegion(UserPathReader* r, int rule, TestRegion* out)
{
    if (r->flags & kUpBeganUcache) {
        r->flags |= kUpFillWanted;
        if (rule)
            r->flags |= kUpEvenOdd;
        else
            r->flags &= ~kUpEvenOdd;
        // A null answer falls through to interpreting the path directly. A region flagged
        // kUpUncachedResult belongs to the caller and is freed; without the flag it is a loan to
        // be ended.
        if (regionRecord* region = userPathCachedRegion(r, nullptr)) {
            out->owned = (r->flags & kUpUncachedResult) != 0;
            out->fromCache = !out->owned;
            out->region = region;
            return;
        }
    }
    userPathInterpret(r);
    out->owned = true;
    out->region = userPathFillRegion(r, rule);
}

void apertureRegion(TestRegion* out)
{
    UserPathReader r;
    userPathPop(&r);
    userPathRegion(&r, 0, out);
}

// Runs body with the test regions, freeing them on every way out.
template <typename Body>
void withRegions(TestRegion* a, TestRegion* b, Body&& body)
{
    ErrorFrame frame;
    // protect answers true when body raised, and the regions must be given back before reraise
    // leaves this function.
    if (frame.protect(body)) {
        a->done();
        b->done();
        frame.reraise();
    }
    a->done();
    b->done();
}

// Two cached regions share one loan: it ends once.
void doneShared(TestRegion* a, TestRegion* b)
{
    if (a->fromCache && b->fromCache)
        b->fromCache = false;
}

bool popPointHit(const regionRecord* region)
{
    float x, y;
    opStackPopTwoNumbers(&x, &y);
    return regionHitPoint(region, x, y);
}

void infillCore(int rule)
{
    bool aperture = operandIsAperture();
    PathRecord* path = &gstate->path;
    // An empty path paints nothing, so the answer is false, but the operands must still come off
    // the stack: one object for an aperture, two numbers for a point.
    if (pathIsEmpty(path)) {
        if (aperture) {
            PSObject o;
            opStackPop(&o);
        } else {
            float x, y;
            opStackPopTwoNumbers(&x, &y);
        }
        opStackPushBool(0);
        return;
    }
    regionRecord* pathRegion = pathRecordRegion(path, rule);
    bool answer = false;
    if (!aperture) {
        answer = popPointHit(pathRegion);
    } else {
        TestRegion ap, none;
        withRegions(&ap, &none, [&] {
            apertureRegion(&ap);
            answer = regionsOverlap(pathRegion, ap.region) != 0;
        });
    }
    opStackPushBool(answer);
}

void inufillCore(int rule)
{
    UserPathReader r;
    userPathPop(&r);
    TestRegion ap, up;
    bool answer = false;
    withRegions(&ap, &up, [&] {
        bool aperture = operandIsAperture();
        float x = 0, y = 0;
        if (aperture)
            apertureRegion(&ap);
        else
            opStackPopTwoNumbers(&x, &y);
        userPathRegion(&r, rule, &up);
        answer = aperture ? regionsOverlap(up.region, ap.region) != 0 : regionHitPoint(up.region, x, y);
        // Has to happen inside the body, because withRegions ends the loans as soon as the body
        // returns.
        doneShared(&ap, &up);
    });
    opStackPushBool(answer);
}

} // namespace

bool regionHitPoint(const regionRecord* region, float x, float y)
{
    FloatPoint p;
    ctmTransform(x, y, &p);
    double fx = std::floor(double(p.x)), fy = std::floor(double(p.y));
    // Written as a negated test so that NaN, which fails every comparison, is rejected along with
    // values too large for a 32-bit pixel.
    if (!(fx > -2147483648.0 && fx < 2147483647.0 && fy > -2147483648.0 && fy < 2147483647.0))
        return false;
    std::int64_t px = std::int64_t(fx), py = std::int64_t(fy);
    for (const regionRecord* r = region; r; r = r->next) {
        // Device pixels become region coordinates in 64 bits, so the subtraction cannot overflow.
        // With device x 10.7 and originX 4, the pixel is 10 and lx is 6, which misses a box ending
        // at 6.
        std::int64_t lx = px - r->originX, ly = py - r->originY;
        if (lx < r->box.x0 || lx >= r->box.x1 || ly < r->box.y0 || ly >= r->box.y1)
            continue;
        std::int32_t x32 = std::int32_t(lx), y32 = std::int32_t(ly);
        for (std::int32_t i = 0; i < r->count; ++i) {
            if (r->kind == kRegionTraps && trapezoidHit(regionItems<Trapezoid>(r)[i], x32, y32))
                return true;
            if (r->kind == kRegionRuns && runTableHit(regionItems<RunTable>(r)[i], x32, y32))
                return true;
        }
    }
    return false;
}

void infillOp() { infillCore(0); }

void ineofillOp() { infillCore(1); }

void instrokeOp()
{
    TestRegion ap, stroke;
    bool answer = false;
    withRegions(&ap, &stroke, [&] {
        if (operandIsAperture()) {
            apertureRegion(&ap);
            stroke.region = strokeRegionMake(&gstate->path);
            answer = regionsOverlap(stroke.region, ap.region) != 0;
        } else {
            float x, y;
            opStackPopTwoNumbers(&x, &y);
            stroke.region = strokeRegionMake(&gstate->path);
            answer = regionHitPoint(stroke.region, x, y);
        }
    });
    opStackPushBool(answer);
}

void inufillOp() { inufillCore(0); }

void inueofillOp() { inufillCore(1); }

void inustrokeOp()
{
    Matrix m;
    PSObject matrixObject = NullObject;
    bool withMatrix = matrixOperandTest();
    if (withMatrix) {
        opStackTop(&matrixObject);
        popMatrixOperand(&m);
    }
    UserPathReader r;
    userPathPop(&r);
    // The cached route serves points only; an aperture goes to the general route below.
    if ((r.flags & kUpBeganUcache) && !operandIsAperture()) {
        float x, y;
        opStackPopTwoNumbers(&x, &y);
        r.flags &= ~kUpFillWanted;
        r.flags |= kUpOutlineOnly;
        if (regionRecord* region = userPathCachedRegion(&r, withMatrix ? &m : nullptr)) {
            bool answer = false;
            ErrorFrame frame;
            if (frame.protect([&] { answer = regionHitPoint(region, x, y); })) {
                upCacheRegionDone(&r, region);
                frame.reraise();
            }
            upCacheRegionDone(&r, region);
            opStackPushBool(answer);
            return;
        }
        // No cached region came back, so the point returns to the stack in its old order, followed
        // by the user path and the matrix, ready for ustrokepathOp.
        opStackPushReal(x);
        opStackPushReal(y);
    }
    opStackPush(r.operand);
    if (withMatrix)
        opStackPush(matrixObject);
    // ustrokepathOp replaces the current path with the stroke's outline, which infillOp then
    // tests; the surrounding gsave brings the caller's path back.
    withGsave([] {
        ustrokepathOp();
        infillOp();
    });
}
