// Images whose samples the page device prepares when they are marked print
// the same bytes as the same images prepared while each band renders, on
// banded and frame pages of several kinds; and the work moves: a strip is
// prepared once when marked instead of once in every band it touches.
// Each test starts an interpreter of its own (one a process) and prints
// its job twice, with the device's preparation and without it.  An image
// whose rendering fails in a band aborts its page alone.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "interp/memory/pagedBuffer.h"
#include "interp/device/markOps.h"
#include "interp/image/imageFetch.h"
#include "interp/image/imageMarkEntry.h"
#include "interp/image/imagePlan.h"
#include "support/ownProcess.h"
#include "support/rodaPrinter.h"

namespace devicePreparedTest {
namespace {

// The pages as the host got them: each line's bytes as the raster holds
// them.
struct Host {
    std::int32_t height = 0, byteWidth = 0;
    std::vector<std::vector<std::uint8_t>> pages;
    std::string errors;
};
Host host;

void errorProc(std::int32_t, const char* text, std::int32_t length, std::intptr_t)
{
    host.errors.append(text, std::size_t(length));
}

void outputProc(const char*, std::int32_t, std::intptr_t) {}

int render(RODADeviceDescription* d, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*, std::intptr_t)
{
    if (node) {
        if (node->firstLine == 0)
            host.pages.emplace_back(std::size_t(d->byteWidth) * std::size_t(d->pixelHeight), 0xEE);
        auto& page = host.pages.back();
        const auto* bytes = static_cast<const std::uint8_t*>(node->buffer);
        std::int32_t lines = std::min(node->lineCount, d->pixelHeight - node->firstLine);
        std::memcpy(&page[std::size_t(node->firstLine) * std::size_t(d->byteWidth)], bytes,
                    std::size_t(lines) * std::size_t(d->byteWidth));
        node->bandState = kRasterBandTaken;
    }
    if (next && next->bandState == kRasterBandHanded)
        next->bandState = kRasterBandTaken;
    return 0;
}

int trayDetails(RODADeviceDescription* d, std::int32_t, RODATrayDetails* details)
{
    details->width = d->mediaWidth;
    details->height = d->mediaHeight;
    return 1;
}

// A printer of 72 dpi (a point is a pixel), 96 x 120 pixels, in bands of
// 32 lines when banded.
RODADeviceDescription testPrinter(std::int32_t type, std::int32_t colorModel, std::int32_t bits)
{
    RODADeviceDescription d{};
    d.type = type;
    d.colorModel = colorModel;
    d.bitsPerColor = bits;
    d.resolutionX = d.resolutionY = 72;
    d.pixelWidth = 96;
    d.pixelHeight = 120;
    std::int32_t components = colorModel == 3 ? 4 : 1;
    d.byteWidth = (96 * components * bits + 7) / 8;
    d.mediaWidth = 96;
    d.mediaHeight = 120;
    d.bandHeight = type == 1 ? 32 : 120;
    d.numberOfBuffers = 2;
    d.inputTrays = 1;
    d.outputBins = 1;
    return d;
}

// Images of every depth, colour space and source form the preparation
// meets, each on a page of its own, scaled so that they cross bands.
struct Case {
    const char* name;
    const char* drawing;
};

const Case kCases[] = {
    {"1-bit gray", "10 8 translate 70 100 scale 16 8 1 [16 0 0 8 0 0] <5aa5c33cf00f0ff0aa5533cc0ff0f00f> image"},
    {"2-bit gray", "10 8 translate 70 100 scale 8 4 2 [8 0 0 4 0 0] <1b6ce439a5d20f7e> image"},
    {"4-bit gray", "10 8 translate 70 100 scale 6 4 4 [6 0 0 4 0 0] <0123456789abcdef0123fedcba98> image"},
    {"8-bit gray", "10 8 translate 70 100 scale 4 4 8 [4 0 0 4 0 0] <00204060 80a0c0e0 ff103050 7090b0d0> image"},
    {"12-bit gray", "10 8 translate 70 100 scale 4 3 12 [4 0 0 3 0 0] <000111222fff 800444999ccc 123456789abc> image"},
    {"gray through a decode array",
     "10 8 translate 70 100 scale << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 4 /Decode [1 0.2]"
     " /ImageMatrix [4 0 0 4 0 0] /DataSource <0123456789abcdef> >> image"},
    {"gray through a transfer",
     "{dup mul} settransfer 10 8 translate 70 100 scale 4 4 8 [4 0 0 4 0 0] <00204060 80a0c0e0 ff103050 7090b0d0>"
     " image"},
    {"12-bit gray through a transfer",
     "{1 exch sub} settransfer 10 8 translate 70 100 scale 4 3 12 [4 0 0 3 0 0]"
     " <000111222fff 800444999ccc 123456789abc> image"},
    {"RGB, one source", "10 8 translate 70 100 scale 4 3 8 [4 0 0 3 0 0]"
                        " <ff000000ff000000ffffff00 808080ff00ff00ffff204060 102030405060708090a0b0c0>"
                        " false 3 colorimage"},
    {"RGB, three sources", "10 8 translate 70 100 scale 4 2 4 [4 0 0 2 0 0] <f08c3d71> <0fc8d317> <a55a3cc3>"
                           " true 3 colorimage"},
    {"CMYK, one source", "10 8 translate 70 100 scale 3 2 8 [3 0 0 2 0 0]"
                         " <ff000000 00ff0000 0000ff00 000000ff 40404040 10203040> false 4 colorimage"},
    {"CMYK, 4 bits, four sources", "10 8 translate 70 100 scale 4 2 4 [4 0 0 2 0 0] <f0c3> <0f3c> <a55a> <1234>"
                                   " true 4 colorimage"},
    {"a separation the device has",
     "[/Separation /Magenta /DeviceCMYK {0 exch 0 0}] setcolorspace 10 8 translate 70 100 scale"
     " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 2 0 0]"
     " /DataSource <00407fff 20a0c0e0> >> image"},
    {"a separation through its alternative",
     "[/Separation /Spot /DeviceCMYK {dup 0.5 mul exch 0 exch 0}] setcolorspace 10 8 translate 70 100 scale"
     " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 2 0 0]"
     " /DataSource <00407fff 20a0c0e0> >> image"},
    {"indexed, lookup string",
     "[/Indexed /DeviceRGB 3 <ff000000ff000000ff808080>] setcolorspace 10 8 translate 70 100 scale"
     " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 2 /Decode [0 3] /ImageMatrix [4 0 0 2 0 0]"
     " /DataSource <1be4> >> image"},
    {"indexed, lookup procedure",
     "[/Indexed /DeviceGray 255 {255 div}] setcolorspace 10 8 translate 70 100 scale"
     " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /Decode [0 255] /ImageMatrix [4 0 0 2 0 0]"
     " /DataSource <00407fff 20a0c0e0> >> image"},
    {"rotated and mirrored", "50 60 translate 30 rotate -40 70 scale 6 4 4 [6 0 0 4 0 0]"
                             " <0123456789abcdef0123fedcba98> image"},
    {"a procedure source in strips",
     "10 8 translate 70 100 scale /n 0 def 8 300 4 [8 0 0 300 0 0] {/n n 1 add def <0f1e2d3c>} image"},
    {"an image mask", "0 0 1 0 setcmykcolor 10 8 translate 70 100 scale 16 8 true [16 0 0 8 0 0]"
                      " <5aa5c33cf00f0ff0aa5533cc0ff0f00f> imagemask"},
    {"an image mask, reversed", "0.5 setgray 10 8 translate 70 100 scale 16 8 false [16 0 0 8 0 0]"
                                " <5aa5c33cf00f0ff0aa5533cc0ff0f00f> imagemask"},
    {"smoothed gray",
     "10 8 translate 70 100 scale << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 /Interpolate true"
     " /Decode [0 1] /ImageMatrix [4 0 0 4 0 0] /DataSource <00204060 80a0c0e0 ff103050 7090b0d0> >> image"},
};

std::string jobOfAllCases()
{
    std::string job;
    for (const Case& c : kCases)
        job += std::string("gsave ") + c.drawing + " grestore showpage\n";
    return job;
}

class DevicePreparedTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        RUN_ALONE_UNLESS_ONLY();
        host = Host{};
        root = rodaDiskWithImage("vzt-prepared-");
    }

