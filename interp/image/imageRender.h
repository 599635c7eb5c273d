// The records every image renderer receives, the renderer calling
// convention and the lookup-table cache the renderers share.
//
// The marking side hands one clipped piece of an image to ImageMark with
// the item count, a trapezoid list or a run table and an ImageRenderContext
// built for the call.  ImageMark plans the sample prepass, points the image
// at the colorant being rendered on a separating page, and either calls
// the renderer chosen from the page's renderer table once or cuts the image
// into pieces that are prepared and rendered one by one.  Everything it and
// the pieces change in the records is put back on every exit, so the same
// display-list item can be painted again in the next band.
#pragma once

#include <cstdint>

#include "interp/device/markOps.h"
#include "interp/device/region.h"

struct ScreenSet;
struct ImageOpRecord;
struct ImageRenderContext;

// ---- Sample source ----------------------------------------------------------------------

// Source flags.
constexpr std::uint16_t kSrcInterleaved = 0x8000;
constexpr std::uint16_t kSrcInterpolate = 0x4000;
constexpr std::uint16_t kSrcRowsPrecede = 0x2000;
constexpr std::uint16_t kSrcMoreRows = 0x1000;
constexpr std::uint16_t kSrcNoPrepass = 0x0800;
constexpr std::uint16_t kSrcUnsupported = 0x0400; // with kSrcNoPrepass: the unsupported renderer
constexpr std::uint16_t kSrcInverted = 0x0200;
constexpr std::uint16_t kSrcNoRenderer = 0x0100;

// Colour-space codes of a source.
constexpr std::int32_t kSpaceGray = -1;
constexpr std::int32_t kSpaceRgb = -2;
constexpr std::int32_t kSpaceCmyk = -3;
constexpr std::int32_t kSpaceCieAbc = -4;
constexpr std::int32_t kSpaceCieA = -5;
constexpr std::int32_t kSpaceAllColorants = 0x7FFFFFFF;

// The samples of one image (or of the piece being rendered).  Sizes are
// 32-bit and totals 64-bit, so no field wraps for hostile images; the
// source id is the image's whole 32-bit serial.
struct ImageSampleRecord {
    std::uint8_t* rows[4];    // row 0 of each plane (one for an interleaved source)
    const float* decode;      // a pair per component, or null
    std::int32_t components;
    std::uint32_t sourceId;   // the lookup-table cache key of the image
    std::int32_t rowBytes;    // distance between held rows
    std::int32_t rowCount;    // rows held
    std::int32_t width;       // samples per row
    std::int32_t overlap;     // rows shared by neighbouring pieces
    std::int32_t bits;        // 1, 2, 4, 8 or 12
    std::uint16_t flags;
    std::int64_t totalBytes;  // row bytes x row count, after a prepass
    std::int32_t space;       // colour-space code
    const void* colourSpace;  // a CIE-based source's space descriptor (stamp, family, parameters), or null
};

// ---- Op record --------------------------------------------------------------------------

// The transfer tables an image paints through (256 bytes each, any may be
// null): gray (also colorant 4) and colorants 1 to 3.
struct ImageTransfer {
    const std::uint8_t* gray;
    const std::uint8_t* colorant[3];
};

// Converts one sample value to the four device bytes (colorants 1 to 3 and
// gray); with convert clear, the plain value of the sample in byte 3.
using ImageLookupProc = void (*)(std::uint32_t sample, std::uint8_t out[4], ImageOpRecord* op, int convert);

struct ImageOpRecord {
    float* matrix;            // a, b, c, d, tx, ty: device space to sample space
    std::int32_t xMin, xMax, yMin, yMax; // sample columns and rows a renderer may read (max exclusive)
    std::int32_t firstColumn, firstRow;  // what byte 0 of row pointer 0 stands for
    std::uint8_t mask;        // a stencil mask
    std::uint8_t polarity;    // sample bits of 1 paint
    ImageTransfer* transfer;  // or null
    const void* transferRecord; // the mark's sampled transfer, for the device colour procedure
    ImageSampleRecord* source;
    const void* rendering;    // the colour-rendering record the converters read
    ImageLookupProc lookup;   // or null
    void* lookupArg;
};

// ---- Render context ---------------------------------------------------------------------

// The band access of a mark: slot 0 the address of word 0 of device row y,
// slot 1 the same for mask painting, slot 2 begin and slot 3 end (called
// once before and after a renderer's items; end's result is the
// renderer's result).
struct ImageBandProcs {
    std::uint32_t* (*scanline)(void* band, std::int32_t y, std::int32_t x0, std::int32_t x1);
    std::uint32_t* (*scanlineMasked)(void* band, std::int32_t y, std::int32_t x0, std::int32_t x1);
    void (*begin)(void* band);
    std::int32_t (*end)(void* band);
};

// A component's level description: level base, level count, level step.
struct ImageLevels {
    std::int32_t base, count, step;
};

