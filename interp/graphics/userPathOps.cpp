/*
 * Pops user paths from the operand stack to fill, stroke, outline or append them, and turns the
 * current path back into a user path array. A UserPathReader carries each path through the steps:
 * it is popped, offered to the cache if it began with ucache, then interpreted, which must happen
 * before its device box or segments are used. Fills replay the segments straight into the scan
 * filler, while strokes first build a scratch path. The graphics state is shared by all of this,
 * so temporary changes to the CTM or the current path are undone even when an error passes
 * through.
 */
#include "interp/graphics/userPathOps.h"

#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/device/regionAlgebra.h"
#include "interp/graphics/clip.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/graphicsNames.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/pathRegion.h"
#include "interp/graphics/scanFill.h"
#include "interp/graphics/stroke.h"
#include "interp/graphics/upathCache.h"

namespace {

// ---- The fill source ----------------------------------------------------------------------

void sourceWalkFloat(void* data, WalkPointProc point, WalkCloseProc close, int wantFixed)
{
    // The same callback serves moves and lines, and the same one closed and open ends, because a
    // fill closes every subpath implicitly. The reader is set up afresh on each call, so the path
    // can be walked more than once.
    auto* r = static_cast<UserPathReader*>(data);
    userPathWalkSetup(r, point, point, close, close, nullptr, nullptr, 1, gstate->flatness, wantFixed, 0, nullptr);
    userPathWalk(r);
}

void sourceWalkFixed(void* data, WalkPointProc point, WalkCloseProc close, int)
{
    // The walk uses the matrix, kind and box that sourceFixedTest left in the reader, so it is
    // valid only after that test answered 1.
    auto* r = static_cast<UserPathReader*>(data);
    userPathWalkSetup(r, point, point, close, close, nullptr, nullptr, 1, gstate->flatness, 1, 0, nullptr);
    userPathWalkFixed(r);
}

int sourceFixedTest(void* data) { return fixedWalkPrepare(static_cast<UserPathReader*>(data)); }

bool hasCurves(const UserPathReader* r)
{
    if (r->flags & kUpEncoded) {
        for (std::uint32_t i = 0; i < r->opsLength; ++i) {
            int op = r->ops[i];
            if (op >= kUpCurveto && op != kUpClosepath)
                return true;
        }
        return false;
    }
    // The cursor is a copy, so looking through the elements does not consume the reader's own
    // source.
    PSObject cursor = r->source;
    while (objectLength(cursor) > 0) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        int op = userPathElementOp(r, e);
        if (op >= kUpCurveto && op <= kUpArct)
            return true;
    }
    return false;
}

// The current path replaced by the user path (bounded by its box).
void appendInterpreted(UserPathReader* r)
{
    // Interpretation comes first because the device box used as the path's bounds is known only
    // afterwards.
    userPathInterpret(r);
    pathBoundsSet(r->deviceBox);
    userPathAppendTo(r, &gstate->path);
}

void strokeCurrentPath(void*) { strokePath(&gstate->path); }

// A pattern colour paints the user path as the current path inside gsave.
void patternPaint(UserPathReader* r, int rule, int stroke, const Matrix* matrix)
{
    // The user path takes the place of the current path only inside the gsave, so the caller's
    // path is back afterwards. The matrix is concatenated once the points are in the path, so it
    // shapes the pen and leaves the points alone.
    withGsave([&] {
        newPath();
        appendInterpreted(r);
        if (matrix)
            ctmConcat(*matrix);
        if (stroke)
            paintWithColour(0, 1, strokeCurrentPath, nullptr);
        else
            paintWithColour(rule, 0, [](void* x) { fillPath(&gstate->path, *static_cast<int*>(x)); }, &rule);
    });
}

bool accumulating() { return (gstate->flags & kGsPathAccumulate) != 0; }

