// The TrueType core's calls: work areas, font open (directory, `head`,
// `hhea`, `maxp`, the area layouts), the transformation, glyph selection,
// metrics and the outline calls; table access through the client and the
// character maps.
#include <cstring>
#include <initializer_list>
#include <new>

#include "interp/scalers/ttInterp.h"

namespace {

// Progress through open, transformation, glyph selection, outline, bounds and scan. A call that
// advances it assigns the whole word, so repeating an early step drops the later bits: after a new
// ttGlyphSelect, ttBitmapBounds answers kTtOutOfOrder until an outline call has run.
constexpr std::uint32_t kStateInitialised = 0x01, kStateFontOpen = 0x02, kStateTransform = 0x04,
                        kStateOutline = 0x10, kStateBounds = 0x20;

std::uint32_t tagKind(std::uint32_t tag)
{
    switch (tag) {
    case 0x68656164: return kTtHead; // head
    case 0x68686561: return kTtHhea; // hhea
    case 0x6C6F6361: return kTtLoca; // loca
    case 0x6D617870: return kTtMaxp; // maxp
    case 0x63767420: return kTtCvt;  // cvt
    case 0x70726570: return kTtPrep; // prep
    case 0x676C7966: return kTtGlyf; // glyf
    case 0x67646972: return kTtGdir; // gdir
    case 0x686D7478: return kTtHmtx; // hmtx
    case 0x636D6170: return kTtCmap; // cmap
    case 0x6670676D: return kTtFpgm; // fpgm
    // One past the last kind; directoryIndex skips such records.
    default: return kTtTableKinds;
    }
}

TtBytes directoryBytes(const TtContext& c) { return TtBytes{c.directory, c.directoryLength}; }

void directoryIndex(TtContext& c)
{
    // -1 marks a table as absent, which ttTableLocate reports as length 0.
    for (auto& t : c.tables) t = -1;
    TtBytes dir = directoryBytes(c);
    std::uint16_t count = dir.u16(4);
    // The 16-byte records start at offset 12. Checking their whole run first makes a count that is
    // too large escape before a record is read.
    dir.need(12, std::uint64_t(count) * 16);
    // Last to first, so that of two records with one tag the first wins.
    for (int i = count - 1; i >= 0; --i) {
        std::uint32_t kind = tagKind(dir.u32(12 + 16 * std::uint32_t(i)));
        if (kind < kTtTableKinds) c.tables[kind] = std::int16_t(i);
    }
}

// The size of a zone of n points and k contours placed at `base`.
std::uint32_t zoneLayout(std::uint32_t n, std::uint32_t k, std::uint32_t base, TtZoneLayout* l)
{
    // Byte arrays may start anywhere, the 2-byte and 4-byte ones are moved up to a multiple of 4.
    // For n = 5, k = 1, base 0: touch 0, starts 8, ends 10, oox 12, ooy 32, and on in steps of 20
    // to onCurve 132; the end, 137, is rounded up to 138. The returned offset includes base, so it
    // can serve as the size of an area whose front holds other data.
    l->touch = base;
    l->starts = (base + n + 3) & ~3u;
    l->ends = l->starts + 2 * k;
    l->oox = (l->ends + 2 * k + 3) & ~3u;
    l->ooy = l->oox + 4 * n;
    l->ox = l->ooy + 4 * n;
    l->oy = l->ox + 4 * n;
    l->x = l->oy + 4 * n;
    l->y = l->x + 4 * n;
    l->onCurve = l->y + 4 * n;
    l->end = (l->onCurve + n + 1) & ~1u;
    return l->end;
}

void zoneBind(TtZone* z, const TtZoneLayout& l, void* area, std::int16_t contours)
{
    // Sets pointers only and moves no data. The area must be at least as large as the layout's end
    // and aligned for 32-bit access.
    auto* b = static_cast<std::uint8_t*>(area);
    z->touch = b + l.touch;
    z->starts = reinterpret_cast<std::int16_t*>(b + l.starts);
    z->ends = reinterpret_cast<std::int16_t*>(b + l.ends);
    z->oox = reinterpret_cast<std::int32_t*>(b + l.oox);
    z->ooy = reinterpret_cast<std::int32_t*>(b + l.ooy);
    z->ox = reinterpret_cast<std::int32_t*>(b + l.ox);
    z->oy = reinterpret_cast<std::int32_t*>(b + l.oy);
    z->x = reinterpret_cast<std::int32_t*>(b + l.x);
    z->y = reinterpret_cast<std::int32_t*>(b + l.y);
    z->onCurve = b + l.onCurve;
    z->contours = contours;
}

TtContext* contextOf(TtRequest* request) { return static_cast<TtContext*>(request->areas[0]); }

// Binds the context to the request; 0 when the demanded state is there.
std::uint32_t contextCheck(TtRequest* request, std::uint32_t demanded, TtContext** out)
{
    if (!request) return kTtNoRequest;
    TtContext* c = contextOf(request);
    if (!c) return kTtNoContext;
    // Areas, directory and callbacks are taken from the request again at each call, so the client
    // may move them between calls.
    c->areas = request->areas;
    c->directory = request->directory;
    c->directoryLength = request->directoryLength;
    c->fetch = request->fetch;
    c->release = request->release;
    // Every demanded bit must be set; further bits do no harm.
    if ((c->state & demanded) != demanded) return kTtOutOfOrder;
    c->client = request->client;
    *out = c;
    return 0;
}

// Runs a call's body, turning an escape into its code.
template <class F> std::uint32_t guarded(F body)
{
    // Blocks held by the body release their data while the escape unwinds. Exceptions of other
    // types pass through.
    try {
        return body();
    } catch (const TtEscape& e) {
        return e.code;
    }
}

// Sends every code to glyph 0, the missing glyph, so that charMap can be called when no subtable
// is selected.
std::uint16_t charMapNone(TtContext&, std::uint16_t) { return 0; }

TtBytes cmapSubtable(TtContext& c, TtBlock& block)
{
    ttTableFetch(c, kTtCmap, 0, 0xFFFFFFFFu, true, block);
    TtBytes b = block.bytes;
    // Keeps the subtraction below from wrapping. The result points into block, which must outlive
    // it, and its length runs to the end of the whole table rather than of the subtable.
    b.need(c.charMapSubtable, 0);
    return TtBytes{b.p + c.charMapSubtable, b.n - c.charMapSubtable};
}

std::uint16_t charMapFormat0(TtContext& c, std::uint16_t code)
{
    TtBlock block(c);
    TtBytes t = cmapSubtable(c, block);
    // The 256 one-byte glyph indices follow a 6-byte header.
    return code > 255 ? 0 : t.u8(6 + code);
}

std::uint16_t charMapFormat2(TtContext& c, std::uint16_t code)
{
    TtBlock block(c);
    TtBytes t = cmapSubtable(c, block);
    unsigned high = code >> 8, low = code & 0xFF;
    if (high == 0) { // a one-byte code given alone
        high = low;
    }
    // A key is the subheader's index times 8, hence already a byte offset. Key 0 means that the
    // high byte is a code by itself: 0x4142 with key 0 looks up 0x41 and reports one byte used.
    std::uint16_t key = t.u16(6 + 2 * high);
    unsigned byte = high;
    c.bytesUsed = 1;
    if (key != 0) {
        byte = low;
        c.bytesUsed = 2;
    }
    std::uint32_t sub = 6 + 512 + key; // subheaders follow the 256 keys
    std::uint16_t first = t.u16(sub), count = t.u16(sub + 2);
    std::int16_t delta = t.s16(sub + 4);
    std::uint16_t rangeOffset = t.u16(sub + 6);
    // In unsigned 16 bits a byte below first wraps to a large entry, so the one comparison rejects
    // both ends of the range.
    std::uint16_t entry = std::uint16_t(byte - first);
    if (entry >= count) return 0;
    // The range offset counts from its own field at sub + 6. A stored 0 stays the missing glyph
    // and gets no delta; other sums wrap modulo 65536.
    std::uint16_t g = t.u16(sub + 6 + rangeOffset + 2u * entry);
    return g ? std::uint16_t(g + delta) : 0;
}

std::uint16_t charMapFormat4(TtContext& c, std::uint16_t code)
{
    TtBlock block(c);
    TtBytes t = cmapSubtable(c, block);
    std::uint32_t segments = t.u16(6) / 2;
    // Four parallel arrays follow the 14-byte header; the extra 2 skip the padding word after the
    // end codes.
    const std::uint32_t ends = 14, starts = ends + 2 * segments + 2, deltas = starts + 2 * segments,
                        ranges = deltas + 2 * segments;
    for (std::uint32_t i = 0; i < segments; ++i) {
        // End codes ascend, so the first segment that ends at or after the code is the only one
        // that can hold it. If it starts later, the code lies in a gap.
        if (t.u16(ends + 2 * i) < code) continue;
        if (t.u16(starts + 2 * i) > code) return 0;
        std::uint16_t delta = t.u16(deltas + 2 * i), range = t.u16(ranges + 2 * i);
        if (range == 0) return std::uint16_t(code + delta);
        // A nonzero range offset counts from its own word: with start 0x20, code 0x23 and offset
        // 8, the glyph is read 8 + 2·3 = 14 bytes beyond it.
        std::uint16_t g = t.u16(ranges + 2 * i + range + 2u * (code - t.u16(starts + 2 * i)));
        return g ? std::uint16_t(g + delta) : 0;
    }
    return 0;
}

std::uint16_t charMapFormat6(TtContext& c, std::uint16_t code)
{
    TtBlock block(c);
    TtBytes t = cmapSubtable(c, block);
    // With first code 32, code 34 becomes entry 2 and is read at offset 14, while code 31 wraps to
    // 65535 and fails the count test.
    std::uint16_t entry = std::uint16_t(code - t.u16(6));
    return entry < t.u16(8) ? t.u16(10 + 2u * entry) : 0;
}

void layoutAreas(TtContext& c, TtAnswer* answer)
{
    // Area 4 holds, in this order, storage, function definitions, instruction definitions, the
    // scaled CVT, the global state and the twilight zone; area 3 holds the stack and then the
    // glyph zone. Offsets alone are settled here. The client provides the memory from the sizes in
    // the answer, so these must come from the same maxima that the offsets use.
    const std::uint16_t* m = c.maxp;
    std::uint32_t cvtOffset, cvtLength;
    ttTableLocate(c, kTtCvt, &cvtOffset, &cvtLength);
    c.cvtCount = cvtLength / 2;
    c.storageOffset = 0;
    c.functionDefsOffset = 4u * m[kMaxpStorage];
    c.instructionDefsOffset = c.functionDefsOffset + 8u * m[kMaxpFunctionDefs];
    c.cvtOffset = c.instructionDefsOffset + 8u * m[kMaxpInstructionDefs];
    // The scaled CVT takes 4 bytes an entry: a `cvt ` whose area would
    // pass 31 bits (wrapping the layout) is not a font.
    if (std::uint64_t(c.cvtOffset) + 4ull * c.cvtCount > 0x7FFFFFFFu) ttEscape(kTtBadData);
    // Rounded up to 8 for the structure placed there. With 10 storage cells, 20 functions, no
    // instruction definitions and 100 CVT entries, the functions start at 40, the CVT at 200 and
    // the global state at 600.
    c.globalStateOffset = (c.cvtOffset + 4u * c.cvtCount + 7) & ~7u;
    std::uint32_t font = zoneLayout(m[kMaxpTwilightPoints], 1, c.globalStateOffset + kTtGlobalStateSize,
                                    &c.twilightLayout);
    answer->sizes[4] = (font + 3) & ~3u;
    // One zone serves simple and composite glyphs, hence the larger maximum. The 4 extra points
    // follow the outline; ttBitmapBounds measures advance and bearings from them.
    std::uint32_t points = std::uint32_t(intMax(m[kMaxpPoints], m[kMaxpCompositePoints])) + 4;
    std::uint32_t contours = std::uint32_t(intMax(m[kMaxpContours], m[kMaxpCompositeContours]));
    answer->sizes[3] = zoneLayout(points, contours, 4u * m[kMaxpStackElements], &c.glyphLayout);
}

} // namespace

