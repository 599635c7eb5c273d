// Id 0 on devices of one bit a pixel: one-bit images and masks painted a
// device word at a time.  Every span first becomes a bit row (one bit a
// device pixel, set where the pixel's sample selects colour 1, or where a
// mask paints), built by the cheapest mode the image's geometry allows:
// a bit copy at one sample a pixel, the same mirrored, a gather down a
// source column for quarter turns, the exact 16.16 walk, or for magnified
// images a walk from sample boundary to sample boundary.  The bit row is
// then merged into the band row with the paints of the two colours.
// Rectangles of axis-aligned images copy whole rows straight from the
// source when the paints are plain black and white, and use a bit row
// again while one source row covers further device rows.
#include <algorithm>
#include <array>
#include <cstring>

#include "interp/arith/fixed.h"
#include "interp/arith/matrix.h"
#include "interp/error/error.h"
#include "interp/device/markOps.h"
#include "interp/device/rasterWords.h"
#include "interp/image/renderers/bitPaint.h"
#include "interp/image/renderers/imageAxis.h"
#include "interp/image/renderers/rendererFrame.h"
#include "interp/image/renderers/twoColour.h"

namespace {

constexpr std::array<std::uint8_t, 256> makeBitReverse()
{
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b))
                r |= 0x80 >> b;
        t[std::size_t(i)] = std::uint8_t(r);
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> bitReverseTable = makeBitReverse();

inline std::uint32_t reverse32(std::uint32_t w)
{
    return (std::uint32_t(bitReverseTable[w & 0xFF]) << 24) | (std::uint32_t(bitReverseTable[(w >> 8) & 0xFF]) << 16) |
           (std::uint32_t(bitReverseTable[(w >> 16) & 0xFF]) << 8) | bitReverseTable[w >> 24];
}

bool exactWalkOnly = false;

enum BitExpandMode { kOneToOne = 0, kMirrored = 1, kColumn = 2, kMagnified = 3, kGeneral = 4, kReducing = 5 };
enum BitPaintKind { kBitSet = 0, kBitClear = 1, kBitConstSelect = 2, kBitPattern = 3 };

// Bit rows are built in a buffer of this many words and spans wider than
// it are painted a piece at a time.
constexpr std::int32_t kBitRowWords = 512;
// The column gather fills up to eight device rows in one pass down the
// source.
constexpr std::int32_t kGatherRows = 8;
constexpr std::int32_t kGatherWords = 256;

constexpr std::int64_t kNoBoundary = std::int64_t(1) << 60;

// The bits of pixels [a, b) of a bit row whose word 0 holds device word
// `base`.
void bitRowSet(std::uint32_t* r, std::int32_t base, std::int32_t a, std::int32_t b)
{
    if (a >= b)
        return;
    std::int32_t wa = (a >> 5) - base, wb = ((b - 1) >> 5) - base;
    std::uint32_t first = (pixelBitTable[a & 31] << 1) - 1;
    std::uint32_t last = ~((pixelBitTable[(b - 1) & 31]) - 1);
    if (wa == wb) {
        r[wa] |= first & last;
        return;
    }
    r[wa] |= first;
    for (std::int32_t w = wa + 1; w < wb; ++w)
        r[w] = 0xFFFFFFFFu;
    r[wb] |= last;
}

// The samples: 1 bit each, most significant bit first, rows rowBytes
// apart; byte 0 of row0 holds (firstColumn, firstRow).
struct BitSource {
    const std::uint8_t* row0;
    std::int64_t rowBytes;
    std::int32_t firstColumn, firstRow;
    std::int32_t xMin, xMax, yMin, yMax;
    std::uint32_t invert; // 0xFFFFFFFF: every source bit is taken inverted

    const std::uint8_t* rowAt(std::int32_t row) const { return row0 + (std::int64_t(row) - firstRow) * rowBytes; }
    std::int64_t bitOf(std::int32_t column) const { return std::int64_t(column) - firstColumn; }
    std::uint32_t bit(std::int32_t column, std::int32_t row) const
    {
        std::int64_t b = bitOf(column);
        return ((rowAt(row)[b >> 3] >> (7 - (b & 7))) & 1) ^ (invert & 1);
    }
};

