// Tests of the scanner: number forms, strings and their escapes, hex and
// ASCII85 strings, procedures, comments, names, syntax errors with their
// offending text, the token operator and the statement-completeness loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interp/exec/execOperators.h"
#include "interp/exec/scanner.h"
#include "interp/memory/heap.h"
#include "interp/streams/stream.h"
#include "interp/memory/vmFixture.h"

namespace scannerTest {
namespace {

std::int32_t jobWords[3];
int skipLFCalls = 0;

std::int32_t* testJobWord(ScannerJobWord which) { return &jobWords[int(which)]; }

std::string textOf(const PSObject& o)
{
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    objectText(o, &b, &n);
    return std::string(reinterpret_cast<const char*>(b), n);
}

// A readable description of an object: 5, r1.5, /lit, exec, (text),
// {proc}, [array], p{packed}, mark, true.
std::string describe(const PSObject& o)
{
    char b[64];
    switch (objectFullType(o)) {
    case kTypeInteger:
        std::snprintf(b, sizeof b, "%d", objectInt(o));
        return b;
    case kTypeReal:
        std::snprintf(b, sizeof b, "r%.9g", double(objectReal(o)));
        return b;
    case kTypeBoolean:
        return objectBool(o) ? "true" : "false";
    case kTypeName:
        return (objectExecutable(o) ? "" : "/") + textOf(o);
    case kTypeString: {
        std::string out = "(";
        for (unsigned char c : textOf(o)) {
            if (c < 32 || c > 126) {
                std::snprintf(b, sizeof b, "\\%03o", c);
                out += b;
            } else {
                out += char(c);
            }
        }
        return out + ")";
    }
    case kTypeArray:
    case kTypePackedArray: {
        std::string out = objectType(o) == kTypePackedArray ? "p" : "";
        out += objectExecutable(o) ? "{" : "[";
        PSObject cursor = o;
        bool first = true;
        while (objectLength(cursor) > 0) {
            PSObject e;
            compositeNextElement(&cursor, &e);
            out += (first ? "" : " ") + describe(e);
            first = false;
        }
        return out + (objectExecutable(o) ? "}" : "]");
    }
    case kSubtypeMark:
        return "mark";
    default:
        std::snprintf(b, sizeof b, "type%d", objectFullType(o));
        return b;
    }
}

class ScannerTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        jobWords[0] = 1;
        jobWords[1] = 0;
        jobWords[2] = 0;
        skipLFCalls = 0;
        ScannerHooks h;
        h.jobWord = testJobWord;
        scannerHooksSet(h);
        operatorTableReset();
        scannerPackageInit(0);
        scannerPackageInit(1);
    }

    void TearDown() override
    {
        operatorTableReset();
        scannerHooksSet(ScannerHooks{});
        VMTest::TearDown();
    }

    // The operand stack, bottom first, described and joined by spaces.
    static std::string stackText()
    {
        std::string out;
        for (std::int32_t i = stackDepth(operandStack) - 1; i >= 0; --i)
            out += (out.empty() ? "" : " ") + describe(*stackIndex(operandStack, i));
        return out;
    }

    // Scans the whole text with the push flag clear, pushing each token:
    // the tokens found, or the error name and the offending object.
    static std::string scanAll(const std::string& text, int* error = nullptr)
    {
        jobWords[0] = 1;
        std::uint32_t at = 0;
        int e = raised([&] {
            for (;;) {
                PSObject token;
                std::uint32_t used = 0;
                bool found = scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(text.data()) + at,
                                                std::uint32_t(text.size()) - at, &used, &token, false);
                at += used;
                if (!found)
                    break;
                opStackPush(token);
            }
        });
        if (error)
            *error = e;
        std::string out = stackText();
        stackClear(operandStack);
        clearRecent();
        return out;
    }

    // One scan of length bytes of text (all of a C string by default).
    static bool scanText(const char* text, PSObject* token, bool pushFlag, std::uint32_t* used = nullptr,
                         std::int64_t length = -1)
    {
        std::uint32_t n = length < 0 ? std::uint32_t(std::strlen(text)) : std::uint32_t(length);
        return scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(text), n, used, token, pushFlag);
    }
};

