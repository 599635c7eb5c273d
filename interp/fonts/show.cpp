// The show operators and the per-glyph road.
#include "interp/fonts/show.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "interp/exec/contextData.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/region.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pathOps.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontCacheParams.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/glyphRender.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"

namespace {

// Positions of a fixed-point show stay strictly inside this many pixels.
constexpr Fixed kStepLimit = 0x5FFF0000;
// Adjustments and bitmap offsets of the fixed-point road stay inside this.
constexpr float kFixedPixels = 8192.0f;
// A float within this bound converts to a 32-bit integer without overflow and leaves room to add
// whole pixels to it.
constexpr float kFrameLimit = 536870912.0f; // 2^29
// The float advance while no glyph production has given one.
constexpr float kNoFloatAdvance = std::numeric_limits<float>::quiet_NaN();

// Each interpreter context's record is a piece of its context data; the
// fallback serves while no context (or one made before the fonts package
// registered its piece) is selected.
void* contextPiece = nullptr;
FontContextRecord fallback{nullptr, kMinFontCompressDefault, kMaxFontItemDefault, nullptr};

void contextEvent(int event)
{
    if (event == kCtxEventCreated && contextPiece)
        *static_cast<FontContextRecord*>(contextPiece) =
            FontContextRecord{nullptr, kMinFontCompressDefault, kMaxFontItemDefault, nullptr};
}
// Serves whichever show finds it free, so a show that is not nested in another needs no
// allocation.
ShowContext staticContext;
bool staticFree = true;

// The batch a run loop paints with one clip intersection, and the marks of
// its masks (published while they are painted).
MaskItem maskList[kShowBaseRun];
// Slot i of the three arrays belongs together: maskList[i] points into maskBitmaps[i], and
// maskMarks[i] names the mark behind it.
CachedMaskBitmap maskBitmaps[kShowBaseRun];
MarkCacheSlot* maskMarks[kShowBaseRun];

// What is being painted: count 0 and one mark, or count n of maskMarks.
struct InUse {
    std::int32_t count;
    // Looked at only when count is 0; null then means that nothing is being painted.
    const MarkCacheSlot* mark;
} inUse{0, nullptr};

// Links the new context at the head of the record's list, so showContextCurrent gives the
// innermost show and link leads outward to the shows around it.
ShowContext* contextNew()
{
    ShowContext* c;
    if (staticFree) {
        staticFree = false;
        c = &staticContext;
    } else {
        c = static_cast<ShowContext*>(vmAllocOrLimit(1, sizeof(ShowContext)));
    }
    // The static context still holds the fields of the show before; without this its mode, state
    // and adjustments would carry over into the new one.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->advX = c->advY = kNoFloatAdvance;
    c->isStatic = c == &staticContext;
    c->string = c->proc = NullObject;
    FontContextRecord* record = fontContext();
    c->link = record->shows;
    record->shows = c;
    return c;
}

// Searches the list for the context instead of taking it to be the head, then frees it or marks
// the static one free again.
void contextFree(ShowContext* c)
{
    for (ShowContext** p = &fontContext()->shows; *p; p = &(*p)->link)
        if (*p == c) {
            *p = c->link;
            break;
        }
    if (c->isStatic)
        staticFree = true;
    else
        memFree(c);
}

// The error path of every show: what the context holds is given back.
void showAbort(ShowContext* c)
{
    // Nothing is being painted any more, so the marks stop counting as in use before they are
    // released.
    inUse = InUse{0, nullptr};
    showMarkRelease(c);
    showReleaseItems(c);
    showReleaseFonts(c);
    contextFree(c);
}

// A cached glyph's pixels as the marking code takes them: the bitmap
// followed by the mark-cache entry that holds it, so that a display list
// can keep the entry instead of copying the bits.
void pixelsOf(MarkCacheSlot* mark, CachedMaskBitmap* out)
{
    const auto* words = arenaAt<const std::uint32_t>(mark->data);
    if (!markCacheHolds(mark)) {
        // A glyph's own mark holds plain rows after its format word; a
        // display list copies them.
        out->bitmap = MaskBitmap{mark->width, mark->height, words + 1, 0, 0};
        out->entry = nullptr;
        return;
    }
    // A cached mark's rows begin at its first word, so no format word is skipped here.
    out->bitmap = MaskBitmap{mark->width, mark->height, words, 0, kMaskMarkCache};
    out->entry = mark;
}

// Publishes the mark in inUse while the fill runs, so that showGlyphInUse answers true for its
// glyph. The frame withdraws it again even when the fill raises an error.
void paintOne(MarkCacheSlot* mark, std::int32_t x, std::int32_t y)
{
    CachedMaskBitmap bitmap;
    pixelsOf(mark, &bitmap);
    inUse = InUse{0, mark};
    ErrorFrame frame;
    bool failed = frame.protect([&] { fillMaskThroughClip(&bitmap.bitmap, x, y); });
    inUse = InUse{0, nullptr};
    if (failed)
        frame.reraise();
}

// Compares type and value word only; attributes play no part.
bool sameObject(const PSObject& a, const PSObject& b)
{
    return objectType(a) == objectType(b) && a.value == b.value;
}

// False for measuring and for path accumulation: both still advance the point but paint nothing.
bool drawing(const ShowContext* c) { return !(c->mode & kShowMeasure) && !(gstate->flags & kGsPathAccumulate); }

float fixedFloat(Fixed f) { return float(f) / 65536.0f; }

// A device-space adjustment in fixed point, or float positions when it is
// too large for them.
void adjustmentSet(ShowContext* c, float ux, float uy, bool character)
{
    FloatPoint d;
    ctmDeltaTransform(ux, uy, &d);
    // A NaN fails these tests as well and so leads to float positions.
    bool fits = std::fabs(d.x) < kFixedPixels && std::fabs(d.y) < kFixedPixels;
    Fixed fx = fits ? pflttofix(d.x) : 0, fy = fits ? pflttofix(d.y) : 0;
    if (fits) {
        // The float copy is taken back from the rounded fixed value, so a show that changes to
        // floats midway goes on with the same step.
        d.x = fixedFloat(fx);
        d.y = fixedFloat(fy);
    } else {
        c->mode |= kShowFloat;
    }
    if (character) {
        // ax and ay are added to the advance of each glyph, cx and cy only to that of widthChar.
        c->ax = d.x, c->ay = d.y, c->axFixed = fx, c->ayFixed = fy;
        c->mode |= kShowCharAdjust;
    } else {
        c->cx = d.x, c->cy = d.y, c->cxFixed = fx, c->cyFixed = fy;
        c->mode |= kShowWidthAdjust;
    }
}

// The fixed-point frame of the current point, or float positions.
void frameSet(ShowContext* c)
{
    if (c->mode & kShowFloat)
        return;
    if (std::fabs(c->curX) <= kFrameLimit && std::fabs(c->curY) <= kFrameLimit) {
        // The origin takes the whole pixels, cut toward zero, and the offset the rest: 100.75
        // gives 100 and 0.75, and -2.5 gives -2 and -0.5.
        c->originX = std::int32_t(c->curX);
        c->originY = std::int32_t(c->curY);
        c->offX = pflttofix(c->curX - float(c->originX));
        c->offY = pflttofix(c->curY - float(c->originY));
    } else {
        c->mode |= kShowFloat;
        c->loop = showGlyphLoop;
    }
}

// The CTM's linear part for the number operators; false when it is too
// large for fixed-point numbers.
bool numbersSetup(ShowContext* c)
{
    const Matrix& m = gstate->ctm;
    // Device x is nx * a + ny * c, so |a| + |c| bounds how much x can grow when neither number
    // exceeds a limit; |b| + |d| does the same for y.
    float m1 = std::fabs(m.a) + std::fabs(m.c), m2 = std::fabs(m.b) + std::fabs(m.d);
    float big = m1 > m2 ? m1 : m2;
    // Written as a negation so that a NaN in the matrix is turned away too.
    if (!(big < 32767.0f))
        return false;
    // 0x20000000 is 8192.0 in 16.16, so the limit is the largest number that keeps a step within
    // 8192 pixels. For a plain scale of 2 it is 4096.0.
    Fixed limit = fixedDiv(0x20000000, pflttofix(big));
    // A limit below 1.0 comes from a very large matrix and a saturated one from a very small
    // matrix; both go to the float road.
    if (limit < kFixedOne || limit == kSaturateHigh)
        return false;
    c->numberLimit = limit;
    c->ma = pflttofix(m.a), c->mb = pflttofix(m.b), c->mc = pflttofix(m.c), c->md = pflttofix(m.d);
    // The kind is judged by the rounded fixed values, so a b or c too small for 16.16 counts as
    // zero.
    if (c->mb || c->mc)
        c->matrixKind = (c->ma || c->md) ? kShowMatrixGeneral : kShowMatrixSwap;
    else if (c->ma == kFixedOne && c->md == kFixedOne)
        c->matrixKind = kShowMatrixIdentity;
    else if (c->ma == kFixedOne && c->md == -kFixedOne)
        c->matrixKind = kShowMatrixFlipY;
    else
        c->matrixKind = kShowMatrixScale;
    return true;
}

// Counts the numbers a run of n glyphs needs off the reader.
void numbersCheck(ShowContext* c, std::int32_t n)
{
    if (!(c->mode & (kShowXNumbers | kShowYNumbers)))
        return;
    // xyshow takes two numbers for each glyph, so a run of 5 needs 10 left in the reader. The test
    // is made run by run, before any glyph of that run is shown.
    std::int32_t per = ((c->mode & kShowXNumbers) && (c->mode & kShowYNumbers)) ? 2 : 1;
    std::int32_t left = std::int32_t(c->numbers.count) - std::int32_t(c->numbers.position);
    if (left < n * per)
        raiseRangeCheck();
}

bool hasNumbers(const ShowContext* c) { return c->mode & (kShowXNumbers | kShowYNumbers); }

// Moves the reader back by n numbers, so that they can be fetched again in another form.
void numbersGiveBack(ShowContext* c, std::int32_t n) { c->numbers.skip(&c->numbers, -n); }

// Runs the show over its string.
void showRun(ShowContext* c)
{
    gsDependFontRead();
    if (!objectReadable(c->string))
        raiseInvalidAccess();
    showPointSetup(c);
    // An empty string still needs a current point unless it is measured, but it leaves the path
    // alone because showPointFinish is not reached.
    if (objectLength(c->string) == 0)
        return;
    // Overrides the loop the operator chose. This has to follow showPointSetup, whose frameSet may
    // be what turns kShowFloat on.
    if (c->mode & kShowFloat)
        c->loop = showGlyphLoop;
    if (gstate->flags & kGsPathAccumulate)
        c->loop = showGlyphLoop;
    c->bytes = arenaAt<const std::uint8_t>(c->string.value);
    c->remaining = std::int32_t(objectLength(c->string));
    for (;;) {
        // Decodes the next run of glyphs. No glyphs while bytes remain would make this loop
        // endless, hence the fatal error.
        std::int32_t n = showDecodeNext(c);
        if (n == 0 && c->remaining > 0)
            CantHappenForExport(kFatalShowState);
        numbersCheck(c, n);
        // c->loop is read anew on each pass, because showFloatMode can replace it with
        // showGlyphLoop in the middle of a run.
        while (c->runLeft > 0 && !c->loop(c)) {
        }
        c->runLeft = 0;
        if (c->remaining <= 0)
            break;
    }
    showPointFinish(c);
    showReleaseFonts(c);
}

// Runs a show operator's context: set up, shown, given back; on an error
// the context is given back and the error raised again.
// Runs body with a new show context linked; on an error the context is
// given back and the error raised again.
template <typename Body>
void contextRun(Body&& body)
{
    // Made outside the protected part: if this fails there is no context yet to give back.
    ShowContext* c = contextNew();
    ErrorFrame frame;
    if (frame.protect([&] { body(c); })) {
        showAbort(c);
        frame.reraise();
    }
    contextFree(c);
}

void nothingAfter(ShowContext*) {}

// A show operator: its context set up, the string shown, what it leaves
// read off before the context goes.
template <typename Setup, typename After = void (*)(ShowContext*)>
void showOperate(Setup&& setup, After&& after = nothingAfter)
{
    // setup and after run inside the protected body too, so an error while popping operands or
    // reading the result also gives the context back.
    contextRun([&](ShowContext* c) {
        setup(c);
        showRun(c);
        after(c);
    });
}

void loopForLength(ShowContext* c)
{
    // Chosen by the length in bytes; showRun still replaces it for float positions and path
    // accumulation.
    c->loop = objectLength(c->string) < 5 ? showRunLoop : showLongRunLoop;
}

void widthCharPop(ShowContext* c)
{
    std::int32_t ch = opStackPopInt();
    if (!gstate->font)
        raiseInvalidFont();
    auto* e = arenaAt<MakeFontEntry>(gstate->font);
    // With a handler the character has to be a single byte. A font without one takes any integer,
    // of which the low 16 bits are kept.
    if (e->handler && (ch < 0 || ch > 255))
        raiseRangeCheck();
    c->widthChar = std::uint16_t(ch);
}

void adjustmentPop(ShowContext* c, bool character)
{
    float x, y;
    opStackPopTwoNumbers(&x, &y);
    adjustmentSet(c, x, y, character);
}

void numbersShow(std::uint8_t flags)
{
    PSObject numbers;
    // The number array or string lies on top, the string to show below it.
    opStackPop(&numbers);
    PSObject string;
    opStackPopString(&string);
    showOperate([&](ShowContext* c) {
        c->string = string;
        numArrayReaderInit(numbers, &c->numbers);
        c->mode |= flags;
        c->loop = showRunLoop;
        // The matrix does not suit fixed-point numbers, so they will be fetched as reals and
        // transformed in showFloatAdvance.
        if (!numbersSetup(c)) {
            c->mode |= kShowFloat;
            c->loop = showGlyphLoop;
        }
    });
}

// The procedure operand of cshow: either order of string and procedure.
void cshowOperands(PSObject* string, PSObject* proc)
{
    PSObject top;
    // Only looks at the top, so in the order with the procedure on top a wrong operand is still on
    // the stack when checkProc raises its error.
    opStackTop(&top);
    if (objectType(top) == kTypeString) {
        opStackPopString(string);
        opStackPop(proc);
        checkProc(*proc);
        return;
    }
    checkProc(top);
    opStackPop(proc);
    opStackPopString(string);
}

// There is no string to decode, so this does by itself what showRun does for one: it takes the
// point and the font, shows one glyph, stores the new point and releases the font.
void glyphShowOne(std::uint16_t key, std::uint16_t kind)
{
    contextRun([&](ShowContext* c) {
        gsDependFontRead();
        currentPointRequire();
        c->curX = gstate->currentPoint.x;
        c->curY = gstate->currentPoint.y;
        if (!gstate->font)
            raiseInvalidFont();
        auto* e = arenaAt<MakeFontEntry>(gstate->font);
        // Uses the ready font the graphics state already holds and searches for one only when it
        // has none.
        ReadyFontEntry* r =
            gstate->fontInstance ? arenaAt<ReadyFontEntry>(gstate->fontInstance) : readyFontFind(e, gstate);
        if (r->keyKind == kReadyFontComposite)
            raiseInvalidFont();
        // An integer needs a font keyed by CID and a name one keyed by glyph name; the wrong
        // pairing is a typecheck.
        if (r->keyKind != kind)
            raiseTypeCheck();
        // The context now holds its own references, which showReleaseFonts below, or showAbort
        // after an error, gives back.
        showFontStackBase(c, e, r);
        c->state |= kShowNotdefOnly;
        c->loop = showGlyphLoop;
        // Needs curX and curY set, as it splits them into origin and offset.
        frameSet(c);
        ShowGlyph g{e, r, kShowNoCode, key};
        showGlyph(c, &g);
        showPointFinish(c);
        showReleaseFonts(c);
    });
}

// The target is not used; the path accumulation flag in the graphics state is what turns this show
// into outlines.
void charpathEntry(const PSObject& string, CharpathTarget*) { showGlyphFromCache(string); }

} // namespace

