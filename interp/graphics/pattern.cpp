/*
 * Implements makepattern and setpattern and keeps the list of live pattern instances.
 * makepatternOp copies the dictionary, fits the pattern matrix to whole device steps, and stores a
 * two-element Implementation array in the copy: a handle to the C++ instance and a gstate object
 * holding pattern space. Other code gets from a pattern dictionary to its instance or gstate
 * through that array, and a handle that no longer names a live instance is refused. Instances live
 * outside VM, so the restore hook and patternInstancesDrop must unlink and free them when their
 * dictionaries go.
 */
#include "interp/graphics/pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "interp/colour/colour.h"
#include "interp/colour/colourSpace.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/pathOps.h"
#include "interp/graphics/patternCache.h"
#include "interp/graphics/patternPaint.h"

namespace {

// Singly linked through next, newest first. An instance is linked only once makepatternOp has
// finished building it.
PatternInstance* instanceList = nullptr;

// Instances are named by handles (slot index and generation), never by
// their addresses: a job can write any integer into Implementation.
struct HandleSlot {
    PatternInstance* instance;
    // Kept when the slot is emptied and raised at the next use, so an old handle to a reused slot
    // does not match.
    std::uint16_t generation;
};
HandleSlot* handleSlots = nullptr;
std::uint32_t handleCapacity = 0;

// Takes the first empty slot, doubling the table when there is none. The index has 15 bits, hence
// the limit of 0x8000 slots, and the generation 16, so a handle fits a positive 32-bit integer:
// slot 2 in generation 1 gives 32770.
std::uint32_t handleTake(PatternInstance* instance)
{
    std::uint32_t i = 0;
    while (i < handleCapacity && handleSlots[i].instance)
        ++i;
    if (i == handleCapacity) {
        if (handleCapacity >= 0x8000)
            raiseLimitCheck();
        std::uint32_t grown = handleCapacity ? handleCapacity * 2 : 16;
        auto* slots = static_cast<HandleSlot*>(memCalloc(grown, sizeof(HandleSlot)));
        if (!slots)
            raiseLimitCheck();
        if (handleSlots) {
            std::memcpy(slots, handleSlots, handleCapacity * sizeof(HandleSlot));
            memFree(handleSlots);
        }
        // New slots come zeroed, that is, empty with generation 0, and i still holds the old
        // capacity, which is the first of them.
        handleSlots = slots;
        handleCapacity = grown;
    }
    HandleSlot& s = handleSlots[i];
    s.instance = instance;
    s.generation = std::uint16_t(s.generation + 1);
    // Generation 0 is skipped on wrap-around, so handle 0 never names an instance.
    if (s.generation == 0)
        s.generation = 1;
    return (std::uint32_t(s.generation) << 15) | i;
}

// Takes any integer at all: a bad index, an empty slot and a stale generation all give null. A
// negative integer yields a generation above 16 bits and cannot match.
PatternInstance* handleFind(std::uint32_t handle)
{
    std::uint32_t i = handle & 0x7fff;
    std::uint32_t generation = handle >> 15;
    if (i >= handleCapacity || !handleSlots[i].instance || handleSlots[i].generation != generation)
        return nullptr;
    return handleSlots[i].instance;
}

// A stale or zero handle does nothing, which lets patternInstanceFree run on an instance that
// never got one.
void handleDrop(std::uint32_t handle)
{
    std::uint32_t i = handle & 0x7fff;
    if (i < handleCapacity && handleFind(handle))
        handleSlots[i].instance = nullptr;
}

PSObject key(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    // The names are made literal, as they serve as dictionary keys and as the first element of a
    // colour space array.
    n.attr &= ~kAttrExecutable;
    return n;
}

bool implementationOf(const PSObject& dict, PSObject* out)
{
    return objectType(dict) == kTypeDictionary &&
           dictGetTyped(dict, key("Implementation"), kWantArrayOrPacked, out) && objectLength(*out) == 2;
}

// Halves away from zero.
float roundHalfAway(float v) { return v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f); }
// Away from zero unless already whole.
float roundAway(float v) { return v < 0 ? -std::ceil(-v) : std::ceil(v); }

