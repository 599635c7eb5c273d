// Mask lists through one clip shape (a trapezoid or a run table), and the
// mask bitmap operations other marking code uses.
#include <algorithm>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/fillCore.h"
#include "interp/device/markOps.h"
#include "interp/device/markCache.h"
#include "interp/device/runStream.h"

void maskWordExpand(std::uint32_t src, std::int32_t log2d, std::uint32_t* out);

namespace {

// Scratch row that rowExpand reuses from call to call. It is only replaced when a wider row needs
// more than expandWords words, so a returned row holds good only until the next call.
std::uint32_t* expandBuffer = nullptr;
std::int32_t expandWords = 0;

// The stride counts bytes, so the step goes through a byte pointer, and y is widened first so that
// the product is not cut to 32 bits.
inline std::uint32_t* rowAt(std::uint32_t* plane, std::int32_t stride, std::int32_t y)
{
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(plane) + std::ptrdiff_t(y) * stride);
}

// 32 bits of a pixel-order row starting at bit offset o (bits outside the
// row's words read as 0).
struct BitRow {
    const std::uint32_t* words;
    std::int32_t count;
    // True for rows as the mask reader delivers them, which need rasterLoad; false for rowExpand's
    // result, whose words are used as they are.
    bool memoryOrder;

    std::uint32_t word(std::int32_t i) const
    {
        if (i < 0 || i >= count)
            return 0;
        return memoryOrder ? rasterLoad(words + i) : words[i];
    }
    // The offset may be negative: o = -8 gives i = -1 and s = 24, so the answer is eight 0 bits
    // followed by the top 24 bits of word 0. A whole-word offset returns early because a shift by
    // 32 is undefined.
    std::uint32_t bitsAt(std::int64_t o) const
    {
        std::int32_t i = std::int32_t(o >> 5), s = std::int32_t(o & 31);
        if (s == 0)
            return word(i);
        return (word(i) << s) | (word(i + 1) >> (32 - s));
    }
};

// Paints each mask where it overlaps the clip. Clip and masks share one coordinate space, and the
// origin is added only on the way to the plane. K fixes the paint kind at compile time, so the
// word loop does not choose one.
template <int K>
void bitmapFill(const Trapezoid* trap, const RunTable* runs, const MaskItem* items, std::int32_t count,
                MarkParams* params)
{
    const PaintDescriptor* d = params->descriptor;
    std::uint32_t* plane = markPlane(params);
    const std::int32_t sh = d->log2Depth, stride = d->stride;
    const std::int32_t ox = params->originX, oy = params->originY;
    std::int32_t cx0, cx1, cy0, cy1;
    if (runs) {
        cx0 = runs->box.x0, cx1 = runs->box.x1, cy0 = runs->box.y0, cy1 = runs->box.y1;
    } else {
        // The box spans the extremes of both edges and only serves to reject masks and limit rows;
        // the exact edges are worked out again for each row.
        cx0 = std::min(trap->left.first, trap->left.last);
        cx1 = std::max(trap->right.first, trap->right.last);
        cy0 = trap->y0, cy1 = trap->y1;
    }
    for (std::int32_t i = 0; i < count; ++i) {
        const MaskItem& m = items[i];
        const MaskBitmap* mb = m.mask;
        std::int32_t mx0 = m.x, mx1 = m.x + mb->width, my0 = m.y, my1 = m.y + mb->height;
        // Boxes are half open, so a mask that merely touches the clip is skipped.
        if (mb->width == 0 || mx1 <= cx0 || mx0 >= cx1 || my1 <= cy0 || my0 >= cy1)
            continue;
        std::int32_t r0 = std::max(my0, cy0), r1 = std::min(my1, cy1);
        MaskRowReader reader;
        if (!reader.begin(mb, r0 - my0))
            continue;
        std::int32_t words = reader.words;
        // Plane bit of the mask's first pixel. With mx0 + ox = 5 and four bits a pixel it is 20,
        // so plane word 0 asks bitsAt for offset -20 and gets 20 blank bits first.
        const std::int64_t maskBit = std::int64_t(mx0 + ox) << sh;
        RowPaint rp = rowPaintStart(params, r0 + oy);
        // Looked up once for the first row; after that the pointer walks from row to row, past one
        // count and two values for each pair.
        const std::int16_t* runRow = runs ? runTableRow(runs, r0) : nullptr;
        std::int32_t n = trap ? trap->y1 - trap->y0 : 0;
        for (std::int32_t r = r0; r < r1; ++r) {
            const std::uint32_t* src = reader.next();
            if (!src)
                break;
            BitRow bits{src, words, true};
            if (sh > 0)
                bits = BitRow{rowExpand(src, mb->width, sh), words << sh, false};
            std::uint32_t* row = rowAt(plane, stride, r + oy);
            auto span = [&](std::int32_t A, std::int32_t B) {
                A = std::max(A, mx0);
                B = std::min(B, mx1);
                if (A >= B)
                    return;
                // Half-open bit range. Pixels 3 to 10 at four bits give a = 12 and b = 40: word 0
                // is trimmed on its left, word 1 on its right. When b falls on a word boundary the
                // last word needs no right mask.
                std::int32_t a = (A + ox) << sh, b = (B + ox) << sh;
                for (std::int32_t k = a >> 5; k <= (b - 1) >> 5; ++k) {
                    std::uint32_t mw = bits.bitsAt(std::int64_t(k) * 32 - maskBit);
                    if (k == a >> 5)
                        mw &= leftEdgeMask[a & 31];
                    if (k == (b - 1) >> 5 && (b & 31))
                        mw &= rightEdgeMask[b & 31];
                    if (mw)
                        paintMerge<K>(row + k, rasterOrder(mw), rp, k);
                }
            };
            if (runs) {
                if (runRow) {
                    std::int32_t pairs = runRow[0];
                    for (std::int32_t j = 0; j < pairs; ++j)
                        span(runRow[1 + 2 * j], runRow[2 + 2 * j]);
                    runRow += 1 + 2 * pairs;
                }
            } else {
                std::int32_t k = r - trap->y0;
                span(trapEdgeXAt(trap->left, k, n), trapEdgeXAt(trap->right, k, n));
            }
            if constexpr (K == kPaintScreen)
                rp.nextRow();
        }
    }
}

} // namespace

