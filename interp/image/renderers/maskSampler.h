// The mask image sampler: one trapezoid of an image mask turned into run
// rows (the pixels the mask paints) for ordinary painting with any paint.
// It samples exactly as the renderers do: the reference at the middle of
// the trapezoid, spans cut to the held samples, exact 16.16 steps.
#pragma once

#include <cstdint>

#include "interp/device/region.h"

struct ImageMarkItem;

// What the sampler reads of a mask: the inverse matrix (device to sample),
// the held samples (1 bit each, most significant first) and their bounds,
// the polarity (0: the mask paints where its bits are 0) and the origin of
// the trapezoid's coordinates.
struct MaskSampling {
    const float* matrix;
    const std::uint8_t* row0;     // the sample of (first column, first row)
    std::int64_t rowBytes;
    std::int32_t firstColumn, firstRow;
    std::int32_t xMin, xMax, yMin, yMax;
    std::uint8_t polarity;
    std::int32_t originX, originY;
};

// Writes the rows of `trap` into `buffer` (capacity entries, at most
// 0x7FFF): per row a count n and n pairs (start, end exclusive).  Answers
// the rows written (all, or as many whole rows as fit, *used their
// entries), or minus the entries the first row needs when even it does not
// fit.
std::int32_t maskImageSample(const MaskSampling& mask, const Trapezoid& trap, std::int16_t* buffer,
                             std::int32_t capacity, std::int32_t* used);

// The region painter's entry: the next rows of a mask item's trapezoid as
// the run region's table (its length the entries written), the region's
// origin the trapezoid's.
std::int32_t maskImageRender(const ImageMarkItem* item, const Trapezoid* trap, regionRecord* runs,
                             std::int16_t* buffer, std::int32_t capacity);
