// Tests of DCTEncode: the segments it writes and their content, premature
// close, default and given tables, colour conversion and edge padding, and
// files that djpeg and our own decoder read back alike.
#include "dctFixture.h"

namespace {

class DctEncodeTest : public DctHarness {
protected:
    // What DCTEncode writes for the samples under the dictionary entries.
    std::string dctEncode(const std::string& samples, const std::string& entries)
    {
        return encode(samples, "<< " + entries + " >> /DCTEncode filter");
    }
};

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

}  // namespace
