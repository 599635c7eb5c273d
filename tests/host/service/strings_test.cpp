/*
 * Checks the text helpers: numbers and words read through a moving cursor, numbers written as
 * text, comparisons without regard to case, a byte search, octal escapes, and the emptying of a
 * message queue. The readers return 0 on success and 1 when nothing fits, and on success leave the
 * cursor right after what they used, so calls can be chained. Most cases sit in tables of input
 * and expected result; the queue test alone needs the kernel fixture.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "host/service/messages.h"
#include "host/service/strings.h"
#include "support/kernelFixture.h"

namespace stringsTest {
namespace {

// The count of consumed characters includes leading blanks: "  42 rest" uses 2 + 2 = 4. A number
// out of range is held at the 32-bit limit, but the cursor still passes all its digits.
TEST(ServiceStrings, ReadLongFromString)
{
    struct Case {
        const char* text;
        int result;
        std::int32_t value;
        int consumed;
    } cases[] = {
        {"  42 rest", 0, 42, 4},   {"\t-17x", 0, -17, 4},        {"-", 1, 0, 0},
        {"  abc", 1, 0, 0},        {"", 1, 0, 0},                {"99999999999", 0, INT32_MAX, 11},
        {"-99999999999", 0, INT32_MIN, 12}, {"007", 0, 7, 3},
    };
    for (const Case& c : cases) {
        const char* p = c.text;
        std::int32_t v = 0;
        EXPECT_EQ(S_ReadLongFromString(&p, &v), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(v, c.value) << c.text;
            EXPECT_EQ(p - c.text, c.consumed) << c.text;
        } else {
            // On failure the cursor has not moved at all, not even over blanks or a lone sign, so
            // the caller can try another reading.
            EXPECT_EQ(p, c.text) << c.text;
        }
    }
    std::int32_t v = 0;
    EXPECT_EQ(S_StringToLong(" 12", &v), 0);
    EXPECT_EQ(v, 12);
}

TEST(ServiceStrings, ReadDoubleFromString)
{
    // Only a capital "E" starts an exponent: "1.5e3" stops at 1.5 and leaves "e3". An "E" without
    // digits fails the whole number, and a digit must stand before the point, though none is
    // needed after it.
    struct Case {
        const char* text;
        int result;
        double value;
        const char* rest;
    } cases[] = {
        {"  -0.25E2", 0, -25.0, ""}, {"1.5e3", 0, 1.5, "e3"},     {"-0.5", 0, -0.5, ""},
        {"3.", 0, 3.0, ""},          {"2E-2 x", 0, 0.02, " x"},   {".5", 1, 0, nullptr},
        {"1E", 1, 0, nullptr},       {"12345678901.5", 0, 12345678901.5, ""},
    };
    for (const Case& c : cases) {
        const char* p = c.text;
        double v = 0;
        EXPECT_EQ(S_ReadDoubleFromString(&p, &v), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
            EXPECT_STREQ(p, c.rest) << c.text;
        }
    }
    double v = 0;
    EXPECT_EQ(S_StringToDouble("1E400", &v), 0);
    // Overflow still counts as success and gives infinity, so a result of 0 does not promise a
    // finite value.
    EXPECT_TRUE(std::isinf(v));
}

TEST(ServiceStrings, ReadStringFromString)
{
    const char* p = "  first\tsecond  ";
    char word[16];
    EXPECT_EQ(S_ReadStringFromString(&p, word, sizeof word), 0);
    EXPECT_STREQ(word, "first");
    // With a null destination the word is skipped and only the cursor moves.
    EXPECT_EQ(S_ReadStringFromString(&p, nullptr), 0);
    EXPECT_STREQ(p, "  ");
    // Only blanks are left: the result is 1 and the buffer becomes an empty string, not the
    // previous word.
    EXPECT_EQ(S_ReadStringFromString(&p, word, sizeof word), 1);
    EXPECT_STREQ(word, "");

    // A word longer than the buffer is cut, and the cursor passes all of it.
    const char* q = "abcdefghij next";
    char small[4];
    EXPECT_EQ(S_ReadStringFromString(&q, small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_STREQ(q, " next");
}

TEST(ServiceStrings, NumbersToText)
{
    // Room for the longest case, a 64-bit value in base 2: 64 digits, a sign and the terminator.
    char b[80];
    EXPECT_STREQ(S_LongToString(b, -1234), "-1234");
    EXPECT_STREQ(S_LongToString(b, 0), "0");
    EXPECT_STREQ(S_LongToStringBase(b, 255, 16), "FF");
    EXPECT_STREQ(S_LongToStringBase(b, -10, 2), "-1010");
    EXPECT_STREQ(S_LongToStringBase(b, 35, 36), "Z");
    // The smallest long has no positive counterpart, so code that simply negates it first would
    // overflow.
    EXPECT_STREQ(S_LongToStringBase(b, LONG_MIN, 10), std::to_string(LONG_MIN).c_str());
    EXPECT_STREQ(S_LongToStringBase(b, 5, 1), "");

    // The digit count is a maximum: trailing zeros go, and so does a bare point. The halves here
    // are exact in binary, so they are true ties: 1.25 becomes 1.3 and -0.75 becomes -0.8, but
    // -2.5 with no decimals gives -2.
    struct Case {
        double x;
        int d;
        const char* text;
    } cases[] = {
        {1.25, 1, "1.3"}, {3.10, 2, "3.1"}, {4.0, 3, "4"},   {-2.5, 0, "-2"},
        {0.125, 2, "0.13"}, {-0.75, 1, "-0.8"}, {1234567.0, 2, "1234567"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(S_DoubleToString(b, c.x, c.d), c.text) << c.x << " " << c.d;
}

TEST(ServiceStrings, CaseInsensitiveComparisons)
{
    EXPECT_EQ(S_StrncmpNoCase("Idle", "IDLE", 4), 0);
    EXPECT_EQ(S_StrncmpNoCase("abc", "abd", 2), 0);
    EXPECT_EQ(S_StrncmpNoCase("abc", "ABD", 3), -1);
    EXPECT_EQ(S_StrncmpNoCase("b", "A", 0), 1); // the first characters count even for n 0
    // The comparison ends at the shorter string's terminator, so a count beyond both strings is
    // allowed.
    EXPECT_EQ(S_StrncmpNoCase("ab", "abc", 10), -1);

    EXPECT_EQ(S_strcasecmp("abc", "ABD"), -1);
    EXPECT_EQ(S_strcasecmp("abcd", "ABC"), 1);
    EXPECT_EQ(S_strcasecmp("zz", "aaa"), -1); // shorter is less whatever the letters
    EXPECT_EQ(S_strcasecmp("Idle", "IDLE"), 0);
}

TEST(ServiceStrings, MemstrFindsBytesInABuffer)
{
    // The zero byte at index 1 shows that the length, not a terminator, bounds the search.
    const char buf[] = {'a', '\0', 'x', 'y', 'z', 'x', 'y'};
    EXPECT_EQ(memstr(buf, "xy", sizeof buf), buf + 2);
    EXPECT_EQ(memstr(buf, "yz", 4), nullptr); // the match would end past the length
    EXPECT_EQ(memstr(buf, "", sizeof buf), buf);
    EXPECT_EQ(memstr(buf, "q", sizeof buf), nullptr);
}

TEST(ServiceStrings, ConvertTo8Bit)
{
    char out[32];
    // Three octal digits up to 377 become one byte, and a doubled backslash becomes one. "\9",
    // "\400" (256, too large for a byte) and the two-digit "\12" are copied unchanged.
    S_ConvertTo8Bit("\\101B\\\\C\\9\\400\\12", out);
    EXPECT_STREQ(out, "AB\\C\\9\\400\\12");
    // An array and not a pointer to a literal, because the conversion writes into it. The result
    // is never longer than the input, so it can be done in place.
    char text[] = "x\\303\\251y";
    S_ConvertTo8BitInPlace(text);
    EXPECT_STREQ(text, "x\xc3\xa9y");
}

class MsgQFlushTest : public KernelTest {};

TEST_F(MsgQFlushTest, EmptiesTheQueueWithoutWaiting)
{
    // Ten places for three messages, so no send has to wait for a receiver.
    MsgQId q = msgQCreate(10, kTaskMsgLength, MSG_Q_FIFO);
    for (int i = 0; i < 3; ++i)
        S_TaskMsgSendBreak(q);
    msgQFlush(q);
    EXPECT_EQ(msgQNumMsgs(q), 0);
    msgQFlush(q); // nothing waiting: returns at once
    EXPECT_EQ(msgQNumMsgs(q), 0);
}

} // namespace
} // namespace stringsTest
