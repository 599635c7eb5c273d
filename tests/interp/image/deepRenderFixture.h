// Devices of 1 to 32 bits a pixel for the multi-bit renderers, images of
// one to four components in either layout, four screens, and the oracle:
// device pixel (x, y) is the point (x + 0.49, y + 0.49) mapped through
// the inverse image matrix to its sample; what the pixel must hold is
// worked out from that sample by the case.  Pixels whose point lies within
// 1/256 of a sample boundary may go either way and are not compared;
// pixels outside the clip or the samples must keep the band's fill.
#pragma once

#include <functional>
#include <vector>

#include "renderFixture.h"

// Scratch buffers of a CMYK device with words (all four sets).
class DeepRenderTest : public RenderTest {
protected:
    void SetUp() override
    {
        RenderTest::SetUp();
        std::int32_t params[17] = {32, 4};
        ASSERT_EQ(imageScratchAlloc(params, 0), 1);
    }
};

// Screens 1 to 4 of one set, each its own tile of bytes 1..255.
struct FourScreen {
    std::vector<std::uint8_t> t[4];
    std::int32_t w[4], h[4];
    ScreenSet* set = nullptr;

    explicit FourScreen(std::uint32_t seed)
    {
        ScreenDescription d[4]{};
        for (int c = 0; c < 4; ++c) {
            w[c] = 5 + 2 * c;
            h[c] = 7 - c;
            for (std::int32_t i = 0; i < w[c] * h[c]; ++i) {
                seed = seed * 1103515245u + 12345u;
                t[c].push_back(std::uint8_t(1 + (seed >> 16) % 255));
            }
            d[c].component = std::uint16_t(c + 1);
            d[c].colorantKey = std::uint32_t(101 + c);
            d[c].width = w[c];
            d[c].height = h[c];
            d[c].source = reinterpret_cast<std::intptr_t>(t[c].data());
        }
        set = screenSetPrepare(d, 4, 5, 4000, nullptr);
    }
    // Threshold of screen n (1 to 4) at a device point less the phase.
    std::int32_t threshold(std::int32_t n, std::int32_t x, std::int32_t y) const
    {
        int c = n - 1;
        std::int32_t cx = ((x % w[c]) + w[c]) % w[c], cy = ((y % h[c]) + h[c]) % h[c];
        return t[c][std::size_t(cy * w[c] + cx)];
    }
};

// A band of `depth`-bit pixels, filled with a byte pattern so that pixels
// left alone can be told.
struct DeepBand {
    std::int32_t width, height, depth, strideWords;
    std::vector<std::uint32_t> words;
    std::int32_t begins = 0, ends = 0;
    DeepBand(std::int32_t w, std::int32_t h, std::int32_t d) : width(w), height(h), depth(d)
    {
        strideWords = (w * d + 31) / 32;
        words.assign(std::size_t(strideWords) * std::size_t(h), rasterOrder(0xA55AC33Cu));
    }
    std::uint32_t pixel(std::int32_t x, std::int32_t y) const
    {
        std::int64_t bit = std::int64_t(x) * depth;
        std::uint32_t word = rasterLoad(&words[std::size_t(y * strideWords + (bit >> 5))]);
        if (depth == 32)
            return word;
        return (word >> (32 - (bit & 31) - depth)) & ((1u << depth) - 1);
    }
    std::uint32_t fill(std::int32_t x) const
    {
        std::int64_t bit = std::int64_t(x) * depth;
        std::uint32_t word = 0xA55AC33Cu;
        if (depth == 32)
            return word;
        return (word >> (32 - (bit & 31) - depth)) & ((1u << depth) - 1);
    }
    static std::uint32_t* scanline(void* band, std::int32_t y, std::int32_t, std::int32_t)
    {
        auto* b = static_cast<DeepBand*>(band);
        return b->words.data() + std::size_t(y) * std::size_t(b->strideWords);
    }
    static void begin(void* band) { static_cast<DeepBand*>(band)->begins += 1; }
    static std::int32_t end(void* band) { return static_cast<DeepBand*>(band)->ends += 1; }
};
inline const ImageBandProcs deepBandProcs = {DeepBand::scanline, DeepBand::scanline, DeepBand::begin, DeepBand::end};

