/*
 * Provides the basic device kinds as tables of slot procedures: a shared null device, forwarding
 * devices that hand cache and pattern requests to a target, and two client kinds whose tables
 * begin as copies of the forwarding one. Callers go through a device's procs, and the slots cast
 * the Device pointer back to the larger record it begins. Lifetime is a use count: the release
 * that brings it to zero calls the destroy slot. The null device exists only after
 * nullDeviceProcsInit(0), whereas the other tables are built when first needed.
 */
#include "interp/device/device.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"

Device* nullDevice = nullptr;
Device* initialDevice = nullptr;

namespace {

// Allocated with the null device and dropped by deviceModuleReset, unlike the static tables below.
DeviceProcs* nullProcs = nullptr;
// The forwarding kinds' tables are built once for the life of the program.
DeviceProcs forwardingProcs;
DeviceProcs clientCallbackProcs;
DeviceProcs clientRasterProcs;
bool forwardingBuilt = false;
bool clientRasterBuilt = false;
// While this is null, defaultScreenSet answers null.
DefaultScreenProc defaultScreen = nullptr;

void defaultRgbBytes(std::uint32_t, const void*, const float* components, const void*, const void*,
                     std::uint32_t*, std::uint8_t out[4])
{
    float v = components ? components[0] : 0.0f;
    // Written as a negated comparison so that a NaN also becomes 0.
    if (!(v > 0.0f))
        v = 0.0f;
    if (v > 1.0f)
        v = 1.0f;
    // Adding a half rounds to nearest: 0.5 gives 127.5 + 0.5, hence 128. Only the first component
    // counts, and all four bytes get the same value.
    auto b = std::uint8_t(v * 255.0f + 0.5f);
    out[0] = out[1] = out[2] = out[3] = b;
}
// Never null, so rasterColourValue can call it without a test.
RgbBytesProc rgbBytes = defaultRgbBytes;

// ---- The null device's slots ----

int noneContents(Device*, Device*, regionRecord*, const std::int32_t*, MarkColour*) { return 0; }
void identityMatrix(Device*, Matrix* out) { matrixIdentity(out); }
void ignoreMatrix(Device*, const Matrix*) {}
void nullBounds(Device*, DeviceBounds* out) { *out = DeviceBounds{0, 0, 0, 0}; }
ScreenSet* noScreens(Device*) { return nullptr; }
void zeroColourValue(Device*, const void*, const float*, const void*, const void*, std::uint32_t*, std::uint8_t out[4])
{
    out[0] = out[1] = out[2] = out[3] = 0;
}
std::int32_t noColorant(Device*, const char*, std::int32_t, const void*, void*) { return 0; }
void zeroTranslation(Device*, std::int32_t out[2]) { out[0] = out[1] = 0; }
void nothing(Device*) {}
void nullDestroy(Device*, int) {}
int noCellPaint(Device*) { return 0; }
Device* noDevice(Device*, void*) { return nullptr; }
Device* noPatternDevice(Device*, const void*, const std::int32_t*, const float*, std::int32_t, std::int32_t)
{
    return nullptr;
}
int noGlyphHook(Device*, void*) { return 0; }
// The null device is its own null variant; no record is made and the use count does not change.
Device* itself(Device* d) { return d; }
void noDescribe(Device*, void*) {}
void noErase(Device*, const std::uint8_t*) {}
int noEmit(Device*, int, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t)
{
    return 0;
}

// ---- Forwarding ----

ForwardingDevice* fwdOf(Device* d) { return reinterpret_cast<ForwardingDevice*>(d); }

// Forwarding devices have a mark procedure that does nothing, whereas the null device's mark slot
// stays empty.
int markNothing(Device*, regionRecord*, regionRecord*, MarkColour*) { return 0; }
void unitBounds(Device*, DeviceBounds* out) { *out = DeviceBounds{0, 1, 0, 1}; }
ScreenSet* systemScreens(Device*) { return defaultScreenSet(); }
void fwdDestroy(Device* d, int)
{
    ForwardingDevice* f = fwdOf(d);
    // The client is told first, while the record is still whole and its argument can be read.
    if (f->callbacks.destroy)
        f->callbacks.destroy(f->clientArg, d);
    // The target is read out before the record is freed. Only wrapInForwarding sets holdsTarget;
    // otherwise the target is borrowed and its count must not be touched. Releasing it last may in
    // turn destroy it.
    Device* held = f->holdsTarget ? f->head.target : nullptr;
    memFree(d);
    deviceRelease(held);
}
void fwdRelease(Device* d)
{
    ForwardingDevice* f = fwdOf(d);
    if (f->callbacks.release)
        f->callbacks.release(f->clientArg);
}
void fwdInstall(Device* d)
{
    ForwardingDevice* f = fwdOf(d);
    if (f->callbacks.install)
        f->callbacks.install(f->clientArg);
}
Device* fwdGlyphDevice(Device* d, void* request)
{
    // The target is passed in place of this device, since its slot expects its own record. If the
    // target forwards too, the request travels on down the chain.
    return d->target ? d->target->procs->makeGlyphCacheDevice(d->target, request) : nullptr;
}
Device* fwdFormDevice(Device* d, void* request)
{
    return d->target ? d->target->procs->makeFormCacheDevice(d->target, request) : nullptr;
}
Device* fwdPatternDevice(Device* d, const void* g, const std::int32_t* phase, const float* m, std::int32_t a,
                         std::int32_t b)
{
    return d->target ? d->target->procs->makePatternCellDevice(d->target, g, phase, m, a, b) : nullptr;
}
// The null variant of a device marks nothing but lets glyphs be cached
// through it: it holds its target, which nulldevice may release from the
// graphics state at once.
Device* wrapInForwarding(Device* d)
{
    // Creation can raise limitcheck, so it comes before the retain: an error then leaves the
    // target's count as it was.
    Device* v = forwardingDeviceCreate(d);
    deviceRetain(d);
    fwdOf(v)->holdsTarget = true;
    return v;
}
void* fwdBitmapAlloc(Device* d, void* desc)
{
    return d->target ? d->target->procs->glyphBitmapAlloc(d->target, desc) : nullptr;
}
void* fwdBitmapStore(Device* d, void* bitmap, void* desc)
{
    // fwdBitmapAlloc answers null without a target, so no bitmap obtained through this device can
    // arrive here without one.
    if (!d->target)
        CantHappenForExport(kFatalForwardNoTarget);
    return d->target->procs->glyphBitmapStore(d->target, bitmap, desc);
}
// Reads, replaces or exchanges the client callbacks: a null fresh changes nothing, and a null out
// skips the report of the old state, outArg included. The result points into the device, so it is
// valid only as long as the device is.
DeviceCallbacks* fwdClientCallbacks(Device* d, const DeviceCallbacks* fresh, DeviceCallbacks* out, void* freshArg,
                                    void** outArg)
{
    ForwardingDevice* f = fwdOf(d);
    // Copied before the replacement, so out receives the old callbacks even when it is the same
    // record as fresh.
    DeviceCallbacks old = f->callbacks;
    if (fresh)
        f->callbacks = *fresh;
    if (out) {
        *out = old;
        if (outArg)
            *outArg = f->clientArg;
    }
    // Replaced last, because outArg must get the argument that belonged to the old callbacks.
    if (fresh)
        f->clientArg = freshArg;
    return &f->callbacks;
}
int yieldsZero(Device*) { return 0; }
int noPixelDepth(Device*, std::int32_t) { return 0; }

// ---- Client-callback ----

int clientMark(Device* d, regionRecord* mark, regionRecord* clip, MarkColour* colour)
{
    // The three pointers travel as integers, since the same procedure also serves clientEmit with
    // plain numbers. It must leave by some way other than returning; a return is treated as fatal.
    reinterpret_cast<ClientCallbackDevice*>(d)->procedure(d, std::intptr_t(mark), std::intptr_t(clip),
                                                          std::intptr_t(colour));
    CantHappenForExport(kFatalClientReturned);
}
int clientEmit(Device* d, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t, std::int32_t,
               std::int32_t, std::int32_t)
{
    reinterpret_cast<ClientCallbackDevice*>(d)->procedure(d, finished, hookD, copies);
    CantHappenForExport(kFatalClientReturned);
}

// ---- Client raster ----

ClientRasterDevice* rasterOf(Device* d) { return reinterpret_cast<ClientRasterDevice*>(d); }
void rasterMatrix(Device* d, Matrix* out) { *out = rasterOf(d)->matrix; }
void rasterBounds(Device* d, DeviceBounds* out) { *out = rasterOf(d)->bounds; }
void rasterColourValue(Device* d, const void* space, const float* components, const void* transfer,
                       const void* rendering, std::uint32_t* extension, std::uint8_t out[4])
{
    // The converter is looked up at each call, so one installed later also applies to rasters that
    // already exist.
    rgbBytes(d->conversionWord, space, components, transfer, rendering, extension, out);
}
int rasterEmit(Device* d, int finished, std::int32_t hookD, std::int32_t copies, std::int32_t, std::int32_t,
               std::int32_t, std::int32_t)
{
    ClientRasterDevice* r = rasterOf(d);
    // The emit procedure is optional, and the slot answers 0 with or without it.
    if (r->emit)
        r->emit(finished, hookD, copies, r->fwd.clientArg);
    return 0;
}

} // namespace