FontContextRecord* fontContext()
{
    return contextDataCurrent() && contextPiece ? static_cast<FontContextRecord*>(contextPiece) : &fallback;
}

ShowContext* showContextCurrent() { return fontContext()->shows; }

void showPackageStart(int stage)
{
    // The context piece is registered and the static state reset only in stage 0; the charpath
    // entry is set at each call.
    if (stage == 0) {
        fallback = FontContextRecord{nullptr, kMinFontCompressDefault, kMaxFontItemDefault, nullptr};
        contextDataRegister(&contextPiece, sizeof(FontContextRecord), contextEvent, 1u << kCtxEventCreated);
        staticFree = true;
        inUse = InUse{0, nullptr};
        glyphCacheSetInUseTest(showGlyphInUse);
    }
    charpathShowSet(charpathEntry);
}

bool showGlyphInUse(const GlyphCacheEntry* e)
{
    // Tested first, because a glyph without a mark would otherwise equal the null mark that stands
    // for nothing being painted.
    if (!e->mark)
        return false;
    if (inUse.count == 0)
        return e->mark == inUse.mark;
    for (std::int32_t i = 0; i < inUse.count; ++i)
        if (maskMarks[i] == e->mark)
            return true;
    return false;
}

// ---- Current point and fonts ----------------------------------------------------------------

