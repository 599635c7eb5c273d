// Devices: the common head of every device record and its table of 37
// procedure slots, through which painting, page output, font caching,
// patterns, forms, colour set-up and the device queries reach the marking
// side.  This module has four complete kinds: the null device, the
// forwarding device, the client-callback device and the client-described
// raster device; raster, band and cache devices fill the same table.
//
// Device records live in the interpreter's memory; a graphics state refers
// to its device by arena offset.  Every graphics state that holds a device
// counts it once.  Tables are built once and never freed.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/memory/arena.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"

struct Device;
struct ScreenSet;
struct colorantList;
struct ImageFetchRecord;

// Device bounds in pixels: x0, x1, y0, y1 (x1 and y1 exclusive).
struct DeviceBounds {
    std::int32_t x0, x1, y0, y1;
};

// The client's three procedures: destroy (argument, device) just before the
// device is freed, release (argument) when it stops being current, install
// (argument) when it becomes current.  Any may be none.
struct DeviceCallbacks {
    void (*destroy)(void* arg, Device* device);
    void (*release)(void* arg);
    void (*install)(void* arg);
};

// The procedure table of a device kind; the first argument of every slot is
// the device.  A slot may be empty (null): callers of optional slots test
// first.
struct DeviceProcs {
    int (*mark)(Device* device, regionRecord* mark, regionRecord* clip, MarkColour* colour);       // 0
    int (*paintDeviceContents)(Device* device, Device* source, regionRecord* clip, const std::int32_t offset[2],
                               MarkColour* colour);                                                  // 1
    void (*getDefaultMatrix)(Device* device, Matrix* out);                                           // 2
    void (*setDefaultMatrix)(Device* device, const Matrix* matrix);                                  // 3
    void (*getBounds)(Device* device, DeviceBounds* out);                                            // 4
    void (*getPageBounds)(Device* device, DeviceBounds* out);                                        // 5
    ScreenSet* (*defaultHalftone)(Device* device);                                                   // 6
    // The four-byte device colour value of a colour (components as floats).
    void (*colourToDeviceValue)(Device* device, const void* space, const float* components, const void* transfer,
                                const void* rendering, std::uint32_t* extension, std::uint8_t out[4]); // 7
    // Given an image item and a fetch record without procedure: a device
    // that takes over the delivery of the image's samples fills the record.
    void (*prepareImageSource)(Device* device, ImageMarkItem* item, ScreenSet* screens,
                               ImageFetchRecord* record);                                          // 8
    std::int32_t (*colorantIndex)(Device* device, const char* name, std::int32_t length, const void* space,
                                  void* extension);                                                  // 9
    void (*windowTranslation)(Device* device, std::int32_t out[2]);                                  // 10
    void (*destroy)(Device* device, int zero);                                                       // 11
    void (*releaseNotify)(Device* device);                                                           // 12
    void (*installNotify)(Device* device);                                                           // 13
    int (*cellPaintBegin)(Device* device);                                                           // 14
    void (*cellPaintEnd)(Device* device);                                                            // 15
    Device* (*makeGlyphCacheDevice)(Device* device, void* request);                                  // 16
    Device* (*makeFormCacheDevice)(Device* device, void* request);                                   // 17
    Device* (*makePatternCellDevice)(Device* device, const void* geometry, const std::int32_t* phase,
                                     const float* matrixParts, std::int32_t a, std::int32_t b);       // 18
    int (*glyphHookQuery)(Device* device, void* glyph);                                              // 19
    Device* (*nullVariant)(Device* device);                                                          // 20
    void (*describe)(Device* device, void* describer);                                               // 21
    void (*erasePage)(Device* device, const std::uint8_t value[4]);                                  // 22
    int (*emitPage)(Device* device, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t hookResult,
                    std::int32_t hookA, std::int32_t hookB, std::int32_t hookC);                      // 23
    int (*pathHook)(Device* device);                                                                 // 24
    void* (*cellCallbacks)(Device* device);                                                          // 25
    void (*markRunStream)(Device* device, void* position, void* record, const void* space, std::int32_t a,
                          std::int32_t b);                                                           // 26
    void* (*glyphBitmapAlloc)(Device* device, void* description);                                    // 27
    void* (*glyphBitmapStore)(Device* device, void* bitmap, void* description);                      // 28
    DeviceCallbacks* (*clientCallbacks)(Device* device, const DeviceCallbacks* fresh, DeviceCallbacks* out,
                                        void* freshArg, void** outArg);                              // 29
    int (*spare30)(Device* device);                                                                  // 30
    int (*spare31)(Device* device);                                                                  // 31
    void (*spare32)(Device* device);                                                                 // 32
    int (*spare33)(Device* device);                                                                  // 33
    int (*acceptPixelDepth)(Device* device, std::int32_t depth);                                     // 34
    void (*spare35)(Device* device);                                                                 // 35
    regionRecord** (*regionList)(Device* device, std::int32_t* count);                               // 36
};
static_assert(sizeof(DeviceProcs) == 37 * sizeof(void*), "a device table has 37 slots");