// 32 source bits of one row from bit `at` on (most significant first);
// bits outside [lo, hi) of the row are read as 0 and no byte outside the
// bytes that hold [lo, hi) is read.
inline std::uint32_t sourceBits(const std::uint8_t* row, std::int64_t at, std::int64_t lo, std::int64_t hi)
{
    if (at >= lo && at + 32 <= hi) {
        const std::uint8_t* p = row + (at >> 3);
        std::uint32_t sh = std::uint32_t(at & 7);
        std::uint64_t v = (std::uint64_t(p[0]) << 32) | (std::uint64_t(p[1]) << 24) | (std::uint64_t(p[2]) << 16) |
                          (std::uint64_t(p[3]) << 8);
        if (sh)
            v |= p[4];
        return std::uint32_t(v >> (8 - sh));
    }
    std::uint32_t w = 0;
    for (std::int32_t i = 0; i < 32; ++i) {
        std::int64_t b = at + i;
        if (b >= lo && b < hi && ((row[b >> 3] >> (7 - (b & 7))) & 1))
            w |= 0x80000000u >> i;
    }
    return w;
}

// Where a direct-path span's pixels take their samples: pixel x0 + k at
// 16.16 (u + k A, v + k B).
struct DirectSpan {
    std::int32_t x0, x1;
    std::int64_t u, v;
};

// The pixel stepper of the direct path: the 16.16 sample position of the
// pixel it stands on, moved exactly by (A, B) a pixel and (C, D) a row.
struct ImageStepper {
    std::int32_t x, y;
    std::int64_t u, v;
    std::int64_t uLo, uHi, vLo, vHi; // 16.16 bounds, max exclusive
    std::int32_t A, B, C, D;
};

void imageStepperSetup(ImageStepper* s, const BitSource& src, std::int32_t x, std::int32_t y, const float* m,
                       std::int32_t ox, std::int32_t oy, std::int32_t mx, std::int32_t my)
{
    float fx = float(double(float(x + mx)) + 0.499755859375);
    float fy = float(double(float(y + my)) + 0.499755859375);
    FloatPoint p;
    matrixTransformPoint(fx, fy, Matrix{m[0], m[1], m[2], m[3], m[4], m[5]}, &p);
    s->u = pflttofix(p.x);
    s->v = pflttofix(p.y);
    s->x = x + ox;
    s->y = y + oy;
    s->uLo = std::int64_t(src.xMin) * 65536;
    s->uHi = std::int64_t(src.xMax) * 65536;
    s->vLo = std::int64_t(src.yMin) * 65536;
    s->vHi = std::int64_t(src.yMax) * 65536;
    s->A = pflttofix(m[0]);
    s->B = pflttofix(m[1]);
    s->C = pflttofix(m[2]);
    s->D = pflttofix(m[3]);
}

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The steps i in [0, n) whose position p + i s lies in [lo, hi).
void stepRange(std::int64_t p, std::int64_t s, std::int64_t lo, std::int64_t hi, std::int64_t* first, std::int64_t* last)
{
    if (s == 0) {
        if (p < lo || p >= hi)
            *first = 1, *last = 0;
        return;
    }
    std::int64_t a, b;
    if (s > 0) {
        a = -floorDiv(p - lo, s);         // ceil((lo - p) / s)
        b = floorDiv(hi - 1 - p, s);
    } else {
        a = -floorDiv(hi - 1 - p, -s);    // ceil((p - hi + 1) / -s)
        b = floorDiv(p - lo, -s);
    }
    if (a > *first)
        *first = a;
    if (b < *last)
        *last = b;
}

// Moves the stepper to row y and pixel x0 and cuts [x0, x1) to the pixels
// whose positions lie inside the bounds; the stepper stands on the new x0.
bool imageStepperClipSpan(ImageStepper* s, std::int32_t* x0, std::int32_t* x1, std::int32_t y)
{
    if (y != s->y) {
        std::int64_t rows = std::int64_t(y) - s->y;
        s->u += rows * s->C;
        s->v += rows * s->D;
        s->y = y;
    }
    if (*x0 != s->x) {
        std::int64_t d = std::int64_t(*x0) - s->x;
        s->u += d * s->A;
        s->v += d * s->B;
        s->x = *x0;
    }
    if (*x0 >= *x1)
        return false;
    std::int64_t first = 0, last = std::int64_t(*x1) - *x0 - 1;
    stepRange(s->u, s->A, s->uLo, s->uHi, &first, &last);
    stepRange(s->v, s->B, s->vLo, s->vHi, &first, &last);
    if (first > last) {
        *x1 = *x0;
        return false;
    }
    *x1 = std::int32_t(*x0 + last + 1);
    *x0 = std::int32_t(*x0 + first);
    s->u += first * s->A;
    s->v += first * s->B;
    s->x = *x0;
    return true;
}