void showPointSetup(ShowContext* c)
{
    if (c->mode & kShowMeasure) {
        // Measuring starts at 0, 0 and needs no current point, so the position at the end is the
        // total width.
        c->curX = c->curY = 0.0f;
    } else {
        currentPointRequire();
        c->curX = gstate->currentPoint.x;
        c->curY = gstate->currentPoint.y;
    }
    frameSet(c);
}

void showPointFinish(ShowContext* c)
{
    if (!(c->mode & kShowFloat)) {
        // Puts the position together again, so origin 100 and offset 0.75 give 100.75. The sum is
        // made in double so that rounding to float happens only once.
        c->curX = float(double(c->offX) / 65536.0 + c->originX);
        c->curY = float(double(c->offY) / 65536.0 + c->originY);
    }
    // A measuring show leaves the current point where it was.
    if (!(c->mode & kShowMeasure))
        pathMoveToDevice(c->curX, c->curY, &gstate->path);
}

void showReleaseFonts(ShowContext* c)
{
    for (std::int32_t i = 0; i < c->depth; ++i) {
        makeFontEntryUnref(c->fonts[i]);
        if (c->instances[i])
            readyFontRelease(c->instances[i]);
        c->fonts[i] = nullptr;
        c->instances[i] = nullptr;
    }
    // With depth at 0 a second call releases nothing, so showAbort may follow a show that already
    // gave its fonts back.
    c->depth = c->baseDepth = 0;
}

