// Tests of DCTDecode: files made by cjpeg in every sampling layout decode
// to djpeg's samples within the transform's error, the colour transform
// rule, restart markers, the markers and segments it refuses with their
// messages, damaged Huffman tables, truncated data, and a work block that
// moves between reads.
#include "dctFixture.h"
#include "interp/memory/pageManager.h"

namespace dctDecodeTest {
namespace {

class DctDecodeTest : public DctHarness {
protected:
    void SetUp() override
    {
        DctHarness::SetUp();
        def("q1", bytesObject(std::string(64, '\1')));
    }
    // Our encoder's file of the image under the entries, in `encoded`.
    void encodeHelper(const Image& im, const std::string& entries = "")
    {
        encoded = encode(im.samples, "<< /Columns " + std::to_string(im.width) + " /Rows " + std::to_string(im.height)
                                         + " /Colors " + std::to_string(im.components) + " " + entries
                                         + " >> /DCTEncode filter");
    }
    std::string encoded;
};

std::string be16(int v) { return std::string{char((v >> 8) & 0xFF), char(v & 0xFF)}; }

// A hand-made baseline file: quantisers all 1, a DC table whose one code
// is category 0 and an AC table whose one code is EOB, so every block
// coded with the bits 00 has DC 0 alone.
std::string handJpeg(int width, int height, int components, const std::string& entropy, int app14Transform = -1)
{
    std::string j = "\xFF\xD8";
    if (app14Transform >= 0)
        j += std::string("\xFF\xEE") + be16(14) + "Adobe" + be16(100) + be16(0) + be16(0) + char(app14Transform);
    j += std::string("\xFF\xDB") + be16(67) + '\0' + std::string(64, '\1');
    j += std::string("\xFF\xC0") + be16(8 + 3 * components) + '\x08' + be16(height) + be16(width) + char(components);
    for (int i = 0; i < components; ++i)
        j += std::string{char(i + 1), '\x11', '\0'};
    std::string counts(16, '\0');
    counts[0] = 1;
    j += std::string("\xFF\xC4") + be16(2 + 2 * 18) + '\x00' + counts + '\x00' + '\x10' + counts + '\x00';
    j += std::string("\xFF\xDA") + be16(6 + 2 * components) + char(components);
    for (int i = 0; i < components; ++i)
        j += std::string{char(i + 1), '\0'};
    j += std::string("\x00\x3F\x00", 3) + entropy + "\xFF\xD9";
    return j;
}

struct LayoutCase {
    const char* name;
    int components;
    const char* options;
    int largest; // most a sample may differ from the peer's
};

TEST_F(DctDecodeTest, CjpegFilesDecodeToThePeersSamples)
{
    const LayoutCase cases[] = {
        {"gray", 1, "-grayscale", 2},
        {"4:4:4", 3, "-sample 1x1", 6},
        {"4:2:2", 3, "-sample 2x1", 6},
        {"4:2:0", 3, "-sample 2x2", 6},
        {"4:4:0", 3, "-sample 1x2", 6},
        {"restarts", 3, "-sample 2x2 -restart 1B", 6},
        {"restarts every 3 rows", 1, "-grayscale -restart 3", 2},
        {"optimized", 3, "-sample 2x1 -optimize", 6},
        {"quality 100", 3, "-quality 100 -sample 1x1", 6},
    };
    // Odd sizes: partial blocks and MCUs at the right and bottom edges.
    const Image im = makeImage(61, 37, 3);
    const Image gray = makeImage(61, 37, 1, 7);
    for (const LayoutCase& c : cases) {
        std::string jpeg = cjpeg(c.components == 1 ? gray : im, c.options);
        ASSERT_FALSE(jpeg.empty()) << c.name;
        Image peer = djpeg(jpeg);
        Decoded d = dctDecode(jpeg);
        EXPECT_FALSE(d.error) << c.name << ": " << infoValue();
        // Rows of columns × components bytes, nothing past the last row.
        ASSERT_EQ(d.bytes.size(), std::size_t(61 * 37 * c.components)) << c.name;
        SampleDifference diff = compareSamples(d.bytes, peer.samples);
        EXPECT_LE(diff.largest, c.largest) << c.name;
        EXPECT_LT(diff.mean, 1.0) << c.name;
    }
}

TEST_F(DctDecodeTest, TheColourTransformMarkerDecidesBetweenRgbAndRawSamples)
{
    const Image im = makeImage(32, 24, 3, 3);
    std::string jpeg = cjpeg(im, "-sample 2x2"); // JFIF: no APP14 marker
    ASSERT_EQ(segmentAt(jpeg, 0xEE), std::string::npos);
    Decoded rgb = dctDecode(jpeg);
    ASSERT_EQ(rgb.bytes.size(), std::size_t(32 * 24 * 3));
    EXPECT_LE(compareSamples(rgb.bytes, djpeg(jpeg).samples).largest, 6);

    // The same data behind an APP14 marker with transform 0: the raw Y, Cb,
    // Cr samples, whatever the dictionary says.
    std::string app14 = std::string("\xFF\xEE") + be16(14) + "Adobe" + be16(100) + be16(0) + be16(0) + '\0';
    std::string raw = jpeg.substr(0, 2) + app14 + jpeg.substr(2);
    Decoded ycc = dctDecode(raw, "<< /ColorTransform 1 >>");
    ASSERT_EQ(ycc.bytes.size(), std::size_t(32 * 24 * 3));
    EXPECT_FALSE(ycc.error);
    // Converting our raw samples gives back our RGB rows within rounding.
    int worst = 0;
    for (std::size_t i = 0; i + 2 < ycc.bytes.size(); i += 3) {
        double y = std::uint8_t(ycc.bytes[i]), cb = std::uint8_t(ycc.bytes[i + 1]) - 128.0,
               cr = std::uint8_t(ycc.bytes[i + 2]) - 128.0;
        double r = std::clamp(y + 1.402 * cr, 0.0, 255.0);
        double b = std::clamp(y + 1.772 * cb, 0.0, 255.0);
        worst = std::max(worst, int(std::abs(r - std::uint8_t(rgb.bytes[i])) + 0.5));
        worst = std::max(worst, int(std::abs(b - std::uint8_t(rgb.bytes[i + 2])) + 0.5));
    }
    EXPECT_LE(worst, 1);
}

TEST_F(DctDecodeTest, ABlockWithDcZeroAloneIsMidGrayAndStaysGrayThroughTheColourTransform)
{
    Decoded gray = dctDecode(handJpeg(8, 8, 1, "\x3F"));
    EXPECT_FALSE(gray.error) << infoValue();
    EXPECT_EQ(gray.bytes, std::string(64, char(128)));
    // Three components without a marker: YCbCr (128, 128, 128) to RGB.
    Decoded rgb = dctDecode(handJpeg(8, 8, 3, "\x03"));
    EXPECT_FALSE(rgb.error) << infoValue();
    EXPECT_EQ(rgb.bytes, std::string(192, char(128)));
    // Four components with transform 2 (YCCK): 255 minus each colour.
    Decoded cmyk = dctDecode(handJpeg(8, 8, 4, std::string(1, '\0'), 2));
    EXPECT_FALSE(cmyk.error) << infoValue();
    std::string pixel = {char(127), char(127), char(127), char(128)};
    std::string all;
    for (int i = 0; i < 64; ++i)
        all += pixel;
    EXPECT_EQ(cmyk.bytes, all);
}

// Rewrites every DQT table of a file with 16-bit entries.
std::string wideQuantisers(const std::string& jpeg)
{
    std::string out;
    std::size_t i = 0;
    while (i < jpeg.size()) {
        if (std::uint8_t(jpeg[i]) == 0xFF && std::uint8_t(jpeg[i + 1]) == 0xDB) {
            std::size_t length = (std::size_t(std::uint8_t(jpeg[i + 2])) << 8) | std::uint8_t(jpeg[i + 3]);
            std::string body;
            for (std::size_t t = i + 4; t < i + 2 + length; t += 65) {
                body += char(0x10 | (jpeg[t] & 15));
                for (int k = 0; k < 64; ++k)
                    body += std::string{'\0', jpeg[t + 1 + std::size_t(k)]};
            }
            out += std::string("\xFF\xDB") + be16(int(body.size() + 2)) + body;
            i += 2 + length;
            continue;
        }
        if (std::uint8_t(jpeg[i]) == 0xFF && std::uint8_t(jpeg[i + 1]) == 0xDA) {
            out += jpeg.substr(i);
            break;
        }
        out += jpeg[i++];
    }
    return out;
}

TEST_F(DctDecodeTest, SixteenBitQuantisersNeedTheExtendedFrame)
{
    const Image im = makeImage(24, 16, 3, 5);
    std::string jpeg = cjpeg(im, "-sample 2x1");
    std::string wide = wideQuantisers(jpeg);
    std::size_t sof = segmentAt(wide, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    std::string extended = wide;
    extended[sof - 1] = char(0xC1);
    Decoded plain = dctDecode(jpeg);
    Decoded d = dctDecode(extended);
    EXPECT_FALSE(d.error) << infoValue();
    EXPECT_EQ(d.bytes, plain.bytes);
    EXPECT_EQ(decodeMessage(wide), "DQT segment precision Pm=1 but must be 0.");
    EXPECT_EQ(decodeMessage(extended, "<< /Picky 1 >>"), "DQT segment precision Pm=1 but must be 0.");
    EXPECT_EQ(infoKey(), "DCTDecodeFilter");
}

TEST_F(DctDecodeTest, ProgressiveAndArithmeticFramesAreRefused)
{
    const Image im = makeImage(16, 16, 3);
    EXPECT_EQ(decodeMessage(cjpeg(im, "-progressive")), "Non-baseline or invalid marker code = 194");
    EXPECT_EQ(decodeMessage(cjpeg(im, "-arithmetic")), "Non-baseline or invalid marker code = 201");
}

TEST_F(DctDecodeTest, BadSegmentsEndWithTheirMessage)
{
    const Image gray = makeImage(16, 16, 1, 9);
    const std::string jpeg = cjpeg(gray, "-grayscale");
    const std::size_t dht = segmentAt(jpeg, 0xC4);
    const std::size_t sos = segmentAt(jpeg, 0xDA);
    const std::size_t sof = segmentAt(jpeg, 0xC0);
    ASSERT_NE(dht, std::string::npos);
    struct Case {
        const char* name;
        std::size_t at;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        // DC counts summing to 13: refused before a value is stored.
        {"DC counts over 12", dht + 3, std::string(1, '\x0D'), "Code table over 12 entries"},
        // Counts within the limit, but more values than the segment holds.
        {"values past the segment", dht, be16(2 + 17 + 4), "Code table over 12 entries"},
        {"a table class of 2", dht + 2, std::string(1, '\x20'), "Bad DHT table no."},
        {"table 2 in a baseline file", dht + 2, std::string(1, '\x02'), "Non-Baseline DHT table no. >= 2"},
        {"scan selector 4", sos + 4, std::string(1, '\x40'), "Bad DHT table no."},
        {"undefined table", sos + 4, std::string(1, '\x11'), "JPEG SOFn, DQT, or DHT marker missing before SOS"},
        {"unknown scan id", sos + 3, std::string(1, '\x07'), "No frame comp. ID equal to a scan component ID"},
        {"precision 12", sof + 2, std::string(1, '\x0C'), "Frame spec precision not 8"},
        {"no columns", sof + 5, be16(0), "0 width image"},
        {"no rows", sof + 3, be16(0), "0 length image (DNL markers not supported)"},
        {"five components", sof + 7, std::string(1, '\x05'), "Frame no. colors==5 not [1..4]"},
        {"sampling 5", sof + 9, std::string(1, '\x51'), "Sampling not [1..4]"},
        {"quantiser table 1", sof + 10, std::string(1, '\x01'), "SOF specified a QTable >= no. QTables"},
    };
    for (const Case& c : cases) {
        std::string bad = jpeg;
        bad.replace(c.at, c.bytes.size(), c.bytes);
        EXPECT_EQ(decodeMessage(bad), c.message) << c.name;
    }
    EXPECT_EQ(decodeMessage(jpeg.substr(2)), "SOS, DHT, DQT, or EOI marker before SOI marker");
    // A program reading a failed filter gets ioerror.
    def("bad", bytesObject(jpeg.substr(2)));
    EXPECT_EQ(run("bad /DCTDecode filter 100 string readstring").error, "ioerror");
    stackClear(operandStack);
    EXPECT_EQ(decodeMessage(jpeg.substr(0, sof - 2) + jpeg.substr(sof - 2, 2 + 11) + jpeg.substr(sof - 2)),
              "Second SOF marker not allowed");
    EXPECT_EQ(decodeMessage(std::string("\xFF\xD8\xFF\xDD") + be16(3) + std::string("\x00\xFF\xD9", 3)),
              "221 marker segment length is too short");
}

TEST_F(DctDecodeTest, TheTransformMarkersExtensionNamesBuiltInTables)
{
    // DCTEncode's default tables for a small gray image are built-in
    // quantisers 6 (scaled with 1, at most 85, limited with 0.75) and
    // Huffman tables DC 2 and AC 2: the same file with an APP14 marker
    // naming them instead of DQT and DHT decodes alike.
    const Image gray = makeImage(16, 16, 1, 21);
    encodeHelper(gray);
    std::string jpeg = encoded;
    std::size_t dqt = segmentAt(jpeg, 0xDB), dht = segmentAt(jpeg, 0xC4), app14 = segmentAt(jpeg, 0xEE);
    auto lengthAt = [&](std::size_t at) { return (std::size_t(std::uint8_t(jpeg[at])) << 8) | std::uint8_t(jpeg[at + 1]); };
    std::string quant = std::string{'\x01', '\x01', char(85)} + std::string("\x3F\x80\x00\x00\x3F\x40\x00\x00", 8) + '\x06';
    std::string huff = std::string{'\x02', '\x02', '\x20', '\x24'};
    std::string ext = std::string("\xFF\xEE") + be16(int(2 + 12 + quant.size() + huff.size())) + "Adobe" + be16(100) + be16(0)
        + be16(0) + '\0' + quant + huff;
    std::string byRef = jpeg.substr(0, app14 - 2) + ext + jpeg.substr(app14 + lengthAt(app14), dqt - 2 - app14 - lengthAt(app14))
        + jpeg.substr(dqt + lengthAt(dqt), dht - 2 - dqt - lengthAt(dqt)) + jpeg.substr(dht + lengthAt(dht));
    ASSERT_EQ(segmentAt(byRef, 0xDB), std::string::npos);
    ASSERT_EQ(segmentAt(byRef, 0xC4), std::string::npos);
    Decoded d = dctDecode(byRef);
    EXPECT_FALSE(d.error) << infoValue();
    EXPECT_EQ(d.bytes, dctDecode(jpeg).bytes);
    // Indexes past the built-in sets are refused.
    std::string bad = byRef;
    bad[byRef.find(std::string{'\x02', '\x02', '\x20', '\x24'}) + 3] = char(0xA4);
    EXPECT_EQ(decodeMessage(bad), "Unknown built-in table no. 10 in Adobe APPE marker");
    bad = byRef;
    bad[byRef.find(quant) + quant.size() - 1] = char(0x08);
    EXPECT_EQ(decodeMessage(bad), "Unknown built-in table no. 8 in Adobe APPE marker");
}

TEST_F(DctDecodeTest, ThreeToTwoSamplingAveragesTheMiddlePixel)
{
    Image im{12, 8, 3, std::string()};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            im.samples += std::string{char(100 + 10 * x), char(30 + 17 * x + 5 * y), char(240 - 19 * x)};
    encodeHelper(im, "/ColorTransform 0 /NoMarker true /QuantTables [q1 q1 q1] /HSamples [3 2 2]");
    Decoded d = dctDecode(encoded, "<< /ColorTransform 0 >>");
    ASSERT_EQ(d.bytes.size(), 12u * 8 * 3);
    for (int y = 0; y < 8; ++y)
        for (int g = 0; g < 4; ++g)
            for (int c = 1; c < 3; ++c) {
                auto at = [&](int x) { return int(std::uint8_t(d.bytes[std::size_t((y * 12 + 3 * g + x) * 3 + c)])); };
                EXPECT_EQ(at(1), (at(0) + at(2) + 1) >> 1) << y << " " << g << " " << c;
            }
}

TEST_F(DctDecodeTest, FourRowGroupsBuildLaterRowsFromTheFirst)
{
    // Y in four-row groups of 200, 150, 100, 50 under Cr 255: the first row's
    // red clamps to 255 and the next rows follow Y's steps from there.
    Image im{8, 32, 3, std::string()};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 8; ++x)
            im.samples += std::string{char(200 - 50 * (y % 4)), char(128), char(255)};
    encodeHelper(im, "/ColorTransform 0 /NoMarker true /QuantTables [q1 q1 q1] /VSamples [4 1 1]");
    Decoded d = dctDecode(encoded);
    ASSERT_EQ(d.bytes.size(), 8u * 32 * 3);
    const int red[4] = {255, 205, 155, 105};
    for (int y = 0; y < 32; ++y)
        EXPECT_LE(std::abs(int(std::uint8_t(d.bytes[std::size_t(y * 24)])) - red[y % 4]), 2) << y;
}

TEST_F(DctDecodeTest, StrayBytesBeforeAMarkerMatterOnlyWhenPicky)
{
    const Image gray = makeImage(16, 16, 1, 22);
    const std::string jpeg = cjpeg(gray, "-grayscale");
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    const std::string stray = jpeg.substr(0, jpeg.size() - 2) + "abc" + "\xFF\xD9";
    Decoded d = dctDecode(stray);
    EXPECT_FALSE(d.error) << infoValue();
    EXPECT_EQ(d.bytes, dctDecode(jpeg).bytes);
    EXPECT_EQ(decodeMessage(stray, "<< /Picky 1 >>"), "Missing marker before 8x8 block no. 4");
    // With the blend key at 16384 a restart marker is looked for before the
    // scan's first block: the data before it are stray bytes.
    const std::string restarts = cjpeg(gray, "-grayscale -restart 1");
    EXPECT_EQ(decodeMessage(restarts, "<< /Picky 1 /Blend 16384 >>"), "Missing marker before 8x8 block no. 0");
    EXPECT_EQ(decodeMessage(restarts, "<< /Picky 1 >>"), "");
}

TEST_F(DctDecodeTest, RestartMarkersOutOfTurnAreTakenUnlessPicky)
{
    const Image gray = makeImage(32, 8, 1, 4);
    std::string jpeg = cjpeg(gray, "-grayscale -restart 1B");
    // Renumber the second restart marker from RST1 to RST2.
    std::size_t sos = segmentAt(jpeg, 0xDA);
    int seen = 0;
    for (std::size_t i = sos; i + 1 < jpeg.size(); ++i)
        if (std::uint8_t(jpeg[i]) == 0xFF && (std::uint8_t(jpeg[i + 1]) & 0xF8) == 0xD0 && ++seen == 2)
            jpeg[i + 1] = char(0xD2);
    ASSERT_EQ(seen, 3);
    Decoded d = dctDecode(jpeg);
    EXPECT_FALSE(d.error) << infoValue();
    EXPECT_LE(compareSamples(d.bytes, djpeg(cjpeg(gray, "-grayscale -restart 1B")).samples).largest, 2);
    EXPECT_EQ(decodeMessage(jpeg, "<< /Picky 1 >>"), "Marker 0xD2 when RST1 expected");
}

TEST_F(DctDecodeTest, DataCutShortEndsWithTheMarkerThatCutIt)
{
    const Image gray = makeImage(64, 64, 1, 2);
    const std::string jpeg = cjpeg(gray, "-grayscale");
    // EOI in the middle of the entropy-coded data.
    const std::size_t sos = segmentAt(jpeg, 0xDA);
    std::string cut = jpeg.substr(0, sos + 200) + "\xFF\xD9";
    Decoded d = dctDecode(cut);
    EXPECT_TRUE(d.error);
    EXPECT_EQ(infoValue(), "Illegal JPEG marker 0xD9 in MCU");
    // Every complete row came first (whole MCU rows of 8) but the byte
    // held back from the last, which no later read delivers either.
    EXPECT_EQ(d.bytes.size() % 64, 63u);
    EXPECT_GE(d.bytes.size(), 64u * 8 - 1);
    def("cut", bytesObject(cut));
    ASSERT_EQ(run("cut /DCTDecode filter").error, "");
    PSObject f;
    opStackPop(&f);
    StreamRecord* s = fileObjectStream(f);
    std::size_t n = 0;
    while (streamGetc(s) != -1)
        ++n;
    EXPECT_EQ(n, d.bytes.size());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(streamGetc(s), -1);
    EXPECT_TRUE(s->flags & kStreamHasError);
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(f, false); });
    // A restart marker where none was due.
    std::string rst = jpeg.substr(0, sos + 200) + "\xFF\xD3" + jpeg.substr(sos + 200);
    EXPECT_EQ(decodeMessage(rst), "Unexpected JPEG RST3 marker in MCU");
    // No data at all after the scan header.
    EXPECT_EQ(decodeMessage(jpeg.substr(0, sos + 10)), "Source EOF in 8x8 block no. 0");
}

