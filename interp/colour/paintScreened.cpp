// Halftoned paint models: each colour component becomes a pattern of pixel
// words from its screen (kept in the gray-tile cache), and several
// components' patterns are summed into one pattern of whole pixel words in
// the combined-pattern work area.
#include <cstring>

#include "interp/colour/colourSupport.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/paintModels.h"
#include "interp/colour/screenKey.h"
#include "interp/colour/screenStore.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"

namespace {

constexpr std::uint32_t kFatalScreenedFetch = 0xF1001093u;
constexpr std::uint32_t kFatalWorkArea = 0xF1001094u;

// The screen code's paint and the device's hold the same fields under
// other names: each is copied field by field into the other (never read
// through a pointer to the other type, which the optimiser may reorder
// around).  A solid paint's pattern is its own pixel word.
void halftoneFrom(const DevicePaint& p, HalftonePaint* h)
{
    h->start = const_cast<std::uint32_t*>(p.patternStart);
    h->end = const_cast<std::uint32_t*>(p.patternEnd);
    h->rowWords = p.rowWords;
    h->wrapShift = p.wrapShift;
    h->solid = p.solid;
    h->pixel = p.pixelWord;
    h->colourId = p.colourId;
    // The pointers must lead to this struct's own pixel, not to the one in p, which may go away
    // first. A plain struct copy of a solid paint would therefore still point into its source.
    if (h->solid) {
        h->start = &h->pixel;
        h->end = &h->pixel + 1;
    }
}

void devicePaintFrom(const HalftonePaint& h, DevicePaint* p)
{
    p->patternStart = h.start;
    p->patternEnd = h.end;
    p->rowWords = h.rowWords;
    p->wrapShift = h.wrapShift;
    p->solid = h.solid;
    p->pixelWord = h.pixel;
    p->colourId = h.colourId;
    if (p->solid) {
        p->patternStart = &p->pixelWord;
        p->patternEnd = &p->pixelWord + 1;
    }
}

void solidTo(DevicePaint* p, std::uint32_t word, std::uint32_t id)
{
    devicePaintSolid(p, word);
    p->colourId = id;
}

ScreenSet* screensOf(const MarkColour* colour)
{
    // A mark without its own screens uses the default set. Screens are indexed 0 to 4 below, so a
    // set of fewer than five is fatal.
    ScreenSet* set = colour->screens ? colour->screens : defaultScreenSet();
    if (!set || set->count < 5)
        CantHappenForExport(kFatalScreenedFetch);
    return set;
}

ScreenRecord* screenOf(const MarkColour* colour, int component)
{
    ScreenSet* set = screensOf(colour);
    ScreenRecord* r = set->screens[component];
    if (!r)
        r = set->screens[4] ? set->screens[4] : set->screens[0];
    if (!r)
        CantHappenForExport(kFatalScreenedFetch);
    return r;
}

// ---- The combined-pattern work area ----
//
// One block of 32-bit words.  Words 0 and 1 are the list head (next, prev);
// entries follow without gaps, each 14 header words and its pattern words:
// next, prev, four colour ids, phase x, then the paint as start and end
// (word offsets in the block), row width, wrap shift, solid, pixel, colour
// id.  Links are word offsets; 0 is the head.

struct WorkArea {
    // freeWord is the first word past the last entry and limitWord the end of the block, both
    // counted in words while capacity counts bytes. Free words start at 2, after the list head.
    std::uint32_t* block = nullptr;
    std::uint32_t capacity = 0; // bytes
    std::uint32_t freeWord = 2;
    std::uint32_t limitWord = 0;
};
WorkArea area;

constexpr std::uint32_t kEntryWords = 14;

// Holds even halfway through closeGap, since it takes the difference of two offsets that are
// shifted together.
std::uint32_t entryWords(std::uint32_t e) { return kEntryWords + area.block[e + 8] - area.block[e + 7]; }

void unlinkEntry(std::uint32_t e)
{
    std::uint32_t* w = area.block;
    // The head keeps its two links in the same places as an entry, so removing the first or last
    // entry needs no special case. The entry's own links stay as they were.
    w[w[e + 1]] = w[e];       // prev.next = next
    w[w[e] + 1] = w[e + 1];   // next.prev = prev
}

void linkFront(std::uint32_t e)
{
    std::uint32_t* w = area.block;
    // The old first entry must be saved before w[0] is overwritten. On an empty list w[0] is 0, so
    // the third store lands in w[1] and the entry becomes both newest and oldest.
    w[e] = w[0];
    w[e + 1] = 0;
    w[w[0] + 1] = e;
    w[0] = e;
}

// Removes the entry's words from the block, moving every later entry down.
void closeGap(std::uint32_t e)
{
    // The entry must be unlinked first, as links equal to e are not corrected. With 20-word
    // entries at 2, 22 and 42, removing 22 moves the last one to 22: links of 42 become 22 and its
    // pattern start goes from 56 to 36.
    std::uint32_t* w = area.block;
    std::uint32_t size = entryWords(e);
    std::uint32_t after = e + size;
    std::memmove(w + e, w + after, std::size_t(area.freeWord - after) * 4);
    area.freeWord -= size;
    auto fix = [&](std::uint32_t& link) {
        if (link > e)
            link -= size;
    };
    fix(w[0]);
    fix(w[1]);
    for (std::uint32_t o = 2; o < area.freeWord; o += entryWords(o)) {
        fix(w[o]);
        fix(w[o + 1]);
        if (o >= e) {
            w[o + 7] -= size;
            w[o + 8] -= size;
        }
    }
}

void paintFromEntry(std::uint32_t e, DevicePaint* out)
{
    // Offsets become addresses here, so the paint goes stale as soon as the block is replaced or
    // its entry is moved.
    std::uint32_t* w = area.block;
    out->patternStart = w + w[e + 7];
    out->patternEnd = w + w[e + 8];
    out->rowWords = std::int32_t(w[e + 9]);
    out->wrapShift = std::int32_t(w[e + 10]);
    out->solid = std::int32_t(w[e + 11]);
    out->pixelWord = w[e + 12];
    out->colourId = w[e + 13];
}

// ---- One component ----

// The pattern of level v between two adjacent levels of the encoding: the
// darker level's pixel where the threshold lies above the fraction, the
// lighter one elsewhere.
void multiLevelPattern(std::int32_t v, ScreenRecord* screen, DevicePaint* paint, std::uint32_t base, std::uint32_t n,
                       std::uint32_t multiplier, std::int32_t log2Depth, std::int32_t* lo, std::int32_t* hi)
{
    // Worked case: level 100 with 4 levels gives a = 300, q = 1 and remainder 45. With base 0 and
    // multiplier 1 the darker pixel is 2, and pixels whose threshold is 45 or less get 1.
    std::int32_t m = std::int32_t(n) - 1;
    std::int32_t p = 32 >> log2Depth;
    std::int32_t rows;
    HalftonePaint halftone{}; // the layout sets all but the colour id, which the cache gives
    HalftonePaint* hp = &halftone;
    std::uint32_t* out = screenPatternLayout(screen, hp, p, &rows);
    std::int32_t a = v * m, q = a / 255, frac = a % 255;
    std::uint32_t low = replicatePixel(base + multiplier * std::uint32_t(m - q), 1 << log2Depth);
    const std::uint32_t* unit = pixelUnitTable[log2Depth];
    std::int32_t E = hp->rowWords;
    for (std::int32_t r = 0; r < rows; ++r) {
        std::uint8_t* segEnd;
        std::uint8_t* t = screenTileLocate(screen, 0, r, &segEnd);
        for (std::int32_t k = 0; k < E; ++k) {
            // Collects a one in each pixel to be lightened, so a single multiply and subtract
            // moves all of them by one level.
            std::uint32_t bits = 0;
            for (std::int32_t i = 0; i < p; ++i) {
                if (std::int32_t(*t) <= frac)
                    bits |= unit[i];
                // Thresholds come in segments, so the pointer must be wrapped at a segment's end
                // before the next read.
                if (++t >= segEnd)
                    t = screenTileWrap(screen, t, &segEnd);
            }
            *out++ = low - multiplier * bits;
        }
    }
    devicePaintFrom(halftone, paint);
    const std::uint8_t* L = screen->levelMap;
    // Finds where the screen's pattern next changes, to learn which bytes share this tile. If
    // levelMap gives 40 for remainder 45 and changes at 50, the case q = 1, m = 3 yields lo = 297
    // / 3 = 99 and hi = 307 / 3 = 102: bytes 99 to 101, with hi just past the band.
    std::int32_t e = frac + 1;
    while (e < 256 && L[e] == L[frac])
        ++e;
    *lo = (255 * q + L[frac] + m - 1) / m;
    std::int32_t h = (255 * q + e + m - 1) / m;
    *hi = h > 256 ? 256 : h;
}

} // namespace