// Only stage 0 does anything; it must run before nullDevice or initialDevice is used.
void nullDeviceProcsInit(int stage)
{
    if (stage != 0)
        return;
    // The record is zeroed, so slots not assigned below are null and callers have to allow for
    // that.
    nullProcs = static_cast<DeviceProcs*>(memCallocOrReport(1, sizeof(DeviceProcs)));
    // Slots 1 to 23; 0, 8 and 24 onward stay empty.
    nullProcs->paintDeviceContents = noneContents;
    nullProcs->getDefaultMatrix = identityMatrix;
    nullProcs->setDefaultMatrix = ignoreMatrix;
    nullProcs->getBounds = nullBounds;
    nullProcs->getPageBounds = nullBounds;
    nullProcs->defaultHalftone = noScreens;
    nullProcs->colourToDeviceValue = zeroColourValue;
    nullProcs->colorantIndex = noColorant;
    nullProcs->windowTranslation = zeroTranslation;
    nullProcs->destroy = nullDestroy;
    nullProcs->releaseNotify = nothing;
    nullProcs->installNotify = nothing;
    nullProcs->cellPaintBegin = noCellPaint;
    nullProcs->cellPaintEnd = nothing;
    nullProcs->makeGlyphCacheDevice = noDevice;
    nullProcs->makeFormCacheDevice = noDevice;
    nullProcs->makePatternCellDevice = noPatternDevice;
    nullProcs->glyphHookQuery = noGlyphHook;
    nullProcs->nullVariant = itself;
    nullProcs->describe = noDescribe;
    nullProcs->erasePage = noErase;
    nullProcs->emitPage = noEmit;
    nullDevice = static_cast<Device*>(memCallocOrReport(1, sizeof(Device)));
    nullDevice->procs = nullProcs;
    // This first use belongs to the module, so balanced retains and releases never bring the count
    // to zero.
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
    // The test is for exactly zero. A device from forwardingDeviceCreate starts at 0 and must be
    // retained before it is released, or the count steps past zero and destroy is not called.
    if (device->useCount == 0 && device->procs->destroy)
        device->procs->destroy(device, 0);
}

