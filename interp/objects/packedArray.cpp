// Packed arrays: encoding, decoding, building and binding.
#include "interp/objects/packedArray.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"

namespace {

// Turns operands into packed arrays, runs of variable-length element codes, and reads or patches
// such runs. packedArrayBuild encodes the operands through packedArrayEncode into one reserved
// block, while packedArrayNextElement decodes from the front and moves the given array object
// forward, so elements are reached in order. packedArrayBind walks a block the same way and
// overwrites executable names with operator codes of equal size. Encoder, decoder and binder share
// one code layout, so a change to it must reach all three.
PSObject defaultOperatorLookup(std::uint16_t index)
{
    PSObject o = ObjectTemplates[kTemplateOperator];
    objectSetLength(o, index);
    return o;
}

PSObject (*operatorLookup)(std::uint16_t) = defaultOperatorLookup;

// Short codes have no room for these attributes, so they must equal the template's or decoding
// would lose them.
constexpr std::uint32_t kStandardBits = kAttrExecutable | kAttrAccessMask;

bool standard(const PSObject& o, int templateIndex)
{
    return (o.attr & kStandardBits) == (ObjectTemplates[templateIndex].attr & kStandardBits);
}

} // namespace

void packedOperatorLookupSet(PSObject (*lookup)(std::uint16_t index))
{
    operatorLookup = lookup ? lookup : defaultOperatorLookup;
}

// Returns the bytes written: 1 or 2 for a short code, else 9. The caller must leave room for 9,
// since a value that fails its test takes the full form.
std::uint32_t packedArrayEncode(const PSObject& o, std::uint8_t* out)
{
    switch (objectType(o)) {
    case kTypeName: {
        bool exec = objectExecutable(o);
        std::uint32_t id = nameRecordOf(o)->id;
        // The id's high six bits go into the code byte: executable name 1000 becomes 69, 232, that
        // is 66 + 3 and 1000 - 768.
        if (id < 16384 && standard(o, exec ? kTemplateExecutableName : kTemplateLiteralName)) {
            out[0] = std::uint8_t((exec ? 66 : 2) + (id >> 8));
            out[1] = std::uint8_t(id & 0xff);
            return 2;
        }
        break;
    }
    case kTypeOperator: {
        std::uint32_t index = objectLength(o);
        if (index < 1024 && standard(o, kTemplateOperator)) {
            out[0] = std::uint8_t(130 + (index >> 8));
            out[1] = std::uint8_t(index & 0xff);
            return 2;
        }
        break;
    }
    case kTypeReal: {
        float x = objectReal(o);
        if (standard(o, kTemplateReal) && (x == -1.0f || x == 0.0f || x == 1.0f)) {
            out[0] = x == -1.0f ? 134 : x == 0.0f ? 135 : 136;
            return 1;
        }
        break;
    }
    case kTypeInteger: {
        std::int32_t v = objectInt(o);
        if (standard(o, kTemplateInteger) && v >= -1 && v <= 18) {
            out[0] = std::uint8_t(138 + v);
            return 1;
        }
        break;
    }
    case kTypeBoolean:
        if (standard(o, kTemplateBoolean)) {
            out[0] = objectBool(o) ? 158 : 157;
            return 1;
        }
        break;
    default:
        break;
    }
    out[0] = 1;
    std::memcpy(out + 1, &o, 8);
    return kPackedFullBytes;
}

// Decodes the front element, moves packed past it and returns how many remain. The length must be
// at least 1 on entry, as 0 would wrap; pass a copy if the original is still needed.
int packedArrayNextElement(PSObject* packed, PSObject* out)
{
    const std::uint8_t* p = arenaAt<std::uint8_t>(packed->value);
    std::uint8_t b = p[0];
    std::uint32_t used;
    if (b == 1) {
        std::memcpy(out, p + 1, 8);
        used = 9;
    } else if (b >= 2 && b <= 129) {
        bool exec = b >= 66;
        std::uint16_t id = std::uint16_t(((b - (exec ? 66 : 2)) << 8) | p[1]);
        nameFromId(id, out);
        if (exec)
            out->attr |= kAttrExecutable;
        used = 2;
    } else if (b >= 130 && b <= 133) {
        *out = operatorLookup(std::uint16_t(((b - 130) << 8) | p[1]));
        used = 2;
    } else if (b >= 134 && b <= 136) {
        *out = makeReal(b == 134 ? -1.0f : b == 135 ? 0.0f : 1.0f);
        used = 1;
    } else if (b >= 137 && b <= 156) {
        *out = makeInteger(std::int32_t(b) - 138);
        used = 1;
    } else if (b == 157 || b == 158) {
        *out = makeBoolean(b == 158);
        used = 1;
    } else if (b == 159 || b == 160) {
        // The top five bits hold length - 1, the low eleven a place in the 2048 bytes before this
        // code. For 4048 the length is 2 and the start lies 49 bytes back (-2048 + 1999), counted
        // from packed->value before it advances.
        std::uint32_t v = (std::uint32_t(p[1]) << 8) | p[2];
        std::uint32_t length = (v >> 11) + 1;
        ArenaOffset start = packed->value - 2048 + ((v - 1) % 2048);
        *out = ObjectTemplates[b == 159 ? kTemplateExecutablePackedArray : kTemplateLiteralString];
        objectSetLength(*out, length);
        objectSetSaveLevel(*out, objectSaveLevel(*packed));
        if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace))
            out->attr |= kAttrGlobal;
        else
            out->attr &= ~kAttrGlobal;
        out->value = start;
        used = 3;
    } else {
        CantHappenForExport(kFatalPackedInvalid);
    }
    std::uint32_t left = objectLength(*packed) - 1;
    packed->value = left ? packed->value + used : 0;
    objectSetLength(*packed, left);
    return int(left);
}