void ttTableLocate(const TtContext& c, int kind, std::uint32_t* offset, std::uint32_t* length)
{
    *offset = *length = 0;
    if (kind < 0 || kind >= kTtTableKinds || c.tables[kind] < 0) return;
    TtBytes dir = directoryBytes(c);
    // A record holds tag, checksum, offset and length, 4 bytes each.
    std::uint32_t record = 12 + 16 * std::uint32_t(c.tables[kind]);
    *offset = dir.u32(record + 8);
    *length = dir.u32(record + 12);
}

void ttTableFetch(TtContext& c, int kind, std::uint32_t offset, std::uint32_t length, bool required, TtBlock& block)
{
    // Releases what the block still holds, so a block can be used for several fetches.
    block.reset();
    std::uint32_t tableOffset, tableLength;
    ttTableLocate(c, kind, &tableOffset, &tableLength);
    // A table of length 0 counts as missing, even when the directory lists it.
    if (tableLength == 0) {
        if (required) ttEscape(kTtTableMissing);
        return;
    }
    if (length == 0xFFFFFFFFu) {
        offset = 0;
        length = tableLength;
    }
    // The range must lie inside the table, and its position in the file must fit the 32-bit offset
    // that fetch takes. Both sums are made in 64 bits so that they cannot wrap.
    if (std::uint64_t(offset) + length > tableLength || std::uint64_t(tableOffset) + offset > 0xFFFFFFFFu)
        ttEscape(kTtBadData);
    if (length == 0) return;
    if (!c.fetch) ttEscape(kTtNoData);
    // Goes in as the wanted count and comes back as the delivered one. A larger delivery is
    // accepted, but the block still exposes only length bytes.
    std::uint32_t got = length;
    const std::uint8_t* p = c.fetch(c.client, tableOffset + offset, &got, kind);
    if (!p) ttEscape(kTtNoData);
    block.bytes = TtBytes{p, length};
    if (got < length) ttEscape(kTtBadData); // released by the block
}

