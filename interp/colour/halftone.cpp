#include "interp/colour/halftone.h"

#include "interp/core/heap.h"

HalftoneRecord* halftoneRecordNew(std::uint32_t count)
{
    auto* h = static_cast<HalftoneRecord*>(memCalloc(1, sizeof(HalftoneRecord)));
    if (!h)
        return nullptr;
    auto* c = static_cast<HalftoneComponent*>(memCalloc(count ? count : 1, sizeof(HalftoneComponent)));
    if (!c) {
        memFree(h);
        return nullptr;
    }
    h->refCount = 1;
    h->componentCount = count;
    h->components = arenaOff(c);
    return h;
}

void halftoneRetain(ArenaOffset record)
{
    if (HalftoneRecord* h = halftoneAt(record))
        h->refCount += 1;
}

void halftoneRelease(ArenaOffset record)
{
    HalftoneRecord* h = halftoneAt(record);
    if (!h)
        return;
    h->refCount -= 1;
    if (h->refCount == 0) {
        memFree(halftoneComponents(h));
        memFree(h);
    }
}

bool halftoneHasTransfer(const HalftoneRecord* h)
{
    if (!h)
        return false;
    for (std::uint32_t i = 0; i < h->componentCount; ++i)
        if (objectType(halftoneComponents(h)[i].transfer) != kTypeNull)
            return true;
    return false;
}
