// Tests of the fax filters: the codes the encoder writes for known rows,
// its choice between one- and two-dimensional rows, alignment, the row
// limit and the end codes; the decoder's end of data, row limit, damaged
// rows and bad codes; round trips through our own filters over the
// parameter sets, and through the fax tools of netpbm and libtiff.
#include <sstream>

#include "ccittPeers.h"
#include "filterFixture.h"
#include "interp/objects/polymorphic.h"
#include "interp/streams/ccittTables.h"

namespace ccittFaxTest {
namespace {

using ccitt_test::Bits;
using ccitt_test::Image;
using ccitt_test::Peer;

const std::string kEol = "000000000001";

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string code(const CcittCode& c) { return Bits().add(c.bits, c.length).text(); }
std::string white(int run) { return code(ccittTerminatingCode(kCcittWhite, run)); }
std::string black(int run) { return code(ccittTerminatingCode(kCcittBlack, run)); }

class CcittTest : public FilterHarness {
protected:
    void SetUp() override
    {
        FilterHarness::SetUp();
        defineOperator("put", putOp);
        defineOperator("length", lengthOp);
    }

    // "Columns 8 K -1" -> a program that leaves the dictionary.
    static std::string dict(const std::string& entries)
    {
        std::istringstream in(entries);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        std::string program = std::to_string(words.size() / 2 + 1) + " dict";
        for (std::size_t i = 0; i + 1 < words.size(); i += 2)
            program += " dup /" + words[i] + " " + words[i + 1] + " put";
        return program;
    }

    std::string encodeRows(const std::string& rows, const std::string& params)
    {
        return encode(rows, "dup pop " + dict(params) + " /CCITTFaxEncode filter");
    }

    std::string encodeImage(const Image& image, const std::string& params, bool blackIs1 = false)
    {
        return encodeRows(image.packed(blackIs1), "Columns " + std::to_string(image.width) + " " + params
                                                      + (blackIs1 ? " BlackIs1 true" : ""));
    }

    Decoded decodeWith(const std::string& data, const std::string& params)
    {
        return decode(data, dict(params) + " /CCITTFaxDecode filter");
    }

