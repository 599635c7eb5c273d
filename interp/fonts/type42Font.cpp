// TrueType fonts on the TrueType engine.
#include "interp/fonts/type42Font.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontDictRead.h"
#include "interp/fonts/fontFileScanner.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/show.h"

namespace {

// The registered handlers keep a pointer to this one table, so it needs static lifetime.
ScalerClientProcs familyProcs{};
// What an empty glyph program answers: a fixed address that is not null.
const std::uint8_t kEmptyProgram[1] = {0};

TrueTypeGlyphState* glyphOf(void* g) { return static_cast<TrueTypeGlyphState*>(g); }

// The way from an engine callback back to the font: glyph state, linked instance, descriptor, font
// data. Null at one of the first three steps answers null, which fontBytes turns into a refused
// request.
TrueTypeFontInstance* fontOf(const TrueTypeGlyphState* g)
{
    if (!g || !g->link || !g->link->desc) return nullptr;
    return static_cast<TrueTypeFontInstance*>(g->link->desc->fontData);
}

// ---- definefont ----------------------------------------------------------------------------

void trueTypeFontCheck(FontTypeHandler*, const PSObject& font)
{
    PSObject v;
    if (!fontLookup(font, "PaintType", &v))
        raiseInvalidFont();
    if (objectType(v) != kTypeInteger)
        raiseTypeCheck();
    if (objectInt(v) < 0 || objectInt(v) > 3)
        raiseRangeCheck();
    PSObject charStrings;
    if (!dictGetNoCheck(font, fontName(kFnCharStrings), &charStrings) || objectType(charStrings) != kTypeDictionary)
        raiseTypeCheck();
    if (!dictGetNoCheck(charStrings, fontName(kFnNotdef), &v))
        raiseInvalidFont();
    // The .notdef entry is either a glyph index or a procedure, the same two forms that
    // trueTypeGlyphPrepare accepts for a glyph.
    if (objectType(v) != kTypeInteger && !fontIsArray(v))
        raiseTypeCheck();
    PSObject sfnts;
    if (!fontLookup(font, "sfnts", &sfnts))
        raiseInvalidFont();
    // An integer sfnts is the byte count of data left in the font file, so a valid FontFileRecord
    // has to say where that data lies. An array holds the data itself, in strings.
    if (objectType(sfnts) == kTypeInteger) {
        PSObject record;
        if (!dictGetNoCheck(font, fontName(kFnFontFileRecord), &record) || objectType(record) != kTypeString)
            raiseInvalidFont();
        if (!fontFileRecordValid(record))
            raiseInvalidFont();
    } else if (fontIsArray(sfnts)) {
        for (std::uint32_t i = 0; i < objectLength(sfnts); ++i)
            if (objectType(fontElement(sfnts, i)) != kTypeString)
                raiseTypeCheck();
    } else {
        raiseTypeCheck();
    }
    if (fontLookup(font, "GlyphDirectory", &v) && objectType(v) != kTypeDictionary && !fontIsArray(v))
        raiseTypeCheck();
    PSObject proc;
    dictGetProcedure(font, fontName(kFnCDevProc), &proc);
    if (dictGetNoCheck(font, fontName(kFnMetrics), &v) && objectType(v) != kTypeDictionary)
        raiseTypeCheck();
    if (dictGetNoCheck(font, fontName(kFnMetrics2), &v) && objectType(v) != kTypeDictionary)
        raiseTypeCheck();
}

// The byte length of a CIDMap (an integer, a string or strings).
std::uint64_t cidMapLength(const PSObject& map)
{
    // An integer map stands for its own byte count, and a negative one counts as 0. The sum over
    // strings is kept in 64 bits so that many long pieces cannot wrap it.
    if (objectType(map) == kTypeInteger)
        return objectInt(map) < 0 ? 0 : std::uint64_t(objectInt(map));
    if (objectType(map) == kTypeString)
        return objectLength(map);
    if (!fontIsArray(map))
        raiseTypeCheck();
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < objectLength(map); ++i) {
        PSObject s = fontElement(map, i);
        if (objectType(s) != kTypeString)
            raiseTypeCheck();
        total += objectLength(s);
    }
    return total;
}

