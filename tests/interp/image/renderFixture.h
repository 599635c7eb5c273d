// Images rendered onto synthetic 1-bit devices over band memory with real
// screens, and the one oracle the renderers answer to: device pixel (x, y)
// of the band is the device point (x + 0.49, y + 0.49) (after the band and
// device origins), mapped through the inverse image matrix to its sample;
// the sample, converted to a gray value, sets the pixel exactly where it
// lies below the screen's threshold.  Pixels whose sample point lies within
// 1/256 of a sample boundary may go either way and are not compared.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "imageFixture.h"
#include "interp/colour/screenStore.h"
#include "interp/exec/monitor.h"
#include "interp/params/param.h"
#include "support/kernelFixture.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/arith/matrix.h"
#include "interp/device/displayListItems.h"
#include "interp/device/rasterWords.h"
#include "interp/image/imageMark.h"

// A fresh interpreter memory under the kernel (screens are built under
// the interpreter monitor), with the scratch buffers of a 1-bit gray device
// and an empty lookup cache.
class RenderTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        imageScratchReset();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(std::int64_t(512) * kPageSize)), nullptr);
        pagesNoteInitContext();
        // The screen machinery of this memory: records, tiles and pixel
        // tables made afresh, with a storage area for the tiles.
        paramRegistryReset();
        screenStoreInit();
        screenStorageResize(2000000);
        rendererLookupCache() = RendererLookupCache{};
        std::int32_t params[17] = {1, 0};
        ASSERT_EQ(imageScratchAlloc(params, 0), 1);
    }
    void TearDown() override
    {
        imagePieceAllocSet(nullptr, nullptr);
        imageScratchReset();
        KernelTest::TearDown();
    }
};

// A threshold tile of w x h bytes 1..255 from a seed.
struct TestScreen {
    std::int32_t w, h;
    std::vector<std::uint8_t> t;
    ScreenSet* set = nullptr;

    TestScreen(std::int32_t width, std::int32_t height, std::uint32_t seed) : w(width), h(height)
    {
        for (std::int32_t i = 0; i < w * h; ++i) {
            seed = seed * 1103515245u + 12345u;
            t.push_back(std::uint8_t(1 + (seed >> 16) % 255));
        }
        ScreenDescription d{};
        d.component = 4;
        d.colorantKey = 104;
        d.width = w;
        d.height = h;
        d.source = reinterpret_cast<std::intptr_t>(t.data());
        set = screenSetPrepare(&d, 1, 5, 4000, nullptr);
    }
    std::int32_t threshold(std::int32_t x, std::int32_t y) const
    {
        std::int32_t c = ((x % w) + w) % w, r = ((y % h) + h) % h;
        return t[std::size_t(r * w + c)];
    }
};

// A band of 1-bit rows.
struct TestBand {
    std::int32_t width, height, strideWords;
    std::vector<std::uint32_t> words;
    TestBand(std::int32_t w, std::int32_t h) : width(w), height(h), strideWords((w + 31) / 32)
    {
        words.assign(std::size_t(strideWords) * std::size_t(h), 0);
    }
    bool bit(std::int32_t x, std::int32_t y) const
    {
        std::uint32_t word = rasterLoad(&words[std::size_t(y * strideWords + (x >> 5))]);
        return (word >> (31 - (x & 31))) & 1;
    }
    static std::uint32_t* scanline(void* band, std::int32_t y, std::int32_t, std::int32_t)
    {
        auto* b = static_cast<TestBand*>(band);
        return b->words.data() + std::size_t(y) * std::size_t(b->strideWords);
    }
    static void begin(void* band) { static_cast<TestBand*>(band)->begins += 1; }
    static std::int32_t end(void* band) { return static_cast<TestBand*>(band)->ends += 1; }
    std::int32_t begins = 0, ends = 0;
};

inline const ImageBandProcs testBandProcs = {TestBand::scanline, TestBand::scanline, TestBand::begin, TestBand::end};

// Packs sample values of `bits` bits into rows (12-bit: two samples in
// three bytes).
inline std::vector<std::uint8_t> packSamples(const std::vector<std::uint32_t>& values, std::int32_t width,
                                             std::int32_t rows, std::int32_t bits, std::int32_t* rowBytes)
{
    *rowBytes = (width * bits + 7) / 8;
    std::vector<std::uint8_t> out(std::size_t(*rowBytes) * std::size_t(rows), 0);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < width; ++c) {
            std::uint32_t v = values[std::size_t(r * width + c)];
            std::int64_t bit = std::int64_t(c) * bits;
            for (std::int32_t b = 0; b < bits; ++b)
                if ((v >> (bits - 1 - b)) & 1) {
                    std::int64_t at = bit + b;
                    out[std::size_t(r * *rowBytes + (at >> 3))] |= std::uint8_t(0x80 >> (at & 7));
                }
        }
    return out;
}

// One gray image ready for a renderer or ImageMark: samples, records and
// a context over a band.
struct TestImage {
    std::int32_t width, rows, bits;
    std::vector<std::uint32_t> values;
    std::vector<std::uint8_t> data;
    std::int32_t rowBytes = 0;
    float matrix[6] = {1, 0, 0, 1, 0, 0}; // device to sample
    float decode[2] = {0, 1};
    ImageSampleRecord src{};
    ImageOpRecord op{};
    ImageRenderContext ctx{};
    DeviceImageRecord device{};

