// Images printed by pstool on the copier's CMYK raster, page by page,
// against the oracle: raster pixel (x, y) is the device point (x + 0.49,
// y + 0.49) mapped through the inverse image matrix to its sample, whose
// colour gives the pixel's ink.  Pixels whose point lies within 1/256 of a
// sample boundary may go either way and are not compared; pixels outside
// the image must stay without ink.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace copierPagesTest {
namespace {

using namespace pstoolPages;

// Packs sample values of `bits` bits into rows.
std::vector<std::uint8_t> pack(const std::vector<std::uint32_t>& values, std::int32_t perRow, std::int32_t rows,
                               std::int32_t bits)
{
    std::int32_t rowBytes = (perRow * bits + 7) / 8;
    std::vector<std::uint8_t> out(std::size_t(rowBytes) * std::size_t(rows), 0);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < perRow; ++c) {
            std::uint32_t v = values[std::size_t(r * perRow + c)];
            for (std::int32_t b = 0; b < bits; ++b)
                if ((v >> (bits - 1 - b)) & 1) {
                    std::int64_t at = std::int64_t(c) * bits + b;
                    out[std::size_t(r * rowBytes + (at >> 3))] |= std::uint8_t(0x80 >> (at & 7));
                }
        }
    return out;
}

std::vector<std::uint32_t> samples(std::int32_t n, std::int32_t bits, std::uint32_t seed)
{
    std::vector<std::uint32_t> v;
    std::uint32_t max = (1u << bits) - 1;
    for (std::int32_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        v.push_back((seed >> 8) % (max + 1));
    }
    return v;
}

// The image matrix (user space to samples) of an image of w x h samples
// drawn sx by sy user units a sample, turned by `degrees`, its sample
// (0, 0) corner at (tx, ty).
struct Placement {
    double m[6];
    Placement(double sx, double sy, double degrees, double tx, double ty)
    {
        double r = degrees * 3.14159265358979323846 / 180.0, c = std::cos(r), s = std::sin(r);
        double a = sx * c, b = sx * s, cc = -sy * s, d = sy * c;
        double det = a * d - b * cc;
        m[0] = d / det;
        m[1] = -b / det;
        m[2] = -cc / det;
        m[3] = a / det;
        m[4] = -(tx * m[0] + ty * m[2]);
        m[5] = -(tx * m[1] + ty * m[3]);
    }
    std::string ps() const
    {
        std::ostringstream o;
        o.precision(9);
        o << "[" << m[0] << " " << m[1] << " " << m[2] << " " << m[3] << " " << m[4] << " " << m[5] << "]";
        return o.str();
    }
};

// The ink the oracle expects of the sample at (c, r), or none outside.
using Expect = std::function<bool(std::int32_t c, std::int32_t r, std::uint8_t ink[4], std::int32_t* tolerance)>;

// Compares every raster pixel with the oracle; answers the mismatches and
// counts the compared pixels.
std::int32_t mismatches(const Page& page, std::int32_t ox, std::int32_t oy, const Placement& p, std::int32_t w,
                        std::int32_t h, const Expect& expect, std::int32_t* compared, std::string* first)
{
    // The job's matrix is read back as single-precision numbers.
    float m[6];
    for (int i = 0; i < 6; ++i)
        m[i] = float(p.m[i]);
    std::int32_t bad = 0;
    *compared = 0;
    for (std::int32_t y = 0; y < page.height; ++y)
        for (std::int32_t x = 0; x < page.width; ++x) {
            double ux = double(x - ox) + 0.49, uy = double(y - oy) + 0.49;
            double u = m[0] * ux + m[2] * uy + m[4], v = m[1] * ux + m[3] * uy + m[5];
            double fu = u - std::floor(u), fv = v - std::floor(v);
            if (fu < 1.0 / 256 || fu > 1 - 1.0 / 256 || fv < 1.0 / 256 || fv > 1 - 1.0 / 256)
                continue;
            std::int64_t c = std::int64_t(std::floor(u)), r = std::int64_t(std::floor(v));
            std::uint8_t ink[4] = {0, 0, 0, 0};
            std::int32_t tolerance = 0;
            bool inside = c >= 0 && c < w && r >= 0 && r < h;
            if (inside && !expect(std::int32_t(c), std::int32_t(r), ink, &tolerance))
                ink[0] = ink[1] = ink[2] = ink[3] = 0;
            if (inside)
                ++*compared;
            const std::uint8_t* got = page.at(x, y);
            for (int k = 0; k < 4; ++k)
                if (std::abs(int(got[k]) - int(ink[k])) > tolerance) {
                    if (bad++ == 0) {
                        char text[160];
                        std::snprintf(text, sizeof text, "pixel %d,%d sample %lld,%lld: got %02x%02x%02x%02x want %02x%02x%02x%02x",
                                      x, y, (long long)c, (long long)r, got[0], got[1], got[2], got[3], ink[0], ink[1],
                                      ink[2], ink[3]);
                        *first = text;
                    }
                    break;
                }
        }
    return bad;
}

