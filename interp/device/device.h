// Devices: the common head of every device record and its table of
// procedure slots, through which painting, page output and the device
// queries reach the marking side.  This module has the null device, which
// a graphics state holds until another device is installed.
//
// Device records live in the interpreter's memory; a graphics state refers
// to its device by arena offset.  Every graphics state that holds a device
// counts it once.
#pragma once

#include <cstdint>

#include "interp/core/arena.h"
#include "interp/core/matrix.h"

struct Device;

// Device bounds in pixels: x0, x1, y0, y1 (x1 and y1 exclusive).
struct DeviceBounds {
    std::int32_t x0, x1, y0, y1;
};

// A slot whose procedure this module never calls.
using DeviceSlot = void (*)();

// The procedure table of a device kind; the first argument of every slot
// is the device.  A slot may be empty (null): callers of optional slots
// test first.
struct DeviceProcs {
    DeviceSlot mark;                                               // 0
    DeviceSlot paintDeviceContents;                                // 1
    void (*getDefaultMatrix)(Device* device, Matrix* out);         // 2
    void (*setDefaultMatrix)(Device* device, const Matrix* matrix); // 3
    void (*getBounds)(Device* device, DeviceBounds* out);          // 4
    void (*getPageBounds)(Device* device, DeviceBounds* out);      // 5
    DeviceSlot defaultHalftone;                                    // 6
    // The four-byte device colour value of a colour (components as floats).
    void (*colourToDeviceValue)(Device* device, const void* space, const float* components,
                                const void* transfer, const void* rendering, std::uint32_t* extension,
                                std::uint8_t out[4]);              // 7
    DeviceSlot prepareImageSource;                                 // 8
    DeviceSlot colorantIndex;                                      // 9
    void (*windowTranslation)(Device* device, std::int32_t out[2]); // 10
    void (*destroy)(Device* device, int zero);                     // 11
    void (*releaseNotify)(Device* device);                         // 12
    void (*installNotify)(Device* device);                         // 13
    DeviceSlot cellPaintBegin;                                     // 14
    DeviceSlot cellPaintEnd;                                       // 15
    DeviceSlot makeGlyphCacheDevice;                               // 16
    DeviceSlot makeFormCacheDevice;                                // 17
    DeviceSlot makePatternCellDevice;                              // 18
    DeviceSlot glyphHookQuery;                                     // 19
    Device* (*nullVariant)(Device* device);                        // 20
    DeviceSlot describe;                                           // 21
    void (*erasePage)(Device* device, const std::uint8_t value[4]); // 22
    DeviceSlot emitPage;                                           // 23
    DeviceSlot pathHook;                                           // 24
    DeviceSlot cellCallbacks;                                      // 25
    DeviceSlot markRunStream;                                      // 26
    DeviceSlot glyphBitmapAlloc;                                   // 27
    DeviceSlot glyphBitmapStore;                                   // 28
    DeviceSlot clientCallbacks;                                    // 29
    DeviceSlot spare30, spare31, spare32, spare33;                 // 30-33
    DeviceSlot acceptPixelDepth;                                   // 34
    DeviceSlot spare35;                                            // 35
    DeviceSlot regionList;                                         // 36
};
static_assert(sizeof(DeviceProcs) == 37 * sizeof(void*), "a device table has 37 slots");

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

// The null device: it marks nothing, has an identity default matrix and
// empty bounds, and is never freed.
extern Device* nullDevice;
// The device a new context's first graphics state gets.
extern Device* initialDevice;

// Start-up (stage 0 only): the null device's table and record.
void nullDeviceProcsInit(int stage);

// Counting by graphics states.  A device whose count drops to 0 is
// destroyed through its slot 11.
void deviceRetain(Device* device);
void deviceRelease(Device* device);

inline Device* deviceAt(ArenaOffset off) { return arenaAt<Device>(off); }