TEST_F(DctDecodeTest, EveryTruncationEndsCleanly)
{
    const Image im = makeImage(24, 16, 3, 6);
    const std::string jpeg = cjpeg(im, "-sample 2x2 -restart 1");
    const std::size_t full = 24 * 16 * 3;
    for (std::size_t n = 0; n < jpeg.size(); ++n) {
        Decoded d = dctDecode(jpeg.substr(0, n));
        EXPECT_TRUE(d.raised.empty()) << n;
        EXPECT_LE(d.bytes.size(), full) << n;
        // Only the whole file ends without an error; its EOI comes last.
        if (n + 2 < jpeg.size()) {
            EXPECT_TRUE(d.error) << n;
        }
    }
}

TEST_F(DctDecodeTest, NothingAfterTheEndOfTheImageIsRead)
{
    const Image gray = makeImage(16, 16, 1);
    const std::string jpeg = cjpeg(gray, "-grayscale");
    def("src", bytesObject(jpeg + "tail"));
    // A file source under the filter, which a program can go on reading.
    PSRun r = run("src 0 () /SubFileDecode filter dup /DCTDecode filter");
    ASSERT_EQ(r.error, "");
    PSObject filterFile, sourceFile;
    opStackPop(&filterFile);
    opStackPop(&sourceFile);
    StreamRecord* s = fileObjectStream(filterFile);
    std::size_t n = 0;
    while (streamGetc(s) != -1)
        ++n;
    EXPECT_EQ(n, 256u);
    EXPECT_FALSE(s->flags & kStreamHasError);
    ErrorFrame frame;
    EXPECT_FALSE(frame.protect([&] { fileObjectClose(filterFile, false); }));
    std::string rest;
    StreamRecord* source = fileObjectStream(sourceFile);
    for (int c; (c = streamGetc(source)) != -1;)
        rest += char(c);
    EXPECT_EQ(rest, "tail");
}