// Walks by the address of each link, so an entry can be cut out without remembering the one before
// it. After a removal the link already points at the next entry and must not be advanced.
void restoreHook(int phase, const RestoreNotice* notice)
{
    (void)phase;
    for (PatternInstance** link = &instanceList; *link;) {
        PatternInstance* p = *link;
        if (compositeVisit(&p->dictionary, notice)) {
            *link = p->next;
            patternInstanceFree(p);
        } else {
            link = &p->next;
        }
    }
}

} // namespace

// All four corners are needed once the matrix rotates. A unit square turned by 45 degrees sends
// (0,0) and (1,1) to the same x, so those two alone would give a box of no width.
FloatBox boxCornersBounds(float x0, float y0, float x1, float y1, const Matrix& m)
{
    FloatBox box{};
    bool first = true;
    for (float x : {x0, x1})
        for (float y : {y0, y1}) {
            FloatPoint p;
            matrixTransformPoint(x, y, m, &p);
            box.xmin = first ? p.x : std::fmin(box.xmin, p.x);
            box.xmax = first ? p.x : std::fmax(box.xmax, p.x);
            box.ymin = first ? p.y : std::fmin(box.ymin, p.y);
            box.ymax = first ? p.y : std::fmax(box.ymax, p.y);
            first = false;
        }
    return box;
}

// Converting a NaN or an out-of-range value to an integer is undefined in C++, so both cases are
// settled before the cast.
std::int32_t deviceCoordinateClamp(double v)
{
    if (std::isnan(v))
        return 0;
    return std::int32_t(std::clamp(v, -double(kDeviceCoordinateReach), double(kDeviceCoordinateReach)));
}

// The result is ordered x min, x max, y min, y max, unlike the input box. Rounding outwards covers
// partly touched pixels: 10.2 to 20.1 becomes 10 to 21.
void bboxDeviceBox(const float bbox[4], const Matrix& m, std::int32_t out[4])
{
    FloatBox b = boxCornersBounds(bbox[0], bbox[1], bbox[2], bbox[3], m);
    out[0] = deviceCoordinateClamp(std::floor(double(b.xmin)));
    out[1] = deviceCoordinateClamp(std::ceil(double(b.xmax)));
    out[2] = deviceCoordinateClamp(std::floor(double(b.ymin)));
    out[3] = deviceCoordinateClamp(std::ceil(double(b.ymax)));
}

PatternInstance* patternInstanceFromDict(const PSObject& object)
{
    PSObject impl, handle;
    if (!implementationOf(object, &impl))
        raiseTypeCheck();
    arrayGet(impl, 0, &handle);
    PatternInstance* p = objectType(handle) == kTypeInteger ? handleFind(handle.value) : nullptr;
    if (!p)
        raiseTypeCheck();
    return p;
}

// Element 1 of Implementation, with a typecheck when it is missing or not a gstate;
// patternGstateFind gives null in the same cases.
GraphicsState* patternGstateOf(const PSObject& pattern)
{
    PSObject impl, g;
    if (!implementationOf(pattern, &impl))
        raiseTypeCheck();
    arrayGet(impl, 1, &g);
    if (objectFullType(g) != kSubtypeGState)
        raiseTypeCheck();
    return arenaAt<GraphicsState>(g.value);
}

GraphicsState* patternGstateFind(const PSObject& pattern)
{
    PSObject impl, g;
    if (!implementationOf(pattern, &impl))
        return nullptr;
    arrayGet(impl, 1, &g);
    return objectFullType(g) == kSubtypeGState ? arenaAt<GraphicsState>(g.value) : nullptr;
}