struct BitRender {
    ImageRenderContext* ctx;
    BitSource src;
    bool mask;
    bool magnified;
    BitExpandMode mode;
    BitPaintKind kind;
    bool axisAligned;
    bool rowReuse;
    bool paint0Solid;
    std::uint8_t colour0, colour1;
    BitPaint paint0, paint1;
    ImageStepper stepper;
    ImageAxis ua, va;
    std::uint32_t bits[kBitRowWords];
};

// ---- Bit rows ---------------------------------------------------------------------------

// Builds the bit row of a direct-path span; word 0 covers device word
// x0 >> 5, bits outside the span are 0.
void expandDirect(const BitRender& r, const DirectSpan& s, std::uint32_t* out)
{
    const BitSource& src = r.src;
    const std::int32_t base = s.x0 >> 5, words = ((s.x1 - 1) >> 5) - base + 1;
    const std::int32_t off = s.x0 & 31, n = s.x1 - s.x0;
    const std::int32_t column = std::int32_t(s.u >> 16), row = std::int32_t(s.v >> 16);
    switch (r.mode) {
    case kOneToOne:
    case kMirrored: {
        const std::uint8_t* line = src.rowAt(row);
        const std::int64_t lo = src.bitOf(src.xMin), hi = src.bitOf(src.xMax);
        const std::int64_t at = src.bitOf(column);
        for (std::int32_t w = 0; w < words; ++w) {
            std::int64_t k = std::int64_t(w) * 32 - off; // the span pixel at this word's bit 0
            std::uint32_t v = r.mode == kOneToOne ? sourceBits(line, at + k, lo, hi)
                                                  : reverse32(sourceBits(line, at - k - 31, lo, hi));
            out[w] = v ^ src.invert;
        }
        break;
    }
    case kColumn: {
        const std::int64_t step = std::int64_t(r.stepper.B >> 16) * src.rowBytes;
        const std::int64_t b = src.bitOf(column);
        const std::uint8_t* p = src.rowAt(row) + (b >> 3);
        const std::uint32_t bitMask = 0x80u >> (b & 7);
        std::memset(out, 0, std::size_t(words) * 4);
        for (std::int32_t k = 0; k < n; ++k, p += step)
            if (*p & bitMask)
                out[(off + k) >> 5] |= pixelBitTable[(off + k) & 31];
        if (src.invert)
            for (std::int32_t w = 0; w < words; ++w)
                out[w] = ~out[w];
        break;
    }
    default: {
        // The exact walk: pixel k takes sample (floor(u + k A), floor(v + k B)).
        std::memset(out, 0, std::size_t(words) * 4);
        std::int64_t u = s.u, v = s.v;
        std::int32_t c = column, rr = row;
        const std::uint8_t* line = src.rowAt(rr);
        std::int64_t b = src.bitOf(c);
        std::uint32_t value = (line[b >> 3] >> (7 - (b & 7))) & 1;
        const std::int32_t A = r.stepper.A, B = r.stepper.B;
        for (std::int32_t k = 0; k < n; ++k) {
            std::int32_t nc = std::int32_t(u >> 16), nr = std::int32_t(v >> 16);
            if (nc != c || nr != rr) {
                if (nr != rr)
                    line = src.rowAt(nr);
                c = nc;
                rr = nr;
                b = src.bitOf(c);
                value = (line[b >> 3] >> (7 - (b & 7))) & 1;
            }
            if (value)
                out[(off + k) >> 5] |= pixelBitTable[(off + k) & 31];
            u += A;
            v += B;
        }
        if (src.invert)
            for (std::int32_t w = 0; w < words; ++w)
                out[w] = ~out[w];
        break;
    }
    }
    // Bits outside the span are 0.
    out[0] &= frameFirstMask(off);
    out[words - 1] &= frameLastMask(((s.x1 - 1) & 31) + 1);
}

