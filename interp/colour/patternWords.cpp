// Halftone patterns: the word layout of a gray level's pattern for a
// screen, the row lookup of marking, and the making of pattern words.
#include <cstring>

#include "interp/colour/colourSupport.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/screen.h"

// With p pixels to a word, a row repeats after E = W / g whole words. For W = 12, H = 4, S = 2 and
// p = 8, g is 4 and h is 2, so E is 3, the rows double to 8, and s0 is (12 - 2) * 2 / 4 = 5; v is
// -1, so wrapShift is -5 mod 3 = 1.
std::uint32_t* screenPatternLayout(ScreenRecord* r, HalftonePaint* paint, std::int32_t p, std::int32_t* rows)
{
    std::int32_t W = r->width, H = r->height, S = r->rowShift;
    std::int32_t u, v;
    std::int32_t g = extendedGcd(W, p, &u, &v);
    std::int32_t h = intGcd(S, p);
    std::int32_t E = W / g;
    std::int64_t s0 = S > 0 ? W - S : S;
    std::int64_t n = H;
    // Whole words can only move a row by multiples of g pixels, so m tiles are stacked until their
    // summed shift is such a multiple.
    if (h < g) {
        std::int32_t m = g / h;
        n = std::int64_t(H) * m;
        s0 *= m;
    }
    s0 /= g;
    *rows = std::int32_t(n);
    paint->rowWords = E;
    // A one-word pattern is kept in the paint itself, so start and end point into that object and
    // a plain copy of it would still point at the old one.
    if (std::int64_t(E) * n == 1) {
        paint->solid = 1;
        paint->wrapShift = 0;
        paint->start = &paint->pixel;
        paint->end = &paint->pixel + 1;
        return paint->start;
    }
    paint->solid = 0;
    // Since W * u + p * v = g, v inverts p / g modulo E and turns a shift counted in g pixels into
    // a number of words.
    paint->wrapShift = screenRowShift(std::int32_t(s0), v, E);
    auto* storage = static_cast<std::uint32_t*>(grayTileScratchAlloc(r, std::uint32_t(E * n)));
    paint->start = storage;
    paint->end = storage + E * n;
    return storage;
}

// Dividing by the smaller gcd gives the bytes screenPatternLayout needs: 4 * 4 * 12 / 2 = 96 for
// its example, which is 24 words. A larger size than 32 bits hold becomes 0xFFFFFFFF instead of
// wrapping.
std::uint32_t ScreenReplicatedSize(const ScreenRecord* r, std::int32_t p)
{
    std::int32_t a = intGcd(r->width, p), b = intGcd(r->rowShift, p);
    std::int32_t d = a < b ? a : b;
    std::uint64_t bytes = 4ull * std::uint64_t(r->height) * std::uint64_t(r->width) / std::uint64_t(d);
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : std::uint32_t(bytes);
}

// Works as screenPatternLayout does but takes the shift as it stands, not as W - S, so the word
// shift runs the other way: 2 instead of 1 for the same 12 by 4 tile.
void tileAlignToWords(const TileGeometry& t, std::int32_t* words, std::int32_t* rows, std::int32_t* wordShift,
                      std::int32_t p)
{
    std::int32_t u, v;
    std::int32_t g = extendedGcd(t.width, p, &u, &v);
    std::int32_t h = intGcd(t.shift, p);
    *words = t.width / g;
    std::int64_t n = t.height, s = t.shift;
    if (h < g) {
        std::int32_t m = g / h;
        n *= m;
        s *= m;
    }
    *rows = n > 0x7FFFFFFF ? 0x7FFFFFFF : std::int32_t(n);
    *wordShift = screenRowShift(std::int32_t(s / g), v, *words);
}

// Rows are stacked until one shift suits both tiles. A 4 by 4 tile with shift 0 and a 6 by 4 tile
// with shift 1 give g = 2, d = 1 and k = 2, so the result is 12 by 8 with shift 8. The outputs are
// left alone on failure.
bool tileCombine(std::int32_t w1, std::int32_t h1, std::int32_t s1, std::int32_t w2, std::int32_t h2,
                 std::int32_t s2, std::int32_t* w, std::int32_t* h, std::int32_t* s)
{
    std::int32_t u, v;
    std::int64_t g = extendedGcd(w1, w2, &u, &v);
    std::int64_t W = std::int64_t(w1) * w2 / g;
    std::int64_t L = intLcm(h1, h2);
    if (W > 0x7FFFFFFF || L > 0x7FFFFFFF)
        return false;
    std::int64_t t1 = (L / h1) * s1;
    std::int64_t d = ((L / h2) * s2 - t1) % W;
    std::int64_t H, S;
    // Equal shifts need their own branch, because the other one divides by d.
    if (d == 0) {
        H = L;
        S = t1 % W;
    } else {
        std::int64_t k = intLcm(g, d) / d;
        if (k < 0)
            k = -k;
        H = L * k;
        // w1 * u is g modulo w2, so adding w1 * part closes the gap to the second tile's shift
        // without changing the shift modulo w1.
        std::int64_t part = (((d * k) / g) * u) % w2;
        S = (t1 * k + std::int64_t(w1) * part) % W;
        while (S < 0)
            S += W;
    }
    if (H > 0x7FFFFFFF)
        return false;
    *w = std::int32_t(W);
    *h = std::int32_t(H);
    *s = std::int32_t(S);
    return true;
}

