// The show loops: the decoder that turns a string into runs of glyphs, the
// long-run loop (whole batches of cached glyphs placed without a range test
// per glyph), the run loop (cached glyphs batched, misses produced one by
// one) and the glyph loop (one glyph at a time: float positions, kshow and
// cshow procedures, charpath).
#include <cstring>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/objectStack.h"
#include "interp/device/markCache.h"
#include "interp/device/region.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/fonts/cmapCodeMap.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"

namespace {

constexpr std::int32_t kEndQuietly = -6;
// The escape code of a font whose mapping uses none: no byte matches.
constexpr std::int32_t kNoEscape = 300;

bool drawing(const ShowContext* c) { return !(c->mode & kShowMeasure) && !(gstate->flags & kGsPathAccumulate); }

bool composite(const ShowContext* c) { return c->state & kShowComposite; }

// The glyph of the run's current item.
ShowGlyph glyphOf(ShowContext* c)
{
    const ShowGlyph& item = c->run[c->item];
    if (composite(c))
        return item;
    std::int32_t top = c->depth - 1;
    return ShowGlyph{c->fonts[top], c->instances[top], item.code, item.key};
}

// Drops the references a composite item holds once it is shown.
void itemDone(ShowContext* c)
{
    if (composite(c)) {
        ShowGlyph& item = c->run[c->item];
        makeFontEntryUnref(item.font);
        if (item.instance)
            readyFontRelease(item.instance);
        item.font = nullptr;
        item.instance = nullptr;
    }
    ++c->item;
    --c->runLeft;
}

// A batch of masks being collected, relative to the origin it began with.
struct Batch {
    std::int32_t count = 0;
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::int32_t originX = 0, originY = 0;

    void start(const ShowContext* c)
    {
        count = 0;
        originX = c->originX;
        originY = c->originY;
    }
    void add(ShowContext* c, MarkCacheSlot* mark, const GlyphMetrics& m)
    {
        std::int32_t x = std::int32_t((std::int64_t(c->offX) + m.offsetX + 0x8000) >> 16) + (c->originX - originX);
        std::int32_t y = std::int32_t((std::int64_t(c->offY) + m.offsetY + 0x8000) >> 16) + (c->originY - originY);
        showMaskListSet(count, mark, x, y);
        if (count == 0 || x < x0)
            x0 = x;
        if (count == 0 || y < y0)
            y0 = y;
        if (count == 0 || x + mark->width > x1)
            x1 = x + mark->width;
        if (count == 0 || y + mark->height > y1)
            y1 = y + mark->height;
        ++count;
    }
    void paint(ShowContext* c)
    {
        if (count) {
            std::int32_t ox = c->originX, oy = c->originY;
            c->originX = originX;
            c->originY = originY;
            ErrorFrame frame;
            bool failed = frame.protect([&] { showMaskListPaint(c, count, x0, y0, x1, y1); });
            c->originX = ox;
            c->originY = oy;
            if (failed)
                frame.reraise();
        }
        start(c);
    }
};

// The first decoding call: the current font and its instance on the stack.
void fontStackStart(ShowContext* c)
{
    if (!gstate->font)
        raiseInvalidFont();
    auto* e = arenaAt<MakeFontEntry>(gstate->font);
    ReadyFontEntry* r =
        gstate->fontInstance ? arenaAt<ReadyFontEntry>(gstate->fontInstance) : readyFontFind(e, gstate);
    showDecodeStart(c, e, r);
}

} // namespace

void showDecodeStart(ShowContext* c, MakeFontEntry* e, ReadyFontEntry* r)
{
    if (!r || readyFontReleased(r))
        CantHappenForExport(kFatalShowState);
    bool single = c->mode & (kShowKshow | kShowCshow);
    c->runLimit = single ? 1 : kShowBaseRun;
    c->escape = c->shiftIn = kNoEscape;
    if (!e->handler) {
        if (!e->descendants)
            raiseInvalidFont();
        c->state |= kShowComposite;
        if (e->fmapType == 9)
            c->state |= kShowCMap;
        c->runLimit = single ? 1 : kShowCompositeRun;
        if (e->fmapType == 3 || e->fmapType == 7 || e->fmapType == 8) {
            c->escape = e->descendants->firstByte;
            c->shiftIn = e->fmapType == 8 ? e->descendants->secondByte : kNoEscape;
        }
    }
    showFontStackBase(c, e, r);
}

