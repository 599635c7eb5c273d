// The axes of a magnified one-bit image.  Instead of mapping each device
// pixel back to a sample, the magnified path maps the sample boundaries
// forward to device x, exactly: one ImageAxis per image axis (u, the sample
// column; v, the sample row) in a fixed-point type whose integer part is a
// whole 32-bit word and whose fraction has 16 bits.
//
// Pixel p belongs to the sample whose interval of device x holds its
// sample point p + 0x7FF0/65536 (one half less 1/4096); rows are sampled at
// y + 0.499755859375.  splitToPixel of a boundary is the first pixel at or
// beyond it.
#pragma once

#include <cstdint>

// Integer part i, fraction f (0 .. 0xFFFF, units of 1/65536).  An integer
// part of 0x7FFFFFFF is plus infinity (no boundary), 0x80000000 minus
// infinity; both stay where they are when something is added to them.
struct SplitFixed {
    std::int32_t i;
    std::int32_t f;
};

constexpr std::int32_t kSplitPlusInfinity = 0x7FFFFFFF;
constexpr std::int32_t kSplitMinusInfinity = std::int32_t(0x80000000u);
constexpr SplitFixed kSplitInfinite{kSplitPlusInfinity, 0xFFFF};

inline bool splitIsInfinite(SplitFixed a) { return a.i == kSplitPlusInfinity || a.i == kSplitMinusInfinity; }

SplitFixed splitFromDouble(double x);
SplitFixed splitNormalise(std::int64_t i, std::int64_t f);
SplitFixed splitAdd(SplitFixed a, SplitFixed b);
SplitFixed splitSub(SplitFixed a, SplitFixed b);
SplitFixed splitDivide(SplitFixed a, std::int32_t n);
SplitFixed splitScale(SplitFixed a, std::int32_t n);
bool splitAtOrPast(SplitFixed a, SplitFixed b);
bool splitBefore(SplitFixed a, SplitFixed b);
std::int32_t splitToPixel(SplitFixed a);
std::int32_t splitToFixed(SplitFixed a);
SplitFixed splitFromFixed(std::int32_t v);

// One image axis.  A varying axis changes along a device row (direction +1
// when its sample grows with x, -1 when it shrinks); a constant axis
// (direction 0) changes only from row to row.
struct ImageAxis {
    std::int32_t pixel;     // the device x it was last synchronised to
    std::int32_t row;       // the device row it was last advanced to
    std::int32_t sample;    // the sample along this axis at (pixel, row)
    std::int32_t direction;
    SplitFixed next;        // varying: the device x where the next sample begins
    // Varying: the 16.16 shift of every boundary per device row down.
    // Constant: 16.16 rows per sample (a sample taller than a row) or
    // samples per row (otherwise), signed by the direction of the change.
    std::int32_t rowStep;
    SplitFixed step;        // varying: device x between boundaries
    // Constant: the 16.16 rows left to the next sample boundary, or the
    // 16.16 sample position when a row moves a whole sample or more (the
    // whole-steps flag).  Kept in 64 bits so that tall images keep their
    // rows.
    std::int64_t counter;
    bool wholeSteps;
    SplitFixed spanStart, spanEnd; // varying: device x where the samples begin and end on this row
};

// Sets an axis up from the inverse matrix (device to sample space): axis 1
// is u (entries a, c, tx; bounds x min, x max), axis 2 is v (b, d, ty; y
// min, y max).  y is the first device row of the image's first item in
// matrix coordinates; dx and dy move the matrix's device coordinates to
// the band's.
void imageAxisSetup(std::int32_t y, std::int32_t lo, std::int32_t hi, const float* matrix, int axisNumber,
                    ImageAxis* axis, std::int32_t dx, std::int32_t dy);

// Moves the axis to device row y and narrows [x0, x1) to the pixels whose
// samples along this axis lie in [lo, hi); empty when none.  With sameRow
// a varying axis is left as it stands.
void imageAxisAdvanceRow(ImageAxis* axis, std::int32_t* x0, std::int32_t* x1, std::int32_t y, std::int32_t lo,
                         std::int32_t hi, bool sameRow);

// Synchronises a varying axis to pixel x: its sample and next boundary.
void imageAxisSeek(ImageAxis* axis, std::int32_t x);

// Whether a matrix takes the magnified path: at most 0.7407407 of a sample
// per device pixel along a row on both image axes.
bool imageMagnified(const float* matrix);
