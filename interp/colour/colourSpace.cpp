/*
 * Parses a PostScript colour space operand, a bare name or an array, into the flat descriptor of
 * the current colour's space record, and moves colour values between the operand stack and the
 * colour record. Setting a space builds into scratch records and copies them over once the whole
 * operand has been accepted; setting a colour likewise works on copies, because lookup procedures
 * and tint transforms run PostScript code that can fail or change the graphics state. Both paths
 * end by installing the colour record so that the device value is computed again. The query
 * operators read the same records back, treating a state without a colour as DeviceGray 0.
 */
#include "interp/colour/colourSpace.h"

#include <cmath>
#include <cstring>

#include "interp/colour/cie.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/device.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/patternPaint.h"
#include "interp/graphics/pattern.h"

namespace {

// Unknown lets familyOf report an unlisted name without raising, so each caller decides what that
// means; colourSpaceBuild raises undefined for it.
enum class Family { Unknown, Gray, RGB, CMYK, ABC, A, Indexed, Separation, Pixel, Pattern };

Family familyOf(const PSObject& name)
{
    if (objectType(name) != kTypeName)
        raiseTypeCheck();
    const std::uint8_t* bytes;
    std::uint32_t length;
    nameText(name, &bytes, &length);
    static const struct {
        const char* text;
        Family family;
    } table[] = {
        {"DeviceGray", Family::Gray},       {"DeviceRGB", Family::RGB},     {"DeviceCMYK", Family::CMYK},
        {"CIEBasedABC", Family::ABC},       {"CIEBasedA", Family::A},       {"Indexed", Family::Indexed},
        {"Separation", Family::Separation}, {"DevicePixel", Family::Pixel}, {"Pattern", Family::Pattern},
    };
    // The length is compared before the bytes, so a name that merely begins with a family name
    // does not match and memcmp stays within both texts.
    for (const auto& e : table)
        if (std::strlen(e.text) == length && std::memcmp(e.text, bytes, length) == 0)
            return e.family;
    return Family::Unknown;
}

// Array operands may be ordinary or packed, and both forms are accepted wherever a space or a
// procedure is expected.
bool isArrayLike(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeArray || t == kTypePackedArray;
}

bool isProcedure(const PSObject& o) { return isArrayLike(o) && objectExecutable(o); }

// Compares type, value word and length without looking inside. Two separate dictionaries with
// equal entries therefore count as different.
bool sameValue(const PSObject& a, const PSObject& b)
{
    return objectType(a) == objectType(b) && a.value == b.value && objectLength(a) == objectLength(b);
}

float clampNonNegative(float v) { return v > 0.0f ? v : 0.0f; }

// Starts each component at the lower bound of its range, raised to 0 when that is negative, and
// clears the unused ones. A lower bound of -0.5 gives 0, one of 0.2 gives 0.2. The range must
// already be in the descriptor, so this runs after cieSpaceRead.
void cieInitialColour(ColourRecord* r, const ColourSpaceRecord* s)
{
    int n = s->d.family == kSpaceCIEBasedABC ? 3 : 1;
    for (int i = 0; i < 4; ++i)
        r->components[i] = i < n ? clampNonNegative(s->d.rangeABC[2 * i]) : 0.0f;
}

// The operand of setcolorspace: a name must be one of the four accepted
// bare names; an array must not be empty and must begin with a name.
Family operandFamily(const PSObject& operand)
{
    if (objectType(operand) == kTypeName) {
        Family f = familyOf(operand);
        if (f != Family::Gray && f != Family::RGB && f != Family::CMYK && f != Family::Pattern)
            raiseUndefined();
        return f;
    }
    if (!isArrayLike(operand))
        raiseTypeCheck();
    if (objectLength(operand) == 0)
        raiseRangeCheck();
    PSObject first;
    spaceElement(operand, 0, &first);
    if (objectType(first) != kTypeName)
        raiseTypeCheck();
    // This may be Unknown, or a family with the wrong number of elements; colourSpaceBuild rejects
    // those later.
    return familyOf(first);
}

// The colorant's name text: a name or a string.
void colorantText(const PSObject& o, const char** text, std::int32_t* length)
{
    // The text is handed out with a separate length and is not copied, so it must be used by that
    // length and while the name or string is still in place.
    if (objectType(o) == kTypeName) {
        const std::uint8_t* bytes;
        std::uint32_t n;
        nameText(o, &bytes, &n);
        *text = reinterpret_cast<const char*>(bytes);
        *length = std::int32_t(n);
        return;
    }
    if (objectType(o) != kTypeString)
        raiseTypeCheck();
    *text = objectLength(o) ? reinterpret_cast<const char*>(arenaAt<std::uint8_t>(o.value)) : "";
    *length = std::int32_t(objectLength(o));
}

// Accepts an integer or a real, the latter truncated toward zero: 2.9 gives 2 and -0.7 gives 0.
// NaN becomes 0, and values outside 32 bits stop at the nearest limit, because converting them
// directly would be undefined behaviour.
std::int32_t popIndex()
{
    PSObject o;
    opStackPop(&o);
    if (objectType(o) == kTypeInteger)
        return objectInt(o);
    if (objectType(o) != kTypeReal)
        raiseTypeCheck();
    double v = std::trunc(double(objectReal(o)));
    if (!(v == v))
        return 0;
    if (v > 2147483647.0)
        return 2147483647;
    if (v < -2147483648.0)
        return std::int32_t(-2147483647 - 1);
    return std::int32_t(v);
}

// Callers treat 1 as a pattern that carries its own colour, and any other integer as one that
// needs components from the underlying space. A PaintType that is not an integer raises typecheck.
std::int32_t patternPaintType(const PSObject& pattern)
{
    PSObject key, value;
    nameFromCString("PaintType", &key);
    key.attr &= ~kAttrExecutable;
    dictGetOrUndefined(pattern, key, &value);
    if (objectType(value) != kTypeInteger)
        raiseTypeCheck();
    return objectInt(value);
}

// Clearing the offset after the free makes a second call harmless, and a descriptor that never got
// a block passes through untouched.
void deviceBlockDrop(ColourSpaceDescriptor* d)
{
    if (d->deviceBlock) {
        memFree(arenaAt<void>(d->deviceBlock));
        d->deviceBlock = 0;
    }
}

// Reads the components of a non-pattern space from the stack into out
// (Indexed: through the lookup; a tint-transformed Separation: through the
// transform); the index and tint go to the record only with the rest.
void componentsPop(ColourRecord* r, const ColourSpaceRecord* s, float out[4])
{
    if (s->indexed) {
        std::int32_t index = popIndex();
        PSObject hival, lookup;
        spaceArrayElement(s, 2, &hival);
        spaceArrayElement(s, 3, &lookup);
        if (objectType(lookup) == kTypeString) {
            std::int32_t high = objectInt(hival);
            // For a string table the index is clamped to 0..hival, which keeps the byte reads
            // below inside the string whose length colourSpaceBuild checked.
            if (index < 0)
                index = 0;
            if (index > high)
                index = high;
            int n = lookupEntrySize(s->d.family);
            const std::uint8_t* bytes = arenaAt<std::uint8_t>(lookup.value);
            // The entry's bytes are pushed in component order, as if the program had given them.
            // With an RGB base and index 2, bytes 6, 7 and 8 go onto the stack.
            for (int k = 0; k < n; ++k)
                pushLookupByte(bytes, std::uint32_t(n * index + k));
        } else {
            opStackPushInt(index);
            runProcedureOrRaise(lookup);
        }
        // Whether a string or a procedure supplied them, the base components are now on the stack
        // and are read like those of the plain base space, since the descriptor holds the base
        // family.
        popColourComponents(s, out);
        r->index = index;
        return;
    }
    if (s->tintTransform) {
        float tint = popUnitComponent();
        // The tint goes back on the stack as the transform's operand after popUnitComponent has
        // read it; the transform leaves the components of the alternative space in its place.
        opStackPushReal(tint);
        PSObject transform;
        spaceArrayElement(s, 3, &transform);
        runProcedureOrRaise(transform);
        popColourComponents(s, out);
        r->tint = tint;
        return;
    }
    // A positive family means that the device has this colorant, so the tint itself is the
    // component and the transform is not run.
    if (s->d.family > 0) {
        float tint = popUnitComponent();
        out[0] = tint;
        r->tint = tint;
        return;
    }
    popColourComponents(s, out);
}

} // namespace

