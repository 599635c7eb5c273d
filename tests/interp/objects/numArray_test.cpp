// Tests of the number-array reader: encoded number strings in every
// representation, arrays and packed arrays, saturation into 16.16, the
// fast-path kinds, and saved copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interp/memory/heap.h"
#include "interp/memory/vmFixture.h"
#include "interp/objects/numArray.h"

namespace numArrayTest {
namespace {

// Turns number operands into plain vectors, so that a test can state an operand's bytes and the
// expected numbers side by side.
class NumArrayTest : public VMTest {
protected:
    // A string of the bytes (at least 16, so that its data is 8-aligned).
    static PSObject bytes(const std::string& b)
    {
        std::string padded = b;
        // Short operands are filled up with zeros, and the object's length becomes 16 as well. A
        // string may thus be longer than its header says, and the count in the header decides how
        // much is read.
        if (padded.size() < 16)
            padded.resize(16, '\0');
        PSObject s;
        vmAllocString(std::uint32_t(padded.size()), &s);
        std::memcpy(arenaAt<std::uint8_t>(s.value), padded.data(), padded.size());
        objectSetLength(s, std::uint32_t(b.size() < 16 ? 16 : b.size()));
        clearRecent();
        return s;
    }

    // The reader keeps its own position, so repeated fetches walk through the operand. Values come
    // out in 16.16 form.
    static std::vector<Fixed> fixedAll(const PSObject& operand)
    {
        NumArrayReader r;
        numArrayReaderInit(operand, &r);
        std::vector<Fixed> out;
        for (int i = 0; i < r.count; ++i)
            out.push_back(r.fetchFixed(&r));
        return out;
    }