void MarkBitmapFill(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items, std::int32_t count,
                    MarkParams* params)
{
    // Exactly one clip must be given: the test is true both when the two are set and when neither
    // is.
    if ((clipTrap != nullptr) == (clipRuns != nullptr))
        CantHappenForExport(kFatalBothClips);
    switch (paintKindOf(params->paint)) {
    case kPaintSet:
        return bitmapFill<kPaintSet>(clipTrap, clipRuns, items, count, params);
    case kPaintClear:
        return bitmapFill<kPaintClear>(clipTrap, clipRuns, items, count, params);
    case kPaintConst:
        return bitmapFill<kPaintConst>(clipTrap, clipRuns, items, count, params);
    default:
        return bitmapFill<kPaintScreen>(clipTrap, clipRuns, items, count, params);
    }
}

// Widens one mask row to 1 << log2Depth bits a pixel in the shared buffer, which the caller must
// neither keep nor free.
const std::uint32_t* rowExpand(const std::uint32_t* row, std::int32_t width, std::int32_t log2Depth)
{
    if (log2Depth < 1 || log2Depth > 5)
        CantHappenForExport(kFatalDepth);
    std::int32_t srcWords = (width + 31) / 32;
    // A row of 40 pixels at log2Depth 2 has 2 source words and needs 8 words of result.
    std::int32_t need = srcWords << log2Depth;
    if (expandWords < need) {
        if (expandBuffer)
            memFree(expandBuffer);
        expandBuffer = static_cast<std::uint32_t*>(memAllocOrReport(std::uint32_t(need) * 4));
        expandWords = need;
    }
    for (std::int32_t w = 0; w < srcWords; ++w)
        maskWordExpand(rasterLoad(row + w), log2Depth, expandBuffer + (w << log2Depth));
    return expandBuffer;
}

const std::int16_t* runTableRow(const RunTable* table, std::int32_t y) { return runRowAt(table, y); }

void maskRowOr(const MaskBitmap* mask, std::int32_t bitOffset, std::uint32_t* row, std::int32_t stride)
{
    if (mask->width == 0)
        return;
    std::int32_t words = (mask->width + 31) / 32;
    const std::uint32_t* src = mask->data;
    std::int32_t k = bitOffset >> 5, s = bitOffset & 31;
    for (std::int32_t r = 0; r < mask->height; ++r, src += words) {
        std::uint32_t* dst = rowAt(row, stride, r) + k;
        for (std::int32_t w = 0; w < words; ++w) {
            std::uint32_t t = rasterLoad(src + w);
            if (s == 0) {
                dst[w] |= rasterOrder(t);
                continue;
            }
            // With s = 8 the first 24 bits go to this word and the last 8 to the next. An empty
            // half is not stored, so the word after the row is touched only when bits really spill
            // into it.
            if (t >> s)
                dst[w] |= rasterOrder(t >> s);
            if (t << (32 - s))
                dst[w + 1] |= rasterOrder(t << (32 - s));
        }
    }
}

std::int32_t maskBitmapBytes(const MaskBitmap* mask)
{
    if (mask->width == 0)
        return 0;
    // Rows are padded to 32-bit words: 33 pixels by 10 rows take 10 * 4 * 2 = 80 bytes.
    std::int32_t plain = mask->height * 4 * ((mask->width + 31) / 32);
    if (mask->kind & kMaskMarkCache) {
        // The first word either says that plain rows follow, which adds its own 4 bytes, or is
        // itself the byte count.
        if (mask->data[0] == kMarkCachePlainRows)
            return plain + 4;
        return std::int32_t(mask->data[0]);
    }
    return plain;
}

// Forgets the scratch row without freeing it; the next rowExpand allocates a new one.
void markBuffersReset()
{
    expandBuffer = nullptr;
    expandWords = 0;
}