void ttHorizontalMetrics(TtContext& c, std::uint16_t glyph, std::uint16_t* advance, std::int16_t* bearing)
{
    TtBlock block(c);
    ttTableFetch(c, kTtHmtx, 0, 0xFFFFFFFFu, true, block);
    const TtBytes& t = block.bytes;
    std::uint32_t longs = c.numberOfHMetrics;
    // Glyphs beyond the long pairs share the last pair's advance and have just a bearing, stored
    // after the pairs. With 3 pairs, glyph 5 takes its advance at offset 8 and its bearing at 12 +
    // 2·2 = 16. The index longs - 1 relies on ttFontOpen refusing a count of 0.
    if (glyph < longs) {
        *advance = t.u16(4u * glyph);
        *bearing = t.s16(4u * glyph + 2);
    } else {
        *advance = t.u16(4 * (longs - 1));
        *bearing = t.s16(4 * longs + 2u * (glyph - longs));
    }
}

std::uint32_t ttWorkAreaSizes(TtRequest* request, TtAnswer* answer)
{
    if (!answer) return kTtNoAnswer;
    if (!request) return kTtNoRequest;
    answer->sizes[0] = kTtContextAreaSize;
    answer->sizes[1] = kTtDispatchAreaSize;
    answer->sizes[2] = kTtScanAreaSize;
    // Areas 3 and 4 get their sizes from ttFontOpen, areas 5 to 7 from ttBitmapBounds.
    for (int i = 3; i < 8; ++i) answer->sizes[i] = 0;
    // The client must fill in its areas after this call, since pointers set earlier are lost.
    for (auto& a : request->areas) a = nullptr;
    return 0;
}

