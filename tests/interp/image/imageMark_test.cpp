// The image mark entry: images with and without a prepass against the
// oracle, the colorant selection of separating pages with the records put
// back afterwards (an error included), and the mark tables' image slot
// over a raster marker's band memory.
#include "interp/colour/rasterFormat.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/displayListItems.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageMarkEntry.h"
#include "renderFixture.h"

namespace imageMarkTest {
namespace {

using ImageMarkTest = RenderTest;

auto everywhere = [](int, int) { return true; };

TEST_F(ImageMarkTest, ImagesWithAndWithoutAPrepassEqualTheOracle)
{
    TestScreen screen(9, 7, 40);
    struct {
        const char* name;
        std::int32_t bits;
        float sx, sy, degrees;
        bool decode;
        bool prepass;
    } cases[] = {
        {"4-bit at 2x: unpacked", 4, 2, 2, 0, false, true},
        {"4-bit at 0.6x: id 2", 4, 0.6f, 0.6f, 0, false, false},
        {"12-bit at 1x: unpacked", 12, 1, 1, 0, false, true},
        {"2-bit rotated, decoded: unpacked through the decode", 2, 3, 2.5f, 35, true, true},
        {"8-bit decoded: id 1 with a table", 8, 2, -2, 0, true, false},
        {"4-bit mirrored at 4x, decoded", 4, -4, 4, 0, true, true},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        TestImage im(21, 19, c.bits, 8);
        im.place(c.sx, c.sy, c.degrees, c.sx < 0 ? 90 : 10, c.sy < 0 ? 70 : 5);
        if (c.decode)
            im.withDecode(0.9f, 0.15f);
        if (c.bits == 12 && c.prepass) // the prepass's own 12-bit scale: round(v x 255 / 4096)
            im.valueOf = [](std::uint32_t v) { return std::int32_t((4080 * v + 32768) >> 16); };
        ImageFetchProc fetch = nullptr;
        ImageFetchState state;
        imageSourceSetup(&im.op, &im.device, &fetch, &state, 1);
        EXPECT_EQ(fetch != nullptr, c.prepass);
        TestBand band(112, 80);
        ImageRenderContext* ctx = im.context(&band, screen.set);
        ctx->phaseX = 1;
        ctx->phaseY = 2;
        Trapezoid t = rectTrap(0, 112, 0, 80);
        ImageMark(1, &t, nullptr, ctx);
        std::int32_t compared = 0;
        EXPECT_EQ(oracleMismatches(im, band, screen, everywhere, 0, 0, 0, 0, &compared), 0);
        EXPECT_GT(compared, 100);
        EXPECT_EQ(band.begins, 1);
        EXPECT_EQ(im.src.bits, c.bits) << "the source is as it was";
        EXPECT_EQ(im.src.rows[0], im.data.data());
    }
}

// A separating four-component page rendered colorant by colorant on a
// 1-bit band.
struct Separating {
    TestImage im;
    std::uint8_t table[256];
    ImageTransfer transfer{};
    Separating(std::int32_t components, std::int32_t space) : im(24, 16, 8, 3)
    {
        for (int i = 0; i < 256; ++i)
            table[i] = std::uint8_t(i);
        std::int32_t params[17] = {1, 4};
        params[kParamPolarity - 1] = 1;
        params[kParamSeparating - 1] = 1;
        imageDeviceParamsSet(params, 0, 0, kTableDefault, &im.device);
        im.src.space = space;
        im.src.components = components;
        im.place(2, 2, 0, 0, 0);
    }
    ImageRenderContext* context(TestBand* band, ScreenSet* screens, std::uint8_t separation)
    {
        ImageRenderContext* ctx = im.context(band, screens);
        ctx->model = 4;
        ctx->separating = 1;
        ctx->separation = separation;
        ctx->separationTable = table;
        return ctx;
    }
};

bool nothingSet(const TestBand& b)
{
    for (auto w : b.words)
        if (w)
            return false;
    return true;
}

TEST_F(ImageMarkTest, GrayImagesPaintWhiteOnColorantsAndGrayOnBlack)
{
    TestScreen screen(6, 5, 2);
    for (std::uint8_t s = 1; s <= 4; ++s) {
        SCOPED_TRACE(int(s));
        Separating page(1, kSpaceGray);
        TestBand band(48, 32);
        ImageRenderContext* ctx = page.context(&band, screen.set, s);
        Trapezoid t = rectTrap(0, 48, 0, 32);
        ImageMark(1, &t, nullptr, ctx);
        if (s < 4)
            EXPECT_TRUE(nothingSet(band));
        else
            EXPECT_EQ(oracleMismatches(page.im, band, screen, everywhere), 0);
        EXPECT_EQ(page.im.op.transfer, nullptr) << "the blank transfer is put back";
    }
}

// A planar CMYK image is rendered from the current colorant's plane alone,
// and its component count, row pointer 0 and first decode pair are as
// before afterwards.
TEST_F(ImageMarkTest, PlanarCmykRendersTheCurrentColorantsPlane)
{
    TestScreen screen(6, 5, 2);
    TestImage planes[4] = {TestImage(24, 16, 8, 11), TestImage(24, 16, 8, 12), TestImage(24, 16, 8, 13),
                           TestImage(24, 16, 8, 14)};
    for (std::uint8_t s = 1; s <= 4; ++s) {
        SCOPED_TRACE(int(s));
        Separating page(4, kSpaceCmyk);
        float decode[8] = {0, 1, 0.2f, 0.8f, 1, 0, 0.5f, 1};
        page.im.src.decode = decode;
        for (int i = 0; i < 4; ++i)
            page.im.src.rows[i] = planes[i].data.data();
        TestBand band(48, 32);
        ImageRenderContext* ctx = page.context(&band, screen.set, s);
        Trapezoid t = rectTrap(0, 48, 0, 32);
        ImageMark(1, &t, nullptr, ctx);
        // The oracle of the plane alone, with its own decode pair.
        TestImage& plane = planes[s - 1];
        plane.place(2, 2, 0, 0, 0);
        plane.withDecode(decode[2 * (s - 1)], decode[2 * (s - 1) + 1]);
        plane.ctx = *ctx;
        EXPECT_EQ(oracleMismatches(plane, band, screen, everywhere), 0);
        EXPECT_EQ(page.im.src.components, 4);
        EXPECT_EQ(page.im.src.rows[0], planes[0].data.data());
        EXPECT_EQ(decode[0], 0.0f);
        EXPECT_EQ(decode[1], 1.0f);
    }
}

// A tint image paints through the separation table on its own colorant
// and a constant (the table's last entry) on the others.
TEST_F(ImageMarkTest, TintImagesPaintTheirOwnColorantOnly)
{
    TestScreen screen(6, 5, 2);
    for (std::uint8_t s : {2, 3}) {
        Separating page(1, 2);
        page.table[255] = 0; // the constant of other colorants: full ink
        page.transfer = ImageTransfer{nullptr, {nullptr, nullptr, nullptr}};
        page.im.op.transfer = &page.transfer;
        TestBand band(48, 32);
        ImageRenderContext* ctx = page.context(&band, screen.set, s);
        Trapezoid t = rectTrap(0, 48, 0, 32);
        ImageMark(1, &t, nullptr, ctx);
        EXPECT_EQ(page.transfer.gray, nullptr) << "the transfer's table is put back";
        if (s == 2) {
            // Through the identity table except its last entry.
            for (auto& v : page.im.values)
                v = v == 255 ? 254 : v;
            page.im.data = packSamples(page.im.values, 24, 16, 8, &page.im.rowBytes);
            page.im.src.rows[0] = page.im.data.data();
            page.im.src.sourceId += 1000;
            TestBand again(48, 32);
            ctx = page.context(&again, screen.set, s);
            ImageMark(1, &t, nullptr, ctx);
            EXPECT_EQ(oracleMismatches(page.im, again, screen, everywhere), 0);
        } else {
            // Full ink everywhere the image lies: every threshold is 1 or more.
            for (std::int32_t y = 0; y < 32; ++y)
                for (std::int32_t x = 0; x < 48; ++x)
                    ASSERT_TRUE(band.bit(x, y)) << x << "," << y;
        }
    }
}

// Sample colours from a lookup procedure (an Indexed image's recorded
// colours): each colorant paints its own byte of the colour, the gray
// screen thresholding it.
TEST_F(ImageMarkTest, LookupColoursPaintEachColorantsByte)
{
    TestScreen screen(6, 5, 2);
    auto colourOf = [](std::uint32_t v, int colorant) -> std::int32_t {
        switch (colorant) {
        case 1: return std::int32_t(v);
        case 2: return std::int32_t(255 - v);
        case 3: return std::int32_t(v / 2);
        default: return std::int32_t((v * 7) & 255);
        }
    };
    static decltype(colourOf)* colours = &colourOf;
    for (std::uint8_t s = 1; s <= 4; ++s) {
        SCOPED_TRACE(int(s));
        Separating page(1, kSpaceCmyk);
        page.im.op.lookup = [](std::uint32_t v, std::uint8_t out[4], ImageOpRecord*, int) {
            for (int c = 0; c < 4; ++c)
                out[c] = std::uint8_t((*colours)(v, c + 1));
        };
        page.im.valueOf = [&](std::uint32_t v) { return colourOf(v, s); };
        TestBand band(48, 32);
        ImageRenderContext* ctx = page.context(&band, screen.set, s);
        Trapezoid t = rectTrap(0, 48, 0, 32);
        ImageMark(1, &t, nullptr, ctx);
        EXPECT_EQ(oracleMismatches(page.im, band, screen, everywhere), 0);
        EXPECT_NE(page.im.op.lookup, nullptr);
    }
}

// An error from the renderer of one colorant passes through ImageMark and
// leaves the records as they were.
TEST_F(ImageMarkTest, AnErrorLeavesTheSeparationRecordsAsTheyWere)
{
    TestScreen screen(6, 5, 2);
    Separating page(4, kSpaceCmyk);
    float decode[8] = {0, 1, 0.2f, 0.8f, 1, 0, 0.5f, 1};
    page.im.src.decode = decode;
    std::uint8_t* row0 = page.im.src.rows[0];
    page.im.src.rows[2] = row0 + 1;
    std::uint8_t gray[256] = {}, cyan[256] = {}, magenta[256] = {}, yellow[256] = {};
    page.transfer = ImageTransfer{gray, {cyan, magenta, yellow}};
    page.im.op.transfer = &page.transfer;
    TestBand band(48, 32);
    ImageRenderContext* ctx = page.context(&band, screen.set, 3);
    ctx->bitsPerPixel = 2; // id 1 refuses the band: limitcheck
    Trapezoid t = rectTrap(0, 48, 0, 32);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { ImageMark(1, &t, nullptr, ctx); }));
    EXPECT_EQ(frame.code(), kErrorLimitCheck);
    EXPECT_EQ(page.im.src.components, 4);
    EXPECT_EQ(page.im.src.rows[0], row0);
    EXPECT_EQ(decode[0], 0.0f);
    EXPECT_EQ(decode[1], 1.0f);
    EXPECT_EQ(page.transfer.gray, gray);
    EXPECT_EQ(page.im.op.transfer, &page.transfer);
}

