// Row colour converters: the closed formulas, both layouts, decode pairs,
// transfer tables, undercolour removal and black generation, in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "interp/colour/rasterFormat.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/error/error.h"
#include "interp/image/colour/colourFormulas.h"
#include "interp/image/colour/rowConverters.h"
#include "interp/image/imageFetch.h"

namespace rowConvertersTest {
namespace {

// One image's samples on their way through a converter.
struct Rows {
    ImageSampleRecord src{};
    ImageOpRecord op{};
    ImageFetchState state{};
    std::vector<std::uint8_t> in[4], out[4];

    // Interleaved: one row of the given bytes (components per pixel).
    Rows(std::int32_t components, std::vector<std::uint8_t> bytes, std::int32_t outComponents, bool inPlace = false)
    {
        std::int32_t pixels = std::int32_t(bytes.size()) / components;
        std::size_t size = std::size_t(pixels) * std::size_t(std::max(components, outComponents));
        in[0] = bytes;
        in[0].resize(size, 0xEE);
        src.rows[0] = in[0].data();
        src.flags = kSrcInterleaved;
        src.rowBytes = std::int32_t(bytes.size());
        src.width = pixels;
        common(components);
        if (inPlace) {
            state.out[0] = in[0].data();
        } else {
            out[0].assign(size, 0xEE);
            state.out[0] = out[0].data();
        }
        state.bufferBytes = std::int64_t(size);
    }
    // Planar: one plane per component.
    Rows(std::vector<std::vector<std::uint8_t>> planes, std::int32_t outComponents)
    {
        std::int32_t n = std::int32_t(planes[0].size());
        for (std::size_t c = 0; c < planes.size(); ++c) {
            in[c] = planes[c];
            src.rows[c] = in[c].data();
        }
        src.rowBytes = n;
        src.width = n;
        common(std::int32_t(planes.size()));
        for (std::int32_t c = 0; c < outComponents; ++c) {
            out[c].assign(std::size_t(n), 0xEE);
            state.out[c] = out[c].data();
        }
        state.bufferBytes = n;
    }
    void common(std::int32_t components)
    {
        src.components = components;
        src.rowCount = 1;
        src.bits = 8;
        src.space = components == 3 ? kSpaceRgb : kSpaceCmyk;
        src.totalBytes = src.rowBytes;
        op.source = &src;
        state.op = &op;
    }
    // Pixel i of the interleaved result.
    std::vector<int> pixel(std::size_t i, int components) const
    {
        const std::uint8_t* p = state.out[0] + i * std::size_t(components);
        return std::vector<int>(p, p + components);
    }
};

using V = std::vector<int>;

TEST(GrayWeights, AreTheEightTwentyFourValuesSummingToOne)
{
    const std::uint32_t* w = grayWeightsInit();
    EXPECT_EQ(w[0], 5033165u);
    EXPECT_EQ(w[1], 9898557u);
    EXPECT_EQ(w[2], 1845494u);
    EXPECT_EQ(w[0] + w[1] + w[2], 1u << 24);
}

struct Case {
    ColourConverter convert;
    int inComponents, outComponents;
    std::vector<std::uint8_t> in;
    V out;
};

TEST(RowConverters, ClosedFormulasGiveTheirBytesInBothLayouts)
{
    const Case cases[] = {
        {convertRgbToCmyk, 3, 4, {255, 128, 0}, {0, 127, 255, 0}},
        {convertRgbToCmyk, 3, 4, {0, 0, 0}, {0, 0, 0, 255}},
        {convertRgbToCmyk, 3, 4, {255, 255, 255}, {0, 0, 0, 0}},
        {convertRgbToCmyk, 3, 4, {10, 20, 30}, {20, 10, 0, 225}},
        {convertCmykToRgb, 4, 3, {200, 0, 0, 100}, {0, 155, 155}},
        {convertCmykToRgb, 4, 3, {0, 0, 0, 0}, {255, 255, 255}},
        {convertRgbToGray, 3, 1, {255, 255, 255}, {255}},
        {convertRgbToGray, 3, 1, {0, 0, 0}, {0}},
        {convertRgbToGray, 3, 1, {77, 77, 77}, {77}},
        {convertRgbToGray, 3, 1, {255, 0, 0}, {77}},
        {convertCmykToGray, 4, 1, {0, 0, 0, 255}, {0}},
        {convertCmykToGray, 4, 1, {255, 255, 255, 0}, {0}},
        {convertCmykToGray, 4, 1, {0, 0, 0, 0}, {255}},
        {convertCmykToGray, 4, 1, {255, 255, 255, 255}, {0}},
        {convertCmykToGray, 4, 1, {0, 0, 0, 100}, {155}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(k.in.begin(), k.in.end())));
        Rows a(k.inComponents, k.in, k.outComponents);
        k.convert(&a.state);
        EXPECT_EQ(a.pixel(0, k.outComponents), k.out);
        EXPECT_EQ(a.src.components, k.outComponents);
        EXPECT_EQ(a.src.rowBytes, k.outComponents);

        std::vector<std::vector<std::uint8_t>> planes;
        for (std::uint8_t b : k.in)
            planes.push_back({b});
        Rows p(planes, k.outComponents);
        k.convert(&p.state);
        V got;
        for (int c = 0; c < k.outComponents; ++c)
            got.push_back(p.out[c][0]);
        EXPECT_EQ(got, k.out);
        EXPECT_EQ(p.src.rowBytes, 1);
        for (int c = 0; c < k.outComponents; ++c)
            EXPECT_EQ(p.src.rows[c], p.out[c].data());
    }
}

TEST(RowConverters, RgbToCmykInPlaceOverwritesItsInputCorrectly)
{
    std::vector<std::uint8_t> rgb;
    std::vector<V> want;
    for (int i = 0; i < 40; ++i) {
        std::uint8_t r = std::uint8_t(i * 6), g = std::uint8_t(255 - i * 5), b = std::uint8_t((i * 37) & 0xFF);
        rgb.insert(rgb.end(), {r, g, b});
        int n = std::max({r, g, b});
        want.push_back({n - r, n - g, n - b, 255 - n});
    }
    Rows a(3, rgb, 4, /*inPlace=*/true);
    a.src.rowCount = 2; // two rows of twenty pixels
    a.src.rowBytes = 60;
    convertRgbToCmyk(&a.state);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(a.pixel(i, 4), want[i]) << "pixel " << i;
    EXPECT_EQ(a.src.rowBytes, 80);
    EXPECT_EQ(a.src.totalBytes, 160);
    EXPECT_EQ(a.src.rows[0], a.in[0].data());
    EXPECT_EQ(a.src.space, kSpaceCmyk);
}

TEST(RowConverters, DecodePairsMapSamplesAndOnlyExactIdentityIsSkipped)
{
    // (1 0) inverts: 0 -> 255, 255 -> trunc(-255 + 255 + 0.5) = 0.
    float invert[6] = {1, 0, 1, 0, 1, 0};
    Rows a(3, {0, 255, 0, 255, 0, 255}, 1);
    a.src.decode = invert;
    convertRgbToGray(&a.state);
    EXPECT_EQ(a.pixel(0, 1), V{105}); // (255, 0, 255): red and blue weights
    EXPECT_EQ(a.src.decode, nullptr);

    // Identity pairs change nothing; a pair a hair off 1 is applied.
    float identity[6] = {0, 1, 0, 1, 0, 1};
    float almost[6] = {0, 1, 0, 1, 0, 0.5f};
    Rows b(3, {10, 20, 200}, 4);
    b.src.decode = identity;
    convertRgbToCmyk(&b.state);
    EXPECT_EQ(b.pixel(0, 4), (V{190, 180, 0, 55}));
    Rows c(3, {10, 20, 200}, 4);
    c.src.decode = almost;
    convertRgbToCmyk(&c.state); // blue 200 -> 100: max is 100
    EXPECT_EQ(c.pixel(0, 4), (V{90, 80, 0, 155}));
}

} // namespace

