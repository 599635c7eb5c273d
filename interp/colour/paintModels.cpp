/*
 * Turns a mark's device bytes into one solid 32-bit pixel word, with the pixel value repeated
 * across the word. The contone constructors check depth and level counts, set up the shared tables
 * and store the encodings with a set-colour and a describe procedure; painting then goes through
 * head.setColour. The set-colour procedures compute a word and pass it to solidPaint, which
 * attaches a colour id. The last word and its id are kept per procedure in file-level state, so
 * models of one kind share them.
 */
#include "interp/colour/paintModels.h"

#include <cstring>
#include <initializer_list>

#include "interp/colour/grayTile.h"
#include "interp/colour/screenKey.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"

namespace {

constexpr std::uint32_t kFatalContoneDepth = 0xF1001092u;

// The last pixel word of a direct-pixel procedure and the colour id it got.
struct LastPixel {
    std::uint32_t word = 0;
    std::uint32_t id = 0;
    // Needed because 0 is a real pixel word: without it the zeroed initial state would match word
    // 0 and hand out id 0 without asking for a new one.
    bool valid = false;
};

// Gives the paint a colour id that changes with the pixel word: a repeated word keeps its id and a
// different one takes the next. Just the latest word is remembered, so painting A, B, A asks for
// three ids.
void solidPaint(DevicePaint* out, std::uint32_t word, LastPixel* last)
{
    if (!last->valid || last->word != word) {
        last->word = word;
        last->id = grayTileColourIdNext();
        last->valid = true;
    }
    devicePaintSolid(out, word);
    out->colourId = last->id;
}

bool depthIn(std::int32_t depth, std::initializer_list<std::int32_t> allowed)
{
    for (std::int32_t d : allowed)
        if (d == depth)
            return true;
    return false;
}

std::int32_t log2Of(std::int32_t depth)
{
    // Rounds up when depth is no power of two, so 3 gives 2; the constructors here check the depth
    // before they get this far.
    std::int32_t l = 0;
    while ((1 << l) < depth)
        ++l;
    return l;
}

void modelFree(ColourPaintModel* model) { memFree(model); }

ColourPaintModel* modelNew()
{
    auto* m = static_cast<ColourPaintModel*>(memAlloc(sizeof(ColourPaintModel)));
    if (!m)
        return nullptr;
    std::memset(m, 0, sizeof *m);
    m->destroy = modelFree;
    return m;
}

std::uint32_t lowBits(std::uint32_t value, std::int32_t depth)
{
    // A shift by 32 is undefined on a 32-bit value, so a full-word depth returns the value whole.
    return depth >= 32 ? value : value & ((1u << depth) - 1u);
}

void fillEncodings(ComponentEncoding* out, const ComponentEncoding* from)
{
    if (out)
        std::memcpy(out, from, 4 * sizeof *out);
}

// ---- Simple ----

LastPixel simpleLast;

void simpleSetColour(PaintModel* model, const MarkColour*, DevicePaint* out, void*)
{
    solidPaint(out, colourPaintModel(model)->valueFlag ? 0xFFFFFFFFu : 0u, &simpleLast);
}

std::int32_t simpleDescribe(ColourPaintModel* m, ComponentEncoding* enc, std::uint32_t* base)
{
    if (enc) {
        std::memset(enc, 0, 4 * sizeof *enc);
        enc[3] = {m->valueFlag ? 1u : 0u, 1u, 0u};
    }
    if (base)
        *base = 0;
    return 1;
}

// ---- Four and three components, and gray ----

LastPixel cmykLast, colourLast, grayLast;

void cmykContoneSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    const std::uint8_t* v = colour->value;
    std::uint32_t packed = (std::uint32_t(v[0]) << 24) | (std::uint32_t(v[1]) << 16) | (std::uint32_t(v[2]) << 8) |
                           std::uint32_t(v[3]);
    // Complementing turns each byte c into 255 - c, which is what the 256-level encodings of this
    // model stand for: bytes 255, 0, 0, 0 give 0x00FFFFFF.
    solidPaint(out, ~packed + colourPaintModel(model)->baseWord, &cmykLast);
}

void colourContoneSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    ColourPaintModel* m = colourPaintModel(model);
    const std::uint8_t* v = colour->value;
    std::uint32_t word;
    // The gray ramp's encoding holds the first colour already (it lies on
    // the cube's diagonal or after the cube); the cube's axes start at 0.
    if (v[0] == v[1] && v[1] == v[2] && m->encodings[3].levels > 0)
        word = componentPixelWord(m->encodings[3], v[0], m->depth);
    else
        word = componentPixelWord(m->encodings[0], v[0], m->depth) +
               componentPixelWord(m->encodings[1], v[1], m->depth) +
               componentPixelWord(m->encodings[2], v[2], m->depth) + m->baseWord;
    solidPaint(out, word, &colourLast);
}

void grayContoneSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    ColourPaintModel* m = colourPaintModel(model);
    solidPaint(out, componentPixelWord(m->encodings[3], colour->value[3], m->depth), &grayLast);
}

} // namespace

std::int32_t paintModelMultiDescribe(ColourPaintModel* m, ComponentEncoding* enc, std::uint32_t* base)
{
    fillEncodings(enc, m->encodings);
    if (base)
        *base = lowBits(m->base, m->depth);
    return m->depth;
}

