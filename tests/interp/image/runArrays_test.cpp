// Run-array pages: the run members write, as runs, the pixels the pixel-row
// members write (the oracle's), through a band that keeps the band side's
// segment protocol and checks every span's runs before laying them into
// rows.
#include <string>

#include "deepRenderFixture.h"
#include "interp/error/error.h"
#include "interp/device/renderRunBands.h"
#include "interp/image/renderers/fourComponent.h"
#include "interp/image/renderers/multilevelGray.h"
#include "interp/image/renderers/twoColour.h"

namespace runArraysTest {
namespace {

using RunArrayTest = DeepRenderTest;

// A run-array band as the band side keeps one: the handle leads to the
// image's segment; each span's slots are a block of nodes in a byte store
// (block offsets counted in bytes, never 0).  Each span's runs are checked
// at commit (lengths add up to the width, each next the following node,
// the top bits of CMYK count words kept) and laid into `px`, masked spans
// leaving the pixels of transparent runs alone.
struct RunBand {
    // The band procs receive the RunBand itself as their handle. slot.state points at seg only
    // between begin and end, and is null once an image is finished.
    RunSegmentSlot slot{};
    RunSegment seg{};
    std::int32_t kind;
    DeepBand rows; // only for the image's context
    // One block after another is cut from this store and none is taken back, and its size is
    // fixed. The 4 MiB have to hold one node for every pixel of every span a test draws.
    std::vector<std::uint8_t> store;
    // Starting at 16 keeps offset 0 free, so a lastNode of 0 can mean that a span has no runs yet.
    std::uint32_t used = 16;
    bool open = false;
    std::int32_t y = 0;
    // Broken protocol rules are only counted in problems while drawing; the tests expect the count
    // to be 0 afterwards.
    std::int32_t begins = 0, ends = 0, spans = 0, problems = 0;
    // The runs of every span, as (length, value), in order.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> spanRuns;
    std::vector<std::uint32_t> px; // committed pixel values, row by row

    // Kind 2 stands for 32-bit CMYK runs, any other kind for 16-bit gray ones. px starts at 0, so
    // pixels no span reaches compare equal to a cleared pixel-row band.
    RunBand(std::int32_t w, std::int32_t h, std::int32_t k)
        : kind(k), rows(w, h, k == 2 ? 32 : 16), store(std::size_t(1) << 22, 0), px(std::size_t(w) * std::size_t(h), 0)
    {
    }
    std::uint32_t pixel(std::int32_t x, std::int32_t row) const { return px[std::size_t(row * rows.width + x)]; }
    std::uint32_t nodeBytes() const { return kind == 2 ? kRunCmykBytes : kRunGrayBytes; }

