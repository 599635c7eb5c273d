/*
 * Enlarges blocks of 8-bit pixels by blending neighbouring rows and columns in fixed point.
 * smoothSize works out the enlarged dimensions, and the smoothRows family leads to one template
 * that is instantiated for each pixel size. The template goes from the last output pixel to the
 * first, blending two input rows into one pixel and then mixing it with its right-hand neighbour.
 * Both buffer pointers name the last byte of their block, not the first.
 */
#include "interp/image/sampleSmooth.h"

#include <cstddef>

#include "interp/error/error.h"

namespace {

// p + f (q - p) rounded, with f a 16-bit fraction.
inline std::uint8_t mix(std::uint32_t p, std::uint32_t q, std::uint32_t f)
{
    // The operands are unsigned, so each direction has its own branch to keep the difference from
    // wrapping. With p = 10, q = 20 and f = 0x8000 the result is 15.
    if (q >= p)
        return std::uint8_t(p + ((f * (q - p) + 0x8000) >> 16));
    return std::uint8_t(p - ((f * (p - q) + 0x8000) >> 16));
}

std::uint64_t enlarged(float factor, std::uint32_t size)
{
    double n = double(factor) * double(size);
    // Written as a negation so that a NaN also leaves the size unchanged.
    if (!(n > double(size)))
        return size;
    // Saturates before the conversion, since a value beyond 64 bits has no defined integer result.
    if (n >= 18446744073709549568.0)
        return UINT64_MAX;
    // Single precision, as the product the filter was planned with.
    float f = factor * float(size);
    std::uint64_t v = f >= 18446744073709549568.0f ? UINT64_MAX : std::uint64_t(f);
    // The result is held to at least size, which smoothPixels requires.
    return v < size ? size : v;
}

template <std::uint32_t N>
void smoothPixels(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t w, std::uint32_t h,
                  std::uint32_t nw, std::uint32_t nh)
{
    if (w == 0 || h == 0)
        return;
    // Enlarging only: a shrinking step would read past the held rows.
    if (nw < w || nh < h)
        CantHappenForExport(kFatalSmoothShrink);
    std::size_t inRow = std::size_t(w) * N;
    // Input distance per output row in 16.16. As the new sizes are not smaller, a step is at most
    // 0x10000, and a single test per output row or column is enough to catch up.
    std::uint32_t vstep = std::uint32_t((std::uint64_t(h) << 16) / nh);
    std::uint32_t hstep = std::uint32_t((std::uint64_t(w) << 16) / nw);
    std::uint32_t v = (vstep >> 1) + 0x8000;
    std::uint32_t taken = 0;
    // Rows A (below) and B (above) as pointers one past their last byte.
    const std::uint8_t* a = lastIn + 1;
    const std::uint8_t* b = lastIn + 1;
    std::uint8_t* out = lastOut + 1;
    for (std::uint32_t oy = nh; oy-- > 0;) {
        // The first crossing moves only B, later ones move both. Once the rows run out B stays on
        // the first row and A joins it, so the edge row is repeated.
        if (v >= 0x10000) {
            v -= 0x10000;
            if (taken != 0)
                a -= inRow;
            ++taken;
            if (taken < h)
                b -= inRow;
        }
        std::uint32_t current[N], right[N];
        const std::uint8_t* pa = a - N;
        const std::uint8_t* pb = b - N;
        for (std::uint32_t c = 0; c < N; ++c)
            right[c] = current[c] = mix(pa[c], pb[c], v);
        // Starts half a step plus half a pixel in, which aligns the centres. Enlarging the pixels
        // 0 and 100 to four gives 100, 75, 25, 0 from last to first.
        std::uint32_t u = (hstep >> 1) + 0x8000;
        std::uint32_t columns = 0;
        for (std::uint32_t ox = nw; ox-- > 0;) {
            if (u >= 0x10000) {
                u -= 0x10000;
                ++columns;
                for (std::uint32_t c = 0; c < N; ++c)
                    right[c] = current[c];
                if (columns < w) {
                    pa -= N;
                    pb -= N;
                    for (std::uint32_t c = 0; c < N; ++c)
                        current[c] = mix(pa[c], pb[c], v);
                }
            }
            out -= N;
            for (std::uint32_t c = 0; c < N; ++c)
                out[c] = mix(right[c], current[c], u);
            u += hstep;
        }
        v += vstep;
    }
}

} // namespace

SmoothSize smoothSize(float filterWidth, float filterHeight, std::uint32_t width, std::uint32_t rows,
                      std::uint32_t samplesPerPixel)
{
    SmoothSize s;
    s.width = enlarged(filterWidth, width);
    s.rows = enlarged(filterHeight, rows);
    // With factors up to 255 each side stays below 2^40, so the product fits 128 bits; a count
    // beyond 64 bits is reported as UINT64_MAX.
    unsigned __int128 bytes = (unsigned __int128)s.width * s.rows * samplesPerPixel;
    s.bytes = bytes > UINT64_MAX ? UINT64_MAX : std::uint64_t(bytes);
    return s;
}

void smoothRows1(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows)
{
    smoothPixels<1>(lastIn, lastOut, width, rows, newWidth, newRows);
}

void smoothRows3(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows)
{
    smoothPixels<3>(lastIn, lastOut, width, rows, newWidth, newRows);
}

void smoothRows4(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows)
{
    smoothPixels<4>(lastIn, lastOut, width, rows, newWidth, newRows);
}

void smoothRows(std::uint32_t samplesPerPixel, const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width,
                std::uint32_t rows, std::uint32_t newWidth, std::uint32_t newRows)
{
    switch (samplesPerPixel) {
    case 1: smoothRows1(lastIn, lastOut, width, rows, newWidth, newRows); return;
    case 3: smoothRows3(lastIn, lastOut, width, rows, newWidth, newRows); return;
    case 4: smoothRows4(lastIn, lastOut, width, rows, newWidth, newRows); return;
    default: CantHappenForExport(kFatalSmoothPixel);
    }
}