std::int32_t paintModelGrayDescribe(ColourPaintModel* m, ComponentEncoding* enc, std::uint32_t* base)
{
    if (enc) {
        std::memset(enc, 0, 3 * sizeof *enc);
        enc[3] = m->encodings[3];
    }
    if (base)
        *base = 0;
    return m->depth;
}

std::uint32_t paintModelDescribeKey(ColourPaintModel* m)
{
    // Word 0 is the base pixel, word 1 the depth and words 2 to 13 the four encodings, so two
    // models that describe themselves alike get the same key.
    ComponentEncoding enc[4];
    std::uint32_t words[14];
    words[1] = std::uint32_t(m->describe(m, enc, &words[0]));
    std::memcpy(&words[2], enc, sizeof enc);
    return ScreenKeyOfBytes(words, sizeof words);
}

namespace {

ColourPaintModel* multiComponent(const ComponentEncoding enc[4], std::uint32_t base, std::int32_t depth,
                                 std::int32_t components)
{
    if (!grayTileRegister(components, depth, false) || !pixelTablesBuild(depth))
        return nullptr;
    ColourPaintModel* m = modelNew();
    if (!m)
        return nullptr;
    std::memcpy(m->encodings, enc, sizeof m->encodings);
    m->base = base;
    m->baseWord = replicatePixel(base, depth);
    m->depth = depth;
    m->log2Depth = log2Of(depth);
    m->describe = paintModelMultiDescribe;
    return m;
}

} // namespace

std::uint32_t replicatePixel(std::uint32_t value, std::int32_t depth)
{
    // The value must fit in depth bits, or the OR would mix neighbouring pixels. At depth 4, 0xA
    // grows to 0xAA, 0xAAAA and 0xAAAAAAAA; at 32 the loop does not run.
    for (std::int32_t d = depth; d < 32; d *= 2)
        value |= value << d;
    return value;
}

std::uint32_t componentPixelWord(const ComponentEncoding& e, std::uint32_t byte, std::int32_t depth)
{
    // Without levels m is 0 and the result is the base alone. With 16 levels, base 0 and
    // multiplier 1, byte 200 gives a = 3000, q = 11 and remainder 195: the value 15 - 11 = 4 drops
    // to 3, since the remainder is above 128.
    std::uint32_t m = e.levels ? e.levels - 1 : 0;
    std::uint32_t a = byte * m;
    std::uint32_t q = a / 255;
    std::uint32_t value = e.base + e.multiplier * (m - q);
    if (a % 255 > 128)
        value -= e.multiplier;
    return replicatePixel(value, depth);
}

ColourPaintModel* paintModelSimple(std::int32_t valueFlag)
{
    auto* m = static_cast<ColourPaintModel*>(memAllocOrReport(sizeof(ColourPaintModel)));
    std::memset(m, 0, sizeof *m);
    m->head.setColour = simpleSetColour;
    m->destroy = modelFree;
    m->describe = simpleDescribe;
    m->valueFlag = valueFlag;
    m->depth = 1;
    return m;
}

ColourPaintModel* PaintModelCmykContone(const ComponentEncoding*, std::uint32_t, std::int32_t depth)
{
    if (!depthIn(depth, {1, 2, 4, 8, 16, 32}))
        raisePSError(kErrCodeLimitCheck);
    if (depth != 32)
        CantHappenForExport(kFatalContoneDepth);
    // The caller's encodings and base are ignored: cyan takes the top byte and black the lowest,
    // to match the packing in cmykContoneSetColour.
    const ComponentEncoding fixed[4] = {{0, 256, 1u << 24}, {0, 256, 1u << 16}, {0, 256, 1u << 8}, {0, 256, 1}};
    ColourPaintModel* m = multiComponent(fixed, 0, 32, 4);
    if (!m)
        return nullptr;
    m->head.setColour = cmykContoneSetColour;
    m->key = paintModelDescribeKey(m);
    return m;
}

ColourPaintModel* PaintModelColourContone(const ComponentEncoding enc[4], std::uint32_t base, std::int32_t depth)
{
    for (int i = 0; i < 3; ++i)
        if (enc[i].levels < 16)
            raisePSError(kErrCodeLimitCheck);
    // Zero levels means no gray ramp, and equal red, green and blue then go through the three
    // colour encodings.
    if (enc[3].levels != 0 && enc[3].levels < 16)
        raisePSError(kErrCodeLimitCheck);
    if (!depthIn(depth, {4, 8, 16, 32}))
        raisePSError(kErrCodeLimitCheck);
    ColourPaintModel* m = multiComponent(enc, base, depth, 3);
    if (!m)
        return nullptr;
    m->head.setColour = colourContoneSetColour;
    return m;
}

ColourPaintModel* PaintModelGrayContone(std::uint32_t base, std::uint32_t levels, std::uint32_t multiplier,
                                        std::int32_t depth)
{
    if (levels < 16 || !depthIn(depth, {4, 8, 16}))
        raisePSError(kErrCodeLimitCheck);
    if (!grayTileRegister(1, depth, false) || !pixelTablesBuild(depth))
        return nullptr;
    ColourPaintModel* m = modelNew();
    if (!m)
        return nullptr;
    m->encodings[3] = {base, levels, multiplier};
    m->depth = depth;
    m->log2Depth = log2Of(depth);
    m->head.setColour = grayContoneSetColour;
    m->describe = paintModelGrayDescribe;
    return m;
}

void paintModelDestroy(ColourPaintModel* model)
{
    if (model && model->destroy)
        model->destroy(model);
}
