// Tests of the binary encoding: binary tokens through the scanner and the
// engine, binary object sequences and number arrays with their error texts,
// and printobject read back in every object format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "interp/exec/binaryToken.h"
#include "interp/exec/language.h"
#include "interp/memory/gc.h"
#include "interp/params/param.h"
#include "interp/streams/stream.h"
#include "psHarness.h"
#include "support/captureStream.h"
#include "tools/vmimage/vmWorld.h"

namespace binaryTokenTest {
namespace {

// Bytes of a sequence built field by field.
struct Bytes {
    std::string b;
    // Chooses low-order-first fields. It is read as each field is appended, so it must be set
    // before the first one.
    bool low = false;
    Bytes& u8(int v)
    {
        // Keeps the low eight bits only, so 0xFF and -1 append the same byte.
        b += char(v);
        return *this;
    }
    // Shifts bind tighter than &, so this takes bits 8 to 15 and then 0 to 7, or the reverse.
    // 0x1234 becomes 12 34, or 34 12 with low set.
    Bytes& u16(std::uint32_t v) { return low ? u8(v & 0xFF).u8(v >> 8 & 0xFF) : u8(v >> 8 & 0xFF).u8(v & 0xFF); }
    Bytes& u32(std::uint32_t v)
    {
        // Swaps the halves here while u16 swaps the bytes within each, so 0x11223344 with low set
        // becomes 44 33 22 11.
        return low ? u16(v & 0xFFFF).u16(v >> 16) : u16(v >> 16).u16(v & 0xFFFF);
    }
    Bytes& text(const std::string& t)
    {
        b += t;
        return *this;
    }
    // One 8-byte object.
    Bytes& obj(int type, std::uint32_t length, std::uint32_t value, int tag = 0)
    {
        // The layout is a type byte, a tag byte, a 16-bit length and a 32-bit value. Adding 0x80
        // to the type makes the object executable.
        return u8(type).u8(tag).u16(length).u32(value);
    }
};

class BinaryTokenTest : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        gcPackageInit(1);
        languageGcRootsRegister();
        paramRegistryReset();
        binaryPackageInit(0);
        // Starts from the hooks already in place and changes one member, so the other scanner
        // hooks stay as they were.
        ScannerHooks h = scannerHooks();
        h.binaryToken = binaryTokenDecode;
        scannerHooksSet(h);
        jobState->objectFormat = 1;
        defineOperator("printobject", printobjectOp);
        defineOperator("setobjectformat", setobjectformatOp);
        defineOperator("currentobjectformat", currentobjectformatOp);
        defineOperator("token", ScannerTokenOp);
        defineOperator("[", opStackPushMark);
        defineOperator("]", arrayFromMarkOp);
        // Defined as a value, not as an operator, so running the name null pushes the null object;
        // the printobject jobs rely on that.
        dictPutNoCheck(systemdict, name("null"), NullObject);
        defineOperator("packedarray", [] {
            // The count is on top of the stack: 1 2 3 3 packedarray pops the last 3 and leaves the
            // three elements for the build.
            std::uint32_t n = std::uint32_t(opStackPopInt());
            PSObject p;
            packedArrayBuild(n, &p);
            opStackPush(p);
        });
        systemNames(kBinarySystemNameCount);

        // Sends what printobject writes to the capture, where the tests can examine the bytes.
        stdoutStream = capture.stream();
    }

    void TearDown() override
    {
        // capture is a member of the fixture and dies with it, so the global pointer must not
        // outlive it.
        stdoutStream = nullptr;
        paramRegistryReset();
        PSHarness::TearDown();
    }

    // A system name table of `count` entries of the standard encoding.
    static void systemNames(std::uint32_t count)
    {
        // The table hangs from the shared root, so it and its names are made in the space chosen
        // below. The former space is put back at the end, or later objects of the test would land
        // there too.
        VMSpace* was = vm.currentSpace;
        vmSelectSpace(true);
        PSObject table;
        nameArrayAlloc(count, &table);
        // The entries begin 8 bytes into the table object and hold the arena offsets of name
        // records. An index without a text keeps what nameArrayAlloc put there. count must not
        // exceed the number of texts, because the loop does not check it.
        auto* entries = reinterpret_cast<ArenaOffset*>(arenaAt<std::uint8_t>(table.value) + 8);
        for (std::uint32_t i = 0; i < count; ++i)
            if (BinarySystemNameTexts[i])
                entries[i] = name(BinarySystemNameTexts[i]).value;
        vm.sharedRoot->systemNameTable = table.value;
        vm.currentSpace = was;
        clearRecent();
    }