// Format word: bits 0-7 paint kind, bit 8 raster devices, bits 9-10 class.
constexpr std::uint16_t kDeviceFormatRaster = 0x100;

// The head every device record begins with.
struct Device {
    const DeviceProcs* procs;
    Device* target;          // forwarding kinds: the device forwarded to
    void* pageState;         // page procedures and copy count of a page device
    std::int32_t useCount;   // graphics states holding the device
    std::uint16_t format;    // paint kind, raster bit, class code
    std::uint16_t reserved;
    std::uint32_t rasterWords[2];
    std::uint32_t conversionWord;
    std::uint8_t classCode;
};

// Forwarding kinds: the head, the client's callbacks and argument.
struct ForwardingDevice {
    Device head;
    DeviceCallbacks callbacks;
    void* clientArg;
    bool holdsTarget;  // a null variant keeps its target alive
};

using ClientDeviceProc = void (*)(Device* device, std::intptr_t a, std::intptr_t b, std::intptr_t c);

struct ClientCallbackDevice {
    ForwardingDevice fwd;
    ClientDeviceProc procedure;
};

using ClientEmitProc = void (*)(int finished, std::int32_t hookD, std::int32_t copies, void* clientArg);

struct ClientRasterDevice {
    ForwardingDevice fwd;
    Matrix matrix;
    std::int32_t width, height;
    DeviceBounds bounds;
    ClientEmitProc emit;
};

// What marking reads of a raster device (format bit 8): its paint
// descriptor, its colorant list, its output option word (non-zero: it
// prints separations), the colour argument word for the selector and the
// image record it hands to image rendering.
struct rasterDevice {
    Device head;
    PaintDescriptor* descriptor;
    colorantList* colorants;
    std::uint32_t outputOption;
    std::uint32_t colourArgument;
    DeviceImageRecord imageRecord;
};

inline rasterDevice* rasterDeviceOf(Device* d)
{
    return d && (d->format & kDeviceFormatRaster) ? reinterpret_cast<rasterDevice*>(d) : nullptr;
}

// The null device: it marks nothing, has an identity default matrix and
// empty bounds, and is never freed.
extern Device* nullDevice;
// The device a new context's first graphics state gets.
extern Device* initialDevice;

constexpr std::uint32_t kFatalForwardNoTarget = 0xF10010B0u;
constexpr std::uint32_t kFatalClientReturned = 0xF10010B1u;

// Start-up (stage 0 only): the null device's table and record.
void nullDeviceProcsInit(int stage);

// Counting by graphics states.  A device whose count drops to 0 is
// destroyed through its slot 11.
void deviceRetain(Device* device);
void deviceRelease(Device* device);

inline Device* deviceAt(ArenaOffset off) { return arenaAt<Device>(off); }

// A forwarding device without target: the device an interpreter starts
// with.
Device* nullDeviceCreate();
// Raises limitcheck when memory is short.
Device* forwardingDeviceCreate(Device* target);
void forwardingDeviceProcsInit();
// The forwarding table (built when first asked): raster tables take its
// bitmap and null-variant procedures.
const DeviceProcs* forwardingDeviceProcs();
Device* clientCallbackDeviceCreate(ClientDeviceProc procedure);
// Null when memory is short.
Device* rasterDeviceCreate(const Matrix* matrix, std::int32_t width, std::int32_t height, std::uint32_t conversion,
                           ClientEmitProc emit, const DeviceCallbacks* callbacks, void* clientArg);

// The bytes R, G, B and gray of a colour for the client raster device.  The
// colour code installs the full conversion; the default reads the first
// component as a gray level.
using RgbBytesProc = void (*)(std::uint32_t conversion, const void* space, const float* components,
                              const void* transfer, const void* rendering, std::uint32_t* extension,
                              std::uint8_t out[4]);
void colourToRgbBytesSet(RgbBytesProc proc);

// The default screen set (the screen code installs it); null until then.
using DefaultScreenProc = ScreenSet* (*)();
void defaultScreenSetProc(DefaultScreenProc proc);
ScreenSet* defaultScreenSet();

// Forgets the tables and the null device (a fresh interpreter; tests).
void deviceModuleReset();