// The run walk of a magnified span: the axes stand on x0; the bit row
// changes only where a sample boundary is passed.
void expandMagnified(BitRender& r, std::int32_t x0, std::int32_t x1, std::uint32_t* out)
{
    const BitSource& src = r.src;
    const std::int32_t base = x0 >> 5, words = ((x1 - 1) >> 5) - base + 1;
    std::memset(out, 0, std::size_t(words) * 4);
    std::int32_t column = r.ua.sample, row = r.va.sample;
    const std::uint8_t* line = src.rowAt(row);
    std::int64_t b = src.bitOf(column);
    auto read = [&] { return ((line[b >> 3] >> (7 - (b & 7))) & 1) ^ (src.invert & 1); };
    auto boundary = [](const ImageAxis& a) {
        return a.direction == 0 || splitIsInfinite(a.next) ? kNoBoundary : std::int64_t(a.next.i) * 65536 + a.next.f;
    };
    auto stepOf = [](const ImageAxis& a) {
        return a.direction == 0 || splitIsInfinite(a.step) ? kNoBoundary : std::int64_t(a.step.i) * 65536 + a.step.f;
    };
    std::int64_t ub = boundary(r.ua), vb = boundary(r.va);
    const std::int64_t us = stepOf(r.ua), vs = stepOf(r.va);
    std::uint32_t current = read();
    std::int32_t start = x0;
    for (;;) {
        const bool alongU = ub < vb;
        const std::int64_t at = alongU ? ub : vb;
        if (at >= kNoBoundary)
            break;
        const std::int64_t pixel = (at + 0x800F) >> 16;
        if (pixel >= x1)
            break;
        if (alongU) {
            column += r.ua.direction;
            b += r.ua.direction;
            ub = us >= kNoBoundary ? kNoBoundary : ub + us;
            if (column < src.xMin || column >= src.xMax)
                break;
        } else {
            row += r.va.direction;
            line += r.va.direction * src.rowBytes;
            vb = vs >= kNoBoundary ? kNoBoundary : vb + vs;
            if (row < src.yMin || row >= src.yMax)
                break;
        }
        std::uint32_t value = read();
        if (value != current) {
            if (current)
                bitRowSet(out, base, start, std::int32_t(pixel));
            start = std::int32_t(pixel);
            current = value;
        }
    }
    if (current)
        bitRowSet(out, base, start, x1);
}

// ---- Merging ----------------------------------------------------------------------------

std::uint32_t* scanlineOf(const BitRender& r, std::int32_t y, std::int32_t x0, std::int32_t x1)
{
    const ImageRenderContext* ctx = r.ctx;
    return r.mask ? ctx->band->scanlineMasked(ctx->bandHandle, y, x0, x1)
                  : ctx->band->scanline(ctx->bandHandle, y, x0, x1);
}

template <int K>
void mergeOver(std::uint32_t* row, std::int32_t base, std::int32_t words, const std::uint32_t* bits, const RowPaint& rp)
{
    for (std::int32_t w = 0; w < words; ++w)
        if (bits[w])
            paintMerge<K>(row + base + w, rasterOrder(bits[w]), rp, base + w);
}

// Merges the bit row of [x0, x1) into device row y: an image takes paint 1
// where its bits are set and paint 0 elsewhere in the span; a mask paints
// paint 1 where its bits are set and leaves the rest.
void mergeRow(BitRender& r, std::int32_t y, std::int32_t x0, std::int32_t x1, const std::uint32_t* bits)
{
    std::uint32_t* row = scanlineOf(r, y, x0, x1);
    const std::int32_t base = x0 >> 5, words = ((x1 - 1) >> 5) - base + 1;
    if (!r.mask && r.paint0Solid) {
        const RowPaint p1 = bitPaintRow(r.paint1, y);
        const std::uint32_t z0 = rasterOrder(r.paint0.paint.pixelWord);
        for (std::int32_t w = 0; w < words; ++w) {
            std::uint32_t m = 0xFFFFFFFFu;
            if (w == 0)
                m &= frameFirstMask(x0 & 31);
            if (w == words - 1)
                m &= frameLastMask(((x1 - 1) & 31) + 1);
            const std::uint32_t memM = rasterOrder(m), memR = rasterOrder(bits[w]);
            std::uint32_t v;
            switch (r.kind) {
            case kBitSet: v = memR; break;
            case kBitClear: v = ~memR; break;
            case kBitConstSelect: v = (memR & p1.memWord) | (~memR & z0); break;
            default: v = (memR & p1.wordAt(base + w)) | (~memR & z0); break;
            }
            std::uint32_t* d = row + base + w;
            *d = memM == 0xFFFFFFFFu ? v : (*d & ~memM) | (v & memM);
        }
        return;
    }
    if (!r.mask) {
        // Paint 0 is a pattern: the span takes it first; the paint model
        // keeps only its latest pattern, so paint 1 is made again after it.
        bitPaintMake(r.ctx, &r.paint0, &r.colour0);
        bitPaintSpan(row, x0, x1, r.paint0, bitPaintRow(r.paint0, y));
        bitPaintMake(r.ctx, &r.paint1, &r.colour1);
    }
    const RowPaint p1 = bitPaintRow(r.paint1, y);
    switch (r.paint1.kind) {
    case kPaintSet: mergeOver<kPaintSet>(row, base, words, bits, p1); break;
    case kPaintClear: mergeOver<kPaintClear>(row, base, words, bits, p1); break;
    case kPaintConst: mergeOver<kPaintConst>(row, base, words, bits, p1); break;
    default: mergeOver<kPaintScreen>(row, base, words, bits, p1); break;
    }
}

