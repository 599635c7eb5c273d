// Forms: execform paints a form dictionary's PaintProc, the first time in a
// graphics state into a cell the current device makes, later from that
// cell when the state matches as far as the PaintProc looked at it.  Forms
// with equal XUIDs share one cache entry.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/graphics/gstate.h"

struct FormDictRef {
    FormDictRef* next;
    PSObject dictionary;
};

struct FormCacheEntry {
    FormCacheEntry* next;
    std::int32_t* xuidValues;
    std::int32_t xuidCount;
    GraphicsState* cachedState;  // holds the cell device; null when nothing is cached
    FormDictRef* dictionaries;
    std::int32_t busy;
    std::int32_t skipCount;
    GraphicsDependRecord depend;
};

// The form cache, newest first.
FormCacheEntry* formEntries();
// The entry of a form dictionary, made (after checking the dictionary)
// when there is none.
FormCacheEntry* formEntryFind(const PSObject& form);
void formEntryFree(FormCacheEntry* entry);
// Frees the first entry no dictionary uses: 1 when one was freed.
int formEntryPurgeOne();
void dependRecordMerge(GraphicsDependRecord* outer, const GraphicsDependRecord* inner);

// The count of PaintProcs of patterns tiled directly: a cell rendering
// during which it changed is not kept.
extern std::uint32_t patternPaintGeneration;

void formModuleInit(int stage);

constexpr std::uint32_t kFatalFormFailedCell = 0x28000301u; // a failed rendering left a cached state
constexpr std::uint32_t kFatalFormNoPaint = 0x28000302u;    // a device made a cell it cannot paint
void execformOp();
