// The wrapped mark tables of 1-bit mask devices, whose first RunTable mark
// may be kept as a region instead of being painted.
#include <cstring>

#include "interp/memory/heap.h"
#include "interp/device/fillCore.h"
#include "interp/device/markOps.h"

// Indexed by paint kind. All four stay null until markOpTablesBuildOnce has made the whole set,
// and entry 0 doubles as the sign that this is done.
const markOpTable* maskTables[4] = {};

namespace {

const markOpTable* plainTable(int k)
{
    switch (k) {
    case kPaintSet:
        return markTableSet;
    case kPaintClear:
        return markTableClear;
    case kPaintConst:
        return markTableConst;
    default:
        return markTableScreen;
    }
}

// A nonzero user word means the flush has already run, since maskMarkFlush sets it. The first mark
// therefore flushes and later ones go straight through.
void ensureFlushed(PaintDescriptor* d)
{
    if (!d->user && d->flush)
        d->flush(d);
}

// Like the other wrappers, flushes before calling the plain table, so that a held region is
// painted before the new mark and the marking order is kept.
template <int K>
void wrappedMasks(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip)
{
    ensureFlushed(params->descriptor);
    plainTable(K)->masks(items, count, params, rowClip);
}
template <int K>
void wrappedTraps(const Trapezoid* traps, std::int32_t count, MarkParams* params)
{
    ensureFlushed(params->descriptor);
    plainTable(K)->traps(traps, count, params);
}
template <int K>
void wrappedRuns(const RunTable* table, MarkParams* params)
{
    ensureFlushed(params->descriptor);
    plainTable(K)->runs(table, params);
}
template <int K>
void wrappedMasksClipped(const Trapezoid* t, const RunTable* r, const MaskItem* items, std::int32_t count,
                         MarkParams* params)
{
    ensureFlushed(params->descriptor);
    plainTable(K)->masksClipped(t, r, items, count, params);
}
template <int K>
void wrappedImage(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* runs,
                  MarkParams* params, const std::int32_t origin[2])
{
    ensureFlushed(params->descriptor);
    plainTable(K)->image(item, traps, count, runs, params, origin);
}

// Holds the table only while the device is unflushed and holds nothing yet. A second table finds
// deferred set, so ensureFlushed paints the held one first and this one is filled directly.
// Failure to get or fill a region also ends in a direct fill, so no mark is lost.
void maskRunsDeferOrFill(const RunTable* table, MarkParams* params)
{
    PaintDescriptor* d = params->descriptor;
    if (!d->user && !d->deferred) {
        if (regionRecord* r = regionAlloc()) {
            regionInit(r, nullptr);
            if (regionRecord* held = regionAddRunRow(r, table)) {
                // The device keeps the record regionAddRunRow returned, and maskMarkFlush frees
                // that chain. The origin is stored with it because the flush builds its own
                // parameters.
                d->deferred = held;
                d->deferredX = params->originX;
                d->deferredY = params->originY;
                return;
            }
            regionFreeChain(r);
        }
    }
    ensureFlushed(d);
    FillRunsSet(table, params);
}

template <int K>
void fillWrapped(markOpTable* t)
{
    t->masks = wrappedMasks<K>;
    t->traps = wrappedTraps<K>;
    t->runs = wrappedRuns<K>;
    t->masksClipped = wrappedMasksClipped<K>;
    t->image = wrappedImage<K>;
}

} // namespace

void maskTablesReset()
{
    for (auto& t : maskTables)
        t = nullptr;
}

int markOpTablesBuildOnce()
{
    if (maskTables[0])
        return 1;
    markOpTable* made[4] = {};
    for (int i = 0; i < 4; ++i) {
        made[i] = static_cast<markOpTable*>(memCalloc(1, sizeof(markOpTable)));
        if (!made[i]) {
            // All four tables are allocated before any is published. A failure frees those already
            // made and leaves maskTables null, so a later call can try again.
            for (int j = 0; j < i; ++j)
                memFree(made[j]);
            return 0;
        }
    }
    fillWrapped<kPaintSet>(made[0]);
    // Replaces the wrapper just stored: only the set paint may defer its runs.
    made[0]->runs = maskRunsDeferOrFill;
    fillWrapped<kPaintClear>(made[1]);
    fillWrapped<kPaintConst>(made[2]);
    fillWrapped<kPaintScreen>(made[3]);
    for (int i = 0; i < 4; ++i)
        maskTables[i] = made[i];
    return 1;
}

int maskMarkSelect(PaintDescriptor* d, const MarkColour* colour, const std::int32_t origin[2], void* context,
                   MarkParams* params, std::int32_t separation, const DeviceImageRecord* imageRecord,
                   std::uint32_t deviceWord)
{
    markParamsSelect(d, colour, origin, context, params, separation, imageRecord, deviceWord);
    // Must follow markParamsSelect, because the index comes from the paint in params.
    params->table = maskTables[paintKindOf(params->paint)];
    return 1;
}

void maskMarkFlush(PaintDescriptor* d)
{
    // Set even when nothing is held: from here on marks go directly to the plane and
    // maskRunsDeferOrFill no longer defers.
    d->user = 1;
    regionRecord* held = d->deferred;
    if (!held)
        return;
    // Detached before painting, so the device no longer refers to the chain that is freed below.
    d->deferred = nullptr;
    MarkParams params{};
    params.descriptor = d;
    params.separation = 1;
    params.originX = d->deferredX;
    params.originY = d->deferredY;
    devicePaintSolid(&params.paint, 0xFFFFFFFFu);
    params.table = markTableSet;
    // Calls FillRunsSet directly and not through the wrapped tables, which would check for a flush
    // again.
    for (regionRecord* r = held; r; r = r->next)
        if (r->kind == kRegionRuns)
            for (std::int32_t i = 0; i < r->count; ++i)
                FillRunsSet(&regionItems<RunTable>(r)[i], &params);
    regionFreeChain(held);
}

void markPaintInit(std::uint32_t** planes, std::int32_t stride, PaintDescriptor* d)
{
    // Zeroing leaves user and deferred clear, the state in which the first run table can be held.
    std::memset(d, 0, sizeof *d);
    d->select = maskMarkSelect;
    d->flush = maskMarkFlush;
    d->model = defaultPaintModel();
    d->planeCount = 1;
    d->planes = planes;
    d->stride = stride;
}

void pixmapPaintInit(std::uint32_t** planes, std::int32_t stride, PaintDescriptor* d)
{
    // No flush procedure is set here, so ensureFlushed has nothing to call for such a device.
    std::memset(d, 0, sizeof *d);
    d->select = markParamsSelect;
    d->model = defaultPaintModel();
    d->planeCount = 1;
    d->planes = planes;
    d->stride = stride;
}
