/*
 * Reads a user path operand and drives its segments in device space. userPathPop takes the operand
 * and decides between the array and encoded forms; userPathInterpret then fixes the matrix and box
 * and leaves the reader just past setbbox, which the walks rely on. From there userPathRun decodes
 * operators and hands them to callbacks: userPathWalk sends them through dispatch either to client
 * procedures, after userPathWalkSetup, or into a path, through userPathAppendTo. The state field
 * carries the subpath rules, and start and current hold the device points that relative operators
 * and closepath work from.
 */
#include "interp/graphics/userPath.h"

#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/arcs.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/graphicsNames.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/pathOps.h"

// Indexed by UserPathOp, so the order must follow that enum. Both decoders check operand counts
// against it, and no entry may exceed 6, the size of their operand buffers.
const std::uint8_t UserPathOperandCount[kUpOpCount] = {4, 2, 2, 2, 2, 6, 6, 5, 5, 5, 0, 0};

namespace {

// In UserPathOp order too: userPathElementOp returns the index of the matching name as the
// operator code.
constexpr GraphicsNameIndex kOpNames[kUpOpCount] = {
    kGraphicsNameSetbbox, kGraphicsNameMoveto,   kGraphicsNameRmoveto, kGraphicsNameLineto,
    kGraphicsNameRlineto, kGraphicsNameCurveto,  kGraphicsNameRcurveto, kGraphicsNameArc,
    kGraphicsNameArcn,    kGraphicsNameArct,     kGraphicsNameClosepath, kGraphicsNameUcache,
};

bool isArrayType(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeArray || t == kTypePackedArray;
}

bool isNumberType(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeInteger || t == kTypeReal;
}

float numberOf(const PSObject& o)
{
    return objectType(o) == kTypeInteger ? float(objectInt(o)) : objectReal(o);
}

// Steps a copy of the array object from its front, so the caller's object keeps its position and
// packed arrays are read the same way as plain ones.
PSObject elementAt(const PSObject& array, std::uint32_t index)
{
    PSObject cursor = array, e = NullObject;
    for (std::uint32_t i = 0; i <= index; ++i)
        compositeNextElement(&cursor, &e);
    return e;
}

// A point handed to a segment procedure, as 16.16 or float bits.
void deliver(const UserPathReader* r, WalkPointProc proc, FloatPoint p)
{
    // The procedures take plain 32-bit words in both cases, so a client must read them in the form
    // it chose through fixedOutput in userPathWalkSetup.
    if (r->flags & kUpFixedOutput) {
        FixedPoint f;
        pointToFixed(p.x, p.y, &f);
        proc(fixedBits(f.x), fixedBits(f.y), r->client);
    } else {
        proc(floatBits(p.x), floatBits(p.y), r->client);
    }
}

// A relative point is the operand's delta transform added to current. Since current changes only
// after a whole segment, all three points of an rcurveto are offsets from the same place: from
// (10, 10) under an identity matrix, 1 0 2 0 3 0 gives x values 11, 12 and 13.
FloatPoint mapPoint(const UserPathReader* r, float x, float y, bool absolute)
{
    FloatPoint p;
    if (absolute)
        matrixTransformPoint(x, y, r->matrix, &p);
    else
        matrixDeltaTransformCombine(x, y, r->matrix, r->current.x, r->current.y, &p);
    return p;
}

bool appending(const UserPathReader* r) { return r->state == kUpStateAppend; }

// In append mode a drawing segment needs a moveto, or an arc, from this user path itself; a
// current point already in the target does not satisfy it.
void requireAppendMove(const UserPathReader* r)
{
    if (!(r->flags & kUpHasMoveto))
        raiseTypeCheck();
}

// Flattens the curve from current to p3, so it must run before the caller advances current. The
// fixed branch may be taken with float output as well, since the flattening record carries the
// output form separately.
void flattenFrom(UserPathReader* r, FloatPoint p1, FloatPoint p2, FloatPoint p3)
{
    if (r->flags & kUpFixedFlatten) {
        const FloatPoint p[4] = {r->current, p1, p2, p3};
        Fixed q[8];
        for (int i = 0; i < 4; ++i) {
            FixedPoint f;
            pointToFixed(p[i].x, p[i].y, &f);
            q[2 * i] = f.x;
            q[2 * i + 1] = f.y;
        }
        upFlattenFixed(r, q);
        return;
    }
    if (r->curveBracket)
        r->curveBracket(1, r->client);
    FlattenRecord f = flattenRecordOf(r);
    flattenCurveFloat(r->current.x, r->current.y, p1.x, p1.y, p2.x, p2.y, p3.x, p3.y, &f);
    if (r->curveBracket)
        r->curveBracket(0, r->client);
}

// A pending moveto becomes a delivered one before the first drawing segment.
void openSubpath(UserPathReader* r)
{
    // A painting walk that begins with a drawing segment ends here with typecheck.
    if (r->state == kUpStateNone)
        raiseTypeCheck();
    if (r->state == kUpStatePending) {
        deliver(r, r->moveto, r->start);
        r->state = kUpStateOpen;
    }
}

void lineToDevice(UserPathReader* r, FloatPoint p)
{
    if (appending(r)) {
        requireAppendMove(r);
        pathLineToDevice(p.x, p.y, r->target);
    } else {
        openSubpath(r);
        deliver(r, r->lineto, p);
    }
    // Updated last, because a curve or arc that follows starts from this point.
    r->current = p;
}

void curveToDevice(UserPathReader* r, FloatPoint p1, FloatPoint p2, FloatPoint p3)
{
    if (appending(r)) {
        requireAppendMove(r);
        pathCurveToDevice(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y, r->target);
    } else {
        openSubpath(r);
        flattenFrom(r, p1, p2, p3);
    }
    r->current = p3;
}

// Closes the subpath and returns current to its start. With no current point it does nothing.
void upClosePath(UserPathReader* r)
{
    switch (r->state) {
    case kUpStateNone:
        return;
    case kUpStateAppend:
        requireAppendMove(r);
        pathClose(r->target);
        break;
    // Closing a lone moveto still needs the point delivered first, so that the client sees a
    // subpath to close. The state stays pending at the same start.
    case kUpStatePending:
        deliver(r, r->moveto, r->start);
        r->closepath(r->client);
        break;
    default:
        r->closepath(r->client);
        // Drawing may go on after closepath without a moveto. Marking the start as pending makes
        // openSubpath deliver it again as the first point of the next subpath.
        r->state = kUpStatePending;
        break;
    }
    r->current = r->start;
}

// Finishes a painting walk. A pending point, whether from a last moveto or left by a closepath, is
// delivered unless the client asked to drop it; an open subpath is reported through endOpen.
// Append mode needs neither and only has its state reset.
void upEnd(UserPathReader* r)
{
    if (r->state == kUpStatePending && !(r->flags & kUpDropTrailingMove))
        deliver(r, r->moveto, r->start);
    else if (r->state == kUpStateOpen)
        r->endOpen(r->client);
    r->state = kUpStateNone;
}

// ---- Arcs -------------------------------------------------------------------------------

int arcStartTest(void* data)
{
    auto* r = static_cast<UserPathReader*>(data);
    if (appending(r)) {
        r->flags |= kUpHasMoveto;
        return pathIsEmpty(r->target) ? 1 : 0;
    }
    return r->state == kUpStateNone ? 1 : 0;
}

void arcMoveTo(float x, float y, void* data)
{
    upMoveToDevice(static_cast<UserPathReader*>(data), FloatPoint{x, y});
}

void arcLineTo(float x, float y, void* data)
{
    auto* r = static_cast<UserPathReader*>(data);
    upRequireInBox(r, FloatPoint{x, y});
    lineToDevice(r, FloatPoint{x, y});
}

// All three control points are tested before any output, so a curve that leaves the box adds
// nothing.
void arcCurveTo(float x1, float y1, float x2, float y2, float x3, float y3, void* data)
{
    auto* r = static_cast<UserPathReader*>(data);
    const FloatPoint p[3] = {{x1, y1}, {x2, y2}, {x3, y3}};
    for (const FloatPoint& q : p)
        upRequireInBox(r, q);
    curveToDevice(r, p[0], p[1], p[2]);
}

const ArcPathProcs kArcProcs{arcStartTest, arcMoveTo, arcLineTo, arcCurveTo};

// ---- The float walk -----------------------------------------------------------------------

void dispatch(UserPathReader* r, int op, const UserPathOperand* o)
{
    float a[6];
    for (int i = 0; i < UserPathOperandCount[op]; ++i)
        a[i] = o[i].real;
    switch (op) {
    case kUpMoveto:
    case kUpRmoveto:
        upMoveToDevice(r, mapPoint(r, a[0], a[1], op == kUpMoveto));
        return;
    case kUpLineto:
    case kUpRlineto: {
        FloatPoint p = mapPoint(r, a[0], a[1], op == kUpLineto);
        upRequireInBox(r, p);
        lineToDevice(r, p);
        return;
    }
    case kUpCurveto:
    case kUpRcurveto: {
        bool absolute = op == kUpCurveto;
        FloatPoint p[3];
        for (int i = 0; i < 3; ++i) {
            p[i] = mapPoint(r, a[2 * i], a[2 * i + 1], absolute);
            upRequireInBox(r, p[i]);
        }
        curveToDevice(r, p[0], p[1], p[2]);
        return;
    }
    default:
        upArcRun(r, op, a);
        return;
    }
}

// Widens to 64 bits before scaling, so the product cannot overflow. For example 40000 becomes
// 2621440000, which exceeds 0x7FFFFFFF and is clamped to it.
Fixed saturatedFixed(std::int32_t v)
{
    std::int64_t f = std::int64_t(v) * 65536;
    return Fixed(f > 0x7FFFFFFF ? 0x7FFFFFFF : f < kSaturateLow ? kSaturateLow : f);
}

// Collects numbers until an operator arrives, then requires exactly that operator's operand count.
// It works on a copy of source, which lets the same path be walked again. An empty remainder, a
// path of just its box, is valid and delivers nothing.
void arrayRun(UserPathReader* r, UserPathSegmentProc segment, UserPathCloseProc close)
{
    PSObject cursor = r->source;
    if (objectLength(cursor) == 0)
        return;
    // A plain array can be indexed, so one that ends in something other than a name or operator is
    // refused before any segment is delivered. For a packed array, leftover numbers are found
    // after the loop instead.
    if (!(r->flags & kUpPacked) &&
        userPathElementOp(r, arenaAt<PSObject>(cursor.value)[objectLength(cursor) - 1]) < 0)
        raiseTypeCheck();
    UserPathOperand a[6];
    int n = 0;
    while (objectLength(cursor) > 0) {
        PSObject e;
        compositeNextElement(&cursor, &e);
        int t = objectType(e);
        if (t == kTypeInteger || t == kTypeReal) {
            if (n == 6)
                raiseTypeCheck();
            a[n].real = numberOf(e);
            a[n].fixed = t == kTypeInteger ? saturatedFixed(objectInt(e)) : pflttofix(objectReal(e));
            ++n;
            continue;
        }
        int op = userPathElementOp(r, e);
        // This also refuses a second setbbox or a ucache after the box.
        if (op < 0 || op >= kUpOpCount || op == kUpSetbbox || op == kUpUcache || UserPathOperandCount[op] != n)
            raiseTypeCheck();
        if (op == kUpClosepath)
            close(r);
        else
            segment(r, op, a);
        n = 0;
    }
    if (n > 0)
        raiseTypeCheck();
}

// The number reader, operator pointer and length are local copies, so the reader stays just past
// the box for another walk. Number fetches are not bounded here: userPathInterpret has already
// matched the operand total to the count of numbers.
void encodedRun(UserPathReader* r, UserPathSegmentProc segment, UserPathCloseProc close, int fixedNumbers)
{
    NumArrayReader numbers = r->numberReader;
    const std::uint8_t* ops = r->ops;
    std::uint32_t left = r->opsLength;
    while (left > 0) {
        int op = *ops++;
        --left;
        int repeat = 1;
        // Byte 35 followed by 3, for instance, runs lineto three times, each with two fresh
        // operands. The byte after a repeat is taken as an operator, so two repeats in a row fail
        // the test below.
        if (op > kUpRepeatBase) {
            repeat = op - kUpRepeatBase;
            if (left == 0)
                raiseTypeCheck();
            op = *ops++;
            --left;
        }
        if (op == kUpClosepath) {
            close(r);
            continue;
        }
        // Codes from closepath upward that get here are ucache, a bare 32 or a repeat byte after a
        // repeat, or unknown operators.
        if (op == kUpSetbbox || op >= kUpClosepath)
            raiseTypeCheck();
        for (int k = 0; k < repeat; ++k) {
            UserPathOperand a[6];
            for (int i = 0; i < UserPathOperandCount[op]; ++i) {
                // The form fetched from the data is the primary one and the other is converted
                // from it, so fixedNumbers decides which arithmetic sees the number first.
                if (fixedNumbers) {
                    a[i].fixed = numbers.fetchFixed(&numbers);
                    fixedToFloat(a[i].fixed, &a[i].real);
                } else {
                    numbers.fetchReal(&numbers, &a[i].real);
                    a[i].fixed = pflttofix(a[i].real);
                }
            }
            segment(r, op, a);
        }
    }
}

// The operands an operator string consumes; typecheck for a malformed one.
std::uint32_t encodedOperandCount(const std::uint8_t* ops, std::uint32_t length)
{
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t repeat = 1;
        int op = ops[i];
        if (op > kUpRepeatBase) {
            repeat = std::uint32_t(op - kUpRepeatBase);
            if (++i >= length)
                raiseTypeCheck();
            op = ops[i];
        }
        if (op >= kUpOpCount)
            raiseTypeCheck();
        total += repeat * UserPathOperandCount[op];
    }
    return total;
}

