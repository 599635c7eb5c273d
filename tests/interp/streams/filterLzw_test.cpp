// Tests of the LZW filters: the codes written for known data, data encoded
// and decoded back with every parameter, code widths with EarlyChange, the
// predictor, preloaded tables, bad and truncated code streams, and where
// the source stands after the end code.
#include <random>

#include "filterFixture.h"
#include "interp/objects/polymorphic.h"
#include "interp/streams/filterLzw.h"

namespace filterLzwTest {
namespace {

// Programs in these tests build parameter dictionaries with put, so the fixture adds that operator
// to the harness. Most tests go through encode, which gathers what the {collect} target receives,
// and decode, which reads a filter to its end and reports the stream's error flag apart from an
// error raised by construction.
class LzwTest : public FilterHarness {
protected:
    void SetUp() override
    {
        FilterHarness::SetUp();
        defineOperator("put", putOp);
        defineOperator("length", lengthOp);
    }
};

// Codes of the given widths, most significant bit first, padded with zeros.
std::string packCodes(const std::vector<std::pair<int, int>>& codes)
{
    // Fewer than eight bits stay held between codes, so old bits shifted up in the accumulator are
    // never read again. A code must fit its width, or it would spoil the bits before it. Codes
    // 256, 65 and 257 at nine bits give 27 bits: 80 10 60 and, after five zeros of padding, 20.
    std::string out;
    std::uint64_t bits = 0;
    int held = 0;
    for (auto [code, width] : codes) {
        bits = (bits << width) | std::uint64_t(code);
        held += width;
        while (held >= 8) {
            held -= 8;
            out += char((bits >> held) & 0xFF);
        }
    }
    if (held)
        out += char((bits << (8 - held)) & 0xFF);
    return out;
}

// Strings together runs of 1 to 40 bytes: random ones, one byte repeated, or letters a to c, so
// that poor and good compression alternate. The same size and seed give the same bytes again.
std::string mixed(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        std::size_t len = 1 + gen() % 40;
        int kind = int(gen() % 3);
        char b = char(gen());
        for (std::size_t i = 0; i < len && s.size() < n; ++i)
            s += kind == 0 ? char(gen()) : kind == 1 ? b : char('a' + gen() % 3);
    }
    return s;
}

TEST_F(LzwTest, KnownDataGivesItsCodesAndComesBack)
{
    // The codes are 256, 45, 258 (--), 258, 65, 259 (---), 66 and 257: eight of nine bits fill
    // nine bytes exactly.
    EXPECT_EQ(encode("-----A---B", "/LZWEncode filter"), bytes({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}));
    // Empty input gives the end code alone, with no clear before it: 257 in nine bits, then seven
    // zeros.
    EXPECT_EQ(encode("", "/LZWEncode filter"), bytes({0x80, 0x80}));
    EXPECT_EQ(encode("A", "/LZWEncode filter"), packCodes({{256, 9}, {65, 9}, {257, 9}}));
    Decoded d = decode(bytes({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01}), "/LZWDecode filter");
    EXPECT_EQ(d.bytes, "-----A---B");
    EXPECT_FALSE(d.error);
    d = decode(bytes({0x80, 0x80}), "/LZWDecode filter");
    EXPECT_EQ(d.bytes, "");
    EXPECT_FALSE(d.error);
}

TEST_F(LzwTest, EncodedDataDecodesBackWithEveryParameter)
{
    // The predictor rows take 15, 2 and 2 bytes; the last two end in 4 and 2 spare bits, which
    // must come back unchanged because the data fills them too. Most sizes also end within a row.
    const char* params[] = {
        "",
        "1 dict dup /EarlyChange 0 put",
        "1 dict dup /KeepFullTable true put",
        "2 dict dup /EarlyChange 0 put dup /KeepFullTable true put",
        "4 dict dup /Predictor 2 put dup /Colors 3 put dup /Columns 5 put",
        "4 dict dup /Predictor 2 put dup /BitsPerComponent 4 put dup /Columns 3 put",
        "4 dict dup /Predictor 2 put dup /BitsPerComponent 1 put dup /Columns 7 put dup /Colors 2 put",
    };
    for (const char* p : params) {
        for (std::size_t n : {1, 2, 100, 2047, 2048, 2049}) {
            std::string data = mixed(n, unsigned(n) + 1);
            std::string encoded = encode(data, std::string("dup pop ") + p + " /LZWEncode filter");
            Decoded d = decode(encoded, std::string(p) + " /LZWDecode filter");
            ASSERT_FALSE(d.error) << p << " " << n << " encoded " << encoded.size();
            ASSERT_EQ(d.bytes, data) << p << " " << n;
        }
    }
    // About a third of this is random and hardly shrinks, so the codes outnumber what a 12-bit
    // table holds and the table must start over.
    std::string large = mixed(40000, 41);
    Decoded big = decode(encode(large, "/LZWEncode filter"), "/LZWDecode filter");
    EXPECT_EQ(big.bytes, large);
    EXPECT_FALSE(big.error);
    // Long runs make strings longer than the output buffer.
    std::string run(60000, 'x');
    // Each code covers one byte more than the last, so 345 codes cover 59685 bytes and the strings
    // grow to about that length.
    Decoded d = decode(encode(run, "/LZWEncode filter"), "/LZWDecode filter");
    EXPECT_EQ(d.bytes, run);
    EXPECT_FALSE(d.error);
}

TEST_F(LzwTest, CodesWidenAfterEntry510WithEarlyChangeAnd511Without)
{
    for (int early : {1, 0}) {
        // Each code after the first adds an entry: 258 + k - 1 after k codes.
        int codes9 = early ? 254 : 255;
        std::vector<std::pair<int, int>> codes = {{256, 9}};
        // An encoder would use 258 here, but a decoder adds an entry even for a repeated literal.
        // So 254 codes fill 258 to 510, and 255 fill up to 511; a switch one code early or late
        // misreads what follows.
        for (int i = 0; i < codes9; ++i)
            codes.push_back({65, 9});
        codes.push_back({65, 10});
        codes.push_back({257, 10});
        std::string program = "1 dict dup /EarlyChange " + std::to_string(early) + " put /LZWDecode filter";
        Decoded d = decode(packCodes(codes), program);
        EXPECT_FALSE(d.error) << early;
        EXPECT_EQ(d.bytes, std::string(std::size_t(codes9 + 1), 'A')) << early;
    }
}

TEST_F(LzwTest, ThePredictorWorksInRowsThatStartOnAByte)
{
    // A shift of 2 means 4-bit samples, so three columns take 12 bits and each two-byte row ends
    // in four spare bits.
    LzwParams p{};
    p.predictor = 2;
    p.bitsShift = 2;
    p.colors = 1;
    p.columns = 3;
    std::uint8_t b[4] = {0x12, 0x34, 0x56, 0x78};
    lzwPredictor(b, 4, &p, false);
    // Decoding adds along the row: 1, 1+2=3, 3+3=6, and the spare 4 stays. The second row starts
    // afresh: 5, 5+6=B, B+7=2 modulo 16, and the spare 8 stays.
    EXPECT_EQ(b[0], 0x13);
    EXPECT_EQ(b[1], 0x64);
    EXPECT_EQ(b[2], 0x5B);
    EXPECT_EQ(b[3], 0x28);
    // Fresh parameters, so that the reverse pass can't lean on anything the first call left in p.
    LzwParams q{};
    q.predictor = 2;
    q.bitsShift = 2;
    q.colors = 1;
    q.columns = 3;
    lzwPredictor(b, 4, &q, true);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "\x12\x34\x56\x78");
}