// ---- Rectangles straight from the source ------------------------------------------------

// How a source word meets the device word under the span mask m (all in
// pixel order): an image copies its bits (inverted for the clear kind); a
// mask sets or clears where it paints.
inline std::uint32_t combine(const BitRender& r, std::uint32_t d, std::uint32_t s, std::uint32_t m)
{
    if (!r.mask)
        return (d & ~m) | ((r.kind == kBitClear ? ~s : s) & m);
    s ^= r.src.invert;
    return r.kind == kBitSet ? d | (s & m) : d & ~(s & m);
}

inline void combineInto(const BitRender& r, std::uint32_t* d, std::uint32_t s, std::uint32_t m)
{
    rasterStore(d, combine(r, rasterLoad(d), s, m));
}

// One-to-one or mirrored rectangles: each device row takes the source row
// as it stands (or bit-reversed), the source moving `rowsPerRow` rows a
// device row, until the item's last row or the source's edge.
void bitRowsCopy(BitRender& r, std::int32_t y, std::int32_t yEnd, std::int32_t x0, std::int32_t x1,
                 std::int32_t column, std::int32_t row, std::int32_t rowsPerRow, bool mirrored)
{
    const BitSource& src = r.src;
    const std::int32_t base = x0 >> 5, words = ((x1 - 1) >> 5) - base + 1, off = x0 & 31;
    const std::int64_t lo = src.bitOf(src.xMin), hi = src.bitOf(src.xMax), at = src.bitOf(column);
    const std::uint32_t fm = frameFirstMask(off), lm = frameLastMask(((x1 - 1) & 31) + 1);
    for (; y < yEnd && row >= src.yMin && row < src.yMax; ++y, row += rowsPerRow) {
        std::uint32_t* d = scanlineOf(r, y, x0, x1) + base;
        const std::uint8_t* line = src.rowAt(row);
        for (std::int32_t w = 0; w < words; ++w) {
            std::int64_t k = std::int64_t(w) * 32 - off;
            std::uint32_t s = mirrored ? reverse32(sourceBits(line, at - k - 31, lo, hi)) : sourceBits(line, at + k, lo, hi);
            std::uint32_t m = 0xFFFFFFFFu;
            if (w == 0)
                m &= fm;
            if (w == words - 1)
                m &= lm;
            combineInto(r, d + w, s, m);
        }
    }
}

// Quarter turns at one source column a device row: one pass down the
// source fills the rows of every column of one source byte, then each row
// is combined into its device row.  False when the rectangle is too wide
// for the gather buffer.
bool bitColumnsGather(BitRender& r, std::int32_t y, std::int32_t yEnd, std::int32_t x0, std::int32_t x1,
                      std::int32_t column, std::int32_t row, std::int32_t direction, std::int64_t columnStep)
{
    const BitSource& src = r.src;
    const std::int32_t base = x0 >> 5, words = ((x1 - 1) >> 5) - base + 1, off = x0 & 31, n = x1 - x0;
    if (words > kGatherWords)
        return false;
    std::uint32_t buffer[kGatherRows][kGatherWords];
    const std::uint32_t fm = frameFirstMask(off), lm = frameLastMask(((x1 - 1) & 31) + 1);
    const std::uint8_t* first = src.rowAt(row);
    while (y < yEnd && column >= src.xMin && column < src.xMax) {
        // The columns left in this source byte in the walking direction.
        std::int64_t b = src.bitOf(column);
        std::int32_t rows = direction > 0 ? 8 - std::int32_t(b & 7) : std::int32_t(b & 7) + 1;
        rows = std::min(rows, yEnd - y);
        rows = std::min(rows, direction > 0 ? src.xMax - column : column - src.xMin + 1);
        for (std::int32_t j = 0; j < rows; ++j)
            std::memset(buffer[j], 0, std::size_t(words) * 4);
        const std::uint8_t* p = first + (b >> 3);
        const std::int32_t bit0 = std::int32_t(b & 7);
        for (std::int32_t k = 0; k < n; ++k, p += columnStep) {
            const std::uint32_t byte = *p;
            if (!byte)
                continue;
            const std::uint32_t pix = pixelBitTable[(off + k) & 31];
            const std::int32_t w = (off + k) >> 5;
            for (std::int32_t j = 0; j < rows; ++j)
                if ((byte >> (7 - (bit0 + j * direction))) & 1)
                    buffer[j][w] |= pix;
        }
        for (std::int32_t j = 0; j < rows; ++j, ++y) {
            std::uint32_t* d = scanlineOf(r, y, x0, x1) + base;
            for (std::int32_t w = 0; w < words; ++w) {
                std::uint32_t m = 0xFFFFFFFFu;
                if (w == 0)
                    m &= fm;
                if (w == words - 1)
                    m &= lm;
                combineInto(r, d + w, buffer[j][w], m);
            }
        }
        column += rows * direction;
    }
    return true;
}