std::uint32_t ttCoreInit(TtRequest* request, TtAnswer* answer)
{
    if (!answer) return kTtNoAnswer;
    if (!request) return kTtNoRequest;
    if (!request->areas[0]) return kTtNoContext;
    // The context is built in place in the client's area 0, so that memory must stay allocated as
    // long as the core is used.
    auto* c = new (request->areas[0]) TtContext{};
    c->areas = request->areas;
    if (!request->areas[1]) return kTtNoDispatch;
    std::memset(request->areas[1], 0, kTtDispatchAreaSize);
    c->charMap = charMapNone;
    // Set last: after the kTtNoDispatch return above, the state is still 0 and later calls answer
    // kTtOutOfOrder.
    c->state = kStateInitialised;
    return 0;
}

std::uint32_t ttFontOpen(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised, &c)) return r;
    if (!answer) return kTtNoAnswer;
    return guarded([&]() -> std::uint32_t {
        // The open bit goes first and returns only at the end, so a failed open leaves no font
        // open.
        c->state = kStateInitialised;
        directoryIndex(*c);
        {
            // The inner scope gives both blocks back before `maxp` is fetched.
            TtBlock head(*c), hhea(*c);
            ttTableFetch(*c, kTtHead, 0, 0xFFFFFFFFu, true, head);
            ttTableFetch(*c, kTtHhea, 0, 0xFFFFFFFFu, true, hhea);
            if (head.bytes.u32(12) != 0x5F0F3CF5u) return kTtBadMagic;
            c->headFlags = head.bytes.u16(16);
            c->unitsPerEm = head.bytes.u16(18);
            c->indexToLocFormat = head.bytes.s16(50);
            c->numberOfHMetrics = hhea.bytes.u16(34);
            // Scales divide by the em and metrics index the last long pair.
            if (c->unitsPerEm == 0 || c->numberOfHMetrics == 0) ttEscape(kTtBadData);
            std::int32_t extent = 0;
            // These are the four sides of the font's bounding box. The largest magnitude becomes
            // the extent in 16.16: sides of -200 and 1000 give 1000 << 16.
            for (std::uint32_t at : {40u, 42u, 36u, 38u}) {
                std::int32_t v = head.bytes.s16(at);
                extent = intMax(extent, std::uint16_t(v < 0 ? -v : v));
            }
            answer->fontExtent = extent << 16;
        }
        {
            TtBlock maxp(*c);
            ttTableFetch(*c, kTtMaxp, 0, 0xFFFFFFFFu, true, maxp);
            // Only the version 1.0 table carries the maxima the glyph
            // engine sizes its areas from.
            maxp.bytes.need(0, 32);
            // Copied word for word, so an index is the byte offset halved. Word 0 is the high half
            // of the version and must be 1.
            for (std::uint32_t i = 0; i < 16; ++i) c->maxp[i] = maxp.bytes.u16(2 * i);
            if (c->maxp[0] != 1) ttEscape(kTtBadData);
        }
        layoutAreas(*c, answer);
        c->state = kStateInitialised | kStateFontOpen;
        c->scanControl = 0;
        // The font program cannot run yet: areas 3 and 4 are allocated from the sizes just
        // computed, so ttTransformSet runs it.
        c->fontProgramPending = 1;
        c->charMap = charMapNone;
        return 0;
    });
}