void packedArrayBuild(std::uint32_t n, PSObject* result)
{
    *result = ObjectTemplates[kTemplateLiteralPackedArray];
    objectSetSaveLevel(*result, vm.stampLevel);
    if (vmSpaceIsGlobal(vm.currentSpace))
        result->attr |= kAttrGlobal;
    else
        result->attr &= ~kAttrGlobal;
    if (n == 0)
        return;
    opStackNeed(std::int32_t(n));
    // Settle every recent reference on the operand stack first.
    std::int32_t depth = stackDepth(operandStack);
    for (std::int32_t i = 0; i < depth; ++i) {
        PSObject* o = stackIndex(operandStack, i);
        if (!(o->attr & kAttrRecent))
            continue;
        RecentAllocRange* r = vmRangeOf(vmSpaceOf(*o));
        if (o->value >= r->begin && o->value < r->end)
            vmStoreCheck(o, nullptr);
    }
    // Nine bytes each is the worst case: a short name, the integer 5 and a string reserve 27 but
    // write 2 + 1 + 9 = 12.
    ArenaOffset at = vmAllocReserve(9 * n);
    result->value = at;
    std::uint32_t written = 0;
    bool global = objectGlobal(*result);
    std::uint32_t colour = (vm.currentSpace->flags & kSpaceColour) ? 0 : kAttrColour;
    // Index n - 1 is the deepest operand and becomes the first element. Operands are dropped only
    // after the loop, so an error raised here leaves them on the stack.
    for (std::uint32_t k = n; k-- > 0;) {
        PSObject o = *stackIndex(operandStack, std::int32_t(k));
        // A global array may not refer to a local composite object, which a restore could remove
        // while the array lives on. Objects with a zero value pass, and kSpaceSingle lifts the
        // rule.
        if (global && !objectGlobal(o) && objectType(o) != kTypeName && o.value &&
            (objectType(o) == kTypeString || objectType(o) == kTypeArray || objectType(o) == kTypeDictionary ||
             objectType(o) == kTypePackedArray || objectType(o) == kTypeFile || objectType(o) == kTypeExtended) &&
            !(vm.globalSpace->flags & kSpaceSingle))
            raiseInvalidAccessAlways();
        o.attr = (o.attr & ~kAttrColour) | colour;
        written += packedArrayEncode(o, arenaAt<std::uint8_t>(at + written));
    }
    objectSetLength(*result, n);
    vmAllocExtend(at, written);
    vmRangeAbandonIfInside(vm.currentSpace, at, written);
    for (std::uint32_t k = 0; k < n; ++k)
        opStackDrop();
}

void packedArrayBind(ObjectStack* work, const PSObject& packed)
{
    if (objectLength(packed) == 0 || vmInSpecialSegment(packed))
        return;
    std::uint8_t* p = arenaAt<std::uint8_t>(packed.value);
    PSObject cursor = packed;
    for (std::uint32_t i = 0; i < objectLength(packed); ++i) {
        std::uint8_t* here = arenaAt<std::uint8_t>(cursor.value);
        PSObject e;
        packedArrayNextElement(&cursor, &e);
        if (!objectExecutable(e))
            continue;
        int t = objectType(e);
        // Only a two-byte name can be patched: an operator code has the same size, so later
        // elements stay put. Operator 300 gives 131, 44. Names in full form or without a fitting
        // operator remain names.
        if (t == kTypeName && here[0] != 1) {
            PSObject v;
            if (dictStackLoad(e, &v) && objectType(v) == kTypeOperator && objectLength(v) < 1024) {
                here[0] = std::uint8_t(130 + (objectLength(v) >> 8));
                here[1] = std::uint8_t(objectLength(v) & 0xff);
            }
        } else if (t == kTypeArray && objectWritable(e)) {
            // Pushed before the access is lowered, so the work stack's copy is still writable.
            // Arrays occur only in the full form, so the object to overwrite sits at here + 1.
            stackPushObject(work, e);
            objectSetAccess(e, kAccessReadExecute);
            std::memcpy(here + 1, &e, 8);
        } else if (t == kTypePackedArray) {
            stackPushObject(work, e);
        }
    }
    (void)p;
}

void packedarrayOp()
{
    // The count must come off first, because packedArrayBuild takes the top object as the last
    // element.
    std::uint32_t n = vmPopCount();
    PSObject r;
    packedArrayBuild(n, &r);
    opStackPush(r);
}