PatternInstance* patternInstances() { return instanceList; }

// Does not unlink: the caller must have taken the instance off the list, or not yet put it there.
void patternInstanceFree(PatternInstance* p)
{
    handleDrop(p->handle);
    if (p->xuidValues)
        memFree(p->xuidValues);
    memFree(p);
}

// Also removes the Implementation entry from each dictionary, so that no dictionary keeps a handle
// to a freed instance.
void patternInstancesDrop()
{
    const PSObject implementation = key("Implementation");
    while (PatternInstance* p = instanceList) {
        instanceList = p->next;
        PSObject ignored;
        if (objectType(p->dictionary) == kTypeDictionary && dictLookup(p->dictionary, implementation, &ignored))
            dictUndefNoCheck(p->dictionary, implementation);
        patternInstanceFree(p);
    }
}

void patternModuleInit(int stage)
{
    if (stage != 0)
        return;
    instanceList = nullptr;
    handleSlots = nullptr;
    handleCapacity = 0;
    restoreNotifyRegister(restoreHook, 15);
    // The whole hook table is read, changed in one member and written back, which leaves the other
    // modules' hooks in place.
    VMHooks hooks = vmHooks();
    hooks.patternInstancesDrop = patternInstancesDrop;
    vmHooksSet(hooks);
    patternCacheInit();
    patternPaintInit(stage);
}

