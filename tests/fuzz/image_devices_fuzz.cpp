// Images of every depth, layout and colour space through the renderers of
// every device kind (multi-bit gray, three and four components, contone
// CMYK, one-bit colour and separations, masks, render memory, run arrays
// are left to their own band), over hostile matrices: a 32-byte header
// picks the member, the device depth, the source (bits, components,
// layout, space, mask and polarity), the width and rows (up to 48), the six
// floats of the inverse matrix (any bits) and the trapezoid; the rest is
// the sample data.  Each input must end in a picture or a PostScript
// error, with no pixel changed outside the trapezoid's rows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzzInterpreter.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/image/imageMark.h"
#include "interp/image/imageScratch.h"
#include "interp/image/renderers/bilevelColour.h"
#include "interp/image/renderers/bilevelGray.h"
#include "interp/image/renderers/fourComponent.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/renderMemory.h"
#include "interp/image/renderers/threeComponent.h"
#include "interp/image/renderers/twoColour.h"
#include "tests/support/wordBand.h"

namespace {

// Drives one image renderer per input and compares the device band before and after the call. The
// initialiser boots the interpreter once and builds the four screens and scratch buffers that
// later inputs share. Each input then goes through the same path: header bytes pick a row of the
// member table and shape the source, the remaining bytes fill the sample planes, and the records,
// render context and trapezoid are set up around them. The renderer runs inside an error frame, so
// a PostScript error counts as a normal end, and the checks afterwards hold in both cases.
constexpr std::int32_t kBandWidth = 96, kBandRows = 48;

fuzz::BootedInterpreter interpreter;
ScreenSet* screens = nullptr;

// Copies the bytes because the header offsets are not aligned for a float; any bit pattern passes
// through, including NaN and infinity.
float floatAt(const std::uint8_t* p)
{
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// The members and what each takes: bits allowed (a mask of 1, 2, 4, 8,
// 12 as bits 0 to 4), components (0: any of 1, 3, 4), colour space
// (0: by components), the device depth (0: any of 1 to 32) and whether it
// draws masks.
struct Member {
    ImageRenderer renderer;
    std::uint8_t bitsMask;
    std::int32_t components;
    std::int32_t depth;
    bool mask;
};
// The first input byte picks an entry modulo the table's length, so adding or moving entries
// changes which renderer a stored input reaches. As an example of the masks, 0x1E allows 2, 4, 8
// and 12 bits but not 1.
const Member members[] = {
    {imageRenderBitToBilevel, 0x01, 1, 1, true},
    {imageRenderGray8ToBilevelReversed, 0x08, 1, 1, false},
    {imageRenderGrayNToBilevelReversed, 0x1E, 1, 1, false},
    {imageRenderColourToBilevel, 0x1F, 0, 1, false},
    {imageRenderBitToMultilevel, 0x01, 1, 0, true},
    {imageRenderGray8ToMultilevel, 0x08, 1, 0, false},
    {imageRenderGrayNToMultilevel, 0x1E, 1, 0, false},
    {imageRenderColourToMultilevel, 0x1F, 0, 0, false},
    {imageRenderSeparationToMultilevel, 0x1F, 0, 0, false},
    {imageRenderGray8ToRgbMapped, 0x08, 1, 0, false},
    {imageRenderGeneralToRgb, 0x1F, 0, 0, false},
    {imageRenderGray8ToCmyk, 0x08, 1, 0, false},
    {imageRenderGeneralToCmyk, 0x1F, 0, 0, false},
    {imageRenderGeneralToCmyk32, 0x1F, 0, 32, false},
    {imageRenderBitToBilevelBuffered, 0x01, 1, 1, true},
    {imageRenderGray8ToBilevelBuffered, 0x08, 1, 1, false},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    interpreter.boot();
    // Static, so the addresses stored in the descriptions stay valid after this function returns.
    static std::uint8_t tiles[4][5 * 7];
    ScreenDescription d[4]{};
    for (int c = 0; c < 4; ++c) {
        // Tile values run from 1 to 255, so no cell is zero.
        for (std::size_t i = 0; i < sizeof tiles[c]; ++i)
            tiles[c][i] = std::uint8_t(1 + (i * (73 + 2 * c)) % 255);
        d[c].component = std::uint16_t(c + 1);
        d[c].colorantKey = std::uint32_t(c + 1);
        d[c].width = 5 + c;
        d[c].height = 7 - c;
        d[c].source = reinterpret_cast<std::intptr_t>(tiles[c]);
    }
    screens = screenSetPrepare(d, 4, 5, 0, nullptr);
    std::int32_t params[17] = {32, 4};
    fuzz::check(screens && imageScratchAlloc(params, 0), "no screens or scratch buffers");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The header is read up to data[31], so a shorter input cannot be decoded.
    if (size < 32 || size > 20000)
        return 0;
    const Member& m = members[data[0] % (sizeof members / sizeof members[0])];
    static const std::int32_t depths[6] = {1, 2, 4, 8, 16, 32};
    std::int32_t depth = m.depth ? m.depth : depths[data[1] % 6];
    static const std::int32_t allBits[5] = {1, 2, 4, 8, 12};
    std::int32_t bits = 8;
    // Searches onward from the chosen depth, wrapping round, to the first one the member allows.
    // With mask 0x1E and a start of 0, 1 bit is refused and 2 bits is taken. Five tries cover all
    // the depths.
    for (int tries = 0, i = data[1] >> 3; tries < 5; ++tries, ++i)
        if (m.bitsMask & (1 << (i % 5))) {
            bits = allBits[i % 5];
            break;
        }
    std::int32_t comps = m.components ? m.components : (data[2] & 1) ? 3 : 4;
    // Only the general renderers also get one-component sources; other members with a free count
    // get 3 or 4.
    if (m.components == 0 && (m.renderer == imageRenderGeneralToCmyk || m.renderer == imageRenderGeneralToCmyk32 ||
                              m.renderer == imageRenderGeneralToRgb) &&
        (data[2] & 2))
        comps = 1;
    bool interleaved = (data[2] & 4) || comps == 1;
    std::int32_t space = comps == 4 ? kSpaceCmyk : comps == 3 ? kSpaceRgb : kSpaceGray;
    // One component may also be given space 1 to 3 in place of gray; data[2] = 0x58 gives 5 % 3 =
    // 2, so space 3.
    if (comps == 1 && (data[2] & 8))
        space = 1 + (data[2] >> 4) % 3;
    std::int32_t width = 1 + data[3] % 48, rows = 1 + data[4] % 48;
    float matrix[6];
    for (int i = 0; i < 6; ++i)
        matrix[i] = floatAt(data + 5 + 4 * i);
    // Keeps 0 <= y0 < y1 <= 48, with at least one row and a divisor of at least 1. With y0 = 40
    // and data[30] = 10, y1 is 40 + 1 + 10 % 8 = 43.
    std::int16_t y0 = std::int16_t(data[29] % kBandRows), y1 = std::int16_t(y0 + 1 + data[30] % (kBandRows - y0));
    // One byte gives both edges: 200 gives x0 = 8 and x1 = 8 + 1 + 200 % 88 = 33.
    std::int16_t x0 = std::int16_t(data[31] % kBandWidth), x1 = std::int16_t(x0 + 1 + data[31] % (kBandWidth - x0));

    std::int32_t planes = interleaved ? 1 : comps;
    // Rounds each row up to whole bytes: 5 interleaved RGB pixels of 12 bits are 180 bits, so 23
    // bytes.
    std::int32_t rowBytes = ((interleaved ? width * comps : width) * bits + 7) / 8;
    std::vector<std::uint8_t> samples[4];
    std::size_t at = 32;
    for (std::int32_t p = 0; p < planes; ++p) {
        // Zero filled, so samples the input is too short to supply are defined.
        samples[p].assign(std::size_t(rowBytes) * std::size_t(rows), 0);
        // Each plane continues where the last one stopped; once the input is used up, n is 0.
        std::size_t n = std::min(samples[p].size(), size - std::min(size, at));
        std::memcpy(samples[p].data(), data + at, n);
        at += n;
    }

    ImageSampleRecord src{};
    for (std::int32_t p = 0; p < planes; ++p)
        src.rows[p] = samples[p].data();
    ImageOpRecord op{};
    heldImageRecords(src, op, matrix, width, rows, bits, comps, rowBytes, space, 0);
    if (!interleaved || comps == 1)
        src.flags = 0;
    else
        src.flags = kSrcInterleaved;
    if (space == kSpaceCmyk || space > 0)
        src.flags |= kSrcInverted;
    op.mask = m.mask && (data[2] & 0x80) ? 1 : 0;
    op.polarity = data[2] & 0x40 ? 1 : 0;
    DeviceImageRecord device{};
    // The fill mixes set and clear bits, so a stray write of all zeros or all ones shows up in the
    // comparison.
    WordBand band(kBandWidth, kBandRows, depth, 0x5A5A5A5Au);
    ImageRenderContext ctx{};
    ctx.op = &op;
    ctx.band = &wordBandProcs;
    ctx.bandHandle = &band;
    // From depth 4 up, a pixel holds four equal fields with the first component highest: depth 8
    // gives 4 levels each and weights 64, 16, 4 and 1. Below that, all four entries describe the
    // whole pixel.
    std::int32_t field = depth >= 4 ? depth / 4 : depth;
    for (int c = 0; c < 4; ++c)
        ctx.levels[c] = depth >= 4 ? ImageLevels{0, 1 << field, 1 << (field * (3 - c))}
                                   : ImageLevels{0, 1 << depth, 1};
    if (m.renderer == imageRenderColourToBilevel)
        ctx.levels[3] = ImageLevels{0, 2, 1};
    ctx.bitsPerPixel = depth;
    ctx.screens = screens;
    // The phases, separation and model reuse bytes 5 to 8, which also belong to the matrix floats.
    ctx.phaseX = data[5];
    ctx.phaseY = -std::int32_t(data[6]);
    ctx.device = &device;
    ctx.separation = std::uint8_t(1 + data[7] % 4);
    ctx.separating = m.renderer == imageRenderSeparationToMultilevel;
    ctx.model = data[8] % 5;
    // Cleared so that a result does not depend on lookups cached by an earlier input.
    rendererLookupCache() = RendererLookupCache{};

    Trapezoid t{};
    t.y0 = y0;
    t.y1 = y1;
    // Vertical edges: the position is 16.16 fixed point and the step per row is 0.
    t.left = TrapEdge{x0, x0, std::int32_t(x0) << 16, 0};
    t.right = TrapEdge{x1, x1, std::int32_t(x1) << 16, 0};
    std::vector<std::uint32_t> before = band.words;
    ErrorFrame frame;
    frame.protect([&] { m.renderer(1, &t, nullptr, &ctx); });
    // Must hold after an error too, when the renderer was left early.
    fuzz::check(op.lookup == nullptr, "a borrowed lookup procedure is left behind");
    // Compares whole words in the rows outside y0 to y1; columns inside those rows are not
    // checked.
    for (std::int32_t y = 0; y < kBandRows; ++y)
        if (y < y0 || y >= y1)
            for (std::int32_t w = 0; w < band.strideWords; ++w)
                fuzz::check(band.words[std::size_t(y * band.strideWords + w)] ==
                                before[std::size_t(y * band.strideWords + w)],
                            "a pixel outside the trapezoid's rows changed");
    return 0;
}
