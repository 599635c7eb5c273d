// selectfont and the select-font cache: each entry maps (local VM, font
// key, scale or matrix) to the make-font entry that findfont, scalefont or
// makefont and setfont would end with, so that a repeated selectfont makes
// it current without looking the key up.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/fonts/cacheManager.h"

struct MakeFontEntry;

void selectfontOp();

void selectFontStart(int stage);
CacheControl* selectFontCache();
// Removes the entries of the current local VM for the font key (definefont
// and undefinefont of that key).
void selectFontCachePurgeFont(const PSObject& key);
// Removes the entries that lead to the make-font entry.
void selectFontCachePurgeMakeFont(MakeFontEntry* entry);
// Removes the entries whose make-font entry was released.
void selectFontCacheSweep();
int selectFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget);
void selectFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved);