    // Runs bytes as an executable string.
    PSRun runBytes(const std::string& bytes)
    {
        PSObject s;
        vmAllocString(std::uint32_t(bytes.size()), &s);
        if (!bytes.empty())
            std::memcpy(arenaAt<std::uint8_t>(s.value), bytes.data(), bytes.size());
        // Without this attribute the string would be data; with it, run takes the bytes through
        // the scanner.
        s.attr |= kAttrExecutable;
        clearRecent();
        PSRun r = run(s);
        // r already holds the stack as text, so clearing here loses nothing and the next case
        // starts empty.
        stackClear(operandStack);
        return r;
    }

    // The one token that bytes scan to (pushed data or executed), or the
    // error with its offending object.
    std::string token(const std::string& bytes)
    {
        PSRun r = runBytes(bytes);
        // Success gives just the stack; failure gives the error name, a space and the stack with
        // the offending object, as in "undefined /user5".
        return r.error.empty() ? r.stack : r.error + " " + r.stack;
    }

    // The first token of the bytes, scanned with the push flag clear.
    static PSObject scanOne(const std::string& bytes)
    {
        PSObject token = NullObject;
        std::uint32_t used = 0;
        // This has to be EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       std::uint32_t(bytes.size()), &used, &token, false));
        clearRecent();
        return token;
    }

    // The sequence with a normal header in front of the objects and texts.
    static std::string sequence(int count, const Bytes& body, int type = 128)
    {
        Bytes b;
        // Types 129 and 131 store the header low-order first. The body is taken as it is, so its
        // own low flag must already agree with the type.
        b.low = type == 129 || type == 131;
        // The length counts the 4 header bytes as well: one object without text gives 8 + 4 = 12,
        // the size seen in many of the expected messages.
        b.u8(type).u8(count).u16(std::uint32_t(body.b.size() + 4));
        return b.b + body.b;
    }

    CaptureStream capture;
};

struct TokenCase {
    // Operands often contain zero bytes. Such entries pass an explicit length, because the
    // constructor would otherwise stop at the first zero.
    std::string bytes;
    const char* result;
};

TEST_F(BinaryTokenTest, TokensDecodeTheirOperandBytes)
{
    // For type 0x89 the next byte gives the form. 0x10 means 32 bits with 16 of them fraction, so
    // 00 01 00 00 is 65536 / 65536 = 1.0, and adding 0x80 reads it low-order first. 0x28 means 16
    // bits with 8 of fraction, so ff 80 is -128 / 256 = -0.5. The literal "abc" stands apart
    // because its letters would otherwise be read as part of the hex escape.
    const TokenCase cases[] = {
        {"\x88\xff", "-1"},
        {std::string("\x86\xff\xfe"), "-2"},
        {std::string("\x87\xfe\xff"), "-2"},
        {std::string("\x84\x00\x00\x01\x00", 5), "256"},
        {std::string("\x85\x00\x01\x00\x00", 5), "256"},
        {std::string("\x84\x80\x00\x00\x00", 5), "-2147483648"},
        // Fixed point: 16 fraction bits, none, low-order first, 16-bit forms.
        {std::string("\x89\x10\x00\x01\x00\x00", 6), "1.0"},
        {std::string("\x89\x00\x00\x01\x00\x00", 6), "65536"},
        {std::string("\x89\x90\x00\x00\x01\x00", 6), "1.0"},
        {std::string("\x89\x28\xff\x80", 4), "-0.5"},
        {std::string("\x89\x20\xff\x80", 4), "-128"},
        {std::string("\x8a\x3f\xc0\x00\x00", 5), "1.5"},
        {std::string("\x8b\x00\x00\xc0\x3f", 5), "1.5"},
        {std::string("\x8c\xc0\x20\x00\x00", 5), "-2.5"},
        {std::string("\x8d\x01", 2), "true"},
        {std::string("\x8d\x00", 2), "false"},
        {std::string("\x8e\x03" "abc", 5), "(abc)"},
        {std::string("\x8e\x00", 2), "()"},
        {std::string("\x8f\x00\x02" "hi", 5), "(hi)"},
        {std::string("\x90\x02\x00" "hi", 5), "(hi)"},
        {std::string("\x91\x01", 2), "/add"},
        {std::string("\x91\xc7", 2), "/FontDirectory"},
    };
    for (const TokenCase& c : cases)
        EXPECT_EQ(token(c.bytes), c.result) << "bytes of type " << int(std::uint8_t(c.bytes[0]));
    // An executable system name runs: 2 3 add.
    EXPECT_EQ(token(std::string("\x88\x02\x88\x03\x92\x01", 6)), "5");
}

