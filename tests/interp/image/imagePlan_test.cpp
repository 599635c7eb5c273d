// The prepass plan and the renderer choice: which images need a prepass
// and what it does, the filter sizes of smoothing, and the renderer id
// every kind of image gets on every kind of device.
#include <string>

#include "imageFixture.h"
#include "interp/error/error.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imagePlan.h"

namespace imagePlanTest {
namespace {

using PlanTest = ImageTest;

// An image description and the records made from it.
struct Image {
    std::int32_t bits = 8, components = 1, space = kSpaceGray, width = 16, rows = 16;
    bool interleaved = false, mask = false, interpolate = false, transfer = false, decode = false;
    float scale = 1.0f; // device pixels per sample
    std::uint16_t extraFlags = 0;

    float matrix[6] = {};
    float pairs[8] = {1, 0, 1, 0, 1, 0, 1, 0};
    std::uint8_t table[256] = {};
    ImageTransfer t{table, {table, table, table}};
    ImageSampleRecord src{};
    ImageOpRecord op{};

    ImageOpRecord* make()
    {
        matrix[0] = matrix[3] = 1.0f / scale;
        t = ImageTransfer{table, {table, table, table}};
        src = ImageSampleRecord{};
        src.components = components;
        src.bits = bits;
        src.width = width;
        src.rowCount = rows;
        src.rowBytes = (width * (interleaved ? components : 1) * bits + 7) / 8;
        src.space = space;
        src.sourceId = 7;
        src.flags = std::uint16_t((interleaved ? kSrcInterleaved : 0) | (interpolate ? kSrcInterpolate : 0) | extraFlags);
        src.decode = decode ? pairs : nullptr;
        op = ImageOpRecord{};
        op.matrix = matrix;
        op.xMax = width;
        op.yMax = rows;
        op.mask = mask ? 1 : 0;
        op.transfer = transfer ? &t : nullptr;
        op.source = &src;
        return &op;
    }
};

DeviceImageRecord device(std::int32_t bits, std::int32_t model, std::int32_t separating = 0,
                         std::uint32_t table = kTableDefault)
{
    std::int32_t params[17] = {};
    params[kParamBitsPerPixel - 1] = bits;
    params[kParamColourModel - 1] = model;
    params[kParamPolarity - 1] = table == kTableReversed ? -1 : 1;
    params[kParamSeparating - 1] = separating;
    DeviceImageRecord r;
    imageDeviceParamsSet(params, model == 1 || model == 3 ? 2 : 0, 0, table, &r);
    return r;
}

std::int32_t chosenId(Image& im, const DeviceImageRecord& d)
{
    RendererChoice choice;
    imageRendererChoose(im.make(), 1, &d, &choice, 1);
    EXPECT_NE(choice.renderer, nullptr);
    return choice.id;
}

TEST_F(PlanTest, RendererIdsByImageAndDevice)
{
    struct Case {
        const char* name;
        Image im;
        DeviceImageRecord dev;
        std::int32_t id;
    };
    auto image = [](std::int32_t bits, std::int32_t comps, std::int32_t space) {
        Image i;
        i.bits = bits;
        i.components = comps;
        i.space = space;
        return i;
    };
    auto with = [](Image i, auto change) {
        change(i);
        return i;
    };
    Case cases[] = {
        {"1-bit gray on 1-bit", image(1, 1, kSpaceGray), device(1, 0), 0},
        {"mask on 8-bit", with(image(1, 1, kSpaceGray), [](Image& i) { i.mask = true; }), device(8, 0), 6},
        {"8-bit gray on 1-bit", image(8, 1, kSpaceGray), device(1, 0), 1},
        {"4-bit gray on 1-bit", image(4, 1, kSpaceGray), device(1, 0), 2},
        {"12-bit gray on 1-bit", image(12, 1, kSpaceGray), device(1, 0), 2},
        {"8-bit gray on gray runs", image(8, 1, kSpaceGray), device(8, 0, 0, kTableRunsGray), 8},
        {"CMYK interleaved on CMYK", with(image(8, 4, kSpaceCmyk), [](Image& i) { i.interleaved = true; }),
         device(8, 4), 17},
        {"CMYK planar on CMYK", image(8, 4, kSpaceCmyk), device(8, 4), 18},
        {"CMYK planar, separating 1-bit", image(8, 4, kSpaceCmyk), device(1, 4, 1), 1},
        {"CMYK interleaved, separating 1-bit", with(image(8, 4, kSpaceCmyk), [](Image& i) { i.interleaved = true; }),
         device(1, 4, 1), 4},
        {"4-bit RGB on 1-bit gray", image(4, 3, kSpaceRgb), device(1, 0), 3},
        {"12-bit gray on three components", image(12, 1, kSpaceGray), device(8, 3), 8},
        {"12-bit gray with transfer on three components",
         with(image(12, 1, kSpaceGray), [](Image& i) { i.transfer = true; }), device(8, 3), 15},
        {"4-bit gray on CMYK at 32 bits", image(4, 1, kSpaceGray), device(32, 4), 20},
        {"4-bit gray on CMYK at 8 bits", image(4, 1, kSpaceGray), device(8, 4), 19},
        {"CMYK on RGB", image(8, 4, kSpaceCmyk), device(8, 1), 15},
        {"8-bit gray, reversed polarity", image(8, 1, kSpaceGray), device(1, 0, 0, kTableReversed), 1},
        {"4-bit RGB, reversed polarity", image(4, 3, kSpaceRgb), device(1, 0, 0, kTableReversed), 3},
        {"unsupported source", with(image(8, 1, kSpaceGray), [](Image& i) { i.extraFlags = kSrcNoPrepass | kSrcUnsupported; }),
         device(1, 0), 21},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chosenId(c.im, c.dev), c.id);
    }
}

// A page whose table lacks the image's id (a colour image on a
// render-memory page, a gray image on CMYK run arrays when separating) is
// an error the job sees, not a stop of the controller.
TEST_F(PlanTest, AnIdMissingFromThePagesTableIsALimitcheck)
{
    struct {
        Image im;
        DeviceImageRecord dev;
    } cases[] = {
        {Image{8, 3, kSpaceRgb}, device(1, 0, 0, kTableRenderMemory)},
        {Image{8, 1, kSpaceGray}, device(8, 4, 1, kTableRunsCmyk)},
    };
    for (auto& c : cases) {
        RendererChoice choice;
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { imageRendererChoose(c.im.make(), 1, &c.dev, &choice, 1); }));
        EXPECT_EQ(frame.code(), kErrorLimitCheck);
    }
}

