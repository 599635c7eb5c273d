// Tests of DCTEncode: the segments it writes and their content, premature
// close, default and given tables, colour conversion and edge padding, and
// files that djpeg and our own decoder read back alike.
#include "dctFixture.h"

namespace dctEncodeTest {
namespace {

class DctEncodeTest : public DctHarness {
protected:
    void SetUp() override
    {
        DctHarness::SetUp();
        // Quantisers of 1: the coefficients survive quantisation.
        def("q1", bytesObject(std::string(64, '\1')));
    }

    // What DCTEncode writes for the samples under the dictionary entries.
    std::string dctEncode(const std::string& samples, const std::string& entries)
    {
        return encode(samples, "<< " + entries + " >> /DCTEncode filter");
    }
    std::string encodeImage(const Image& im, const std::string& entries)
    {
        return dctEncode(im.samples, "/Columns " + std::to_string(im.width) + " /Rows " + std::to_string(im.height)
                                         + " /Colors " + std::to_string(im.components) + " " + entries);
    }
};

// The entropy-coded data's markers (restart markers and EOI) in order.
std::vector<int> dataMarkers(const std::string& jpeg)
{
    std::vector<int> out;
    std::size_t sos = segmentAt(jpeg, 0xDA);
    if (sos == std::string::npos || sos + 2 > jpeg.size())
        return out;
    std::size_t i = sos + ((std::size_t(std::uint8_t(jpeg[sos])) << 8) | std::uint8_t(jpeg[sos + 1]));
    for (; i + 1 < jpeg.size(); ++i)
        if (std::uint8_t(jpeg[i]) == 0xFF && jpeg[i + 1] != 0)
            out.push_back(std::uint8_t(jpeg[i + 1]));
    return out;
}

std::string hexOf(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        out += digits[std::uint8_t(c) >> 4];
        out += digits[std::uint8_t(c) & 15];
    }
    return out;
}

TEST_F(DctEncodeTest, AnEightByEightGrayImageWritesEverySegmentInOrder)
{
    std::string jpeg = dctEncode(std::string(64, char(100)), "/Columns 8 /Rows 8 /Colors 1");
    std::vector<int> codes;
    for (auto [code, at] : segmentsOf(jpeg))
        codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<int> {0xD8, 0xEE, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
    // APP14: "Adobe", version 100, no flags, transform 0.
    std::size_t app14 = segmentAt(jpeg, 0xEE);
    EXPECT_EQ(hexOf(jpeg.substr(app14, 14)), "000E41646F626500640000000000");
    // One quantisation table: built-in table 6 scaled by 1, at most 85,
    // limited by the luminance thresholds with 0.75.
    std::size_t dqt = segmentAt(jpeg, 0xDB);
    EXPECT_EQ(hexOf(jpeg.substr(dqt, 3)), "004300");
    const std::uint8_t* e = dctQuantBuiltin(6);
    for (int k = 0; k < 64; ++k) {
        int q = std::min<int>(e[k], 85);
        int limited = q > DctThresholdLuminance[k] ? std::max<int>(int(q * 0.75f + 0.5f), DctThresholdLuminance[k]) : q;
        EXPECT_EQ(std::uint8_t(jpeg[dqt + 3 + std::size_t(k)]), limited) << k;
    }
    // DHT: built-in DC table 2 and AC table 2.
    std::size_t dht = segmentAt(jpeg, 0xC4);
    EXPECT_EQ(std::uint8_t(jpeg[dht + 2]), 0x00);
    EXPECT_EQ(jpeg.substr(dht + 3, 16), std::string(reinterpret_cast<const char*>(DctDcBuiltin[2].counts), 16));
    EXPECT_EQ(std::uint8_t(jpeg[dht + 2 + 17 + 12]), 0x10);
    EXPECT_EQ(jpeg.substr(dht + 2 + 17 + 12 + 1, 16), std::string(reinterpret_cast<const char*>(DctAcBuiltin[2].counts), 16));
    Image back = djpeg(jpeg);
    EXPECT_EQ(back.samples.size(), 64u);
    EXPECT_LE(compareSamples(back.samples, std::string(64, char(100))).largest, 2);
}

TEST_F(DctEncodeTest, ClosingBeforeTheLastRowFails)
{
    std::string jpeg;
    collected().clear();
    def("src", bytesObject(std::string(63, char(100))));
    PSRun r = run("{collect} << /Columns 8 /Rows 8 /Colors 1 >> /DCTEncode filter dup src writestring closefile");
    EXPECT_EQ(r.error, "ioerror");
    EXPECT_EQ(infoValue(), "Premature close before EOI");
    jpeg = collected();
    // The headers went out with the first row; no data and no EOI.
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(hexOf(jpeg.substr(jpeg.size() - 2)), "3F00");
    EXPECT_EQ(segmentAt(jpeg, 0xD9), std::string::npos);
}

TEST_F(DctEncodeTest, RgbConvertsToYCbCr)
{
    // Solid blocks with quantisers of 1 come back exactly; without the
    // marker and with ColorTransform 0 the decoder gives the raw samples.
    struct Case {
        int r, g, b, y, cb, cr;
    } cases[] = {{255, 0, 0, 76, 85, 255}, {0, 0, 0, 0, 128, 128}, {128, 128, 128, 128, 128, 128}};
    for (const Case& c : cases) {
        Image im{8, 8, 3, std::string()};
        for (int i = 0; i < 64; ++i)
            im.samples += std::string{char(c.r), char(c.g), char(c.b)};
        std::string jpeg = encodeImage(im, "/NoMarker true /QuantTables [q1 q1 q1]");
        Decoded d = dctDecode(jpeg, "<< /ColorTransform 0 >>");
        ASSERT_EQ(d.bytes.size(), 192u);
        EXPECT_EQ(std::uint8_t(d.bytes[0]), c.y) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(std::uint8_t(d.bytes[1]), c.cb) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(std::uint8_t(d.bytes[2]), c.cr) << c.r << " " << c.g << " " << c.b;
    }
}

TEST_F(DctEncodeTest, TheRightEdgeIsPaddedWithAMirrorOfTheLastSamples)
{
    // 100 columns: blocks 0..12 hold image data, samples 4..7 of block 12
    // repeat samples 3, 2, 1, 0.  A frame header that claims 104 columns
    // shows them.
    const Image im = makeImage(100, 8, 1, 11);
    std::string jpeg = encodeImage(im, "/QuantTables [q1]");
    std::size_t sof = segmentAt(jpeg, 0xC0);
    jpeg.replace(sof + 5, 2, std::string{'\0', char(104)});
    Decoded d = dctDecode(jpeg);
    ASSERT_EQ(d.bytes.size(), 104u * 8);
    for (int y = 0; y < 8; ++y)
        for (int j = 4; j < 8; ++j)
            EXPECT_LE(std::abs(std::uint8_t(d.bytes[std::size_t(y * 104 + 96 + j)]) - im.at(96 + 7 - j, y, 0)), 1)
                << y << " " << j;
}

TEST_F(DctEncodeTest, RestartMarkersFollowEverySecondMcuAndCycle)
{
    const Image im = makeImage(160, 8, 1, 12);
    std::string jpeg = encodeImage(im, "/Resync 2");
    EXPECT_NE(segmentAt(jpeg, 0xDD), std::string::npos);
    EXPECT_EQ(dataMarkers(jpeg), (std::vector<int> {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD0, 0xD9}));
    Image peer = djpeg(jpeg);
    EXPECT_LE(compareSamples(peer.samples, dctDecode(jpeg).bytes).largest, 2);
}

TEST_F(DctEncodeTest, FilesDecodeWithThePeerAsWithOurDecoder)
{
    const char* cases[] = {
        "",
        "/HSamples [2 1 1] /VSamples [2 1 1]",
        "/HSamples [2 1 1] /VSamples [1 1 1] /Blend 1",
        "/HSamples [2 1 1] /VSamples [2 1 1] /Blend 1",
        "/HSamples [1 1 1] /VSamples [2 1 1] /Resync 3",
        "/QFactor 0.1",
        "/QFactor 3",
        "/HSamples [4 1 1] /VSamples [1 2 1]",
    };
    const Image rgb = makeImage(61, 37, 3, 13);
    const Image gray = makeImage(61, 37, 1, 14);
    for (const char* c : cases) {
        std::string jpeg = encodeImage(rgb, c);
        Image peer = djpeg(jpeg);
        Decoded ours = dctDecode(jpeg);
        EXPECT_FALSE(ours.error) << c << ": " << infoValue();
        SampleDifference d = compareSamples(peer.samples, ours.bytes);
        EXPECT_LE(d.largest, 6) << c;
        EXPECT_LT(d.mean, 1.0) << c;
        // Close to the image itself at the default quality.
        if (std::string(c).empty()) {
            EXPECT_LT(compareSamples(rgb.samples, ours.bytes).mean, 8.0);
        }
    }
    std::string jpeg = encodeImage(gray, "/HSamples [2] /VSamples [2]");
    Decoded ours = dctDecode(jpeg);
    EXPECT_LE(compareSamples(djpeg(jpeg).samples, ours.bytes).largest, 2);
    EXPECT_LT(compareSamples(gray.samples, ours.bytes).mean, 8.0);
}

TEST_F(DctEncodeTest, CmykBecomesYcckAndComesBack)
{
    const Image im = makeImage(24, 16, 4, 15);
    std::string jpeg = encodeImage(im, "/ColorTransform 2 /HSamples [1 1 1 1]");
    std::size_t app14 = segmentAt(jpeg, 0xEE);
    EXPECT_EQ(std::uint8_t(jpeg[app14 + 13]), 2);
    Decoded d = dctDecode(jpeg);
    EXPECT_FALSE(d.error) << infoValue();
    EXPECT_LT(compareSamples(im.samples, d.bytes).mean, 8.0);
}

TEST_F(DctEncodeTest, SubsampledChromaIsPickedOrAveraged)
{
    // Each 2x2 group holds four different colours.
    Image im{8, 8, 3, std::string()};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            im.samples += std::string{char(40 + 25 * x), char(200 - 20 * y), char((x * 37 + y * 53) & 255)};
    auto cbOf = [&](int x, int y) {
        return 128 - 0.168736 * im.at(x, y, 0) - 0.331264 * im.at(x, y, 1) + 0.5 * im.at(x, y, 2);
    };
    for (int blend = 0; blend < 2; ++blend) {
        std::string jpeg = encodeImage(im, "/NoMarker true /QuantTables [q1 q1 q1] /HSamples [2 1 1] /VSamples [2 1 1] /Blend "
                                               + std::to_string(blend));
        Decoded d = dctDecode(jpeg, "<< /ColorTransform 0 >>");
        ASSERT_EQ(d.bytes.size(), 192u);
        for (int gy = 0; gy < 4; ++gy)
            for (int gx = 0; gx < 4; ++gx) {
                double want = blend ? (cbOf(2 * gx, 2 * gy) + cbOf(2 * gx + 1, 2 * gy) + cbOf(2 * gx, 2 * gy + 1)
                                          + cbOf(2 * gx + 1, 2 * gy + 1)) / 4
                                    : cbOf(2 * gx, 2 * gy);
                int got = std::uint8_t(d.bytes[std::size_t((2 * gy * 8 + 2 * gx) * 3 + 1)]);
                EXPECT_LE(std::abs(got - want), 2.0) << blend << " " << gx << " " << gy;
            }
    }
}

TEST_F(DctEncodeTest, DefaultTablesFollowQFactorAndImageSize)
{
    auto dhtCounts = [](const std::string& jpeg, int tableByte) {
        std::size_t at = segmentAt(jpeg, 0xC4);
        std::size_t end = at + ((std::size_t(std::uint8_t(jpeg[at])) << 8) | std::uint8_t(jpeg[at + 1]));
        for (std::size_t i = at + 2; i < end;) {
            std::string counts = jpeg.substr(i + 1, 16);
            if (std::uint8_t(jpeg[i]) == tableByte)
                return counts;
            int n = 0;
            for (char c : counts)
                n += std::uint8_t(c);
            i += 17 + std::size_t(n);
        }
        return std::string();
    };
    auto countsOf = [](const DctHuffSpec& t) { return std::string(reinterpret_cast<const char*>(t.counts), 16); };
    const Image im = makeImage(16, 16, 3, 16);
    std::string jpeg = encodeImage(im, "/QFactor 0.1");
    EXPECT_EQ(dhtCounts(jpeg, 0x00), countsOf(DctDcBuiltin[6]));
    EXPECT_EQ(dhtCounts(jpeg, 0x01), countsOf(DctDcBuiltin[7]));
    EXPECT_EQ(dhtCounts(jpeg, 0x10), countsOf(DctAcBuiltin[6]));
    EXPECT_EQ(dhtCounts(jpeg, 0x11), countsOf(DctAcBuiltin[7]));
    jpeg = encodeImage(im, "/QFactor 0.01");
    EXPECT_EQ(dhtCounts(jpeg, 0x10), countsOf(DctAcBuiltin[8]));
    EXPECT_EQ(dhtCounts(jpeg, 0x11), countsOf(DctAcBuiltin[9]));
    jpeg = encodeImage(im, "/QFactor 2");
    EXPECT_EQ(dhtCounts(jpeg, 0x00), countsOf(DctDcBuiltin[0]));
    EXPECT_EQ(dhtCounts(jpeg, 0x11), countsOf(DctAcBuiltin[1]));

    // 1300 columns: luminance table 7, chrominance table 1, or 4 when the
    // chroma is subsampled; both scaled with QFactor 1 to at most 85 and
    // limited by their thresholds with 0.75.
    auto expected = [](int index, const std::uint8_t* limits) {
        std::string out;
        for (int k = 0; k < 64; ++k) {
            int q = std::min<int>(dctQuantBuiltin(index)[k], 85);
            out += char(q > limits[k] ? std::max<int>(int(q * 0.75f + 0.5f), limits[k]) : q);
        }
        return out;
    };
    for (int sub = 0; sub < 2; ++sub) {
        const Image wide = makeImage(1300, 2, 3, 17);
        jpeg = encodeImage(wide, sub ? "/HSamples [2 1 1]" : "");
        std::size_t dqt = segmentAt(jpeg, 0xDB);
        EXPECT_EQ(jpeg.substr(dqt + 3, 64), expected(7, DctThresholdLuminance)) << sub;
        EXPECT_EQ(jpeg.substr(dqt + 3 + 65, 64), expected(sub ? 4 : 1, DctThresholdChrominance)) << sub;
    }
}

TEST_F(DctEncodeTest, ParametersAreCheckedWithTheKeyThatFailed)
{
    // Every DC category in codes of 4 bits; EOB alone for AC.
    const std::string dc = "<000000" "0C" "000000000000000000000000" "000102030405060708090A0B>";
    const std::string ac = "<0001000000000000000000000000000000>";
    // Three distinct DC tables: over the baseline limit.
    std::string huff = "/HuffTables [" + dc + " " + ac + " " + dc + " " + ac + " " + dc + " " + ac + "]";
    def("src", bytesObject(std::string(64 * 3, '\x10')));
    PSRun r = run(("{collect} << /Columns 8 /Rows 8 /Colors 3 " + huff + " >> /DCTEncode filter").c_str());
    EXPECT_EQ(r.error, "rangecheck");
    EXPECT_EQ(infoValue(), "No. DC HuffTables > 2 JPEG Baseline limit");
    stackClear(operandStack);
    // With the relax key the file gets the extended frame header.
    std::string jpeg = dctEncode(std::string(64 * 3, '\x10'), "/Columns 8 /Rows 8 /Colors 3 /Relax 1 " + huff);
    EXPECT_NE(segmentAt(jpeg, 0xC1), std::string::npos);
    EXPECT_EQ(segmentAt(jpeg, 0xC0), std::string::npos);

    struct Case {
        const char* entries;
        const char* error;
    } cases[] = {
        {"/Columns 8 /Rows 8", "undefined"},
        {"/Columns 8 /Rows 8 /Colors 5", "rangecheck"},
        {"/Columns 0 /Rows 8 /Colors 1", "rangecheck"},
        {"/Columns 8 /Rows 8 /Colors 1 /HSamples [5]", "rangecheck"},
        {"/Columns 8 /Rows 8 /Colors 3 /ColorTransform 2", "rangecheck"},
        {"/Columns 8 /Rows 8 /Colors 1 /QuantTables [(short)]", "rangecheck"},
        {"/Columns 8 /Rows 8 /Colors 1 /QuantTables 5", "typecheck"},
        {"/Columns 8 /Rows 8 /Colors 1 /Precision 1", "rangecheck"},
        {"/Columns 8 /Rows 8 /Colors 1 /HuffTables [<01> <01>]", "rangecheck"},
    };
    for (const Case& c : cases) {
        PSRun e = run((std::string("{collect} << ") + c.entries + " >> /DCTEncode filter").c_str());
        EXPECT_EQ(e.error, c.error) << c.entries;
        stackClear(operandStack);
    }
}

TEST_F(DctEncodeTest, AMarkerStringFollowsTheStartOfImage)
{
    def("app1", bytesObject(std::string("\xFF\xE1\x00\x06test", 8)));
    std::string jpeg = dctEncode(std::string(64, '\x50'), "/Columns 8 /Rows 8 /Colors 1 /Markers app1");
    EXPECT_EQ(jpeg.substr(0, 10), std::string("\xFF\xD8\xFF\xE1\x00\x06test", 10));
    EXPECT_EQ(std::uint8_t(jpeg[11]), 0xEE);
    EXPECT_EQ(djpeg(jpeg).samples.size(), 64u);
}

TEST_F(DctEncodeTest, WritingPastTheLastRowFails)
{
    collected().clear();
    PSRun r = run("{collect} << /Columns 8 /Rows 8 /Colors 1 >> /DCTEncode filter");
    ASSERT_EQ(r.error, "");
    PSObject f;
    opStackPop(&f);
    StreamRecord* s = fileObjectStream(f);
    const std::string rows(64, '\x50');
    EXPECT_EQ(s->streamClass->writeItems(rows.data(), 1, 64, s), 64);
    EXPECT_EQ(streamPutc(0x50, s), -1);
    ErrorFrame frame;
    frame.protect([&] { fileObjectClose(f, false); });
    // The image itself is complete.
    EXPECT_EQ(dataMarkers(collected()), std::vector<int> {0xD9});
    EXPECT_EQ(djpeg(collected()).samples, rows);
}

}  // namespace
} // namespace dctEncodeTest