// Checks every operand before allocating anything, then builds in two protected steps. Each
// failure path puts the VM space back and frees the instance, and the second also undoes the
// gsSave. The caller's dictionary is not changed; the result is a copy.
void makepatternOp()
{
    Matrix matrix;
    popMatrixOperand(&matrix);
    PSObject dict;
    opStackPop(&dict);
    if (objectType(dict) == kTypeNull) {
        opStackPush(dict);
        return;
    }
    if (objectType(dict) != kTypeDictionary)
        raiseTypeCheck();
    // Called only for its check: a PatternType other than 1 is refused and the value is not
    // needed.
    dictGetIntOrUndefined(dict, key("PatternType"), 1, 1);
    std::int32_t paintType = dictGetIntOrUndefined(dict, key("PaintType"), 1, 2);
    std::int32_t tilingType = dictGetIntOrUndefined(dict, key("TilingType"), 1, 3);
    if (tilingType == 3)
        tilingType = 1;
    PSObject box;
    dictGetTypedOrUndefined(dict, key("BBox"), kWantArrayOrPacked, &box);
    if (objectLength(box) != 4)
        raiseRangeCheck();
    float bbox[4];
    for (std::uint32_t i = 0; i < 4; ++i) {
        PSObject e;
        arrayGet(box, i, &e);
        bbox[i] = objectToNumberInRange(e, -HUGE_VALF, HUGE_VALF);
    }
    if (bbox[2] - bbox[0] <= 0 || bbox[3] - bbox[1] <= 0)
        raiseRangeCheck();
    // Only the size of a step matters, as a negative step repeats the cell at the same places.
    float xStep = std::fabs(dictGetNumberOrUndefined(dict, key("XStep"), -HUGE_VALF, HUGE_VALF));
    float yStep = std::fabs(dictGetNumberOrUndefined(dict, key("YStep"), -HUGE_VALF, HUGE_VALF));
    if (xStep == 0 || yStep == 0)
        raiseRangeCheck();
    PSObject proc;
    dictGetProcOrUndefined(dict, key("PaintProc"), &proc);
    PSObject xuid;
    bool hasXuid = dictLookup(dict, key("XUID"), &xuid);
    if (hasXuid) {
        if (objectType(xuid) != kTypeArray && objectType(xuid) != kTypePackedArray)
            raiseTypeCheck();
        for (std::uint32_t i = 0; i < objectLength(xuid); ++i) {
            PSObject e;
            arrayGet(xuid, i, &e);
            if (objectType(e) != kTypeInteger)
                raiseTypeCheck();
        }
    }

    jobStateSnapshotReset();
    // Zeroed memory means handle 0 and no XUID list, so patternInstanceFree can be called however
    // far the construction got.
    auto* p = static_cast<PatternInstance*>(memCalloc(1, sizeof(PatternInstance)));
    if (!p)
        raiseLimitCheck();
    bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
    vmSelectSpace(false);
    PSObject copy, impl;
    ErrorFrame frame;
    if (frame.protect([&] {
            PSObject existing;
            bool hasImpl = dictLookup(dict, key("Implementation"), &existing);
            // One more entry is asked for only when the source has no Implementation of its own,
            // since dictPut then adds a key instead of replacing it.
            dictDuplicate(dict, hasImpl ? 0 : 1, &copy);
            vmAllocArray(2, &impl);
            dictPut(copy, key("Implementation"), impl);
            p->handle = handleTake(p);
            arrayPutChecked(impl.attr | kAttrAccessWrite, impl.value, 0, makeInteger(std::int32_t(p->handle)));
            p->dictionary = copy;
            p->creationCTM = gstate->ctm;
            p->matrix = matrix;
        })) {
        vmSelectSpace(wasGlobal);
        patternInstanceFree(p);
        frame.reraise();
    }
    // The matrix, device and path changes below are made on a saved graphics state and captured by
    // gstateOp before gsRestore drops them.
    gsSave();
    ErrorFrame second;
    if (second.protect([&] {
            ctmConcat(matrix);
            FloatPoint x, y;
            matrixDeltaTransform(xStep, 0, gstate->ctm, &x);
            matrixDeltaTransform(0, yStep, gstate->ctm, &y);
            // A step too long for a real on the device has no tiling.
            requireFinitePoint(x);
            requireFinitePoint(y);
            float v[4] = {x.x, x.y, y.x, y.y};
            // Tiling type 1 takes the nearest whole device step, type 2 the next larger one. A
            // step of 10 under a scale of 0.33 is 3.3 pixels and becomes 3 or 4.
            for (float& c : v)
                c = tilingType == 1 ? roundHalfAway(c) : roundAway(c);
            // This matrix maps each step onto its rounded device vector, so the cell is stretched
            // slightly: in the example the scale becomes 0.3 or 0.4.
            Matrix m = {v[0] / xStep, v[1] / xStep, v[2] / yStep, v[3] / yStep, std::floor(gstate->ctm.tx),
                        std::floor(gstate->ctm.ty)};
            if (tilingType == 1) {
                matrixDeltaTransform(xStep, 0, m, &x);
                matrixDeltaTransform(0, yStep, m, &y);
                // Dividing by the step and multiplying again can miss the whole number by a float
                // rounding error, so it is restored here.
                v[0] = std::floor(x.x + 0.5f);
                v[1] = std::floor(x.y + 0.5f);
                v[2] = std::floor(y.x + 0.5f);
                v[3] = std::floor(y.y + 0.5f);
            }
            p->xStep = xStep;
            p->yStep = yStep;
            p->xStepDevice[0] = v[0];
            p->xStepDevice[1] = v[1];
            p->yStepDevice[0] = v[2];
            p->yStepDevice[1] = v[3];
            FloatPoint o, s;
            matrixDeltaTransform(bbox[0], bbox[1], m, &o);
            matrixDeltaTransform(bbox[2] - bbox[0], bbox[3] - bbox[1], m, &s);
            p->bboxOriginDevice[0] = o.x;
            p->bboxOriginDevice[1] = o.y;
            p->bboxSizeDevice[0] = s.x;
            p->bboxSizeDevice[1] = s.y;
            // Moves the origin by whole cells towards the device origin, which leaves the tiling
            // where it was. With a step of 10 units or 3 pixels and tx at 100, u.x is about
            // -333.3, i is -33 and tx becomes 1.
            if (tilingType == 1) {
                FloatPoint u;
                matrixInverseTransform(0, 0, m, &u);
                float i = std::trunc(u.x / xStep);
                float j = std::trunc(u.y / yStep);
                m.tx += i * v[0] + j * v[2];
                m.ty += i * v[1] + j * v[3];
            }
            requireFinitePoint(FloatPoint{m.a, m.b});
            requireFinitePoint(FloatPoint{m.c, m.d});
            requireFinitePoint(FloatPoint{m.tx, m.ty});
            ctmSet(m);
            p->patternCTM = m;
            p->tilingType = tilingType;
            p->paintType = paintType;
            std::memcpy(p->bbox, bbox, sizeof bbox);
            // Must follow the shift of the origin, as the box is that of the cell under the final
            // matrix.
            bboxDeviceBox(bbox, m, p->deviceBox);
            // The null device's default matrix must not replace pattern space.
            gsSetDevice(nullDevice);
            ctmSet(m);
            newPath();
            gstateOp();
            PSObject g;
            opStackPop(&g);
            // The slot patternGstateOf and patternGstateFind read.
            arrayPutChecked(impl.attr | kAttrAccessWrite, impl.value, 1, g);
        })) {
        gsRestore();
        vmSelectSpace(wasGlobal);
        patternInstanceFree(p);
        second.reraise();
    }
    gsRestore();
    vmSelectSpace(wasGlobal);
    if (hasXuid && objectLength(xuid) > 0) {
        p->xuidCount = std::int32_t(objectLength(xuid));
        // The values are copied out of the VM array into the instance's own memory; their type was
        // checked at the start.
        p->xuidValues = static_cast<std::int32_t*>(memCalloc(objectLength(xuid), 4));
        if (!p->xuidValues) {
            patternInstanceFree(p);
            raiseLimitCheck();
        }
        for (std::uint32_t i = 0; i < objectLength(xuid); ++i) {
            PSObject e;
            arrayGet(xuid, i, &e);
            p->xuidValues[i] = std::int32_t(e.value);
        }
    }
    p->next = instanceList;
    instanceList = p;
    opStackPush(copy);
}

