// Tests of the formatted and line I/O over streams: the printf engine's
// conversions, formatting into a buffer or a new block, the line calls, and
// the scanf engine.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "interp/streams/streamFormat.h"
#include "support/captureStream.h"

namespace streamFormatTest {
namespace {

template <typename... A>
std::string sprintfOf(const char* format, A... args)
{
    static char buffer[kStreamSprintfMax + 16];
    streamSprintf(buffer, format, args...);
    return buffer;
}

TEST(StreamPrintf, IntegerConversions)
{
    EXPECT_EQ(sprintfOf("%5d", -42), "  -42");
    EXPECT_EQ(sprintfOf("%-5d|", 42), "42   |");
    EXPECT_EQ(sprintfOf("%05d", -42), "-0042");
    EXPECT_EQ(sprintfOf("[%.0d]", 0), "[]");
    EXPECT_EQ(sprintfOf("%#x", 255), "0xff");
    EXPECT_EQ(sprintfOf("%#o", 8), "010");
    EXPECT_EQ(sprintfOf("%#o", 0), "0");
    EXPECT_EQ(sprintfOf("%#O", 8), "10");
    EXPECT_EQ(sprintfOf("%X", 255), "FF");
    EXPECT_EQ(sprintfOf("%#08x", 255), "0x000000ff");
    EXPECT_EQ(sprintfOf("%d", INT_MIN), "-2147483648");
    EXPECT_EQ(sprintfOf("%D %U %O", -1, -1, 8), "-1 4294967295 10");
    EXPECT_EQ(sprintfOf("%+d % d %+ d", 5, 5, 5), "+5  5 +5");
    EXPECT_EQ(sprintfOf("%.4d", 7), "0007");
    EXPECT_EQ(sprintfOf("%ld %hd", 7, 8), "7 8");
    EXPECT_EQ(sprintfOf("%*d|", -4, 7), "7   |");
    EXPECT_EQ(sprintfOf("%*d", 4, 7), "   7");
    // Unknown conversions are output as they are, with the width.
    EXPECT_EQ(sprintfOf("%i"), "i");
    EXPECT_EQ(sprintfOf("%5%"), "    %");
    EXPECT_EQ(sprintfOf("ab%"), "ab");
    EXPECT_EQ(sprintfOf("%c%3c", 'x', 'y'), "x  y");
}

TEST(StreamPrintf, FloatingPointConversions)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(sprintfOf("%e", 0.0), "0.000000e+00");
    EXPECT_EQ(sprintfOf("%.2e", 12345.678), "1.23e+04");
    EXPECT_EQ(sprintfOf("%E", -0.00125), "-1.250000E-03");
    EXPECT_EQ(sprintfOf("%.0e", 5.0), "5e+00");
    EXPECT_EQ(sprintfOf("%#.0e", 5.0), "5.e+00");
    EXPECT_EQ(sprintfOf("%.20e", 1.0), "1.00000000000000000000e+00");
    EXPECT_EQ(sprintfOf("%e", 1e300), "1.000000e+300");
    EXPECT_EQ(sprintfOf("%g", 100000.0), "100000");
    EXPECT_EQ(sprintfOf("%g", 1000000.0), "1e+06");
    EXPECT_EQ(sprintfOf("%g", 0.0001), "0.0001");
    EXPECT_EQ(sprintfOf("%g", 0.00001), "1e-05");
    EXPECT_EQ(sprintfOf("%g %G", 0.0, 1234567.0), "0 1.23457E+06");
    EXPECT_EQ(sprintfOf("%#g", 1.5), "1.50000");
    EXPECT_EQ(sprintfOf("%^f", 2.5), "2.5");
    EXPECT_EQ(sprintfOf("%^f", 3.0), "3");
    EXPECT_EQ(sprintfOf("%.2f", -1.5), "-1.50");
    EXPECT_EQ(sprintfOf("%.2f", -0.001), "0.00");
    EXPECT_EQ(sprintfOf("%.0f", 2.5), "2");
    EXPECT_EQ(sprintfOf("%f", 1e20), "100000000000000000000.000000");
    EXPECT_EQ(sprintfOf("%.62f", 0.5), "0.5" + std::string(61, '0'));
    EXPECT_EQ(sprintfOf("%^.62f", 0.5), "0.5");
    EXPECT_EQ(sprintfOf("%+.1f %08.2f", 1.0, -1.0), "+1.0    -1.00");
    EXPECT_EQ(sprintfOf("%f|%-9e|%e", inf, -inf, nan), "Infinity|Infinity |NaN");
    EXPECT_EQ(sprintfOf("%5f", nan), "  NaN");
    EXPECT_EQ(sprintfOf("%.*f", -1, 1.5), "1.500000");
    // The widest value fits the work area.
    EXPECT_EQ(sprintfOf("%.60f", std::numeric_limits<double>::max()).size(), 309u + 1 + 60);
}

TEST(StreamPrintf, TextsAndBuffers)
{
    EXPECT_EQ(sprintfOf("%s", static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(sprintfOf("%.3s", "abcdef"), "abc");
    EXPECT_EQ(sprintfOf("%-4s|%4s", "a", "b"), "a   |   b");
    // At most 32767 characters and a NUL.
    std::string wide = sprintfOf("%40000s", "x");
    EXPECT_EQ(wide.size(), std::size_t(kStreamSprintfMax));
    EXPECT_EQ(wide.find_first_not_of(' '), std::string::npos);

    // Into a block of the caller's: "%s" as it is, anything else cut at 500.
    struct Block {
        std::vector<char> bytes;
    } block;
    auto allocate = [](std::int32_t length, void* argument) -> void* {
        auto* b = static_cast<Block*>(argument);
        b->bytes.assign(std::size_t(length), '?');
        return b->bytes.data();
    };
    std::string long600(600, 'L');
    streamFormatNew(allocate, &block, "%s", long600.c_str());
    EXPECT_EQ(std::string(block.bytes.begin(), block.bytes.end()), long600);
    streamFormatNew(allocate, &block, "<%s>", long600.c_str());
    EXPECT_EQ(block.bytes.size(), std::size_t(kStreamFormatNewMax));
    EXPECT_EQ(block.bytes[0], '<');
    streamFormatNew(allocate, &block, "Illegal JPEG marker 0x%2X in MCU", 0xD9);
    EXPECT_EQ(std::string(block.bytes.begin(), block.bytes.end()), "Illegal JPEG marker 0xD9 in MCU");

    // On a stream; the standard error stream is flushed afterwards.
    CaptureStream out;
    EXPECT_GE(streamFprintf(out.stream(), "%d-%s", 12, "ab"), 0);
    EXPECT_EQ(out.text(), "12-ab");
    CaptureStream err;
    StreamRecord* was = stderrStream;
    stderrStream = err.stream();
    stderrPrintf("File error while attempting to read VM!\n");
    EXPECT_EQ(err.stream()->ptr, err.stream()->base) << "flushed";
    EXPECT_EQ(err.text(), "File error while attempting to read VM!\n");
    stderrStream = nullptr;
    EXPECT_EQ(stderrPrintf("x"), -1);
    stderrStream = was;
    // A stream whose error bit is set answers -1.
    out.stream()->flags |= kStreamHasError;
    EXPECT_EQ(streamFprintf(out.stream(), "x"), -1);
}

// A read stream over text (never written: the stream steps back on ungetc).
struct TextIn {
    StreamRecord s;
    explicit TextIn(const char* text)
    {
        std::memset(&s, 0, sizeof s);
        s.base = s.ptr = reinterpret_cast<std::uint8_t*>(const_cast<char*>(text));
        s.count = std::int32_t(std::strlen(text));
        s.flags = kStreamReadable;
        static const StreamClass cls = [] {
            StreamClass c = streamClosedClass;
            c.ungetc = [](int byte, StreamRecord* r) {
                if (byte < 0 || r->ptr <= r->base)
                    return -1;
                --r->ptr;
                ++r->count;
                return byte;
            };
            return c;
        }();
        s.streamClass = &cls;
    }
};

TEST(StreamLines, GetsAndPuts)
{
    char line[16];
    TextIn a("abcdefg\n");
    EXPECT_STREQ(streamGets(line, 5, &a.s), "abcd");
    EXPECT_STREQ(streamGets(line, 16, &a.s), "efg\n");
    EXPECT_EQ(streamGets(line, 16, &a.s), nullptr);
    TextIn b("ab\ncd");
    EXPECT_STREQ(streamGets(line, 5, &b.s), "ab\n");
    EXPECT_STREQ(streamGets(line, 5, &b.s), "cd");
    TextIn c("xyz");
    EXPECT_STREQ(streamGets(line, 1, &c.s), "");
    line[0] = 'q';
    EXPECT_EQ(streamGets(line, 0, &c.s), line);
    EXPECT_EQ(line[0], 'q') << "nothing stored for n of 0";

    CaptureStream out;
    EXPECT_EQ(streamPuts("", out.stream()), 0);
    EXPECT_EQ(streamPuts("hi!", out.stream()), '!');
    EXPECT_EQ(out.text(), "hi!");
}

TEST(StreamScanf, Conversions)
{
    int a = 0, b = 0, x = 0, o = 0;
    EXPECT_EQ(streamSscanf("  42 -7 fF +10", "%d %d %x %o", &a, &b, &x, &o), 4);
    EXPECT_EQ(a, 42);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(x, 255);
    EXPECT_EQ(o, 8);
    short h = 0;
    EXPECT_EQ(streamSscanf("-3", "%hd", &h), 1);
    EXPECT_EQ(h, -3);
    char word[8] = {}, set[8] = {}, rest[8] = {}, chars[4] = {};
    EXPECT_EQ(streamSscanf("hello,world abz", "%5s,%[^ ] %[a-z]", word, set, rest), 3);
    EXPECT_STREQ(word, "hello");
    EXPECT_STREQ(set, "world");
    EXPECT_STREQ(rest, "a") << "no ranges: the set is a, - and z";
    // A set that matches nothing ends the call.
    EXPECT_EQ(streamSscanf("hello,", "%5s%[^,]", word, set), 1);
    EXPECT_EQ(streamSscanf("bca!", "%[abc]%c", set, chars), 2);
    EXPECT_STREQ(set, "bca");
    EXPECT_EQ(chars[0], '!');
    EXPECT_EQ(streamSscanf("xyz", "%3c", chars), 1);
    EXPECT_EQ(std::string(chars, 3), "xyz");
    float f = 0;
    double d = 0;
    EXPECT_EQ(streamSscanf("1.5e2 -0.25", "%f %lf", &f, &d), 2);
    EXPECT_EQ(f, 150.0f);
    EXPECT_EQ(d, -0.25);
    EXPECT_EQ(streamSscanf("2.5", "%F", &d), 1) << "upper case means l";
    EXPECT_EQ(d, 2.5);
    // Suppression, literal matches, mismatches and the end of data.
    EXPECT_EQ(streamSscanf("7 8", "%*d %d", &a), 1);
    EXPECT_EQ(a, 8);
    EXPECT_EQ(streamSscanf("x=5%", "x=%d%%", &a), 1);
    EXPECT_EQ(streamSscanf("y=5", "x=%d", &a), 0);
    EXPECT_EQ(streamSscanf("", "%d", &a), -1);
    EXPECT_EQ(streamSscanf("  ", "%s", word), -1);
    EXPECT_EQ(streamSscanf("12", "%d %d", &a, &b), 1);
    EXPECT_EQ(streamSscanf("-", "%d", &a), -1);
    EXPECT_EQ(streamSscanf("-x", "%d", &a), 0);
    EXPECT_EQ(streamSscanf("5", "%", &a), -1);
}

TEST(StreamScanf, NumbersAndSetsStayInsideTheirTables)
{
    // A number longer than the gathering buffer ends at its size; the rest
    // stays in the input.
    std::string digits(200, '1');
    double d = 0;
    char tail[256] = {};
    EXPECT_EQ(streamSscanf(digits.c_str(), "%lf%s", &d, tail), 2);
    EXPECT_EQ(std::strlen(tail), 200u - kStreamScanNumberMax);
    EXPECT_GT(d, 1e63);
    // Bytes of 128 and above in a set are no members (and never index
    // outside the table); in input they end a set and pass a negated one.
    char out[8] = {};
    EXPECT_EQ(streamSscanf("ab\xe9" "c", "%[ab\xe9]", out), 1);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(streamSscanf("\xe9\xff!", "%[^!]", out), 1);
    EXPECT_STREQ(out, "\xe9\xff");
    // A stream's reader: the byte after a number is given back.
    TextIn in("12;");
    int a = 0;
    EXPECT_EQ(streamFscanf(&in.s, "%d", &a), 1);
    EXPECT_EQ(streamGetc(&in.s), ';');
}

} // namespace
} // namespace streamFormatTest