void componentScreenedPaint(ColourPaintModel* model, std::uint32_t key, const MarkColour* colour, DevicePaint* paint,
                            std::int32_t v, const ComponentEncoding& enc, std::int32_t log2Depth,
                            ScreenRecord* screen, std::uint8_t componentKey)
{
    if (enc.levels == 0) {
        solidTo(paint, 0, 0);
        return;
    }
    std::int32_t level = v, lo = 0, hi = 0;
    bool uniform = grayLevelBand(std::int32_t(enc.levels), screen, &level, &lo, &hi);
    HalftonePaint found;
    if (grayTileFind(model, key, screen, componentKey, lo, colour->phaseX, log2Depth, &found)) {
        devicePaintFrom(found, paint);
        return;
    }
    if (!screenStoreFetch(screen))
        CantHappenForExport(kFatalScreenedFetch);
    if (uniform) {
        // One shade for the whole tile: a level of 255 leaves the base alone, and 0 gives base +
        // multiplier x m.
        std::uint32_t m = enc.levels - 1;
        solidTo(paint, replicatePixel(enc.base + enc.multiplier * (m - std::uint32_t(level) * m / 255), 1 << log2Depth),
                0);
    } else {
        multiLevelPattern(level, screen, paint, enc.base, enc.levels, enc.multiplier, log2Depth, &lo, &hi);
    }
    // The tile is handed over by pointer and read back from added, not from the pattern just made,
    // so the caller gets the colour id set by the cache.
    HalftonePaint added;
    halftoneFrom(*paint, &added);
    grayTileAdd(model, key, screen, componentKey, lo, hi, colour->phaseX, log2Depth, &added, nullptr);
    devicePaintFrom(added, paint);
}