void userPathFill(int rule)
{
    UserPathReader r;
    userPathPop(&r);
    if (colourIsPattern()) {
        patternPaint(&r, rule, 0, nullptr);
        return;
    }
    // The cache is asked before the path is interpreted, which is the work a hit saves. A zero
    // answer falls through to the ordinary fill. While paths are being accumulated the cache is
    // passed over, since fillPath needs the path itself.
    if ((r.flags & kUpBeganUcache) && !accumulating()) {
        r.flags |= kUpFillWanted;
        if (rule)
            r.flags |= kUpEvenOdd;
        if (userPathCachePaint(&r, nullptr))
            return;
    }
    // Nothing can be marked through an empty clip, so the cost of interpreting the path is
    // avoided. Accumulation goes on regardless of the clip.
    if (!accumulating()) {
        regionRecord* clip = clipResultCurrent();
        if (!clip || regionChainEmpty(clip))
            return;
    }
    userPathInterpret(&r);
    if (accumulating()) {
        PathRecord scratch;
        userPathToPath(&r, &scratch);
        fillPath(&scratch, rule);
        pathRelease(&scratch);
        return;
    }
    FloatBox clipBox = clipResultBounds();
    // A relation of 1 ends the fill with nothing painted. A relation of 2, or a clip that is not a
    // rectangle, is passed to paintSinkBegin as a true second argument.
    int relation = bboxRelationFloat(r.deviceBox, clipBox);
    if (relation == 1)
        return;
    bool clipRect = clipIsRectangle();
    PaintSink* sink = paintSinkCurrent();
    paintSinkBegin(sink, relation == 2 || !clipRect);
    sink->clipRelation = relation;
    sink->clipBounds = clipBox;
    if (clipRect)
        sink->core.flags |= kSinkClipIsRect;
    paintSinkSetBounds(sink, r.deviceBox);
    outlineFill(&r, rule, sink, r.deviceBox, upSourcePolygonTest, sourceWalkFloat, sourceFixedTest, sourceWalkFixed);
    paintSinkFlushIfAny(sink);
}

// The path of the reader stroked, the matrix (if any) concatenated for the
// stroke only.
template <typename Body>
void withStrokeMatrix(const Matrix* matrix, Body&& body)
{
    if (!matrix) {
        body();
        return;
    }
    Matrix kept = gstate->ctm;
    ctmConcat(*matrix);
    ErrorFrame frame;
    // The CTM is put back before the error is raised again, so whoever catches it sees the
    // caller's matrix and not the stroke's.
    if (frame.protect(body)) {
        ctmSet(kept);
        frame.reraise();
    }
    ctmSet(kept);
}

// Runs body with a scratch path of the reader's segments, freed afterwards.
template <typename Body>
void withScratchPath(UserPathReader* r, Body&& body)
{
    PathRecord scratch;
    userPathToPath(r, &scratch);
    // The frame need only cover the body, because userPathToPath releases its own record when it
    // fails.
    ErrorFrame frame;
    if (frame.protect([&] { body(&scratch); })) {
        pathRelease(&scratch);
        frame.reraise();
    }
    pathRelease(&scratch);
}

// The user path and the optional matrix operand.
bool popStrokeOperands(UserPathReader* r, Matrix* matrix)
{
    // The matrix lies above the user path on the stack, so it is tested for and popped first. When
    // the answer is false the matrix is left unset, and callers pass a null pointer in its place.
    bool withMatrix = matrixOperandTest();
    if (withMatrix)
        popMatrixOperand(matrix);
    userPathPop(r);
    return withMatrix;
}

// A region that may belong to the cache as a region of the caller's own:
// copied, and the loan ended.  Null (with the loan ended) when the copy
// cannot be had.
regionRecord* ownRegion(UserPathReader* r, regionRecord* region)
{
    // An uncached result already belongs to the caller and has no loan to end.
    if (!region || (r->flags & kUpUncachedResult))
        return region;
    regionRecord* copy = nullptr;
    ErrorFrame frame;
    // The copy must be made before the loan ends, as the cache may then drop its region. A failed
    // copy is not an error for the operator: the error is cleared and the caller goes on without a
    // region.
    if (frame.protect([&] { copy = regionCopyOrFail(region); })) {
        upCacheRelease();
        interpSetError(0);
        return nullptr;
    }
    upCacheRelease();
    return copy;
}

// ---- upath ---------------------------------------------------------------------------------

struct UpathBuild {
    // A tally in the counting walk and the next free index in the writing walk. Both walks must
    // add the same amounts, or the array would be left short or overrun.
    std::uint32_t count;
    // Null selects the counting walk; otherwise it points at the array's elements.
    PSObject* out;
    // Takes the path's device points back to user space under the current CTM.
    Matrix inverse;
};

// The coordinates arrive as the bit patterns of floats. The transform and the finite check are
// left to the writing walk, as counting needs only the two elements each point takes.
void upathPoint(UpathBuild* b, std::uint32_t x, std::uint32_t y)
{
    if (!b->out) {
        b->count += 2;
        return;
    }
    FloatPoint p;
    matrixTransformPoint(std::bit_cast<float>(x), std::bit_cast<float>(y), b->inverse, &p);
    requireFinitePoint(p);
    b->out[b->count++] = makeReal(p.x);
    b->out[b->count++] = makeReal(p.y);
}