TEST_F(DctDecodeTest, TheWorkBlockMayMoveBetweenReads)
{
    const Image im = makeImage(64, 48, 3, 8);
    const std::string jpeg = cjpeg(im, "-sample 2x2");
    const std::string whole = dctDecode(jpeg).bytes;
    def("src", bytesObject(jpeg));
    PSRun r = run("src /DCTDecode filter");
    ASSERT_EQ(r.error, "");
    PSObject f;
    opStackPop(&f);
    StreamRecord* s = fileObjectStream(f);
    std::string out;
    for (int i = 0; i < 64 * 3 * 5 + 7; ++i)
        out += char(streamGetc(s));
    DctFilterState* st = dctState(s);
    const int client = dctWorkClientNumber();
    ASSERT_GT(client, 0);
    // Between fills the client allows the move and follows it.
    ASSERT_EQ(dctWorkClient(kPageReqMayMove, st->workPages, st->workBlock, nullptr, nullptr), 1);
    void* old = st->workBlock;
    void* moved = pagesAlloc(st->workPages, client);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(dctWorkClient(kPageReqMove, st->workPages, old, moved, nullptr), 0);
    pagesFree(old, st->workPages);
    EXPECT_EQ(static_cast<void*>(st->workBlock), moved);
    for (int c; (c = streamGetc(s)) != -1;)
        out += char(c);
    EXPECT_EQ(out, whole);
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(f, false); });
}

}  // namespace
} // namespace dctDecodeTest