// ---- Items ------------------------------------------------------------------------------

// The span of every row of an item: a trapezoid's edges, or the pairs of
// a run table's row.
struct ItemRows {
    const Trapezoid* trap;
    const RunTable* runs;
    std::int32_t y0, y1; // item rows, without the band origin
};

bool rectangleOf(const BitRender& r, const ItemRows& item)
{
    if (!r.axisAligned || !item.trap)
        return false;
    const Trapezoid& t = *item.trap;
    return (t.left.first == t.left.last && t.right.first == t.right.last) || t.y1 - t.y0 == 1;
}

// The first row of a rectangle whose clipped span is not empty: its row,
// span and stepper place.
bool rectangleFirstRow(BitRender& r, std::int32_t* y, std::int32_t yEnd, std::int32_t L, std::int32_t R,
                       std::int32_t* x0, std::int32_t* x1)
{
    for (; *y < yEnd; ++*y) {
        *x0 = L;
        *x1 = R;
        if (imageStepperClipSpan(&r.stepper, x0, x1, *y))
            return true;
    }
    return false;
}

// The fast paths of a rectangle; true when the rectangle is painted.
bool rectangleFast(BitRender& r, std::int32_t y, std::int32_t yEnd, std::int32_t L, std::int32_t R)
{
    if (r.magnified || exactWalkOnly || (r.kind != kBitSet && r.kind != kBitClear) || r.mode > kColumn)
        return false;
    const ImageStepper& s = r.stepper;
    if (r.mode == kColumn ? (s.C != 0x10000 && s.C != -0x10000) : (s.D & 0xFFFF) != 0)
        return false;
    std::int32_t x0, x1;
    if (!rectangleFirstRow(r, &y, yEnd, L, R, &x0, &x1))
        return true;
    const std::int32_t column = std::int32_t(s.u >> 16), row = std::int32_t(s.v >> 16);
    if (r.mode == kColumn)
        return bitColumnsGather(r, y, yEnd, x0, x1, column, row, s.C > 0 ? 1 : -1,
                                std::int64_t(s.B >> 16) * r.src.rowBytes);
    bitRowsCopy(r, y, yEnd, x0, x1, column, row, s.D >> 16, r.mode == kMirrored);
    return true;
}

// Builds the bit row of [x0, x1) on row y (clipped already) and merges it,
// a piece at a time when the span is wider than the bit-row buffer.
void paintSpan(BitRender& r, std::int32_t y, std::int32_t x0, std::int32_t x1, bool sameRow)
{
    const std::int32_t maxPixels = (kBitRowWords - 1) * 32;
    for (std::int32_t a = x0; a < x1;) {
        std::int32_t b = x1 - a > maxPixels ? a + maxPixels : x1;
        if (r.magnified) {
            if (!sameRow || a != x0) {
                imageAxisSeek(&r.ua, a);
                imageAxisSeek(&r.va, a);
            }
            if (r.ua.sample < r.src.xMin || r.ua.sample >= r.src.xMax || r.va.sample < r.src.yMin ||
                r.va.sample >= r.src.yMax)
                return;
            expandMagnified(r, a, b, r.bits);
        } else {
            const ImageStepper& s = r.stepper;
            const std::int64_t d = std::int64_t(a) - s.x;
            expandDirect(r, DirectSpan{a, b, s.u + d * s.A, s.v + d * s.B}, r.bits);
        }
        mergeRow(r, y, a, b, r.bits);
        a = b;
    }
}

// Rows after row y that take row y's bit row again: a rectangle's source
// row (or column) still covers them.
std::int32_t reusableRows(const BitRender& r, std::int32_t y, std::int32_t yEnd)
{
    if (!r.rowReuse || exactWalkOnly)
        return 0;
    std::int32_t n = 0;
    if (r.magnified) {
        const ImageAxis& a = r.ua.direction == 0 ? r.ua : r.va;
        std::int64_t counter = a.counter;
        while (y + 1 + n < yEnd) {
            counter -= 0x10000;
            if (counter < 0)
                break;
            ++n;
        }
        return n;
    }
    const ImageStepper& s = r.stepper;
    std::int64_t u = s.u, v = s.v;
    const std::int32_t column = std::int32_t(u >> 16), row = std::int32_t(v >> 16);
    while (y + 1 + n < yEnd) {
        u += s.C;
        v += s.D;
        if (std::int32_t(u >> 16) != column || std::int32_t(v >> 16) != row)
            break;
        ++n;
    }
    return n;
}

