// The show operators and the per-glyph road they share: a show context per
// running show, positions kept in device space as a whole-pixel origin plus
// a 16.16 offset (floats once a value grows too large), each glyph taken
// from the glyph cache or produced, cached, placed through the clip and
// advanced over.  The run loops that walk a string are in showLoops.cpp.
#pragma once

#include <cstdint>

#include "interp/arith/fixed.h"
#include "interp/objects/numArray.h"
#include "interp/objects/object.h"
#include "interp/fonts/glyphCache.h"

struct Device;
struct GlyphCacheEntry;
struct MakeFontEntry;
struct MarkCacheSlot;
struct ReadyFontEntry;
struct ShowContext;

// A glyph to show: its font record and instance (composite items hold one
// reference of each), character code (-2: none, glyphshow) and glyph key.
struct ShowGlyph {
    MakeFontEntry* font;
    ReadyFontEntry* instance;
    std::int32_t code;
    std::uint16_t key;
};

constexpr std::int32_t kShowNoCode = -2;
constexpr int kShowBaseRun = 132;
constexpr int kShowCompositeRun = 66;
constexpr int kShowFontDepth = 6;

// Mode flags.
constexpr std::uint8_t kShowMeasure = 0x80;
constexpr std::uint8_t kShowWidthAdjust = 0x40;
constexpr std::uint8_t kShowCharAdjust = 0x20;
constexpr std::uint8_t kShowKshow = 0x10;
constexpr std::uint8_t kShowXNumbers = 0x08;
constexpr std::uint8_t kShowYNumbers = 0x04;
constexpr std::uint8_t kShowCshow = 0x02;
constexpr std::uint8_t kShowFloat = 0x01;

// State flags.
constexpr std::uint8_t kShowProcRunning = 0x80;   // a glyph procedure runs
constexpr std::uint8_t kShowDisplacement = 0x20;  // one-shot displacement pending
constexpr std::uint8_t kShowComposite = 0x10;
constexpr std::uint8_t kShowNotdefOnly = 0x08;
constexpr std::uint8_t kShowCMap = 0x04;

using ShowLoop = bool (*)(ShowContext* context);

// The shape of the CTM's linear part [a b c d], as the number operators
// (xshow, yshow, xyshow) see it.
enum ShowMatrixKind : std::int32_t {
    kShowMatrixIdentity = 1, // a = d = 1, b = c = 0
    kShowMatrixFlipY = 2,    // a = 1, d = -1, b = c = 0
    kShowMatrixScale = 3,    // b = c = 0, otherwise any
    kShowMatrixSwap = 4,     // a = d = 0: x and y trade places
    kShowMatrixGeneral = 5,  // b or c and a or d nonzero
};

struct ShowContext {
    ShowContext* link;
    PSObject string;
    PSObject proc;
    float cx, cy;             // width adjustment, device space
    float ax, ay;             // character adjustment
    Fixed cxFixed, cyFixed;
    Fixed axFixed, ayFixed;
    std::uint16_t widthChar;
    std::uint8_t mode;
    std::uint8_t state;
    NumArrayReader numbers;
    std::int32_t wmode;
    Fixed numberLimit;
    Fixed ma, mb, mc, md;
    ShowMatrixKind matrixKind;
    Device* patternDevice;
    const std::uint8_t* bytes;
    std::int32_t item;        // the next item of the run
    MakeFontEntry* fonts[kShowFontDepth];
    ReadyFontEntry* instances[kShowFontDepth];
    std::int32_t depth, baseDepth;
    std::int32_t prefix[kShowFontDepth];
    std::int32_t escape, shiftIn;
    std::int32_t remaining, runLimit, runLeft, runCount;
    float curX, curY;         // device space
    Fixed offX, offY;         // 16.16
    std::int32_t originX, originY;
    ShowLoop loop;
    // What the production road leaves for the glyph just produced: its mark,
    // whether the mark may enter the glyph cache, the two metrics sets.
    MarkCacheSlot* pendingMark;
    bool pendingCacheable;
    GlyphMetrics metrics[2];
    float advX, advY;
    float displacement[2];    // whole pixels taken out of the glyph matrix
    Device* cacheDevice;
    ShowGlyph* building;      // the glyph whose procedure runs
    bool isStatic;
    ShowGlyph run[kShowBaseRun];
};

// The per-context font record: the chain of running shows and the two user
// parameters that govern glyph caching.
struct CMapCompileRecord;
struct FontContextRecord {
    ShowContext* shows;
    std::int32_t minFontCompress;
    std::int32_t maxFontItem;
    CMapCompileRecord* cmapRecord; // the innermost open CMap compilation
};
FontContextRecord* fontContext();