// The target device's conversion of one colour of a colour space into
// four device bytes.
using ImageDeviceColourProc = void (*)(std::uint32_t model, const void* space, const float* components,
                                       const void* transfer, const void* rendering, std::uint32_t* extension,
                                       std::uint8_t out[4]);

struct ImageRenderContext {
    ImageOpRecord* op;
    const ImageBandProcs* band;
    void* bandHandle;
    ImageLevels levels[4];    // device components 0 to 3; [3] is also the gray description
    std::int32_t pixelOffset;
    std::int32_t bitsPerPixel;
    const void* format;
    ScreenSet* screens;       // the halftone record: screen set and phase
    std::int32_t phaseX, phaseY;
    std::int32_t deviceOriginX, deviceOriginY; // added to device coordinates before the inverse matrix
    std::int32_t bandOriginX, bandOriginY;     // added to every x and y of the items
    ImageDeviceColourProc colourProc;
    const void* colourSpace;  // what the device colour procedure is given as the space
    std::uint32_t* extension;
    std::int32_t model;       // device colour model
    std::uint8_t separation;  // colorant being rendered, 1-based (0 none)
    std::uint8_t target;
    std::int32_t separating;
    const std::uint8_t* separationTable; // 256 bytes, or null
    const DeviceImageRecord* device;
    // The paints of two-valued images and masks: the mark's colour and its
    // paint (what a mask paints with), and the device's paint model with
    // its context (the paints of an image's two colours).
    const MarkColour* colour;
    const DevicePaint* paint;
    PaintModel* paintModel;
    void* paintContext;
    // Run-array output: 0 device rows, 1 gray runs, 2 CMYK runs (set by
    // the run members for their call); the first run slot of the span
    // being written and the next free one (null before the first span).
    std::int32_t runKind;
    std::uint8_t* runBase;
    std::uint8_t* runWrite;
};

// ---- Run-array output -------------------------------------------------------------------

// The runs of one span lie one after another in the slots the band
// reserved for it, left to right, in the band's node layout (native byte
// order): a gray run is 8 bytes (next, 16-bit length, 16-bit value: the
// low 16 bits of the device value), a CMYK run 12 (next, a count word whose
// low 24 bits are the length and whose top 8 belong to the band, 32-bit
// value).  The band finds a span's end through the last run the renderer
// reports, never through a next word.
constexpr std::uint32_t kRunGrayBytes = 8;
constexpr std::uint32_t kRunCmykBytes = 12;
constexpr std::uint32_t kRunCountMask = 0x00FFFFFFu;

// renderer(count, trapezoid list, run table, context): when the run table
// is given it is used and the trapezoids ignored.  Answers band end's result.
using ImageRenderer = std::int32_t (*)(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                       ImageRenderContext* ctx);

// The key of the lookup table the scratch buffers hold: the renderer that
// built it, the image's source id, and the kind (2 a renderer built it,
// 1 the prepass last used the scratch buffers).  Writing 0 to the source
// id or 1 to the kind makes the next renderer rebuild.
struct RendererLookupCache {
    ImageRenderer renderer;
    std::uint32_t sourceId;
    std::int32_t kind;
};
RendererLookupCache& rendererLookupCache();

// ---- Device image record ----------------------------------------------------------------

// Words of a DeviceImageRecord: the renderer table's number, a reserved
// word, the page device's 17 image parameters, the conversion hint.
constexpr int kDeviceImageTable = 0;
constexpr int kDeviceImageReserved = 1;
constexpr int kDeviceImageParams = 2;
constexpr int kDeviceImageHint = 19;
inline std::int32_t deviceImageParam(const DeviceImageRecord* r, int n) // n: 1 to 17
{
    return std::int32_t(r->words[kDeviceImageParams + n - 1]);
}
constexpr int kParamBitsPerPixel = 1;
constexpr int kParamColourModel = 2;
constexpr int kParamPolarity = 15;
constexpr int kParamSeparating = 16;

// ---- Errors -----------------------------------------------------------------------------

constexpr std::int32_t kErrorLimitCheck = 515;
constexpr std::int32_t kErrorRangeCheck = 516;

constexpr std::uint32_t kFatalNoDeviceImage = 0x39010001u;
constexpr std::uint32_t kFatalSeparation = 0x39010002u;
constexpr std::uint32_t kFatalModel = 0x39020001u;
constexpr std::uint32_t kFatalSpace = 0x39020002u;
constexpr std::uint32_t kFatalUnsupported = 0x39030001u;
constexpr std::uint32_t kFatalConverterIndex = 0x39030002u;
constexpr std::uint32_t kFatalNoPool = 0x39060001u;
constexpr std::uint32_t kFatalRendererShape = 0x39100001u;
constexpr std::uint32_t kFatalScreen = 0x39100002u;
constexpr std::uint32_t kFatalNoList = 0x39100003u;
constexpr std::uint32_t kFatalLookupComponent = 0x39040003u;
