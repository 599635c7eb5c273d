// Paint models: what a raster makes of a mark's device colour.  A model
// fills the mark's DevicePaint with one solid pixel word or a pattern.
// These are the direct-pixel models, which write the device bytes as pixel
// values through per-component encodings.
#pragma once

#include <cstdint>

#include "interp/device/markOps.h"

// One component of a raster's pixel: base + multiplier x ((levels - 1) - q)
// where q is the device byte quantised to 0 .. levels - 1; levels 0 when
// the raster lacks the component.
struct ComponentEncoding {
    std::uint32_t base;
    std::uint32_t levels;
    std::uint32_t multiplier;
};

// The marking side's PaintModel first, then what the colour side keeps.
struct ColourPaintModel {
    PaintModel head;
    void (*destroy)(ColourPaintModel* model);
    // Fills any of the four encodings and the base pixel value that are
    // given; answers the depth.
    std::int32_t (*describe)(ColourPaintModel* model, ComponentEncoding* encodings, std::uint32_t* base);
    std::uint32_t key;
    ComponentEncoding encodings[4];
    std::uint32_t baseWord;      // the base pixel value replicated across the word
    std::uint32_t base;
    std::int32_t depth;
    std::int32_t log2Depth;
    std::int32_t valueFlag;
};

inline ColourPaintModel* colourPaintModel(PaintModel* m) { return reinterpret_cast<ColourPaintModel*>(m); }

// The pixel word of a device byte under an encoding at the depth (the
// pixel replicated across the word; nearer level, halves down).
std::uint32_t componentPixelWord(const ComponentEncoding& encoding, std::uint32_t byte, std::int32_t depth);
// value | value << d, doubling d while below 32.
std::uint32_t replicatePixel(std::uint32_t value, std::int32_t depth);

// Constructors: none when memory is short; limitcheck for a depth or level
// count the model cannot paint.
ColourPaintModel* paintModelSimple(std::int32_t valueFlag);
ColourPaintModel* PaintModelCmykContone(const ComponentEncoding encodings[4], std::uint32_t base, std::int32_t depth);
ColourPaintModel* PaintModelColourContone(const ComponentEncoding encodings[4], std::uint32_t base,
                                          std::int32_t depth);
ColourPaintModel* PaintModelGrayContone(std::uint32_t base, std::uint32_t levels, std::uint32_t multiplier,
                                        std::int32_t depth);
void paintModelDestroy(ColourPaintModel* model);