    static RunBand* of(void* handle) { return static_cast<RunBand*>(handle); }
    // Closes the open span: reads its nodes back from the store, checks them and lays the runs
    // into px. It can only run once the renderer has finished the span, so the next openSpan calls
    // it for the span before and end calls it for the last one.
    void commit()
    {
        // Nothing is open on the first span of an image, or at the end of a call that drew no
        // span.
        if (!open)
            return;
        open = false;
        const std::uint32_t nb = nodeBytes();
        // The run count comes from where the last node lies. With a block at 16, nodes of 8 bytes
        // and lastNode 32, it is (32 - 16) / 8 + 1 = 3 runs.
        std::uint32_t written = seg.lastNode ? (seg.lastNode - seg.block) / nb + 1 : 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < written; ++i) {
            const std::uint8_t* p = store.data() + seg.block + i * nb;
            std::uint32_t next, length, value;
            std::memcpy(&next, p, 4);
            // This holds for the last node too: its next must be the offset just past it, not 0.
            if (next != seg.block + (i + 1) * nb)
                ++problems;
            if (kind == 2) {
                std::uint32_t count;
                std::memcpy(&count, p + 4, 4);
                std::memcpy(&value, p + 8, 4);
                // openSpan put 0xAB in the top byte of each count word. A renderer that stores a
                // plain length instead of merging it under the mask loses that byte and is caught
                // here.
                if ((count & ~kRunCountMask) != 0xAB000000u)
                    ++problems;
                length = count & kRunCountMask;
            } else {
                // A gray node packs a 16-bit length and a 16-bit value into the word after next.
                std::uint16_t l, v;
                std::memcpy(&l, p + 4, 2);
                std::memcpy(&v, p + 6, 2);
                length = l;
                value = v;
            }
            runs.push_back({length, value});
        }
        std::int32_t x = seg.x0;
        for (auto [length, value] : runs) {
            sum += length;
            // An empty run would add nothing to the sum, so the width check below could not notice
            // it.
            if (length == 0)
                ++problems;
            // Gray values are compared in their low 16 bits, as a gray node keeps no more of the
            // value than that.
            bool transparent = seg.transparent && (kind == 2 ? value == seg.transparentValue
                                                             : (value & 0xFFFF) == (seg.transparentValue & 0xFFFF));
            // The bound on x keeps an overlong run from spilling into the next row of px; its full
            // length is still in sum, so the check below reports it.
            for (std::uint32_t i = 0; i < length && x < rows.width; ++i, ++x)
                if (!transparent)
                    px[std::size_t(y * rows.width + x)] = value;
        }
        // Transparent runs count as well: a masked span has to describe every pixel from x0 to x1,
        // painted or not. A span left without any node fails here too.
        if (sum != std::uint32_t(seg.length))
            ++problems;
        spanRuns.push_back(runs);
    }
    // Commits the span before, points the segment at a new block and returns that block's address.
    // The commit has to come first, because it reads the segment fields that are overwritten here.
    static std::uint32_t* openSpan(void* handle, std::int32_t y, std::int32_t x0, std::int32_t x1, bool masked)
    {
        RunBand* b = of(handle);
        b->commit();
        b->open = true;
        b->y = y;
        b->spans += 1;
        const std::uint32_t nb = b->nodeBytes(), n = std::uint32_t(x1 - x0);
        b->seg.block = b->used;
        b->seg.x0 = x0;
        b->seg.length = x1 - x0;
        b->seg.transparent = masked;
        b->seg.lastNode = 0;
        // Only a starting value: for a masked span the renderer has to set the transparent value
        // before the span is committed, which is when it is used.
        b->seg.transparentValue = 0;
        // Marks the count word of every node the span could need. No run may be empty, so a span
        // of n pixels has at most n runs.
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t top = 0xAB000000u;
            if (b->kind == 2)
                std::memcpy(b->store.data() + b->used + i * nb + 4, &top, 4);
        }
        b->used += n * nb;
        return reinterpret_cast<std::uint32_t*>(b->store.data() + b->seg.block);
    }
    static std::uint32_t* span(void* h, std::int32_t y, std::int32_t x0, std::int32_t x1)
    {
        return openSpan(h, y, x0, x1, false);
    }
    static std::uint32_t* spanMasked(void* h, std::int32_t y, std::int32_t x0, std::int32_t x1)
    {
        return openSpan(h, y, x0, x1, true);
    }
    // Each image starts with a cleared segment, so nothing of an earlier image's last span can be
    // taken for its own.
    static void begin(void* h)
    {
        RunBand* b = of(h);
        b->begins += 1;
        b->seg = RunSegment{};
        b->slot.state = &b->seg;
    }
    // Commits the last span, which no further openSpan would do. seg itself keeps its values, so a
    // test can still look at the last span after drawing.
    static std::int32_t end(void* h)
    {
        RunBand* b = of(h);
        b->commit();
        b->slot.state = nullptr;
        return b->ends += 1;
    }
};
const ImageBandProcs runProcs = {RunBand::span, RunBand::spanMasked, RunBand::begin, RunBand::end};

// Takes the image's ordinary context over band.rows, then turns its band procs, handle and pixel
// depth over to the run band. Levels are left to the caller.
ImageRenderContext* runContext(ColourImage& im, RunBand& band, ScreenSet* screens)
{
    ImageRenderContext* ctx = im.context(&band.rows, screens);
    ctx->band = &runProcs;
    ctx->bandHandle = &band;
    ctx->bitsPerPixel = band.kind == 2 ? 32 : 16;
    return ctx;
}