// A bare name counts as a one-element array. Together with spaceElement this lets the rest of the
// code treat /DeviceRGB and [/DeviceRGB] alike.
std::uint32_t spaceElementCount(const PSObject& object)
{
    return objectType(object) == kTypeName ? 1u : objectLength(object);
}

void spaceElement(const PSObject& object, std::uint32_t i, PSObject* out)
{
    if (objectType(object) == kTypeName) {
        if (i != 0)
            raiseRangeCheck();
        *out = object;
        return;
    }
    arrayGetNoAccessCheck(object, i, out);
}

// Looks through the Pattern wrapper, so that element numbers always refer to the real space. For
// [/Pattern [/Indexed /DeviceRGB 255 table]] element 2 is 255, just as it is without the wrapper.
void spaceArrayElement(const ColourSpaceRecord* space, std::uint32_t i, PSObject* out)
{
    PSObject array = space->spaceObject;
    if (space->pattern && spaceElementCount(array) == 2)
        spaceElement(array, 1, &array);
    spaceElement(array, i, out);
}

// Scales a byte to the unit range: 255 becomes 1.0 and 51 becomes 0.2.
void pushLookupByte(const std::uint8_t* bytes, std::uint32_t i) { opStackPushReal(float(bytes[i] / 255.0)); }