void showReleaseItems(ShowContext* c)
{
    // Only the items of a composite run hold references of their own.
    if (!(c->state & kShowComposite))
        return;
    for (std::int32_t i = c->item; i < c->runCount; ++i) {
        ShowGlyph& g = c->run[i];
        // May be null here, because showNotdefSubstitute clears the item it takes over;
        // makeFontEntryUnref has to accept that.
        makeFontEntryUnref(g.font);
        if (g.instance)
            readyFontRelease(g.instance);
        g.font = nullptr;
        g.instance = nullptr;
    }
    c->item = c->runCount = c->runLeft = 0;
}

namespace {

// The graphics state's font becomes the entry's font object: one gstate
// reference moved from the old entry, the ready font dropped.
void fontInstall(MakeFontEntry* e, const PSObject& font)
{
    gsDependFontWritten();
    auto* old = gstate->font ? arenaAt<MakeFontEntry>(gstate->font) : nullptr;
    // Without an entry given, the present one is kept when its derived font is the same object;
    // otherwise one is looked up for the font.
    if (!e)
        e = old && sameObject(old->derived, font) ? old : makeFontEntryForFont(font);
    if (old != e) {
        // The new entry is counted before the old one is given back. When both are the same, no
        // count changes.
        ++e->gstateRefs;
        gstate->font = arenaOff(e);
        makeFontEntryUnref(old);
    }
    if (gstate->fontInstance)
        readyFontRelease(arenaAt<ReadyFontEntry>(gstate->fontInstance));
    // Zero makes the next user find a ready font again, as glyphShowOne does. This is done even
    // when the entry stays the same.
    gstate->fontInstance = 0;
    gstate->currentFont = gstate->rootFont = font;
}

} // namespace

