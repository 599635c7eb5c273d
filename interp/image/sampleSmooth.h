// Sample smoothing: a piece of 8-bit samples is enlarged by the filter
// width and height with centre-aligned bilinear interpolation in 16.16
// fixed point, walking backwards from the last sample so that the output
// may lie over the input in the same buffer.
#pragma once

#include <cstdint>

constexpr std::uint32_t kFatalSmoothPixel = 0x39070001u;
constexpr std::uint32_t kFatalSmoothShrink = 0x39070002u;

// The enlarged size of a piece.  Sizes are computed in 64 bits: a filter of
// up to 255 times a hostile width or row count does not wrap.  A factor
// below 1 (or not a number) leaves that axis as it is: smoothing never
// shrinks.
struct SmoothSize {
    std::uint64_t width;
    std::uint64_t rows;
    std::uint64_t bytes; // width x rows x samples per pixel
};
SmoothSize smoothSize(float filterWidth, float filterHeight, std::uint32_t width, std::uint32_t rows,
                      std::uint32_t samplesPerPixel);

// Rows of `width` x `rows` pixels of 1, 3 or 4 bytes ending at `lastIn`
// become `newWidth` x `newRows` pixels ending at `lastOut`; the new sizes
// are at least the old ones (an internal error otherwise).
void smoothRows1(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows);
void smoothRows3(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows);
void smoothRows4(const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width, std::uint32_t rows,
                 std::uint32_t newWidth, std::uint32_t newRows);
// The member for pixels of `samplesPerPixel` bytes (1, 3 or 4; any other is
// an internal error).
void smoothRows(std::uint32_t samplesPerPixel, const std::uint8_t* lastIn, std::uint8_t* lastOut, std::uint32_t width,
                std::uint32_t rows, std::uint32_t newWidth, std::uint32_t newRows);