// The TrueType checks run first, so a CIDFont needs PaintType, CharStrings with .notdef and sfnts
// as well. After them the map must hold GDBytes bytes for each CID: with GDBytes 2 and CIDCount
// 1000, at least 2000 bytes.
void cidType2FontCheck(FontTypeHandler* handler, const PSObject& font)
{
    trueTypeFontCheck(handler, font);
    cidFontCheck(font);
    PSObject v;
    if (!fontLookup(font, "GDBytes", &v) || objectType(v) != kTypeInteger || objectInt(v) < 0 || objectInt(v) > 4)
        raiseRangeCheck();
    // Widened before the multiplication below, since 4 bytes times a large CIDCount does not fit
    // in 32 bits.
    const std::uint64_t gdBytes = std::uint64_t(objectInt(v));
    PSObject map;
    if (!fontLookup(font, "CIDMap", &map))
        raiseTypeCheck();
    const std::uint64_t length = cidMapLength(map);
    if (!fontLookup(font, "CIDCount", &v) || objectType(v) != kTypeInteger || objectInt(v) <= 0 ||
        length < gdBytes * std::uint64_t(objectInt(v)))
        raiseRangeCheck();
}

// ---- the per-font instance -----------------------------------------------------------------

std::uint32_t trueTypeInstanceCreate(FontTypeHandler*, const PSObject& font, std::uint32_t, std::uint32_t,
                                     FontDesc* desc)
{
    PSObject sfnts, v;
    if (!fontLookup(font, "sfnts", &sfnts))
        raiseInvalidFont();
    std::uint32_t pieces = 0;
    if (fontIsArray(sfnts))
        pieces = objectLength(sfnts);
    else if (objectType(sfnts) != kTypeInteger)
        raiseInvalidFont();
    // The instance and its piece table share one block. The structure already has room for one
    // piece, so three strings add two more entries, and data left in a file adds none.
    const std::uint32_t bytes = sizeof(TrueTypeFontInstance) + (pieces ? pieces - 1 : 0) * sizeof(TrueTypeFontPiece);
    auto* f = static_cast<TrueTypeFontInstance*>(memCalloc(1, bytes));
    if (!f)
        raiseLimitCheck();
    f->fontFileRecord = f->glyphDirectory = f->charStrings = NullObject;
    // The block belongs to nobody until desc->fontData is set at the end. An error raised while it
    // is being filled therefore has to free it here before going on.
    ErrorFrame frame;
    if (frame.protect([&] {
            if (pieces) {
                f->pieceCount = pieces;
                for (std::uint32_t i = 0; i < pieces; ++i) {
                    PSObject s = fontElement(sfnts, i);
                    if (objectType(s) != kTypeString)
                        raiseInvalidFont();
                    // Lengths are rounded down to even, which drops the odd trailing byte a Type
                    // 42 string may carry: a string of 65535 bytes gives 65534 bytes of font data.
                    // Offsets into the font count only these rounded lengths, so piecesRead has to
                    // use them too.
                    f->pieces[i] = TrueTypeFontPiece{objectLength(s) & ~1u, fontStringBytes(s)};
                    f->totalLength += f->pieces[i].length;
                }
            } else {
                // With the data in its file the piece count stays 0, and fontBytes takes that as
                // the sign to read through the FontFileRecord.
                if (objectInt(sfnts) < 0 || !dictGetNoCheck(font, fontName(kFnFontFileRecord), &f->fontFileRecord))
                    raiseInvalidFont();
                f->totalLength = std::uint64_t(objectInt(sfnts));
            }
            if (fontLookup(font, "GlyphDirectory", &v))
                f->glyphDirectory = v;
            dictGetNoCheck(font, fontName(kFnCharStrings), &f->charStrings);
            PSObject paint;
            // Only 0 (filled) and 2 (stroked) can be built, a narrower set than the definefont
            // check lets through. For 2 the descriptor is marked stroked, and a missing
            // StrokeWidth gives width 0.
            if (!fontLookup(font, "PaintType", &paint) || objectType(paint) != kTypeInteger ||
                (objectInt(paint) != 0 && objectInt(paint) != 2))
                raiseInvalidFont();
            if (objectInt(paint) == 2) {
                desc->flags |= kFontDescStroked;
                PSObject width;
                desc->strokeWidth = fontLookup(font, "StrokeWidth", &width) ? numberToFixed(width) : 0;
            }
            fontDescMetricsFlags(font, desc);
        })) {
        memFree(f);
        frame.reraise();
    }
    desc->fontData = f;
    return bytes;
}