// ---- Numbers ------------------------------------------------------------------------------

struct NumberCase {
    const char* text;
    char kind; // 'i' integer, 'r' real, 'n' executable name, 'e' error
    double value;
    int error = -1;
};

TEST_F(ScannerTest, NumberForms)
{
    const NumberCase cases[] = {
        {"0", 'i', 0},
        {"007", 'i', 7},
        {"-0", 'i', 0},
        {"+42", 'i', 42},
        {"2147483647", 'i', 2147483647.0},
        {"2147483648", 'r', 2147483648.0},
        {"-2147483648", 'i', -2147483648.0},
        {"-2147483649", 'r', -2147483649.0},
        {"4294967296", 'r', 4294967296.0},
        {"16#FFFFFFFF", 'i', -1},
        {"16#ff", 'i', 255},
        {"16#100000000", 'e', 0, kErrNameLimitCheck},
        {"37#10", 'n', 0},
        {"2#12", 'n', 0},
        {"1#0", 'n', 0},
        {"-16#10", 'n', 0},
        {"+16#10", 'i', 16},
        {"8#777", 'i', 511},
        {"36#Zz", 'i', 35 * 36 + 35},
        {"2#11111111111111111111111111111111", 'i', -1},
        {"1.5", 'r', 1.5},
        {"-1.5", 'r', -1.5},
        {".5", 'r', 0.5},
        {"-.5", 'r', -0.5},
        {"1.", 'r', 1.0},
        {"123.456", 'r', double(123.456f)},
        {"0.123456789", 'r', double(0.123456789f)},
        {"0.12345678901", 'r', double(0.12345678901f)},
        {"1E5", 'r', 100000.0},
        {"1.5e2", 'r', 150.0},
        {"-2E-3", 'r', double(-2e-3f)},
        {"1E+2", 'r', 100.0},
        {"2147483647.5", 'r', double(2147483647.5f)},
        {"1E39", 'e', 0, kErrNameLimitCheck},
        {"1E400", 'e', 0, kErrNameLimitCheck},
        {"3.5e38", 'e', 0, kErrNameLimitCheck},
        {"3.4028234e38", 'r', double(3.4028234e38f)},
        {"1E-400", 'r', 0.0},
        {"+", 'n', 0},
        {".", 'n', 0},
        {"-", 'n', 0},
        {"1E", 'n', 0},
        {"1E+", 'n', 0},
        {"16#", 'n', 0},
        {"16#G", 'n', 0},
        {"1.2.3", 'n', 0},
        {"1e2.5", 'n', 0},
        {"12abc", 'n', 0},
        {"--1", 'n', 0},
        {"1.5x", 'n', 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        int error = -1;
        std::string out = scanAll(c.text, &error);
        if (c.kind == 'e') {
            EXPECT_EQ(error, c.error);
            // The whole text read so far is the offending object.
            EXPECT_EQ(out, std::string("(") + c.text + ")");
            continue;
        }
        ASSERT_EQ(error, -1);
        PSObject token;
        std::uint32_t used = 0;
        ASSERT_TRUE(scanText(c.text, &token, false, &used));
        EXPECT_EQ(used, std::strlen(c.text));
        switch (c.kind) {
        case 'i':
            ASSERT_EQ(objectType(token), kTypeInteger);
            EXPECT_EQ(objectInt(token), std::int32_t(std::int64_t(c.value)));
            break;
        case 'r':
            ASSERT_EQ(objectType(token), kTypeReal);
            EXPECT_EQ(objectReal(token), float(c.value));
            break;
        default:
            ASSERT_EQ(objectType(token), kTypeName);
            EXPECT_TRUE(objectExecutable(token));
            EXPECT_EQ(text(token), c.text);
        }
    }
}

// Integers may run past the buffer's own bytes; reals may not.
TEST_F(ScannerTest, LongNumberTexts)
{
    std::string zeros(300, '0');
    EXPECT_EQ(scanAll(zeros + "12"), "12");
    int error = -1;
    std::string out = scanAll("1" + zeros, &error);
    EXPECT_EQ(error, kErrNameLimitCheck);
    EXPECT_EQ(out, "(1" + zeros + ")");
    EXPECT_EQ(scanAll("16#" + zeros + "1F"), "31");
    scanAll("0." + zeros + "1", &error);
    EXPECT_EQ(error, kErrNameLimitCheck);
}

// The delimiter that ends a number is consumed or left as the table says.
TEST_F(ScannerTest, NumbersEndAtDelimiters)
{
    EXPECT_EQ(scanAll("1 2\t3\n4\r5\f6"), "1 2 3 4 5 6");
    EXPECT_EQ(scanAll("1(a)2[3]4{5}6/x"), "1 (a) 2 [ 3 ] 4 {5} 6 /x");
    EXPECT_EQ(scanAll("1.5%c\n-7#"), "r1.5 -7#");
    EXPECT_EQ(scanAll("16#7f<41>"), "127 (A)");
}

// ---- Strings ----------------------------------------------------------------------------------

TEST_F(ScannerTest, StringEscapesAndLineEnds)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"(abc)", "(abc)"},
        {"()", "()"},
        {"(a(b)c)", "(a(b)c)"},
        {"(a\\(b)", "(a(b)"},
        {"(\\))", "())"},
        {"(a\\\nb)", "(ab)"},
        {"(a\\\rb)", "(ab)"},
        {"(a\\\r\nb)", "(ab)"},
        {"(a\\\fb)", "(a\\014b)"},
        {"(a\\qb)", "(aqb)"},
        {"(\\\\)", "(\\)"},
        {"(\\101)", "(A)"},
        {"(\\0777)", "(?7)"},
        {"(\\1x)", "(\\001x)"},
        {"(\\12)", "(\\012)"},
        {"(\\8)", "(8)"},
        {"(\\n\\r\\t\\b\\f)", "(\\012\\015\\011\\010\\014)"},
        {"(a\rb)", "(a\\012b)"},
        {"(a\r\nb)", "(a\\012b)"},
        {"(a\n\rb)", "(a\\012\\012b)"},
        {"(a\\101\r\nb)", "(aA\\012b)"},
        {"(\\1\r)", "(\\001\\012)"},
        {"(%not a comment)", "(%not a comment)"},
        {"(\xff\x80)", "(\\377\\200)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scanAll(c.in), c.out);
    }
}

