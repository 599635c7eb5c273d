/*
 * Checks the interpreter's formatting, scanning, digit conversion and counted memory. Formatting
 * and trimming are compared with fixed texts, while the digit routines are also run beside the
 * host's ecvt and fcvt over a table of values. The memory test works on a running total shared by
 * the whole process, so it measures from the total found at its start and expects to come back to
 * it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interp/os/osLayer.h"

namespace os_sprintfTest {
namespace {

// The format must hold exactly one floating conversion, because one double is passed. The text is
// returned as a string, since the local buffer ends with the call.
std::string sprintfText(const char* format, double v)
{
    char out[128];
    os_sprintf(out, format, v);
    return out;
}

} // namespace

TEST(OsSprintf, UpperDIsADecimalIntegerInAnyPosition)
{
    char out[128];
    // The count is 8: six characters of "count " and two digits.
    EXPECT_EQ(os_sprintf(out, "%s%D", "count ", 42), 8);
    EXPECT_STREQ(out, "count 42");
    // Width and the left flag must survive the handling of D: -7 in five places gets three blanks
    // in front, 3 in four places gets three behind. The doubled percent sign takes no argument.
    os_sprintf(out, "[%5D|%-4D|%D%%]", -7, 3, 123456789);
    EXPECT_STREQ(out, "[   -7|3   |123456789%]");
    os_sprintf(out, "bin obj seq, type=%d, elements=%d, size=%d", 1, 2, 3);
    EXPECT_STREQ(out, "bin obj seq, type=1, elements=2, size=3");
}

TEST(OsSprintf, PlainGIsTrimmedOtherFormatsAreNot)
{
    struct Case {
        const char* format;
        double value;
        const char* text;
    } cases[] = {
        {"%g", 0.25, "0.25"},        {"%g", 2.5, "2.5"},   {"%g", 2.0, "2"},
        {"%g", 100000.0, "100000"},  {"%g", 1e20, "1e+20"}, {"%g", -1.5, "-1.5"},
        {"%g", 1.0 / 3.0, "0.333333"}, {"%g", 1.5e-5, "1.5e-05"},
        {"%.3f", 2.5, "2.500"},      {"%f", 1.0, "1.000000"}, {"%g ", 2.5, "2.5 "},
        {"%#g", 2.0, "2.00000"},
    };
    // "%#g" asks for the trailing zeros to stay, so 2.00000 must not be trimmed to 2, and "%.3f"
    // keeps its three places.
    for (const Case& c : cases)
        EXPECT_EQ(sprintfText(c.format, c.value), c.text) << c.format << " " << c.value;
    char out[64];
    // The count is the formatting's own, before the trimming.
    EXPECT_EQ(os_sprintf(out, "%g", 0.5), 3);
}

TEST(OsSprintf, GTrimmingFollowsTheRule)
{
    // The rule applied to texts that other hosts' %g may give.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"1.500000", "1.5"},    {"100000.000000", "100000"}, {"0.12345678", "0.123456"},
                 {"0.10000009", "0.1"},  {"1.0e5", "1.0e5"},          {"2.50E+07", "2.50E+07"},
                 {"12", "12"},           {"3.000", "3"},              {"-0.000", "-0"}};
    for (const Case& c : cases) {
        char text[64];
        // The trimming edits the text in place, so it needs a writable copy of the literal.
        std::strcpy(text, c.in);
        // Decimals beyond six are cut, not rounded: 0.12345678 gives 0.123456, not 0.123457.
        // Trailing zeros go next, so 0.10000009 becomes 0.100000 and then 0.1, and a point with
        // nothing behind it goes too. A text with an exponent is left as it is.
        adjust_buffer_for_g_format_bug(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

TEST(OsSprintf, SscanfAndGetbuf)
{
    int a = 0, b = 0;
    EXPECT_EQ(os_sscanf("12 34", "%d %d", &a, &b), 2);
    EXPECT_EQ(a + b, 46);
    float version = 0;
    EXPECT_EQ(os_sscanf("PS-Resources-Exclusive-1.0", "PS-Resources-Exclusive-%f", &version), 1);
    EXPECT_FLOAT_EQ(version, 1.0f);
    // The literal part differs before the conversion is reached, so nothing is stored and the
    // count is 0.
    EXPECT_EQ(os_sscanf("PS-Resources-1.0", "PS-Resources-Exclusive-%f", &version), 0);

    const char* text = "A\xff";
    EXPECT_EQ(os_getbuf(&text), 'A');
    // The byte must be read as unsigned: as a signed char 0xff would be -1 and look like the end.
    EXPECT_EQ(os_getbuf(&text), 0xff);
    EXPECT_EQ(os_getbuf(&text), -1);
    // Asking again at the end gives -1 again, so the pointer must not step past the terminating
    // zero.
    EXPECT_EQ(os_getbuf(&text), -1);
}

TEST(OsDigits, EcvtAndFcvtAgreeWithTheClassicFunctions)
{
    const double values[] = {1.0, -1234.5, 0.001234, 0.0001, 0.5, 123456789.0, 1e20, 1e-20,
                             2.5, 0.05, 3.14159265358979, -0.0625, 6.02214076e23, 7.0, 1.0 / 3.0};
    for (double v : values) {
        for (int n = 1; n <= 15; ++n) {
            int p1 = 0, s1 = 0, p2 = 0, s2 = 0;
            // The classic functions may reuse one static buffer, so the digits are copied before
            // the next call.
            std::string classic = ecvt(v, n, &p1, &s1);
            std::string ours = os_ecvt(v, n, &p2, &s2);
            EXPECT_EQ(ours, classic) << "ecvt " << v << " " << n;
            EXPECT_EQ(p2, p1) << "ecvt " << v << " " << n;
            EXPECT_EQ(s2, s1) << "ecvt " << v << " " << n;
        }
        for (int n = 0; n <= 15; ++n) {
            if (std::fabs(v) < 1e-15 && n > 0)
                continue; // see below
            int p1 = 0, s1 = 0, p2 = 0, s2 = 0;
            std::string classic = fcvt(v, n, &p1, &s1);
            std::string ours = os_fcvt(v, n, &p2, &s2);
            EXPECT_EQ(ours, classic) << "fcvt " << v << " " << n;
            EXPECT_EQ(p2, p1) << "fcvt " << v << " " << n;
            EXPECT_EQ(s2, s1) << "fcvt " << v << " " << n;
        }
    }
    // A value that rounds to nothing at this precision: no digits, and the
    // point says so.
    int p = 0, s = 0;
    // The point is minus the number of places asked for, and the sign is still reported although
    // no digit is left.
    EXPECT_STREQ(os_fcvt(-1e-20, 4, &p, &s), "");
    EXPECT_EQ(p, -4);
    EXPECT_EQ(s, 1);
}

TEST(OsDigits, EcvtGivesExactlyTheDigitsAskedFor)
{
    int p = 0, s = 0;
    EXPECT_STREQ(os_ecvt(-1234.5, 4, &p, &s), "1234"); // the tie rounds to even
    EXPECT_EQ(p, 4);
    EXPECT_EQ(s, 1);
    EXPECT_STREQ(os_ecvt(-1234.5, 6, &p, &s), "123450");
    // Rounding that carries into a new digit keeps the count.
    EXPECT_STREQ(os_ecvt(9.9999, 1, &p, &s), "1");
    // 9.9999 rounds to 10: the single digit is 1 and the point moves from 1 to 2.
    EXPECT_EQ(p, 2);
    EXPECT_STREQ(os_ecvt(99.96, 3, &p, &s), "100");
    EXPECT_EQ(p, 3);
    // Seventeen digits of an exact value are exact.
    EXPECT_STREQ(os_ecvt(1234.5, 17, &p, &s), "12345000000000000");
    EXPECT_STREQ(os_ecvt(0.0, 3, &p, &s), "000");
    EXPECT_EQ(p, 1);
    EXPECT_STREQ(os_ecvt(-0.0, 3, &p, &s), "000");
    // Minus zero compares equal to zero, so the sign has to come from the sign bit.
    EXPECT_EQ(s, 1);
    // Many digits stay inside the buffer.
    EXPECT_EQ(std::strlen(os_ecvt(1.0 / 3.0, 500, &p, &s)), 99u);
    // 1e300 has 301 digits before the point and 60 more are asked for. The text stops at 111
    // characters, but the point still tells the true size.
    EXPECT_EQ(std::strlen(os_fcvt(1e300, 60, &p, &s)), 111u);
    EXPECT_EQ(p, 301);
}

TEST(OsDigits, ShiftCharsLeft)
{
    char text[] = "abcdef";
    // The count of 7 takes in the terminating zero, which moves along and ends the text after
    // "cdef".
    shift_chars_left(text, 7, 2);
    EXPECT_STREQ(text, "cdef");
}

TEST(OsMemory, CeilingAndRunningTotal)
{
    int before = totalRODAmem;
    void* a = os_malloc(1000);
    ASSERT_NE(a, nullptr);
    int held = totalRODAmem - before;
    EXPECT_GE(held, 1000);
    EXPECT_GE(maxRODAmem, totalRODAmem);
    os_free(a);
    EXPECT_EQ(totalRODAmem, before);
    os_free(nullptr);
    EXPECT_EQ(totalRODAmem, before);

    // A request that brings the total exactly to the ceiling is refused,
    // one byte less is granted.
    std::size_t room = kOsMemCeiling - static_cast<std::size_t>(totalRODAmem);
    EXPECT_EQ(os_malloc(room), nullptr);
    EXPECT_EQ(totalRODAmem, before);
    // The limit is tested on the size asked for. If a block's extra cost entered the test, this
    // request would be refused too.
    void* big = os_malloc(room - 1);
    ASSERT_NE(big, nullptr);
    os_free(big);
    EXPECT_EQ(totalRODAmem, before);

    // calloc zeroes and refuses products that overflow.
    auto* z = static_cast<unsigned char*>(os_calloc(10, 10));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z[0] | z[99], 0);
    EXPECT_EQ(os_calloc(SIZE_MAX / 2, 4), nullptr);

    // A refused realloc leaves the old block valid and counted.
    z[5] = 7;
    int withZ = totalRODAmem;
    EXPECT_EQ(os_realloc(z, kOsMemCeiling), nullptr);
    EXPECT_EQ(totalRODAmem, withZ);
    EXPECT_EQ(z[5], 7);
    auto* grown = static_cast<unsigned char*>(os_realloc(z, 5000));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[5], 7);
    EXPECT_GE(totalRODAmem - before, 5000);
    os_free(grown);
    // The total returns to its start only if the realloc took the old size off when it added the
    // new one.
    EXPECT_EQ(totalRODAmem, before);
    EXPECT_EQ(os_maxgraytilestorage(), 32768);
}

} // namespace os_sprintfTest