void namesLoad(UserPathReader* r)
{
    for (int i = 0; i < kUpOpCount; ++i)
        r->names[i] = graphicsName(kOpNames[i]).value;
}

} // namespace

// Built anew for each curve, so the depth budget starts full every time.
FlattenRecord flattenRecordOf(const UserPathReader* r)
{
    FlattenRecord f{};
    f.depth = kFlattenDepth;
    f.flatness = r->flatness;
    f.flatnessFixed = r->flatnessFixed;
    f.lineto = r->lineto;
    f.client = r->client;
    f.fixedOutput = (r->flags & kUpFixedOutput) ? 1 : 0;
    std::memcpy(f.guard, r->words, sizeof f.guard);
    return f;
}

void upFlattenFixed(UserPathReader* r, const Fixed* q)
{
    if (r->curveBracket)
        r->curveBracket(1, r->client);
    FlattenRecord f = flattenRecordOf(r);
    flattenCurveFixed(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], &f, (r->flags & kUpGuardBox) ? 0 : 1);
    if (r->curveBracket)
        r->curveBracket(0, r->client);
}

int userPathElementOp(const UserPathReader* r, const PSObject& e)
{
    std::uint32_t record;
    int t = objectType(e);
    if (t == kTypeName)
        record = e.value;
    else if (t == kTypeOperator)
        record = operatorSetNameOf(objectLength(e));
    else
        return -1;
    // A zero record never matches, which keeps an operator without a name from being taken for a
    // path operator.
    for (int i = 0; i < kUpOpCount; ++i)
        if (record != 0 && record == r->names[i])
            return i;
    return kUpOpCount;
}