// Clips a span of row y; true when pixels remain.
bool clipSpan(BitRender& r, std::int32_t y, std::int32_t* x0, std::int32_t* x1, bool sameRow)
{
    if (!r.magnified)
        return imageStepperClipSpan(&r.stepper, x0, x1, y);
    imageAxisAdvanceRow(&r.ua, x0, x1, y, r.src.xMin, r.src.xMax, sameRow);
    imageAxisAdvanceRow(&r.va, x0, x1, y, r.src.yMin, r.src.yMax, sameRow);
    return *x0 < *x1;
}

void paintTrapezoid(BitRender& r, const Trapezoid& t)
{
    const ImageRenderContext* ctx = r.ctx;
    const std::int32_t ox = ctx->bandOriginX, oy = ctx->bandOriginY;
    const std::int32_t rows = t.y1 - t.y0;
    if (rows <= 0)
        return;
    const std::int32_t yFirst = t.y0 + oy, yEnd = t.y1 + oy;
    const ItemRows item{&t, nullptr, t.y0, t.y1};
    if (rectangleOf(r, item)) {
        if (rectangleFast(r, yFirst, yEnd, t.left.first + ox, t.right.first + ox))
            return;
        // The general loop: every row keeps the clipped span of the last
        // painted row.
        bool painted = false;
        std::int32_t keptX0 = t.left.first + ox, keptX1 = t.right.first + ox;
        for (std::int32_t y = yFirst; y < yEnd; ++y) {
            std::int32_t x0 = keptX0, x1 = keptX1;
            if (!clipSpan(r, y, &x0, &x1, painted))
                continue;
            paintSpan(r, y, x0, x1, painted);
            painted = true;
            keptX0 = x0;
            keptX1 = x1;
            if (x1 - x0 > (kBitRowWords - 1) * 32)
                continue;
            std::int32_t again = reusableRows(r, y, yEnd);
            for (std::int32_t j = 1; j <= again; ++j)
                mergeRow(r, y + j, x0, x1, r.bits);
            y += again;
        }
        return;
    }
    TrapRows edges(t);
    for (std::int32_t i = 0; i < rows; ++i) {
        std::int32_t L, R;
        edges.span(i, &L, &R);
        std::int32_t x0 = L + ox, x1 = R + ox, y = yFirst + i;
        if (clipSpan(r, y, &x0, &x1, false))
            paintSpan(r, y, x0, x1, false);
    }
}

void paintRuns(BitRender& r, const RunTable* runs)
{
    const ImageRenderContext* ctx = r.ctx;
    const std::int32_t ox = ctx->bandOriginX, oy = ctx->bandOriginY;
    for (std::int32_t y = runs->box.y0; y < runs->box.y1; ++y) {
        const std::int16_t* row = runTableRow(runs, y);
        if (!row)
            continue;
        for (std::int32_t j = 0; j < row[0]; ++j) {
            std::int32_t x0 = row[1 + 2 * j] + ox, x1 = row[2 + 2 * j] + ox;
            if (clipSpan(r, y + oy, &x0, &x1, false))
                paintSpan(r, y + oy, x0, x1, false);
        }
    }
}

// ---- Set-up -----------------------------------------------------------------------------

BitPaintKind kindOf(const BitRender& r)
{
    if (!r.paint1.paint.solid || !r.paint0.paint.solid)
        return kBitPattern;
    const std::uint32_t w1 = r.paint1.paint.pixelWord, w0 = r.paint0.paint.pixelWord;
    if (w1 == 0xFFFFFFFFu && w0 == 0)
        return kBitSet;
    if (w1 == 0 && w0 == 0xFFFFFFFFu)
        return kBitClear;
    return kBitConstSelect;
}

BitExpandMode modeOf(const BitRender& r)
{
    if (r.magnified)
        return kMagnified;
    const ImageStepper& s = r.stepper;
    if (!exactWalkOnly) {
        if (s.A == 0x10000 && s.B == 0)
            return kOneToOne;
        if (s.A == -0x10000 && s.B == 0)
            return kMirrored;
        if (s.A == 0 && (s.B & 0xFFFF) == 0)
            return kColumn;
    }
    const std::int64_t a = s.A < 0 ? -std::int64_t(s.A) : s.A, b = s.B < 0 ? -std::int64_t(s.B) : s.B;
    return a <= 0x10000 && b <= 0x10000 ? kGeneral : kReducing;
}

