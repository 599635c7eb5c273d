// CIEBasedABC samples through the colour rendering, for every renderer
// that converts colour per sample: the rendering state brought up for the
// page's destination (a table build that cannot be done leaves exact
// evaluation), then per sample either the grid's interpolated outputs
// (through the T-procedure tables when the RenderTable has them) or the
// exact evaluation of the decoded colour.
#pragma once

#include <cstdint>

#include "interp/image/colour/colourRendering.h"
#include "interp/image/renderers/pixelSpan.h"

// What a converted sample holds: one gray byte, additive R, G, B, or C, M,
// Y, K as additive values (255 no ink) or as amounts of ink (a RenderTable
// of four outputs).
enum class CieForm { Gray, Rgb, CmykAdditive, CmykInk };

struct CieStage {
    const ColourSpaceDescriptor* space;
    const ColourRenderingBody* rendering;
    const ColourRenderingState* state;
    const SampledTransfer* transfer;
    const GridLookup* grid;   // null: exact evaluation
    std::int32_t outputs;     // grid outputs interpolated
    std::int32_t destination;
    CieForm form;
    bool decoded;             // exact path: decode applied per sample
    float scale[3], offset[3];

    // The converted colour of the sample at (c, r): x[0] for gray, x[0..2]
    // for RGB, x[0..3] for CMYK, each 0..255.
    void convert(const SampleGrid& g, std::int32_t c, std::int32_t r, std::int32_t x[4]) const;
};

// Sets the stage up for a CIEBasedABC source with a colour rendering and no
// lookup procedure, building the rendering's tables for `destination`
// (kDestGray, kDestRgb or kDestCmyk).  False when the samples are to be
// taken as RGB: another source, or a rendering that needs no conversion.
bool cieStageSetup(const ImageRenderContext* ctx, std::int32_t destination, CieStage* stage);