// Clears the reader, pops the operand and finds its form. The first type and access checks run
// before the pop, so those errors leave the operand on the stack. A leading ucache is skipped and
// remembered in kUpBeganUcache; something must follow it.
void userPathPop(UserPathReader* r)
{
    std::memset(r, 0, sizeof *r);
    opStackNeed(1);
    PSObject o;
    opStackTop(&o);
    if (!isArrayType(o))
        raiseTypeCheck();
    if (!objectReadable(o))
        raiseInvalidAccess();
    opStackPop(&o);
    // Must come before the first userPathElementOp call below, which compares against these
    // records.
    namesLoad(r);
    r->operand = o;
    r->source = o;
    r->target = &gstate->path;
    if (objectType(o) == kTypePackedArray)
        r->flags |= kUpPacked;
    // Encoded: operand data and a non-empty operator string.
    if (objectLength(o) == 2) {
        PSObject data = elementAt(o, 0), ops = elementAt(o, 1);
        int dt = objectType(data);
        if ((dt == kTypeString || isArrayType(data)) && objectType(ops) == kTypeString && objectLength(ops) > 0) {
            if (!objectReadable(data) || !objectReadable(ops))
                raiseInvalidAccess();
            r->flags |= kUpEncoded;
            r->numbers = data;
            numArrayReaderInit(data, &r->numberReader);
            // The box alone takes four numbers.
            if (r->numberReader.count < 4)
                raiseTypeCheck();
            // Points into the string itself rather than at a copy, so the string has to stay in
            // place while the reader is in use.
            r->ops = arenaAt<std::uint8_t>(ops.value);
            r->opsLength = std::uint16_t(objectLength(ops));
        }
    }
    if (r->flags & kUpEncoded) {
        if (r->ops[0] == kUpUcache) {
            r->flags |= kUpBeganUcache;
            r->ops += 1;
            r->opsLength -= 1;
            if (r->opsLength == 0)
                raiseTypeCheck();
        }
    } else {
        if (objectLength(o) == 0)
            raiseTypeCheck();
        if (userPathElementOp(r, elementAt(o, 0)) == kUpUcache) {
            PSObject skipped;
            compositeNextElement(&r->source, &skipped);
            r->flags |= kUpBeganUcache;
            if (objectLength(r->source) == 0)
                raiseTypeCheck();
        }
    }
    r->state = kUpStateNone;
    r->flatness = 0.0f;
}