// One free is enough because the piece table lies inside the instance's block. The string bytes
// the pieces point to are not freed here.
void trueTypeInstanceRelease(FontTypeHandler*, FontDesc* desc)
{
    memFree(desc->fontData);
    desc->fontData = nullptr;
}

// ---- glyphs --------------------------------------------------------------------------------

void trueTypeInstanceOption(FontTypeHandler*, FontInst* inst, GlyphState* glyph)
{
    // The link is what fontOf follows when the engine asks for font bytes, so it has to be set
    // before the first fetch.
    if (glyph)
        glyphOf(glyph)->link = inst;
}

void trueTypeGlyphDataFetch(FontTypeHandler*, GlyphState* glyph) { glyphOf(glyph)->link = glyph->inst; }

// Gives back the references the glyph still holds and clears their slots, so the same sweep in
// trueTypeGlyphStateStart finds nothing to release twice. A nonzero count afterwards means that
// fetches and releases did not pair up, which is fatal.
void trueTypeGlyphStateRelease(FontTypeHandler*, GlyphState* glyph)
{
    TrueTypeGlyphState* g = glyphOf(glyph);
    for (FontDataRef*& ref : g->refs)
        if (ref) {
            fontDataRelease(ref);
            ref = nullptr;
        }
    if (g->outstanding != 0)
        CantHappenForExport(kFatalGlyphReleaseRefused);
}

// Builds the glyph of a glyph index through glyph production.
void trueTypeGlyphStateStart(const ShowGlyph* glyph, std::uint32_t index)
{
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    // The state lives on this stack frame and head.request points into it, so neither may be kept
    // beyond the call. Zero initialisation matters too: the reference slots must start null and
    // the outstanding count at 0.
    TrueTypeGlyphState g{};
    g.head.font = glyph->font;
    g.head.ready = glyph->instance;
    g.head.key = glyph->key;
    g.head.code = glyph->code;
    g.head.handler = glyph->font->handler;
    g.head.request = &g.request;
    g.request = TrueTypeGlyphRequest{1, std::int32_t(index)};
    ErrorFrame frame;
    // The error is held back until the references have been swept, since raising straight through
    // would leak whatever the engine had fetched. On success the same sweep runs and finds only
    // what is left.
    bool failed = frame.protect([&] { glyphRender(g.head.handler, &g.head); });
    for (FontDataRef*& ref : g.refs)
        if (ref) {
            fontDataRelease(ref);
            ref = nullptr;
        }
    if (failed)
        frame.reraise();
}

void trueTypeGlyphPrepare(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    PSObject value;
    ShowGlyph used;
    // The lookup fills both the value and the glyph record to build with. Everything after it uses
    // that record and not the one passed in.
    glyphProcedureLookup(glyph, &value, &used);
    if (fontIsArray(value)) {
        glyphProcedureRun(&used, value);
        return;
    }
    // TrueType glyph indexes are 16 bits wide, so 65535 is the last one accepted.
    if (objectType(value) != kTypeInteger || objectInt(value) < 0 || objectInt(value) > 0xFFFF)
        raiseInvalidFont();
    trueTypeGlyphStateStart(&used, std::uint32_t(objectInt(value)));
}