std::uint32_t ttTransformSet(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen, &c)) return r;
    if (!answer) return kTtNoAnswer;
    if (!request->transform.matrix || !c->areas[3] || !c->areas[4]) return kTtNoRequest;
    return guarded([&]() -> std::uint32_t {
        std::memcpy(c->matrix, request->transform.matrix, sizeof c->matrix);
        c->pointSize = request->transform.pointSize;
        c->pixelDiameter = request->transform.pixelDiameter;
        c->scale = kFixedOne;
        ttMatrixReduce(*c);
        // Bit 3 of the `head` flags asks for whole pixels per em, rounded to nearest: 12.5 becomes
        // 13 and 12.4 becomes 12. The 64-bit sum keeps the rounding from overflowing.
        c->pixelsPerEm = (c->headFlags & 0x0008) ? Fixed(std::uint32_t((std::int64_t(c->scale) + 0x8000) & ~std::int64_t(0xFFFF))) : c->scale;
        zoneBind(&c->twilight, c->twilightLayout, c->areas[4], 1);
        zoneBind(&c->glyph, c->glyphLayout, c->areas[3], 0);
        ttTransformClassify(*c);
        // The CVT is scaled with the instance's scale procedure.
        std::int32_t* cvt = reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(c->areas[4]) + c->cvtOffset);
        TtBlock block(*c);
        // Not required: a font without a `cvt ` has cvtCount 0 and passes an empty block on.
        ttTableFetch(*c, kTtCvt, 0, 0xFFFFFFFFu, false, block);
        ttScaleChoose(*c, c->cvtCount, cvt, block.bytes);
        block.reset();
        // A font program that fails is tried again at the next
        // transformation; glyphs load meanwhile with the scale chosen above.
        if (c->fontProgramPending) {
            if (ttFontProgramRun(*c) != 0) return std::uint32_t(0);
            c->fontProgramPending = 0;
        }
        // The pre-program's results depend on the size, so each new transformation has it run
        // again, at the next outline call.
        c->preProgramPending = 1;
        c->state = kStateInitialised | kStateFontOpen | kStateTransform;
        answer->scaledCvt = cvt;
        return 0;
    });
}