// One comparison: the pixel-row member and the run member that must agree with it, the image's
// format, and its placement. A null rows member means the oracle is asked instead.
struct Pair {
    const char* name;
    ImageRenderer rows, runs;
    std::int32_t bits, comps, space;
    bool interleaved, clipRuns;
    float sx, sy, degrees;
};

// CMYK runs: the pixels of ids 16 to 20 on 32-bit pixels, as runs.
TEST_F(RunArrayTest, CmykRunsHoldThePixelRowMembersPixels)
{
    FourScreen screens(13);
    const Pair pairs[] = {
        {"id16", imageRenderGray8ToCmyk, imageRenderGray8ToRunsCmyk, 8, 1, kSpaceGray, true, false, 2, 2, 0},
        {"id17 rotated", imageRenderCmyk8InterleavedToCmyk, imageRenderCmyk8InterleavedToRunsCmyk, 8, 4, kSpaceCmyk, true, true, 2.5f, 2, 20},
        {"id18", imageRenderCmyk8PlanarToCmyk, imageRenderCmyk8PlanarToRunsCmyk, 8, 4, kSpaceCmyk, false, false, 3, 3, 0},
        {"id19 RGB 4-bit", imageRenderGeneralToCmyk, imageRenderGeneralToRunsCmyk, 4, 3, kSpaceRgb, true, true, 2, 2, 0},
        {"id20 CMYK 2-bit mirrored", imageRenderGeneralToCmyk32, imageRenderGeneralToRunsCmyk32, 2, 4, kSpaceCmyk, false, false, -2, 2, 0},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        ColourImage im(23, 17, p.bits, p.comps, p.interleaved, 77, p.space);
        // A mirrored image grows to the left, so it is placed from x = 60: 23 samples at -2 reach
        // down to 60 - 46 = 14, inside the 64-pixel band.
        im.place(p.sx, p.sy, p.degrees, p.sx < 0 ? 60 : 4, 3);
        if (p.space == kSpaceCmyk)
            im.src.flags |= kSrcInverted;
        DeepBand rows(64, 48, 32);
        // The comparison covers the whole band, so pixels outside the image must be 0 here as they
        // are in px.
        rows.words.assign(rows.words.size(), 0);
        RunBand band(64, 48, 2);
        ImageRenderContext* ctx = im.context(&rows, screens.set);
        // Gives each component its own byte of the pixel: the steps are 1 << 24, 1 << 16, 1 << 8
        // and 1, so level 3 of component 0 adds 0x03000000.
        for (int c = 0; c < 4; ++c)
            ctx->levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
        SpanClip clip(p.clipRuns);
        clip.draw(p.rows, ctx);
        ctx = runContext(im, band, screens.set);
        for (int c = 0; c < 4; ++c)
            ctx->levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
        clip.draw(p.runs, ctx);
        EXPECT_EQ(band.begins, 1);
        EXPECT_EQ(band.ends, 1);
        EXPECT_EQ(band.problems, 0);
        // Without this, two renderers that drew nothing would pass, with zeros equal to zeros.
        EXPECT_GT(band.spans, 20);
        std::int32_t differ = 0;
        for (std::int32_t y = 0; y < 48; ++y)
            for (std::int32_t x = 0; x < 64; ++x)
                differ += band.pixel(x, y) != rows.pixel(x, y);
        EXPECT_EQ(differ, 0);
        // Neighbouring runs of a span differ in value.
        for (const auto& runs : band.spanRuns)
            for (std::size_t i = 1; i < runs.size(); ++i)
                EXPECT_NE(runs[i].second, runs[i - 1].second);
    }
}