// Safe to call repeatedly: after the first call the flag makes it return at once, so tables in use
// by devices are not rebuilt.
void forwardingDeviceProcsInit()
{
    if (forwardingBuilt)
        return;
    DeviceProcs& p = forwardingProcs;
    p = DeviceProcs{};
    p.mark = markNothing;
    p.paintDeviceContents = noneContents;
    p.getDefaultMatrix = identityMatrix;
    p.setDefaultMatrix = ignoreMatrix;
    p.getBounds = unitBounds;
    p.getPageBounds = unitBounds;
    p.defaultHalftone = systemScreens;
    p.colourToDeviceValue = zeroColourValue;
    p.colorantIndex = noColorant;
    p.windowTranslation = zeroTranslation;
    p.destroy = fwdDestroy;
    p.releaseNotify = fwdRelease;
    p.installNotify = fwdInstall;
    p.cellPaintBegin = noCellPaint;
    p.cellPaintEnd = nothing;
    p.makeGlyphCacheDevice = fwdGlyphDevice;
    p.makeFormCacheDevice = fwdFormDevice;
    p.makePatternCellDevice = fwdPatternDevice;
    p.glyphHookQuery = noGlyphHook;
    p.nullVariant = wrapInForwarding;
    p.describe = noDescribe;
    p.erasePage = noErase;
    p.emitPage = noEmit;
    p.glyphBitmapAlloc = fwdBitmapAlloc;
    p.glyphBitmapStore = fwdBitmapStore;
    p.clientCallbacks = fwdClientCallbacks;
    p.spare30 = yieldsZero;
    p.spare31 = yieldsZero;
    p.spare32 = nothing;
    p.spare33 = yieldsZero;
    p.acceptPixelDepth = noPixelDepth;
    p.spare35 = nothing;
    // The copy takes the slots as they stand now, so the forwarding table must be complete first;
    // a slot assigned to p later would not reach the client table.
    clientCallbackProcs = p;
    // These devices have no target to ask, so the cache and pattern slots give null directly
    // instead of forwarding.
    clientCallbackProcs.mark = clientMark;
    clientCallbackProcs.makeGlyphCacheDevice = noDevice;
    clientCallbackProcs.makeFormCacheDevice = noDevice;
    clientCallbackProcs.makePatternCellDevice = noPatternDevice;
    clientCallbackProcs.emitPage = clientEmit;
    forwardingBuilt = true;
}