// Runs once per popped path, as it consumes the box from source or from the number reader and
// operator string. A later setbbox is then an error in either decoder.
void userPathInterpret(UserPathReader* r)
{
    r->matrix = gstate->ctm;
    // Rounds to the nearest unit with halves going up: 10.5 becomes 11 and -2.5 becomes -2.
    r->matrix.tx = float(std::floor(double(r->matrix.tx) + 0.5));
    r->matrix.ty = float(std::floor(double(r->matrix.ty) + 0.5));
    float b[4];
    if (r->flags & kUpEncoded) {
        // Checked before the first fetch, so neither the box nor the later walk reads beyond the
        // data.
        if (encodedOperandCount(r->ops, r->opsLength) != r->numberReader.count)
            raiseTypeCheck();
        if (r->ops[0] != kUpSetbbox)
            raiseTypeCheck();
        for (float& v : b)
            r->numberReader.fetchReal(&r->numberReader, &v);
        r->ops += 1;
        r->opsLength -= 1;
    } else {
        // Four numbers and setbbox are the least a path can hold.
        if (objectLength(r->source) < 5)
            raiseTypeCheck();
        for (float& v : b) {
            PSObject e;
            compositeNextElement(&r->source, &e);
            if (!isNumberType(e))
                raiseTypeCheck();
            v = numberOf(e);
        }
        PSObject e;
        compositeNextElement(&r->source, &e);
        if (userPathElementOp(r, e) != kUpSetbbox)
            raiseTypeCheck();
    }
    r->userBox = FloatBox{b[0], b[1], b[2], b[3]};
    userPathBBoxMap(r->matrix, r->userBox, &r->deviceBox);
}

