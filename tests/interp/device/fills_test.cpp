// The frame-buffer fills at every depth and paint kind against the general
// rules, pixel by pixel: trapezoid lists by the row rule, run tables, mask
// lists (with and without a row clip) and masks through a clip shape.
#include <algorithm>
#include <cstring>

#include "deviceFixture.h"
#include "interp/device/markCache.h"
#include "interp/device/runStream.h"

namespace fillsTest {
namespace {

// Paints trapezoids, run tables and masks into small rasters and compares the result with pixels
// worked out separately. A PaintCase ties a raster to one paint and its table. The random test
// fills the raster with noise, takes a snapshot, paints, and lets expectPainted check the shape
// and everything around it, so the snapshot must come after the noise and before the mark. The
// other tests use small worked cases for edge words, paint selection, clip shapes, held marks,
// cached masks, the marking hook and shifted halftone rows.
class FillsTest : public DeviceTest {};

// Failure messages print the number: 0 for set, 1 for clear, 2 for const and 3 for screen.
enum Kind { kSet, kClear, kConst, kScreen };

// A raster, its background and the paint of one kind; the expected pixel
// of a painted position follows the rules for the kind.
struct PaintCase {
    std::int32_t depth;
    Kind kind;
    std::uint32_t pattern[12]; // 3 words a row, 4 rows
    // Holds pointers to the raster's descriptor, to colour and, for a screen, into pattern. The
    // raster must outlive the case, and a copied case would still point into the one it was copied
    // from.
    MarkParams params{};
    TestColour colour;

    PaintCase(std::int32_t d, Kind k, TestRaster& r) : depth(d), kind(k)
    {
        // The multiplier is odd, so the twelve products differ modulo 2^32 and a fill that picks
        // the wrong pattern word shows up.
        for (int i = 0; i < 12; ++i)
            pattern[i] = 0x9E3779B9u * std::uint32_t(i + 1);
        params.descriptor = &r.d;
        params.colour = &colour.c;
        params.separation = 1;
        // Device row 1 takes pattern row 0, which is the 1 that expected() subtracts. A phase
        // other than 0 exposes a fill that ignores it.
        colour.c.phaseY = 1;
        // The table is set by hand to match the paint, without markParamsSelect, so these cases
        // test the painters apart from the selection.
        switch (k) {
        case kSet:
            devicePaintSolid(&params.paint, 0xFFFFFFFFu);
            params.table = markTableSet;
            break;
        case kClear:
            devicePaintSolid(&params.paint, 0);
            params.table = markTableClear;
            break;
        case kConst:
            devicePaintSolid(&params.paint, 0x12345678u);
            params.table = markTableConst;
            break;
        case kScreen:
            // pattern + 12 is one past the last word and 3 is the number of words in a row, which
            // makes four rows.
            params.paint = DevicePaint{pattern, pattern + 12, 3, 0, 0, 0, 7};
            params.table = markTableScreen;
            break;
        }
    }