// The glyph index of a CID through CIDMap: 0 when the CID has none.
std::uint32_t cidMapGlyph(const PSObject& font, std::uint32_t cid)
{
    PSObject v, map;
    if (!fontLookup(font, "GDBytes", &v) || objectType(v) != kTypeInteger || !fontLookup(font, "CIDMap", &map))
        raiseInvalidFont();
    const std::uint32_t gdBytes = std::uint32_t(objectInt(v));
    // With no bytes per entry, or a map that is only a byte count, there is nothing to read and
    // each CID answers 0.
    if (gdBytes == 0 || objectType(map) == kTypeInteger)
        return 0;
    // Entries are GDBytes wide and big-endian. With GDBytes 2, CID 5 starts at byte 10, and the
    // bytes 01 2C there give glyph index 300. The product is taken in 64 bits so that a large CID
    // cannot wrap round to a valid offset.
    std::uint64_t offset = std::uint64_t(cid) * gdBytes;
    auto entry = [&](const PSObject& s) -> std::uint32_t {
        std::uint32_t index = 0;
        for (std::uint32_t i = 0; i < gdBytes; ++i)
            index = index << 8 | fontStringBytes(s)[offset + i];
        return index;
    };
    if (objectType(map) == kTypeString)
        return offset + gdBytes <= objectLength(map) ? entry(map) : 0;
    // Walks the strings, lowering the offset by each one passed: with strings of 6 and 8 bytes,
    // offset 10 becomes offset 4 in the second. An entry has to lie whole inside one string; one
    // that runs over the end answers 0.
    for (std::uint32_t i = 0; fontIsArray(map) && i < objectLength(map); ++i) {
        PSObject s = fontElement(map, i);
        if (objectType(s) != kTypeString)
            raiseInvalidFont();
        if (offset < objectLength(s))
            return offset + gdBytes <= objectLength(s) ? entry(s) : 0;
        offset -= objectLength(s);
    }
    return 0;
}

void cidType2GlyphPrepare(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    const PSObject& font = glyph->font->key.origFont;
    ShowContext* show = showContextCurrent();
    const bool notdefOnly = show && (show->state & kShowNotdefOnly);
    PSObject count;
    if (!fontLookup(font, "CIDCount", &count) || objectType(count) != kTypeInteger)
        raiseInvalidFont();
    // A CIDFont's glyph key is its CID.
    const std::uint32_t cid = glyph->key;
    std::uint32_t index = 0;
    // A CID at or past CIDCount skips the map and is treated like one without a glyph.
    if (cid < std::uint32_t(objectInt(count)))
        index = cidMapGlyph(font, cid);
    // Under the notdef-only flag a missing CID is replaced by what CID 0 maps to. CID 0 itself is
    // left out because its entry has just been read.
    if (index == 0 && cid != 0 && notdefOnly)
        index = cidMapGlyph(font, 0);
    // Still missing: glyph index 0 (the font's .notdef) under the
    // notdef-only flag, else the glyph the CMap's notdef mappings give the
    // code.
    if (index == 0 && !notdefOnly) {
        showNotdefSubstitute(glyph);
        return;
    }
    trueTypeGlyphStateStart(glyph, index);
}

// A new reference joins the glyph's list (none when the list is full).
const std::uint8_t* refKeep(TrueTypeGlyphState* g, FontDataRef* ref)
{
    for (FontDataRef*& slot : g->refs)
        if (!slot) {
            slot = ref;
            return ref->data;
        }
    fontDataRelease(ref);
    return nullptr;
}

// Bytes of the font data from the sfnts pieces: straight from a piece
// holding the whole range, else copied into a block of their own.
const std::uint8_t* piecesRead(TrueTypeGlyphState* g, const TrueTypeFontInstance* f, std::uint64_t offset,
                               std::uint32_t length)
{
    std::uint32_t i = 0;
    // Finds the piece holding the first byte and makes the offset relative to it. With pieces of
    // 100 and 200 bytes, offset 150 becomes offset 50 in the second. Empty pieces are passed over.
    while (i < f->pieceCount && offset >= f->pieces[i].length)
        offset -= f->pieces[i++].length;
    if (i == f->pieceCount)
        return nullptr;
    // No reference is made for a range inside one piece. The pointer goes straight into the
    // string, and fontBytesRelease later finds no slot for it and only counts it down.
    if (offset + length <= f->pieces[i].length)
        return f->pieces[i].bytes + offset;
    FontDataRef* ref = fontDataRefMake(length, nullptr);
    auto* out = const_cast<std::uint8_t*>(ref->data);
    // Only the first piece is read from an inner offset; the later ones start at 0. With pieces of
    // 100 and 200 bytes, a range of 30 bytes from offset 90 takes 10 bytes from the first and 20
    // from the second.
    for (std::uint32_t done = 0; done < length; ++i) {
        if (i == f->pieceCount) {
            fontDataRelease(ref);
            return nullptr;
        }
        const std::uint64_t n = f->pieces[i].length - offset < length - done ? f->pieces[i].length - offset : length - done;
        std::memcpy(out + done, f->pieces[i].bytes + offset, n);
        done += std::uint32_t(n);
        offset = 0;
    }
    return refKeep(g, ref);
}