// Returns the word where row y begins; the reader goes on to rowEnd and then steps back by
// rowWords. With E = 3, 8 rows, wrapShift 1 and phase 0, y = -1 gives r = 7 and q = -1, so the
// shift is 2 and the result is start + 23.
const std::uint32_t* screenRow(std::int32_t phaseY, const HalftonePaint* paint, std::int32_t y,
                               const std::uint32_t** rowEnd)
{
    if (paint->solid) {
        *rowEnd = paint->start + 1;
        return paint->start;
    }
    std::int32_t E = paint->rowWords;
    std::int32_t rows = std::int32_t((paint->end - paint->start) / E);
    std::int64_t dy = std::int64_t(y) - phaseY;
    std::int32_t r = floorMod64(dy, rows);
    std::int64_t q = (dy - r) / rows;
    std::int32_t qm = floorMod64(q, E);
    std::int32_t sh = screenRowShift(paint->wrapShift, qm, E);
    if (sh == E)
        sh -= E;
    *rowEnd = paint->start + std::ptrdiff_t(r + 1) * E;
    return paint->start + std::ptrdiff_t(r) * E + sh;
}

const std::uint32_t* patternNextRow(const HalftonePaint* paint, const std::uint32_t* rowStart,
                                    const std::uint32_t** rowEnd)
{
    std::int32_t E = paint->rowWords;
    rowStart += E;
    *rowEnd += E;
    // Leaving the last row means entering the next tile down, so the start returns to the top and
    // moves by wrapShift, folded back into the row. This matches what screenRow gives for y + 1.
    if (rowStart >= paint->end) {
        std::ptrdiff_t size = paint->end - paint->start;
        rowStart -= size;
        *rowEnd -= size;
        rowStart += paint->wrapShift;
        if (rowStart >= *rowEnd)
            rowStart -= E;
    }
    return rowStart;
}

// Makes 32 pixels per word, the first in the top bit, set where the level is below the threshold:
// level 100 against 50 and 150 starts with bits 0 and 1. Both pointers advance, so calls can be
// chained.
void screenThresholdWords(std::int32_t level, const std::uint8_t** thresholds, std::uint32_t** out,
                          std::int32_t count, std::uint32_t xorMask)
{
    const std::uint8_t* t = *thresholds;
    std::uint32_t* o = *out;
    for (std::int32_t w = 0; w < count; ++w) {
        std::uint32_t bits = 0;
        for (int i = 0; i < 32; ++i)
            if (level < std::int32_t(t[i]))
                bits |= 1u << (31 - i);
        *o++ = bits ^ xorMask;
        t += 32;
    }
    *thresholds = t;
    *out = o;
}

void screenPatternWords(const std::uint32_t* source, std::uint32_t** out, std::int32_t n)
{
    // The row of n bits repeated lcm(n, 32) / n times, bit by bit.
    std::int32_t g = intGcd(n, 32);
    std::int64_t total = std::int64_t(n) / g * 32;
    std::uint32_t* o = *out;
    std::int64_t words = total / 32;
    // The bit loop only sets bits, so the words must start at zero. For n = 12 it fills 3 words
    // with 8 copies.
    std::memset(o, 0, std::size_t(words) * 4);
    if (n % 32 == 0) {
        std::memcpy(o, source, std::size_t(n / 32) * 4);
    } else {
        for (std::int64_t bit = 0; bit < total; ++bit) {
            std::int64_t sb = bit % n;
            if (source[sb / 32] & (0x80000000u >> (sb % 32)))
                o[bit / 32] |= 0x80000000u >> (bit % 32);
        }
    }
    *out = o + words;
}

// Rotates the row left by bitShift bits. The output must not overlap the source, whose first words
// are read again at the end.
void ScreenPatternWordsShifted(const std::uint32_t* source, std::uint32_t** out, std::int32_t words,
                               std::int32_t bitShift)
{
    std::int32_t q = bitShift / 32, b = bitShift % 32;
    std::uint32_t* o = *out;
    for (std::int32_t k = 0; k < words; ++k) {
        std::uint32_t a = source[(q + k) % words];
        // A shift by 32 - 0 would be undefined, so whole-word moves are copied.
        if (b == 0)
            o[k] = a;
        else
            o[k] = (a << b) | (source[(q + k + 1) % words] >> (32 - b));
    }
    *out = o + words;
}

void patternAdd(HalftonePaint* destination, const HalftonePaint* source)
{
    const std::uint32_t* sEnd;
    const std::uint32_t* s = screenRow(0, source, 0, &sEnd);
    const std::uint32_t* sRow = s;
    const std::uint32_t* sRowEnd = sEnd;
    std::int32_t E = destination->rowWords;
    for (std::uint32_t* row = destination->start; row < destination->end; row += E) {
        for (std::int32_t i = 0; i < E; ++i) {
            // The source wraps at its own width, which may differ from the destination's; the sum
            // is unmasked, so a carry passes into the next field of the word.
            row[i] += *s++;
            if (s >= sRowEnd)
                s -= source->rowWords;
        }
        sRow = patternNextRow(source, sRow, &sRowEnd);
        s = sRow;
    }
}
