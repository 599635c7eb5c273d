// The paints of one-bit images and masks: a colour's paint from the
// device's paint model (or, without one, the nearest gray level, solid),
// the paint of one device row, and a span filled with a paint.
#pragma once

#include <cstdint>

#include "interp/device/fillCore.h"
#include "interp/image/imageRender.h"

// A colour's paint and the colour it was made for.
struct BitPaint {
    MarkColour colour;
    DevicePaint paint;
    PaintKind kind;
};

// Makes the paint of gray byte *gray (null: the mark's own colour and
// paint).  A paint model keeps only the pattern of its latest paint usable.
void bitPaintMake(const ImageRenderContext* ctx, BitPaint* p, const std::uint8_t* gray);

// The paint of device row y.
RowPaint bitPaintRow(const BitPaint& p, std::int32_t y);

// Paints bits [b0, b1) of a row with the paint.
void bitPaintSpan(std::uint32_t* row, std::int32_t b0, std::int32_t b1, const BitPaint& p, const RowPaint& rp);