TEST_F(BinaryTokenTest, MalformedTokensAreSyntaxErrorsNamingTheirType)
{
    // The type in the message is the first byte in decimal, 0x8d being 141. The cases cover
    // operands out of range, input that ends early, a byte that starts no token, infinity and a
    // NaN as reals, and names with no entry, where 0xc8 is index 200.
    const TokenCase cases[] = {
        {std::string("\x8d\x02", 2), "syntaxerror (binary token, type=141)"},
        {std::string("\x89\x30\x00\x00", 4), "syntaxerror (binary token, type=137)"},
        {std::string("\x84\x00\x00", 3), "syntaxerror (binary token, type=132)"},
        {std::string("\x8e\x05" "ab", 4), "syntaxerror (binary token, type=142)"},
        {std::string("\x8f\x01", 2), "syntaxerror (binary token, type=143)"},
        {std::string("\x96", 1), "syntaxerror (\x96)"},
        {std::string("\x8a\x7f\x80\x00\x00", 5), "undefinedresult (binary token, type=138)"},
        {std::string("\x8a\xff\xc0\x00\x01", 5), "undefinedresult (binary token, type=138)"},
        // Unbound system and user names.
        {std::string("\x91\xc8", 2), "undefined /system200"},
        {std::string("\x93\x05", 2), "undefined /user5"},
    };
    for (const TokenCase& c : cases)
        EXPECT_EQ(token(c.bytes), c.result) << "bytes of type " << int(std::uint8_t(c.bytes[0]));
}

TEST_F(BinaryTokenTest, SystemNamesPastTheTableAreUndefined)
{
    // A short table: indices past its count are unbound, never read.
    systemNames(100);
    // 0x63 is 99, the last entry of the shortened table, and 0x64 is 100, the first one past it.
    EXPECT_EQ(token(std::string("\x91\x63", 2)), "/le");
    EXPECT_EQ(token(std::string("\x91\x64", 2)), "undefined /system100");
    EXPECT_EQ(token(std::string("\x92\xff", 2)), "undefined /system255");
    // User names come from the context's table.
    userNameDefine(userNameTableObject(), 3, nameRecordOf(name("mine")), true);
    EXPECT_EQ(token(std::string("\x93\x03", 2)), "/mine");
}

TEST_F(BinaryTokenTest, SequencesBuildTheirObjects)
{
    // {1 2.5 (ab) /n [true null] mark} as a sequence with one array.
    Bytes body;
    // Offsets count from the first object, not from the header. The outer array's six elements
    // fill 8 to 56, the inner array's two fill 56 to 72, and the texts follow: ab at 72 and n at
    // 74. 0x40200000 is 2.5 as an IEEE single.
    body.obj(9, 6, 8);
    body.obj(1, 0, 1).obj(2, 0, 0x40200000).obj(5, 2, 72).obj(3, 1, 74).obj(9, 2, 56).obj(10, 0, 0);
    body.obj(4, 0, 1).obj(0, 0, 0);
    body.text("abn");
    PSObject top;
    std::string bytes = sequence(1, body);
    std::uint32_t used = 0;
    ASSERT_TRUE(scanTokenFromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::uint32_t(bytes.size()),
                                   &used, &top, false));
    // The scanner must consume the texts as well: 4 header bytes, nine objects of 8 and 3 bytes of
    // text make 79.
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(render(top), "{[1 2.5 (ab) /n [true null] -mark-]}");

    // Low-order first, a fixed-point real and an executable system name.
    Bytes low;
    low.low = true;
    // A non-zero length on a real means fixed point with that many fraction bits: 0x180 is 384,
    // and 384 / 256 = 1.5. For a name, length 0xFFFF makes the value a system name index, here 1
    // for add, and 0x83 is a name with the executable bit.
    low.obj(2, 8, 0x180).obj(0x83, 0xFFFF, 1);
    EXPECT_EQ(render(scanOne(sequence(2, low, 129))), "{1.5 add}");

    // An extended header: count 0 in the first byte, then 16-bit count and
    // 32-bit length.
    Bytes ext;
    // The extended header takes 8 bytes, so the total is 8 + 16 + 3 = 27. Offsets still count from
    // the first object, which puts abs at 16.
    ext.u8(128).u8(0).u16(2).u32(8 + 16 + 3);
    ext.obj(1, 0, 7).obj(0x83, 3, 16).text("abs");
    EXPECT_EQ(render(scanOne(ext.b)), "{7 abs}");

    // An immediately evaluated name is replaced by its value.
    def("seven", makeInteger(7));
    Bytes eval;
    // Type 6 is the immediately evaluated name; seven must be defined before the scan, because the
    // lookup happens during it.
    eval.obj(6, 5, 8).text("seven");
    EXPECT_EQ(render(scanOne(sequence(1, eval))), "{7}");
}