void fontEntrySetCurrent(MakeFontEntry* e)
{
    auto* old = gstate->font ? arenaAt<MakeFontEntry>(gstate->font) : nullptr;
    // Leaving early keeps the ready font, which fontInstall would drop.
    if (old == e && sameObject(gstate->currentFont, e->derived))
        return;
    fontInstall(e, e->derived);
}

void fontSetCurrent(const PSObject& font)
{
    // Setting the same font again skips the dictionary check and the search for its entry.
    if (gstate->font && sameObject(gstate->currentFont, font))
        return;
    if (!isFontDictionary(font))
        raiseInvalidFont();
    fontInstall(nullptr, font);
}

void showFontStackBase(ShowContext* c, MakeFontEntry* e, ReadyFontEntry* r)
{
    c->fonts[0] = e;
    c->instances[0] = r;
    // The show counts its own reference, so the font stays valid even if a procedure run during
    // the show sets another one. showReleaseFonts gives it back.
    ++e->gstateRefs;
    readyFontRetain(r);
    c->depth = c->baseDepth = 1;
    c->wmode = e->wmode;
}

// ---- One glyph ------------------------------------------------------------------------------

void showProduce(ShowContext* c, ShowGlyph* g)
{
    // Starts from nothing, so a procedure that reports no glyph leaves no mark and zero metrics.
    // An earlier pending mark must already be released, since the pointer is simply overwritten.
    c->pendingMark = nullptr;
    c->pendingCacheable = false;
    c->metrics[0] = c->metrics[1] = GlyphMetrics{};
    c->advX = c->advY = kNoFloatAdvance;
    FontTypeHandler* h = g->font ? g->font->handler : nullptr;
    if (!h || !h->glyphProcedure)
        raiseInvalidFont();
    // Productions can nest, as when showNotdefSubstitute produces a second glyph in the same
    // context, so the outer glyph is put back afterwards, also on an error.
    ShowGlyph* outer = c->building;
    c->building = g;
    ErrorFrame frame;
    bool failed = frame.protect([&] { h->glyphProcedure(g); });
    c->building = outer;
    if (failed)
        frame.reraise();
}

void showNotdefSubstitute(const ShowGlyph* glyph)
{
    // Taken before contextRun links a context of its own, which would then be the current one. The
    // search goes outward from here to the nearest show that has a CMap.
    ShowContext* inner = showContextCurrent();
    ShowContext* source = inner;
    while (source && !(source->state & kShowCMap))
        source = source->link;
    if (!source)
        raiseTypeCheck();
    // The CMap show's string once more, from its root font, through the
    // notdef mappings only, up to the first item with this code.
    ShowGlyph found{nullptr, nullptr, kShowNoCode, 0};
    contextRun([&](ShowContext* c) {
        // Measuring mode, so this second pass over the string neither needs a current point nor
        // touches the path.
        c->mode = kShowMeasure;
        c->state = kShowNotdefOnly;
        c->string = source->string;
        c->bytes = arenaAt<const std::uint8_t>(c->string.value);
        c->remaining = std::int32_t(objectLength(c->string));
        showDecodeStart(c, source->fonts[0], source->instances[0]);
        while (!found.font && c->remaining > 0) {
            if (showDecodeNext(c) == 0)
                CantHappenForExport(kFatalShowState);
            for (std::int32_t i = 0; i < c->runCount && !found.font; ++i)
                if (c->run[i].code == glyph->code) {
                    found = c->run[i];
                    // The references move to found: with the item cleared, showReleaseItems passes
                    // it over, and they are given back after the production.
                    c->run[i].font = nullptr;
                    c->run[i].instance = nullptr;
                }
            showReleaseItems(c);
        }
        showReleaseFonts(c);
    });
    // No item has this code, so the context is left without a substitute.
    if (!found.font)
        return;
    // Produced as a miss of the glyph in whose place it stands.
    const std::uint8_t notdefOnly = inner->state & kShowNotdefOnly;
    inner->state |= kShowNotdefOnly;
    ErrorFrame frame;
    bool failed = frame.protect([&] { showProduce(inner, &found); });
    // Puts back only this one bit; whatever else the production changed in state stays.
    inner->state = std::uint8_t((inner->state & ~kShowNotdefOnly) | notdefOnly);
    // The glyph stands in for this code of this CMap only: it must not
    // enter the cache as the missing glyph (glyphshow of that CID, or
    // another CMap, draws something else).
    inner->pendingCacheable = false;
    makeFontEntryUnref(found.font);
    if (found.instance)
        readyFontRelease(found.instance);
    if (failed)
        frame.reraise();
}