    // The rows of the image as the decoder gives them.
    Image decodeImage(const std::string& data, int width, const std::string& params, bool* error,
                      bool blackIs1 = false)
    {
        Decoded d = decodeWith(data, "Columns " + std::to_string(width) + " " + params
                                         + (blackIs1 ? " BlackIs1 true" : ""));
        EXPECT_EQ(d.raised, "") << params;
        EXPECT_EQ(d.bytes.size() % std::size_t((width + 7) / 8), 0u) << params;
        *error = d.error;
        return Image::unpacked(width, d.bytes, blackIs1);
    }
};

// ---- The encoder ---------------------------------------------------------------------------

TEST_F(CcittTest, KnownRowsGiveTheirCodesAndTheEndCodes)
{
    struct Case {
        std::string rows;
        const char* params;
        std::string bits;
    };
    const Case cases[] = {
        // A white run of 8, then RTC.
        {bytes({0xFF}), "Columns 8", "10011" + repeat(kEol, 6)},
        // Without the end codes only the padding follows.
        {bytes({0xFF}), "Columns 8 EndOfBlock false", "10011"},
        // Group 4: V0 under the white row above, then EOFB.
        {bytes({0xFF}), "Columns 8 K -1", "1" + repeat(kEol, 2)},
        // K > 0: a tag before each row and after each EOL of the RTC.
        {bytes({0xFF}), "Columns 8 K 2", "1" "10011" + repeat(kEol + "1", 6)},
        // A row that starts black begins with a white run of 0; 1-bits are
        // black with BlackIs1.
        {bytes({0xF0}), "Columns 8 BlackIs1 true EndOfBlock false", white(0) + black(4) + white(4)},
        // Unused bits of the last byte are no pixels.
        {bytes({0xFF, 0x80}), "Columns 9 EndOfBlock false", white(9)},
        {bytes({0xFF, 0x7F}), "Columns 9 EndOfBlock false", white(8) + black(1)},
        // Runs past 2560 take 2560 make-up codes first.
        {std::string(3000 / 8, '\xFF'), "Columns 3000 EndOfBlock false",
         code(ccittMakeUpCode(kCcittWhite, 2560)) + code(ccittMakeUpCode(kCcittWhite, 384)) + white(56)},
        {std::string(640, '\0'), "Columns 5120 EndOfBlock false",
         white(0) + code(ccittMakeUpCode(kCcittBlack, 2560)) + code(ccittMakeUpCode(kCcittBlack, 2560)) + black(0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bits::of(encodeRows(c.rows, c.params)).text(), Bits().add(c.bits).padded().text()) << c.params;
}

TEST_F(CcittTest, MixedRowsTakeTheShorterCodingWithinTheLimitOfK)
{
    // A white row, then an all-black row of 1728: one-dimensionally tag 1,
    // white 0, black 1728 (32 bits), not tag 0, horizontal mode, the same
    // two runs (35 bits).  A third, equal row is V0 V0 (3 bits with its tag).
    std::string rows = std::string(216, '\xFF') + std::string(216, '\0') + std::string(216, '\0');
    std::string makeUp1728 = code(ccittMakeUpCode(kCcittBlack, 1728));
    std::string whiteRow = "1" + code(ccittMakeUpCode(kCcittWhite, 1728)) + white(0);
    std::string blackRow = "1" + white(0) + makeUp1728 + black(0);
    ASSERT_EQ(blackRow.size(), 32u);
    EXPECT_EQ(Bits::of(encodeRows(rows, "K 4 EndOfBlock false")).text(),
              Bits().add(whiteRow + blackRow + "0" "1" "1").padded().text());

    // Equal rows: after each one-dimensional row at most K - 1
    // two-dimensional ones.
    std::string eight(8, '\xFF');
    std::string one = "1" + white(8), two = "0" "1";
    EXPECT_EQ(Bits::of(encodeRows(eight, "Columns 8 K 2 EndOfBlock false")).text(),
              Bits().add(one + two + one + two + one + two + one + two).padded().text());
    EXPECT_EQ(Bits::of(encodeRows(eight, "Columns 8 K 4 EndOfBlock false")).text(),
              Bits().add(one + two + two + two + one + two + two + two).padded().text());
    EXPECT_EQ(Bits::of(encodeRows(eight, "Columns 8 K 1 EndOfBlock false")).text(),
              Bits().add(repeat(one, 8)).padded().text());
}

TEST_F(CcittTest, TwoDimensionalCodingUsesPassVerticalAndHorizontalModes)
{
    struct Case {
        std::string rows; // BlackIs1
        const char* params;
        std::string bits;
    };
    const std::string h = "001";
    const Case cases[] = {
        // Under W2 B2 W4 a white row passes the black run: pass, V0.
        {bytes({0x30, 0x00}), "Columns 8", h + white(2) + black(2) + "1" + "0001" "1"},
        // A row that starts black: horizontal W0 B1, then V0.
        {bytes({0x80}), "Columns 8", h + white(0) + black(1) + "1"},
        // Every vertical code: W4 B4 W8 (horizontal, V0), W5 B6 W5 (VR1 VR3
        // V0), W2 B9 W5 (VL3 V0 V0), W4 B7 W5 (VR2 V0 V0), W2 B8 W6 (VL2
        // VL1 V0).
        {bytes({0x0F, 0x00, 0x07, 0xE0, 0x3F, 0xE0, 0x0F, 0xE0, 0x3F, 0xC0}), "Columns 16",
         h + white(4) + black(4) + "1" + "011" "0000011" "1" + "0000010" "1" "1" + "000011" "1" "1"
             + "000010" "010" "1"},
        // Five passes are coded, six are not: horizontal mode instead.
        {bytes({0xAA, 0x80, 0x00, 0x00}), "Columns 16",
         h + white(0) + black(1) + repeat(h + white(1) + black(1), 4) + "1" + repeat("0001", 5) + "1"},
        {bytes({0xAA, 0xA0, 0x00, 0x00}), "Columns 16",
         h + white(0) + black(1) + repeat(h + white(1) + black(1), 5) + "1" + h + white(16) + black(0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bits::of(encodeRows(c.rows, std::string(c.params) + " K -1 BlackIs1 true EndOfBlock false")).text(),
                  Bits().add(c.bits).padded().text())
            << c.params;
}

TEST_F(CcittTest, ByteAlignmentPutsEveryEolOrRowOnAByteBoundary)
{
    Image image = Image::sample(45, 30, 7);
    for (const char* k : {"0", "3", "-1"}) {
        std::string bits = Bits::of(encodeImage(image, std::string("EncodedByteAlign true EndOfLine true K ") + k)).text();
        // The EOL of every row and the first of the end code; the end
        // code's EOLs follow each other.
        std::size_t eols = 0;
        for (std::size_t at = bits.find(kEol); at != std::string::npos; at = bits.find(kEol, at + 1)) {
            if (eols <= 30) {
                EXPECT_EQ((at + kEol.size()) % 8, 0u) << "K " << k << " EOL ending at " << at + kEol.size();
            }
            ++eols;
        }
        EXPECT_EQ(eols, std::size_t(30 + (k[0] == '-' ? 2 : 6))) << k;
    }
    // Without EOLs each row begins on a byte boundary.
    EXPECT_EQ(encodeRows(std::string(3, '\xFF'), "Columns 8 EncodedByteAlign true EndOfBlock false"),
              bytes({0x98, 0x98, 0x98}));
    EXPECT_EQ(encodeRows(std::string(3, '\xFF'), "Columns 8 EncodedByteAlign true K -1 EndOfBlock false"),
              bytes({0x80, 0x80, 0x80}));
}

TEST_F(CcittTest, RowsBeyondTheCountAreIgnoredAndAPartialRowFailsTheClose)
{
    Image image = Image::sample(20, 3, 3);
    EXPECT_EQ(encodeImage(image, "Rows 2 K -1"), encodeImage(image.rows(0, 2), "K -1"));
    EXPECT_EQ(encodeImage(image, "Rows 2"), encodeImage(image.rows(0, 2), ""));

    collected().clear();
    calls().clear();
    PSRun r = run(("{collect} " + dict("Columns 32") + " /CCITTFaxEncode filter dup (abc) writestring closefile").c_str());
    EXPECT_EQ(r.error, "ioerror");
    stackClear(operandStack);
    // A whole row is coded at the close.
    r = run(("{collect} " + dict("Columns 32") + " /CCITTFaxEncode filter dup (abcd) writestring closefile").c_str());
    EXPECT_EQ(r.error, "");
    stackClear(operandStack);
}

TEST_F(CcittTest, ParametersAreChecked)
{
    struct Case {
        const char* entries;
        const char* error;
    };
    const Case cases[] = {
        {"Columns 0", "rangecheck"},
        {"Columns 25001", "rangecheck"},
        {"Rows 40001", "rangecheck"},
        {"Rows -1", "rangecheck"},
        {"DamagedRowsBeforeError 40001", "rangecheck"},
        {"K 1.5", "typecheck"},
        {"EndOfLine 1", "typecheck"},
        {"BlackIs1 (x)", "typecheck"},
        {"Columns 25000 Rows 40000 K -2000000000 DamagedRowsBeforeError 40000 Uncompressed true", ""},
    };
    for (const Case& c : cases) {
        for (const char* name : {"CCITTFaxDecode", "CCITTFaxEncode"}) {
            std::string program = std::string(name[9] == 'D' ? "(x) " : "10 string ") + dict(c.entries) + " /" + name
                                  + " filter";
            EXPECT_EQ(run(program.c_str()).error, c.error) << program;
            stackClear(operandStack);
        }
    }
}

// ---- The decoder ---------------------------------------------------------------------------

TEST_F(CcittTest, TheEndOfDataIsTheEndCodeOrTheSourcesEnd)
{
    Image image = Image::sample(37, 12, 5);
    bool error = false;
    // RTC at the end.
    std::string k0 = encodeImage(image, "");
    EXPECT_EQ(decodeImage(k0, 37, "", &error), image);
    EXPECT_FALSE(error);
    // RTC cut off: missing with EndOfBlock, not needed without.
    std::string cut = encodeImage(image, "EndOfBlock false");
    ASSERT_LT(cut.size(), k0.size());
    Image got = decodeImage(cut, 37, "", &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(got, image);
    EXPECT_EQ(decodeImage(cut, 37, "EndOfBlock false", &error), image);
    EXPECT_FALSE(error);
    // Group 4 data ends in EOFB.
    std::string g4 = encodeImage(image, "K -1");
    EXPECT_EQ(decodeImage(g4, 37, "K -1", &error), image);
    EXPECT_FALSE(error);
    got = decodeImage(encodeImage(image, "K -1 EndOfBlock false"), 37, "K -1", &error);
    EXPECT_TRUE(error);
    EXPECT_EQ(got, image);
    // Bytes after the end code are not read as rows.
    EXPECT_EQ(decodeImage(g4 + "\xFF\x00\x12", 37, "K -1", &error), image);
    EXPECT_FALSE(error);
}

TEST_F(CcittTest, TheRowCountEndsTheDataAndTheSourceStandsAfterTheLastByteUsed)
{
    Image image = Image::sample(50, 12, 9);
    for (const char* params : {"K 0", "K -1", "K 2 EndOfLine true", "K 0 EndOfLine true"}) {
        std::string aligned = std::string(params) + " EncodedByteAlign true";
        std::string data = encodeImage(image, aligned) + "XYZ";
        // Ten rows end inside the byte after which the source must stand.
        std::size_t used = encodeImage(image.rows(0, 10), aligned + " EndOfBlock false").size();
        StreamRecord* text = stringStreamOpen(std::uint32_t(data.size()), reinterpret_cast<const std::uint8_t*>(data.data()));
        PSObject file;
        fileObjectFromStream(text, false, &file);
        def("srcfile", file);
        std::string program = "srcfile " + dict("Columns 50 Rows 10 " + aligned)
                              + " /CCITTFaxDecode filter readall length srcfile readall length";
        PSRun r = run(program.c_str());
        EXPECT_EQ(r.error, "") << params;
        EXPECT_EQ(r.stack, std::to_string(10 * 7) + " " + std::to_string(data.size() - used)) << params;
        stackClear(operandStack);
    }
}

TEST_F(CcittTest, BlackIs1InvertsTheBits)
{
    Image image = Image::sample(29, 10, 11);
    std::string data = encodeImage(image, "K -1");
    Decoded plain = decodeWith(data, "Columns 29 K -1");
    Decoded inverted = decodeWith(data, "Columns 29 K -1 BlackIs1 true");
    ASSERT_EQ(plain.bytes.size(), inverted.bytes.size());
    EXPECT_EQ(plain.bytes, image.packed(false));
    EXPECT_EQ(inverted.bytes, image.packed(true));
    for (std::size_t i = 0; i < plain.bytes.size(); ++i) {
        int unused = (i % 4 == 3) ? 0x07 : 0x00; // 29 columns: 3 bits unused
        EXPECT_EQ(std::uint8_t(plain.bytes[i] ^ inverted.bytes[i]), 0xFF & ~unused) << i;
    }
}

TEST_F(CcittTest, DamagedRowsAreReplacedWithinTheirAllowance)
{
    // Columns 8, EOL before every row: W2 B6, then W2 B5 (a pixel short),
    // then W8, then W3 B4 (a pixel short) directly after, then W8.
    std::string good1 = kEol + white(2) + black(6);
    std::string shortRow = kEol + white(2) + black(5);
    std::string good2 = kEol + white(8);
    std::string short2 = kEol + white(3) + black(4);
    std::string rtc = repeat(kEol, 6);
    const std::string r1 = bytes({0xC0}), w = bytes({0xFF});
    struct Case {
        std::string bits;
        const char* params;
        std::string rows;
        bool error;
    };
    const Case cases[] = {
        // The short row is the previous row again.
        {good1 + shortRow + good2 + rtc, "DamagedRowsBeforeError 1", r1 + r1 + w, false},
        // A second damaged row is one too many.
        {good1 + shortRow + good2 + short2 + good2 + rtc, "DamagedRowsBeforeError 1", r1 + r1 + w, true},
        {good1 + shortRow + good2 + short2 + good2 + rtc, "DamagedRowsBeforeError 2", r1 + r1 + w + w + w, false},
        // Two in a run: the previous row, then a white row.
        {good1 + shortRow + short2 + good1 + rtc, "DamagedRowsBeforeError 5", r1 + r1 + w + r1, false},
        // Without an allowance, without EOLs or in Group 4: an error.
        {good1 + shortRow + good2 + rtc, "", r1, true},
        // A row longer than Columns is damaged too.
        {good1 + kEol + white(9) + good2 + rtc, "DamagedRowsBeforeError 1", r1 + r1 + w, false},
    };
    for (const Case& c : cases) {
        Decoded d = decodeWith(Bits().add(c.bits).bytes(), std::string("Columns 8 EndOfLine true ") + c.params);
        EXPECT_EQ(d.bytes, c.rows) << c.params;
        EXPECT_EQ(d.error, c.error) << c.params;
    }
    // EndOfLine false: damaged rows are never replaced.
    Decoded d = decodeWith(Bits().add(good1 + shortRow + good2 + rtc).bytes(), "Columns 8 DamagedRowsBeforeError 5");
    EXPECT_TRUE(d.error);
    EXPECT_EQ(d.bytes, r1);
}

TEST_F(CcittTest, ACodeInNoTableIsAnIoErrorEvenWithDamagedRowsAllowed)
{
    const std::string good = kEol + white(2) + black(6);
    // Nine or ten zeros and a 1 are no code, white or black.
    struct Case {
        std::string bits;
        const char* params;
    };
    const Case cases[] = {
        {good + kEol + "0000000001000" + repeat(kEol, 6), "EndOfLine true DamagedRowsBeforeError 5"},
        {good + kEol + white(2) + "00000000010" + repeat(kEol, 6), "EndOfLine true DamagedRowsBeforeError 5"},
        // Group 4: seven zeros and a 1 is no mode code.
        {"1" "00000001" + repeat(kEol, 2), "K -1"},
    };
    for (const Case& c : cases) {
        std::string data = Bits().add(c.bits).bytes();
        def("bad", bytesObject(data));
        PSRun r = run(("bad " + dict(std::string("Columns 8 ") + c.params) + " /CCITTFaxDecode filter 100 string readstring").c_str());
        EXPECT_EQ(r.error, "ioerror") << c.params;
        stackClear(operandStack);
    }
}

TEST_F(CcittTest, RowsOfZeroLengthRunsAreDamagedRowsNotOverruns)
{
    // One-dimensional: after a full row, W0 B0 pairs until the EOL; and a
    // row of nothing but W0 B0 pairs.
    std::string pairs = repeat(black(0) + white(0), 40);
    std::string full = kEol + white(8) + pairs + kEol + white(8) + repeat(kEol, 6);
    Decoded d = decodeWith(Bits().add(full).bytes(), "Columns 8 EndOfLine true DamagedRowsBeforeError 1");
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes, bytes({0xFF, 0xFF}));
    std::string none = repeat(white(0) + black(0), 40) + white(8) + repeat(kEol, 6);
    d = decodeWith(Bits().add(none).bytes(), "Columns 8");
    EXPECT_TRUE(d.error);
    EXPECT_EQ(d.bytes, "");
    // Horizontal mode with runs of 0, over and over.
    std::string horizontal = repeat("001" + white(0) + black(0), 40) + "001" + white(8) + black(0) + repeat(kEol, 2);
    d = decodeWith(Bits().add(horizontal).bytes(), "Columns 8 K -1");
    EXPECT_TRUE(d.error);
    EXPECT_EQ(d.bytes, "");
    // A few are no harm.
    std::string few = repeat("001" + white(0) + black(0), 3) + "001" + white(8) + black(0) + repeat(kEol, 2);
    d = decodeWith(Bits().add(few).bytes(), "Columns 8 K -1");
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes, bytes({0xFF}));
}

TEST_F(CcittTest, UncompressedModeGivesItsPixelsAndEndsWithinTheRow)
{
    // 1-D: W1, then uncompressed: 01 (W B), 1 (B), 000001 (5 W)... in 12
    // columns: W1 + W B + B + W5 = 9, then exit 00000001 T=1 (one white,
    // next run black) and B2.
    std::string bits = white(1) + "000000001111" + "01" "1" "000001" + "00000001" "1" + black(2) + repeat(kEol, 6);
    Decoded d = decodeWith(Bits().add(bits).bytes(), "Columns 12 BlackIs1 true");
    EXPECT_FALSE(d.error);
    // W W B B W W W W W W B B
    EXPECT_EQ(d.bytes, bytes({0x30, 0x30}));
    // A row that ends inside uncompressed mode ends there, exit code or
    // not; a pattern past the row's end damages it.
    std::string atEnd = "000000001111" "00001" "0001" + kEol + white(9) + repeat(kEol, 6);
    d = decodeWith(Bits().add(atEnd).bytes(), "Columns 9 BlackIs1 true");
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes, bytes({0x08, 0x80, 0x00, 0x00}));
    std::string past = "000000001111" "00001" "00001" + repeat(kEol, 6);
    d = decodeWith(Bits().add(past).bytes(), "Columns 9 BlackIs1 true");
    EXPECT_TRUE(d.error);
    // Two-dimensional rows enter it with their own extension code.
    std::string twoDim = "0000001111" "0001" "1" "0000001" "0" + repeat(kEol, 2);
    d = decodeWith(Bits().add(twoDim).bytes(), "Columns 5 K -1 BlackIs1 true");
    EXPECT_FALSE(d.error);
    EXPECT_EQ(d.bytes, bytes({0x18}));
}

// Reads of whole rows go straight into the reader's memory: reads of any
// size give what byte reads give, with the same end.
TEST_F(CcittTest, ReadsOfAnySizeGiveWhatByteReadsGive)
{
    Image image = Image::sample(45, 20, 17);
    const std::string good1 = kEol + white(2) + black(6), shortRow = kEol + white(2) + black(5);
    struct Case {
        std::string data;
        std::string params;
    };
    const Case cases[] = {
        {encodeImage(image, "K -1"), "Columns 45 K -1"},
        {encodeImage(image, "K 3 EndOfLine true"), "Columns 45 K 3 Rows 13"},
        {encodeImage(image, "K 0 EndOfBlock false"), "Columns 45"},
        {Bits().add(good1 + shortRow + good1 + shortRow + good1 + repeat(kEol, 6)).bytes(),
         "Columns 8 EndOfLine true DamagedRowsBeforeError 1"},
        {Bits().add(good1 + kEol + "0000000001000" + repeat(kEol, 6)).bytes(), "Columns 8 EndOfLine true"},
    };
    for (const Case& c : cases) {
        Decoded bytewise = decodeWith(c.data, c.params);
        for (int size : {1, 5, 6, 8, 17, 100, 65535}) {
            def("src", bytesObject(c.data));
            PSRun made = run(("src " + dict(c.params) + " /CCITTFaxDecode filter").c_str());
            ASSERT_EQ(made.error, "");
            PSObject f;
            opStackPop(&f);
            StreamRecord* s = fileObjectStream(f);
            std::string got;
            std::vector<char> chunk(std::size_t(size) * 3);
            for (int n = size * 3; n == size * 3;) {
                // Items of three bytes: whole items only.
                n = s->streamClass->readItems(chunk.data(), 3, size, s) * 3;
                got.append(chunk.data(), std::size_t(n));
                if (n < size * 3)
                    break;
            }
            for (int ch; (ch = streamGetc(s)) != -1;)
                got += char(ch);
            // A last part of an item is read but not counted.
            EXPECT_EQ(got, bytewise.bytes.substr(0, got.size())) << c.params << " " << size;
            EXPECT_GE(got.size() + 2, bytewise.bytes.size()) << c.params << " " << size;
            EXPECT_EQ((s->flags & kStreamHasError) != 0, bytewise.error) << c.params << " " << size;
            ErrorFrame frame;
            frame.protect([&] { fileObjectClose(f, false); });
            stackClear(operandStack);
        }
    }
}

TEST_F(CcittTest, EncodedDataDecodesBackForEveryParameterSet)
{
    for (int width : {1, 8, 13, 64, 203, 1728, 2600}) {
        Image image = Image::sample(width, 24, unsigned(width));
        for (const char* k : {"0", "1", "4", "-1"})
            for (int flags = 0; flags < 8; ++flags) {
                std::string params = std::string("K ") + k + ((flags & 1) ? " EncodedByteAlign true" : "")
                                     + ((flags & 2) ? " EndOfLine true" : "");
                bool blackIs1 = (flags & 4) != 0;
                std::string data = encodeImage(image, params, blackIs1);
                bool error = true;
                Image back = decodeImage(data, width, params, &error, blackIs1);
                ASSERT_EQ(back, image) << width << " " << params << " " << blackIs1;
                ASSERT_FALSE(error) << width << " " << params;
            }
    }
}

TEST_F(CcittTest, EveryTruncationEndsCleanlyWithGoodRowsOnly)
{
    Image image = Image::sample(40, 16, 21);
    for (const char* params : {"K 0 EndOfLine true", "K 2", "K -1"}) {
        std::string data = encodeImage(image, params);
        for (std::size_t cut = 0; cut < data.size(); ++cut) {
            bool error = false;
            Image got = decodeImage(data.substr(0, cut), 40, params, &error);
            (void)error;
            ASSERT_LE(got.height, image.height) << params << " " << cut;
            ASSERT_EQ(got, image.rows(0, got.height)) << params << " cut at " << cut;
        }
    }
}

// ---- The peers -----------------------------------------------------------------------------

// Our encoder's data read by g3topbm (one-dimensional rows after EOLs) and
// by fax2tiff (libtiff's decoder: one- and two-dimensional rows after
// EOLs, Group 4), then given back as PBM: the source image, bit for bit.
// fax2tiff takes the EOLs of an RTC for rows of their own, and drops the
// last row of Group 4 data without EOFB while it takes EOFB for one more
// (white) row: its Group 3 data has no RTC, its Group 4 data has EOFB and
// that row is left out.
TEST_F(CcittTest, ThePeersReadOurDataBitForBit)
{
    Peer peer;
    struct Case {
        const char* params;
        const char* tool; // with in.raw and the width (%d) it writes out.pbm
    };
    const Case cases[] = {
        {"K 0 EndOfLine true", "g3topbm -stop_error in.raw > out.pbm"},
        {"K 0 EndOfLine true EncodedByteAlign true", "g3topbm -stop_error in.raw > out.pbm"},
        {"K 0 EndOfLine true EndOfBlock false", "fax2tiff -M -3 -1 -X %d -o out.tif in.raw && tifftopnm out.tif > out.pbm"},
        {"K 0 EndOfLine true EncodedByteAlign true EndOfBlock false",
         "fax2tiff -M -3 -1 -A -X %d -o out.tif in.raw && tifftopnm out.tif > out.pbm"},
        {"K 2 EndOfLine true EndOfBlock false", "fax2tiff -M -3 -2 -X %d -o out.tif in.raw && tifftopnm out.tif > out.pbm"},
        {"K 5 EndOfLine true EncodedByteAlign true EndOfBlock false",
         "fax2tiff -M -3 -2 -A -X %d -o out.tif in.raw && tifftopnm out.tif > out.pbm"},
        {"K -1", "fax2tiff -M -4 -X %d -o out.tif in.raw && tifftopnm out.tif > out.pbm"},
    };
    for (int width : {13, 64, 203, 1728}) {
        Image image = Image::sample(width, 40, unsigned(width) * 3);
        for (const Case& c : cases)
            for (bool blackIs1 : {false, true}) {
                peer.write("in.raw", encodeImage(image, c.params, blackIs1));
                std::vector<char> command(512);
                std::snprintf(command.data(), command.size(), c.tool, width);
                ASSERT_EQ(peer.run("rm -f out.pbm out.tif && " + std::string(command.data())), 0)
                    << c.params << " " << width << "\n" << peer.log();
                Image back = Image::fromPbm(peer.read("out.pbm"));
                ASSERT_EQ(back.width, width) << c.params;
                if (c.params[2] == '-' && back.height == image.height + 1) {
                    Image extra = back.rows(image.height, 1);
                    ASSERT_EQ(std::count(extra.pixels.begin(), extra.pixels.end(), 1), 0) << width;
                    back = back.rows(0, image.height);
                }
                ASSERT_EQ(back.height, image.height) << c.params << " " << width;
                ASSERT_TRUE(back == image) << c.params << " " << width << " " << blackIs1;
            }
    }
}

// Rows without EOLs, each on a byte, no RTC: the modified Huffman data of
// TIFF files, read by tifftopnm.
TEST_F(CcittTest, TiffReadsOurRowsWithoutEols)
{
    Peer peer;
    for (int width : {13, 64, 203, 1728}) {
        Image image = Image::sample(width, 40, unsigned(width) * 7);
        for (bool blackIs1 : {false, true}) {
            std::string data = encodeImage(image, "K 0 EncodedByteAlign true EndOfBlock false", blackIs1);
            peer.write("in.tif", ccitt_test::tiffAround(data, width, image.height, 2));
            ASSERT_EQ(peer.run("rm -f out.pbm && tifftopnm in.tif > out.pbm"), 0) << width << "\n" << peer.log();
            ASSERT_TRUE(Image::fromPbm(peer.read("out.pbm")) == image) << width << " " << blackIs1;
        }
    }
}

// The peers' data read by our decoder: pbmtog3 (EOLs, RTC; EOLs on byte
// boundaries with -align8) and the strips of pamtotiff's Group 3 (EOLs, no
// RTC; one- and two-dimensional, with and without fill) and Group 4
// (EOFB) files, one strip each.
TEST_F(CcittTest, OurDecoderReadsThePeersDataBitForBit)
{
    Peer peer;
    struct Case {
        const char* tool; // in.pbm -> out.g3 or out.tif
        const char* params;
    };
    const Case cases[] = {
        {"pbmtog3 -nofixedwidth in.pbm > out.g3", "K 0"},
        {"pbmtog3 -nofixedwidth in.pbm > out.g3", "K 0 EndOfLine true"},
        {"pbmtog3 -nofixedwidth -align8 in.pbm > out.g3", "K 0 EndOfLine true EncodedByteAlign true"},
        {"pbmtog3 -nofixedwidth -align8 in.pbm > out.g3", "K 0"},
        {"pamtotiff -rowsperstrip 100000 -g3 in.pbm > out.tif", "K 0 EndOfBlock false EndOfLine true"},
        {"pamtotiff -rowsperstrip 100000 -g3 -fill in.pbm > out.tif", "K 0 EndOfBlock false EncodedByteAlign true EndOfLine true"},
        {"pamtotiff -rowsperstrip 100000 -g3 -2d in.pbm > out.tif", "K 1 EndOfBlock false EndOfLine true"},
        {"pamtotiff -rowsperstrip 100000 -g3 -2d -fill in.pbm > out.tif", "K 4 EndOfBlock false"},
        {"pamtotiff -rowsperstrip 100000 -g4 in.pbm > out.tif", "K -1"},
    };
    for (int width : {13, 64, 203, 1728}) {
        Image image = Image::sample(width, 40, unsigned(width) * 5);
        peer.write("in.pbm", image.pbm());
        for (const Case& c : cases) {
            ASSERT_EQ(peer.run(std::string("rm -f out.g3 out.tif && ") + c.tool), 0) << c.tool << "\n" << peer.log();
            bool tiff = std::string(c.tool).find("tif") != std::string::npos;
            std::string data = tiff ? ccitt_test::tiffStrip(peer.read("out.tif")) : peer.read("out.g3");
            ASSERT_FALSE(data.empty()) << c.tool;
            for (bool blackIs1 : {false, true}) {
                bool error = true;
                Image back = decodeImage(data, width, c.params, &error, blackIs1);
                ASSERT_FALSE(error) << c.tool << " " << c.params << " " << width;
                ASSERT_TRUE(back == image) << c.tool << " " << c.params << " " << width << " rows " << back.height;
            }
        }
    }
}

} // namespace
} // namespace ccittFaxTest
