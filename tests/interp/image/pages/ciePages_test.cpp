// CIE-based images from jobs print through the job's colour rendering: on
// the copier's page, every sample of an image in a CIEBasedABC, CIEBasedA
// or Indexed-over-CIEBasedABC space has the ink of a rectangle filled with
// the sample's colour in the same space under the same rendering
// dictionary (fills are converted by the colour code when they are
// marked).  What the page renders with is the image's own: a rendering
// dictionary set, or a restore done, after the image and before the page
// prints changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace ciePagesTest {
namespace {

using namespace pstoolPages;

constexpr std::int32_t kColumns = 8, kRows = 2, kCell = 6;
// The image's corner and the fills' corner in user space (one unit a pixel).
constexpr std::int32_t kImageX = -70, kFillX = 10, kTop = -20;

const char* kSetUp = "[1 0 0 1 0 0] setmatrix {pop 0} setundercolorremoval {pop 0} setblackgeneration\n";

// Rendering dictionaries: three outputs through a mixing MatrixABC and
// uneven EncodeABC; ink bytes from a RenderTable of four outputs; the plain
// one the second case sets after the image.
const char* kCrdMixing =
    "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}]"
    " /MatrixABC [0.8 0.1 0.1 0.1 0.7 0.2 0.1 0.2 0.7] /EncodeABC [{0.6 exp} {} {dup mul}] >>";
const char* kCrdInkTable =
    "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}]"
    " /RenderTable [2 2 2 [<00000000 10204060 30100000 5020a040> <a0000010 c0402000 e0106030 ffa0c0ff>]"
    " 4 {} {} {} {}] >>";
const char* kCrdPlain = "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] >>";

const char* kSpaceAbc =
    "[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{dup mul} {} {0.5 exp}]"
    " /MatrixLMN [0.5 0.3 0.2 0.2 0.6 0.2 0.1 0.2 0.7] >>]";
const char* kSpaceA = "[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA {0.7 exp} /MatrixA [0.9 1 0.8] >>]";

enum class Kind { Abc, A, Indexed };

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", v);
    return text;
}

// The drawing: the image at kImageX and, cell for cell, the fills at kFillX.
struct Drawing {
    Kind kind;
    std::vector<std::uint8_t> samples;
    std::string space;

    explicit Drawing(Kind k, std::uint32_t seed) : kind(k)
    {
        std::int32_t components = k == Kind::Abc ? 3 : 1;
        for (std::int32_t i = 0; i < kColumns * kRows * components; ++i) {
            seed = seed * 1664525u + 1013904223u;
            samples.push_back(k == Kind::Indexed ? std::uint8_t((seed >> 8) % 8) : std::uint8_t(seed >> 24));
        }
        if (k == Kind::Abc) {
            space = kSpaceAbc;
        } else if (k == Kind::A) {
            space = kSpaceA;
        } else {
            // Eight entries spread over the whole cube.
            std::vector<std::uint8_t> lookup;
            for (int i = 0; i < 8; ++i)
                for (int c = 0; c < 3; ++c)
                    lookup.push_back(std::uint8_t((i >> c & 1) ? 230 - 20 * i : 15 + 10 * i));
            space = std::string("[/Indexed ") + kSpaceAbc + " 7 " + hex(lookup) + "]";
        }
    }

    std::string colourOf(std::int32_t cell) const
    {
        if (kind == Kind::Abc)
            return number(samples[std::size_t(3 * cell)] / 255.0) + " " +
                   number(samples[std::size_t(3 * cell + 1)] / 255.0) + " " +
                   number(samples[std::size_t(3 * cell + 2)] / 255.0);
        if (kind == Kind::A)
            return number(samples[std::size_t(cell)] / 255.0);
        return std::to_string(samples[std::size_t(cell)]);
    }

    std::string ps() const
    {
        std::ostringstream o;
        o << space << " setcolorspace\n";
        for (std::int32_t r = 0; r < kRows; ++r)
            for (std::int32_t c = 0; c < kColumns; ++c)
                o << colourOf(r * kColumns + c) << " setcolor " << kFillX + kCell * c << " " << kTop + kCell * r
                  << " " << kCell << " " << kCell << " rectfill\n";
        const char* decode = kind == Kind::Abc ? "0 1 0 1 0 1" : kind == Kind::A ? "0 1" : "0 255";
        o << "gsave " << kImageX << " " << kTop << " translate " << kCell * kColumns << " " << kCell * kRows
          << " scale << /ImageType 1 /Width " << kColumns << " /Height " << kRows
          << " /BitsPerComponent 8 /Decode [" << decode << "] /ImageMatrix [" << kColumns << " 0 0 " << kRows
          << " 0 0] /DataSource " << hex(samples) << " >> image grestore\n";
        return o.str();
    }
};

