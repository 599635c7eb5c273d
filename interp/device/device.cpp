#include "interp/device/device.h"

#include "interp/core/heap.h"

Device* nullDevice = nullptr;
Device* initialDevice = nullptr;

namespace {

DeviceProcs* nullProcs = nullptr;

void nullDefaultMatrix(Device*, Matrix* out) { matrixIdentity(out); }
void nullSetDefaultMatrix(Device*, const Matrix*) {}
void nullBounds(Device*, DeviceBounds* out) { *out = DeviceBounds{0, 0, 0, 0}; }
void nullColourValue(Device*, const void*, const float*, const void*, const void*, std::uint32_t*,
                     std::uint8_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
}
void nullWindowTranslation(Device*, std::int32_t out[2]) { out[0] = out[1] = 0; }
void nullNothing(Device*) {}
void nullDestroy(Device*, int) {}
Device* nullVariantOf(Device* device) { return device; }
void nullErase(Device*, const std::uint8_t*) {}
void noSlot() {}

} // namespace

void nullDeviceProcsInit(int stage)
{
    if (stage != 0)
        return;
    nullProcs = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    // Slots 1 to 23; 0, 8 and 24 onward stay empty.
    nullProcs->paintDeviceContents = noSlot;
    nullProcs->getDefaultMatrix = nullDefaultMatrix;
    nullProcs->setDefaultMatrix = nullSetDefaultMatrix;
    nullProcs->getBounds = nullBounds;
    nullProcs->getPageBounds = nullBounds;
    nullProcs->defaultHalftone = noSlot;
    nullProcs->colourToDeviceValue = nullColourValue;
    nullProcs->colorantIndex = noSlot;
    nullProcs->windowTranslation = nullWindowTranslation;
    nullProcs->destroy = nullDestroy;
    nullProcs->releaseNotify = nullNothing;
    nullProcs->installNotify = nullNothing;
    nullProcs->cellPaintBegin = noSlot;
    nullProcs->cellPaintEnd = noSlot;
    nullProcs->makeGlyphCacheDevice = noSlot;
    nullProcs->makeFormCacheDevice = noSlot;
    nullProcs->makePatternCellDevice = noSlot;
    nullProcs->glyphHookQuery = noSlot;
    nullProcs->nullVariant = nullVariantOf;
    nullProcs->describe = noSlot;
    nullProcs->erasePage = nullErase;
    nullProcs->emitPage = noSlot;
    nullDevice = static_cast<Device*>(memCallocOrReport(1, sizeof(Device)));
    nullDevice->procs = nullProcs;
    nullDevice->useCount = 1;
    initialDevice = nullDevice;
}

void deviceRetain(Device* device)
{
    if (device)
        device->useCount += 1;
}

void deviceRelease(Device* device)
{
    if (!device)
        return;
    device->useCount -= 1;
    if (device->useCount == 0 && device->procs->destroy)
        device->procs->destroy(device, 0);
}