// Makes sure the current colour space is a Pattern space, then sets the colour from the operand
// stack. Any other current space becomes the second element of a new Pattern space; with no space
// set, DeviceGray takes that place.
void setpatternOp()
{
    const ColourRecord* colour = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* space = colour ? colourSpaceAt(colour->space) : nullptr;
    PSObject family = NullObject;
    if (space) {
        if (objectType(space->spaceObject) == kTypeName)
            family = space->spaceObject;
        else if (objectType(space->spaceObject) == kTypeArray || objectType(space->spaceObject) == kTypePackedArray)
            arrayGet(space->spaceObject, 0, &family);
    }
    PSObject patternName = key("Pattern");
    if (objectType(family) != kTypeName || family.value != patternName.value) {
        // [/Pattern current-space], made in local VM.
        PSObject current = space ? space->spaceObject : key("DeviceGray");
        bool wasGlobal = vmSpaceIsGlobal(vm.currentSpace);
        vmSelectSpace(false);
        PSObject array, pattern;
        // Tells the error path whether the pattern has left the operand stack, so it is pushed
        // back once and only when needed.
        bool popped = false;
        ErrorFrame frame;
        if (frame.protect([&] {
                vmAllocArray(2, &array);
                arrayPutChecked(array.attr | kAttrAccessWrite, array.value, 0, patternName);
                arrayPutChecked(array.attr | kAttrAccessWrite, array.value, 1, current);
                opStackPop(&pattern);
                popped = true;
                colourSpaceSet(array);
                opStackPush(pattern);
            })) {
            vmSelectSpace(wasGlobal);
            if (popped)
                opStackPush(pattern);
            frame.reraise();
        }
        vmSelectSpace(wasGlobal);
    }
    colourSetFromStack();
}
