// The shared inner part of the frame-buffer fills: a span of bits painted
// into one raster row by one paint kind, and the paint of the current row.
#pragma once

#include <cstdint>

#include "interp/device/markOps.h"
#include "interp/device/rasterWords.h"

enum PaintKind { kPaintSet, kPaintClear, kPaintConst, kPaintScreen };

// The paint of one device row.  For a halftone: the pattern row's start s
// and end e, E words wide; word index k of the row takes the word at
// position k mod E from s, moving back E words at or past e.
struct RowPaint {
    std::uint32_t memWord; // the solid pixel word in memory order
    const std::uint32_t* s;
    const std::uint32_t* e;
    std::int32_t E;
    const DevicePaint* paint;

    std::uint32_t wordAt(std::int32_t k) const
    {
        const std::uint32_t* q = s + (k % E);
        if (q >= e)
            q -= E;
        return rasterOrder(*q);
    }

    void nextRow()
    {
        s += E;
        e += E;
        const DevicePaint* p = paint;
        if (s >= p->patternEnd) {
            std::ptrdiff_t size = p->patternEnd - p->patternStart;
            s -= size;
            e -= size;
            s += p->wrapShift;
            if (s >= e)
                s -= E;
        }
    }
};

RowPaint rowPaintStart(const MarkParams* params, std::int32_t deviceRow);
PaintKind paintKindOf(const DevicePaint& paint);

// The destination plane of a mark.
std::uint32_t* markPlane(const MarkParams* params);

template <int K>
inline void paintMerge(std::uint32_t* w, std::uint32_t maskMem, const RowPaint& rp, std::int32_t k)
{
    if constexpr (K == kPaintSet)
        *w |= maskMem;
    else if constexpr (K == kPaintClear)
        *w &= ~maskMem;
    else if constexpr (K == kPaintConst)
        *w = (*w & ~maskMem) | (rp.memWord & maskMem);
    else
        *w = (*w & ~maskMem) | (rp.wordAt(k) & maskMem);
}

template <int K>
inline void paintSpan(std::uint32_t* row, std::int32_t b0, std::int32_t b1, const RowPaint& rp)
{
    if (b0 >= b1)
        return;
    std::int32_t w0 = b0 >> 5, w1 = (b1 - 1) >> 5;
    std::uint32_t lm = leftEdgeMask[b0 & 31];
    std::uint32_t rm = (b1 & 31) ? rightEdgeMask[b1 & 31] : 0xFFFFFFFFu;
    if (w0 == w1) {
        paintMerge<K>(row + w0, rasterOrder(lm & rm), rp, w0);
        return;
    }
    paintMerge<K>(row + w0, rasterOrder(lm), rp, w0);
    std::uint32_t* p = row + w0 + 1;
    std::uint32_t* end = row + w1;
    if constexpr (K == kPaintSet) {
        for (; p < end; ++p)
            *p = 0xFFFFFFFFu;
    } else if constexpr (K == kPaintClear) {
        for (; p < end; ++p)
            *p = 0;
    } else if constexpr (K == kPaintConst) {
        const std::uint32_t v = rp.memWord;
        for (; p < end; ++p)
            *p = v;
    } else {
        for (std::int32_t k = w0 + 1; p < end; ++p, ++k)
            *p = rp.wordAt(k);
    }
    paintMerge<K>(row + w1, rasterOrder(rm), rp, w1);
}

// Combines one pixel-order mask word m whose first bit lies at bit b of
// the row.
template <int K>
inline void paintMaskWord(std::uint32_t* row, std::int32_t b, std::uint32_t m, const RowPaint& rp)
{
    if (m == 0)
        return;
    std::int32_t k = b >> 5, sh = b & 31;
    if (sh == 0) {
        paintMerge<K>(row + k, rasterOrder(m), rp, k);
        return;
    }
    std::uint32_t a = m >> sh, c = m << (32 - sh);
    if (a)
        paintMerge<K>(row + k, rasterOrder(a), rp, k);
    if (c)
        paintMerge<K>(row + k + 1, rasterOrder(c), rp, k + 1);
}