namespace {

// kshow's procedure may have changed the CTM or the font (setfont,
// selectfont, a grestore or a restore): the next character is shown in the
// font current now, which must again be a base font.
void instanceRefresh(ShowContext* c)
{
    if (!gstate->font || !arenaAt<MakeFontEntry>(gstate->font)->handler)
        raiseInvalidFont();
    auto* e = arenaAt<MakeFontEntry>(gstate->font);
    ReadyFontEntry* r =
        gstate->fontInstance ? arenaAt<ReadyFontEntry>(gstate->fontInstance) : readyFontFind(e, gstate);
    if (e != c->fonts[0]) {
        showReleaseFonts(c);
        showFontStackBase(c, e, r);
        return;
    }
    if (r != c->instances[0]) {
        readyFontRetain(r);
        readyFontRelease(c->instances[0]);
        c->instances[0] = r;
    }
}

// Runs the kshow or cshow procedure after a glyph; answers false when it
// asked the show to end quietly.
bool procedureRun(ShowContext* c, const ShowGlyph& g)
{
    showPointFinish(c);
    opStackPushInt(g.code < 0 ? 0 : encodingCheckedCode(g));
    if (c->mode & kShowKshow) {
        opStackPushInt(*c->bytes);
    } else {
        FloatPoint w;
        ctmInverseDeltaTransform(c->curX, c->curY, &w);
        opStackPushPoint(w.x, w.y);
    }
    // The glyph's font is the current font while the procedure runs (the
    // root font stays); the show's fonts come back afterwards.
    auto invoke = [](void* proc, GraphicsState*) { return interpExecute(*static_cast<const PSObject*>(proc)); };
    int status = g.font ? makeFontWithFontCurrent(g.font, invoke, &c->proc) : interpExecute(c->proc);
    if (status != 0) {
        std::int32_t code = interpGetError();
        interpSetError(0);
        if (code == kEndQuietly)
            return false;
        raisePSError(code);
    }
    showPointSetup(c);
    return true;
}

bool usesEscape(std::uint8_t fmapType) { return fmapType == 3 || fmapType == 7 || fmapType == 8; }

std::uint8_t nextByte(ShowContext* c)
{
    if (c->remaining <= 0)
        raiseRangeCheck();
    --c->remaining;
    return *c->bytes++;
}

// The bytes of one composite glyph: the string's, or those of a code a CMap
// mapped to a new code of several bytes, read as bytes for the descendant
// (at most six such nested sources, each used up by the glyph).
struct ByteSource {
    struct Nested {
        std::uint8_t bytes[4];
        std::int32_t at, length;
    };
    ShowContext* c;
    Nested nested[kShowFontDepth];
    std::int32_t depth = 0;

    explicit ByteSource(ShowContext* context) : c(context) {}

