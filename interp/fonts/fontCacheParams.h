// The font cache parameters: MaxFontCache sizes every font cache from a
// handful of ratios (the "internal" parameters) and gives the rest to the
// mark cache that holds glyph bitmaps; MinFontCompress and MaxFontItem are
// per-context user parameters; cachestatus, setcachelimit, setcacheparams
// and currentcacheparams.
#pragma once

#include <cstdint>

constexpr std::int32_t kMaxFontCacheDefault = 285000;
constexpr std::int32_t kMinFontCompressDefault = 1250;
constexpr std::int32_t kMaxFontItemDefault = 12500;

// Stage 0: the defaults, then the parameter tables (which size every font
// cache); stage 2: FontResourceDir.
void fontCacheParamsInit(int stage);
void fontCacheParamsRegister();
// Creates or resizes the caches for MaxFontCache bytes; answers the bytes
// given to the font structures.
std::uint32_t fontCacheBudget(std::uint32_t maxFontCache);
std::uint32_t fontCacheBytesInUse();
// The value MaxFontCache holds.
std::int32_t fontCacheMaxFontCache();

void cachestatusOp();
void setcachelimitOp();
void setcacheparamsOp();
void currentcacheparamsOp();
void fontResourceDirOp();

constexpr std::uint32_t kFatalFontBudget = 0x24007070u;
