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

// Describe procedures the models share: all four encodings and the base
// reduced to one pixel, or the gray encoding alone with base 0.
std::int32_t paintModelMultiDescribe(ColourPaintModel* m, ComponentEncoding* enc, std::uint32_t* base);
std::int32_t paintModelGrayDescribe(ColourPaintModel* m, ComponentEncoding* enc, std::uint32_t* base);
// The model's key: the screen key of its 14-word description.
std::uint32_t paintModelDescribeKey(ColourPaintModel* m);

// ---- Halftoned models ----
//
// Each component is halftoned through its screen of the mark's screen set
// (1 cyan or red, 2 magenta or green, 3 yellow or blue, 4 black or gray),
// with the pattern pixel at the darker of the two levels around the byte
// where the threshold lies above the level's fraction and at the lighter
// one elsewhere.  Patterns live in the gray-tile cache; several components
// are summed into one pattern of pixel words in the combined-pattern work
// area.  Set-colour runs under the interpreter monitor.
struct ScreenRecord;
ColourPaintModel* PaintModelCmykScreened(const ComponentEncoding encodings[4], std::uint32_t base,
                                         std::int32_t depth);
ColourPaintModel* PaintModelColourScreened(const ComponentEncoding encodings[4], std::uint32_t base,
                                           std::int32_t depth);
ColourPaintModel* PaintModelGrayScreened(std::uint32_t base, std::uint32_t levels, std::uint32_t multiplier,
                                         std::int32_t depth, std::int32_t components);
// Two bits a pixel, four levels.
ColourPaintModel* PaintModelGrayPattern(std::int32_t components);
// One bit a pixel; inverted: pixel 1 is white.
ColourPaintModel* PaintModelGrayReplicated(std::int32_t inverted, std::int32_t components);

// The paint of one component at level v (a device byte) through the screen.
void componentScreenedPaint(ColourPaintModel* model, std::uint32_t key, const MarkColour* colour, DevicePaint* paint,
                            std::int32_t v, const ComponentEncoding& encoding, std::int32_t log2Depth,
                            ScreenRecord* screen, std::uint8_t componentKey);
// The sum of the component patterns (p3 may be none) and the model's base
// word, kept in the work area; the result stays valid until the next entry
// is made there.  limitcheck when the combined tile is too large.
void patternCombine(ColourPaintModel* model, const MarkColour* colour, const DevicePaint* p0, const DevicePaint* p1,
                    const DevicePaint* p2, const DevicePaint* p3, DevicePaint* result);
// Room for n + 64 bytes; 0 when memory is short (the old area stays).
int paintWorkArea(std::uint32_t n);
std::uint32_t paintWorkAreaCapacity();
// A new most-recently-used entry of n pattern words (its word offset).
std::uint32_t workAreaAlloc(std::uint32_t n);
bool workAreaFind(std::uint32_t id0, std::uint32_t id1, std::uint32_t id2, std::uint32_t id3, std::int32_t phase,
                  DevicePaint* out);
// Frees the work area and its entries.
void workAreaReset();
// Forgets the work area without freeing it (a fresh interpreter memory).
void workAreaForget();