// A display-list item of a test image and the mark colour of its screen.
struct ListItem {
    ImageSampleSource source;
    Matrix matrix;
    ImageMarkItem item{};
    MarkColour colour{};
    ListItem(const TestImage& im, std::int32_t serial, ScreenSet* screens)
        : source(im.listSource(serial)), matrix(im.itemMatrix())
    {
        item.matrix = &matrix;
        item.source = &source;
        colour.screens = screens;
    }
};

// The mark tables' image slot: a display-list item painted into a raster
// marker's band through the mark parameters, at a band lower on the page.
TEST_F(ImageMarkTest, TheImageSlotPaintsListItemsIntoTheRaster)
{
    TestScreen screen(8, 8, 77);
    TestImage im(30, 20, 4, 21);
    im.place(2.5f, 2.5f, 20, 15, 12);
    const std::int32_t bandTop = 16;
    TestBand band(96, 40);
    RasterFormat format;
    rasterFormatInit(&format, 1, 0, 0, 0, 0, 0, 2, false, false, false);
    std::uint32_t* planes[1] = {band.words.data()};
    PaintDescriptor* d = rasterMarkerCreate(1, planes, band.strideWords * 4, &format);
    ASSERT_NE(d, nullptr);

    ListItem list(im, 4242, screen.set);
    list.colour.phaseX = 2;
    list.colour.phaseY = -3;
    MarkParams params{};
    params.descriptor = d;
    params.colour = &list.colour;
    params.originX = 0;
    params.originY = -bandTop;
    Trapezoid t = rectTrap(0, 96, bandTop, bandTop + 40);
    const std::int32_t origin[2] = {0, 0};
    imageMarkFromList(&list.item, &t, 1, nullptr, &params, origin);
    im.ctx.phaseX = 2;
    im.ctx.phaseY = -3;
    std::int32_t compared = 0;
    EXPECT_EQ(oracleMismatches(im, band, screen, everywhere, 0, -bandTop, 0, 0, &compared), 0);
    EXPECT_GT(compared, 500);
    markerDestroy(d);
}

} // namespace