const char* kSetUp = "[1 0 0 1 0 0] setmatrix {pop 0} setundercolorremoval {pop 0} setblackgeneration\n";

struct GrayCase {
    std::int32_t bits;
    double sx, sy, degrees;
};

TEST(CopierPages, GrayImagesOfEveryDepth)
{
    // The last two reach far past the page: only their part on it is
    // outlined and rendered.
    const GrayCase cases[] = {{1, 5, 4, 0},      {2, 4, 4, 0},       {4, 3.5, 4.5, 0}, {8, 4, 4, 30},
                              {12, 4.5, 4, 0},   {8, -5, 4, 0},      {4, 0.5, 0.5, 0}, {8, 3000, 2500, 30},
                              {1, 1e5, 1e5, 0}};
    std::ostringstream job;
    job << kCalibrate;
    std::vector<std::vector<std::uint32_t>> values;
    std::vector<Placement> places;
    const std::int32_t w = 23, h = 17;
    for (const GrayCase& k : cases) {
        values.push_back(samples(w * h, k.bits, std::uint32_t(k.bits * 7 + int(k.sx * 10))));
        double scale = std::abs(k.sx) < 1 ? 1 : 1;
        (void)scale;
        // A sample wider than the page is centred on it.
        if (k.sx >= 1e4)
            places.emplace_back(k.sx, k.sy, k.degrees, 80 - k.sx / 2, 60 - k.sy / 2);
        else
            places.emplace_back(k.sx, k.sy, k.degrees, k.sx < 0 ? 130 : k.degrees ? 70 : 15, 15);
        job << kSetUp << w << " " << h << " " << k.bits << " " << places.back().ps() << " "
            << hex(pack(values.back(), w, h, k.bits)) << " image showpage\n";
    }
    std::vector<Page> pages = printJob("gray", job.str());
    ASSERT_EQ(pages.size(), 1 + std::size(cases));
    std::int32_t ox, oy;
    ASSERT_TRUE(origin(pages[0], &ox, &oy));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const GrayCase& k = cases[i];
        SCOPED_TRACE(k.bits);
        SCOPED_TRACE(i);
        std::int32_t compared;
        std::string first;
        std::int32_t bad = mismatches(
            pages[1 + i], ox, oy, places[i], w, h,
            [&](std::int32_t c, std::int32_t r, std::uint8_t ink[4], std::int32_t* tolerance) {
                std::uint32_t s = values[i][std::size_t(r * w + c)];
                double v = std::floor(double(s) * 255.0 / double((1u << k.bits) - 1) + 0.5);
                ink[3] = std::uint8_t(255 - int(v));
                *tolerance = k.bits == 12 ? 1 : 0;
                return true;
            },
            &compared, &first);
        EXPECT_EQ(bad, 0) << first;
        EXPECT_GT(compared, 30);
    }
}