    void drop()
    {
        while (depth > 0 && nested[depth - 1].at >= nested[depth - 1].length)
            --depth;
    }
    std::uint8_t next()
    {
        drop();
        if (depth == 0)
            return nextByte(c);
        Nested& n = nested[depth - 1];
        return n.bytes[n.at++];
    }
    // The bytes that follow in the source being read.
    const std::uint8_t* following(std::uint32_t* count)
    {
        drop();
        if (depth == 0) {
            *count = std::uint32_t(c->remaining);
            return c->bytes;
        }
        Nested& n = nested[depth - 1];
        *count = std::uint32_t(n.length - n.at);
        return n.bytes + n.at;
    }
    void push(std::uint32_t value, std::uint32_t length)
    {
        if (depth >= kShowFontDepth)
            raiseInvalidFont();
        Nested& n = nested[depth++];
        for (std::uint32_t i = 0; i < length; ++i)
            n.bytes[i] = std::uint8_t(value >> (8 * (length - 1 - i)));
        n.at = 0;
        n.length = std::int32_t(length);
    }
    bool pending()
    {
        drop();
        return depth > 0;
    }
};

void levelPop(ShowContext* c)
{
    --c->depth;
    makeFontEntryUnref(c->fonts[c->depth]);
    readyFontRelease(c->instances[c->depth]);
    c->fonts[c->depth] = nullptr;
    c->instances[c->depth] = nullptr;
}

// Descends from the current level to its descendant selected by the font
// number: the descendant's font record and instance pushed (retained).
void descend(ShowContext* c, std::int32_t fontNumber)
{
    MakeFontEntry* parent = c->fonts[c->depth - 1];
    EncodingEntry* enc = parent->encoding;
    if (!enc || fontNumber >= std::int32_t(objectLength(enc->array)))
        raiseRangeCheck();
    if (c->depth >= kShowFontDepth)
        raiseInvalidFont();
    PSObject child;
    arrayGetNoAccessCheck(parent->descendants->fdepVector, enc->vector[fontNumber], &child);
    MakeFontEntry* e = nullptr;
    PSObject type;
    if (dictGetNoCheck(child, fontName(kFnFMapType), &type))
        e = makeFontEntryForFont(child); // composite descendants are derived already
    else
        e = makeFontEntryFind(child, parent->key.matrix);
    ReadyFontEntry* r = readyFontFind(e, gstate);
    ++e->gstateRefs;
    readyFontRetain(r);
    std::uint8_t parentType = parent->fmapType;
    c->fonts[c->depth] = e;
    c->instances[c->depth] = r;
    c->prefix[c->depth] = fontNumber << ((parentType == 4 || parentType == 5) ? 7 : 8);
    ++c->depth;
}

// The font number and code of a SubsVector mapping for the code that
// begins with byte b.
void subsVectorMap(ByteSource& src, const PSObject& subs, std::uint8_t b, std::int32_t* fontNumber,
                   std::int32_t* code)
{
    const auto* v = arenaAt<const std::uint8_t>(subs.value);
    std::uint32_t n = objectLength(subs);
    if (n == 0)
        raiseInvalidFont();
    std::uint32_t w = std::uint32_t(v[0]) + 1;
    std::uint32_t value = b;
    for (std::uint32_t i = 1; i < w; ++i)
        value = (value << 8) | src.next();
    std::int32_t font = 0;
    for (std::uint32_t at = 1; at + w <= n; at += w, ++font) {
        std::uint32_t size = 0;
        for (std::uint32_t i = 0; i < w; ++i)
            size = (size << 8) | v[at + i];
        if (value < size)
            break;
        value -= size;
    }
    *fontNumber = font;
    *code = std::int32_t(value);
}

// A CMap-keyed level: the code that begins with byte b, decoded through the
// CMap, selects the descendant.  Answers true when the item is complete (a
// CID, glyph name or notdef); false when the code goes on to the
// descendant as the byte *next (the further bytes of a longer code nested in
// the source).
bool cmapGlyph(ShowContext* c, ByteSource& src, MakeFontEntry* top, std::uint8_t b, ShowGlyph* item,
               std::int32_t* next)
{
    std::uint32_t available = 0;
    const std::uint8_t* following = src.following(&available);
    CodeMapResult r{};
    if (cmapCodeDecode(top->descendants->mapping, b, following, available, c->state & kShowNotdefOnly, &r) != 0)
        raiseInvalidFont();
    for (std::uint32_t i = 1; i < r.bytes; ++i)
        src.next();
    descend(c, std::int32_t(r.font));
    if (r.kind == kCodeByteCode) {
        if (r.destination > 1) {
            src.push(r.value, r.destination);
            *next = src.next();
        } else {
            *next = std::int32_t(r.value & 0xFF);
        }
        return false;
    }
    MakeFontEntry* leaf = c->fonts[c->depth - 1];
    ReadyFontEntry* instance = c->instances[c->depth - 1];
    if (!leaf->handler)
        raiseInvalidFont();
    std::uint32_t key = r.kind == kCodeCID ? r.value : 0;
    if (key > 0xFFFF || src.pending())
        raiseRangeCheck();
    ++leaf->gstateRefs;
    readyFontRetain(instance);
    *item = ShowGlyph{leaf, instance, std::int32_t(r.code), std::uint16_t(key)};
    return true;
}

// One glyph of a composite string into the run (the bytes consumed).
void compositeGlyph(ShowContext* c, ShowGlyph* item)
{
    while (c->depth > c->baseDepth)
        levelPop(c);
    ByteSource src(c);
    std::int32_t b = src.next();
    for (;;) {
        MakeFontEntry* top = c->fonts[c->depth - 1];
        std::uint8_t type = top->handler ? 0 : top->fmapType;
        if (b == c->escape || b == c->shiftIn) {
            if (type == 3 || type == 7) {
                std::int32_t n = src.next();
                if (n != c->escape) {
                    descend(c, n);
                    c->baseDepth = c->depth;
                    b = src.next();
                    continue;
                }
                if (type == 7) {
                    descend(c, std::int32_t(src.next()) + 256);
                    c->baseDepth = c->depth;
                    b = src.next();
                    continue;
                }
                // Two escapes in an escape-mapped font: up one level.
                if (c->depth >= 2) {
                    levelPop(c);
                    c->baseDepth = c->depth;
                }
                b = src.next();
                continue;
            }
            if (type == 8) {
                descend(c, b == c->escape ? 1 : 0);
                c->baseDepth = c->depth;
                b = src.next();
                continue;
            }
            if (c->depth >= 2 && usesEscape(c->fonts[c->depth - 2]->fmapType)) {
                // Back to the escape-mapped ancestor, which reads the byte.
                levelPop(c);
                c->baseDepth = c->depth;
                continue;
            }
        }
        if (top->handler) {
            // The leaf: a base font selected by the levels above.
            ReadyFontEntry* r = c->instances[c->depth - 1];
            if (r->keyKind == kReadyFontByCID)
                raiseTypeCheck();
            EncodingEntry* enc = top->encoding;
            if (!enc || !enc->vector || b >= std::int32_t(objectLength(enc->array)) || src.pending())
                raiseRangeCheck();
            ++top->gstateRefs;
            readyFontRetain(r);
            *item = ShowGlyph{top, r, c->prefix[c->depth - 1] + b, enc->vector[b]};
            return;
        }
        std::int32_t font = 0, code = b;
        switch (type) {
        case 2:
            font = b;
            code = src.next();
            break;
        case 4:
            font = b >> 7;
            code = b & 0x7F;
            break;
        case 5: {
            std::int32_t next = src.next();
            font = (b << 1) | (next >> 7);
            code = next & 0x7F;
            break;
        }
        case 3:
        case 7:
        case 8:
            font = 0;
            c->baseDepth = c->depth + 1;
            break;
        case 6:
            subsVectorMap(src, top->descendants->mapping, std::uint8_t(b), &font, &code);
            break;
        case 9:
            if (cmapGlyph(c, src, top, std::uint8_t(b), item, &code))
                return;
            b = code;
            continue;
        default:
            raiseInvalidFont();
        }
        descend(c, font);
        if (type == 3 || type == 7 || type == 8)
            c->baseDepth = c->depth;
        b = code;
        // A code wider than a byte (SubsVector) reaches the leaf whole.
    }
}

std::int32_t compositeRun(ShowContext* c)
{
    std::int32_t n = 0;
    while (n < c->runLimit && c->remaining > 0) {
        ShowGlyph& item = c->run[n];
        item = ShowGlyph{};
        compositeGlyph(c, &item);
        ++n;
        c->runCount = c->runLeft = n;
    }
    c->item = 0;
    c->runCount = c->runLeft = n;
    return n;
}

} // namespace

