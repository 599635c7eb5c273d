// The sample prepass plan and the renderer choice.
//
// Before an image is rendered, imageSourceSetup decides whether its samples
// go through a prepass (unpacking to 8 bits, decode, transfer, conversion
// through the lookup procedure, colour conversion, splitting interleaved
// components, smoothing) and stores what the prepass needs in an
// ImageFetchState.  imageRendererChoose derives a renderer id from the
// image's depth, components and colour space and from the device's kind,
// and looks it up in the page's renderer table, first for a specialised
// member and then for a general one.
#pragma once

#include <cstdint>

#include "interp/image/imageRender.h"

// ---- Fetch state ------------------------------------------------------------------------

// Prepass flags.
constexpr std::uint8_t kFetchUnpack = 0x80;
constexpr std::uint8_t kFetchColour = 0x40;
constexpr std::uint8_t kFetchDecode = 0x20;
constexpr std::uint8_t kFetchTransfer = 0x10;
constexpr std::uint8_t kFetchLookup = 0x08;
constexpr std::uint8_t kFetchSplit = 0x04;
constexpr std::uint8_t kFetchMaskSmooth = 0x02;
constexpr std::uint8_t kFetchSmooth = 0x01;
// Second flags byte.
constexpr std::uint8_t kFetchTablesStale = 0x80;

struct ImageFetchState {
    std::uint8_t* out[4];     // output buffers, one per plane
    std::uint8_t* tables[4];  // lookup tables
    std::int32_t extract;     // component to extract (separation index - 1), else 0
    ImageOpRecord* op;
    std::int32_t model;       // destination device colour model
    std::uint8_t flags;
    std::uint8_t flags2;
    float filterWidth, filterHeight; // odd integers 1 to 255
    std::int32_t zero;
    const DeviceImageRecord* device;
    std::int32_t mode;
    float sizeFactor;         // prepared bytes per source byte
    std::int32_t bufferCount, tableSize, tableCount;
    // Bytes each output buffer holds (set with the buffers): every step
    // checks its output against it before writing.
    std::int64_t bufferBytes;
    // Or, when set, the end of the one block the output buffers lie in:
    // an output plane may then reach the next plane written, or this end.
    const std::uint8_t* bufferEnd;
};

using ImageFetchProc = void (*)(ImageFetchState* state);

// Cost limits for mode 0 and 1, the smallest magnification worth a plain
// prepass, force conversion, allow splitting interleaved components.
struct PrepassLimits {
    float costMode0, costMode1, smallestMagnification;
    std::int32_t forceConversion, allowSplit;
};

// The planning's working record.
struct ImagePrepassPlan {
    std::int32_t bits, components, deviceComponents, spaceComponents, model, space;
    std::int32_t separating, reservedWord;
    bool match, interleaved, convert, smoothedCieA;
    std::int32_t bufferCount, tableCount, tableSize;
    std::uint8_t flags;
    float filterWidth, filterHeight, sizeFactor;
};

// Sets *fetch to null and plans; with a prepass *fetch becomes the fetch
// procedure and the state is filled.  A null device image is an internal
// error.
void imageSourceSetup(ImageOpRecord* op, const DeviceImageRecord* device, ImageFetchProc* fetch,
                      ImageFetchState* state, std::int32_t mode);
int imagePrepassPlan(ImageOpRecord* op, const DeviceImageRecord* device, std::int32_t mode, ImagePrepassPlan* plan);
std::int32_t imageComponentCount(std::int32_t model);
std::int32_t spaceComponentCount(std::int32_t space);
void imageSampleSpacing(const float* matrix, float* sx, float* sy);
void imagePrepassLimits(const ImageOpRecord* op, const DeviceImageRecord* device, std::int32_t mode,
                        PrepassLimits* out);
void imageFilterSize(ImagePrepassPlan* plan, const ImageOpRecord* op, float sx, float sy);
void imagePrepassSizes(ImagePrepassPlan* plan, const ImageOpRecord* op, std::int32_t mode);
int imageFilterAffordable(ImageOpRecord* op, const ImagePrepassPlan* plan, const PrepassLimits* limits,
                          std::int32_t mode);
void imagePrepassConverterCheck(ImagePrepassPlan* plan, const DeviceImageRecord* device);
void imageMaskSmoothPlan(ImageOpRecord* op, float* sizeFactor, std::int32_t* tableSize);

// ---- Device-prepared images ---------------------------------------------------------------

// The op and sample records of an image item as image rendering reads them,
// with the storage they point into.
struct ImageItemRecords {
    ImageOpRecord op;
    ImageSampleRecord src;
    ImageTransfer transfer;
    float matrix[6];
    float decode[8];
};

// The records of an image item for a device of colour model `model` whose
// paint selects `selector` (the mark colour's component selector).
void imageItemRecordsBuild(const ImageMarkItem* item, std::int32_t model, std::int32_t selector,
                           ImageItemRecords* out);

