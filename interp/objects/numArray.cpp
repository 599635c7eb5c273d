// The number-array reader over arrays, packed arrays and encoded number
// strings, and the saved copies the user-path cache compares against.
#include "interp/objects/numArray.h"

#include <bit>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/objects/packedArray.h"

namespace {

// Lets callers read numbers one at a time, whether they come from an array, a packed array or an
// encoded string. numArrayReaderInit checks the operand and installs the fetch and skip functions
// for its form; these share the reader's position and count, with a cursor object for arrays and a
// byte pointer for strings. For later comparison, numArraySave copies an operand's contents to the
// heap and numArrayMatches checks an operand against such a copy.
constexpr int kEncodedToken = 149;

// Builds the value byte by byte, so neither alignment nor the host's byte order matters: 00 00 01
// 00 is 256 high-order first and 65536 low-order first.
std::int32_t word32(const std::uint8_t* p, bool low)
{
    std::uint32_t v = low ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                std::uint32_t(p[3]) << 24
                          : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                                std::uint32_t(p[3]);
    return std::int32_t(v);
}

std::int32_t word16(const std::uint8_t* p, bool low)
{
    return std::int16_t(low ? p[0] | p[1] << 8 : p[0] << 8 | p[1]);
}

// An integer as 16.16, saturated.
Fixed integerToFixed(std::int64_t v)
{
    // In 64 bits the product cannot overflow before it is clamped: 40000 becomes 2621440000, more
    // than a signed 32-bit word holds.
    v *= 65536;
    if (v > kSaturateHigh)
        return kSaturateHigh;
    if (v < kSaturateLow)
        return kSaturateLow;
    return Fixed(v);
}

// A value with `bits` fraction bits as 16.16, saturated.
Fixed scaledToFixed(std::int32_t v, int bits)
{
    if (bits == 16)
        return v;
    // Surplus fraction bits are shifted out, rounding toward minus infinity. With fewer than 16
    // the value is scaled up instead: 384 with 8 bits becomes 384 * 256 = 98304, which is 1.5.
    if (bits > 16)
        return v >> (bits - 16);
    std::int64_t w = std::int64_t(v) * (std::int64_t(1) << (16 - bits));
    if (w > kSaturateHigh)
        return kSaturateHigh;
    if (w < kSaturateLow)
        return kSaturateLow;
    return Fixed(w);
}

float checkedReal(std::uint32_t bits)
{
    // An exponent of all ones marks an infinity or a NaN.
    if ((bits & 0x7F800000u) == 0x7F800000u)
        raiseUndefinedResult();
    return std::bit_cast<float>(bits);
}

// The next encoded number, stepping past it.
const std::uint8_t* nextData(NumArrayReader* r)
{
    if (r->position >= r->count)
        raiseRangeCheck();
    const std::uint8_t* p = r->data;
    r->data += r->elementSize;
    ++r->position;
    return p;
}

void string32Real(NumArrayReader* r, float* out)
{
    *out = float(os_ldexp(double(word32(nextData(r), r->lowOrderFirst)), -int(r->fractionBits)));
}

Fixed string32Fixed(NumArrayReader* r) { return scaledToFixed(word32(nextData(r), r->lowOrderFirst), r->fractionBits); }

// Moves the 16 bits to the top of the word, then shifts right by the fraction bits. Those are at
// most 15, so nothing is lost and no clamping is needed: 384 with 8 bits gives 25165824 >> 8 =
// 98304.
Fixed string16Fixed(NumArrayReader* r)
{
    return Fixed(std::int32_t(std::uint32_t(word16(nextData(r), r->lowOrderFirst)) << 16) >> r->fractionBits);
}

void string16Real(NumArrayReader* r, float* out) { *out = float(fixedToDouble(string16Fixed(r))); }

void stringRealReal(NumArrayReader* r, float* out)
{
    *out = checkedReal(std::uint32_t(word32(nextData(r), r->lowOrderFirst)));
}

Fixed stringRealFixed(NumArrayReader* r)
{
    return pflttofix(checkedReal(std::uint32_t(word32(nextData(r), r->lowOrderFirst))));
}

// Where a skip of n from the current number lands, kept within the data.
std::int64_t skipTarget(const NumArrayReader* r, std::int32_t n)
{
    // The sum is taken in 64 bits so that a large n cannot wrap. With count 10 and position 8, a
    // skip of 5 lands on 10 and one of -20 on 0.
    std::int64_t to = std::int64_t(r->position) + n;
    return to < 0 ? 0 : to > r->count ? r->count : to;
}

void stringSkip(NumArrayReader* r, std::int32_t n)
{
    std::int64_t to = skipTarget(r, n);
    r->data += (to - r->position) * r->elementSize;
    r->position = std::uint16_t(to);
}

// The next element of an array or packed array.
PSObject nextElement(NumArrayReader* r)
{
    if (r->position >= r->count)
        raiseRangeCheck();
    PSObject e;
    // Objects in a plain array are 8 bytes each, so the cursor steps by that and its length
    // shrinks by one; a packed array's cursor is advanced by the call that decodes the element.
    if (objectType(r->cursor) == kTypeArray) {
        e = *arenaAt<PSObject>(r->cursor.value);
        r->cursor.value += 8;
        objectSetLength(r->cursor, objectLength(r->cursor) - 1);
    } else {
        packedArrayNextElement(&r->cursor, &e);
    }
    ++r->position;
    return e;
}

void arrayReal(NumArrayReader* r, float* out)
{
    PSObject e = nextElement(r);
    if (objectType(e) == kTypeInteger)
        *out = float(objectInt(e));
    else if (objectType(e) == kTypeReal)
        *out = objectReal(e);
    else
        raiseTypeCheck();
}

Fixed arrayFixed(NumArrayReader* r)
{
    PSObject e = nextElement(r);
    if (objectType(e) == kTypeInteger)
        return integerToFixed(objectInt(e));
    if (objectType(e) == kTypeReal)
        return pflttofix(objectReal(e));
    raiseTypeCheck();
}

void arraySkip(NumArrayReader* r, std::int32_t n)
{
    std::int64_t to = skipTarget(r, n);
    if (objectType(r->source) == kTypeArray) {
        std::int64_t step = to - r->position;
        r->cursor.value = std::uint32_t(std::int64_t(r->cursor.value) + 8 * step);
        objectSetLength(r->cursor, std::uint32_t(r->count - to));
        r->position = std::uint16_t(to);
        return;
    }
    // A packed array is decoded forwards only, so a step back starts again from the source: at
    // position 6, a skip of -2 rereads 4 elements.
    if (to < r->position) {
        r->cursor = r->source;
        r->position = 0;
    }
    while (r->position < to)
        nextElement(r);
}

// Checks an encoded number string: its representation byte, element size
// and count; typecheck for anything malformed.
void encodedInit(const PSObject& operand, NumArrayReader* r)
{
    std::uint32_t length = objectLength(operand);
    if (length < 4)
        raiseTypeCheck();
    const std::uint8_t* bytes = arenaAt<std::uint8_t>(operand.value);
    if (bytes[0] != kEncodedToken)
        raiseTypeCheck();
    // Adding 128 means low-order first. Below 32 the value is the fraction bits of 32-bit numbers,
    // 32 to 47 is 32 plus those of 16-bit numbers, and 48 or 49 means reals. So 168 becomes 40:
    // low-order-first 16-bit numbers with 8 fraction bits.
    int rep = bytes[1];
    bool low = rep >= 128;
    if (low)
        rep -= 128;
    r->lowOrderFirst = low;
    r->count = std::uint16_t(word16(bytes + 2, low));
    if (rep < 32) {
        r->elementSize = 4;
        r->fractionBits = std::uint8_t(rep);
        r->fetchReal = string32Real;
        r->fetchFixed = string32Fixed;
    } else if (rep < 48) {
        r->elementSize = 2;
        r->fractionBits = std::uint8_t(rep - 32);
        r->fetchReal = string16Real;
        r->fetchFixed = string16Fixed;
    } else if (rep == 48 || rep == 49) {
        r->elementSize = 4;
        r->fractionBits = 0;
        r->fetchReal = stringRealReal;
        r->fetchFixed = stringRealFixed;
    } else {
        raiseTypeCheck();
    }
    // Longer strings are accepted and their extra bytes ignored. Because of this bound, nextData
    // needs to check only the position.
    if (std::uint64_t(r->count) * r->elementSize > length - 4)
        raiseTypeCheck();
    r->skip = stringSkip;
    r->data = bytes + 4;
    // Reading in place needs 4-byte alignment and high-order-first data; otherwise fastKind stays
    // kNumArrayFastNone and callers use the fetch functions.
    bool aligned = (reinterpret_cast<std::uintptr_t>(r->data) & 3) == 0 && !low;
    if (aligned) {
        if (rep == 32)
            r->fastKind = kNumArrayFast16BitIntegers;
        else if (rep == 0)
            r->fastKind = kNumArrayFast32BitIntegers;
        else if (rep == 16)
            r->fastKind = kNumArrayFastFixed;
        else if (rep == 48 || rep == 49)
            r->fastKind = kNumArrayFastReals;
    }
}

} // namespace

