// makefont, scalefont and the make-font cache: one entry per (defined font,
// cumulative matrix), holding the derived font dictionary, the FontType
// handler, the encoding vector and, for composite fonts, the descendants.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/objects/object.h"
#include "interp/fonts/cacheManager.h"

struct EncodingEntry;
struct FontTypeHandler;
struct GraphicsState;
struct MakeFontEntry;
struct RestoreNotice;

struct MakeFontKey {
    Matrix matrix;
    std::uint32_t fid;
    std::uint32_t vmId;
    PSObject origFont;
};

struct DescendantRecord {
    // One descendant's entry, or an array of one per descendant.
    void* entries;
    PSObject fdepVector;
    PSObject mapping;
    std::uint8_t firstByte;
    std::uint8_t secondByte;
};

struct MakeFontEntry {
    CacheLink link;
    DescendantRecord* descendants;
    EncodingEntry* encoding;
    MakeFontKey key; // fid 0: released while still linked
    PSObject derived;
    // Holders: 32 bits, so a job cannot wrap them and free an entry held.
    std::uint32_t gstateRefs;
    std::uint32_t selectRefs;
    std::uint32_t parentRefs;
    FontTypeHandler* handler;
    std::uint8_t fmapType;
    std::uint8_t wmode;
    std::uint8_t flags;
};

// Release modes.
constexpr std::intptr_t kMakeFontPurge = 0;
constexpr std::intptr_t kMakeFontInsisting = 1;
constexpr std::intptr_t kMakeFontFailed = 2;
constexpr std::intptr_t kMakeFontRestore = 3;
constexpr std::intptr_t kMakeFontEncodingGone = 4;

void makefontOp();
void scalefontOp();

void makeFontStart(int stage);
CacheControl* makeFontCache();
MakeFontEntry* makeFontCacheLookup(const PSObject& font, const Matrix& m, PSObject* out);
MakeFontEntry* makeFontEntryForFont(const PSObject& font);
MakeFontEntry* makeFontEntryFind(const PSObject& font, const Matrix& m);
// definefont of a composite font with a FontMatrix other than the
// identity: its composite descendants become their derived fonts.
void makeFontCompositeDescendants(const PSObject& font);
// The graphics state's references: 0 copied, 1 going away, 2 CTM changed.
void gsFontRefUpdate(GraphicsState* gs, int mode);
int makeFontCacheSetSize(std::uint32_t capacity, std::uint32_t purgeAmount, std::uint32_t loadTarget);
void makeFontCacheStatus(std::uint32_t* count, std::uint32_t* size);
void makeFontCacheMemoryUse(std::uint32_t* inUse, std::uint32_t* reserved);
void makeFontEncodingReleased(EncodingEntry* encoding);
void makeFontRestoreHook(int phase, const RestoreNotice* notice);
// A fatal condition stopped a context in the middle of makefont, scalefont
// or selectfont: the entries it was making are given back with what their
// making counted (an encoding's use, a font record, descendants' parent
// references), which the end of the dying VM would otherwise find still
// counted, and the composite nesting starts afresh.  Nothing when no
// making was under way.
void makeFontCacheAbandon();
// Tests only: a procedure called just before a made entry is linked (null
// for none).
void makeFontBeforeLinkHookSet(void (*hook)());
// Drops a holder's gstate reference (a graphics state letting go).
void makeFontEntryUnref(MakeFontEntry* entry);
// Runs procedure(argument, graphics state) with the entry as the current
// font (its derived font the current font object, made when the entry has
// none), then puts back the current font, the root font and the ready font
// of the graphics state, also on error; answers the procedure's answer.
int makeFontWithFontCurrent(MakeFontEntry* entry, int (*procedure)(void* argument, GraphicsState* gs),
                            void* argument);