namespace {

// Transfer tables of {0.5 mul}: entry j = trunc(255 x 0.5 j / 255 + 0.5).
struct HalfTransfer {
    std::uint8_t table[256];
    ImageTransfer image{};
    SampledTransfer sampled{};
    HalfTransfer()
    {
        for (int j = 0; j < 256; ++j)
            table[j] = std::uint8_t(j / 2.0 + 0.5);
        image.gray = table;
        image.colorant[0] = image.colorant[1] = image.colorant[2] = table;
        sampled.gray = sampled.red = sampled.green = sampled.blue = table;
    }
};

// The family word a device colour procedure reads (word 1 of the space).
struct Space {
    std::int32_t stamp = 0, family;
};

TEST(RowConverters, TransferMakesAnImageAgreeWithAFillOfItsColour)
{
    // An RGB image converted for a CMYK device and a fill of each of its
    // colours: the same ink once the fill's bytes (255 minus ink) are
    // complemented.  Black is additive (255, 255, 255, 0) before the
    // transfer, so its ink is 255 - T[255] = 127 for C, M, Y and 255 - T[0]
    // = 255 for K; indexing the tables by ink would give (0, 0, 0, 128).
    HalfTransfer t;
    std::vector<std::uint8_t> rgb = {0, 0, 0, 255, 255, 255, 255, 128, 0, 10, 200, 90};
    Rows a(3, rgb, 4);
    a.op.transfer = &t.image;
    a.op.transferRecord = &t.sampled;
    a.state.flags = kFetchTransfer;
    convertRgbToCmyk(&a.state);
    EXPECT_EQ(a.op.transfer, nullptr); // the renderer does not apply it again
    Space rgbSpace{0, kSpaceRgb};
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        float c[3] = {rgb[3 * i] / 255.0f, rgb[3 * i + 1] / 255.0f, rgb[3 * i + 2] / 255.0f};
        std::uint8_t fill[4];
        colourToCmykBytes(4, &rgbSpace, c, &t.sampled, nullptr, nullptr, fill);
        V ink;
        for (int k = 0; k < 4; ++k)
            ink.push_back(255 - fill[k]);
        EXPECT_EQ(a.pixel(i, 4), ink) << "pixel " << i;
    }
    EXPECT_EQ(a.pixel(0, 4), (V{127, 127, 127, 255}));
}