// An image of 1 to 4 components, interleaved or planar.
struct ColourImage {
    std::int32_t width, rows, bits, comps;
    bool interleaved;
    std::vector<std::uint32_t> values[4]; // per component, row by row
    std::vector<std::uint8_t> planes[4];
    std::int32_t rowBytes = 0;
    float matrix[6] = {1, 0, 0, 1, 0, 0};
    float decode[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    ImageSampleRecord src{};
    ImageOpRecord op{};
    ImageRenderContext ctx{};
    DeviceImageRecord device{};
    TestImage placer{1, 1, 8, 1};

    ColourImage(std::int32_t w, std::int32_t h, std::int32_t b, std::int32_t n, bool inter, std::uint32_t seed,
                std::int32_t space)
        : width(w), rows(h), bits(b), comps(n), interleaved(inter)
    {
        std::uint32_t max = (1u << b) - 1;
        for (std::int32_t c = 0; c < n; ++c)
            for (std::int32_t i = 0; i < w * h; ++i) {
                seed = seed * 1664525u + 1013904223u;
                std::uint32_t v = (seed >> 8) % (max + 1);
                // Some extremes, so the ends of the ranges are drawn.
                if ((seed >> 4) % 7 == 0)
                    v = (seed >> 3) & 1 ? max : 0;
                values[c].push_back(v);
            }
        if (inter) {
            std::vector<std::uint32_t> all;
            for (std::int32_t i = 0; i < w * h; ++i)
                for (std::int32_t c = 0; c < n; ++c)
                    all.push_back(values[c][std::size_t(i)]);
            planes[0] = packSamples(all, w * n, h, b, &rowBytes);
        } else {
            for (std::int32_t c = 0; c < n; ++c)
                planes[c] = packSamples(values[c], w, h, b, &rowBytes);
        }
        for (std::int32_t c = 0; c < (inter ? 1 : n); ++c)
            src.rows[c] = planes[c].data();
        src.components = n;
        static std::uint32_t serial = 100000;
        src.sourceId = ++serial;
        src.rowBytes = rowBytes;
        src.rowCount = h;
        src.width = w;
        src.bits = b;
        src.space = space;
        if (inter && n > 1)
            src.flags |= kSrcInterleaved;
        op.matrix = matrix;
        op.xMax = w;
        op.yMax = h;
        op.source = &src;
    }
    void place(float sx, float sy, float degrees, float tx, float ty)
    {
        placer.place(sx, sy, degrees, tx, ty);
        for (int i = 0; i < 6; ++i)
            matrix[i] = placer.matrix[i];
    }
    void withDecode(std::initializer_list<float> pairs)
    {
        std::int32_t i = 0;
        for (float f : pairs)
            decode[i++] = f;
        src.decode = decode;
    }
    ImageRenderContext* context(DeepBand* band, ScreenSet* screens)
    {
        ctx = ImageRenderContext{};
        ctx.op = &op;
        ctx.band = &deepBandProcs;
        ctx.bandHandle = band;
        ctx.bitsPerPixel = band->depth;
        ctx.screens = screens;
        ctx.device = &device;
        return &ctx;
    }
};

// The sample a device pixel's point falls in; false near a boundary.
inline bool oracleSample(const float* m, std::int32_t x, std::int32_t y, std::int64_t* c, std::int64_t* r, bool* near)
{
    double px = double(x) + 0.49, py = double(y) + 0.49;
    double u = m[0] * px + m[2] * py + m[4], v = m[1] * px + m[3] * py + m[5];
    double fu = u - std::floor(u), fv = v - std::floor(v);
    *near = fu < 1.0 / 256 || fu > 1 - 1.0 / 256 || fv < 1.0 / 256 || fv > 1 - 1.0 / 256;
    *c = std::int64_t(std::floor(u));
    *r = std::int64_t(std::floor(v));
    return true;
}

// The level rule: the darker of the two levels around v (0..255) where the
// threshold lies above the fraction, the lighter one elsewhere.
inline std::uint32_t oracleLevel(const ImageLevels& l, std::int32_t v, std::int32_t threshold)
{
    std::int32_t q = v * (l.count - 1);
    std::uint32_t dark = std::uint32_t(l.base) + std::uint32_t(l.count - 1 - q / 255) * std::uint32_t(l.step);
    return (q % 255) < threshold ? dark : dark - std::uint32_t(l.step);
}

// Compares every band pixel with expect(x, y, sample column, sample row)
// inside the covered pixels and the held samples; others keep the fill.
inline std::int32_t deepMismatches(const ColourImage& im, const DeepBand& band,
                                   const std::function<bool(std::int32_t, std::int32_t)>& covered,
                                   const std::function<std::uint32_t(std::int32_t, std::int32_t, std::int32_t,
                                                                     std::int32_t)>& expect,
                                   std::int32_t* compared = nullptr)
{
    std::int32_t bad = 0, seen = 0;
    for (std::int32_t y = 0; y < band.height; ++y)
        for (std::int32_t x = 0; x < band.width; ++x) {
            std::int64_t c, r;
            bool near;
            oracleSample(im.matrix, x, y, &c, &r, &near);
            bool held = c >= im.op.xMin && c < im.op.xMax && r >= im.op.yMin && r < im.op.yMax;
            std::uint32_t got = band.pixel(x, y);
            if (near)
                continue;
            if (!covered(x, y) || !held) {
                if (got != band.fill(x))
                    ++bad;
                continue;
            }
            ++seen;
            if (got != expect(x, y, std::int32_t(c), std::int32_t(r)))
                ++bad;
        }
    if (compared)
        *compared = seen;
    return bad;
}

// A trapezoid whose left edge slants: rows [y0, y1), from x0 to x1 on the
// first row and x0 + slant to x1 on the last.
inline Trapezoid slantTrap(std::int16_t x0, std::int16_t x1, std::int16_t y0, std::int16_t y1, std::int16_t slant)
{
    Trapezoid t = rectTrap(x0, x1, y0, y1);
    t.left.last = std::int16_t(x0 + slant);
    t.left.slope = (std::int32_t(slant) << 16) / (y1 - y0 - 1);
    t.left.x = (std::int32_t(x0) << 16) + t.left.slope;
    return t;
}
inline bool inSlant(const Trapezoid& t, std::int32_t x, std::int32_t y)
{
    if (y < t.y0 || y >= t.y1)
        return false;
    std::int32_t r = y - t.y0, n = t.y1 - t.y0;
    std::int32_t L = r == 0 ? t.left.first : r == n - 1 ? t.left.last : std::int32_t((std::int64_t(t.left.x) + std::int64_t(r - 1) * t.left.slope) >> 16);
    return x >= L && x < t.right.first;
}

// A run table of two spans a row over rows [y0, y1).
struct TwoSpans {
    std::vector<std::int16_t> data;
    RunTable table{};
    TwoSpans(std::int16_t y0, std::int16_t y1)
    {
        for (std::int16_t y = y0; y < y1; ++y) {
            data.insert(data.end(), {2, std::int16_t(1 + y % 3), std::int16_t(20 + y % 5), 27, std::int16_t(61 - y % 4)});
        }
        table.box = Box16{1, 61, y0, y1};
        table.data = data.data();
    }
    bool covers(std::int32_t x, std::int32_t y) const
    {
        if (y < table.box.y0 || y >= table.box.y1)
            return false;
        return (x >= 1 + y % 3 && x < 20 + y % 5) || (x >= 27 && x < 61 - y % 4);
    }
};

// The clips of the cases: a trapezoid with a slanting edge, or a run table
// of two spans a row.
struct SpanClip {
    bool runs;
    Trapezoid trap;
    TwoSpans spans{2, 46};
    explicit SpanClip(bool r) : runs(r), trap(slantTrap(0, 63, 1, 47, 9)) {}
    bool covers(std::int32_t x, std::int32_t y) const { return runs ? spans.covers(x, y) : inSlant(trap, x, y); }
    std::int32_t draw(ImageRenderer r, ImageRenderContext* ctx) const
    {
        return runs ? r(1, nullptr, &spans.table, ctx) : r(1, &trap, nullptr, ctx);
    }
};

// The gray value id 9 gives a colour pixel (8-bit components).
inline std::int32_t grayOfRgb(std::int32_t r, std::int32_t g, std::int32_t b)
{
    return std::int32_t(std::min<std::int64_t>(255, (5033165LL * r + 9898557LL * g + 1845494LL * b + 0x800000) >> 24));
}
inline std::int32_t grayOfCmyk(std::int32_t c, std::int32_t m, std::int32_t y, std::int32_t k)
{
    return std::clamp<std::int32_t>(255 - k - std::int32_t((5033165LL * c + 9898557LL * m + 1845494LL * y + 0x800000) >> 24), 0, 255);
}

inline std::int32_t widen(std::uint32_t v, std::int32_t bits)
{
    switch (bits) {
    case 1: return v ? 255 : 0;
    case 2: return std::int32_t(v * 85);
    case 4: return std::int32_t(v * 17);
    case 12: return std::int32_t(v >> 4);
    default: return std::int32_t(v);
    }
}

// Whether a mask of one-bit samples paints device pixel (x, y): its sample
// lies inside and its bit is the one the polarity paints.
inline bool maskPaints(const ColourImage& im, std::int32_t x, std::int32_t y, std::uint32_t paintedBit)
{
    std::int64_t c, r;
    bool near;
    oracleSample(im.matrix, x, y, &c, &r, &near);
    return c >= 0 && c < im.width && r >= 0 && r < im.rows && im.values[0][std::size_t(r * im.width + c)] == paintedBit;
}

// Whether a pixel is drawn at all: inside the clip and, for a mask, at a
// sample whose bit the polarity paints (a mask leaves the others alone).
inline bool pixelDrawn(const SpanClip& clip, const ColourImage& im, bool mask, std::uint32_t polarity, std::int32_t x,
                       std::int32_t y)
{
    return clip.covers(x, y) && (!mask || maskPaints(im, x, y, polarity));
}