// Clears the pointer after the release, so repeated calls are allowed. After a cache hit it is
// called with no pending mark at all.
void showMarkRelease(ShowContext* c)
{
    glyphMarkRelease(c->pendingMark);
    c->pendingMark = nullptr;
    c->pendingCacheable = false;
}

void showGlyphPlace(ShowContext* c, MarkCacheSlot* mark, const GlyphMetrics& m, bool useFloat, Fixed x, Fixed y)
{
    // The displacement serves one glyph only: it is added in whole pixels after rounding, and its
    // flag is then cleared.
    bool displaced = c->state & kShowDisplacement;
    bool large = std::abs(fixedFloat(m.offsetX)) >= kFixedPixels || std::abs(fixedFloat(m.offsetY)) >= kFixedPixels ||
                 mark->width > 8192 || mark->height > 8192;
    std::int32_t px, py;
    if (!useFloat && !displaced && !large) {
        // Rounds to the nearest pixel. With x 0.75, offset 1.5 and origin 100, 2.25 + 0.5 is cut
        // to 2 and gives 102. The sum is made in 64 bits because two fixed values near their
        // limits would overflow 32.
        px = std::int32_t((std::int64_t(x) + m.offsetX + 0x8000) >> 16) + c->originX;
        py = std::int32_t((std::int64_t(y) + m.offsetY + 0x8000) >> 16) + c->originY;
    } else {
        // In float positions the float current point; otherwise the origin
        // plus the offset, as the fixed placement has it.
        double fx = useFloat ? c->curX : double(c->originX) + double(x) / 65536.0;
        double fy = useFloat ? c->curY : double(c->originY) + double(y) / 65536.0;
        fx = std::floor(fx + double(m.offsetX) / 65536.0 + 0.5);
        fy = std::floor(fy + double(m.offsetY) / 65536.0 + 0.5);
        if (displaced) {
            fx += c->displacement[0];
            fy += c->displacement[1];
            c->state &= ~kShowDisplacement;
        }
        // A glyph this far out is not painted, but showPlaceAndAdvance still moves the point past
        // it.
        if (std::fabs(fx) > kFrameLimit || std::fabs(fy) > kFrameLimit)
            return;
        px = std::int32_t(fx);
        py = std::int32_t(fy);
    }
    paintOne(mark, px, py);
}

void showFloatMode(ShowContext* c, const GlyphMetrics& m)
{
    // A second call must not compute curX and curY again, since the offsets are no longer kept up
    // once positions are floats.
    if (c->mode & kShowFloat)
        return;
    c->mode |= kShowFloat;
    // The mode, the loop and the float position change together; a loop working with fixed offsets
    // would from now on use stale ones.
    c->loop = showGlyphLoop;
    c->curX = float(double(c->offX) / 65536.0 + c->originX);
    c->curY = float(double(c->offY) / 65536.0 + c->originY);
    c->advX = fixedFloat(m.advanceX);
    c->advY = fixedFloat(m.advanceY);
}

void showFloatAdvance(ShowContext* c, const GlyphMetrics& m, std::int32_t code)
{
    float dx = 0, dy = 0;
    // Numbers from the operand replace the glyph's own advance and the adjustments altogether. For
    // xyshow x is read before y, and an axis without numbers stays 0.
    if (hasNumbers(c)) {
        float nx = 0, ny = 0;
        if (c->mode & kShowXNumbers)
            c->numbers.fetchReal(&c->numbers, &nx);
        if (c->mode & kShowYNumbers)
            c->numbers.fetchReal(&c->numbers, &ny);
        FloatPoint d;
        ctmDeltaTransform(nx, ny, &d);
        dx = d.x, dy = d.y;
    } else {
        // The advance the glyph's production gave in floats (beyond the
        // metrics' 16.16 range), else the metrics'.
        bool given = !std::isnan(c->advX);
        // NaN stands for no float advance, because 0 is an advance a glyph may well have.
        dx = (given ? c->advX : fixedFloat(m.advanceX)) + c->ax;
        dy = (given ? c->advY : fixedFloat(m.advanceY)) + c->ay;
        if ((c->mode & kShowWidthAdjust) && code == c->widthChar) {
            dx += c->cx;
            dy += c->cy;
        }
    }
    c->curX += dx;
    c->curY += dy;
}