    void TearDown() override
    {
        if (!root.empty())
            std::filesystem::remove_all(root);
        KernelTest::TearDown();
    }

    void start(const RODADeviceDescription& description)
    {
        printer.start(description, 0, errorProc, outputProc, render, trayDetails, host.errors);
    }

    // The pages of a job printed with the device preparing images, or with
    // every image left to be prepared while it renders.
    std::vector<std::vector<std::uint8_t>> print(const std::string& text, bool devicePrepares)
    {
        host.pages.clear();
        if (!devicePrepares)
            imageSourceSetupEntrySet(nullptr);
        EXPECT_EQ(RodaPrinter::job(text), kRODAOk) << host.errors;
        imageSourceSetupEntrySet(imageSourcePrepare);
        return host.pages;
    }

    // Every case prints the same bytes both ways, and at least one case
    // prints some ink.
    void expectSamePages()
    {
        std::string text = jobOfAllCases();
        std::vector<std::vector<std::uint8_t>> prepared = print(text, true);
        std::vector<std::vector<std::uint8_t>> rendered = print(text, false);
        const std::size_t n = sizeof kCases / sizeof kCases[0];
        ASSERT_EQ(prepared.size(), n) << host.errors;
        ASSERT_EQ(rendered.size(), n) << host.errors;
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(kCases[i].name);
            const auto& a = prepared[i];
            const auto& b = rendered[i];
            ASSERT_EQ(a.size(), b.size());
            std::size_t differ = 0, first = a.size();
            for (std::size_t k = 0; k < a.size(); ++k)
                if (a[k] != b[k] && differ++ == 0)
                    first = k;
            EXPECT_EQ(differ, 0u) << "first at line " << (first / std::size_t(printer.device.description.byteWidth))
                                  << ", byte " << (first % std::size_t(printer.device.description.byteWidth));
            EXPECT_NE(a, std::vector<std::uint8_t>(a.size(), a[0])) << "the page shows the image";
        }
        EXPECT_EQ(host.errors, "");
    }

    std::filesystem::path root;
    RodaPrinter printer;
};