TEST(CopierPages, ColourImagesInterleavedAndPlanar)
{
    const std::int32_t w = 19, h = 13;
    struct C {
        const char* what;
        std::int32_t comps;
        bool planar;
        double sx, sy, degrees;
    } cases[] = {
        {"RGB", 3, false, 4, 4, 0},      {"RGB rotated", 3, false, 4, 3.5, -25}, {"RGB reduced", 3, false, 0.5, 0.5, 0},
        {"RGB planar", 3, true, 3, 4, 0}, {"CMYK", 4, false, 4, 4, 0},          {"CMYK planar", 4, true, 5, 3, 0},
        {"CMYK rotated", 4, false, 3, 3, 90},
    };
    std::ostringstream job;
    job << kCalibrate;
    std::vector<std::vector<std::uint32_t>> values; // component-major
    std::vector<Placement> places;
    for (const C& k : cases) {
        std::vector<std::uint32_t> all = samples(w * h * k.comps, 8, std::uint32_t(k.comps * 31 + int(k.sx * 7)));
        values.push_back(all);
        places.emplace_back(k.sx, k.sy, k.degrees, k.degrees > 45 ? 100 : k.degrees ? 40 : 15, 15);
        job << kSetUp << w << " " << h << " 8 " << places.back().ps() << " ";
        if (k.planar) {
            for (std::int32_t j = 0; j < k.comps; ++j) {
                std::vector<std::uint32_t> plane(all.begin() + j * w * h, all.begin() + (j + 1) * w * h);
                job << hex(pack(plane, w, h, 8)) << " ";
            }
            job << "true " << k.comps << " colorimage showpage\n";
        } else {
            std::vector<std::uint32_t> inter;
            for (std::int32_t i = 0; i < w * h; ++i)
                for (std::int32_t j = 0; j < k.comps; ++j)
                    inter.push_back(all[std::size_t(j * w * h + i)]);
            job << hex(pack(inter, w * k.comps, h, 8)) << " false " << k.comps << " colorimage showpage\n";
        }
    }
    std::vector<Page> pages = printJob("colour", job.str());
    ASSERT_EQ(pages.size(), 1 + std::size(cases));
    std::int32_t ox, oy;
    ASSERT_TRUE(origin(pages[0], &ox, &oy));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const C& k = cases[i];
        SCOPED_TRACE(k.what);
        std::int32_t compared;
        std::string first;
        std::int32_t bad = mismatches(
            pages[1 + i], ox, oy, places[i], w, h,
            [&](std::int32_t c, std::int32_t r, std::uint8_t ink[4], std::int32_t*) {
                for (std::int32_t j = 0; j < k.comps; ++j) {
                    std::uint32_t s = values[i][std::size_t(j * w * h + r * w + c)];
                    // RGB without undercolour removal or black: each ink is
                    // the complement of its light.
                    ink[j] = std::uint8_t(k.comps == 3 ? 255 - s : s);
                }
                return true;
            },
            &compared, &first);
        EXPECT_EQ(bad, 0) << first;
        EXPECT_GT(compared, 30);
    }
}

TEST(CopierPages, MasksAndAType3Glyph)
{
    const std::int32_t w = 21, h = 15;
    std::vector<std::uint32_t> bits = samples(w * h, 1, 99);
    Placement place(4, 4, 0, 20, 20), turned(3, 3.5, 20, 60, 10);
    std::ostringstream job;
    job << kCalibrate;
    for (int polarity = 0; polarity < 2; ++polarity)
        job << kSetUp << "0.2 0.4 0.6 0.8 setcmykcolor " << w << " " << h << (polarity ? " true " : " false ")
            << place.ps() << " " << hex(pack(bits, w, h, 1)) << " imagemask showpage\n";
    job << kSetUp << "0 0 0 1 setcmykcolor " << w << " " << h << " true " << turned.ps() << " "
        << hex(pack(bits, w, h, 1)) << " imagemask showpage\n";
    // A Type 3 font whose one glyph is the mask, 21 x 15 units of its
    // character space; shown at 4 units a sample.
    job << "8 dict begin /FontType 3 def /FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 21 15] def\n"
           "/Encoding 256 array def 0 1 255 { Encoding exch /.notdef put } for Encoding 65 /m put\n"
           "/BuildChar { pop pop 21 0 0 0 21 15 setcachedevice 21 15 true [1 0 0 1 0 0] "
        << hex(pack(bits, w, h, 1))
        << " imagemask } def currentdict end /MaskFont exch definefont pop\n"
        << kSetUp << "0 0 0 1 setcmykcolor /MaskFont findfont 4 scalefont setfont 20 20 moveto (A) show showpage\n";
    std::vector<Page> pages = printJob("masks", job.str());
    ASSERT_EQ(pages.size(), 5u);
    std::int32_t ox, oy;
    ASSERT_TRUE(origin(pages[0], &ox, &oy));
    struct Check {
        const char* what;
        const Placement* place;
        std::uint32_t paintedBit;
        std::uint8_t ink[4];
        std::int32_t tolerance;
    } checks[] = {
        {"polarity false", &place, 0, {51, 102, 153, 204}, 1},
        {"polarity true", &place, 1, {51, 102, 153, 204}, 1},
        {"turned", &turned, 1, {0, 0, 0, 255}, 0},
    };
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        const Check& k = checks[i];
        SCOPED_TRACE(k.what);
        std::int32_t compared;
        std::string first;
        std::int32_t bad = mismatches(
            pages[1 + i], ox, oy, *k.place, w, h,
            [&](std::int32_t c, std::int32_t r, std::uint8_t ink[4], std::int32_t* tolerance) {
                *tolerance = k.tolerance;
                if (bits[std::size_t(r * w + c)] != k.paintedBit)
                    return false;
                std::copy(k.ink, k.ink + 4, ink);
                return true;
            },
            &compared, &first);
        EXPECT_EQ(bad, 0) << first;
        EXPECT_GT(compared, 30);
    }
    // The glyph: the mask drawn 4 units a sample from the pen at (20, 20),
    // its rows upward from the baseline as the font's matrix says.  The
    // glyph goes through the cache as a bitmap, so its edges may round
    // apart from the image's: only pixels whose point is well inside a
    // sample are compared.
    const Page& glyph = pages[4];
    std::int32_t bad = 0, compared = 0;
    for (std::int32_t y = 0; y < glyph.height; ++y)
        for (std::int32_t x = 0; x < glyph.width; ++x) {
            double u = (double(x - ox) + 0.5 - 20) / 4, v = (double(y - oy) + 0.5 - 20) / 4;
            double fu = u - std::floor(u), fv = v - std::floor(v);
            if (fu < 0.2 || fu > 0.8 || fv < 0.2 || fv > 0.8)
                continue;
            std::int64_t c = std::int64_t(std::floor(u)), r = std::int64_t(std::floor(v));
            bool inside = c >= 0 && c < w && r >= 0 && r < h;
            bool ink = inside && bits[std::size_t(r * w + c)] == 1;
            compared += inside;
            if ((glyph.at(x, y)[3] == 255) != ink)
                ++bad;
        }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(compared, 100);
}

} // namespace