namespace {

// A zeroed record of a forwarding kind with its table; limitcheck when
// memory is short.
template <typename T>
T* forwardingRecord(const DeviceProcs* procs)
{
    // T must begin with a Device, since the record is used through that type. The table is built
    // first so that its slots are filled before a device points to it.
    forwardingDeviceProcsInit();
    auto* r = static_cast<T*>(memCalloc(1, sizeof(T)));
    if (!r)
        raisePSError(kErrCodeLimitCheck);
    reinterpret_cast<Device*>(r)->procs = procs;
    return r;
}

} // namespace

// The target may be null and is not retained here; the caller keeps it alive unless holdsTarget is
// set. Format and class code are copied once and do not follow later changes in the target.
Device* forwardingDeviceCreate(Device* target)
{
    auto* f = forwardingRecord<ForwardingDevice>(&forwardingProcs);
    f->head.target = target;
    f->head.format = target ? target->format : 0;
    f->head.classCode = target ? target->classCode : 0;
    return &f->head;
}

// A fresh record each time, separate from the shared nullDevice; it uses the forwarding table, so
// its bounds are one unit and not empty.
Device* nullDeviceCreate() { return forwardingDeviceCreate(nullptr); }

const DeviceProcs* forwardingDeviceProcs()
{
    forwardingDeviceProcsInit();
    return &forwardingProcs;
}

Device* clientCallbackDeviceCreate(ClientDeviceProc procedure)
{
    auto* c = forwardingRecord<ClientCallbackDevice>(&clientCallbackProcs);
    c->procedure = procedure;
    return &c->fwd.head;
}

// Gives null when memory is short, where the other creators raise limitcheck. The matrix is copied
// and must not be null; the callbacks may be.
Device* rasterDeviceCreate(const Matrix* matrix, std::int32_t width, std::int32_t height, std::uint32_t conversion,
                           ClientEmitProc emit, const DeviceCallbacks* callbacks, void* clientArg)
{
    auto* r = static_cast<ClientRasterDevice*>(memCalloc(1, sizeof(ClientRasterDevice)));
    if (!r)
        return nullptr;
    // This table has its own flag because it is derived from the finished forwarding table, and
    // only when the first raster is made.
    if (!clientRasterBuilt) {
        forwardingDeviceProcsInit();
        clientRasterProcs = forwardingProcs;
        clientRasterProcs.mark = markNothing;
        clientRasterProcs.getDefaultMatrix = rasterMatrix;
        clientRasterProcs.getBounds = rasterBounds;
        clientRasterProcs.getPageBounds = rasterBounds;
        clientRasterProcs.colourToDeviceValue = rasterColourValue;
        clientRasterProcs.emitPage = rasterEmit;
        clientRasterBuilt = true;
    }
    r->fwd.head.conversionWord = conversion;
    r->fwd.head.procs = &clientRasterProcs;
    // Without callbacks the zeroed ones remain, and the forwarding slots test each before calling
    // it.
    if (callbacks)
        r->fwd.callbacks = *callbacks;
    r->fwd.clientArg = clientArg;
    r->matrix = *matrix;
    // The device origin lies at the centre of the raster.
    r->matrix.tx -= float(width / 2);
    r->matrix.ty -= float(height / 2);
    r->width = width;
    r->height = height;
    // One half rounds down and the other up, so the span equals the full size: width 5 gives -2 to
    // 3, width 4 gives -2 to 2. The low edge matches the shift taken off the matrix.
    r->bounds = DeviceBounds{-(width / 2), (width + 1) / 2, -(height / 2), (height + 1) / 2};
    r->emit = emit;
    return &r->fwd.head;
}

// Null puts the built-in conversion back.
void colourToRgbBytesSet(RgbBytesProc proc) { rgbBytes = proc ? proc : defaultRgbBytes; }
void defaultScreenSetProc(DefaultScreenProc proc) { defaultScreen = proc; }
ScreenSet* defaultScreenSet() { return defaultScreen ? defaultScreen() : nullptr; }

// Only the pointers are forgotten; nothing is freed here. The forwarding tables, their flags and
// the installed procedures stay, so nullDeviceProcsInit(0) is what must run again.
void deviceModuleReset()
{
    nullProcs = nullptr;
    nullDevice = nullptr;
    initialDevice = nullptr;
}