    // Takes x and y before the origin is added, finds the word that covers the device position and
    // cuts the pixel out of it, counting from the top bit. At depth 4 with x 6 and originX 3, bit
    // is 36: pattern column 1, off 4, a shift of 24 and a mask of 15.
    std::uint32_t expected(std::int32_t x, std::int32_t y) const
    {
        std::int64_t bit = std::int64_t(x + params.originX) * depth;
        std::uint32_t word = 0;
        switch (kind) {
        case kSet:
            word = 0xFFFFFFFFu;
            break;
        case kClear:
            word = 0;
            break;
        case kConst:
            word = 0x12345678u;
            break;
        case kScreen: {
            // The remainder of a negative number is negative in C++, so 4 is added and the
            // remainder taken again: device row 0 gives -1 and then pattern row 3.
            std::int32_t row = ((y + params.originY - 1) % 4 + 4) % 4;
            word = pattern[row * 3 + std::int32_t((bit >> 5) % 3)];
            break;
        }
        }
        std::int32_t off = std::int32_t(bit & 31);
        // A 32-bit pixel is the whole word. It needs its own branch because 1u << 32 is undefined.
        return depth == 32 ? word : (word >> (32 - depth - off)) & ((1u << depth) - 1);
    }
};

// Noise instead of zeros makes a stray write visible, and also a clear that misses some of its
// pixels.
void fillBackground(TestRaster& r, std::mt19937& rng)
{
    for (auto& p : r.words)
        for (auto& w : p)
            w = rng();
}

// Row by row, so pixel x, y sits at y * width + x, the index expectPainted uses.
std::vector<std::uint32_t> snapshot(const TestRaster& r)
{
    std::vector<std::uint32_t> out;
    for (std::int32_t y = 0; y < r.height; ++y)
        for (std::int32_t x = 0; x < r.width; ++x)
            out.push_back(r.pixel(x, y));
    return out;
}

// The shape is given before the origin is added, while the loop walks device pixels, so the origin
// is subtracted for the lookup: with originX 3, device column 3 asks for shape column 0. Pixels
// outside the shape must still equal the snapshot.
void expectPainted(const TestRaster& r, const std::vector<std::uint32_t>& before, const PixelSet& shape,
                   const PaintCase& pc, const char* what)
{
    int bad = 0;
    for (std::int32_t y = 0; y < r.height; ++y)
        for (std::int32_t x = 0; x < r.width; ++x) {
            bool in = shape.count({x - pc.params.originX, y - pc.params.originY}) != 0;
            std::uint32_t want = in ? pc.expected(x - pc.params.originX, y - pc.params.originY)
                                    : before[std::size_t(y * r.width + x)];
            // bad grows only on a mismatch, and just the first five are reported, so a broken fill
            // does not flood the log.
            if (r.pixel(x, y) != want && ++bad <= 5)
                ADD_FAILURE() << what << " depth " << pc.depth << " kind " << pc.kind << " at " << x << "," << y
                              << ": " << std::hex << r.pixel(x, y) << " want " << want;
        }
}

// Draws edges at random and starts over until each row satisfies 0 <= L <= R <= w. Rows where L
// equals R are kept, so empty spans are tested as well. The slope reaches two pixels a row either
// way, which is what pushes many candidates outside.
Trapezoid randomFillTrap(std::mt19937& rng, int w, int h)
{
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    for (;;) {
        Trapezoid t{};
        int rows = pick(1, h - 1);
        t.y0 = std::int16_t(pick(0, h - rows));
        t.y1 = std::int16_t(t.y0 + rows);
        auto edge = [&](int lo, int hi) {
            TrapEdge e;
            // first and last are drawn independently of x and slope, so a painter that steps into
            // the first or last row instead of using these values gives different pixels.
            e.first = std::int16_t(pick(lo, hi));
            e.last = std::int16_t(pick(lo, hi));
            e.x = pick(lo, hi) * 65536 + pick(0, 65535);
            e.slope = pick(-65536 * 2, 65536 * 2);
            return e;
        };
        t.left = edge(0, w / 2);
        t.right = edge(w / 2, w - 1);
        bool ok = true;
        for (int k = 0; k < rows && ok; ++k) {
            int L = trapEdgeXAt(t.left, k, rows), R = trapEdgeXAt(t.right, k, rows);
            ok = L >= 0 && R <= w && L <= R;
        }
        if (ok)
            return t;
    }
}

TEST_F(FillsTest, EveryDepthAndPaintKindGivesTheGeneralRulesPixels)
{
    // One generator with a fixed seed runs through all the cases. Adding or removing a draw
    // changes the shapes of every case after it.
    std::mt19937 rng(2024);
    for (std::int32_t depth : {1, 2, 4, 8, 16, 32}) {
        for (Kind kind : {kSet, kClear, kConst, kScreen}) {
            // Shapes stay within 140 by 36, so with the origin of 3, 2 they reach at most column
            // 143 and row 38 and fit the raster.
            TestRaster r(150, 40, depth);
            PaintCase pc(depth, kind, r);
            pc.params.originX = 3;
            pc.params.originY = 2;
            // Trapezoid lists.
            std::vector<Trapezoid> traps;
            // The trapezoids may overlap. That does no harm to the comparison, since a paint
            // depends only on the position and painting twice gives the same pixel.
            for (int i = 0; i < 6; ++i)
                traps.push_back(randomFillTrap(rng, 140, 36));
            fillBackground(r, rng);
            auto before = snapshot(r);
            PixelSet shape;
            for (auto& t : traps)
                addTrapPixels(shape, t, 0, 0);
            pc.params.table->traps(traps.data(), std::int32_t(traps.size()), &pc.params);
            expectPainted(r, before, shape, pc, "trapezoids");
            // A run table.
            std::vector<std::vector<std::pair<int, int>>> rows;
            for (int k = 0; k < 30; ++k)
                rows.push_back(randomRuns(rng, 0, 140, 20));
            // The table starts at row 4, so its 30 rows cover 4 to 33. It is used again below as a
            // clip shape.
            OwnedRuns runs(4, rows);
            fillBackground(r, rng);
            before = snapshot(r);
            shape.clear();
            addRunPixels(shape, runs.table, 0, 0);
            pc.params.table->runs(&runs.table, &pc.params);
            expectPainted(r, before, shape, pc, "runs");
            // Masks, with and without a row clip, and through clip shapes.
            std::vector<std::vector<std::uint32_t>> data;
            // Sized before the loop because the items keep pointers to its elements, which growth
            // would invalidate.
            std::vector<MaskBitmap> bitmaps(5);
            std::vector<MaskItem> items;
            data.reserve(5);
            for (int i = 0; i < 5; ++i) {
                int w = std::uniform_int_distribution<int>(1, 70)(rng), h = std::uniform_int_distribution<int>(1, 12)(rng);
                int words = (w + 31) / 32;
                std::vector<std::uint32_t> d(std::size_t(words * h));
                for (int y = 0; y < h; ++y)
                    for (int k = 0; k < words; ++k) {
                        std::uint32_t v = rng();
                        // Clears the bits past the mask's width, before the word is put into
                        // raster order. At width 40 the second word has 8 bits in use and is cut
                        // with 0xFF000000. A full word skips the step because the mask is meant
                        // only for a partial one.
                        int bits = std::min(32, w - 32 * k);
                        if (bits < 32)
                            v &= ~(0xFFFFFFFFu >> bits);
                        d[std::size_t(y * words + k)] = rasterOrder(v);
                    }
                data.push_back(std::move(d));
                bitmaps[std::size_t(i)] = MaskBitmap{std::uint16_t(w), std::uint16_t(h), data.back().data(), 0, 0};
                items.push_back(MaskItem{std::uniform_int_distribution<int>(0, 140 - w)(rng),
                                         std::uniform_int_distribution<int>(0, 36 - h)(rng), &bitmaps[std::size_t(i)]});
            }
            // The reference for the mask painters: it reads each bit on its own, the top bit of a
            // word being the leftmost column, so column 33 is bit 30 of the second word.
            // Overlapping masks merge in the set.
            auto maskPixels = [&](const std::int16_t* rowClip) {
                PixelSet s;
                for (auto& m : items)
                    for (int y = 0; y < m.mask->height; ++y) {
                        if (rowClip && (m.y + y < rowClip[0] || m.y + y >= rowClip[1]))
                            continue;
                        for (int x = 0; x < m.mask->width; ++x) {
                            std::uint32_t w = rasterOrder(m.mask->data[y * ((m.mask->width + 31) / 32) + x / 32]);
                            if ((w >> (31 - x % 32)) & 1)
                                s.insert({m.x + x, m.y + y});
                        }
                    }
                return s;
            };
            // Rows 10 to 24: the end is exclusive, and the limits count before the origin is
            // added, like the items' own y.
            std::int16_t rowClip[2] = {10, 25};
            for (const std::int16_t* clip : std::vector<const std::int16_t*>{nullptr, rowClip}) {
                fillBackground(r, rng);
                before = snapshot(r);
                pc.params.table->masks(items.data(), 5, &pc.params, clip);
                expectPainted(r, before, maskPixels(clip), pc, clip ? "masks, row clip" : "masks");
            }
            PixelSet all = maskPixels(nullptr);
            Trapezoid clipTrap = randomFillTrap(rng, 140, 36);
            fillBackground(r, rng);
            before = snapshot(r);
            // Exactly one clip shape is passed and the other is null. The mark must cover just the
            // pixels that lie in both the masks and the shape.
            pc.params.table->masksClipped(&clipTrap, nullptr, items.data(), 5, &pc.params);
            PixelSet ct;
            addTrapPixels(ct, clipTrap, 0, 0);
            expectPainted(r, before, intersect(all, ct), pc, "masks through a trapezoid");
            fillBackground(r, rng);
            before = snapshot(r);
            pc.params.table->masksClipped(nullptr, &runs.table, items.data(), 5, &pc.params);
            PixelSet cr;
            addRunPixels(cr, runs.table, 0, 0);
            expectPainted(r, before, intersect(all, cr), pc, "masks through a run table");
        }
    }
}

TEST_F(FillsTest, TheSlopedTrapezoidOfTheRowRule)
{
    TestRaster r(32, 16, 1);
    PaintCase pc(1, kSet, r);
    Trapezoid t{};
    t.y0 = 10;
    t.y1 = 13;
    // Row 10 uses first, columns 5 to 8. Row 11 uses x, where 6.5 drops to 6 and the right edge is
    // 11, so columns 6 to 10. Row 12 uses last, columns 7 to 11.
    t.left = TrapEdge{5, 7, 6 * 65536 + 32768, 65536};
    t.right = TrapEdge{9, 12, 11 * 65536, 65536};
    FillTrapsSet(&t, 1, &pc.params);
    EXPECT_EQ(r.nonZero(), (PixelSet{{5, 10}, {6, 10}, {7, 10}, {8, 10}, {6, 11}, {7, 11}, {8, 11}, {9, 11},
                                      {10, 11}, {7, 12}, {8, 12}, {9, 12}, {10, 12}, {11, 12}}));
    // Set then clear of the same trapezoid gives zero pixels back.
    FillTrapsClear(&t, 1, &pc.params);
    EXPECT_TRUE(r.nonZero().empty());
}

TEST_F(FillsTest, RasterWordsAreBigEndianInMemory)
{
    TestRaster r(3, 1, 32);
    PaintCase pc(32, kConst, r);
    // Replaces the paint the case came with by four different bytes, so that their order can be
    // seen.
    devicePaintSolid(&pc.params.paint, 0x11223344u);
    Trapezoid t = rectTrap(1, 2, 0, 1);
    FillTrapsConst(&t, 1, &pc.params);
    // Read as bytes, because rasterLoad would convert the order back and hide a mistake in it.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(r.words[0].data());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 12),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}));
    // 8 bits a pixel: 0x0F0F0F0F puts 0x0F in each covered byte only.
    TestRaster r8(8, 1, 8);
    PaintCase p8(8, kConst, r8);
    devicePaintSolid(&p8.params.paint, 0x0F0F0F0Fu);
    Trapezoid t8 = rectTrap(2, 5, 0, 1);
    FillTrapsConst(&t8, 1, &p8.params);
    const auto* b8 = reinterpret_cast<const std::uint8_t*>(r8.words[0].data());
    EXPECT_EQ(std::vector<std::uint8_t>(b8, b8 + 8), (std::vector<std::uint8_t>{0, 0, 15, 15, 15, 0, 0, 0}));
}

TEST_F(FillsTest, SpanEdgesTouchOnlyTheirBits)
{
    TestRaster r(64, 1, 1);
    PaintCase pc(1, kSet, r);
    Trapezoid t = rectTrap(3, 7, 0, 1);
    FillTrapsSet(&t, 1, &pc.params);
    EXPECT_EQ(rasterLoad(&r.words[0][0]), 0x1E000000u); // bits 3 .. 6 from the left
    Trapezoid w = rectTrap(0, 32, 0, 1);                // ends on a word boundary
    FillTrapsSet(&w, 1, &pc.params);
    // The span ends exactly at bit 32, so nothing of it belongs to the second word. Treating the
    // end as a partial word would touch that word.
    EXPECT_EQ(r.words[0][1], 0u);
    TestRaster r2(16, 1, 2);
    PaintCase p2(2, kSet, r2);
    // The run covers pixels 1 and 2; its end, 3, is exclusive.
    OwnedRuns runs(0, {{{1, 3}}});
    FillRunsSet(&runs.table, &p2.params);
    EXPECT_EQ(rasterLoad(&r2.words[0][0]), 0x3C000000u); // bits 2 .. 5
}

TEST_F(FillsTest, ExpansionTablesAndEdgeMasks)
{
    // 0xA5 is 10100101, and each bit becomes one byte, leftmost first, so an entry is 8 bytes long
    // and starts at 8 times the mask byte.
    EXPECT_EQ(std::vector<std::uint8_t>(expand1to8 + 8 * 0xA5, expand1to8 + 8 * 0xA6),
              (std::vector<std::uint8_t>{0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF}));
    // Two bytes an entry, one for each half of the mask byte: 1010 doubles to 11001100 and 0101 to
    // 00110011.
    EXPECT_EQ(expand1to2[2 * 0xA5], 0xCC);
    EXPECT_EQ(expand1to2[2 * 0xA5 + 1], 0x33);
    EXPECT_EQ(std::vector<std::uint8_t>(expand1to4 + 4 * 0x81, expand1to4 + 4 * 0x82),
              (std::vector<std::uint8_t>{0xF0, 0, 0, 0x0F}));
    EXPECT_EQ(rightEdgeMask[0], 0u);
    // The left mask drops the first 5 bits and the right mask keeps only them, so the two are
    // complements. Right mask 0 is empty, which suits a span that ends on a word boundary.
    EXPECT_EQ(leftEdgeMask[5], 0x07FFFFFFu);
    EXPECT_EQ(rightEdgeMask[5], 0xF8000000u);
}

TEST_F(FillsTest, TheSelectorChoosesTheTableOfThePaintKind)
{
    TestRaster r(8, 1, 4, 4);
    std::uint32_t ink = 0;
    // The selection reads the ink through this pointer, so changing ink before a call changes the
    // paint it chooses.
    r.model.data = &ink;
    TestColour colour(0);
    std::int32_t origin[2] = {0, 0};
    struct Case {
        // All zeros and all ones have tables of their own, and another word falls to the constant
        // table.
        std::uint32_t ink;
        const markOpTable* table;
    } cases[] = {{0, markTableClear}, {0xFFFFFFFFu, markTableSet}, {0x55555555u, markTableConst}};
    for (const Case& c : cases) {
        ink = c.ink;
        MarkParams p{};
        markParamsSelect(&r.d, &colour.c, origin, nullptr, &p, 1, nullptr, 0);
        EXPECT_EQ(p.table, c.table);
    }
    // A device-pixel colour of value 5: 0x55555555 at 4 bits, 0x05050505 at 8.
    TestColour pixel(0, kFamilyDevicePixel);
    pixel.c.value[0] = pixel.c.value[1] = pixel.c.value[2] = 0;
    pixel.c.value[3] = 5;
    MarkParams p{};
    markParamsSelect(&r.d, &pixel.c, origin, nullptr, &p, 1, nullptr, 0);
    EXPECT_EQ(p.paint.pixelWord, 0x55555555u);
    TestRaster r8(8, 1, 8);
    markParamsSelect(&r8.d, &pixel.c, origin, nullptr, &p, 1, nullptr, 0);
    EXPECT_EQ(p.paint.pixelWord, 0x05050505u);
    // Separation index 2 paints plane 1; 6 on four planes paints plane 0.
    Trapezoid t = rectTrap(0, 1, 0, 1);
    // All ones must be in place before the selection below. One 4-bit pixel of it reads as 15.
    ink = 0xFFFFFFFFu;
    for (auto [index, plane] : {std::pair{2, 1}, std::pair{6, 0}}) {
        r.clear();
        markParamsSelect(&r.d, &colour.c, origin, nullptr, &p, index, nullptr, 0);
        p.table->traps(&t, 1, &p);
        EXPECT_EQ(r.pixel(0, 0, plane), 15u) << index;
    }
}

TEST_F(FillsTest, MasksThroughAClipShapeAndMaskBitmaps)
{
    TestRaster r(40, 2, 1);
    PaintCase pc(1, kSet, r);
    // Twenty ones from the left, the exact width of the mask.
    std::uint32_t rows[2] = {rasterOrder(0xFFFFF000u), rasterOrder(0xFFFFF000u)};
    MaskBitmap mb{20, 2, rows, 0, 0};
    MaskItem item{0, 0, &mb};
    // The clip has only row 0, so the mask's second row paints nothing. The run from 10 to 30 is
    // cut at the mask's width, leaving columns 10 to 19.
    OwnedRuns clip(0, {{{2, 5}, {10, 30}}});
    MarkBitmapFill(nullptr, &clip.table, &item, 1, &pc.params);
    PixelSet want;
    for (int x : {2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})
        want.insert({x, 0});
    EXPECT_EQ(r.nonZero(), want);
    // A trapezoid clip's last row uses its last-row x even when the mask goes on.
    r.clear();
    Trapezoid t{};
    t.y0 = 0;
    t.y1 = 1;
    // Both x fields are 0, so a row taken from them instead of from first or last would come out
    // empty rather than as columns 1 to 3.
    t.left = TrapEdge{1, 1, 0, 0};
    t.right = TrapEdge{4, 4, 0, 0};
    MarkBitmapFill(&t, nullptr, &item, 1, &pc.params);
    EXPECT_EQ(r.nonZero(), (PixelSet{{1, 0}, {2, 0}, {3, 0}}));
    // Both clip shapes at once is an internal error.
    EXPECT_THROW(MarkBitmapFill(&t, &clip.table, &item, 1, &pc.params), std::runtime_error);

    std::uint32_t plain[4] = {};
    // Width 33 needs two words a row, so two rows take 2 * 2 * 4 = 16 bytes. The mark cache form
    // adds its leading word and takes 20, and a width of 0 gives 0 whatever the height.
    MaskBitmap m33{33, 2, plain, 0, 0};
    EXPECT_EQ(maskBitmapBytes(&m33), 16);
    std::uint32_t cached[5] = {0xFFFFFFFFu};
    MaskBitmap c33{33, 2, cached, 0, kMaskMarkCache};
    EXPECT_EQ(maskBitmapBytes(&c33), 20);
    MaskBitmap none{0, 5, plain, 0, 0};
    EXPECT_EQ(maskBitmapBytes(&none), 0);

    std::uint32_t one = rasterOrder(0xC0000001u);
    MaskBitmap m1{32, 1, &one, 0, 0};
    std::uint32_t dst[2] = {};
    // At column 31 the mask straddles two words: its first bit becomes the last bit of dst[0], and
    // the other 31 move up by one, 0xC0000001 << 1 = 0x80000002, into dst[1].
    maskRowOr(&m1, 31, dst, 8);
    EXPECT_EQ(rasterLoad(&dst[0]), 1u);
    EXPECT_EQ(rasterLoad(&dst[1]), 0x80000002u);
}

TEST_F(FillsTest, AMaskWhoseRowsAreAllClippedOrOfNoWidthPaintsNothing)
{
    TestRaster r(40, 8, 8);
    PaintCase pc(8, kSet, r);
    std::uint32_t rows[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    MaskBitmap mb{8, 4, rows, 0, 0};
    MaskItem item{0, 2, &mb};
    // The mask covers rows 2 to 5 and the clip begins at row 6, directly below it, so no row is
    // left.
    std::int16_t clip[2] = {6, 8};
    FillMasksSet(&item, 1, &pc.params, clip);
    MaskBitmap empty{0, 4, rows, 0, 0};
    MaskItem e{0, 0, &empty};
    FillMasksSet(&e, 1, &pc.params, nullptr);
    EXPECT_TRUE(r.nonZero().empty());
}

TEST_F(FillsTest, AHalftoneOfOneWordRepeatsAlongTheSpan)
{
    TestRaster r(96, 1, 1);
    PaintCase pc(1, kScreen, r);
    std::uint32_t word = 0xA5A5A5A5u;
    // A pattern of one word and one row. The phaseY of 1 stays from the case but has no effect,
    // since every row wraps to the only one.
    pc.params.paint = DevicePaint{&word, &word + 1, 1, 0, 0, 0, 1};
    Trapezoid t = rectTrap(0, 96, 0, 1);
    FillTrapsScreen(&t, 1, &pc.params);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(rasterLoad(&r.words[0][std::size_t(k)]), word);
}

TEST_F(FillsTest, APbmOfARegionForEyes)
{
    TestRaster r(64, 24, 1);
    PaintCase pc(1, kSet, r);
    // The corners are in 16.16 fixed point. The outline is begun, given its corners, closed and
    // then finished, and the finish hands the run table to the callback.
    polyRegionBegin();
    polyRegionLineTo(4 * 65536, 2 * 65536);
    polyRegionLineTo(60 * 65536, 12 * 65536);
    polyRegionLineTo(10 * 65536, 22 * 65536);
    polyRegionClose();
    polyRegionFinish(
        0, [](const RunTable* t, void* arg) { FillRunsSet(t, static_cast<MarkParams*>(arg)); }, -100, 100,
        &pc.params);
    std::string path = ::testing::TempDir() + "device_triangle.pbm";
    ASSERT_TRUE(r.writePbm(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char head[16] = {};
    ASSERT_EQ(std::fread(head, 1, 9, f), 9u);
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fclose(f);
    EXPECT_EQ(std::string(head, 9), "P4\n64 24\n");
    // The header takes 9 bytes, and 64 columns pack into 8 bytes for each of the 24 rows, 201 in
    // all.
    EXPECT_EQ(size, 9 + 24 * 8);
    // On row 12 the triangle reaches from about column 7 to its tip at 60, so column 30 is well
    // inside.
    EXPECT_TRUE(r.nonZero().count({30, 12}));
}

} // namespace

namespace {

TEST_F(FillsTest, AMaskDeviceKeepsItsOnlyRunTableMarkAsARegion)
{
    ASSERT_EQ(markOpTablesBuildOnce(), 1);
    const markOpTable* first = maskTables[0];
    // A second call must leave the tables where they are, because mark parameters hold pointers to
    // them.
    EXPECT_EQ(markOpTablesBuildOnce(), 1);
    EXPECT_EQ(maskTables[0], first);
    // One plane of 64 by 8 pixels, two words a row.
    std::vector<std::uint32_t> bits(2 * 8);
    std::uint32_t* planes[1] = {bits.data()};
    PaintDescriptor d;
    markPaintInit(planes, 8, &d);
    TestColour black(0);
    std::int32_t origin[2] = {3, 1};
    MarkParams p{};
    d.select(&d, &black.c, origin, nullptr, &p, 1, nullptr, 0);
    ASSERT_EQ(p.table, maskTables[0]);
    // With the origin 3, 1 the rows become columns 3 to 6 on row 1 and 5 to 8 on row 2. The
    // trapezoid below lands on columns 23 and 24 of row 6.
    OwnedRuns runs(0, {{{0, 4}}, {{2, 6}}});
    p.table->runs(&runs.table, &p);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0u), 16); // untouched
    ASSERT_NE(d.deferred, nullptr);
    // A second mark of any kind first paints the held run table.
    Trapezoid t = rectTrap(20, 22, 5, 6);
    p.table->traps(&t, 1, &p);
    EXPECT_EQ(d.deferred, nullptr);
    EXPECT_EQ(d.user, 1u);
    auto pixel = [&](int x, int y) { return (rasterLoad(&bits[std::size_t(y * 2 + x / 32)]) >> (31 - x % 32)) & 1; };
    PixelSet got;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 64; ++x)
            if (pixel(x, y))
                got.insert({x, y});
    EXPECT_EQ(got, (PixelSet{{3, 1}, {4, 1}, {5, 1}, {6, 1}, {5, 2}, {6, 2}, {7, 2}, {8, 2}, {23, 6}, {24, 6}}));
}

} // namespace

namespace {

TEST_F(FillsTest, MarkCacheMasksPaintTheirPlainRows)
{
    std::uint32_t plain[2] = {rasterOrder(0xF0000000u), rasterOrder(0x0F000000u)};
    // The same two rows behind an all-ones word. Painting that word as a row would fill all eight
    // columns of row 0 instead of four.
    std::uint32_t cached[3] = {0xFFFFFFFFu, plain[0], plain[1]};
    MaskBitmap a{8, 2, plain, 0, 0}, b{8, 2, cached, 0, kMaskMarkCache};
    TestRaster r1(16, 2, 4), r2(16, 2, 4);
    PaintCase p1(4, kSet, r1), p2(4, kSet, r2);
    MaskItem ia{2, 0, &a}, ib{2, 0, &b};
    FillMasksSet(&ia, 1, &p1.params, nullptr);
    FillMasksSet(&ib, 1, &p2.params, nullptr);
    EXPECT_EQ(r1.nonZero(), r2.nonZero());
    EXPECT_EQ(r1.nonZero().size(), 8u);
}

struct HookProbe {
    static inline int calls = 0;
    // Returning 1 takes the mark over: the selection then leaves p.table null, and a caller has no
    // table to paint with.
    static int mark(MarkParams* p, MarkParams* same, DeviceImageRecord*, void*)
    {
        EXPECT_EQ(p, same);
        ++calls;
        return 1;
    }
};

TEST_F(FillsTest, AnInstalledMarkingHookTakesTheMarksOfDescriptorsThatAllowIt)
{
    static const MarkingHook hook{HookProbe::mark, nullptr};
    markingHookSet(&hook);
    TestRaster r(8, 1, 1);
    TestColour black(0);
    std::int32_t origin[2] = {0, 0};
    MarkParams p{};
    markParamsSelect(&r.d, &black.c, origin, nullptr, &p, 1, nullptr, 0);
    EXPECT_EQ(p.table, markTableSet); // not allowed
    r.d.hookAllowed = 1;
    markParamsSelect(&r.d, &black.c, origin, nullptr, &p, 1, nullptr, 0);
    EXPECT_EQ(p.table, nullptr);
    EXPECT_EQ(HookProbe::calls, 1);
    // The hook is global, so it is removed here to keep later tests on the normal tables.
    markingHookSet(nullptr);
}

} // namespace

namespace {

// A pattern whose rows repeat shifted: each repetition of its four rows
// further down starts S words further along, for a fill that starts in any
// row and for one that walks many rows.
TEST_F(FillsTest, HalftoneRowsMoveByTheWrapShiftEachRepetition)
{
    for (std::int32_t S : {0, 1, 2}) {
        for (std::int32_t phaseY : {0, 3, -6}) {
            TestRaster r(96, 30, 1);
            PaintCase pc(1, kScreen, r);
            pc.colour.c.phaseY = phaseY;
            // Set on the paint directly; the reference below applies the same shift once for each
            // repetition of the four rows.
            pc.params.paint.wrapShift = S;
            // With S 1, phase 0 and y 9, row is 1, q is 2 and the shift is 2, so word 0 of the
            // line is pattern[5].
            auto want = [&](std::int32_t k, std::int32_t y) {
                std::int32_t dy = y - phaseY;
                std::int32_t row = ((dy % 4) + 4) % 4;
                // Taking row off first makes the division exact, so q rounds down above the phase
                // too. For dy -3 the row is 1 and q is -1, where -3 / 4 alone would give 0.
                std::int32_t q = (dy - row) / 4;
                std::int32_t shift = ((q * S) % 3 + 3) % 3;
                return pc.pattern[row * 3 + (k + shift) % 3];
            };
            // One trapezoid over every row, and runs of one row each.
            Trapezoid t = rectTrap(0, 96, 0, 30);
            FillTrapsScreen(&t, 1, &pc.params);
            for (std::int32_t y = 0; y < 30; ++y)
                for (std::int32_t k = 0; k < 3; ++k)
                    ASSERT_EQ(rasterLoad(&r.words[0][std::size_t(y * 3 + k)]), want(k, y))
                        << "shift " << S << " phase " << phaseY << " row " << y << " word " << k;
            std::fill(r.words[0].begin(), r.words[0].end(), 0u);
            // Each of these fills starts afresh. Steps of 7 begin at pattern rows 0, 3, 2, 1 and 0
            // when the phase is a multiple of 4, so the shift must be found without walking from
            // the top.
            for (std::int32_t y = 0; y < 30; y += 7) {
                OwnedRuns runs(y, {{{0, 96}}});
                fillRunsScreen(&runs.table, &pc.params);
                for (std::int32_t k = 0; k < 3; ++k)
                    ASSERT_EQ(rasterLoad(&r.words[0][std::size_t(y * 3 + k)]), want(k, y))
                        << "run, shift " << S << " phase " << phaseY << " row " << y;
            }
        }
    }
}

} // namespace

namespace {

// A glyph-like mask (a ring, a diagonal and scattered dots) in the two forms
// the mark cache keeps: plain rows after the all-ones word, and a run stream
// after its byte size.
struct CachedForms {
    std::vector<std::uint32_t> plain, stream;
    CachedForms(std::int32_t w, std::int32_t h)
    {
        std::int32_t words = (w + 31) / 32;
        std::vector<std::uint32_t> bits(std::size_t(words * h), 0);
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x) {
                // Doubled coordinates keep the centre exact for odd sizes. At width 40 the ring
                // takes r2 between 400 and 1200, a radius of about 10 to 17 pixels.
                std::int32_t dx = 2 * x - w, dy = 2 * y - h, r2 = dx * dx + dy * dy;
                bool ring = r2 < w * w * 3 / 4 && r2 > w * w / 4;
                if (ring || x == y * w / h || (x * 7 + y * 13) % 29 == 0) {
                    std::uint32_t& word = bits[std::size_t(y * words + x / 32)];
                    rasterStore(&word, rasterLoad(&word) | (0x80000000u >> (x % 32)));
                }
            }
        plain.push_back(kMarkCachePlainRows);
        plain.insert(plain.end(), bits.begin(), bits.end());
        stream.assign(bits.size() + 1, 0);
        // The stream may use no more bytes than the bitmap itself, and starts one word in, leaving
        // room for the size.
        std::int32_t n = runStreamFromBitmap(bits.data(), h, w, reinterpret_cast<std::uint8_t*>(stream.data() + 1),
                                             std::int32_t(bits.size() * 4));
        EXPECT_GT(n, 0);
        // The size counts its own four bytes as well as the n of the stream.
        stream[0] = std::uint32_t(n + 4);
    }
};

TEST_F(FillsTest, MarkCacheRunStreamsPaintAsTheirRowsInBothPainters)
{
    struct Case {
        std::int32_t w, h, x, y;
    };
    // Widths across word boundaries, heights over several 16-row groups,
    // positions off the word grid.
    const Case cases[] = {{40, 37, 3, 2}, {100, 70, 17, 5}, {290, 95, 33, 0}};
    for (const Case& c : cases) {
        CachedForms forms(c.w, c.h);
        MaskBitmap plain{std::uint16_t(c.w), std::uint16_t(c.h), forms.plain.data(), 0, kMaskMarkCache};
        // Flags and size match the plain mask, so only the leading word tells the painter which
        // form follows.
        MaskBitmap stream{std::uint16_t(c.w), std::uint16_t(c.h), forms.stream.data(), 0, kMaskMarkCache};
        MaskItem ip{c.x, c.y, &plain}, is{c.x, c.y, &stream};
        for (std::int32_t depth : {1, 8}) {
            const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                                     std::to_string(depth) + " bits";
            // The band painter, whole and from a row inside a group on.
            const std::int16_t rowClip[2] = {std::int16_t(c.y + 19), std::int16_t(c.y + c.h - 3)};
            for (const std::int16_t* clip : {static_cast<const std::int16_t*>(nullptr), rowClip}) {
                TestRaster r1(c.w + 40, c.h + 10, depth), r2(c.w + 40, c.h + 10, depth);
                PaintCase p1(depth, kSet, r1), p2(depth, kSet, r2);
                FillMasksSet(&ip, 1, &p1.params, clip);
                FillMasksSet(&is, 1, &p2.params, clip);
                EXPECT_FALSE(r1.nonZero().empty()) << what;
                EXPECT_EQ(r1.nonZero(), r2.nonZero()) << what << (clip ? " row clip" : "");
            }
            // The frame painter through a trapezoid and a run-table clip.
            Trapezoid t = rectTrap(c.x + 5, c.x + c.w - 4, c.y + 21, c.y + c.h);
            std::vector<std::vector<std::pair<int, int>>> rows;
            // Two runs a row, with a gap of three columns between them and outer edges that move
            // from row to row, so the clip cuts the mask's runs at changing places.
            for (std::int32_t y = 0; y < c.h; ++y)
                rows.push_back({{c.x + y % 7, c.x + c.w / 2}, {c.x + c.w / 2 + 3, c.x + c.w - y % 5}});
            OwnedRuns runs(c.y, rows);
            // The screen paint also shows whether the pattern keeps its position when a row is
            // painted in pieces, which a solid paint would not reveal.
            for (Kind kind : {kSet, kScreen}) {
                TestRaster r1(c.w + 40, c.h + 10, depth), r2(c.w + 40, c.h + 10, depth);
                PaintCase p1(depth, kind, r1), p2(depth, kind, r2);
                MarkBitmapFill(&t, nullptr, &ip, 1, &p1.params);
                MarkBitmapFill(nullptr, &runs.table, &ip, 1, &p1.params);
                MarkBitmapFill(&t, nullptr, &is, 1, &p2.params);
                MarkBitmapFill(nullptr, &runs.table, &is, 1, &p2.params);
                EXPECT_FALSE(r1.nonZero().empty()) << what;
                // Whole snapshots are compared, as two screen fills can cover the same pixels with
                // different values.
                EXPECT_TRUE(snapshot(r1) == snapshot(r2)) << what << " kind " << kind;
            }
        }
    }
}

} // namespace
} // namespace fillsTest
