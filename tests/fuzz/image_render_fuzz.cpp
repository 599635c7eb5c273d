// Gray images through the image mark entry onto a 1-bit band, over hostile
// matrices, depths, sizes, decodes, smoothing and region memory: a 32-byte
// header gives the depth and options, the width and rows (up to 64), the
// six floats of the inverse matrix (any bits: not a number, infinite,
// huge), the trapezoid (its rows and edge columns inside the band, as the
// marking side clips them), the decode pair and the largest region block;
// the rest is the sample data.  Each input must end in a picture or a
// PostScript error, with no bit set outside the trapezoid's rows and
// columns.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzInterpreter.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/memory/heap.h"
#include "interp/device/rasterWords.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/bilevelGray.h"
#include "tests/support/wordBand.h"

namespace {

constexpr std::int32_t kBandWidth = 128, kBandRows = 64, kStride = kBandWidth / 32;

fuzz::BootedInterpreter interpreter;
ScreenSet* screens = nullptr;
std::int64_t largestBlock = -1;

void* regionRequest(std::uint32_t bytes)
{
    if (largestBlock >= 0 && std::int64_t(bytes) > largestBlock)
        return nullptr;
    return memAlloc(bytes);
}

float floatAt(const std::uint8_t* p)
{
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    interpreter.boot();
    static std::uint8_t tile[7 * 5];
    for (std::size_t i = 0; i < sizeof tile; ++i)
        tile[i] = std::uint8_t(1 + (i * 73) % 255);
    ScreenDescription d{};
    d.component = 4;
    d.colorantKey = 4;
    d.width = 7;
    d.height = 5;
    d.source = reinterpret_cast<std::intptr_t>(tile);
    screens = screenSetPrepare(&d, 1, 5, 0, nullptr);
    std::int32_t params[17] = {1, 0};
    fuzz::check(screens && imageScratchAlloc(params, 0), "no screen or scratch buffers");
    imagePieceAllocSet(regionRequest, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 32 || size > 20000)
        return 0;
    static const std::int32_t depths[4] = {2, 4, 8, 12};
    std::int32_t bits = depths[data[0] & 3];
    bool interpolate = data[0] & 0x04, decode = data[0] & 0x08, direct = data[0] & 0x10, inverted = data[0] & 0x20;
    std::int32_t width = 1 + data[1] % 64, rows = 1 + data[2] % 64;
    float matrix[6];
    for (int i = 0; i < 6; ++i)
        matrix[i] = floatAt(data + 3 + 4 * i);
    std::int16_t y0 = std::int16_t(data[27] % kBandRows), y1 = std::int16_t(y0 + 1 + data[28] % (kBandRows - y0));
    std::int16_t l0 = std::int16_t(data[29] % kBandWidth), l1 = std::int16_t(data[30] % kBandWidth);
    std::int16_t r0 = std::int16_t(l0 + (data[31] % (kBandWidth - l0 + 1)));
    std::int16_t r1 = std::int16_t(std::max<std::int32_t>(l1, kBandWidth - data[31] % 16));
    float pair[2] = {float(data[1]) / 64.0f - 1.0f, float(data[2]) / 32.0f};
    largestBlock = (data[0] & 0xC0) == 0xC0 ? -1 : std::int64_t(data[0] >> 6) * 3000;

    std::int32_t rowBytes = (width * bits + 7) / 8;
    std::vector<std::uint8_t> samples(std::size_t(rowBytes) * std::size_t(rows), 0);
    std::memcpy(samples.data(), data + 32, std::min(samples.size(), size - 32));

    ImageSampleRecord src{};
    src.rows[0] = samples.data();
    ImageOpRecord op{};
    // Source id 0: the table is built afresh for every input.
    heldImageRecords(src, op, matrix, width, rows, bits, 1, rowBytes, kSpaceGray, 0);
    src.flags = std::uint16_t((interpolate ? kSrcInterpolate : 0) | (inverted ? kSrcInverted : 0));
    src.decode = decode ? pair : nullptr;
    DeviceImageRecord device;
    std::int32_t params[17] = {1, 0};
    params[14] = 1;
    imageDeviceParamsSet(params, 0, 0, kTableDefault, &device);
    WordBand band(kBandWidth, kBandRows, 1);
    ImageRenderContext ctx{};
    ctx.op = &op;
    ctx.band = &wordBandProcs;
    ctx.bandHandle = &band;
    for (auto& l : ctx.levels)
        l = ImageLevels{0, 2, 1};
    ctx.bitsPerPixel = 1;
    ctx.screens = screens;
    ctx.phaseX = data[3];
    ctx.phaseY = -std::int32_t(data[4]);
    ctx.device = &device;
    rendererLookupCache() = RendererLookupCache{};

    Trapezoid t{};
    t.y0 = y0;
    t.y1 = y1;
    std::int32_t steps = y1 - y0 > 1 ? y1 - y0 - 1 : 1;
    std::int32_t ls = ((l1 - l0) << 16) / steps, rs = ((r1 - r0) << 16) / steps;
    t.left = TrapEdge{l0, l1, (std::int32_t(l0) << 16) + ls, ls};
    t.right = TrapEdge{r0, r1, (std::int32_t(r0) << 16) + rs, rs};
    ErrorFrame frame;
    frame.protect([&] {
        if (direct)
            imageRenderGrayNToBilevel(1, &t, nullptr, &ctx);
        else
            ImageMark(1, &t, nullptr, &ctx);
    });
    fuzz::check(src.width == width && src.rowCount == rows && src.rows[0] == samples.data() && src.bits == bits,
                "the source is not put back");
    std::int32_t left = std::min(l0, l1), right = std::max(r0, r1);
    for (std::int32_t y = 0; y < kBandRows; ++y)
        for (std::int32_t x = 0; x < kBandWidth; ++x) {
            std::uint32_t word = rasterLoad(&band.words[std::size_t(y * kStride + (x >> 5))]);
            if ((word >> (31 - (x & 31))) & 1)
                fuzz::check(y >= y0 && y < y1 && x >= left && x < right, "a bit outside the trapezoid");
        }
    return 0;
}