// The innermost running show, or none.
ShowContext* showContextCurrent();

// The package's start: the static context, the glyph cache's in-use test,
// charpath's entry.
void showPackageStart(int stage);

// Operators.
void showOp();
void ashowOp();
void widthshowOp();
void awidthshowOp();
void kshowOp();
void stringwidthOp();
void xshowOp();
void yshowOp();
void xyshowOp();
void cshowOp();
void glyphshowOp();
void setfontOp();
void currentfontOp();
void rootfontOp();

// Makes the font dictionary (object as given) the current and root font.
void fontSetCurrent(const PSObject& font);
// Makes a make-font entry the graphics state's current one (its derived
// font becomes the current and root font).
void fontEntrySetCurrent(MakeFontEntry* entry);

// charpath's entry: the string shown glyph by glyph, bypassing the glyph
// cache, the outlines added to the path.
void showGlyphFromCache(const PSObject& string);

// Called by a CIDFont's glyph preparation when the font lacks the glyph:
// the innermost show that decodes through a CMap decodes its string again
// with only the CMap's notdef mappings, and the glyph it gives the same
// character code is produced in this one's place (nothing when the string
// holds no such code).  typecheck without a CMap show.
void showNotdefSubstitute(const ShowGlyph* glyph);

// Whether a glyph cache entry's mark is being painted.
bool showGlyphInUse(const GlyphCacheEntry* entry);

// ---- Shared with the run loops ----------------------------------------------------------

// Runs one glyph: from the cache or produced, placed, advanced over.
void showGlyph(ShowContext* context, ShowGlyph* glyph);
// Produces a glyph missing from the cache (the FontType's glyph procedure);
// leaves the pending mark and metrics in the context.
void showProduce(ShowContext* context, ShowGlyph* glyph);
// Places a mark at a 16.16 offset (or at the float current point).
void showGlyphPlace(ShowContext* context, MarkCacheSlot* mark, const GlyphMetrics& metrics, bool useFloat,
                    Fixed x, Fixed y);
void showMarkRelease(ShowContext* context);
// Paints the glyph's mark (when drawing), releases an uncached mark and
// advances over the glyph.
void showPlaceAndAdvance(ShowContext* context, MarkCacheSlot* mark, const GlyphMetrics& metrics, std::int32_t code);
// Switches the show to float positions for good.
void showFloatMode(ShowContext* context, const GlyphMetrics& metrics);
// Advances in float positions by the glyph's metrics (or numbers).
void showFloatAdvance(ShowContext* context, const GlyphMetrics& metrics, std::int32_t code);
// Advances in fixed point; switches to float positions when a step cannot
// be held.  Answers whether the show is still in fixed positions.
bool showFixedAdvance(ShowContext* context, const GlyphMetrics& metrics, std::int32_t code);
void showPointSetup(ShowContext* context);
void showPointFinish(ShowContext* context);
void showReleaseFonts(ShowContext* context);
// The font stack becomes the one font and instance (both retained).
void showFontStackBase(ShowContext* context, MakeFontEntry* font, ReadyFontEntry* instance);
void showReleaseItems(ShowContext* context);
// The glyph-mask list the run loops paint a batch with.
struct MaskItem;
MaskItem* showMaskList();
// Paints count masks of the list (box relative to the origin), publishing
// them as in use for the paint.
void showMaskListPaint(ShowContext* context, std::int32_t count, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                       std::int32_t y1);
// Appends the mark to the list at the index; answers the mask's box.
void showMaskListSet(std::int32_t index, MarkCacheSlot* mark, std::int32_t x, std::int32_t y);

// The run loops and the decoder (showLoops.cpp).
bool showLongRunLoop(ShowContext* context);
bool showRunLoop(ShowContext* context);
bool showGlyphLoop(ShowContext* context);
std::int32_t showDecodeNext(ShowContext* context);
// The decoder's font stack starts from the font record and its instance
// (both retained): run limit, composite and CMap flags, escape codes.
void showDecodeStart(ShowContext* context, MakeFontEntry* font, ReadyFontEntry* instance);
// Produces or completes a missed glyph; answers the cache entry to place
// through the list, or none when the glyph was placed and advanced over.
GlyphCacheEntry* showMissPlace(ShowContext* context, ShowGlyph* glyph);

constexpr std::uint32_t kFatalShowState = 0x24007060u;