TEST_F(BinaryTokenTest, MalformedSequencesNameTheirFault)
{
    struct Case {
        std::string bytes;
        const char* result;
    };
    Bytes intoText; // a top-level array whose elements lie where its string's text is
    // Both the string's text and the array's single element claim bytes 16 to 24. Elements must
    // end before the first text, so the array is the one at fault.
    intoText.obj(5, 8, 16).obj(9, 1, 16).text("abcdefgh");
    Bytes nonZero;
    // The tag 5 is on an array element. Only a top-level object may carry a tag, as the
    // printobject tests show with 7.
    nonZero.obj(9, 1, 8).obj(1, 0, 1, 5);
    Bytes badType;
    badType.obj(7, 0, 0);
    Bytes badBool;
    badBool.obj(4, 0, 2);
    Bytes stringOut;
    // Nine bytes from offset 8 end at 17, one past the 16 bytes of the body.
    stringOut.obj(5, 9, 8).text("12345678");
    Bytes stringInObjects;
    // Offset 0 points at the string object itself, and texts may not lie among the objects.
    stringInObjects.obj(5, 4, 0);
    Bytes odd;
    // Offset 4 is not a multiple of the object size of 8.
    odd.obj(9, 1, 4).obj(0, 0, 0);
    Bytes badLength;
    // 0x8000 is not accepted as a text length, and it is not 0xFFFF, the mark of a system name
    // index either.
    badLength.obj(3, 0x8000, 8);
    Bytes nameOut;
    nameOut.obj(3, 4, 8).text("abc");
    Bytes scale;
    scale.obj(2, 32, 1);
    Bytes nullValue;
    nullValue.obj(0, 0, 1);
    Bytes twoObjects;
    // Holds one object despite its name. Used with a count of 2, its 8 bytes are too few for two
    // objects; with a count of 1 and cut to 10 of 12 bytes, it ends too early.
    twoObjects.obj(1, 0, 1);
    Bytes unbound;
    unbound.obj(3, 0xFFFF, 250);
    // Most messages give the count and length from the header, even when the data is shorter. The
    // first case claims 11 bytes where header and object need 12. The header cut inside its 32-bit
    // length reports size 0, and 00 48 00 09 is 4718601. With only two bytes there is no complete
    // header, so the fault is reported as one of a binary token.
    const Case cases[] = {
        {std::string("\x80\x01\x00\x0b", 4) + std::string(7, '\0'),
         "syntaxerror (bin obj seq, type=128, elements=1, size=11, sequence too short)"},
        {sequence(2, intoText), "syntaxerror (bin obj seq, type=128, elements=2, size=28, array out of bounds)"},
        {sequence(1, nonZero), "syntaxerror (bin obj seq, type=128, elements=1, size=20, non-zero unused field)"},
        {sequence(1, nullValue), "syntaxerror (bin obj seq, type=128, elements=1, size=12, non-zero unused field)"},
        {sequence(1, badType), "syntaxerror (bin obj seq, type=128, elements=1, size=12, bad type)"},
        {sequence(1, badBool), "syntaxerror (bin obj seq, type=128, elements=1, size=12, bad boolean value)"},
        {sequence(1, stringOut), "syntaxerror (bin obj seq, type=128, elements=1, size=20, string out of bounds)"},
        {sequence(1, stringInObjects),
         "syntaxerror (bin obj seq, type=128, elements=1, size=12, string out of bounds)"},
        {sequence(2, odd), "syntaxerror (bin obj seq, type=128, elements=2, size=20, bad array offset)"},
        {sequence(1, badLength), "syntaxerror (bin obj seq, type=128, elements=1, size=12, bad name length)"},
        {sequence(1, nameOut), "syntaxerror (bin obj seq, type=128, elements=1, size=15, name string out of bounds)"},
        {sequence(1, scale), "syntaxerror (bin obj seq, type=128, elements=1, size=12, bad fixed scale)"},
        {sequence(2, twoObjects), "syntaxerror (bin obj seq, type=128, elements=2, size=12, array too long)"},
        {sequence(1, twoObjects).substr(0, 10),
         "syntaxerror (bin obj seq, type=128, elements=1, size=12, premature end)"},
        {std::string("\x80\x00\x00\x01\x00", 5),
         "syntaxerror (bin obj seq, type=128, elements=1, size=0, premature end)"},
        {std::string("\x80\x00\x00\x01\x00\x48\x00\x09", 8),
         "syntaxerror (bin obj seq, type=128, elements=1, size=4718601, bin obj seq length too long)"},
        {sequence(1, unbound), "undefined /system250"},
        {std::string("\x80\x01", 2), "syntaxerror (binary token, type=128)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(token(c.bytes), c.result);
    // The job state no longer holds a sequence after a failure.
    EXPECT_TRUE(objectIsNull(jobState->sequence));
}

TEST_F(BinaryTokenTest, SequenceNamesOf127BytesScanAndOf128AreALimitcheck)
{
    // Tests both sides of the limit on name length. The failing sequence has 4 + 8 + 128 = 140
    // bytes, the size in its message.
    for (std::uint32_t n : {127u, 128u}) {
        Bytes b;
        b.obj(3, n, 8).text(std::string(n, 'q'));
        if (n == 127)
            EXPECT_EQ(render(scanOne(sequence(1, b))), "{/" + std::string(127, 'q') + "}");
        else
            EXPECT_EQ(token(sequence(1, b)), "limitcheck (bin obj seq, type=128, elements=1, size=140)");
    }
    // An undefined immediately evaluated name is the offending object.
    Bytes eval;
    eval.obj(6, 7, 8).text("missing");
    EXPECT_EQ(token(sequence(1, eval)), "undefined /missing");
}

TEST_F(BinaryTokenTest, NumberArrays)
{
    // After the type come a representation byte, a 16-bit count and the numbers. Representation 0
    // is 32-bit integers and 0x20 is 16-bit ones.
    EXPECT_EQ(token(std::string("\x95\x00\x00\x02\x00\x00\x00\x05\xff\xff\xff\xfe", 12)), "[5 -2]");
    EXPECT_EQ(token(std::string("\x95\x20\x00\x02\x00\x05\xff\xfe", 8)), "[5 -2]");
    // 0x90 is low-order first with 16 fraction bits, and the count is low-order first too:
    // 0x00018000 / 65536 = 1.5.
    EXPECT_EQ(token(std::string("\x95\x90\x01\x00\x00\x80\x01\x00", 8)), "[1.5]");
    EXPECT_EQ(token(std::string("\x95\x30\x00\x01\x3f\xc0\x00\x00", 8)), "[1.5]");
    EXPECT_EQ(token(std::string("\x95\xb0\x01\x00\x00\x00\xc0\x3f", 8)), "[1.5]");
    // 0x23 is 16 bits with 3 of fraction, so 3 / 8 = 0.375.
    EXPECT_EQ(token(std::string("\x95\x23\x00\x01\x00\x03", 6)), "[0.375]");
    // The representation is checked even when the array has no elements.
    EXPECT_EQ(token(std::string("\x95\x32\x00\x00", 4)),
              "syntaxerror (bin num array, rep=50, length=0, bad representation)");
    // A count of 2 calls for 8 bytes of numbers and only 4 follow.
    EXPECT_EQ(token(std::string("\x95\x00\x00\x02\x00\x00\x00\x05", 8)),
              "syntaxerror (bin num array, rep=0, length=2, premature end)");
    EXPECT_EQ(token(std::string("\x95\x30\x00\x01\x7f\xc0\x00\x00", 8)), "undefinedresult (bin num array, rep=48, length=1)");
}

// ---- Writing --------------------------------------------------------------------------------

TEST_F(BinaryTokenTest, PrintobjectScansBackEqualInEveryFormat)
{
    for (int format = 1; format <= 4; ++format) {
        capture.clear();
        // 16#7fffffff is the largest 32-bit integer, and {mark} shows that a nested procedure
        // keeps its executable attribute instead of coming back as a plain array.
        std::string job = std::to_string(format) +
                          " setobjectformat [1 2.5 (ab) /n [true null] {mark} 16#7fffffff] 7 printobject";
        PSRun r = run(job.c_str());
        std::string& captured = capture.mutableText();
        ASSERT_EQ(r.error, "") << "format " << format << ": " << r.stack;
        ASSERT_GE(captured.size(), 4u);
        // Formats 1 to 4 write the types 128 to 131 in turn.
        EXPECT_EQ(std::uint8_t(captured[0]), 127 + format);
        EXPECT_EQ(captured[1], 1);
        // Even formats are low-order first. The casts matter where char is signed: a length byte
        // of 0x80 or more would turn negative and spoil the sum.
        std::uint32_t size = format % 2 == 0 ? std::uint8_t(captured[2]) | std::uint8_t(captured[3]) << 8
                                             : std::uint8_t(captured[2]) << 8 | std::uint8_t(captured[3]);
        EXPECT_EQ(size, captured.size()) << "format " << format;
        // The tag goes into the top object's unused byte; the scanner takes
        // it there and reads the object back.
        EXPECT_EQ(captured[5], 7) << "the tag";
        // The scanner returns the sequence itself as an executable array, hence the braces around
        // the one printed object.
        EXPECT_EQ(render(scanOne(captured)), "{[1 2.5 (ab) /n [true null] {mark} 2147483647]}") << "format " << format;
    }
    // A lone name and a lone string.
    capture.clear();
    ASSERT_EQ(run("1 setobjectformat /abc 0 printobject").error, "");
    // The length 0x0f is 4 + 8 + 3 = 15, and the text offset of 8 lies just past the single
    // object.
    EXPECT_EQ(capture.text(), std::string("\x80\x01\x00\x0f\x03\x00\x00\x03\x00\x00\x00\x08" "abc", 15));
    capture.clear();
    ASSERT_EQ(run("2 setobjectformat (xy) 255 printobject").error, "");
    // 255 is the largest tag allowed, and the length 14 is written low-order first as 0e 00.
    EXPECT_EQ(capture.text(), std::string("\x81\x01\x0e\x00\x05\xff\x02\x00\x08\x00\x00\x00" "xy", 14));
}

TEST_F(BinaryTokenTest, PrintobjectChecksItsOperands)
{
    // The first two nest equally deep and the third one level less. Only the one with an element
    // at the deeper level fails, so an empty innermost array does not count towards the limit.
    const char* nest11 = "[[[[[[[[[[[[1]]]]]]]]]]]] 0 printobject";
    const char* nest11Empty = "[[[[[[[[[[[[]]]]]]]]]]]] 0 printobject";
    const char* nest10 = "[[[[[[[[[[[1]]]]]]]]]]] 0 printobject";
    struct Case {
        const char* job;
        const char* error;
    } cases[] = {
        {"1 2 3 3 packedarray 0 printobject", "typecheck"},
        {"[1 2 3 3 packedarray] 0 printobject", "typecheck"},
        {"1 dict 0 printobject", "typecheck"},
        {nest11, "limitcheck"},
        {nest11Empty, ""},
        {nest10, ""},
        {"1 256 printobject", "rangecheck"},
        {"1 -1 printobject", "rangecheck"},
        {"0 setobjectformat 1 0 printobject", "undefined"},
        {"5 setobjectformat", "rangecheck"},
    };
    for (const Case& c : cases) {
        // Some jobs change the format, so it is set again for each case.
        jobState->objectFormat = 1;
        SCOPED_TRACE(c.job);
        EXPECT_EQ(run(c.job).error, c.error) << c.job;
        // A failed operator can leave its operands behind, and they must not reach the next job.
        stackClear(operandStack);
    }
    // The whole sequence must stay below 65536 bytes.
    jobState->objectFormat = 1;
    // With 4 header bytes and one object of 8, 65524 characters make 65536, one too many for the
    // 16-bit length. One character fewer gives 65535, which still fits.
    def("big", string(std::string(65524, 'x').c_str()));
    EXPECT_EQ(run("big 0 printobject").error, "limitcheck");
    stackClear(operandStack);
    def("big", string(std::string(65523, 'x').c_str()));
    capture.clear();
    EXPECT_EQ(run("big 0 printobject").error, "");
    EXPECT_EQ(capture.text().size(), 65535u);
}

} // namespace
} // namespace binaryTokenTest