std::uint32_t ttGlyphSelect(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    // Only a font opened whole: a failed open leaves another font's maxima
    // and tables behind, not those the instance's areas were sized from.
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen, &c)) return r;
    if (!answer) return kTtNoAnswer;
    return guarded([&]() -> std::uint32_t {
        // The glyph zone lives in the glyph's own work area, which may have
        // moved since the transformation was set (a work area grown for one
        // glyph goes back when the glyph is done): bind it again.
        if (c->areas[3]) zoneBind(&c->glyph, c->glyphLayout, c->areas[3], 0);
        std::uint16_t glyph;
        // Code 0xFFFF means that the client gives the glyph index itself; no character bytes are
        // used then.
        if (request->select.charCode == 0xFFFF) {
            glyph = request->select.glyphIndex;
            answer->bytesUsed = 0;
        } else {
            glyph = c->charMap(*c, request->select.charCode);
            answer->bytesUsed = std::uint16_t(c->bytesUsed);
        }
        answer->glyphIndex = glyph;
        c->glyphIndex = glyph;
        c->state = kStateInitialised | kStateFontOpen | kStateTransform;
        return glyph < c->maxp[kMaxpNumGlyphs] ? std::uint32_t(0) : std::uint32_t(kTtGlyphRange);
    });
}

std::uint32_t ttCharMapSelect(TtRequest* request, std::uint16_t platform, std::uint16_t encoding)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen, &c)) return r;
    // Only charMapFormat2 changes this for single codes; under the other formats this 1 is what
    // ttGlyphSelect reports.
    c->bytesUsed = 1;
    // Set before anything can fail, so a failed selection leaves the map that yields glyph 0, not
    // the previous one. Platform 0xFFFF asks for exactly that.
    c->charMap = charMapNone;
    if (platform == 0xFFFF) return 0;
    return guarded([&]() -> std::uint32_t {
        TtBlock block(*c);
        ttTableFetch(*c, kTtCmap, 0, 0xFFFFFFFFu, true, block);
        const TtBytes& t = block.bytes;
        if (t.u16(0) != 0) return kTtNoCharMap;
        for (std::uint32_t i = 0, n = t.u16(2); i < n; ++i) {
            // The 8-byte encoding records start at offset 4. The first match decides: if its
            // format is not handled, later records are not tried.
            if (t.u16(4 + 8 * i) != platform || t.u16(6 + 8 * i) != encoding) continue;
            std::uint32_t at = t.u32(8 + 8 * i);
            switch (t.u16(at)) {
            case 0: c->charMap = charMapFormat0; break;
            case 2: c->charMap = charMapFormat2; break;
            case 4: c->charMap = charMapFormat4; break;
            case 6: c->charMap = charMapFormat6; break;
            default: return kTtCharMapFormat;
            }
            c->charMapSubtable = at;
            return 0;
        }
        return kTtNoCharMap;
    });
}

std::uint32_t ttGlyphMetrics(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen | kStateTransform, &c)) return r;
    if (!answer) return kTtNoAnswer;
    return guarded([&]() -> std::uint32_t {
        std::uint16_t advance;
        std::int16_t bearing;
        ttHorizontalMetrics(*c, c->glyphIndex, &advance, &bearing);
        // Font units times scale over units per em: an advance of 600 in an em of 1000 at 12
        // pixels per em gives 7.2 pixels.
        answer->advance = {ttMulDiv(advance, c->scale, c->unitsPerEm), 0};
        answer->sideBearing = {ttMulDiv(bearing, c->scale, c->unitsPerEm), 0};
        if (!c->nearIdentity) {
            ttMetricTransform(c->matrix, &answer->advance.x, &answer->advance.y);
            ttMetricTransform(c->matrix, &answer->sideBearing.x, &answer->sideBearing.y);
        }
        // With a scale of one the same formula gives fractions of the em, 0.6 for that advance,
        // and the matrix is left out.
        answer->unscaledAdvance = {ttMulDiv(advance, kFixedOne, c->unitsPerEm), 0};
        answer->unscaledSideBearing = {ttMulDiv(bearing, kFixedOne, c->unitsPerEm), 0};
        return 0;
    });
}

