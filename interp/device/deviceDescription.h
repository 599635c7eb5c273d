// Interpreter host: the device description the host gives (raster kind,
// pixel format, geometry, trays and bins, buffer callbacks), its checks, the
// raster format it implies and the ring of raster buffers that pages are
// rendered into and the host prints from.  Every refusal goes to the host
// through hostReport with its message and level, and leaves the
// previously accepted description in place.
#pragma once

#include <cstdint>

#include "interp/device/deviceRecords.h"

// The raster format a description implies, as the arguments of the raster
// format's initialiser.
struct RasterFormatSpec {
    std::uint32_t bits;
    std::uint32_t layout;
    std::uint32_t firstColour;
    std::uint32_t levels[4];
    bool reversed;
    bool planar;
    bool direct;
};

// One ring entry: the node the host sees, then what the interpreter keeps.
struct PaintDescriptor;
struct RasterRingEntry {
    RasterBufferNode node;
    std::int32_t bandFinished;   // the marker's answer that its marks are complete
    PaintDescriptor* marker;     // marks into this buffer
    std::int32_t clearedLength;  // bytes known to hold fillValue
    std::int32_t fillValue;
    bool fromHeap;
};

// The instance's accepted description and what was derived from it.
struct DeviceDescriptionState {
    bool haveTrays = false;
    bool haveBins = false;
    std::int32_t trayCount = 0;
    std::int32_t binCount = 0;
    std::int32_t* trays = nullptr;
    std::int32_t* bins = nullptr;
    RasterFormatSpec format{};
    std::int32_t planeCount = 1;
    std::int32_t fillValue = 0;  // 255 or 0
    RODADeviceDescription description{};
    RasterRingEntry* ring = nullptr;
    std::int32_t ringCount = 0;
    RasterRingEntry* current = nullptr;
    RasterRingEntry* output = nullptr;
    const char* refusal = nullptr;  // the message of the last refusal
    // The host's procedure that clears a buffer for its lines, and its
    // client data.
    int (*initRaster)(RODADeviceDescription*, RasterBufferNode*, std::intptr_t) = nullptr;
    std::intptr_t userData = 0;
};

DeviceDescriptionState& deviceDescriptionState();
// Forgets the accepted description, the arrays and the ring (tests).
void deviceDescriptionReset();

// 0, or the result of the report that refused the description.
std::int32_t deviceDescriptionValidate(RODADeviceDescription* description);
// A description that passes the checks for tools and tests that print
// nothing: a 1-bit gray band device of a small page at 300 dpi, one buffer.
void deviceDescriptionMinimalBand(RODADeviceDescription* description);
// The description an interpreter starts with: what an earlier instance
// accepted (its trays and bins) does not bind the new one.
std::int32_t deviceDescriptionStart(RODADeviceDescription* description);
std::int32_t rasterFormatFromDescription(const RODADeviceDescription* description, RasterFormatSpec* format,
                                         bool* fill, std::int32_t* planeCount);
std::int32_t descriptionPlaneCount(const RODADeviceDescription* description);

// The ring: 0 when built or not needed, else the report's result.  Its base
// is written into the description's rasterBuffers word.
std::int32_t rasterBufferRingCreate(RODADeviceDescription* description);
void rasterBufferRingFree(RODADeviceDescription* description);
void rasterBufferRingFill(RODADeviceDescription* description);
// Clears the current buffer of a band device before marking, unless it is
// known to be clear already.
void bandBufferReset(RODADeviceDescription* description);
void frameBufferReset(RODADeviceDescription* description);