TEST_F(ScannerTest, HexStrings)
{
    EXPECT_EQ(scanAll("<414243>"), "(ABC)");
    EXPECT_EQ(scanAll("<41 42\n4>"), "(AB@)");
    EXPECT_EQ(scanAll("<>"), "()");
    EXPECT_EQ(scanAll("< >"), "()");
    EXPECT_EQ(scanAll("<aBcDeF>"), "(\\253\\315\\357)");
    int error = -1;
    EXPECT_EQ(scanAll("<41g>", &error), "(Ag)");
    EXPECT_EQ(error, kErrNameSyntaxError);
    EXPECT_EQ(scanAll("<41", &error), "(A)");
    EXPECT_EQ(error, kErrNameSyntaxError);
    EXPECT_EQ(scanAll("<x>", &error), "(x)");
    EXPECT_EQ(error, kErrNameSyntaxError);
}

TEST_F(ScannerTest, Ascii85Strings)
{
    EXPECT_EQ(scanAll("<~87cURD]j7BEbo7~>"), "(Hello world)");
    EXPECT_EQ(scanAll("<~87cUR D]j7\nBEbo7~>"), "(Hello world)");
    EXPECT_EQ(scanAll("<~z~>"), "(\\000\\000\\000\\000)");
    EXPECT_EQ(scanAll("<~@:B~>"), "(ab)");
    EXPECT_EQ(scanAll("<~@:E^~>"), "(abc)");
    EXPECT_EQ(scanAll("<~@:E_Ws8W-!~>"), "(abcd\\377\\377\\377\\377)");
    EXPECT_EQ(scanAll("<~s8W*~>"), "(\\377\\377\\377)");
    EXPECT_EQ(scanAll("<~~>"), "()");
    const struct {
        const char* in;
        const char* offending;
    } errors[] = {
        {"<~a~>", "()"},            // one character before the end
        {"<~s8W-\"~>", "()"},       // a group beyond 32 bits
        {"<~uuuu~>", "()"},         // a final group beyond 32 bits
        {"<~@:zB~>", "()"},         // z inside a group
        {"<~@:\x7f~>", "()"},       // a byte outside the alphabet
        {"<~@:E_W@~>", "(abcd)"},   // bytes so far are the offending text
        {"<~@:B~x", "(abx)"},       // no '>' after '~'
        {"<~@:B", "()"},            // end of data
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.in);
        int error = -1;
        std::string out = scanAll(c.in, &error);
        EXPECT_EQ(error, kErrNameSyntaxError);
        EXPECT_EQ(out, c.offending);
    }
}

