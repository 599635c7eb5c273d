// Image painting: the one painter behind image, imagemask and colorimage.
// It checks the image's geometry, reads the data sources (strings,
// procedures or files) into a row buffer one strip of rows at a time, and
// paints each strip: the strip's rectangle in image space is mapped to the
// device and filled through the clip with an image item as the mark.
//
// The item's 16-bit x0, x1, y0 and y1 are the device box of the outline it
// carries (what the clip is tested against), its 32-bit row origin the
// strip's first image row; the strip's columns, rows and bytes travel in
// 32-bit fields of the strip source, so no field wraps for images wider or
// taller than 32767 samples.  A strip holds at most 32767 rows.
#pragma once

#include <cstdint>

#include "interp/colour/colour.h"
#include "interp/arith/matrix.h"
#include "interp/objects/object.h"

struct ImagePaintArgs {
    std::int32_t width, height;
    std::int32_t bits;
    PSObject sources[4];
    std::int32_t sourceCount;
    Matrix imageMatrix;
    int mask;
    int polarity;          // masks: 1 paints the samples whose bit is 1
    std::int32_t components;
    const float* decode;   // a pair per component, or null
    int interpolate;
};

// What travels with the image item of the strip being marked: the strip's
// rows per plane, the image's shape and its sample colours.
struct ImageStripSource {
    const std::uint8_t* planes[4];
    std::int32_t planeCount;
    const float* decode;
    std::int32_t components;
    std::uint16_t serial;          // low 16 bits of the image counter
    std::uint16_t flags;
    std::int32_t rowBytes;         // of one row of one source
    std::int32_t rows;             // of this strip
    std::int32_t width, height;
    std::int32_t overlap;          // rows consecutive strips share
    std::int32_t bits;
    std::int32_t stripBytes;
    std::int32_t firstRow;         // the strip's first image row
    ColourSpaceDescriptor space;   // the image's colour space
    const std::uint8_t* colours;   // 4 bytes for each sample value, or null
    std::int32_t colourEntries;
};

// Flag bits of the strip source.
constexpr std::uint16_t kStripInterleaved = 0x8000;  // one source carries all components
constexpr std::uint16_t kStripInterpolate = 0x4000;
constexpr std::uint16_t kStripNotFirst = 0x2000;
constexpr std::uint16_t kStripMoreFollow = 0x1000;
constexpr std::uint16_t kStripDeviceColorants = 0x0200; // DeviceCMYK or a device colorant

void imagePaint(const ImagePaintArgs& args);

// The strip being marked, while its item is with the device; else null.
const ImageStripSource* imageStripCurrent();

// The rows a strip may hold at most.
constexpr std::int32_t kImageStripRowsMax = 32767;