    TestImage(std::int32_t w, std::int32_t h, std::int32_t b, std::uint32_t seed) : width(w), rows(h), bits(b)
    {
        std::uint32_t max = (1u << b) - 1;
        for (std::int32_t i = 0; i < w * h; ++i) {
            seed = seed * 1664525u + 1013904223u;
            values.push_back((seed >> 8) % (max + 1));
        }
        data = packSamples(values, w, h, b, &rowBytes);
        src.rows[0] = data.data();
        src.components = 1;
        static std::uint32_t serial = 0;
        src.sourceId = ++serial; // every image its own table
        src.rowBytes = rowBytes;
        src.rowCount = h;
        src.width = w;
        src.bits = b;
        src.space = kSpaceGray;
        op.matrix = matrix;
        op.xMin = 0;
        op.xMax = w;
        op.yMin = 0;
        op.yMax = h;
        op.source = &src;
        std::int32_t params[17] = {1, 0};
        params[14] = 1;
        imageDeviceParamsSet(params, 0, 0, kTableDefault, &device);
    }

    // The inverse of: sample (u, v) -> device (sx u + tx, sy v + ty)
    // rotated by `degrees` about the origin first.
    void place(float sx, float sy, float degrees, float tx, float ty)
    {
        double r = degrees * 3.14159265358979323846 / 180.0;
        double c = std::cos(r), s = std::sin(r);
        // forward: x = sx u c - sy v s + tx, y = sx u s + sy v c + ty
        double a = sx * c, b = sx * s, cc = -sy * s, d = sy * c;
        double det = a * d - b * cc;
        double ia = d / det, ib = -b / det, ic = -cc / det, id = a / det;
        matrix[0] = float(ia);
        matrix[1] = float(ib);
        matrix[2] = float(ic);
        matrix[3] = float(id);
        matrix[4] = float(-(tx * ia + ty * ic));
        matrix[5] = float(-(tx * ib + ty * id));
    }

    void withDecode(float d0, float d1)
    {
        decode[0] = d0;
        decode[1] = d1;
        src.decode = decode;
    }

    ImageRenderContext* context(TestBand* band, ScreenSet* screens)
    {
        ctx = ImageRenderContext{};
        ctx.op = &op;
        ctx.band = &testBandProcs;
        ctx.bandHandle = band;
        for (auto& l : ctx.levels)
            l = ImageLevels{0, 2, 1};
        ctx.bitsPerPixel = 1;
        ctx.screens = screens;
        ctx.device = &device;
        return &ctx;
    }

    // The display list's record of these samples, with the image's serial.
    ImageSampleSource listSource(std::int32_t serial) const
    {
        ImageSampleSource source{};
        source.components = 1;
        source.bitsPerSample = std::uint8_t(bits);
        source.rowBytes = rowBytes;
        source.rows = rows;
        source.width = width;
        source.renderWord = serial;
        source.sourceId = kFamilyGray;
        source.planes[0] = data.data();
        return source;
    }
    Matrix itemMatrix() const { return Matrix{matrix[0], matrix[1], matrix[2], matrix[3], matrix[4], matrix[5]}; }

    // The gray value the oracle gives a sample: through `valueOf` when
    // the image converts through a lookup procedure.
    std::function<std::int32_t(std::uint32_t)> valueOf;
    std::int32_t gray(std::uint32_t sample) const
    {
        if (valueOf)
            return valueOf(sample);
        double max = double((1u << bits) - 1);
        double x = double(sample) / max;
        if (src.decode)
            x = decode[0] + x * (double(decode[1]) - decode[0]);
        double v = std::floor(x * 255.0 + 0.5);
        return v < 0 ? 0 : v > 255 ? 255 : std::int32_t(v);
    }
};

// Compares every band pixel inside `covered` with the oracle; pixels
// outside must stay clear.  Answers the number of differing pixels.
inline std::int32_t oracleMismatches(const TestImage& im, const TestBand& band, const TestScreen& screen,
                                     const std::function<bool(std::int32_t, std::int32_t)>& covered,
                                     std::int32_t bandX = 0, std::int32_t bandY = 0, std::int32_t devX = 0,
                                     std::int32_t devY = 0, std::int32_t* compared = nullptr)
{
    std::int32_t bad = 0, seen = 0;
    const float* m = im.matrix;
    for (std::int32_t y = 0; y < band.height; ++y)
        for (std::int32_t x = 0; x < band.width; ++x) {
            bool b = band.bit(x, y);
            double px = double(x - bandX + devX) + 0.49, py = double(y - bandY + devY) + 0.49;
            double u = m[0] * px + m[2] * py + m[4], v = m[1] * px + m[3] * py + m[5];
            double fu = u - std::floor(u), fv = v - std::floor(v);
            bool near = fu < 1.0 / 256 || fu > 1 - 1.0 / 256 || fv < 1.0 / 256 || fv > 1 - 1.0 / 256;
            std::int64_t c = std::int64_t(std::floor(u)), r = std::int64_t(std::floor(v));
            bool held = c >= im.op.xMin && c < im.op.xMax && r >= im.op.yMin && r < im.op.yMax;
            if (!covered(x, y) || !held) {
                if (b && !near)
                    ++bad;
                continue;
            }
            if (near)
                continue;
            ++seen;
            std::int32_t value = im.gray(im.values[std::size_t(r * im.width + c)]);
            bool expect = value < screen.threshold(x - im.ctx.phaseX, y - im.ctx.phaseY);
            if (b != expect)
                ++bad;
        }
    if (compared)
        *compared = seen;
    return bad;
}

// A trapezoid with vertical edges: rows [y0, y1), columns [x0, x1).
inline Trapezoid rectTrap(std::int16_t x0, std::int16_t x1, std::int16_t y0, std::int16_t y1)
{
    Trapezoid t{};
    t.y0 = y0;
    t.y1 = y1;
    t.left = TrapEdge{x0, x0, std::int32_t(x0) << 16, 0};
    t.right = TrapEdge{x1, x1, std::int32_t(x1) << 16, 0};
    return t;
}