// Banded and frame pages of CMYK bytes, and banded pages of gray bytes and
// of one bit a pixel.
struct Kind {
    const char* name;
    std::int32_t type, colorModel, bits;
};

class DevicePreparedPages : public DevicePreparedTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(DevicePreparedPages, PrintTheSameBytes)
{
    start(testPrinter(GetParam().type, GetParam().colorModel, GetParam().bits));
    expectSamePages();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DevicePreparedPages,
                         ::testing::Values(Kind{"BandedCmyk", 1, 3, 8}, Kind{"FrameCmyk", 0, 3, 8},
                                           Kind{"BandedGray", 1, 0, 8}, Kind{"BandedOneBit", 1, 0, 1}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// A 12-bit image crossing the four bands of a banded page: prepared when
// marked, its one strip is unpacked once; left to rendering, it is
// unpacked again in every band it is played in.
TEST_F(DevicePreparedTest, AStripIsPreparedOnceNotInEveryBand)
{
    start(testPrinter(1, 3, 8));
    const std::string text = "10 8 translate 70 100 scale 4 3 12 [4 0 0 3 0 0]"
                             " <000111222fff 800444999ccc 123456789abc> image showpage\n";
    std::uint64_t before = imageFetchCount();
    std::vector<std::vector<std::uint8_t>> prepared = print(text, true);
    std::uint64_t whenMarked = imageFetchCount() - before;
    before = imageFetchCount();
    std::vector<std::vector<std::uint8_t>> rendered = print(text, false);
    std::uint64_t whenRendered = imageFetchCount() - before;
    EXPECT_EQ(whenMarked, 1u);
    EXPECT_EQ(whenRendered, 4u);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_TRUE(prepared == rendered);
}

// An image mask the job asks to smooth, drawn ten device pixels a sample:
// the device smooths it when it is marked (rendering never smooths masks),
// in one strip.  The smoothing moves only pixels near the edges: where the
// mask is inked or clear well inside, both pages agree.
TEST_F(DevicePreparedTest, ASmoothedMaskIsSmoothedWhenMarked)
{
    start(testPrinter(1, 0, 8));
    const std::string text = "0 setgray 8 20 translate 80 80 scale"
                             " << /ImageType 1 /Width 8 /Height 8 /BitsPerComponent 1"
                             " /Interpolate true /ImageMatrix [8 0 0 8 0 0] /Decode [1 0]"
                             " /DataSource <80c0e0f0f8fcfeff> >> imagemask showpage\n";
    std::uint64_t before = imageFetchCount();
    std::vector<std::vector<std::uint8_t>> smoothed = print(text, true);
    EXPECT_EQ(host.errors, "");
    EXPECT_EQ(imageFetchCount() - before, 1u);
    std::vector<std::vector<std::uint8_t>> plain = print(text, false);
    ASSERT_EQ(smoothed.size(), 1u);
    ASSERT_EQ(plain.size(), 1u);
    const auto& a = smoothed[0];
    const auto& b = plain[0];
    const std::int32_t w = 96, h = 120;
    std::int32_t inked = 0, differ = 0, inside = 0;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            std::size_t at = std::size_t(y * w + x);
            inked += b[at] != b[0];
            if (a[at] == b[at])
                continue;
            ++differ;
            // A changed pixel lies within half a sample (five pixels) of an
            // edge of the plain mask.
            bool edge = false;
            for (std::int32_t dy = -5; dy <= 5 && !edge; ++dy)
                for (std::int32_t dx = -5; dx <= 5 && !edge; ++dx) {
                    std::int32_t u = x + dx, v = y + dy;
                    edge = u >= 0 && u < w && v >= 0 && v < h && b[std::size_t(v * w + u)] != b[at];
                }
            inside += !edge;
        }
    EXPECT_GT(inked, 2000);
    EXPECT_GT(differ, 0) << "the staircase is smoothed";
    EXPECT_LT(differ, inked / 4);
    EXPECT_EQ(inside, 0);
}

// Images the device prepares, read in strips of a few rows (each strip
// carries the rows it shares with the one before: five of a smoothed mask,
// two of them context; one of a 12-bit image), print the same bytes as
// when read in one strip.
TEST_F(DevicePreparedTest, ImagesPreparedInStripsAreTheImagesInOneStrip)
{
    start(testPrinter(1, 0, 8));
    std::string rows = "[";
    for (int k = 0; k < 3; ++k) {
        rows += "<";
        for (int i = 0; i < 256; ++i) {
            static const char* digits = "0123456789abcdef";
            std::uint8_t b = std::uint8_t((i * 37 + k * 101) & 0xF0 ? 0xF0 >> ((i + k) & 3) : 0x0F);
            rows += digits[b >> 4];
            rows += digits[b & 15];
        }
        rows += ">";
    }
    rows += "]";
    const std::string mask = "/rows " + rows + " def /i 0 def 0 setgray -4 -640 translate 8192 800 scale"
                             " << /ImageType 1 /Width 2048 /Height 200 /BitsPerComponent 1 /Interpolate true"
                             " /Decode [0 1] /ImageMatrix [2048 0 0 200 0 0]"
                             " /DataSource { /i i 1 add def rows i 3 mod get } >> imagemask showpage\n";
    const std::string deep = "0 0 translate 9000 120 scale 3000 40 12 [3000 0 0 40 0 0]"
                             " { (0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ) } image showpage\n";
    for (const std::string& text : {mask, deep}) {
        SCOPED_TRACE(text.substr(text.size() - 60));
        const std::int32_t budget = pagedBufferBudget();
        std::vector<std::vector<std::uint8_t>> whole = print(text, true);
        std::uint64_t before = imageFetchCount();
        pagedBufferBudgetSet(4 * 8192);
        std::vector<std::vector<std::uint8_t>> strips = print(text, true);
        pagedBufferBudgetSet(budget);
        EXPECT_GT(imageFetchCount() - before, 3u) << "read in strips";
        ASSERT_EQ(whole.size(), 1u) << host.errors;
        ASSERT_EQ(strips.size(), 1u) << host.errors;
        EXPECT_NE(whole[0], std::vector<std::uint8_t>(whole[0].size(), whole[0][0]));
        EXPECT_TRUE(whole[0] == strips[0]);
        EXPECT_EQ(host.errors, "");
    }
}

// Image rendering that raises limitcheck the second time an image is
// painted (in the second band the image crosses).
int imagesPainted = 0;
void imageFailingSecondTime(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count,
                            const RunTable* clipRuns, MarkParams* params, const std::int32_t origin[2])
{
    if (++imagesPainted == 2)
        raisePSError(kErrCodeLimitCheck);
    imageMarkFromList(item, traps, count, clipRuns, params, origin);
}

// A banded CMYK page whose image fails to render partway through a band,
// among halftoned fills and text before and after it in the same bands:
// the page is aborted and its list discarded, each reference its items
// hold given back once (no fatal error), and the next page prints whole.
TEST_F(DevicePreparedTest, AnImageFailingInABandAbortsItsPageAloneAndTheNextPagePrints)
{
    start(testPrinter(1, 3, 8));
    imagesPainted = 0;
    imageMarkEntrySet(imageFailingSecondTime);
    const std::string failing =
        "/Boxes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 800 800]"
        " /Encoding StandardEncoding /BuildChar { pop pop 1000 0 0 0 800 800 setcachedevice"
        " 100 100 600 600 rectfill } >> definefont pop"
        " /Boxes 9 selectfont 0.3 setgray 0 0 96 120 rectfill 0 0 1 0 setcmykcolor 4 70 moveto (before) show"
        " gsave 10 8 translate 70 100 scale 8 300 4 [8 0 0 300 0 0] {<0f1e2d3c>} image grestore"
        " 0.7 setgray 30 30 40 40 rectfill 1 0 0 0 setcmykcolor 4 40 moveto (after) show showpage";
    const std::string next = "0 0 0 1 setcmykcolor 20 20 40 40 rectfill showpage\n";
    EXPECT_EQ(RodaPrinter::job("{ " + failing + " } stopped pop " + next), kRODAOk) << host.errors;
    imageMarkEntrySet(imageMarkFromList);
    EXPECT_EQ(imagesPainted, 2);
    EXPECT_NE(host.errors.find("Page rendering aborted."), std::string::npos) << host.errors;
    EXPECT_TRUE(fatals().empty()) << fatals().front().reason;
    // The last page the host got is the square alone: black inside, white
    // (no ink) outside, nothing left of the failed page.
    ASSERT_FALSE(host.pages.empty()) << host.errors;
    const auto& page = host.pages.back();
    const std::int32_t w = 96, h = 120;
    int wrong = 0;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            std::int32_t up = h - 1 - y;
            bool inside = x > 21 && x < 58 && up > 21 && up < 58;
            bool near = x >= 19 && x <= 60 && up >= 19 && up <= 60;
            const std::uint8_t* p = &page[std::size_t(y * w + x) * 4];
            bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
            bool white = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
            if ((inside && !black) || (!near && !white))
                if (++wrong < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " "
                                  << int(p[2]) << " " << int(p[3]);
        }
}

} // namespace
} // namespace devicePreparedTest
