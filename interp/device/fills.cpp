// The frame-buffer fills of slots 0, 1 and 2: trapezoid lists, run tables
// and mask lists painted set, clear, with a constant pixel word or with a
// halftone pattern into planes of 1 to 32 bits a pixel.
#include <cstring>

#include "interp/device/fillCore.h"
#include "interp/device/markOps.h"
#include "interp/device/runStream.h"

namespace {

// The stride counts bytes, so the step is made on a byte pointer, with the product formed in
// ptrdiff_t rather than 32 bits.
inline std::uint32_t* rowAt(std::uint32_t* plane, std::int32_t stride, std::int32_t y)
{
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(plane) + std::ptrdiff_t(y) * stride);
}

// Edges are pixel columns, the right one exclusive as paintSpan takes it. The origin is added
// before the shift into bits: at 8 bits a pixel (sh 3), column 10 with ox 2 becomes bit 96, the
// start of word 3.
template <int K>
void fillTraps(const Trapezoid* traps, std::int32_t count, MarkParams* params)
{
    const PaintDescriptor* d = params->descriptor;
    std::uint32_t* plane = markPlane(params);
    const std::int32_t sh = d->log2Depth, stride = d->stride;
    const std::int32_t ox = params->originX, oy = params->originY;
    for (std::int32_t i = 0; i < count; ++i) {
        const Trapezoid& t = traps[i];
        std::int32_t n = t.y1 - t.y0;
        if (n <= 0)
            continue;
        std::int32_t y = t.y0 + oy;
        // The pattern phase is looked up once, for the top row; after that nextRow must run once
        // per row, or a halftone would drift against the device rows.
        RowPaint rp = rowPaintStart(params, y);
        bool lv = t.left.first == t.left.last, rv = t.right.first == t.right.last;
        // With both edges upright, or a single row, the first columns serve all n rows and the
        // slopes are not needed.
        if ((lv && rv) || n == 1) {
            std::int32_t b0 = (t.left.first + ox) << sh, b1 = (t.right.first + ox) << sh;
            for (std::int32_t k = 0; k < n; ++k, ++y) {
                paintSpan<K>(rowAt(plane, stride, y), b0, b1, rp);
                if constexpr (K == kPaintScreen)
                    rp.nextRow();
            }
            continue;
        }
        // These 16.16 positions belong to the second row, since the first and last rows take their
        // stored columns. With n = 4 the rows use first, x, x + slope and last.
        std::int64_t xl = t.left.x, xr = t.right.x;
        for (std::int32_t k = 0; k < n; ++k, ++y) {
            std::int32_t L, R;
            if (k == 0) {
                L = t.left.first;
                R = t.right.first;
            } else if (k == n - 1) {
                L = t.left.last;
                R = t.right.last;
            } else {
                L = lv ? t.left.first : std::int32_t(xl >> 16);
                R = rv ? t.right.first : std::int32_t(xr >> 16);
                xl += t.left.slope;
                xr += t.right.slope;
            }
            paintSpan<K>(rowAt(plane, stride, y), (L + ox) << sh, (R + ox) << sh, rp);
            if constexpr (K == kPaintScreen)
                rp.nextRow();
        }
    }
}

// Walks a table of 16-bit words: for every row of the box, top down, a run count and then that
// many start and end columns, the end exclusive. The words 2, 3, 5, 9, 12 paint columns 3 to 4 and
// 9 to 11. Rows carry no index, so p must pass all pairs of a row to reach the next count.
template <int K>
void fillRuns(const RunTable* table, MarkParams* params)
{
    const PaintDescriptor* d = params->descriptor;
    std::uint32_t* plane = markPlane(params);
    const std::int32_t sh = d->log2Depth, stride = d->stride;
    const std::int32_t ox = params->originX;
    std::int32_t y = table->box.y0 + params->originY;
    RowPaint rp = rowPaintStart(params, y);
    const std::int16_t* p = table->data;
    for (std::int32_t r = table->box.y0; r < table->box.y1; ++r, ++y) {
        std::int32_t n = *p++;
        std::uint32_t* row = rowAt(plane, stride, y);
        for (std::int32_t i = 0; i < n; ++i, p += 2)
            paintSpan<K>(row, (p[0] + ox) << sh, (p[1] + ox) << sh, rp);
        // A row with no runs still moves the pattern on, since y moves on too.
        if constexpr (K == kPaintScreen)
            rp.nextRow();
    }
}

} // namespace