TEST_F(PlanTest, TheTableRuleOfThePageDeviceSetUp)
{
    struct {
        std::int32_t runOutput, planar, renderMemory, before, bits, polarity, model;
        std::uint32_t table;
        std::uint32_t hint;
    } cases[] = {
        {1, 2, 0, 0, 8, 1, 0, kTableRunsGrayPlanar, 0},
        {1, 0, 0, 0, 8, 1, 0, kTableRunsGray, 0},
        {2, 0, 0, 0, 32, 1, 4, kTableRunsCmyk, 0},
        {0, 2, 1, 5, 1, 1, 0, kTableRenderMemory, 0},
        {0, 0, 1, 0, 1, 1, 0, kTableRenderMemory, 0},
        {0, 0, 1, 5, 1, 1, 0, kTableDefault, 0},
        {0, 0, 1, 0, 8, -1, 0, kTableReversed, 0},
        {0, 0, 0, 0, 8, 1, 3, kTableDefault, 2},
        {0, 0, 0, 0, 8, 1, 1, kTableDefault, 2},
    };
    for (auto c : cases) {
        PageDeviceImageWords page{};
        page.params[kParamBitsPerPixel - 1] = c.bits;
        page.params[kParamColourModel - 1] = c.model;
        page.params[kParamPolarity - 1] = c.polarity;
        page.runOutput = c.runOutput;
        page.planar = c.planar;
        page.renderMemory = c.renderMemory;
        page.wordBeforeBits = c.before;
        DeviceImageRecord r;
        EXPECT_EQ(imageDeviceTableChoose(page, &r), c.table);
        EXPECT_EQ(r.words[kDeviceImageTable], c.table);
        EXPECT_EQ(r.words[kDeviceImageHint], c.hint);
        EXPECT_EQ(deviceImageParam(&r, kParamBitsPerPixel), c.bits);
    }
    EXPECT_EQ(deviceImageParam(cacheDeviceImageRecord(), kParamBitsPerPixel), 1);
    EXPECT_EQ(rendererTableOf(cacheDeviceImageRecord()), rendererTableById(kTableCacheDevice));
}

struct Planned {
    bool prepass;
    ImagePrepassPlan plan;
    ImageFetchState state;
};