namespace {

// A raster of four 1-bit planes (cyan, magenta, yellow, black) is painted
// one colorant at a time: a gray image leaves the colour planes white and
// halftones the black plane.
TEST_F(ImageMarkTest, PlanarRastersPaintGrayImagesOnTheirBlackPlane)
{
    TestScreen screen(5, 6, 13);
    TestImage im(20, 14, 8, 2);
    im.place(2, 2, 0, 3, 1);
    std::vector<TestBand> bands(4, TestBand(64, 32));
    std::uint32_t* planes[4];
    for (int i = 0; i < 4; ++i)
        planes[i] = bands[std::size_t(i)].words.data();
    RasterFormat format;
    rasterFormatInit(&format, 1, 4, 0, 2, 2, 2, 2, false, true, false);
    PaintDescriptor* d = rasterMarkerCreate(4, planes, bands[0].strideWords * 4, &format);
    ASSERT_NE(d, nullptr);
    ListItem list(im, 31, screen.set);
    Trapezoid t = rectTrap(0, 64, 0, 32);
    const std::int32_t origin[2] = {0, 0};
    for (std::int32_t s = 1; s <= 4; ++s) {
        MarkParams params{};
        params.descriptor = d;
        params.colour = &list.colour;
        params.separation = s;
        imageMarkFromList(&list.item, &t, 1, nullptr, &params, origin);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(nothingSet(bands[std::size_t(i)])) << "plane " << i + 1;
    std::int32_t compared = 0;
    EXPECT_EQ(oracleMismatches(im, bands[3], screen, everywhere, 0, 0, 0, 0, &compared), 0);
    EXPECT_GT(compared, 500);
    markerDestroy(d);
}

} // namespace
} // namespace imageMarkTest