// A token holds at most 65535 bytes; the heap blocks are freed either way.
TEST_F(ScannerTest, StringLengthLimit)
{
    std::string body(65535, 'x');
    std::string out = scanAll("(" + body + ")");
    EXPECT_EQ(out.size(), 65537u);
    HeapStats before{};
    HeapStats after{};
    for (int round = 0; round < 2; ++round) {
        int error = -1;
        heapStats(&before);
        scanAll("(" + body + "y)", &error);
        EXPECT_EQ(error, kErrNameLimitCheck);
        scanAll("(" + body, &error);
        EXPECT_EQ(error, kErrNameSyntaxError);
        scanAll("<" + std::string(2 * 70000, '4') + ">", &error);
        EXPECT_EQ(error, kErrNameLimitCheck);
        heapStats(&after);
    }
    // The second round takes no heap memory that it keeps.
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}

// ---- Names, procedures, comments -----------------------------------------------------------

TEST_F(ScannerTest, NamesDelimitersAndComments)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"abc /def", "abc /def"},
        {"/", "/"},
        {"a/b", "a /b"},
        {"[1 2]", "[ 1 2 ]"},
        {"<</a 1>>", "<< /a 1 >>"},
        {"a%comment\nb", "a b"},
        {"%only", ""},
        {"1%c", "1"},
        {"%a\r%b\n2", "2"},
        {"abc\r\ndef", "abc def"},
        {"~ a\\b", "~ a\\b"},
        {"\x80x", "\x80x"},
        {"", ""},
        {" \t\r\n\f", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(scanAll(c.in), c.out);
    }
    EXPECT_EQ(scanAll(std::string(127, 'n')), std::string(127, 'n'));
    EXPECT_EQ(scanAll("/" + std::string(127, 'n')), "/" + std::string(127, 'n'));
    int error = -1;
    EXPECT_EQ(scanAll(std::string(128, 'n'), &error), "(" + std::string(127, 'n') + ")");
    EXPECT_EQ(error, kErrNameLimitCheck);
    scanAll("/" + std::string(128, 'n'), &error);
    EXPECT_EQ(error, kErrNameLimitCheck);
}