static std::uint32_t outlineCall(TtRequest* request, TtAnswer* answer, bool hinted)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen | kStateTransform, &c)) return r;
    if (!answer) return kTtNoAnswer;
    return guarded([&]() -> std::uint32_t {
        if (c->preProgramPending) {
            // Cleared before the run, so a failing pre-program is reported once and the next
            // outline call goes on without it.
            c->preProgramPending = 0;
            if (std::uint32_t r = ttPreProgramRun(*c)) return r;
        }
        c->answer = answer;
        ttGlyphLoadAndFit(*c, hinted);
        const TtZone& z = c->glyph;
        // The answer receives pointers into the glyph's work area, not copies, so the client has
        // to use them before that area is moved or another glyph is loaded.
        answer->x = z.x;
        answer->y = z.y;
        answer->starts = z.starts;
        answer->ends = z.ends;
        answer->onCurve = z.onCurve;
        answer->contours = z.contours;
        answer->scaledCvt =
            reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(c->areas[4]) + c->cvtOffset);
        // A glyph without data, such as a space, is no error; this flag tells the client that
        // there is nothing to draw.
        answer->outlinePresent = c->glyphLength != 0;
        c->state = kStateInitialised | kStateFontOpen | kStateTransform | kStateOutline;
        return 0;
    });
}

std::uint32_t ttGlyphOutlineUnhinted(TtRequest* request, TtAnswer* answer) { return outlineCall(request, answer, false); }
std::uint32_t ttGlyphOutlineHinted(TtRequest* request, TtAnswer* answer) { return outlineCall(request, answer, true); }

// Returns the control word w itself when dropout applies, so that the caller can hand it on to
// ttScanConvert, and 0 otherwise. The tests that forbid dropout come before those that ask for it
// and therefore win. With bit 0x100 and threshold 9, a size of 9 gets dropout and 12 does not,
// unless another bit asks for it; threshold 255 takes in all sizes.
std::uint32_t ttDropoutWanted(std::uint32_t w, std::uint32_t d)
{
    const std::uint32_t threshold = w & 0xFF, ppem = d & 0xFF;
    if (!(w & 0x3F00)) return 0;
    if ((w & ~0xFFFFu) == 0x20000) return 0;
    if ((w & 0x800) && threshold < ppem) return 0;
    if ((w & 0x1000) && !(d & 0x400)) return 0;
    if ((w & 0x2000) && !(d & 0x1000)) return 0;
    if ((w & 0x100) && (ppem <= threshold || threshold == 255)) return w;
    if ((w & 0x200) && (d & 0x400)) return w;
    if ((w & 0x400) && (d & 0x1000)) return w;
    return 0;
}