int lookupEntrySize(std::int32_t baseFamily)
{
    switch (baseFamily) {
    case kSpaceDeviceGray:
    case kSpaceCIEBasedA:
        return 1;
    case kSpaceDeviceRGB:
    case kSpaceCIEBasedABC:
        return 3;
    case kSpaceDeviceCMYK:
        return 4;
    default:
        return 0;
    }
}

// The stride used to check the length of a lookup string. It falls back to 4 where lookupEntrySize
// knows no component count, so the expected length is never zero.
int lookupStringStride(std::int32_t baseFamily)
{
    int n = lookupEntrySize(baseFamily);
    return n ? n : 4;
}

// Fills the descriptor and the initial colour from a space object, calling itself for the base of
// an Indexed space and the alternative of a Separation. An error can leave both records half
// filled, with a device block attached, so callers pass scratch records and drop the block on
// failure. The space object itself is not stored here; that is left to colourSpaceSet.
void colourSpaceBuild(ColourRecord* r, ColourSpaceRecord* s, const PSObject& object, int tintFlag, int indexedFlag)
{
    if (objectType(object) != kTypeName) {
        if (!isArrayLike(object))
            raiseTypeCheck();
        if (objectLength(object) == 0)
            raiseRangeCheck();
    }
    // A nested call writes to the same record, so its flags replace the zeros set by the outer
    // call. The finished record thus holds the base or alternative family, marked as indexed or
    // tint-transformed.
    s->tintTransform = std::uint8_t(tintFlag);
    s->indexed = std::uint8_t(indexedFlag);
    std::uint32_t count = spaceElementCount(object);
    PSObject first;
    spaceElement(object, 0, &first);
    Family family = familyOf(first);
    // The element count must match exactly; surplus elements raise rangecheck just as missing ones
    // do.
    auto need = [&](std::uint32_t n) {
        if (count != n)
            raiseRangeCheck();
    };
    switch (family) {
    case Family::Gray:
    case Family::RGB:
    case Family::CMYK:
        need(1);
        s->d.family = family == Family::Gray ? kSpaceDeviceGray
                      : family == Family::RGB ? kSpaceDeviceRGB
                                              : kSpaceDeviceCMYK;
        r->components[0] = r->components[1] = r->components[2] = 0.0f;
        // The initial colour is black in all three device families; for CMYK that means full black
        // ink and no other.
        r->components[3] = family == Family::CMYK ? 1.0f : 0.0f;
        break;
    case Family::ABC:
    case Family::A: {
        need(2);
        PSObject dict;
        spaceElement(object, 1, &dict);
        if (objectType(dict) != kTypeDictionary)
            raiseTypeCheck();
        cieSpaceRead(dict, family == Family::ABC, &s->d);
        s->d.family = family == Family::ABC ? kSpaceCIEBasedABC : kSpaceCIEBasedA;
        cieInitialColour(r, s);
        break;
    }
    case Family::Indexed: {
        // A nonzero flag means this is already a nested call, so an Indexed or Separation space
        // cannot serve as base or alternative. This also limits the recursion to one level.
        if (tintFlag || indexedFlag)
            raiseUndefined();
        need(4);
        PSObject base, hival, lookup;
        spaceElement(object, 1, &base);
        // The base is built first because the length check on the lookup string needs its family.
        colourSpaceBuild(r, s, base, 0, 1);
        spaceElement(object, 2, &hival);
        if (objectType(hival) != kTypeInteger)
            raiseTypeCheck();
        std::int32_t high = objectInt(hival);
        if (high < 0 || high > 4095)
            raiseRangeCheck();
        spaceElement(object, 3, &lookup);
        if (objectType(lookup) != kTypeString && !isArrayLike(lookup))
            raiseTypeCheck();
        // A string must hold exactly one entry for each index from 0 to hival: an RGB base with
        // hival 255 needs 3 * 256 = 768 bytes. A procedure's results cannot be checked until it
        // runs.
        if (objectType(lookup) == kTypeString &&
            objectLength(lookup) != std::uint32_t(lookupStringStride(s->d.family) * (high + 1)))
            raiseRangeCheck();
        r->index = 0;
        break;
    }
    case Family::Separation: {
        if (tintFlag || indexedFlag)
            raiseUndefined();
        need(4);
        PSObject name, alternative, transform;
        spaceElement(object, 1, &name);
        const char* text;
        std::int32_t length;
        colorantText(name, &text, &length);
        spaceElement(object, 2, &alternative);
        if (objectType(alternative) != kTypeName && !isArrayLike(alternative))
            raiseTypeCheck();
        Device* device = gsDevice();
        // Index 0 stands for a colorant the device lacks, which is also the outcome when there is
        // no device or it offers no lookup.
        std::int32_t index = 0;
        if (device && device->procs->colorantIndex)
            index = device->procs->colorantIndex(device, text, length, &s->d, &gstate->extension);
        s->d.family = index;
        // Without the colorant, the alternative space fills the descriptor and replaces the family
        // just stored, with tintTransform set so that colours go through the transform.
        if (index <= 0)
            colourSpaceBuild(r, s, alternative, 1, 0);
        // The transform must be an executable array even when the device has the colorant and will
        // not need it.
        spaceElement(object, 3, &transform);
        if (!isProcedure(transform))
            raiseTypeCheck();
        r->tint = 1.0f;
        r->components[0] = 1.0f;
        break;
    }
    case Family::Pixel: {
        need(2);
        PSObject depth;
        spaceElement(object, 1, &depth);
        Device* device = gsDevice();
        // The depth is checked by the device itself, so without a device, or with one that does
        // not take pixel depths, the space raises typecheck.
        if (objectType(depth) != kTypeInteger || !device || !device->procs->acceptPixelDepth ||
            !device->procs->acceptPixelDepth(device, objectInt(depth)))
            raiseTypeCheck();
        s->d.family = kSpaceDevicePixel;
        std::int32_t zero = 0;
        // The pixel value is kept as integer bits in a float slot. Copying the bytes avoids a
        // numeric conversion, and currentcolorOp reads them back the same way.
        std::memcpy(&r->components[0], &zero, sizeof zero);
        break;
    }
    default:
        raiseUndefined();
    }
    jobStateSnapshotReset();
}