TEST_F(ScannerTest, ImmediatelyEvaluatedNames)
{
    PSObject proc;
    vmAllocArray(1, &proc);
    arrayPutChecked(proc.attr, proc.value, 0, integer(1));
    proc.attr |= kAttrExecutable;
    dictPut(userdict, name("x"), integer(5));
    dictPut(userdict, name("p"), proc);
    dictPut(userdict, name("e"), name("x", true));
    clearRecent();

    EXPECT_EQ(scanAll("//x //p //e {//x}"), "5 {1} x {5}");

    // With the push flag set, data values are pushed and an executable
    // value other than a procedure comes back.
    const char* text = "//x //p //e";
    PSObject token;
    std::uint32_t used = 0;
    ASSERT_TRUE(scanText(text, &token, true, &used));
    EXPECT_EQ(describe(token), "x");
    EXPECT_EQ(stackText(), "5 {1}");
    stackClear(operandStack);

    int error = -1;
    EXPECT_EQ(scanAll("1 //nope", &error), "1 /nope");
    EXPECT_EQ(error, kErrNameUndefined);
    EXPECT_EQ(jobWords[0], 0);
    jobWords[0] = 1;
    EXPECT_EQ(scanAll("{1 {//nope", &error), "/nope");
    EXPECT_EQ(error, kErrNameUndefined);
}

TEST_F(ScannerTest, Procedures)
{
    EXPECT_EQ(scanAll("{1 2 add}"), "{1 2 add}");
    EXPECT_EQ(scanAll("{1 {2 (s)} [3] /n <41>}"), "{1 {2 (s)} [ 3 ] /n (A)}");
    EXPECT_EQ(scanAll("{}{ }"), "{} {}");
    jobWords[1] = 1;
    EXPECT_EQ(scanAll("{1 {2} true}"), "p{1 p{2} true}");
    jobWords[1] = 0;

    // With the push flag set the scanner pushes data and returns what runs.
    const char* text = "1 (a) {x} <41> add 2";
    PSObject token;
    std::uint32_t used = 0;
    ASSERT_TRUE(scanText(text, &token, true, &used));
    EXPECT_EQ(describe(token), "add");
    EXPECT_EQ(stackText(), "1 (a) {x} (A)");
    EXPECT_EQ(used, 19u);
    stackClear(operandStack);
    // Data at the end of the text is pushed; nothing is returned.
    ASSERT_FALSE(scanText(text + used, &token, true, &used, -1));
    EXPECT_EQ(stackText(), "2");
    stackClear(operandStack);
    // "[" and "<<" are returned even with the push flag set.
    const char* marks = "[ <<";
    ASSERT_TRUE(scanText(marks, &token, true, &used, 4));
    EXPECT_EQ(describe(token), "[");
}

TEST_F(ScannerTest, SyntaxErrorsAndOffendingText)
{
    const struct {
        const char* in;
        int error;
        const char* stack;
    } cases[] = {
        {")", kErrNameSyntaxError, "())"},
        {"}", kErrNameSyntaxError, "(})"},
        {"1 }", kErrNameSyntaxError, "1 (})"},
        {">a", kErrNameSyntaxError, "(>)"},
        {"~>", kErrNameSyntaxError, "~ (>)"},
        {"(abc", kErrNameSyntaxError, "(abc)"},
        {"{1 (a", kErrNameSyntaxError, "(a)"},
        {"{1 2", kErrNameSyntaxError, "{1 2}"},
        {"{{1}", kErrNameSyntaxError, "{{1}}"},
        {"{{1", kErrNameSyntaxError, "{{1}}"},
        {"x {1 }}", kErrNameSyntaxError, "x {1} (})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        jobWords[0] = 1;
        int error = -1;
        EXPECT_EQ(scanAll(c.in, &error), c.stack);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(jobWords[0], 0);
    }

    // The procedures closed at the end of the data stay whole after the
    // error: their storage is not given back while they are the offending
    // object.
    {
        jobWords[0] = 1;
        const char* text = "{(abc) {(de)}";
        PSObject token;
        EXPECT_EQ(raised([&] { scanText(text, &token, false); }), kErrNameSyntaxError);
        for (int i = 0; i < 4; ++i)
            push(string("zzzzzzzzzzzzzzzzzzzzzzzz"));
        EXPECT_EQ(describe(*stackIndex(operandStack, 4)), "{(abc) {(de)}}");
        stackClear(operandStack);
        clearRecent();
    }

    // With the push-offending flag clear the object on top of the operand
    // stack stays the offending object; open procedures go either way.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        stackClear(operandStack);
        opStackPush(integer(7));
        jobWords[0] = flag;
        const char* text = flag ? "{1 {2 )" : ")";
        PSObject token;
        int error = raised([&] { scanText(text, &token, false); });
        EXPECT_EQ(error, kErrNameSyntaxError);
        EXPECT_EQ(stackText(), flag ? "7 ())" : "7");
        EXPECT_EQ(jobWords[0], 0);
    }
    stackClear(operandStack);
}