TEST(RowConverters, UndercolourRemovalAndBlackGenerationComeFromTheSampledTransfer)
{
    // Removal of half the black, black generation of all of it: RGB
    // (100, 150, 200): n = 200, k = 55, u = 27; black stored as 255 - 55.
    std::int16_t ucr[256];
    std::uint8_t bg[256];
    for (int j = 0; j < 256; ++j)
        ucr[j] = std::int16_t(j / 2), bg[j] = std::uint8_t(255 - j);
    SampledTransfer st{};
    st.ucr = ucr;
    st.bg = bg;
    Rows a(3, {100, 150, 200}, 4);
    a.op.transferRecord = &st; // used whatever the transfer bit says
    convertRgbToCmyk(&a.state);
    EXPECT_EQ(a.pixel(0, 4), (V{255 - 127, 255 - 177, 255 - 227, 55}));
}

TEST(RowConverters, TransferBitWithoutTheMembersTablesAppliesNothingButIsCleared)
{
    std::uint8_t zero[256] = {};
    ImageTransfer grayOnly{};
    grayOnly.gray = zero; // an RGB destination has no use for it
    Rows a(4, {200, 0, 0, 100}, 3);
    a.op.transfer = &grayOnly;
    a.state.flags = kFetchTransfer;
    convertCmykToRgb(&a.state);
    EXPECT_EQ(a.pixel(0, 3), (V{0, 155, 155}));
    EXPECT_EQ(a.op.transfer, nullptr);

    // Without the bit the tables stay for the renderer.
    HalfTransfer t;
    Rows b(3, {255, 255, 255}, 1);
    b.op.transfer = &t.image;
    convertRgbToGray(&b.state);
    EXPECT_EQ(b.pixel(0, 1), V{255});
    EXPECT_EQ(b.op.transfer, &t.image);
}

TEST(RowConverters, OutputLargerThanItsBufferIsALimitcheck)
{
    Rows a(3, {1, 2, 3, 4, 5, 6}, 4);
    a.state.bufferBytes = 7; // two CMYK pixels need 8
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { convertRgbToCmyk(&a.state); }));
    EXPECT_EQ(frame.code(), kErrorLimitCheck);
    EXPECT_EQ(a.out[0][0], 0xEE); // nothing written
}

// The fetch's colour step converts with the converter of the page's
// renderer table and leaves a plain image of the device's space: CMYK ink
// marked inverted for the lookups that follow, no decode.
TEST(RowConverters, TheFetchConvertsThroughThePagesTable)
{
    struct Step {
        std::uint32_t table;
        std::int32_t model;
        int outComponents;
        std::int32_t space;
        V out;
    };
    const Step steps[] = {
        {kTableDefault, 4, 4, kSpaceCmyk, {0, 127, 255, 0}},
        {kTableDefault, 0, 1, kSpaceGray, {152}},
        {kTableRunsCmyk, 4, 4, kSpaceCmyk, {0, 127, 255, 0}},
        {kTableRunsGray, 0, 1, kSpaceGray, {152}},
    };
    for (const Step& k : steps) {
        Rows r(3, {255, 128, 0}, k.outComponents);
        const float identity[6] = {0, 1, 0, 1, 0, 1};
        r.src.decode = identity;
        r.src.flags |= kSrcInverted;
        DeviceImageRecord device{};
        device.words[kDeviceImageTable] = k.table;
        r.state.device = &device;
        r.state.model = k.model;
        r.state.flags = kFetchColour;
        ImageFetchSamples(&r.state);
        EXPECT_EQ(r.pixel(0, k.outComponents), k.out) << k.table;
        EXPECT_EQ(r.src.space, k.space);
        EXPECT_EQ((r.src.flags & kSrcInverted) != 0, k.space == kSpaceCmyk);
        EXPECT_EQ(r.src.decode, nullptr);
    }
}

} // namespace
} // namespace rowConvertersTest
