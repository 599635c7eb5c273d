#include "interp/colour/colour.h"

#include "interp/colour/halftone.h"

#include <cstring>

#include "interp/core/pool.h"
#include "interp/device/device.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/transfer.h"

namespace {

PoolRecord* colourPool = nullptr;
PoolRecord* spacePool = nullptr;

ColourSpaceRecord* spaceAt(ArenaOffset off) { return arenaAt<ColourSpaceRecord>(off); }

void spaceRelease(ArenaOffset off)
{
    ColourSpaceRecord* s = spaceAt(off);
    if (!s)
        return;
    s->refCount -= 1;
    if (s->refCount == 0)
        poolPut(spacePool, s);
}

ColourSpaceRecord* spaceNew(ColourFamily family)
{
    auto* s = static_cast<ColourSpaceRecord*>(poolGet(spacePool));
    std::memset(s, 0, sizeof *s);
    s->refCount = 1;
    s->family = family;
    s->spaceArray = NullObject;
    return s;
}

ColourRecord* colourNew()
{
    auto* c = static_cast<ColourRecord*>(poolGet(colourPool));
    std::memset(c, 0, sizeof *c);
    c->refCount = 1;
    c->pattern = NullObject;
    return c;
}

} // namespace

void colourRecordRetain(ArenaOffset record)
{
    if (ColourRecord* c = colourRecordAt(record))
        c->refCount += 1;
}

void colourRecordRelease(ArenaOffset record, int free)
{
    ColourRecord* c = colourRecordAt(record);
    if (!c)
        return;
    c->refCount -= 1;
    if (c->refCount == 0 && free) {
        spaceRelease(c->space);
        poolPut(colourPool, c);
    }
}

void colourValuesWritable()
{
    ColourRecord* old = colourRecordAt(gstate->colour);
    if (old && old->refCount == 1)
        return;
    ColourRecord* c = colourNew();
    if (old) {
        std::memcpy(c->deviceValue, old->deviceValue, sizeof c->deviceValue);
        c->pattern = old->pattern;
        c->space = old->space;
        if (ColourSpaceRecord* s = spaceAt(c->space))
            s->refCount += 1;
        c->componentCount = old->componentCount;
        std::memcpy(c->components, old->components, sizeof c->components);
        colourRecordRelease(gstate->colour, 1);
    }
    gstate->colour = arenaOff(c);
}

void colourRecordWritable()
{
    colourValuesWritable();
    ColourRecord* c = colourRecordAt(gstate->colour);
    ColourSpaceRecord* s = spaceAt(c->space);
    if (s && s->refCount == 1)
        return;
    ColourSpaceRecord* fresh = spaceNew(s ? ColourFamily(s->family) : kColourDeviceGray);
    if (s) {
        fresh->patternSpace = s->patternSpace;
        fresh->spaceArray = s->spaceArray;
        spaceRelease(c->space);
    }
    c->space = arenaOff(fresh);
}

void colourRecordInstall(ColourRecord* record)
{
    TransferRecord* active = transferAt(gstate->transferActive);
    transferTablesPrepare(active);
    Device* d = gsDevice();
    if (d && d->procs->colourToDeviceValue)
        d->procs->colourToDeviceValue(d, spaceAt(record->space), record->components, active ? active->tables : nullptr,
                                      nullptr, &gstate->extension, record->deviceValue);
}

void setGrayColour(float level)
{
    colourRecordWritable();
    ColourRecord* c = colourRecordAt(gstate->colour);
    ColourSpaceRecord* s = spaceAt(c->space);
    s->family = kColourDeviceGray;
    s->patternSpace = 0;
    s->spaceArray = NullObject;
    c->pattern = NullObject;
    c->componentCount = 1;
    c->components[0] = level < 0.0f ? 0.0f : level > 1.0f ? 1.0f : level;
    colourRecordInstall(c);
}

// No colour-rendering records are made yet; the counting is here for the
// graphics state's copies.
void colourRenderingRecordRetain(ArenaOffset record)
{
    if (auto* count = arenaAt<std::uint32_t>(record))
        *count += 1;
}

void colourRenderingRecordRelease(ArenaOffset record, int)
{
    if (auto* count = arenaAt<std::uint32_t>(record))
        *count -= 1;
}

void colourPackageInit(int stage)
{
    halftonePackageInit(stage);
    if (stage != 0)
        return;
    colourPool = poolCreate(sizeof(ColourRecord), 0, 0, 0, 0);
    spacePool = poolCreate(sizeof(ColourSpaceRecord), 0, 0, 0, 0);
}