FloatPoint userPathBasePoint(const UserPathReader* r)
{
    if (!pathIsEmpty(&gstate->path))
        return gstate->currentPoint;
    return FloatPoint{r->matrix.tx, r->matrix.ty};
}

// Prepares a painting walk and replaces the mode flags of any earlier one; the flags userPathPop
// set are kept. Call it before each painting walk: upEnd resets the state but leaves current at
// the last point, from which a leading rmoveto would otherwise start.
void userPathWalkSetup(UserPathReader* r, WalkPointProc moveto, WalkPointProc lineto, WalkCloseProc closepath,
                       WalkCloseProc endOpen, WalkBracketProc curveBracket, void* client, int dropTrailingMove,
                       float flatness, int fixedOutput, int guardBox, const Fixed* words)
{
    r->state = kUpStateNone;
    r->flatness = flatness;
    r->flatnessFixed = pflttofix(flatness);
    r->moveto = moveto;
    r->lineto = lineto;
    r->closepath = closepath;
    r->endOpen = endOpen;
    r->curveBracket = curveBracket;
    r->client = client;
    r->flags &= ~(kUpDropTrailingMove | kUpFixedOutput | kUpFixedFlatten | kUpGuardBox);
    if (dropTrailingMove)
        r->flags |= kUpDropTrailingMove;
    if (fixedOutput)
        r->flags |= kUpFixedOutput;
    if (guardBox)
        r->flags |= kUpGuardBox;
    if (words)
        std::memcpy(r->words, words, sizeof r->words);
    const float lim = kFixedCoordinateLimit;
    const FloatBox& b = r->deviceBox;
    // Points are held to the device box, so a box within the coordinate limit means curve points
    // can be converted to 16.16 for flattening. A client that wants fixed output gets the fixed
    // flattener whatever the box.
    if (fixedOutput || (b.xmin >= -lim && b.ymin >= -lim && b.xmax <= lim && b.ymax <= lim))
        r->flags |= kUpFixedFlatten;
    r->current = userPathBasePoint(r);
    r->start = r->current;
}