namespace {

// The job's Interpolate reaches rendering: a gray image and an Indexed
// one, each drawn 8 units a sample, come out smoothed, the Indexed image in
// its base colours (red to blue: magenta stays full, cyan and yellow trade
// places); without Interpolate only the samples' own colours appear.
TEST(CopierPages, InterpolatedImagesAreSmoothedInTheirOwnColours)
{
    std::ostringstream job;
    for (const char* interpolate : {"true", "false"})
        job << kSetUp
            << "<< /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /ImageMatrix [0.125 0 0 0.125 0 0]"
               " /DataSource <00ff00ff ff00ff00> /Decode [0 1] /Interpolate "
            << interpolate << " >> image showpage\n"
            << kSetUp
            << "[/Indexed /DeviceRGB 1 <ff0000 0000ff>] setcolorspace"
               " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /ImageMatrix [0.125 0 0 0.125 0 0]"
               " /DataSource <00010001 01000100> /Decode [0 255] /Interpolate "
            << interpolate << " >> image showpage\n"
            << kSetUp
            << "[/Indexed /DeviceCMYK 1 <ff000000 0000ff00>] setcolorspace"
               " << /ImageType 1 /Width 4 /Height 2 /BitsPerComponent 8 /ImageMatrix [0.125 0 0 0.125 0 0]"
               " /DataSource <00010001 01000100> /Decode [0 255] /Interpolate "
            << interpolate << " >> image showpage\n";
    std::vector<Page> pages = printJob("interpolate", job.str());
    ASSERT_EQ(pages.size(), 6u);
    for (int smooth = 0; smooth < 2; ++smooth) {
        SCOPED_TRACE(smooth);
        const Page& gray = pages[smooth ? 0 : 3];
        std::int32_t between = 0;
        for (std::size_t i = 0; i < gray.cmyk.size(); i += 4) {
            std::uint8_t k = gray.cmyk[i + 3];
            between += k > 8 && k < 247;
        }
        EXPECT_EQ(between > 200, smooth == 1);
        // Red to blue keeps magenta full; cyan to yellow keeps it empty.
        for (int base = 0; base < 2; ++base) {
            const Page& indexed = pages[(smooth ? 1 : 4) + base];
            std::uint8_t magenta = base == 0 ? 255 : 0;
            std::int32_t offBlend = 0, pure = 0;
            between = 0;
            for (std::size_t i = 0; i < indexed.cmyk.size(); i += 4) {
                const std::uint8_t* p = &indexed.cmyk[i];
                if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
                    continue; // outside the image
                offBlend += p[1] != magenta || p[3] != 0 || std::abs(int(p[0]) + int(p[2]) - 255) > 2;
                pure += (p[0] == 0 && p[2] == 255) || (p[0] == 255 && p[2] == 0);
                between += p[0] > 8 && p[0] < 247;
            }
            EXPECT_EQ(offBlend, 0) << base;
            if (smooth) {
                EXPECT_GT(between, 200) << base;
            } else {
                EXPECT_EQ(between, 0) << base;
                EXPECT_GT(pure, 200) << base;
            }
        }
    }
}

} // namespace
} // namespace copierPagesTest