// Moves the fixed offset by one step and returns true, or changes the show to floats, makes the
// step there and returns false.
bool showFixedAdvance(ShowContext* c, const GlyphMetrics& m, std::int32_t code)
{
    Fixed dx, dy;
    if (hasNumbers(c)) {
        bool both = (c->mode & kShowXNumbers) && (c->mode & kShowYNumbers);
        Fixed nx = (c->mode & kShowXNumbers) ? c->numbers.fetchFixed(&c->numbers) : 0;
        Fixed ny = (c->mode & kShowYNumbers) ? c->numbers.fetchFixed(&c->numbers) : 0;
        // Widened to 64 bits before abs, because the most negative fixed value has no positive
        // counterpart in 32.
        if (std::abs(std::int64_t(nx)) > c->numberLimit || std::abs(std::int64_t(ny)) > c->numberLimit) {
            // showFloatAdvance fetches the same numbers again as reals, so they have to go back
            // first; otherwise this glyph would use up its neighbour's.
            numbersGiveBack(c, both ? 2 : 1);
            showFloatMode(c, m);
            showFloatAdvance(c, m, code);
            return false;
        }
        // Both numbers are within numberLimit, which keeps the sum near 8192 pixels at most, so
        // the cast loses nothing.
        dx = Fixed(std::int64_t(fixmul(nx, c->ma)) + fixmul(ny, c->mc));
        dy = Fixed(std::int64_t(fixmul(nx, c->mb)) + fixmul(ny, c->md));
    } else {
        std::int64_t sx = std::int64_t(m.advanceX) + c->axFixed, sy = std::int64_t(m.advanceY) + c->ayFixed;
        if ((c->mode & kShowWidthAdjust) && code == c->widthChar) {
            sx += c->cxFixed;
            sy += c->cyFixed;
        }
        // A step that no offset can hold (a pixel count of 0x5FFF or more)
        // finishes the show in float positions.
        if (sx <= -kStepLimit || sx >= kStepLimit || sy <= -kStepLimit || sy >= kStepLimit) {
            showFloatMode(c, m);
            showFloatAdvance(c, m, code);
            return false;
        }
        dx = Fixed(sx), dy = Fixed(sy);
    }
    // The first pass tries the offset as it is. If the step leaves the range, whole pixels move to
    // the origin and the second pass tries once more.
    for (int tries = 0;; ++tries) {
        std::int64_t x = std::int64_t(c->offX) + dx, y = std::int64_t(c->offY) + dy;
        if (x > -kStepLimit && x < kStepLimit && y > -kStepLimit && y < kStepLimit) {
            c->offX = Fixed(x);
            c->offY = Fixed(y);
            return true;
        }
        if (tries) {
            // Still out of range from a renormalised offset: floats.
            showFloatMode(c, m);
            c->curX += fixedFloat(dx);
            c->curY += fixedFloat(dy);
            return false;
        }
        // Offset 0x50008000 plus step 0x20000000 passes the limit. Moving 0x5000 pixels to the
        // origin leaves 0x8000, and the same step then gives 0x20008000, which fits.
        c->originX += c->offX >> 16;
        c->originY += c->offY >> 16;
        // Right for negative offsets too: -0.5 gives -1 to the origin and leaves +0.5.
        c->offX &= 0xFFFF;
        c->offY &= 0xFFFF;
    }
}

void showGlyph(ShowContext* c, ShowGlyph* g)
{
    // A cache hit does not pass through showProduce, so without this a float advance left by an
    // earlier glyph would be used for this one.
    c->advX = c->advY = kNoFloatAdvance;
    // For charpath the production has to run each time to give the outline, so the cache is
    // neither asked nor filled.
    bool charpath = gstate->flags & kGsPathAccumulate;
    GlyphCacheEntry* e = charpath ? nullptr : glyphCacheLookup(g->instance, g->key);
    MarkCacheSlot* mark;
    GlyphMetrics m;
    if (e) {
        mark = e->mark;
        m = e->metrics[c->wmode ? 1 : 0];
    } else {
        showProduce(c, g);
        if (c->pendingMark && c->pendingCacheable && !charpath) {
            e = glyphCacheInsert(g->instance, g->key, c->pendingMark, &c->metrics[0], &c->metrics[1]);
            if (e) {
                // The mark now belongs to the cache entry; left pending, showMarkRelease would
                // release it from under the cache.
                c->pendingMark = nullptr;
                c->pendingCacheable = false;
            }
        }
        // If the cache did not take the mark, it is painted from the context this once and then
        // released.
        mark = e ? e->mark : c->pendingMark;
        m = c->metrics[c->wmode ? 1 : 0];
    }
    showPlaceAndAdvance(c, mark, m, g->code);
}

void showPlaceAndAdvance(ShowContext* c, MarkCacheSlot* mark, const GlyphMetrics& m, std::int32_t code)
{
    // A mark of zero width, such as that of a blank, is not painted and only advances the point.
    if (drawing(c) && mark && mark->width)
        showGlyphPlace(c, mark, m, c->mode & kShowFloat, c->offX, c->offY);
    // Only after painting, since the mark just painted may be the pending one.
    showMarkRelease(c);
    // The mode is read here, not earlier, because producing the glyph may have changed the show to
    // float positions.
    if (c->mode & kShowFloat)
        showFloatAdvance(c, m, code);
    else
        showFixedAdvance(c, m, code);
}

// ---- The mask list ----------------------------------------------------------------------------

MaskItem* showMaskList() { return maskList; }

// i has to be below kShowBaseRun, which is not checked, and x and y are relative to the show's
// origin.
void showMaskListSet(std::int32_t i, MarkCacheSlot* mark, std::int32_t x, std::int32_t y)
{
    pixelsOf(mark, &maskBitmaps[i]);
    maskMarks[i] = mark;
    maskList[i] = MaskItem{x, y, &maskBitmaps[i].bitmap};
}