// Gray runs: ids 6, 9, 10 and 11 hold the pixels of the 16-bit pixel-row
// members; id 8 takes the level word as it stands (8 bits and under).
TEST_F(RunArrayTest, GrayRunsHoldThePixelRowMembersPixels)
{
    FourScreen screens(17);
    const Pair pairs[] = {
        {"id6 image", imageRenderBitToMultilevel, imageRenderBitToRunsGray, 1, 1, kSpaceGray, true, false, 2, 2, 10},
        {"id9 RGB", imageRenderColourToMultilevel, imageRenderColourToRunsGray, 8, 3, kSpaceRgb, false, true, 2, 2, 0},
        {"id10 CMYK", imageRenderSeparation8ToMultilevel, imageRenderSeparation8ToRunsGray, 8, 4, kSpaceCmyk, true, false, 2, 3, 0},
        {"id11 RGB 4-bit", imageRenderSeparationToMultilevel, imageRenderSeparationToRunsGray, 4, 3, kSpaceRgb, true, true, -2, 2, 0},
        {"id8 4-bit", nullptr, imageRenderGrayToRunsGray, 4, 1, kSpaceGray, true, false, 2.5f, 2, -30},
    };
    // Sixteen levels, each repeating its digit three times: level 5 is 0x555.
    const ImageLevels levels{0, 16, 0x111};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        ColourImage im(23, 17, p.bits, p.comps, p.interleaved, 5, p.space);
        im.place(p.sx, p.sy, p.degrees, p.sx < 0 ? 60 : 4, 3);
        if (p.space == kSpaceCmyk)
            im.src.flags |= kSrcInverted;
        SpanClip clip(p.clipRuns);
        DeepBand rows(64, 48, 16);
        rows.words.assign(rows.words.size(), 0);
        RunBand band(64, 48, 1);
        // Both passes share the clip, levels and separation settings, so a difference can only
        // come from the members. With no pixel-row member the first pass draws nothing.
        for (bool runs : {false, true}) {
            ImageRenderContext* ctx = runs ? runContext(im, band, screens.set) : im.context(&rows, screens.set);
            ctx->levels[3] = levels;
            ctx->model = 4;
            ctx->separation = 3;
            ctx->separating = 1;
            if (runs)
                clip.draw(p.runs, ctx);
            else if (p.rows)
                clip.draw(p.rows, ctx);
        }
        EXPECT_EQ(band.problems, 0);
        std::int32_t differ = 0, compared = 0;
        for (std::int32_t y = 0; y < 48; ++y)
            for (std::int32_t x = 0; x < 64; ++x) {
                if (p.rows) {
                    differ += band.pixel(x, y) != rows.pixel(x, y);
                    continue;
                }
                std::int64_t c, r;
                bool near;
                // Pixels near a sample boundary may take either neighbour, so they are left out,
                // as are those outside the clip or the image.
                oracleSample(im.matrix, x, y, &c, &r, &near);
                if (near || !clip.covers(x, y) || c < 0 || c >= im.width || r < 0 || r >= im.rows)
                    continue;
                ++compared;
                // Times 17 spreads a 4-bit sample over 0 to 255. Sample 4 becomes 68, then 68 * 15
                // / 255 = 4, and the inverted level 15 - 4 = 11 gives the word 0xBBB.
                std::int32_t v = std::int32_t(im.values[0][std::size_t(r * im.width + c)] * 17);
                std::uint32_t level = std::uint32_t(levels.base + (15 - v * 15 / 255) * levels.step);
                differ += band.pixel(x, y) != level;
            }
        EXPECT_EQ(differ, 0);
        // Shows that the skips above left enough pixels to make the oracle's answer count.
        if (!p.rows) {
            EXPECT_GT(compared, 200);
        }
    }
}