// Counts the operands a colour takes, not the components of the base: an Indexed or
// tint-transformed space takes one, whatever lies beneath it. A state without a colour counts as
// gray.
int currentSpaceComponentCount()
{
    const ColourRecord* c = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* s = c ? colourSpaceAt(c->space) : nullptr;
    if (!s)
        return 1;
    if (s->tintTransform || s->indexed)
        return 1;
    switch (s->d.family) {
    case kSpaceDeviceRGB:
    case kSpaceCIEBasedABC:
        return 3;
    case kSpaceDeviceCMYK:
        return 4;
    default:
        return 1;
    }
}

// Makes the operand the current colour space and resets the colour to that space's initial value.
// If the operand is rejected, the current colour keeps its old space and values.
void colourSpaceSet(const PSObject& operandIn)
{
    PSObject operand = operandIn;
    Family family = operandFamily(operand);
    // Settled first: the space record keeps references into the array's
    // dictionaries and procedures, which must not move afterwards.
    vmStoreCheck(&operand, nullptr);
    // The same CIE dictionary again: only the colour starts over.
    if (family == Family::ABC || family == Family::A) {
        const ColourRecord* c = colourRecordAt(gstate->colour);
        const ColourSpaceRecord* s = c ? colourSpaceAt(c->space) : nullptr;
        if (s && isArrayLike(s->spaceObject) && objectLength(s->spaceObject) >= 2 &&
            objectLength(operand) >= 2) {
            PSObject curFirst, curDict, newDict;
            spaceElement(s->spaceObject, 0, &curFirst);
            spaceElement(s->spaceObject, 1, &curDict);
            spaceElement(operand, 1, &newDict);
            // Matching means the same dictionary object under the same family name. The parsed
            // descriptor can then be kept, and colourValuesWritable is enough because the space
            // record stays shared.
            if (objectType(curFirst) == kTypeName && familyOf(curFirst) == family &&
                sameValue(curDict, newDict)) {
                ColourRecord* r = colourValuesWritable();
                cieInitialColour(r, colourSpaceAt(r->space));
                colourRecordInstall(r);
                return;
            }
        }
    }
    ColourRecord* r = colourRecordWritable();
    ColourSpaceRecord* s = colourSpaceAt(r->space);
    ColourRecord scratch = *r;
    scratch.index = 0;
    scratch.tint = 1.0f;
    scratch.pattern = NullObject;
    std::memset(scratch.components, 0, sizeof scratch.components);
    ColourSpaceRecord scratchSpace;
    // The zeroed descriptor has no device block, so the drop on failure frees nothing unless the
    // build attached one.
    std::memset(&scratchSpace, 0, sizeof scratchSpace);
    scratchSpace.spaceObject = NullObject;
    scratchSpace.pattern = family == Family::Pattern ? 1 : 0;
    ErrorFrame frame;
    if (frame.protect([&] {
            if (family == Family::Pattern) {
                std::uint32_t n = spaceElementCount(operand);
                if (n == 2) {
                    // The underlying space of a pattern is built like an ordinary one, while the
                    // pattern flag set above stays on. Its family later tells how to read the
                    // components given with an uncoloured pattern.
                    PSObject underlying;
                    spaceElement(operand, 1, &underlying);
                    colourSpaceBuild(&scratch, &scratchSpace, underlying, 0, 0);
                } else if (n == 1) {
                    scratchSpace.d.family = kSpacePatternOnly;
                } else {
                    raiseRangeCheck();
                }
            } else {
                colourSpaceBuild(&scratch, &scratchSpace, operand, 0, 0);
            }
        })) {
        deviceBlockDrop(&scratchSpace.d);
        frame.reraise();
    }
    // The old block goes only now that the build has succeeded, and before the copy below
    // overwrites its offset. The new block passes to the record with that copy.
    deviceBlockDrop(&s->d);
    ArenaOffset spaceOffset = r->space;
    std::uint32_t count = r->refCount;
    *r = scratch;
    // The scratch copies carry no valid ownership, so the space offset and both reference counts
    // of the real records are put back after each copy.
    r->space = spaceOffset;
    r->refCount = count;
    std::uint32_t spaceCount = s->refCount;
    *s = scratchSpace;
    s->refCount = spaceCount;
    // The operand is stored whole, including any Pattern wrapper, because currentcolorspaceOp
    // returns it and spaceArrayElement looks through it.
    s->spaceObject = operand;
    r->pattern = NullObject;
    colourRecordInstall(r);
}