// Array elements are not examined here, so one that is not a number raises its typecheck only when
// it is fetched.
void numArrayReaderInit(const PSObject& operand, NumArrayReader* r)
{
    *r = NumArrayReader{};
    r->source = operand;
    r->source.attr &= ~kAttrColour;
    r->cursor = r->source;
    switch (objectType(operand)) {
    case kTypeString:
        if (!objectReadable(operand))
            raiseInvalidAccess();
        encodedInit(operand, r);
        return;
    case kTypeArray:
    case kTypePackedArray:
        if (!objectReadable(operand))
            raiseInvalidAccess();
        r->count = std::uint16_t(objectLength(operand));
        r->elementSize = 4;
        r->fetchReal = arrayReal;
        r->fetchFixed = arrayFixed;
        r->skip = arraySkip;
        return;
    default:
        raiseTypeCheck();
    }
}

// Header and data for a string; for an array, one type byte and one 4-byte value per element, so 3
// elements take 15.
std::uint32_t numArrayStoredSize(const PSObject& operand)
{
    NumArrayReader r;
    numArrayReaderInit(operand, &r);
    if (objectType(operand) == kTypeString)
        return std::uint32_t(r.elementSize) * r.count + 4;
    return 5u * r.count;
}

void numArraySave(const PSObject& operand, std::uint8_t** typeBlock, std::uint32_t** valueBlock)
{
    NumArrayReader r;
    numArrayReaderInit(operand, &r);
    *typeBlock = nullptr;
    *valueBlock = nullptr;
    if (objectType(operand) == kTypeString) {
        std::uint32_t n = std::uint32_t(r.elementSize) * r.count + 4;
        auto* copy = static_cast<std::uint8_t*>(memAlloc(n));
        if (!copy)
            raiseLimitCheck();
        std::memcpy(copy, arenaAt<std::uint8_t>(operand.value), n);
        *typeBlock = copy;
        return;
    }
    // An empty array still gets one slot, so neither request is for zero bytes.
    std::uint32_t n = r.count ? r.count : 1;
    auto* types = static_cast<std::uint8_t*>(memAlloc(n));
    auto* values = static_cast<std::uint32_t*>(memCalloc(n, 4));
    // Whichever block was obtained must be freed before raising, since control does not come back
    // here.
    if (!types || !values) {
        if (types)
            memFree(types);
        if (values)
            memFree(values);
        raiseLimitCheck();
    }
    PSObject cursor = r.source;
    for (std::uint32_t i = 0; i < r.count; ++i) {
        PSObject e;
        if (objectType(cursor) == kTypeArray)
            e = arenaAt<PSObject>(cursor.value)[i];
        else
            packedArrayNextElement(&cursor, &e);
        types[i] = std::uint8_t(objectType(e));
        values[i] = e.value;
    }
    *typeBlock = types;
    *valueBlock = values;
}

// Takes the two blocks in the opposite order to numArraySave. Array elements are compared by type
// and raw value word, so integer 1 and real 1.0 differ.
bool numArrayMatches(const PSObject& operand, const std::uint32_t* valueBlock, const std::uint8_t* typeBlock)
{
    NumArrayReader r;
    numArrayReaderInit(operand, &r);
    if (objectType(operand) == kTypeString) {
        // The header (with the count) first, so that a copy of another
        // length is never read past its end.
        const std::uint8_t* bytes = arenaAt<std::uint8_t>(operand.value);
        if (std::memcmp(bytes, typeBlock, 4) != 0)
            return false;
        return std::memcmp(bytes + 4, typeBlock + 4, std::size_t(r.elementSize) * r.count) == 0;
    }
    PSObject cursor = r.source;
    for (std::uint32_t i = 0; i < r.count; ++i) {
        PSObject e;
        if (objectType(cursor) == kTypeArray)
            e = arenaAt<PSObject>(cursor.value)[i];
        else
            packedArrayNextElement(&cursor, &e);
        if (typeBlock[i] != objectType(e) || valueBlock[i] != e.value)
            return false;
    }
    return true;
}