std::int32_t showDecodeNext(ShowContext* c)
{
    if (c->runLeft != 0)
        CantHappenForExport(kFatalShowState);
    if (c->depth == 0)
        fontStackStart(c);
    else if (c->mode & kShowKshow)
        instanceRefresh(c);
    if (composite(c)) {
        c->item = 0;
        return compositeRun(c);
    }
    MakeFontEntry* e = c->fonts[c->depth - 1];
    EncodingEntry* enc = e->encoding;
    if (!enc || !enc->vector)
        raiseInvalidFont();
    std::uint32_t count = objectLength(enc->array);
    std::int32_t n = c->remaining < c->runLimit ? c->remaining : c->runLimit;
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint8_t b = c->bytes[i];
        if (b >= count)
            raiseRangeCheck();
        c->run[i] = ShowGlyph{nullptr, nullptr, b, enc->vector[b]};
    }
    c->bytes += n;
    c->remaining -= n;
    c->item = 0;
    c->runCount = c->runLeft = n;
    return n;
}

GlyphCacheEntry* showMissPlace(ShowContext* c, ShowGlyph* g)
{
    showProduce(c, g);
    GlyphCacheEntry* e = nullptr;
    if (c->pendingMark && c->pendingCacheable) {
        e = glyphCacheInsert(g->instance, g->key, c->pendingMark, &c->metrics[0], &c->metrics[1]);
        if (e) {
            c->pendingMark = nullptr;
            c->pendingCacheable = false;
            if (!(c->mode & kShowFloat) && !(c->state & kShowDisplacement))
                return e;
        }
    }
    GlyphMetrics m = c->metrics[c->wmode ? 1 : 0];
    MarkCacheSlot* mark = e ? e->mark : c->pendingMark;
    showPlaceAndAdvance(c, mark, m, g->code);
    return nullptr;
}