TEST_F(LzwTest, ParametersAndPreloadedTablesAreChecked)
{
    // A table is a two-byte code count, then a two-byte prefix code and a last byte for each code
    // from 258: 3 * count - 772 bytes. This one has the right length for its 5000 codes, so only
    // the count is at fault.
    def("big", bytesObject(std::string(3 * 5000 - 772, '\0').replace(0, 2, bytes({0x13, 0x88}))));
    // Count 259 with one entry, whose prefix is the clear code 256; the next table's entry 258
    // names itself as prefix, and the third stops after one byte of its entry.
    def("clear", bytesObject(bytes({0x01, 0x03, 0x01, 0x00, 0x41})));
    def("self", bytesObject(bytes({0x01, 0x03, 0x01, 0x02, 0x41})));
    def("short", bytesObject(bytes({0x01, 0x03, 0x00})));
    struct Case {
        const char* program;
        const char* error;
    };
    const Case cases[] = {
        {"(x) 1 dict dup /CodeTable big put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /CodeTable big put /LZWEncode filter", "rangecheck"},
        {"(x) 1 dict dup /CodeTable clear put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /CodeTable self put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /CodeTable short put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /CodeTable 5 put /LZWDecode filter", "typecheck"},
        {"(x) 1 dict dup /BitsPerComponent 3 put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /Predictor 10 put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /Columns 25001 put /LZWDecode filter", "rangecheck"},
        {"(x) 1 dict dup /EarlyChange (1) put /LZWDecode filter", "typecheck"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.program).error, c.error) << c.program;
        stackClear(operandStack);
    }
}