// What a device's prepareImageSource fills when it takes over the delivery
// of an image's samples: its fetch procedure (none: the device does not take
// the image), called once a strip, and the argument block given to it.  The
// painter fills the block's planes (out) and scratch buffers (tables); the
// device fills the row scale (sizeFactor), plane count (bufferCount) and
// scratch buffer size and count (tableSize, tableCount).  The fetch turns
// the strip's samples in the planes into the prepared samples the item then
// describes (its source, transfer and matrix may change).
struct ImageFetchRecord;
using ImageRecordFetchProc = void (*)(ImageFetchRecord* record);
struct ImageFetchRecord {
    ImageRecordFetchProc fetch;
    ImageFetchState args;
    // The painter's: the paint's component selector.
    std::int32_t selector;
    // The device's own.
    ImageMarkItem* item;
    DeviceImageRecord device;
    std::int32_t overlap;          // rows consecutive strips share, as the plan left them
    ImageItemRecords records;      // the strip as the prepass reads and rewrites it
};

// The frame devices' sample set-up (installed as the raster devices' image
// source entry): plans in mode 0 by the device's image record (or, when the
// device chose none, by its raster); with a prepass the record gets its
// fetch procedure and sizes.
void imageSourcePrepare(ImageMarkItem* item, const DeviceImageRecord* imageRecord, const PaintDescriptor* raster,
                        ImageFetchRecord* record);

// ---- Renderer tables --------------------------------------------------------------------

// A colour converter of the prepass: converts everything the sample buffer
// holds to the device's colour space.
using ColourConverter = void (*)(ImageFetchState* state);

struct RendererPair {
    ImageRenderer renderer;
    std::int32_t id;
};
struct ConverterTriple {
    ColourConverter converter;
    std::int32_t source, destination;
};
struct RendererTable {
    const RendererPair* pairs;
    const ConverterTriple* converters;
    const PrepassLimits* limits;
    const void* costs;
};

// Tables by number (the word a DeviceImageRecord holds).
enum RendererTableId : std::uint32_t {
    kTableDefault = 0,
    kTableReversed = 1,
    kTableRenderMemory = 2,
    kTableRunsGrayPlanar = 3,
    kTableRunsGray = 4,
    kTableRunsCmyk = 5,
    kTableCacheDevice = 6,
};
const RendererTable* rendererTableOf(const DeviceImageRecord* device);
const RendererTable* rendererTableById(std::uint32_t id);

struct RendererChoice {
    ImageRenderer renderer;
    std::int32_t size;
    std::int16_t pieces;
    std::int32_t id;          // the id the renderer was found under
};

// Copies the 17 parameters, the table, the reserved word and the hint.
void imageDeviceParamsSet(const std::int32_t params[17], std::int32_t hint, std::int32_t reserved,
                          std::uint32_t table, DeviceImageRecord* record);

// What the page-device set-up reads of the page device to choose its table.
struct PageDeviceImageWords {
    std::int32_t params[17];   // the image parameters (1: bits per pixel, 2: colour model, 15: polarity)
    std::int32_t runOutput;    // 0 none, 1 gray run arrays, 2 CMYK run arrays
    std::int32_t planar;       // 2: planar
    std::int32_t renderMemory; // asks for render-memory buffers
    std::int32_t wordBeforeBits;
};
// The table rule of the page-device set-up, then imageDeviceParamsSet.
// Answers the table chosen.
std::uint32_t imageDeviceTableChoose(const PageDeviceImageWords& page, DeviceImageRecord* record);
// The constant record of the mask and pixmap cache devices.
const DeviceImageRecord* cacheDeviceImageRecord();

// Mode 1 always leaves a renderer in the choice or raises: an image whose
// renderer id its page's table lacks is a limitcheck.
void imageRendererChoose(ImageOpRecord* op, std::int32_t costFlag, const DeviceImageRecord* device,
                         RendererChoice* choice, std::int32_t mode);
std::int32_t rendererIdPrimary(std::int32_t type, std::int32_t kind, bool lookup, std::int32_t separating,
                               bool interleaved, bool match);
std::int32_t rendererIdFallback(std::int32_t type, std::int32_t kind, std::int32_t bitsPerPixel, bool lookup,
                                std::int32_t separating);
void rendererTableFind(const RendererPair* pairs, std::int32_t mode, bool noRendererFlag, std::int32_t id,
                       RendererChoice* choice);
void imageConverterFind(std::int32_t space, std::int32_t model, const ConverterTriple* triples,
                        ColourConverter* out);
std::int32_t spaceConverterIndex(std::int32_t space);
std::int32_t modelConverterIndex(std::int32_t model);
std::int32_t converterIndexSpace(std::int32_t index);
// The member for id 21: an internal error, nothing painted.
std::int32_t imageRenderUnsupported(std::int32_t count, const Trapezoid* traps, const RunTable* runs,
                                    ImageRenderContext* ctx);
// Raises typecheck.
[[noreturn]] void imageOperandTypeError();

// Whether the source and device colour spaces match: the device's process
// space.
bool imageSpaceMatches(std::int32_t space, std::int32_t model);