int paintWorkArea(std::uint32_t n)
{
    std::uint32_t need = (n + 64 + 3) & ~3u;
    if (area.capacity >= need)
        return 1;
    // Allocating before freeing keeps the old area intact on failure. Entries are not carried over
    // to a larger block, so paints and offsets taken from the old one are dead.
    auto* block = static_cast<std::uint32_t*>(memAlloc(need));
    if (!block)
        return 0;
    if (area.block)
        memFree(area.block);
    area.block = block;
    area.capacity = need;
    block[0] = block[1] = 0;
    area.freeWord = 2;
    area.limitWord = need / 4;
    return 1;
}

std::uint32_t paintWorkAreaCapacity() { return area.capacity; }

std::uint32_t workAreaAlloc(std::uint32_t n)
{
    std::uint32_t size = kEntryWords + n;
    if (!paintWorkArea(size * 4))
        raiseLimitCheck();
    std::uint32_t* w = area.block;
    std::uint32_t e = 0;
    // Evicts from the old end until the entry fits. One whose pattern has exactly n words is
    // reused in place, which saves moving the rest.
    while (area.freeWord + size > area.limitWord) {
        std::uint32_t old = w[1];
        if (old == 0)
            CantHappenForExport(kFatalWorkArea);
        unlinkEntry(old);
        if (w[old + 8] - w[old + 7] == n) {
            e = old;
            break;
        }
        closeGap(old);
    }
    if (!e) {
        e = area.freeWord;
        area.freeWord += size;
    }
    // The clearing covers the header alone; a reused entry still holds old pattern words, which
    // the caller must overwrite. The start and end offsets are set here because entryWords depends
    // on them.
    std::memset(w + e, 0, kEntryWords * 4);
    w[e + 7] = e + kEntryWords;
    w[e + 8] = e + kEntryWords + n;
    linkFront(e);
    return e;
}