std::uint32_t ttBitmapBounds(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    if (std::uint32_t r = contextCheck(request, kStateInitialised | kStateFontOpen | kStateTransform | kStateOutline, &c))
        return r;
    if (!answer) return kTtNoAnswer;
    TtZone& z = c->glyph;
    TtScanOutline outline{z.x, z.y, z.contours, z.starts, z.ends, z.onCurve};
    // Moves the outline right by 1/64 pixel in place, so that the later scan sees the same
    // positions as the bounds. The extra points behind the outline stay put.
    if (c->nudge && z.contours > 0)
        for (int i = 0; i <= z.ends[z.contours - 1]; ++i) z.x[i] = std::int32_t(std::uint32_t(z.x[i]) + 1);
    TtScanRecord& s = c->scan;
    if (std::uint32_t r = ttScanBounds(outline, s)) return r;
    answer->bitmap = nullptr;
    answer->rowBytes = std::int16_t(s.rowWidth / 8);
    answer->lowRow = s.yMin;
    answer->leftColumn = s.xMin;
    answer->highRow = s.yMax;
    answer->rightColumn = s.xMax;
    const int n = c->pointCount;
    // 26.6 to 16.16 (wrapping, never overflowing).
    auto fixedOf = [](std::int64_t v) { return Fixed(std::uint32_t(v) << 10); };
    // The difference is formed in 64 bits and then scaled: 96 in 26.6, which is 1.5 pixels,
    // becomes 98304 in 16.16.
    auto diff = [&](int a, int b) {
        return TtVector{fixedOf(std::int64_t(z.x[a]) - z.x[b]), fixedOf(std::int64_t(z.y[a]) - z.y[b])};
    };
    // Of the four points after the outline, n and n + 1 span the fitted advance; n + 3 measured
    // from n gives the fitted side bearing and measured from n + 2 the other one.
    answer->deviceAdvance = diff(n + 1, n);
    answer->cornerFromOrigin = answer->sideBearingFitted = diff(n + 3, n);
    // Must precede the next line, as it writes sideBearing too and would overwrite the value taken
    // from the points.
    if (std::uint32_t r = ttGlyphMetrics(request, answer)) return r;
    answer->cornerFromOrigin2 = answer->sideBearing = diff(n + 3, n + 2);
    // Leads from point n + 3 to the bitmap's top left corner. Both vectors below end at that
    // point, so adding this moves their ends to the corner: with xMin 2 and the point at 1.5, x
    // grows by 0.5.
    const TtVector corner{wrapSub(Fixed(std::uint32_t(s.xMin) << 16), fixedOf(z.x[n + 3])),
                          wrapSub(Fixed(std::uint32_t(s.yMax) << 16), fixedOf(z.y[n + 3]))};
    for (TtVector* v : {&answer->cornerFromOrigin2, &answer->cornerFromOrigin}) {
        v->x = wrapAdd(v->x, corner.x);
        v->y = wrapAdd(v->y, corner.y);
    }
    c->state = kStateInitialised | kStateFontOpen | kStateTransform | kStateOutline | kStateBounds;
    // An empty outline still counts as one row, and below as one column, so the crossing lists
    // keep some room.
    const std::uint32_t rows = s.rows ? s.rows : 1;
    // rowWidth is in bits: 20 rows of 32 bits take 80 bytes.
    answer->sizes[5] = rows * s.rowWidth / 8;
    // Entries take 2 bytes, with four beyond the maximum in each row: 10 crossings need 28 bytes.
    answer->sizes[6] = rows * (2u * s.maxRowCrossings + 8);
    const std::uint32_t columns = s.xMax - s.xMin > 0 ? std::uint32_t(s.xMax - s.xMin) : 1;
    // Without dropout no column lists are needed, and the client may leave area 7 null.
    answer->sizes[7] =
        ttDropoutWanted(c->scanControl, c->deviceFlags) ? columns * (2u * s.maxColumnCrossings + 8) : 0;
    return 0;
}

std::uint32_t ttBitmapScan(TtRequest* request, TtAnswer* answer)
{
    TtContext* c = nullptr;
    if (std::uint32_t r =
            contextCheck(request, kStateInitialised | kStateFontOpen | kStateTransform | kStateOutline | kStateBounds, &c))
        return r;
    if (!answer) return kTtNoAnswer;
    TtScanRecord& s = c->scan;
    const int columns = s.xMax - s.xMin > 0 ? s.xMax - s.xMin : 1;
    std::uint32_t dropout = ttDropoutWanted(c->scanControl, c->deviceFlags);
    int low = request->scan.lowRow, high = request->scan.highRow;
    // An empty or reversed band asks for the whole bitmap; other bands are cut to the glyph's
    // rows.
    if (high <= low) low = s.yMin, high = s.yMax;
    low = low < s.yMin ? s.yMin : low;
    high = high > s.yMax ? s.yMax : high;
    // Dropout is given up, without an error, for a partial band or when area 7 is null. For rows 0
    // to 20, a request for 5 to 30 becomes 5 to 20 and is filled without dropout.
    if (low != s.yMin || high != s.yMax || !c->areas[7]) dropout = 0;
    if (!c->areas[5] || !c->areas[6]) return kTtNoRequest;
    // Bound at each scan, because the client allocates these areas only after ttBitmapBounds has
    // told their sizes.
    s.bitmap = static_cast<std::uint8_t*>(c->areas[5]);
    s.rowLists = static_cast<std::int16_t*>(c->areas[6]);
    s.columnLists = dropout ? static_cast<std::int16_t*>(c->areas[7]) : nullptr;
    TtZone& z = c->glyph;
    const TtScanOutline outline{z.x, z.y, z.contours, z.starts, z.ends, z.onCurve};
    if (std::uint32_t r = ttScanConvert(outline, s, low, high, dropout)) return r;
    const int bandRows = high > low ? high - low : 1;
    // The pixels stay in the client's area 5; the answer only points to them.
    answer->bitmap = s.bitmap;
    answer->rowBytes = std::int16_t(s.rowWidth / 8);
    answer->lowRow = s.yMin;
    answer->leftColumn = s.xMin;
    answer->highRow = std::int16_t(s.yMin + bandRows);
    answer->rightColumn = std::int16_t(s.xMin + columns);
    return 0;
}