// Bytes of the font data left in its file, through the outline cache in
// reads of at most 65535 bytes (a longer range is put together in a block
// of its own).  None when the file cannot be read.
const std::uint8_t* fileRead(TrueTypeGlyphState* g, const TrueTypeFontInstance* f, std::uint32_t offset,
                             std::uint32_t length)
{
    constexpr std::uint32_t kLargestRead = 65535;
    FontDataRef* whole = nullptr;
    ErrorFrame frame;
    // A file that cannot be read is data that cannot be had.
    if (frame.protect([&] {
            if (length <= kLargestRead) {
                whole = fontDataGet(f->fontFileRecord, offset, length);
                return;
            }
            whole = fontDataRefMake(length, nullptr);
            // A range of 150000 bytes is read as 65535, 65535 and 18930. Each piece is released as
            // soon as it is copied, so at most one is held besides the whole block.
            for (std::uint32_t done = 0; done < length;) {
                const std::uint32_t n = length - done < kLargestRead ? length - done : kLargestRead;
                FontDataRef* piece = fontDataGet(f->fontFileRecord, offset + done, n);
                std::memcpy(const_cast<std::uint8_t*>(whole->data) + done, piece->data, n);
                fontDataRelease(piece);
                done += n;
            }
        })) {
        // The error ends here and is not raised again; the engine gets a null answer instead. A
        // block that was only partly filled is released first.
        if (whole)
            fontDataRelease(whole);
        return nullptr;
    }
    return refKeep(g, whole);
}

// The glyph program of a glyph index from GlyphDirectory.
const std::uint8_t* directoryRead(const TrueTypeFontInstance* f, std::uint32_t index, std::uint32_t* length)
{
    // At most two rounds: the glyph asked for, then .notdef if the first entry is null or absent.
    // An index past the end of an array answers null at once, without the second round.
    for (int tries = 0; tries < 2; ++tries) {
        PSObject value = NullObject;
        if (objectType(f->glyphDirectory) == kTypeDictionary) {
            const PSObject k = makeInteger(std::int32_t(index));
            if (!dictGetNoCheck(f->glyphDirectory, k, &value))
                value = NullObject;
        } else if (fontIsArray(f->glyphDirectory)) {
            if (index >= objectLength(f->glyphDirectory))
                return nullptr;
            value = fontElement(f->glyphDirectory, index);
        } else {
            return nullptr;
        }
        if (objectIsNull(value)) {
            // Once: .notdef's glyph index instead, when it is another.
            PSObject notdef;
            // Gives up when this already was the .notdef round, when .notdef is no integer (it may
            // be a procedure), or when it names the index just tried.
            if (tries || objectType(f->charStrings) != kTypeDictionary ||
                !dictGetNoCheck(f->charStrings, fontName(kFnNotdef), &notdef) || objectType(notdef) != kTypeInteger ||
                std::uint32_t(objectInt(notdef)) == index)
                return nullptr;
            index = std::uint32_t(objectInt(notdef));
            continue;
        }
        if (objectType(value) != kTypeString)
            return nullptr;
        *length = objectLength(value);
        // An empty string is a glyph without an outline, which is not the same as a missing one.
        // The fixed address keeps the answer from being null, while the length tells the engine
        // that there are no bytes.
        return *length ? fontStringBytes(value) : kEmptyProgram;
    }
    return nullptr;
}