TEST_F(RunArrayTest, RunsOfTheExamples)
{
    FourScreen screens(3);
    // Gray runs of 8-bit samples 0 0 255 255 255 at one sample a pixel:
    // level words 255 - v.
    ColourImage gray(5, 1, 8, 1, true, 1, kSpaceGray);
    const std::uint8_t samples[5] = {0, 0, 255, 255, 255};
    // Replaces the seeded samples, so the expected runs can be written out by hand.
    std::copy(samples, samples + 5, gray.planes[0].begin());
    RunBand band(5, 1, 1);
    ImageRenderContext* ctx = runContext(gray, band, screens.set);
    ctx->levels[3] = ImageLevels{0, 256, 1};
    Trapezoid t = rectTrap(0, 5, 0, 1);
    imageRenderGrayToRunsGray(1, &t, nullptr, ctx);
    ASSERT_EQ(band.spanRuns.size(), 1u);
    EXPECT_EQ(band.spanRuns[0], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 255}, {3, 0}}));

    // A mask of bits 0 0 1 1 0 through masked spans: polarity 0 paints the
    // 0 bits; the transparent value is the paint's complement.
    for (std::uint8_t polarity : {0, 1}) {
        ColourImage mask(5, 1, 1, 1, true, 1, kSpaceGray);
        mask.planes[0][0] = 0x30; // 0 0 1 1 0 ...
        mask.op.mask = 1;
        mask.op.polarity = polarity;
        RunBand cmyk(5, 1, 2);
        ctx = runContext(mask, cmyk, screens.set);
        DevicePaint paint{};
        devicePaintSolid(&paint, 0x11223344u);
        ctx->paint = &paint;
        imageRenderBitToRunsCmyk(1, &t, nullptr, ctx);
        ASSERT_EQ(cmyk.spanRuns.size(), 1u);
        const std::uint32_t P = 0x11223344u, C = ~P;
        // Unpainted pixels still get runs, holding C (0xEEDDCCBB), so the lengths add up to 5
        // under either polarity.
        auto expect = polarity == 0
                          ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, P}, {2, C}, {1, P}}
                          : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, C}, {2, P}, {1, C}};
        EXPECT_EQ(cmyk.spanRuns[0], expect);
        // Reads the segment as the only span left it, after end.
        EXPECT_TRUE(cmyk.seg.transparent);
        EXPECT_EQ(cmyk.seg.transparentValue, C);
    }
}

TEST_F(RunArrayTest, DepthsAndEmptyCalls)
{
    FourScreen screens(3);
    ColourImage im(4, 4, 8, 4, true, 1, kSpaceCmyk);
    Trapezoid t = rectTrap(0, 4, 0, 4);
    // 16 bits a pixel: CMYK runs refuse before touching the band; the
    // general member renders and writes 32-bit values.
    RunBand band(4, 4, 2);
    ImageRenderContext* ctx = runContext(im, band, screens.set);
    ctx->bitsPerPixel = 16;
    for (ImageRenderer r : {imageRenderCmyk8InterleavedToRunsCmyk, imageRenderGeneralToRunsCmyk32,
                            imageRenderBitToRunsCmyk}) {
        ErrorFrame frame;
        // protect answers true when the call raised an error; the frame's code then tells which.
        EXPECT_TRUE(frame.protect([&] { r(1, &t, nullptr, ctx); }));
        EXPECT_EQ(frame.code(), kErrorLimitCheck);
    }
    // The refusal must come before begin, or the band would be left with an image that never ends.
    EXPECT_EQ(band.begins, 0);
    for (int c = 0; c < 4; ++c)
        ctx->levels[c] = ImageLevels{0, 256, 1 << (8 * (3 - c))};
    // Same context, still at 16 bits a pixel: one span for each of the 4 rows, checked as 32-bit
    // CMYK nodes because the band is of kind 2.
    imageRenderGeneralToRunsCmyk(1, &t, nullptr, ctx);
    EXPECT_EQ(band.spans, 4);
    EXPECT_EQ(band.problems, 0);
    // No items: begin and end only, no last run.
    RunBand none(4, 4, 2);
    ctx = runContext(im, none, screens.set);
    imageRenderCmyk8InterleavedToRunsCmyk(0, &t, nullptr, ctx);
    EXPECT_EQ(none.begins, 1);
    EXPECT_EQ(none.ends, 1);
    EXPECT_EQ(none.spans, 0);
    // begin cleared the segment and no span was opened, so lastNode must still be 0.
    EXPECT_EQ(none.seg.lastNode, 0u);
}

} // namespace
} // namespace runArraysTest