// Expands one pixel-order source word to 2^log2d pixel-order words.
void maskWordExpand(std::uint32_t src, std::int32_t log2d, std::uint32_t* out)
{
    // out must have room for 2^log2d words, 32 at most. The highest source bit is the leftmost
    // pixel and lands in out[0].
    switch (log2d) {
    case 0:
        out[0] = src;
        return;
    case 1:
    case 2:
    case 3: {
        // Eight source bits grow to 8 * per bits, so a table entry takes per bytes. At 4 bits a
        // pixel, source byte 1 fills bytes 4 to 7, which become out[1].
        const std::uint8_t* table = log2d == 1 ? expand1to2 : log2d == 2 ? expand1to4 : expand1to8;
        std::int32_t per = 1 << log2d; // bytes an entry takes
        std::uint8_t bytes[32];
        for (int b = 0; b < 4; ++b)
            std::memcpy(bytes + b * per, table + std::size_t((src >> (24 - 8 * b)) & 0xFF) * per, std::size_t(per));
        for (std::int32_t w = 0; w < per; ++w)
            out[w] = (std::uint32_t(bytes[4 * w]) << 24) | (std::uint32_t(bytes[4 * w + 1]) << 16) |
                     (std::uint32_t(bytes[4 * w + 2]) << 8) | bytes[4 * w + 3];
        return;
    }
    case 4:
        // Two source bits fill one word: 0x40000000 gives out[0] = 0x0000FFFF and zeros after it.
        for (int w = 0; w < 16; ++w) {
            std::uint32_t hi = (src >> (31 - 2 * w)) & 1, lo = (src >> (30 - 2 * w)) & 1;
            out[w] = (hi ? 0xFFFF0000u : 0) | (lo ? 0x0000FFFFu : 0);
        }
        return;
    default:
        for (int w = 0; w < 32; ++w)
            out[w] = ((src >> (31 - w)) & 1) ? 0xFFFFFFFFu : 0;
        return;
    }
}

namespace {

template <int K>
void fillMasks(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip)
{
    const PaintDescriptor* d = params->descriptor;
    std::uint32_t* plane = markPlane(params);
    const std::int32_t sh = d->log2Depth, stride = d->stride;
    const std::int32_t per = 1 << sh;
    std::uint32_t expanded[32];
    for (std::int32_t i = 0; i < count; ++i) {
        const MaskItem& m = items[i];
        const MaskBitmap* mb = m.mask;
        std::int32_t first = 0, end = mb->height;
        // The clip is in rows before originY is added, its end exclusive. An item at y 100, 20
        // rows high, under a clip of 104 to 110 paints its rows 4 to 9.
        if (rowClip) {
            if (rowClip[0] - m.y > first)
                first = rowClip[0] - m.y;
            if (rowClip[1] - m.y < end)
                end = rowClip[1] - m.y;
        }
        if (first >= end || mb->width == 0)
            continue;
        MaskRowReader reader;
        // The reader starts at the first visible row and gives rows in sequence, so next must be
        // called once per row. A null row ends this item but not the list.
        if (!reader.begin(mb, first))
            continue;
        std::int32_t words = reader.words;
        std::int32_t y = m.y + first + params->originY;
        std::int32_t b0 = (m.x + params->originX) << sh;
        RowPaint rp = rowPaintStart(params, y);
        for (std::int32_t r = first; r < end; ++r, ++y) {
            const std::uint32_t* src = reader.next();
            if (!src)
                break;
            std::uint32_t* row = rowAt(plane, stride, y);
            for (std::int32_t w = 0; w < words; ++w) {
                std::uint32_t s = rasterLoad(src + w);
                if (s == 0)
                    continue;
                // A source word covers 32 pixels, or 32 << sh bits: at sh 3, word 2 begins 512
                // bits, 16 row words, after b0.
                std::int32_t b = b0 + (w << (5 + sh));
                if (sh == 0) {
                    paintMaskWord<K>(row, b, s, rp);
                    continue;
                }
                maskWordExpand(s, sh, expanded);
                for (std::int32_t j = 0; j < per; ++j)
                    paintMaskWord<K>(row, b + 32 * j, expanded[j], rp);
            }
            if constexpr (K == kPaintScreen)
                rp.nextRow();
        }
    }
}

} // namespace

// The paint kind is bound at compile time, so the loops over rows and words never test it.
void FillTrapsSet(const Trapezoid* t, std::int32_t n, MarkParams* p) { fillTraps<kPaintSet>(t, n, p); }
void FillTrapsClear(const Trapezoid* t, std::int32_t n, MarkParams* p) { fillTraps<kPaintClear>(t, n, p); }
void FillTrapsConst(const Trapezoid* t, std::int32_t n, MarkParams* p) { fillTraps<kPaintConst>(t, n, p); }
void FillTrapsScreen(const Trapezoid* t, std::int32_t n, MarkParams* p) { fillTraps<kPaintScreen>(t, n, p); }
void FillRunsSet(const RunTable* t, MarkParams* p) { fillRuns<kPaintSet>(t, p); }
void fillRunsClear(const RunTable* t, MarkParams* p) { fillRuns<kPaintClear>(t, p); }
void fillRunsConst(const RunTable* t, MarkParams* p) { fillRuns<kPaintConst>(t, p); }
void fillRunsScreen(const RunTable* t, MarkParams* p) { fillRuns<kPaintScreen>(t, p); }
void FillMasksSet(const MaskItem* m, std::int32_t n, MarkParams* p, const std::int16_t* c)
{
    fillMasks<kPaintSet>(m, n, p, c);
}
void FillMasksClear(const MaskItem* m, std::int32_t n, MarkParams* p, const std::int16_t* c)
{
    fillMasks<kPaintClear>(m, n, p, c);
}
void FillMasksConst(const MaskItem* m, std::int32_t n, MarkParams* p, const std::int16_t* c)
{
    fillMasks<kPaintConst>(m, n, p, c);
}
void FillMasksScreen(const MaskItem* m, std::int32_t n, MarkParams* p, const std::int16_t* c)
{
    fillMasks<kPaintScreen>(m, n, p, c);
}