std::int32_t bitRenderBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx)
{
    ImageOpRecord* op = ctx->op;
    const ImageSampleRecord* source = op->source;
    if (source->bits != 1 || source->components > 1)
        CantHappenForExport(kFatalRendererShape);
    if (!traps && !runs)
        CantHappenForExport(kFatalNoList);
    BitRender r{};
    r.ctx = ctx;
    r.mask = op->mask != 0;
    r.src = BitSource{source->rows[0], source->rowBytes, op->firstColumn, op->firstRow,
                      op->xMin, op->xMax, op->yMin, op->yMax, 0};
    // The renderer builds no lookup table: the cache holds none of this
    // image's now.
    RendererLookupCache& cache = rendererLookupCache();
    cache.renderer = imageRenderBitToBilevel;
    cache.sourceId = source->sourceId;
    cache.kind = 2;
    ctx->band->begin(ctx->bandHandle);
    const float* m = op->matrix;
    std::int32_t firstX = 0, firstY = 0;
    if (runs) {
        const std::int16_t* p = runs->data;
        firstX = runs->box.y1 > runs->box.y0 && p && p[0] > 0 ? p[1] : runs->box.x0;
        firstY = runs->box.y0;
    } else if (count > 0) {
        firstX = traps[0].left.first;
        firstY = traps[0].y0;
    }
    const std::int32_t ox = ctx->bandOriginX, oy = ctx->bandOriginY, mx = ctx->deviceOriginX, my = ctx->deviceOriginY;
    r.magnified = !exactWalkOnly && imageMagnified(m);
    if (r.magnified) {
        imageAxisSetup(firstY + my, r.src.xMin, r.src.xMax, m, 1, &r.ua, ox - mx, oy - my);
        imageAxisSetup(firstY + my, r.src.yMin, r.src.yMax, m, 2, &r.va, ox - mx, oy - my);
    } else {
        imageStepperSetup(&r.stepper, r.src, firstX, firstY, m, ox, oy, mx, my);
    }
    if (r.mask) {
        bitPaintMake(ctx, &r.paint1, nullptr);
        devicePaintSolid(&r.paint0.paint, ~r.paint1.paint.pixelWord);
        r.paint0.kind = paintKindOf(r.paint0.paint);
        // Polarity 0: the mask paints where its bits are 0.
        r.src.invert = op->polarity ? 0 : 0xFFFFFFFFu;
    } else {
        bitImageColours(ctx, &r.colour0, &r.colour1);
        bitPaintMake(ctx, &r.paint0, &r.colour0);
        bitPaintMake(ctx, &r.paint1, &r.colour1);
    }
    r.paint0Solid = r.paint0.paint.solid != 0;
    r.kind = kindOf(r);
    r.mode = modeOf(r);
    r.axisAligned = (m[1] == 0.0f && m[2] == 0.0f) || (m[0] == 0.0f && m[3] == 0.0f);
    if (r.axisAligned) {
        if (r.magnified) {
            const ImageAxis& a = r.ua.direction == 0 ? r.ua : r.va;
            r.rowReuse = a.direction == 0 && !a.wholeSteps && a.rowStep != 0x7FFFFFFF &&
                         (a.rowStep < 0 ? -std::int64_t(a.rowStep) : a.rowStep) > 0x13332;
        } else {
            const ImageStepper& s = r.stepper;
            std::int32_t step = s.B == 0 ? s.D : s.C;
            r.rowReuse = (step < 0 ? -std::int64_t(step) : step) < 0xD556;
        }
    }
    if (r.src.xMin < r.src.xMax && r.src.yMin < r.src.yMax) {
        if (runs) {
            for (std::int32_t item = 0; item < count; ++item)
                paintRuns(r, runs);
        } else {
            for (std::int32_t item = 0; item < count; ++item)
                paintTrapezoid(r, traps[item]);
        }
    }
    return ctx->band->end(ctx->bandHandle);
}

} // namespace

void imageRenderBitExactWalk(bool on) { exactWalkOnly = on; }

std::int32_t imageRenderBitToBilevel(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                     ImageRenderContext* ctx)
{
    if (ctx->bitsPerPixel != 1)
        raisePSError(kErrorLimitCheck);
    return bitRenderBilevel(count, traps, runs, ctx);
}