// Takes the operands of setcolor according to the current space. For an uncoloured pattern the
// dictionary is on top with the components beneath it, so it is popped first.
void colourSetFromStack()
{
    if (patternColourIgnored()) {
        // The operands go; the colour stays.
        const ColourSpaceRecord* s = colourSpaceAt(colourRecordAt(gstate->colour)->space);
        float ignored[4];
        PSObject o;
        if (s->pattern || s->indexed || s->tintTransform)
            opStackPop(&o);
        else
            popColourComponents(s, ignored);
        return;
    }
    gsRequireNotCacheDevice();
    ColourRecord* r = colourValuesWritable();
    const ColourSpaceRecord* s = colourSpaceAt(r->space);
    PSObject pattern = NullObject;
    bool uncoloured = false;
    if (s->pattern) {
        PSObject o;
        opStackPop(&o);
        // Null is accepted as no pattern, which lets a program restore what currentcolorOp
        // returned before a pattern was set.
        if (objectIsNull(o)) {
            r->pattern = NullObject;
            colourRecordInstall(r);
            return;
        }
        patternInstanceFromDict(o);
        if (patternPaintType(o) == 1) {
            vmStoreCheck(&o, nullptr);
            r->pattern = o;
            colourRecordInstall(r);
            return;
        }
        // A pattern without its own colour needs an underlying space to interpret its components,
        // and a plain Pattern space has none.
        if (s->d.family == kSpacePatternOnly)
            raiseRangeCheck();
        pattern = o;
        uncoloured = true;
    }
    float components[4];
    std::memcpy(components, r->components, sizeof components);
    // The index and tint are written to this copy, so an error in a procedure leaves those of the
    // record unchanged.
    ColourRecord values = *r;
    // A lookup procedure or tint transform may change the graphics state
    // (even grestore it away): the record is held meanwhile, so that it is
    // copied rather than changed or freed, and the values go nowhere when
    // the state no longer has it.
    ArenaOffset held = arenaOff(r);
    colourRecordRetain(held);
    ErrorFrame frame;
    // protect returns true when an error was raised; the extra reference must be given back before
    // the error travels on.
    if (frame.protect([&] { componentsPop(&values, s, components); })) {
        colourRecordRelease(held, 1);
        frame.reraise();
    }
    if (gstate->colour != held) {
        colourRecordRelease(held, 1);
        return;
    }
    // The state still refers to the record, so this gives back the extra reference without
    // freeing. The record can then be written directly.
    colourRecordRelease(held, 0);
    r->index = values.index;
    r->tint = values.tint;
    std::memcpy(r->components, components, sizeof components);
    colourRecordInstall(r);
    if (uncoloured) {
        vmStoreCheck(&pattern, nullptr);
        r->pattern = pattern;
    }
}