void upathOperator(UpathBuild* b, GraphicsNameIndex name)
{
    if (b->out) {
        PSObject o = graphicsName(name);
        // Without the executable attribute the name would be pushed as a literal when the array is
        // run, not carried out.
        o.attr |= kAttrExecutable;
        b->out[b->count] = o;
    }
    b->count += 1;
}

void upathMove(std::uint32_t x, std::uint32_t y, void* c)
{
    auto* b = static_cast<UpathBuild*>(c);
    upathPoint(b, x, y);
    upathOperator(b, kGraphicsNameMoveto);
}

void upathLine(std::uint32_t x, std::uint32_t y, void* c)
{
    auto* b = static_cast<UpathBuild*>(c);
    upathPoint(b, x, y);
    upathOperator(b, kGraphicsNameLineto);
}

void upathCurve(const std::uint32_t* p, void* c)
{
    auto* b = static_cast<UpathBuild*>(c);
    for (int i = 0; i < 3; ++i)
        upathPoint(b, p[2 * i], p[2 * i + 1]);
    upathOperator(b, kGraphicsNameCurveto);
}

void upathClose(void* c) { upathOperator(static_cast<UpathBuild*>(c), kGraphicsNameClosepath); }

} // namespace

// Answers 1 when the path looks busy enough for its height. An array of 40 elements gives n = 20
// and v = 16, so heights up to 64 * 16 + 700 = 1724 pass. One of 6 elements gives v = -1 and a
// limit of 636, which is why the arithmetic is signed.
int upSourcePolygonTest(void* data, int strict)
{
    auto* r = static_cast<UserPathReader*>(data);
    std::int32_t n = (r->flags & kUpEncoded) ? std::int32_t(r->numberReader.count) / 4
                                             : (std::int32_t(objectLength(r->source)) - 0) / 2;
    std::int32_t v = n - 4;
    const FloatBox& b = r->deviceBox;
    if (b.xmax >= 32767.0f || b.ymax >= 32767.0f)
        return 0;
    std::int32_t h = std::int32_t(b.ymax) - std::int32_t(b.ymin);
    if (h > 64 * v + 700)
        return 0;
    // With 20 elements v is 6, so a strict test passes at once below a height of 100. Otherwise
    // the answer rests on hasCurves, which is left until last because it may scan the whole path.
    if (strict == 0 || v >= 13 || (h < 100 && v >= 5))
        return 1;
    return hasCurves(r) ? 1 : 0;
}

void userPathToPath(UserPathReader* r, PathRecord* out)
{
    pathRecordInit(out);
    ErrorFrame frame;
    // On failure the half-built record is released here, so the caller has nothing to free.
    if (frame.protect([&] { userPathAppendTo(r, out); })) {
        pathRelease(out);
        frame.reraise();
    }
}

regionRecord* userPathFillRegion(UserPathReader* r, int rule)
{
    return outlineToRegion(r, rule, r->deviceBox, upSourcePolygonTest, sourceWalkFloat, sourceFixedTest,
                           sourceWalkFixed);
}

regionRecord* userPathStrokeRegion(UserPathReader* r, const Matrix* matrix)
{
    regionRecord* region = nullptr;
    // The points are already in device space when the matrix is concatenated, so it affects the
    // line's shape and not its course.
    withScratchPath(r, [&](PathRecord* path) {
        withStrokeMatrix(matrix, [&] { region = strokeRegionMake(path); });
    });
    return region;
}

int userPathAppend(UserPathReader* copy, int attachRegion)
{
    PathRecord* path = &gstate->path;
    // A region attached to the current path describes it without the new segments, so it has to go
    // before they are appended.
    pathRegionRelease(path);
    UserPathReader r;
    userPathPop(&r);
    // This must be decided before the append fills the path. The cached region covers the user
    // path alone, so it matches the current path only if that was empty.
    bool cacheable = (r.flags & kUpBeganUcache) && pathIsEmpty(path);
    if (copy)
        *copy = r;
    // The cache look-up below needs the reader as it was popped, and appendInterpreted works
    // through r.
    UserPathReader kept = r;
    appendInterpreted(&r);
    if (attachRegion && cacheable) {
        kept.flags |= kUpFillWanted;
        // The attached region is the nonzero winding fill, so the even-odd flag is cleared. If no
        // region can be had, the append still stands and the path merely goes without one.
        kept.flags &= ~kUpEvenOdd;
        regionRecord* region = ownRegion(&kept, userPathCachedRegion(&kept, nullptr));
        if (region) {
            ErrorFrame frame;
            if (frame.protect([&] { pathRegionAttach(path, region, 0); }))
                interpSetError(0); // the region went with the failure
        }
    }
    return cacheable ? 1 : 0;
}