// fixedNumbers matters to encoded paths alone; arrayRun derives both forms straight from each
// element.
void userPathRun(UserPathReader* r, UserPathSegmentProc segment, UserPathCloseProc close, int fixedNumbers)
{
    if (r->flags & kUpEncoded)
        encodedRun(r, segment, close, fixedNumbers);
    else
        arrayRun(r, segment, close);
}

void userPathWalk(UserPathReader* r)
{
    userPathRun(r, dispatch, upClosePath, 0);
    upEnd(r);
}

void userPathAppendTo(UserPathReader* r, PathRecord* path)
{
    r->target = path;
    r->state = kUpStateAppend;
    // The flag may be left from an earlier append, and this path must supply its own moveto.
    r->flags &= ~kUpHasMoveto;
    // A leading relative operator starts where painting would.
    r->current = userPathBasePoint(r);
    r->start = r->current;
    userPathWalk(r);
}

void upRequireInBox(const UserPathReader* r, FloatPoint p)
{
    const FloatBox& b = r->deviceBox;
    // Written as a negated conjunction so that a NaN coordinate, which fails each comparison,
    // raises rangecheck too. Points on the edge are accepted.
    if (!(p.x >= b.xmin && p.x <= b.xmax && p.y >= b.ymin && p.y <= b.ymax))
        raiseRangeCheck();
}

// When painting, the move is only recorded as pending, so of several movetos in a row the client
// receives the last one. An open subpath is ended first, without being closed.
void upMoveToDevice(UserPathReader* r, FloatPoint p)
{
    switch (r->state) {
    case kUpStateAppend:
        r->flags |= kUpHasMoveto;
        pathMoveToDevice(p.x, p.y, r->target);
        break;
    case kUpStateOpen:
        r->endOpen(r->client);
        r->state = kUpStatePending;
        break;
    default:
        r->state = kUpStatePending;
        break;
    }
    r->start = r->current = p;
    upRequireInBox(r, p);
}

// The builders take user-space operands and return device points through kArcProcs, which apply
// the box test and subpath rules.
void upArcRun(UserPathReader* r, int op, const float* a)
{
    if (op != kUpArct) {
        arcBuild(a[0], a[1], double(a[2]), double(a[3]), double(a[4]), op == kUpArc ? 1 : 0, kArcProcs, r->matrix,
                 r);
        return;
    }
    FloatPoint p0;
    // An arct needs its starting point in user space. When appending to the current path, that is
    // the graphics state's current point taken back through the CTM; otherwise it is the reader's
    // own point taken back through the rounded matrix, and there must be one.
    if (appending(r) && r->target == &gstate->path) {
        currentPointRequire();
        ctmInverseTransform(gstate->currentPoint.x, gstate->currentPoint.y, &p0);
    } else {
        if (r->state == kUpStateNone || (appending(r) && !(r->flags & kUpHasMoveto)))
            raiseTypeCheck();
        matrixInverseTransform(r->current.x, r->current.y, r->matrix, &p0);
    }
    FloatPoint t1, t2;
    arcToBuild(p0.x, p0.y, a[0], a[1], a[2], a[3], a[4], &t1, &t2, kArcProcs, r->matrix, r);
}

// Call it after userPathInterpret, when source no longer holds the box and exactly six elements
// remain: 10 20 moveto 5 0 rlineto gives (10, 20) and (15, 20) under an identity CTM. The points
// use the CTM's exact translation, not the rounded one, and are not tested against the box.
bool userPathSingleLine(const UserPathReader* r, FloatPoint* p0, FloatPoint* p1)
{
    if ((r->flags & kUpEncoded) || objectLength(r->source) != 6)
        return false;
    PSObject cursor = r->source, e[6];
    for (PSObject& x : e)
        compositeNextElement(&cursor, &x);
    if (!isNumberType(e[0]) || !isNumberType(e[1]) || !isNumberType(e[3]) || !isNumberType(e[4]))
        return false;
    int last = userPathElementOp(r, e[5]);
    if (userPathElementOp(r, e[2]) != kUpMoveto || (last != kUpLineto && last != kUpRlineto))
        return false;
    ctmTransform(numberOf(e[0]), numberOf(e[1]), p0);
    if (last == kUpLineto)
        ctmTransform(numberOf(e[3]), numberOf(e[4]), p1);
    else
        matrixDeltaTransformCombine(numberOf(e[3]), numberOf(e[4]), gstate->ctm, p0->x, p0->y, p1);
    return true;
}