// Serves two kinds of request. Length 0 asks for a glyph program from GlyphDirectory, with the
// glyph index in offset, and the length found is written back. Otherwise offset and length name a
// range of the font data, checked in 64 bits so that their sum cannot wrap. Only an answer that is
// not null counts as outstanding, so a refused request must not be released.
void* fontBytes(TrueTypeGlyphState* g, FontDataRequest* r)
{
    const TrueTypeFontInstance* f = fontOf(g);
    if (!f)
        return nullptr;
    const std::uint8_t* answer = nullptr;
    if (r->length == 0) {
        // A request of this kind with no length is refused, so its offset is not taken for a glyph
        // index.
        if (r->tableKind == kTrueTypeDirectoryKind)
            return nullptr;
        std::uint32_t length = 0;
        answer = directoryRead(f, r->offset, &length);
        if (answer)
            r->length = length;
    } else if (std::uint64_t(r->offset) + r->length <= f->totalLength) {
        if (f->pieceCount) {
            answer = piecesRead(g, f, r->offset, r->length);
        } else {
            answer = fileRead(g, f, r->offset, r->length);
        }
    }
    if (answer)
        ++g->outstanding;
    r->data = answer;
    return const_cast<std::uint8_t*>(answer);
}

void fontBytesRelease(TrueTypeGlyphState* g, FontDataRequest* r)
{
    // A release without a matching successful fetch would take the count below 0 and is fatal.
    if (--g->outstanding < 0)
        CantHappenForExport(kFatalGlyphReleaseRefused);
    // The reference is found by its data address, so the engine must hand back the pointer it was
    // given. Bytes inside a string, or the fixed empty program, match no slot and need nothing
    // more.
    for (FontDataRef*& ref : g->refs)
        if (ref && ref->data == r->data) {
            fontDataRelease(ref);
            ref = nullptr;
            return;
        }
}

} // namespace

// The engine's single entry for font bytes, with the glyph state as client data. A fetch answers
// the bytes or null, a release answers null, and a null argument or another kind is a fatal
// internal fault.
void* trueTypeFontDataFetch(int kind, void* request, void* clientData)
{
    auto* g = static_cast<TrueTypeGlyphState*>(clientData);
    auto* r = static_cast<FontDataRequest*>(request);
    if (!g || !r)
        CantHappenForExport(kFatalGlyphReleaseRefused);
    if (kind == kFetchFontBytes)
        return fontBytes(g, r);
    if (kind == kFetchFontBytesRelease) {
        fontBytesRelease(g, r);
        return nullptr;
    }
    CantHappenForExport(kFatalGlyphReleaseRefused);
}

void trueTypeFontTypesRegister(ScalerInterface* engine)
{
    familyProcs = ScalerClientProcs{};
    fontClientProcsFill(&familyProcs);
    // Set after the common procedures are filled in, so that the family's own fetch is the one
    // that stays.
    familyProcs.fetchGlyphData = trueTypeFontDataFetch;
    static const std::int32_t kTypes[] = {42, 11};
    // Type 42 and type 11 (the CIDFont with TrueType outlines) differ only in their definefont
    // check and in how a show glyph becomes a glyph index. Instance, fetch and release are shared,
    // so a change to those affects both.
    for (std::int32_t type : kTypes) {
        FontTypeHandler* h = fontTypeRegister(type);
        h->definefontCheck = type == 42 ? trueTypeFontCheck : cidType2FontCheck;
        h->glyphProcedure = type == 42 ? trueTypeGlyphPrepare : cidType2GlyphPrepare;
        h->fontDataCreate = trueTypeInstanceCreate;
        h->fontDataDestroy = trueTypeInstanceRelease;
        h->instanceSetup = trueTypeInstanceOption;
        h->glyphDataFetch = trueTypeGlyphDataFetch;
        h->glyphDataRelease = trueTypeGlyphStateRelease;
        h->scalerInterface = engine;
        h->clientProcs = &familyProcs;
        h->emSize = 1.0f;
        // The handler gives the size of the whole TrueType state, not just the common head,
        // because the functions above cast a GlyphState pointer to the larger type.
        h->glyphStateSize = sizeof(TrueTypeGlyphState);
    }
    // Type 42 font files load with their sfnts data left in the file.
    type42KindRegister();
}