bool workAreaFind(std::uint32_t id0, std::uint32_t id1, std::uint32_t id2, std::uint32_t id3, std::int32_t phase,
                  DevicePaint* out)
{
    if (!area.block)
        return false;
    std::uint32_t* w = area.block;
    // Scans from the newest entry, and a hit moves to the front so that eviction takes the least
    // recently used one.
    for (std::uint32_t e = w[0]; e != 0; e = w[e])
        if (w[e + 2] == id0 && w[e + 3] == id1 && w[e + 4] == id2 && (id3 == 0 || w[e + 5] == id3) &&
            std::int32_t(w[e + 6]) == phase) {
            unlinkEntry(e);
            linkFront(e);
            paintFromEntry(e, out);
            return true;
        }
    return false;
}

void workAreaReset()
{
    if (area.block)
        memFree(area.block);
    area = WorkArea{};
}

void workAreaForget() { area = WorkArea{}; }

namespace {

// Where one component finds its device byte, encoding, screen and tile key. The plans number
// screens from 1, while slot 0 serves as a fallback in screenOf.
struct ComponentPlan {
    std::int32_t byte;
    std::int32_t encoding;
    std::int32_t screen;
    std::uint8_t key;
};
// Cyan or red, magenta or green, yellow or blue, black or gray.
constexpr ComponentPlan kPlans[4] = {{0, 0, 1, 2}, {1, 1, 2, 1}, {2, 2, 3, 0}, {3, 3, 4, 3}};

void planPaint(ColourPaintModel* m, const MarkColour* colour, int i, DevicePaint* out)
{
    const ComponentPlan& c = kPlans[i];
    componentScreenedPaint(m, m->key, colour, out, colour->value[c.byte], m->encodings[c.encoding], m->log2Depth,
                           screenOf(colour, c.screen), c.key);
}

std::int32_t patternRows(const DevicePaint& p)
{
    // The paint stores no height, so it comes from the pattern's length: 24 words in rows of 3
    // make 8 rows.
    return std::int32_t((p.patternEnd - p.patternStart) / p.rowWords);
}

} // namespace

void patternCombine(ColourPaintModel* m, const MarkColour* colour, const DevicePaint* p0, const DevicePaint* p1,
                    const DevicePaint* p2, const DevicePaint* p3, DevicePaint* result)
{
    std::uint32_t id3 = p3 ? p3->colourId : 0;
    if (workAreaFind(p0->colourId, p1->colourId, p2->colourId, id3, colour->phaseX, result))
        return;
    std::int32_t W, H, S;
    const DevicePaint* parts[4] = {p0, p1, p2, p3};
    W = p0->rowWords, H = patternRows(*p0), S = p0->wrapShift;
    for (int i = 1; i < 4; ++i) {
        const DevicePaint* p = parts[i];
        if (!p)
            continue;
        if (!tileCombine(W, H, S, p->rowWords, patternRows(*p), p->wrapShift, &W, &H, &S))
            raiseLimitCheck();
    }
    std::uint64_t words = std::uint64_t(W) * std::uint64_t(H);
    if (words > 0x3FFFFFF0u)
        raiseLimitCheck();
    std::uint32_t ids[4] = {p0->colourId, p1->colourId, p2->colourId, id3};
    std::uint32_t e = workAreaAlloc(std::uint32_t(words));
    // Taken after workAreaAlloc, which may replace the block.
    std::uint32_t* w = area.block;
    w[e + 2] = ids[0], w[e + 3] = ids[1], w[e + 4] = ids[2], w[e + 5] = ids[3];
    w[e + 6] = std::uint32_t(colour->phaseX);
    w[e + 9] = std::uint32_t(W);
    w[e + 10] = std::uint32_t(S);
    w[e + 11] = 0;
    w[e + 13] = grayTileColourIdNext();
    // The model's base word goes in once here, since the component patterns are summed on top and
    // do not carry it.
    std::uint32_t* start = w + w[e + 7];
    for (std::uint64_t k = 0; k < words; ++k)
        start[k] = m->baseWord;
    // Points dest into the work area itself, so patternAdd writes the entry's words directly. Row
    // width and shift must be stored by now.
    DevicePaint entry;
    paintFromEntry(e, &entry);
    HalftonePaint dest;
    halftoneFrom(entry, &dest);
    for (int i = 0; i < 4; ++i) {
        if (!parts[i])
            continue;
        // The component's pattern again: making the others may have
        // evicted the first one's tile.
        DevicePaint again;
        planPaint(m, colour, i, &again);
        HalftonePaint source;
        halftoneFrom(again, &source);
        patternAdd(&dest, &source);
    }
    paintFromEntry(e, result);
}