// ---- The token operator and scanning from strings -----------------------------------------

TEST_F(ScannerTest, TokenOperatorOnStrings)
{
    // The string is fresh storage that only the operator holds while it
    // scans; the string token it makes must not land on its bytes.
    clearRecent();
    push(string("{(a)(b)(c)(d)(e)} tail of the text"));
    ScannerTokenOp();
    EXPECT_EQ(stackText(), "( tail of the text) {(a) (b) (c) (d) (e)} true");
    stackClear(operandStack);
    clearRecent();

    push(string("12 abc"));
    ScannerTokenOp();
    EXPECT_EQ(stackText(), "(abc) 12 true");
    stackClear(operandStack);

    push(string("  % nothing\n"));
    ScannerTokenOp();
    EXPECT_EQ(stackText(), "false");
    stackClear(operandStack);

    push(string(""));
    ScannerTokenOp();
    EXPECT_EQ(stackText(), "false");
    stackClear(operandStack);

    // The CR of a CR LF pair takes its LF along.
    push(string("abc\r\nxyz"));
    ScannerTokenOp();
    EXPECT_EQ(stackText(), "(xyz) abc true");
    stackClear(operandStack);

    PSObject s = string("1");
    objectSetAccess(s, kAccessExecuteOnly);
    push(s);
    EXPECT_EQ(raised([] { ScannerTokenOp(); }), kErrNameInvalidAccess);
    stackClear(operandStack);
    push(integer(1));
    EXPECT_EQ(raised([] { ScannerTokenOp(); }), kErrNameTypeCheck);
    stackClear(operandStack);
    // Without a file layer a file is no source.
    push(ObjectTemplates[kTemplateFile]);
    EXPECT_EQ(raised([] { ScannerTokenOp(); }), kErrNameTypeCheck);
    stackClear(operandStack);

    // Errors leave the offending text; the remainder is not pushed.
    push(string("(abc"));
    EXPECT_EQ(raised([] { ScannerTokenOp(); }), kErrNameSyntaxError);
    EXPECT_EQ(stackText(), "(abc)");
    stackClear(operandStack);
}

namespace {

StreamRecord fileStreamRecord;
int fileChecks = 0;

StreamRecord* testFileStream(const PSObject&) { return &fileStreamRecord; }
void testFileCheck(const PSObject&) { ++fileChecks; }
void testSkipLF(StreamRecord*) { ++skipLFCalls; }

} // namespace

TEST_F(ScannerTest, TokenOperatorOnFiles)
{
    ScannerHooks h = scannerHooks();
    h.fileStream = testFileStream;
    h.fileCheck = testFileCheck;
    h.skipLF = testSkipLF;
    scannerHooksSet(h);
    fileChecks = 0;
    static const char text[] = "/a {1} x\r";
    scanMemoryStreamInit(&fileStreamRecord, reinterpret_cast<const std::uint8_t*>(text), sizeof text - 1);
    PSObject file = ObjectTemplates[kTemplateFile];
    for (int i = 0; i < 4; ++i) {
        push(file);
        ScannerTokenOp();
    }
    EXPECT_EQ(stackText(), "/a true {1} true x true false");
    EXPECT_EQ(fileChecks, 4);
    // The CR ended the last token with nothing more buffered: the stream is
    // asked to drop a following LF instead of waiting for one.
    EXPECT_EQ(skipLFCalls, 1);
    stackClear(operandStack);
}