void uappendOp() { userPathAppend(nullptr, 1); }

void ufillOp() { userPathFill(0); }

void ueofillOp() { userPathFill(1); }

void ustrokeOp()
{
    UserPathReader r;
    Matrix m;
    bool withMatrix = popStrokeOperands(&r, &m);
    const Matrix* matrix = withMatrix ? &m : nullptr;
    if (colourIsPattern()) {
        patternPaint(&r, 0, 1, matrix);
        return;
    }
    if ((r.flags & kUpBeganUcache) && !accumulating()) {
        // With both flags clear the cache is asked for a painted stroke; a fill sets the first and
        // ustrokepath the second.
        r.flags &= ~(kUpFillWanted | kUpOutlineOnly);
        if (userPathCachePaint(&r, matrix))
            return;
    }
    if (!accumulating()) {
        regionRecord* clip = clipResultCurrent();
        if (!clip || regionChainEmpty(clip))
            return;
    }
    userPathInterpret(&r);
    withScratchPath(&r, [&](PathRecord* path) { withStrokeMatrix(matrix, [&] { strokePath(path); }); });
}

void ustrokepathOp()
{
    Matrix m;
    bool withMatrix = matrixOperandTest();
    if (withMatrix)
        popMatrixOperand(&m);
    const Matrix* matrix = withMatrix ? &m : nullptr;
    // Emptying the path first means that userPathAppend's cacheable answer depends only on whether
    // the user path began with ucache.
    newPath();
    UserPathReader copy;
    int cacheable = userPathAppend(&copy, 0);
    if (pathIsEmpty(&gstate->path))
        return;
    regionRecord* region = nullptr;
    if (cacheable) {
        copy.flags &= ~kUpFillWanted;
        copy.flags |= kUpOutlineOnly;
        region = ownRegion(&copy, userPathCachedRegion(&copy, matrix));
    }
    // The outline comes with the cached region, when there is one.
    withStrokeMatrix(matrix, [&] { strokepathReplace(region); });
}

void upathOp()
{
    bool withUcache = opStackPopBool();
    PathRecord* path = &gstate->path;
    currentPointRequire();
    if (path->flags & kPathProtected)
        raiseInvalidAccessAlways();
    UpathBuild b{};
    matrixInvert(gstate->ctm, &b.inverse);
    // The path is brought to segment form before its store is fetched, and the same store serves
    // both walks.
    pathToSegments(path);
    const SegmentStore* store = pathStoreOf(path);
    // Five elements are the four box numbers and setbbox. With ucache, a path of one moveto, two
    // linetos and a closepath counts 6 + 3 + 3 + 3 + 1 = 16.
    b.count = 5 + (withUcache ? 1 : 0);
    pathWalk(store, 0, nullptr, nullptr, upathMove, upathLine, upathCurve, upathClose, nullptr, &b, nullptr, 0);
    // The limit is tested between the walks, before any array is allocated.
    if (b.count > kUpathMaxElements)
        raiseLimitCheck();
    std::uint32_t total = b.count;
    // The box first (pathbbox's answer), then the array.
    pathbboxOp();
    float box[4];
    // pathbbox leaves its upper right y on top, so popping from index 3 down restores the order
    // that setbbox expects.
    for (int i = 3; i >= 0; --i)
        opStackPopNumber(&box[i]);
    PSObject array;
    vmAllocArray(total, &array);
    array.attr |= kAttrExecutable;
    b.out = arenaAt<PSObject>(array.value);
    // The count restarts as a write index and must end at the total the array was allocated with.
    b.count = 0;
    if (withUcache)
        upathOperator(&b, kGraphicsNameUcache);
    for (float v : box)
        b.out[b.count++] = makeReal(v);
    upathOperator(&b, kGraphicsNameSetbbox);
    pathWalk(store, 0, nullptr, nullptr, upathMove, upathLine, upathCurve, upathClose, nullptr, &b, nullptr, 0);
    opStackPush(array);
}
