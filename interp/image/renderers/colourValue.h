// The one value a colour sample gives a one-component renderer: its gray
// (ids 3 and 9) or its value for the separation being printed (ids 5 and
// 11), worked out from samples of any depth and layout once per sample the
// walk reaches.  With a lookup procedure (or a CIEBasedA source) the value
// is the raw field, an index of a table built through the procedure.
// CIEBasedABC samples go through the colour rendering first and are then
// taken as the RGB or CMYK values it gives.
#pragma once

#include "interp/image/renderers/cieStage.h"
#include "interp/image/renderers/pixelSpan.h"

struct ColourValue {
    enum class Data { Lookup, Rgb, Cmyk, Cie };
    // Separation routes: the pixel's own component, 255 minus the
    // component and black, or the component after undercolour removal and
    // black generation.
    enum class Route { Gray, Direct, ToRgb, ToCmyk };
    SampleGrid grid;
    Data data;
    Route route;
    std::int32_t s;           // the separation's component, 0 to 3
    bool decoded;             // decode applied per pixel
    bool roundDecode;         // +0.5 before the decoded value is truncated
    float scale[4], offset[4];
    const std::uint32_t* weights;
    const std::int16_t* ucr;
    const std::uint8_t* bg;
    CieStage cie;
    bool firstIsGray;         // a rendering that leaves CIE samples as they are

    // What the table of the value is built from.
    const float* tableDecode; // the separation's pair on the direct route
    bool tableInvert;
    const std::uint8_t* tableTransfer;
    std::int32_t lookupComponent;

    std::uint32_t value(std::int32_t c, std::int32_t r) const;
};

// Gray of every colour sample (CIEBasedABC samples without a colour
// rendering take the RGB formula).
ColourValue colourValueGray(const ImageRenderContext* ctx);
// The separation value on a separating page (an internal error without a
// separation index).
ColourValue colourValueSeparation(const ImageRenderContext* ctx);

// Builds a value table (levels and fractions, or device bytes) when the
// cache key differs: through the lookup procedure, else from the value's
// table inputs over 256 entries.
void colourValueTable(ImageRenderer self, ImageRenderContext* ctx, const ColourValue& v, std::int32_t* levels,
                      std::uint8_t* bytes);
