// The band marker: a raster marker whose marks, whatever their paint kind,
// replace the runs of run-array bands.
#include "interp/colour/rasterFormat.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/renderRunBands.h"

namespace {

// The target and what the raster marker's own destroy procedure was.
struct BandMarkerTarget {
    // Has to stay the first member: the marker's user word holds this member's address, and
    // bandMarkerDestroy casts that address back to the whole struct.
    RunBandTarget target;
    void (*rasterDestroy)(PaintDescriptor* d);
};

int bandMarkSelect(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2], void* context,
                   MarkParams* params, std::int32_t separation, const DeviceImageRecord* imageRecord,
                   std::uint32_t deviceWord)
{
    // The table is overwritten after markParamsSelect has run, so the band table stands whatever
    // that call put there.
    int result = markParamsSelect(d, colour, origin, context, params, separation, imageRecord, deviceWord);
    params->table = bandMarkTable();
    return result;
}

void bandMarkEnd(PaintDescriptor*, const MarkColour*, MarkParams*) {}

void bandMarkerDestroy(PaintDescriptor* d)
{
    // The saved procedure is read before the struct holding it is freed, and put back before it
    // runs, so it sees a descriptor with its own destroy procedure and no target.
    auto* t = reinterpret_cast<BandMarkerTarget*>(d->user);
    auto destroy = t->rasterDestroy;
    d->user = 0;
    memFree(t);
    d->destroy = destroy;
    if (destroy)
        destroy(d);
}

} // namespace

bool bandMarkerIs(const PaintDescriptor* marker) { return marker && marker->select == bandMarkSelect; }

PaintDescriptor* bandMarkerCreate(std::int32_t planeCount, std::uint32_t* const* planes, std::int32_t stride,
                                  const RasterFormat* format)
{
    PaintDescriptor* d = rasterMarkerCreate(planeCount, planes, stride, format);
    if (!d)
        return nullptr;
    auto* t = static_cast<BandMarkerTarget*>(memCalloc(1, sizeof(BandMarkerTarget)));
    if (!t)
        CantHappenForExport(0xF1001B0Cu);
    t->target.log2Depth = std::uint32_t(d->log2Depth);
    t->target.rowMask = -1;
    t->rasterDestroy = d->destroy;
    d->user = reinterpret_cast<std::uintptr_t>(&t->target);
    d->select = bandMarkSelect;
    if (d->end)
        d->end = bandMarkEnd;
    d->destroy = bandMarkerDestroy;
    // The drawing engine draws into pixel rasters, never into runs.
    d->hookAllowed = 0;
    d->hook1 = d->hook2 = nullptr;
    return d;
}

void bandTargetSetBand(PaintDescriptor* marker, std::int32_t lines, bool backgroundOnes)
{
    RunBandTarget* t = bandTargetOf(marker);
    if (!t)
        CantHappenForExport(0xF1001B0Du);
    // lines & (lines - 1) is zero for a power of two: 64 lines give mask 63, under which row 70
    // becomes 6. With 48 or 0 lines the mask is -1, which changes no row number.
    t->rowMask = lines > 0 && (lines & (lines - 1)) == 0 ? lines - 1 : -1;
    std::uint32_t depth = 1u << t->log2Depth;
    // Depth 32 is a case of its own because shifting a 32-bit one by 32 is undefined. With
    // log2Depth 3 the depth is 8 and the value 0xFF.
    t->background = !backgroundOnes ? 0 : depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1;
}