    static std::vector<float> realAll(const PSObject& operand)
    {
        NumArrayReader r;
        numArrayReaderInit(operand, &r);
        std::vector<float> out;
        for (int i = 0; i < r.count; ++i) {
            float f = 0;
            r.fetchReal(&r, &f);
            out.push_back(f);
        }
        return out;
    }
};

// The header is a marker byte, a representation byte and a 16-bit count. Adding 128 to the
// representation selects low-order first for both the count and the numbers, which is why some
// counts are written as 01 00.
TEST_F(NumArrayTest, EncodedStringsInEveryRepresentation)
{
    // 32-bit integers: 16.16 values saturate instead of wrapping at 32768.
    PSObject ints = bytes(std::string("\x95\x00\x00\x04" "\x00\x00\x00\x03" "\x00\x00\x9c\x40" "\xff\xff\x63\xc0"
                                      "\xff\xff\xff\xfe", 20));
    // 0x9c40 is 40000, beyond what 16.16 can hold, so it sticks at the upper limit. As a real the
    // same number is exact.
    EXPECT_EQ(fixedAll(ints), (std::vector<Fixed>{3 << 16, kSaturateHigh, kSaturateLow, -2 * 65536}));
    EXPECT_EQ(realAll(ints), (std::vector<float>{3.0f, 40000.0f, -40000.0f, -2.0f}));
    // 32-bit fixed: 8 fraction bits shifts left (saturating), 20 shifts right.
    PSObject fixed8 = bytes(std::string("\x95\x08\x00\x02" "\x00\x00\x01\x80" "\x7f\x00\x00\x00", 12));
    // 0x180 with 8 fraction bits is 384 / 256 = 1.5, and shifting left by 8 more gives 0x18000.
    // The second number would overflow in that shift.
    EXPECT_EQ(fixedAll(fixed8), (std::vector<Fixed>{0x18000, kSaturateHigh}));
    EXPECT_EQ(realAll(fixed8)[0], 1.5f);
    PSObject fixed20 = bytes(std::string("\x95\x94\x01\x00" "\x00\x00\x18\x00", 8));
    // 0x94 is 128 + 20. The bytes read low-order first as 0x180000, and shifting right by 4 gives
    // 0x18000, again 1.5.
    EXPECT_EQ(fixedAll(fixed20), (std::vector<Fixed>{0x18000}));
    // 16-bit forms, high- and low-order first.
    PSObject shorts = bytes(std::string("\x95\x20\x00\x02" "\xff\xfe" "\x7f\xff", 8));
    EXPECT_EQ(fixedAll(shorts), (std::vector<Fixed>{-2 * 65536, 32767 * 65536}));
    PSObject shortsLow = bytes(std::string("\x95\xa4\x01\x00" "\x18\x00", 6));
    // 0xa4 is 128 + 32 + 4, a 16-bit number with 4 fraction bits: 0x18 is 24, and 24 / 16 is 1.5.
    EXPECT_EQ(realAll(shortsLow), (std::vector<float>{1.5f}));
    // IEEE reals.
    PSObject reals = bytes(std::string("\x95\x30\x00\x02" "\x3f\xc0\x00\x00" "\xc7\x00\x00\x00", 12));
    // The second real is -32768, which is exactly the lowest 16.16 value.
    EXPECT_EQ(fixedAll(reals), (std::vector<Fixed>{0x18000, kSaturateLow}));
    PSObject nan = bytes(std::string("\x95\xb1\x01\x00" "\x00\x00\xc0\x7f", 8));
    NumArrayReader r;
    numArrayReaderInit(nan, &r);
    // A NaN has no fixed equivalent. It passes the setup and raises only when it is fetched.
    EXPECT_EQ(raised([&] { r.fetchFixed(&r); }), kErrNameUndefinedResult);
}

// A fast kind tells a caller that it may read the numbers directly. It needs high-order data, a
// scale of 0 or 16 fraction bits in the fixed forms tested, and aligned numbers; anything else
// must go through the fetch procedures.
TEST_F(NumArrayTest, FastPathKindsNeedAlignedHighOrderData)
{
    struct Case {
        std::string header;
        int kind;
    } cases[] = {
        {std::string("\x95\x10\x00\x01", 4), kNumArrayFastFixed},
        {std::string("\x95\x00\x00\x01", 4), kNumArrayFast32BitIntegers},
        {std::string("\x95\x20\x00\x01", 4), kNumArrayFast16BitIntegers},
        {std::string("\x95\x30\x00\x01", 4), kNumArrayFastReals},
        {std::string("\x95\x90\x01\x00", 4), kNumArrayFastNone},
        {std::string("\x95\x08\x00\x01", 4), kNumArrayFastNone},
    };
    for (const Case& c : cases) {
        NumArrayReader r;
        numArrayReaderInit(bytes(c.header + std::string(4, '\0')), &r);
        EXPECT_EQ(r.fastKind, c.kind);
    }
    // The same data one byte off alignment has none.
    PSObject s = bytes(std::string("x\x95\x10\x00\x01", 5) + std::string(4, '\0'));
    // Stepping over the leading x moves the header and its number to odd addresses. The length of
    // 8 covers the header and one 32-bit number.
    s.value += 1;
    objectSetLength(s, 8);
    NumArrayReader r;
    numArrayReaderInit(s, &r);
    EXPECT_EQ(r.fastKind, kNumArrayFastNone);
}

// Setup checks the whole shape before any number is read: at least 4 bytes, the marker, a known
// representation and enough data for the count. Lack of access is reported separately.
TEST_F(NumArrayTest, MalformedOperandsAreTypechecks)
{
    PSObject short3 = bytes("");
    objectSetLength(short3, 3);
    PSObject notToken = bytes(std::string("\x94\x00\x00\x01", 4));
    PSObject badRep = bytes(std::string("\x95\x32\x00\x01", 4));
    PSObject tooMany = bytes(std::string("\x95\x00\x00\x04", 4));  // 16 bytes hold only 3
    PSObject unreadable = bytes(std::string("\x95\x00\x00\x01", 4));
    objectSetAccess(unreadable, kAccessNone);
    PSObject dict;
    dictCreate(1, &dict);
    for (const PSObject& o : {short3, notToken, badRep, tooMany, dict}) {
        NumArrayReader r;
        EXPECT_EQ(raised([&] { numArrayReaderInit(o, &r); }), kErrNameTypeCheck);
    }
    NumArrayReader r;
    EXPECT_EQ(raised([&] { numArrayReaderInit(unreadable, &r); }), kErrNameInvalidAccess);
    // Reading past the last number never leaves the data.
    numArrayReaderInit(bytes(std::string("\x95\x00\x00\x01", 4)), &r);
    r.fetchFixed(&r);
    // The string still has 8 bytes after the first number, so it is the count of 1 that ends the
    // reading.
    EXPECT_EQ(raised([&] { r.fetchFixed(&r); }), kErrNameRangeCheck);
}

// Elements may mix integers and reals, and each is converted by its own type. 2.5 becomes 2.5 *
// 65536 = 0x28000.
TEST_F(NumArrayTest, ArraysAndPackedArrays)
{
    PSObject a;
    vmAllocArray(4, &a);
    const PSObject elements[] = {makeInteger(2), makeReal(2.5f), makeInteger(40000), makeInteger(-40000)};
    for (std::uint32_t i = 0; i < 4; ++i)
        arrayPutChecked(a.attr, a.value, i, elements[i]);
    EXPECT_EQ(fixedAll(a), (std::vector<Fixed>{2 << 16, 0x28000, kSaturateHigh, kSaturateLow}));
    EXPECT_EQ(realAll(a), (std::vector<float>{2.0f, 2.5f, 40000.0f, -40000.0f}));
    arrayPutChecked(a.attr, a.value, 1, string("x"));
    NumArrayReader r;
    numArrayReaderInit(a, &r);
    r.skip(&r, 1);
    // Element types are checked on fetching, not during setup, so an array with a string in it can
    // be opened and skipped through before it fails.
    EXPECT_EQ(raised([&] { r.fetchFixed(&r); }), kErrNameTypeCheck);

    for (const PSObject& e : {makeInteger(1), makeInteger(2), makeInteger(3)})
        opStackPush(e);
    PSObject p;
    // The three numbers are taken from the operand stack, where the loop has just put them.
    packedArrayBuild(3, &p);
    clearRecent();
    numArrayReaderInit(p, &r);
    r.skip(&r, 2);
    EXPECT_EQ(r.fetchFixed(&r), 3 << 16);
    // After skipping two and fetching one the position is 3, so going back by 3 reaches the first
    // element.
    r.skip(&r, -3); // back to the start
    EXPECT_EQ(r.fetchFixed(&r), 1 << 16);
    // Each element is stored as a type byte and a 4-byte value, so three need 3 + 12 = 15 bytes.
    EXPECT_EQ(numArrayStoredSize(p), 15u);
}

// A saved copy lets a caller find out later whether an operand still has the same content. The
// copy belongs to the caller, who releases it with memFree.
TEST_F(NumArrayTest, SavedCopiesMatchUntilTheOperandChanges)
{
    PSObject s = bytes(std::string("\x95\x00\x00\x02" "\x00\x00\x00\x03" "\x00\x00\x00\x04", 12));
    // The size follows from the header, 4 + 2 * 4 = 12, and not from the string's length of 16.
    EXPECT_EQ(numArrayStoredSize(s), 12u);
    std::uint8_t* types = nullptr;
    std::uint32_t* values = nullptr;
    numArraySave(s, &types, &values);
    // An encoded string is copied as one run of bytes through the first pointer, so there is no
    // separate block of values.
    EXPECT_EQ(values, nullptr);
    EXPECT_TRUE(numArrayMatches(s, values, types));
    // Byte 11 is the last byte of the second number, so the comparison must reach the very end of
    // the copy.
    arenaAt<std::uint8_t>(s.value)[11] = 5;
    EXPECT_FALSE(numArrayMatches(s, values, types));
    // A string of another count differs in its header and is not read on.
    PSObject longer = bytes(std::string("\x95\x00\x00\x03", 4) + std::string(12, '\0'));
    EXPECT_FALSE(numArrayMatches(longer, values, types));
    memFree(types);

    PSObject a;
    vmAllocArray(2, &a);
    arrayPutChecked(a.attr, a.value, 0, makeInteger(7));
    arrayPutChecked(a.attr, a.value, 1, makeReal(7.0f));
    numArraySave(a, &types, &values);
    EXPECT_TRUE(numArrayMatches(a, values, types));
    // The number is still 7, but its type changes from real to integer. Types are compared too, so
    // this counts as a change.
    arrayPutChecked(a.attr, a.value, 1, makeInteger(7));
    EXPECT_FALSE(numArrayMatches(a, values, types));
    memFree(types);
    memFree(values);
}

} // namespace
} // namespace numArrayTest