Planned planOf(Image& im, const DeviceImageRecord& d, std::int32_t mode = 1)
{
    Planned p{};
    ImageOpRecord* op = im.make();
    p.prepass = imagePrepassPlan(op, &d, mode, &p.plan) != 0;
    ImageFetchProc fetch = nullptr;
    im.make();
    imageSourceSetup(&im.op, &d, &fetch, &p.state, mode);
    EXPECT_EQ(fetch != nullptr, p.prepass);
    if (fetch) {
        EXPECT_EQ(fetch, ImageFetchSamples);
    }
    return p;
}

TEST_F(PlanTest, WhichImagesNeedAPrepass)
{
    DeviceImageRecord gray1 = device(1, 0);
    Image plain;
    EXPECT_FALSE(planOf(plain, gray1).prepass);
    // The decode would be a prepass step, but no table holds a converter
    // for gray: the renderer's lookup table applies it.
    Image decoded;
    decoded.decode = true;
    EXPECT_FALSE(planOf(decoded, gray1).prepass);
    // 4 bits at 2 device pixels a sample: unpacked through one 512-byte
    // table into one buffer, twice the bytes.
    Image four;
    four.bits = 4;
    four.scale = 2.0f;
    Planned p = planOf(four, gray1);
    ASSERT_TRUE(p.prepass);
    EXPECT_EQ(p.state.flags, kFetchUnpack);
    EXPECT_EQ(p.state.tableCount, 1);
    EXPECT_EQ(p.state.tableSize, 512);
    EXPECT_EQ(p.state.bufferCount, 1);
    EXPECT_FLOAT_EQ(p.state.sizeFactor, 2.0f);
    EXPECT_EQ(p.state.flags2, kFetchTablesStale);
    // Drawn at half size it is not worth a prepass.
    four.scale = 0.5f;
    EXPECT_FALSE(planOf(four, gray1).prepass);
    // A 12-bit image unpacks through a 4096-byte table at 2/3 of the bytes.
    Image twelve;
    twelve.bits = 12;
    p = planOf(twelve, gray1);
    ASSERT_TRUE(p.prepass);
    EXPECT_EQ(p.state.tableSize, 4096);
    EXPECT_NEAR(p.state.sizeFactor, 1.0f, 1e-6);
    // A page whose table rules out every plain prepass in mode 1.
    four.scale = 2.0f;
    EXPECT_FALSE(planOf(four, device(1, 0, 0, kTableRenderMemory)).prepass);
}

TEST_F(PlanTest, SmoothingFilterSizes)
{
    DeviceImageRecord gray1 = device(1, 0);
    struct {
        float scale;
        std::int32_t rows;
        float width, height;
    } cases[] = {
        {9, 16, 3, 3},      // sqrt 9 = 3
        {16, 16, 5, 5},     // sqrt 16 = 4, made odd
        {100000, 16, 255, 255},
        {4, 1, 5, 1},       // one row: the width is the spacing itself
    };
    for (auto c : cases) {
        Image im;
        im.interpolate = true;
        im.scale = c.scale;
        im.rows = c.rows;
        Planned p = planOf(im, gray1);
        ASSERT_TRUE(p.prepass) << c.scale;
        EXPECT_TRUE(p.state.flags & kFetchSmooth);
        EXPECT_EQ(p.state.filterWidth, c.width) << c.scale;
        EXPECT_EQ(p.state.filterHeight, c.height) << c.scale;
        EXPECT_FLOAT_EQ(p.state.sizeFactor, p.plan.sizeFactor * c.width * c.height);
    }
    // A filter of 1 by 1 smooths nothing: no prepass at all.
    Image one;
    one.interpolate = true;
    one.scale = 1.0f;
    EXPECT_FALSE(planOf(one, gray1).prepass);
}

// Masks are smoothed only in mode 0: the mode-1 renderers of masks read
// 1-bit samples.
TEST_F(PlanTest, InterpolatedMasksArePreparedOnlyInModeZero)
{
    DeviceImageRecord gray1 = device(1, 0);
    Image mask;
    mask.bits = 1;
    mask.mask = true;
    mask.interpolate = true;
    mask.scale = 4.0f; // det of the inverse 1/16
    EXPECT_FALSE(planOf(mask, gray1, 1).prepass);
    Planned p = planOf(mask, gray1, 0);
    ASSERT_TRUE(p.prepass);
    EXPECT_EQ(p.state.flags, kFetchMaskSmooth);
    EXPECT_EQ(mask.src.overlap, 5);
    // Drawn small, the mask is not smoothed and loses its interpolate flag.
    mask.scale = 2.0f;
    EXPECT_FALSE(planOf(mask, gray1, 0).prepass);
    EXPECT_FALSE(mask.src.flags & kSrcInterpolate);
}

} // namespace
} // namespace imagePlanTest