// Compares the inner pixels of every cell of the image with those of its
// fill; answers the largest difference of a colorant and whether any cell
// has ink.
std::int32_t largestDifference(const Page& page, std::int32_t ox, std::int32_t oy, bool* inked, std::string* worst)
{
    std::int32_t most = 0;
    *inked = false;
    for (std::int32_t r = 0; r < kRows; ++r)
        for (std::int32_t c = 0; c < kColumns; ++c)
            for (std::int32_t dy = 1; dy < kCell - 1; ++dy)
                for (std::int32_t dx = 1; dx < kCell - 1; ++dx) {
                    std::int32_t y = oy + kTop + kCell * r + dy;
                    const std::uint8_t* image = page.at(ox + kImageX + kCell * c + dx, y);
                    const std::uint8_t* fill = page.at(ox + kFillX + kCell * c + dx, y);
                    for (int k = 0; k < 4; ++k) {
                        *inked = *inked || fill[k] != 0;
                        std::int32_t d = std::abs(int(image[k]) - int(fill[k]));
                        if (d > most) {
                            most = d;
                            char text[120];
                            std::snprintf(text, sizeof text, "cell %d,%d: image %02x%02x%02x%02x fill %02x%02x%02x%02x",
                                          c, r, image[0], image[1], image[2], image[3], fill[0], fill[1], fill[2],
                                          fill[3]);
                            *worst = text;
                        }
                    }
                }
    return most;
}

struct Case {
    const char* name;
    Kind kind;
    const char* rendering;
    bool saved;          // the rendering, space and drawing inside save ... restore
    const char* after;   // before showpage
};

TEST(CiePages, ImagesTakeTheInkOfFillsInTheirColours)
{
    // VM taken again after a restore: whatever the restore gave back is
    // written over before the page prints.
    const char* overwrite = "0 1 400 { [ exch {dup mul} {0.5 exp} 1 2 3 ] pop } for\n";
    const Case cases[] = {
        {"ABC, mixing rendering", Kind::Abc, kCrdMixing, false, ""},
        {"ABC, ink RenderTable", Kind::Abc, kCrdInkTable, false, ""},
        {"A, mixing rendering", Kind::A, kCrdMixing, false, ""},
        {"A, ink RenderTable", Kind::A, kCrdInkTable, false, ""},
        {"Indexed over ABC, mixing rendering", Kind::Indexed, kCrdMixing, false, ""},
        {"Indexed over ABC, ink RenderTable", Kind::Indexed, kCrdInkTable, false, ""},
        {"ABC, another rendering set before showpage", Kind::Abc, kCrdMixing, false, "%crdPlain% setcolorrendering\n"},
        {"A, another rendering set before showpage", Kind::A, kCrdInkTable, false,
         "%crdPlain% setcolorrendering\n"},
        {"ABC, drawn inside save and restore", Kind::Abc, kCrdMixing, true, overwrite},
        {"ABC with ink RenderTable, inside save and restore", Kind::Abc, kCrdInkTable, true, overwrite},
        {"A, drawn inside save and restore", Kind::A, kCrdMixing, true, overwrite},
        {"Indexed over ABC, drawn inside save and restore", Kind::Indexed, kCrdInkTable, true, overwrite},
    };
    std::ostringstream job;
    job << kCalibrate;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        Drawing d(k.kind, std::uint32_t(17 + 31 * i));
        std::string after = k.after;
        if (std::size_t at = after.find("%crdPlain%"); at != std::string::npos)
            after.replace(at, 10, kCrdPlain);
        job << kSetUp << (k.saved ? "save\n" : "") << k.rendering << " setcolorrendering\n"
            << d.ps() << (k.saved ? "restore\n" : "") << after << "showpage\n";
    }
    std::vector<Page> pages = printJob("cie", job.str());
    ASSERT_EQ(pages.size(), 1 + std::size(cases));
    std::int32_t ox, oy;
    ASSERT_TRUE(origin(pages[0], &ox, &oy));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        bool inked = false;
        std::string worst;
        // The grid's tolerance for pipelines that are not linear.
        EXPECT_LE(largestDifference(pages[1 + i], ox, oy, &inked, &worst), 5) << worst;
        EXPECT_TRUE(inked);
    }
}

} // namespace
} // namespace ciePagesTest