namespace {

// ---- Set-colour procedures ----

void grayScreenedSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    MonitorHold hold;
    planPaint(colourPaintModel(model), colour, 3, out);
}

void grayReplicatedSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    ColourPaintModel* m = colourPaintModel(model);
    std::uint8_t v = colour->value[3];
    std::uint32_t flip = m->valueFlag ? 0xFFFFFFFFu : 0u;
    // Full black and white need no screen: 0 gives all ones and 255 all zeros, swapped when
    // inverted. This agrees with the encodings set in PaintModelGrayReplicated, and returns before
    // the monitor is taken.
    if (v == 0 || v == 255) {
        solidTo(out, (v == 0 ? 0xFFFFFFFFu : 0u) ^ flip, 0);
        return;
    }
    MonitorHold hold;
    planPaint(m, colour, 3, out);
}

void sumOrCombine(ColourPaintModel* m, const MarkColour* colour, DevicePaint* parts, int count, DevicePaint* out)
{
    // Solid parts add up to one word: with two-level components of multipliers 8, 4, 2 and 1 at
    // depth 4 and base 0, four zero bytes give 0xF in every pixel. The base is added once. A
    // single patterned part makes the sum useless and sends the whole colour to patternCombine.
    bool solid = true;
    std::uint32_t sum = m->baseWord;
    for (int i = 0; i < count; ++i) {
        solid = solid && parts[i].solid;
        sum += parts[i].pixelWord;
    }
    if (solid) {
        solidTo(out, sum, 0);
        return;
    }
    patternCombine(m, colour, &parts[0], &parts[1], &parts[2], count == 4 ? &parts[3] : nullptr, out);
}

void cmykScreenedSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    ColourPaintModel* m = colourPaintModel(model);
    MonitorHold hold;
    DevicePaint parts[4];
    for (int i = 0; i < 4; ++i)
        planPaint(m, colour, i, &parts[i]);
    sumOrCombine(m, colour, parts, 4, out);
}

void colourScreenedSetColour(PaintModel* model, const MarkColour* colour, DevicePaint* out, void*)
{
    ColourPaintModel* m = colourPaintModel(model);
    const std::uint8_t* v = colour->value;
    MonitorHold hold;
    // Uses screen 4 and tile key 3, the same as the gray plan, though the byte comes from value[0]
    // and not value[3].
    if (v[0] == v[1] && v[1] == v[2] && m->encodings[3].levels != 0) {
        // One gray pattern from the byte the three share.
        componentScreenedPaint(m, m->key, colour, out, v[0], m->encodings[3], m->log2Depth, screenOf(colour, 4), 3);
        return;
    }
    DevicePaint parts[3];
    for (int i = 0; i < 3; ++i)
        planPaint(m, colour, i, &parts[i]);
    sumOrCombine(m, colour, parts, 3, out);
}

// Tiles are looked up by the model's address as well as its key, so destruction goes through the
// screen store instead of a plain free.
void purgeDestroy(ColourPaintModel* m) { screenStorePurge(m); }

