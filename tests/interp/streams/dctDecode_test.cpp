// Tests of DCTDecode: files made by cjpeg in every sampling layout decode
// to djpeg's samples within the transform's error, the colour transform
// rule, restart markers, the markers and segments it refuses with their
// messages, damaged Huffman tables, truncated data, and a work block that
// moves between reads.
#include "dctFixture.h"
#include "interp/core/pageManager.h"

namespace {

class DctDecodeTest : public DctHarness {};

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
        ASSERT_EQ(d.bytes.size(), std::size_t(61 * 37 * c.components)) << c.name;
        SampleDifference diff = compareSamples(d.bytes, peer.samples);
        EXPECT_LE(diff.largest, c.largest) << c.name;
        EXPECT_LT(diff.mean, 1.0) << c.name;
    }
}

}  // namespace