bool showRunLoop(ShowContext* c)
{
    bool draw = drawing(c);
    Batch batch;
    batch.start(c);
    while (c->runLeft > 0) {
        ShowGlyph g = glyphOf(c);
        GlyphCacheEntry* e = glyphCacheLookup(g.instance, g.key);
        if (!e) {
            batch.paint(c);
            e = showMissPlace(c, &g);
            if (!e) {
                itemDone(c);
                if (c->mode & kShowFloat)
                    return c->runLeft == 0;
                batch.start(c);
                continue;
            }
        }
        const GlyphMetrics& m = e->metrics[c->wmode ? 1 : 0];
        if (draw && e->mark && e->mark->width)
            batch.add(c, e->mark, m);
        itemDone(c);
        bool fixed = showFixedAdvance(c, m, g.code);
        if (!fixed || c->originX != batch.originX || c->originY != batch.originY) {
            // The batch holds positions of the old origin: painted first.
            batch.paint(c);
            if (!fixed)
                return c->runLeft == 0;
        }
    }
    batch.paint(c);
    return true;
}

bool showLongRunLoop(ShowContext* c)
{
    ReadyFontEntry* inst = c->instances[c->depth - 1];
    if (composite(c) || c->wmode != 0 || !inst->trackExtents || (c->mode & kShowFloat) ||
        (c->mode & (kShowXNumbers | kShowYNumbers))) {
        c->loop = showRunLoop;
        return false;
    }
    std::int32_t ex = inst->extremeAdvanceX, ey = inst->extremeAdvanceY;
    Fixed adjX = 0, adjY = 0;
    auto signOk = [](Fixed a, std::int32_t extreme) { return !(a > 0 && extreme < 0) && !(a < 0 && extreme >= 0); };
    if (c->mode & kShowCharAdjust) {
        if (!signOk(c->axFixed, ex) || !signOk(c->ayFixed, ey)) {
            c->loop = showRunLoop;
            return false;
        }
        adjX += c->axFixed;
        adjY += c->ayFixed;
    }
    if (c->mode & kShowWidthAdjust) {
        if (!signOk(c->cxFixed, ex) || !signOk(c->cyFixed, ey)) {
            c->loop = showRunLoop;
            return false;
        }
        adjX += c->cxFixed;
        adjY += c->cyFixed;
    }
    ex += adjX >> 16;
    ey += adjY >> 16;
    // Whether every position of the run stays within the fixed-point range.
    auto fits = [&](std::int32_t extreme, Fixed offset) {
        if (extreme == 0)
            return true;
        std::int64_t far = std::int64_t(extreme) * c->runLeft + (offset >> 16);
        return far >= -0x5FFF && far <= 0x5FFF;
    };
    if (!fits(ex, c->offX) || !fits(ey, c->offY)) {
        c->loop = showRunLoop;
        return false;
    }
    bool draw = drawing(c);
    std::int32_t count = 0;
    Fixed firstX = c->offX, firstY = c->offY, lastX = c->offX, lastY = c->offY;
    auto paint = [&] {
        if (!count)
            return;
        std::int32_t x0 = ex < 0 ? inst->minX + (lastX >> 16) : inst->minX + (firstX >> 16);
        std::int32_t x1 = ex < 0 ? inst->maxX + (firstX >> 16) : inst->maxX + (lastX >> 16);
        std::int32_t y0 = ey < 0 ? inst->minY + (lastY >> 16) : inst->minY + (firstY >> 16);
        std::int32_t y1 = ey < 0 ? inst->maxY + (firstY >> 16) : inst->maxY + (lastY >> 16);
        showMaskListPaint(c, count, x0, y0, x1, y1);
        count = 0;
    };
    std::int32_t top = c->depth - 1;
    while (c->runLeft > 0) {
        const ShowGlyph& item = c->run[c->item];
        GlyphCacheEntry* e = glyphCacheLookup(inst, item.key);
        if (!e) {
            paint();
            ShowGlyph g{c->fonts[top], inst, item.code, item.key};
            std::int32_t oldX = inst->extremeAdvanceX, oldY = inst->extremeAdvanceY;
            e = showMissPlace(c, &g);
            if (!e)
                itemDone(c);
            if ((c->mode & kShowFloat) || !inst->trackExtents || oldX != inst->extremeAdvanceX ||
                oldY != inst->extremeAdvanceY) {
                // The proof of range no longer holds: the run loop takes over
                // (a returned entry is looked up there again), unless the
                // glyph put the show into float positions, which the glyph
                // loop keeps from here on.
                if (!(c->mode & kShowFloat))
                    c->loop = showRunLoop;
                return c->runLeft == 0;
            }
            firstX = lastX = c->offX;
            firstY = lastY = c->offY;
            if (!e)
                continue;
        }
        const GlyphMetrics& m = e->metrics[0];
        if (draw && e->mark && e->mark->width) {
            std::int32_t x = (c->offX + m.offsetX + 0x8000) >> 16, y = (c->offY + m.offsetY + 0x8000) >> 16;
            showMaskListSet(count++, e->mark, x, y);
            lastX = c->offX;
            lastY = c->offY;
        }
        c->offX += m.advanceX + c->axFixed;
        c->offY += m.advanceY + c->ayFixed;
        if ((c->mode & kShowWidthAdjust) && item.code == c->widthChar) {
            c->offX += c->cxFixed;
            c->offY += c->cyFixed;
        }
        itemDone(c);
    }
    paint();
    return true;
}

bool showGlyphLoop(ShowContext* c)
{
    while (c->runLeft > 0) {
        if (std::int32_t code = interpGetError(); code != 0) {
            interpSetError(0);
            raisePSError(code);
        }
        ShowGlyph g = glyphOf(c);
        showGlyph(c, &g);
        itemDone(c);
        bool proc = (c->mode & kShowCshow) || ((c->mode & kShowKshow) && c->remaining > 0);
        if (proc && !procedureRun(c, g)) {
            c->remaining = 0;
            showReleaseItems(c);
            return true;
        }
    }
    return true;
}