std::int32_t log2Checked(std::int32_t depth)
{
    for (std::int32_t k = 0; k < 6; ++k)
        if ((1 << k) == depth)
            return k;
    raisePSError(kErrCodeLimitCheck);
}

ColourPaintModel* screenedNew(std::int32_t components, std::int32_t depth, bool combines)
{
    std::int32_t l = log2Checked(depth);
    if (!grayTileRegister(components, depth, combines) || !pixelTablesBuild(depth))
        return nullptr;
    auto* m = static_cast<ColourPaintModel*>(memAlloc(sizeof(ColourPaintModel)));
    if (!m)
        return nullptr;
    // The zeroed key is no use until the constructor has set the encodings, base and describe,
    // which paintModelDescribeKey reads; so the key is computed last.
    std::memset(m, 0, sizeof *m);
    m->destroy = purgeDestroy;
    m->depth = depth;
    m->log2Depth = l;
    return m;
}

ColourPaintModel* multiScreened(const ComponentEncoding enc[4], std::uint32_t base, std::int32_t depth,
                                std::int32_t components, bool combines)
{
    ColourPaintModel* m = screenedNew(components, depth, combines);
    if (!m)
        return nullptr;
    std::memcpy(m->encodings, enc, sizeof m->encodings);
    m->base = base;
    m->baseWord = replicatePixel(base, depth);
    m->describe = paintModelMultiDescribe;
    return m;
}

} // namespace

ColourPaintModel* PaintModelCmykScreened(const ComponentEncoding enc[4], std::uint32_t base, std::int32_t depth)
{
    ColourPaintModel* m = multiScreened(enc, base, depth, 4, true);
    if (!m)
        return nullptr;
    m->head.setColour = cmykScreenedSetColour;
    m->key = paintModelDescribeKey(m);
    return m;
}

ColourPaintModel* PaintModelColourScreened(const ComponentEncoding enc[4], std::uint32_t base, std::int32_t depth)
{
    ColourPaintModel* m = multiScreened(enc, base, depth, 3, true);
    if (!m)
        return nullptr;
    m->head.setColour = colourScreenedSetColour;
    m->key = paintModelDescribeKey(m);
    return m;
}

ColourPaintModel* PaintModelGrayScreened(std::uint32_t base, std::uint32_t levels, std::uint32_t multiplier,
                                         std::int32_t depth, std::int32_t components)
{
    ColourPaintModel* m = screenedNew(components, depth, false);
    if (!m)
        return nullptr;
    m->encodings[3] = {base, levels, multiplier};
    m->head.setColour = grayScreenedSetColour;
    m->describe = paintModelGrayDescribe;
    m->key = paintModelDescribeKey(m);
    return m;
}

ColourPaintModel* PaintModelGrayPattern(std::int32_t components)
{
    if (!pixelTablesBuild(2))
        return nullptr;
    ColourPaintModel* m = screenedNew(components, 2, false);
    if (!m)
        return nullptr;
    // Pixel 3 is black and 0 white: byte 85 gives a = 255, q = 1 and pixel 2.
    m->encodings[3] = {0, 4, 1};
    m->head.setColour = grayScreenedSetColour;
    m->describe = paintModelGrayDescribe;
    m->key = paintModelDescribeKey(m);
    return m;
}

ColourPaintModel* PaintModelGrayReplicated(std::int32_t inverted, std::int32_t components)
{
    ColourPaintModel* m = screenedNew(components, 1, false);
    if (!m)
        return nullptr;
    m->valueFlag = inverted ? 1 : 0;
    // The multiplier 0xFFFFFFFF acts as -1 in 32-bit arithmetic: inverted, byte 0 gives 1 - 1 = 0
    // and byte 255 gives 1. Without inversion they give 1 and 0.
    m->encodings[3] = inverted ? ComponentEncoding{1, 2, 0xFFFFFFFFu} : ComponentEncoding{0, 2, 1};
    m->head.setColour = grayReplicatedSetColour;
    m->describe = paintModelGrayDescribe;
    m->key = paintModelDescribeKey(m);
    return m;
}