// A CR that ends a token with more bytes buffered, or inside an open
// procedure, takes a following LF directly.
TEST_F(ScannerTest, LineEndsAfterTokens)
{
    ScannerHooks h = scannerHooks();
    h.skipLF = testSkipLF;
    scannerHooksSet(h);
    const struct {
        const char* in;
        std::uint32_t consumed;
        int skipCalls;
    } cases[] = {
        {"abc\r\n1", 5, 0},
        {"abc\rd", 4, 0},
        {"abc\r", 4, 1},
        {"12\r", 3, 1},
        {"{a\r\n}", 5, 0},
        {"(a\r\nb)", 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        skipLFCalls = 0;
        PSObject token;
        std::uint32_t used = 0;
        ASSERT_TRUE(scanText(c.in, &token, false, &used));
        EXPECT_EQ(used, c.consumed);
        EXPECT_EQ(skipLFCalls, c.skipCalls);
    }
}

// ---- Binary tokens -------------------------------------------------------------------------

namespace {

std::vector<std::pair<int, bool>> binaryCalls;

int testBinaryToken(StreamRecord* s, int typeByte, bool lowOrderFirst, PSObject* result, char* errorText)
{
    binaryCalls.emplace_back(typeByte, lowOrderFirst);
    int operand = streamGetc(s);
    if (operand == -1) {
        std::snprintf(errorText, kScanBinaryErrorText, "binary token, type=%d", typeByte);
        return kErrNameSyntaxError;
    }
    if (typeByte == 146) {
        nameFromCString("bin", result);
        result->attr |= kAttrExecutable;
    } else {
        *result = makeInteger(operand);
    }
    return -1;
}

} // namespace

TEST_F(ScannerTest, BinaryTokensNeedAnObjectFormat)
{
    // Object format 0: bytes 128 and up are name characters.
    EXPECT_EQ(scanAll("\x80\x84"), "\x80\x84");
    // Nonzero: they start binary tokens; without a decoder that is an error.
    jobWords[2] = 1;
    int error = -1;
    EXPECT_EQ(scanAll("1\x80", &error), "1 (\\200)");
    EXPECT_EQ(error, kErrNameSyntaxError);
    // Unassigned token types are syntax errors either way.
    EXPECT_EQ(scanAll("\x96", &error), "(\\226)");
    EXPECT_EQ(error, kErrNameSyntaxError);

    ScannerHooks h = scannerHooks();
    h.binaryToken = testBinaryToken;
    scannerHooksSet(h);
    binaryCalls.clear();
    EXPECT_EQ(scanAll("a\x84\x05\x85\x06{\x89\x07}\x9f"), "a 5 6 {7} (\\237)");
    ASSERT_EQ(binaryCalls.size(), 3u);
    EXPECT_EQ(binaryCalls[0], std::make_pair(132, false));
    EXPECT_EQ(binaryCalls[1], std::make_pair(133, true));
    EXPECT_EQ(binaryCalls[2], std::make_pair(137, false));

    // An executable name from a binary token comes back with the push flag
    // set; other binary tokens are pushed.
    const char text[] = "\x88\x03\x92\x00";
    PSObject token;
    std::uint32_t used = 0;
    ASSERT_TRUE(scanText(text, &token, true, &used, 4));
    EXPECT_EQ(describe(token), "bin");
    EXPECT_EQ(stackText(), "3");
    stackClear(operandStack);

    // A decoder's failure leaves through the error exit with its text.
    EXPECT_EQ(scanAll("{1 \x84", &error), "(binary token, type=132)");
    EXPECT_EQ(error, kErrNameSyntaxError);
}

TEST_F(ScannerTest, BinaryNameUndefined)
{
    push(integer(1));
    EXPECT_EQ(raised([] { binaryNameUndefined("system", 12); }), kErrNameUndefined);
    EXPECT_EQ(stackText(), "1 /system12");
    EXPECT_EQ(jobWords[0], 0);
    stackClear(operandStack);
    EXPECT_EQ(raised([] { binaryNameUndefined("user", -3); }), kErrNameUndefined);
    EXPECT_EQ(stackText(), "/user-3");
    stackClear(operandStack);
}

// ---- Arrays from marks and packing ---------------------------------------------------------

TEST_F(ScannerTest, ArraysFromMarksAndPacking)
{
    push(integer(0), makeMark(), integer(1), string("s"));
    arrayFromMarkOp();
    EXPECT_EQ(stackText(), "0 [1 (s)]");
    stackClear(operandStack);
    push(makeMark());
    arrayFromMarkOp();
    EXPECT_EQ(stackText(), "[]");
    stackClear(operandStack);
    push(integer(1));
    EXPECT_EQ(raised([] { arrayFromMarkOp(); }), kErrNameUnmatchedMark);
    stackClear(operandStack);

    // Packing makes packed procedures, never packed "]" arrays.
    currentpackingOp();
    push(makeBoolean(true));
    setpackingOp();
    EXPECT_EQ(jobWords[1], 1);
    currentpackingOp();
    EXPECT_EQ(stackText(), "false true");
    stackClear(operandStack);
    push(makeMark(), integer(1));
    arrayFromMarkOp();
    EXPECT_EQ(stackText(), "[1]");
    stackClear(operandStack);
    EXPECT_EQ(scanAll("{1 [2]}"), "p{1 [ 2 ]}");
}

// Start-up registers "[" and "]" as operators.
TEST_F(ScannerTest, BracketOperators)
{
    PSObject open;
    PSObject close;
    ASSERT_TRUE(dictStackLoad(name("["), &open));
    ASSERT_TRUE(dictStackLoad(name("]"), &close));
    ASSERT_EQ(objectType(open), kTypeOperator);
    ASSERT_EQ(objectType(close), kTypeOperator);
    push(integer(0));
    operatorTable.procs[objectLength(open)]();
    push(integer(1), integer(2));
    operatorTable.procs[objectLength(close)]();
    EXPECT_EQ(stackText(), "0 [1 2]");
    stackClear(operandStack);
}

TEST_F(ScannerTest, PackingIsUndoneByRestore)
{
    saveOp();
    push(makeBoolean(true));
    setpackingOp();
    EXPECT_EQ(jobWords[1], 1);
    restoreOp();
    EXPECT_EQ(jobWords[1], 0);
}

// ---- Statement completeness ----------------------------------------------------------------

TEST_F(ScannerTest, StateLoopTellsCompleteStatements)
{
    const struct {
        const char* in;
        bool complete;
    } cases[] = {
        {"1 2 add", true},
        {"", true},
        {"%comment", true},
        {"/a (text) def", true},
        {"(abc", false},
        {"(a(b)c", false},
        {"(a(b)c) 1", true},
        {"(a\\)", false},
        {"(a\r", false},
        {"{ 1", false},
        {"{1} {", false},
        {"{1 (}) 2}", true},
        {"}", true},
        {")", true},
        {"<41", false},
        {"<4g", true},
        {"<~abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        StreamRecord s;
        scanMemoryStreamInit(&s, reinterpret_cast<const std::uint8_t*>(c.in), std::uint32_t(std::strlen(c.in)));
        EXPECT_EQ(scannerStateLoop(&s), c.complete);
    }
    // A statement that can never complete throws the rest of the line away.
    const char text[] = "} 1 2";
    StreamRecord s;
    scanMemoryStreamInit(&s, reinterpret_cast<const std::uint8_t*>(text), 5);
    EXPECT_TRUE(scannerStateLoop(&s));
    EXPECT_EQ(s.count, 0);
}

} // namespace
} // namespace scannerTest
