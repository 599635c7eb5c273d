// Halftone records of the graphics state as the graphics side sees them:
// counted, with their components' transfer functions and colorant ids.
// Components 0 to 4 stand for the first, red, green, blue and gray
// transfer functions; further components are extra colorants.
#pragma once

#include <cstdint>

#include "interp/core/arena.h"
#include "interp/core/object.h"

struct HalftoneComponent {
    PSObject transfer;           // null when the component has none
    std::uint32_t colorantId;
};

struct HalftoneRecord {
    std::uint32_t refCount;
    ArenaOffset screenSet;
    std::uint32_t serial;
    std::uint32_t componentCount;
    ArenaOffset components;      // HalftoneComponent[componentCount]
};

inline HalftoneRecord* halftoneAt(ArenaOffset off) { return arenaAt<HalftoneRecord>(off); }
inline HalftoneComponent* halftoneComponents(const HalftoneRecord* h)
{
    return arenaAt<HalftoneComponent>(h->components);
}

// A record of count components with no transfer functions, count 1; null
// when memory runs out.
HalftoneRecord* halftoneRecordNew(std::uint32_t count);
void halftoneRetain(ArenaOffset record);
void halftoneRelease(ArenaOffset record);
// Whether any component has a transfer function.
bool halftoneHasTransfer(const HalftoneRecord* h);