TEST_F(LzwTest, APreloadedTableIsUsedByBothFilters)
{
    // Codes 258 "AB" and 259 "ABC".
    def("table", bytesObject(bytes({0x01, 0x04, 0x00, 0x41, 0x42, 0x01, 0x02, 0x43})));
    std::string data = "ABCABCABABAxyz";
    std::string encoded = encode(data, "dup pop 1 dict dup /CodeTable table put /LZWEncode filter");
    // The first code is already 259, with no clear before it; a leading 256 would make this byte
    // 128 instead of 129.
    EXPECT_EQ(std::uint8_t(encoded[0]), 259 >> 1);
    Decoded d = decode(encoded, "1 dict dup /CodeTable table put /LZWDecode filter");
    EXPECT_EQ(d.bytes, data);
    EXPECT_FALSE(d.error);
}

TEST_F(LzwTest, BadAndTruncatedCodesEndWithAnErrorAfterTheGoodBytes)
{
    // A code past the next free one.
    Decoded d = decode(packCodes({{256, 9}, {65, 9}, {66, 9}, {300, 9}}), "/LZWDecode filter");
    // After A and B only 258 is defined and 259 is next, so 300 can't be resolved.
    EXPECT_EQ(d.bytes, "AB");
    EXPECT_TRUE(d.error);
    // The next free code right after a clear.
    d = decode(packCodes({{256, 9}, {65, 9}, {256, 9}, {258, 9}}), "/LZWDecode filter");
    // The clear leaves no previous string from which 258 could be built.
    EXPECT_EQ(d.bytes, "A");
    EXPECT_TRUE(d.error);
    // The next free code after another is the previous string and its first byte.
    d = decode(packCodes({{256, 9}, {65, 9}, {258, 9}, {257, 9}}), "/LZWDecode filter");
    EXPECT_EQ(d.bytes, "AAA");
    EXPECT_FALSE(d.error);

    std::string data = mixed(1500, 11);
    std::string encoded = encode(data, "/LZWEncode filter");
    // Even the longest piece lacks the end code's last bits. The empty piece counts as truncated
    // too.
    for (std::size_t cut = 0; cut + 1 < encoded.size(); ++cut) {
        d = decode(encoded.substr(0, cut), "/LZWDecode filter");
        // When construction raises, decode leaves error false, so this also demands that the
        // filter could be made.
        ASSERT_TRUE(d.error) << cut << " of " << encoded.size() << " gave " << d.bytes.size() << " of " << data.size() << " raised " << d.raised;
        ASSERT_LE(d.bytes.size(), data.size());
        ASSERT_EQ(d.bytes, data.substr(0, d.bytes.size())) << cut;
    }
}

TEST_F(LzwTest, TheSourceStandsAfterTheByteOfTheEndCode)
{
    // The three codes end three bits into the fourth byte; the decoder must use up that byte and
    // leave X unread.
    std::string data = packCodes({{256, 9}, {65, 9}, {257, 9}}) + "XYZ";
    StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
    PSObject file;
    fileObjectFromStream(text, false, &file);
    def("srcfile", file);
    PSRun r = run("srcfile /LZWDecode filter readall srcfile readall");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.stack, "(A) (XYZ)");
}

} // namespace

namespace {

TEST_F(LzwTest, AnEncoderLivesThroughACollection)
{
    collected().clear();
    calls().clear();
    defineOperator("collectgarbage", [] { gcCollectLocal(vm.localSpace); });
    def("src", bytesObject(mixed(5000, 5)));
    // The name f keeps the filter reachable during the collection, which falls between two writes
    // of one code stream, so the encoder's table and pending bits must survive it.
    PSRun r = run("/f {collect} /LZWEncode filter def f src writestring collectgarbage f src writestring f closefile");
    EXPECT_EQ(r.error, "");
    ASSERT_FALSE(calls().empty());
    // Closing makes the last call to the target, with a false flag.
    EXPECT_EQ(calls().back().substr(calls().back().size() - 6), "|false");
    Decoded d = decode(collected(), "/LZWDecode filter");
    EXPECT_EQ(d.bytes, mixed(5000, 5) + mixed(5000, 5));
}

} // namespace
} // namespace filterLzwTest