// ---- Operators ----

void setcolorspaceOp()
{
    PSObject operand;
    // When colour is being ignored, the operand is removed unchecked and no error arises from its
    // contents.
    if (patternColourIgnored()) {
        opStackPop(&operand);
        return;
    }
    gsRequireNotCacheDevice();
    opStackPop(&operand);
    colourSpaceSet(operand);
}

void currentcolorspaceOp()
{
    const ColourRecord* c = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* s = c ? colourSpaceAt(c->space) : nullptr;
    PSObject space = s ? s->spaceObject : NullObject;
    if (objectType(space) == kTypeName || objectIsNull(space)) {
        // A bare family name stands for its one-element array.
        PSObject name = space;
        if (objectIsNull(name)) {
            nameFromCString("DeviceGray", &name);
            name.attr &= ~kAttrExecutable;
        }
        PSObject array;
        // A new array is made on each call, so a program that alters the result does not affect
        // the colour record.
        vmAllocArray(1, &array);
        arrayPutForceWrite(array, 0, name);
        opStackPush(array);
        return;
    }
    opStackPush(space);
}

void setcolorOp() { colourSetFromStack(); }

// Pushes what setcolor would need to restore the colour: the index or tint as it was given rather
// than the components derived from it, and for an uncoloured pattern the components first and the
// pattern last.
void currentcolorOp()
{
    const ColourRecord* c = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* s = c ? colourSpaceAt(c->space) : nullptr;
    if (!s) {
        opStackPushReal(0.0f);
        return;
    }
    bool uncoloured = false;
    if (s->pattern) {
        if (objectIsNull(c->pattern) || s->d.family == kSpacePatternOnly) {
            opStackPush(c->pattern);
            return;
        }
        if (patternPaintType(c->pattern) == 1) {
            opStackPush(c->pattern);
            return;
        }
        uncoloured = true;
    }
    // This comes before the family switch because the descriptor of an indexed space holds the
    // base family, which would yield the looked-up components instead.
    if (s->indexed) {
        opStackPushInt(c->index);
    } else if (s->d.family > 0 || s->tintTransform) {
        opStackPushReal(c->tint);
    } else {
        switch (s->d.family) {
        case kSpaceDeviceGray:
        case kSpaceCIEBasedA:
            opStackPushReal(c->components[0]);
            break;
        case kSpaceDeviceRGB:
        case kSpaceCIEBasedABC:
            for (int i = 0; i < 3; ++i)
                opStackPushReal(c->components[i]);
            break;
        case kSpaceDeviceCMYK:
            for (int i = 0; i < 4; ++i)
                opStackPushReal(c->components[i]);
            break;
        case kSpaceDevicePixel: {
            std::int32_t v;
            std::memcpy(&v, &c->components[0], sizeof v);
            opStackPushInt(v);
            break;
        }
        default:
            break;
        }
    }
    if (uncoloured)
        opStackPush(c->pattern);
}

// Overprint is a flag of the graphics state, so the shared colour record is neither made private
// nor installed again.
void setoverprintOp()
{
    bool on = opStackPopBool();
    if (on)
        gstate->flags |= kGsOverprint;
    else
        gstate->flags &= ~kGsOverprint;
}

void currentoverprintOp() { opStackPushBool((gstate->flags & kGsOverprint) != 0); }