void showMaskListPaint(ShowContext* c, std::int32_t count, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                       std::int32_t y1)
{
    if (count <= 0)
        return;
    // Publishes the first count slots of maskMarks to showGlyphInUse until the list is painted or
    // an error ends it.
    inUse = InUse{count, nullptr};
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        // Positions are relative to the origin; a box beyond 16 bits goes
        // mask by mask.
        if (x0 >= -32768 && x1 <= 32767 && y0 >= -32768 && y1 <= 32767) {
            // Box16 takes both x edges first, then both y edges, unlike this function's own
            // parameters.
            fillMaskListThroughClip(maskList, count,
                                    Box16{std::int16_t(x0), std::int16_t(x1), std::int16_t(y0), std::int16_t(y1)},
                                    c->originX, c->originY);
        } else {
            for (std::int32_t i = 0; i < count; ++i)
                fillMaskThroughClip(maskList[i].mask, maskList[i].x + c->originX, maskList[i].y + c->originY);
        }
    });
    inUse = InUse{0, nullptr};
    if (failed)
        frame.reraise();
}

// ---- Operators --------------------------------------------------------------------------------

namespace {

// show and its adjusted forms: awidthshow pops ax ay, then the character,
// then cx cy.
void adjustedShow(bool character, bool width)
{
    PSObject s;
    opStackPopString(&s);
    // The adjustments are popped with the context in place, because adjustmentSet stores them
    // there and may turn on float positions.
    showOperate([&](ShowContext* c) {
        c->string = s;
        if (character)
            adjustmentPop(c, true);
        if (width) {
            widthCharPop(c);
            adjustmentPop(c, false);
        }
        loopForLength(c);
    });
}

} // namespace

void showOp() { adjustedShow(false, false); }
void ashowOp() { adjustedShow(true, false); }
void widthshowOp() { adjustedShow(false, true); }
void awidthshowOp() { adjustedShow(true, true); }

void kshowOp()
{
    // Checked before any operand is popped, so the stack is whole when the error is raised.
    if (!gstate->font || !arenaAt<MakeFontEntry>(gstate->font)->handler)
        raiseInvalidFont();
    PSObject s, proc;
    opStackPopString(&s);
    opStackPopProc(&proc);
    showOperate([&](ShowContext* c) {
        c->string = s;
        c->proc = proc;
        c->mode |= kShowKshow;
        // The procedure runs between characters, so glyphs have to go one at a time instead of in
        // batches.
        c->loop = showGlyphLoop;
    });
}

void stringwidthOp()
{
    PSObject s;
    opStackPopString(&s);
    // Filled in while the context still exists, and pushed only after it is given back. The
    // device-space end point is turned back to user space; an empty string gives 0 0.
    FloatPoint width{0, 0};
    showOperate(
        [&](ShowContext* c) {
            c->string = s;
            c->mode |= kShowMeasure;
            loopForLength(c);
        },
        [&](ShowContext* c) { ctmInverseDeltaTransform(c->curX, c->curY, &width); });
    opStackPushPoint(width.x, width.y);
}

void xshowOp() { numbersShow(kShowXNumbers); }
void yshowOp() { numbersShow(kShowYNumbers); }
void xyshowOp() { numbersShow(kShowXNumbers | kShowYNumbers); }

void cshowOp()
{
    PSObject s, proc;
    cshowOperands(&s, &proc);
    showOperate([&](ShowContext* c) {
        c->string = s;
        c->proc = proc;
        // Measuring mode, so cshow itself paints nothing and leaves the current point to the
        // procedure.
        c->mode |= kShowMeasure | kShowCshow;
        c->loop = showGlyphLoop;
    });
}

void glyphshowOp()
{
    PSObject o;
    opStackPop(&o);
    if (objectType(o) == kTypeInteger) {
        std::int32_t v = objectInt(o);
        // The glyph key is 16 bits wide, so a larger CID would be cut to that of another glyph.
        if (v < 0 || v > 65535)
            raiseRangeCheck();
        glyphShowOne(std::uint16_t(v), kReadyFontByCID);
        return;
    }
    if (objectType(o) != kTypeName)
        raiseTypeCheck();
    PSObject text;
    nameToString(o, &text);
    std::uint16_t id =
        glyphNameIntern(objectLength(text), arenaAt<const char>(text.value), true);
    glyphShowOne(id, kReadyFontByName);
}

void setfontOp()
{
    PSObject font;
    opStackPopDict(&font);
    fontSetCurrent(font);
}

void currentfontOp()
{
    gsDependFontRead();
    opStackPush(gstate->currentFont);
}

void rootfontOp()
{
    gsDependFontRead();
    opStackPush(gstate->rootFont);
}

void showGlyphFromCache(const PSObject& string)
{
    showOperate([&](ShowContext* c) {
        c->string = string;
        // Glyph by glyph, like an unadjusted show. While path accumulation is on, showGlyph goes
        // past the cache and nothing is painted.
        c->loop = showGlyphLoop;
    });
}
