// Type 1 fonts on the Type 1 engine.
#include "interp/fonts/type1Font.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/fontTables.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphBuild.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/show.h"
#include "interp/graphics/gstate.h"

namespace {

// The starting state of the charstring cipher, shared by charstringDecrypt and decryptToEnd. Both
// reload it for a new charstring, so charstrings can be decrypted in any order.
constexpr std::uint16_t kCharstringKey = 4330;

// One table of engine callbacks for all the font types registered below; their handlers keep its
// address, so it has to stay at namespace scope.
ScalerClientProcs familyProcs{};
// The starting blocks of a glyph state's three scratch buffers, allocated once at registration and
// lent to every glyph state. A buffer that grows moves to a block of its own, and these blocks are
// not freed with the glyph.
std::uint8_t* scratchDefaults[3] = {};

// ---- dictionary reading ----------------------------------------------------------------

PSObject key(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    // The executable attribute is cleared so that the key is a literal name, as a dictionary key
    // written /Name would be.
    n.attr &= ~kAttrExecutable;
    return n;
}

// False both for a missing entry and for something that is no dictionary, so callers can probe
// without checking the type first. On false the callers treat the output as unset.
bool lookup(const PSObject& dict, const char* text, PSObject* out)
{
    return objectType(dict) == kTypeDictionary && dictGetNoCheck(dict, key(text), out);
}

bool isArray(const PSObject& o) { return objectType(o) == kTypeArray || objectType(o) == kTypePackedArray; }

PSObject element(const PSObject& array, std::uint32_t i)
{
    PSObject e;
    arrayGetNoAccessCheck(array, i, &e);
    return e;
}

// An empty string answers null instead of translating its value to an address. Callers therefore
// test the length before they add an offset or copy.
const std::uint8_t* stringBytes(const PSObject& s)
{
    return objectLength(s) ? static_cast<const std::uint8_t*>(arenaPtr(s.value)) : nullptr;
}

// An optional number (16.16), or the default.
Fixed numberOr(const PSObject& dict, const char* text, Fixed fallback)
{
    PSObject v;
    return lookup(dict, text, &v) ? numberToFixed(v) : fallback;
}

// An optional array of numbers: its count (invalidfont past max or for
// another type).
int numbersRead(const PSObject& dict, const char* text, Fixed* out, std::uint32_t max, bool* present = nullptr)
{
    PSObject a;
    // Cleared before the lookup and set again once an array is found, so a caller can tell an
    // absent entry from an empty array; the count is 0 for both.
    if (present)
        *present = false;
    if (!lookup(dict, text, &a))
        return 0;
    if (!isArray(a))
        raiseInvalidFont();
    if (present)
        *present = true;
    std::uint32_t n = objectLength(a);
    // Checked before the copy, because out is a fixed array of max entries in the caller.
    if (n > max)
        raiseInvalidFont();
    for (std::uint32_t i = 0; i < n; ++i)
        out[i] = numberToFixed(element(a, i));
    return int(n);
}

// ---- charstring decryption -------------------------------------------------------

ScratchBuffer* scratchOf(Type1GlyphState* g, int i) { return &g->scratch[i]; }

// Leaves the buffer with room for at least size bytes but does not keep its old contents, so
// callers must decrypt again after it. A size up to kType1ScratchDefault goes back to the default
// block; a larger one gets a heap block of exactly that size.
void scratchResize(ScratchBuffer* b, std::uint32_t size)
{
    if (size > kType1ScratchMax)
        raiseLimitCheck();
    // The old heap block is given back and the default restored before the new allocation. If that
    // allocation fails, the buffer still describes a valid block and glyphDataRelease has nothing
    // stale to free.
    if (b->data != b->defaultBlock) {
        memFree(b->data);
        b->data = b->defaultBlock;
        b->size = kType1ScratchDefault;
    }
    if (size > std::uint32_t(kType1ScratchDefault)) {
        auto* block = static_cast<std::uint8_t*>(memAlloc(size));
        if (!block)
            raiseLimitCheck();
        b->data = block;
        b->size = size;
    }
}

// Decrypts up to the charstring's end (return, endchar or seac) for fonts
// whose charstrings have no reliable lengths: 0 when it all fit the
// buffer, else the size needed.
std::uint32_t decryptToEnd(const std::uint8_t* source, std::uint32_t available, std::uint8_t* out,
                           std::uint32_t room, std::int32_t lenIV, std::uint32_t* produced)
{
    // There must be at least one byte after the lenIV leading bytes. The test for a negative lenIV
    // comes first because the cast would turn it into a huge number.
    if (lenIV < 0 || std::uint32_t(lenIV) >= available)
        raiseInvalidFont();
    std::uint16_t r = kCharstringKey;
    std::uint32_t i = 0, made = 0;
    // Decrypts one byte and advances the key. The key is fed from the cipher byte c, not the plain
    // one, so the bytes have to be taken in order from the start, skipped ones included.
    auto next = [&](std::uint8_t* plain) {
        if (i >= available)
            return false;
        std::uint8_t c = source[i++];
        *plain = std::uint8_t(c ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        return true;
    };
    std::uint8_t p;
    // The leading lenIV bytes are run through the cipher only to bring the key to the right state;
    // their plain values are dropped.
    for (std::int32_t k = 0; k < lenIV; ++k)
        next(&p);
    // Five bytes of the buffer are held back and never written here. The size asked for at the end
    // adds the same 5, so a second pass in a buffer of that size has room for all the output.
    std::uint32_t keep = room > 5 ? room - 5 : 0;
    // Counting goes on past the end of the room while storing stops. One pass that does not fit
    // therefore still finds the full length, and the caller needs to grow the buffer once.
    auto emit = [&](std::uint8_t b) {
        if (made < keep)
            out[made] = b;
        ++made;
    };
    int extra = 0;
    bool escape = false, stop = false;
    while (!stop && next(&p)) {
        emit(p);
        // These bytes belong to the number or escape before them and must not be read as
        // operators. In the bytes 247 14 the 14 is the second half of a number, not the endchar
        // that would end the program.
        if (extra) {
            --extra;
            if (escape) {
                escape = false;
                stop = p == 6; // seac
            }
            continue;
        }
        // The lead byte tells how many bytes follow: 12 starts a two-byte operator, 247 to 254 a
        // two-byte number, and 255 a number with four more bytes. 11 is return and 14 is endchar;
        // both end the charstring and are kept in the output.
        if (p == 12) {
            extra = 1;
            escape = true;
        } else if (p >= 247 && p <= 254) {
            extra = 1;
        } else if (p == 255) {
            extra = 4;
        } else if (p == 11 || p == 14) {
            stop = true;
        }
    }
    *produced = made;
    if (made <= keep)
        return 0;
    // For example, with room 100 the first 95 bytes are kept. A program of 120 bytes answers 125,
    // and the second pass in a 125-byte buffer keeps all 120.
    std::uint64_t needed = std::uint64_t(made) + 5;
    if (needed >= 65536)
        raiseInvalidFont();
    return std::uint32_t(needed);
}

// The plain charstring in the scratch buffer; its length.
std::uint32_t decryptInto(const std::uint8_t* cs, std::uint32_t length, ScratchBuffer* b, const Type1FontInstance* f)
{
    // Here length is only the number of bytes available, which may run on into later charstrings;
    // the scan finds the real end. In the other case length is exact and the whole range is
    // decrypted.
    if (f->decryptToEnd) {
        std::uint32_t made = 0;
        std::uint32_t need = decryptToEnd(cs, length, b->data, b->size, f->lenIV, &made);
        if (need) {
            scratchResize(b, need);
            // The second pass repeats the first from the start, as resizing dropped the partial
            // output. It reads the same bytes into a buffer sized from the first count, so needing
            // still more room would be an internal error.
            if (decryptToEnd(cs, length, b->data, b->size, f->lenIV, &made))
                CantHappenForExport(kFatalScratchBuffer);
        }
        return made;
    }
    // The buffer is sized by the encrypted length, which is never less than the plain length.
    if (b->size < length)
        scratchResize(b, length);
    return charstringDecrypt(cs, length, b->data, f->lenIV);
}

// ---- the font instance ---------------------------------------------------------------

// Zones from pairs (a, b) as {top b, bottom a}; the second array's zones
// are bottom zones.
void zonesBuild(const PSObject& dict, const char* first, const char* second, Fixed zones[][2],
                std::uint16_t* count, std::uint32_t* mask)
{
    Fixed a[14], b[10];
    int na = numbersRead(dict, first, a, 14);
    int nb = numbersRead(dict, second, b, 10);
    // An odd count leaves a zone with one edge, which is refused instead of being dropped.
    if (na % 2 || nb % 2)
        raiseInvalidFont();
    int z = 0;
    // The font lists the lower edge first and the engine takes the upper one first, so the pair
    // -15 0 is stored as {0, -15}.
    for (int i = 0; i < na; i += 2, ++z) {
        zones[z][0] = a[i + 1];
        zones[z][1] = a[i];
    }
    *mask = 0;
    if (nb)
        *mask = 1;
    // The second array's zones are numbered on from the first's, and the mask has one bit per zone
    // index. With four numbers in the first array they take zones 0 and 1, so the first pair here
    // becomes zone 2 and sets bit 2.
    for (int i = 0; i < nb; i += 2, ++z) {
        zones[z][0] = b[i + 1];
        zones[z][1] = b[i];
        *mask |= 1u << z;
    }
    *count = std::uint16_t(z);
}

// The snap table of one axis from the standard width and the snap widths.
void stemSnapBuild(const PSObject& priv, const char* standardKey, const char* snapKey, Fixed reference,
                   Fixed* table, std::uint16_t* count, Fixed* dominant)
{
    Fixed standard[2];
    bool standardPresent = false;
    int ns = numbersRead(priv, standardKey, standard, 2, &standardPresent);
    // An absent standard width is allowed, but an array that is there and empty is an error; the
    // count alone could not tell the two apart.
    if (standardPresent && ns == 0)
        raiseInvalidFont();
    Fixed snaps[kType1StemSnapMax];
    int nv = numbersRead(priv, snapKey, snaps, kType1StemSnapMax);
    // The dominant width is the font's standard width when it has one. The reference width stands
    // in only when the font gives neither a standard width nor snap widths; with snap widths alone
    // the dominant width stays 0.
    Fixed d = ns ? standard[0] : (nv == 0 && reference >= 1 ? reference : 0);
    // The snap widths make the table when there are any; otherwise the standard widths, at most
    // two, take their place.
    const Fixed* values = nv ? snaps : standard;
    int n = nv ? nv : ns;
    if (n == 0) {
        table[0] = d;
        *count = d > 0 ? 1 : 0;
        *dominant = d;
        return;
    }
    for (int i = 0; i < n; ++i) {
        // Widths must not decrease, though equal neighbours pass. The search below takes the last
        // entry not above d and relies on this order.
        if (i + 1 < n && values[i] > values[i + 1])
            raiseInvalidFont();
        table[i] = values[i];
    }
    *count = std::uint16_t(n);
    // Moves a dominant width onto a table entry, so that the two agree. A width of 0 means there
    // is none and is left alone.
    if (d != 0) {
        int t = 0;
        for (int i = 0; i < n; ++i)
            if (table[i] <= d)
                t = i;
        if (table[t] == d || t == 0) {
            d = table[t] == d ? d : table[0];
        } else if (t + 1 < n) {
            // Between two entries the nearer wins and a tie goes to the upper one. With the table
            // 60, 70, 90 and d = 82, t is 1, the distances are 12 and 8, and d becomes 90; d = 75
            // becomes 70. The differences are taken in 64 bits so that extreme values cannot
            // overflow.
            std::int64_t below = std::int64_t(d) - table[t], above = std::int64_t(table[t + 1]) - d;
            d = above <= below ? table[t + 1] : table[t];
        } else {
            d = table[t];
        }
    }
    *dominant = d;
}

// The 16th element of the reference stems, when it lies in 10 to 300.
Fixed referenceStemWidth(const PSObject& priv)
{
    PSObject a;
    if (!lookup(priv, "ReferenceStems", &a) || !isArray(a) || objectLength(a) <= 15)
        return 0;
    Fixed v = numberToFixed(element(a, 15));
    return v >= 10 * kFixedOne && v <= 300 * kFixedOne ? v : 0;
}

// A big-endian number of n bytes (0 to 4; 0 bytes read as 0).
std::uint32_t bigEndian(const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// Copies bytes [offset, offset + length) of a font's glyph-data source.
void glyphDataRead(const PSObject& font, const PSObject& source, std::uint64_t offset, std::uint64_t length,
                   std::uint8_t* out)
{
    // An empty range returns before glyphDataRange is asked, so neither the source nor the offset
    // is checked for it.
    if (length == 0)
        return;
    // The sums were made in 64 bits by the callers; they are checked here before the casts below
    // could cut them down to a wrong but plausible range.
    if (length > 0xFFFFFFFFu || offset > 0xFFFFFFFFu)
        raiseInvalidFont();
    FontDataRef* ref = glyphDataRange(font, source, std::uint32_t(offset), std::uint32_t(length));
    std::memcpy(out, ref->data, std::size_t(length));
    fontDataRelease(ref);
}

// The instance's subroutine block: the offset table of count + 1 words,
// then room for total bytes of subroutines.  Answers where they go.
std::uint8_t* subrBlockTake(Type1FontInstance* f, std::uint32_t count, std::uint64_t total)
{
    // One more word than there are subroutines, so that subroutine i runs from entry i to entry i
    // + 1, the last one included. For 3 subroutines the table takes 16 bytes and the data starts
    // at byte 16.
    std::uint64_t tableBytes = (std::uint64_t(count) + 1) * 4;
    // Computed in 64 bits and bounded before the cast to the allocator's 32-bit size; a sum that
    // wrapped would give a block smaller than what is written to it.
    if (total + tableBytes > 0x7FFFFFFF)
        raiseLimitCheck();
    void* block = memAlloc(std::uint32_t(total + tableBytes));
    if (!block)
        raiseLimitCheck();
    // The block is handed to the instance at once, so if loading a subroutine fails later,
    // instanceFree still finds it and frees it.
    f->subrBlock = block;
    f->subrOffsets = static_cast<std::uint32_t*>(block);
    f->subrData = static_cast<std::uint8_t*>(block) + tableBytes;
    return static_cast<std::uint8_t*>(block) + tableBytes;
}

// The last offset and the counts, once every subroutine is in the block.
void subrBlockFinish(Type1FontInstance* f, std::uint32_t count, std::uint32_t end)
{
    // The instance sees the table as const; it is written only while the subroutines are being
    // loaded. The closing entry gives the last subroutine its end, and the count is set both for
    // the glyph requests and for the engine.
    const_cast<std::uint32_t*>(f->subrOffsets)[count] = end;
    f->subrDataLength = end;
    f->subrCount = std::uint16_t(count);
    f->engine.subrCount = std::uint16_t(count);
}

// Subroutines from a CIDFont's subroutine map: SubrCount + 1 offsets of
// SDBytes bytes at SubrMapOffset in GlyphData.
void subrMapLoad(Type1FontInstance* f)
{
    PSObject mapOffset, sdBytes, count, glyphData;
    bool a = lookup(f->privateDict, "SubrMapOffset", &mapOffset), b = lookup(f->privateDict, "SDBytes", &sdBytes),
         c = lookup(f->privateDict, "SubrCount", &count);
    // The three entries go together: none of them means a font without subroutines, while one or
    // two are an error.
    if (!a && !b && !c)
        return;
    if (!a || !b || !c || objectType(mapOffset) != kTypeInteger || objectType(sdBytes) != kTypeInteger ||
        objectType(count) != kTypeInteger)
        raiseInvalidFont();
    std::int32_t n = objectInt(count), width = objectInt(sdBytes), at = objectInt(mapOffset);
    if (n < 0 || n > kType1SubrsMax || width < 0 || width > 4 || at < 0)
        raiseInvalidFont();
    if (!lookup(f->font, "GlyphData", &glyphData))
        raiseInvalidFont();
    // With SubrCount 3 and SDBytes 2 this is 4 offsets of 2 bytes, 8 bytes in all. A width of 0
    // gives an empty map whose offsets all read as 0, so no subroutine has any bytes.
    std::uint64_t mapLength = (std::uint64_t(n) + 1) * std::uint64_t(width);
    std::vector<std::uint8_t> map(static_cast<std::size_t>(mapLength));
    glyphDataRead(f->font, glyphData, std::uint64_t(at), mapLength, map.data());
    std::vector<std::uint32_t> starts(std::size_t(n) + 1);
    for (std::int32_t i = 0; i <= n; ++i)
        starts[std::size_t(i)] = bigEndian(map.data() + std::size_t(i) * std::size_t(width), std::uint32_t(width));
    // Every subroutine ends where the next begins: the offsets must not
    // fall back.
    std::uint64_t total = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        if (starts[std::size_t(i) + 1] < starts[std::size_t(i)])
            raiseInvalidFont();
        // The total counts encrypted lengths, because the loop below reads a subroutine's
        // encrypted bytes straight into the block before decrypting them there.
        total += starts[std::size_t(i) + 1] - starts[std::size_t(i)];
    }
    std::uint8_t* data = subrBlockTake(f, std::uint32_t(n), total);
    auto* offsets = const_cast<std::uint32_t*>(f->subrOffsets);
    std::uint32_t out = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        // Set before the length test, so a skipped subroutine still has an entry. Its start equals
        // the next one's, which makes it empty and keeps the numbering of those after it.
        offsets[i] = out;
        std::uint32_t length = starts[std::size_t(i) + 1] - starts[std::size_t(i)];
        if (f->lenIV >= 0 && length <= std::uint32_t(f->lenIV))
            continue; // no subroutine
        glyphDataRead(f->font, glyphData, starts[std::size_t(i)], length, data + out);
        // Decrypted in place, and out moves on by the plain length alone. The next read overwrites
        // the few bytes left behind, so the subroutines end up packed with no gaps.
        out += charstringDecrypt(data + out, length, data + out, f->lenIV);
    }
    subrBlockFinish(f, std::uint32_t(n), out);
}

// Every subroutine decrypted into one block after its offset table.
void subrsLoad(Type1FontInstance* f)
{
    PSObject subrs;
    if (!lookup(f->privateDict, "Subrs", &subrs)) {
        // A Subrs array takes precedence; the map in the glyph data is tried when the Private
        // dictionary has no such array.
        subrMapLoad(f);
        return;
    }
    if (!isArray(subrs))
        raiseInvalidFont();
    std::uint32_t count = objectLength(subrs);
    if (count > std::uint32_t(kType1SubrsMax))
        raiseInvalidFont();
    // This first pass checks the types and adds up the plain lengths, so that one block can be
    // taken at its final size. It must count by the same rules as the copying loop below, or that
    // loop would write past the block.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        PSObject s = element(subrs, i);
        if (objectType(s) == kTypeNull)
            continue;
        if (objectType(s) != kTypeString)
            raiseInvalidFont();
        std::uint32_t n = objectLength(s);
        if (f->lenIV < 0)
            total += n;
        else if (n > std::uint32_t(f->lenIV))
            total += n - std::uint32_t(f->lenIV);
    }
    std::uint8_t* data = subrBlockTake(f, count, total);
    auto* offsets = const_cast<std::uint32_t*>(f->subrOffsets);
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Null entries and strings no longer than lenIV get a start but no bytes. The array index
        // is the subroutine's number, so no element may be left out of the table.
        offsets[i] = at;
        PSObject s = element(subrs, i);
        if (objectType(s) != kTypeString)
            continue;
        std::uint32_t n = objectLength(s);
        if (f->lenIV < 0) {
            if (n)
                std::memcpy(data + at, stringBytes(s), n);
            at += n;
        } else if (n > std::uint32_t(f->lenIV)) {
            at += charstringDecrypt(stringBytes(s), n, data + at, f->lenIV);
        }
    }
    subrBlockFinish(f, count, at);
}

// Rereads the weights from the font dictionary. It runs when the instance is made and again from
// setWeightVectorOp; a font without the entry gets a count of 0.
void weightsRead(Type1FontInstance* f)
{
    f->weightCount = std::uint16_t(numbersRead(f->font, "WeightVector", f->weights, kType1WeightsMax));
}

// The instance's values from the font and its Private dictionary.
void instanceRead(FontTypeHandler* handler, Type1FontInstance* f, FontDesc* desc, std::uint32_t index)
{
    Type1EngineData& e = f->engine;
    PSObject font = f->font, v;
    // The matrix comes from the font's own record, not from its dictionary, so a font without a
    // record cannot be used.
    FontHashRecord* record = fontRecordOf(font);
    if (!record)
        raiseInvalidFont();
    Matrix m = record->fontMatrix;
    bool paintTypePresent = lookup(font, "PaintType", &v);
    // The font's own PaintType wins; without one it is read further down from the current
    // dictionary, which for a CIDFont is the chosen FDArray element. The values 1 and 3 pass the
    // definefont checks but are refused here.
    if (paintTypePresent) {
        if (objectType(v) != kTypeInteger || (objectInt(v) != 0 && objectInt(v) != 2))
            raiseInvalidFont();
        e.paintType = std::uint16_t(objectInt(v));
    }
    e.strokeWidth = numberOr(font, "StrokeWidth", 0);
    Fixed box[4];
    PSObject bbox;
    if (!dictGetNoCheck(font, fontName(kFnFontBBox), &bbox) || !isArray(bbox) || objectLength(bbox) != 4)
        raiseInvalidFont();
    for (std::uint32_t i = 0; i < 4; ++i)
        box[i] = numberToFixed(element(bbox, i));
    fontDescMetricsFlags(font, desc);
    PSObject current = font;
    // For a CIDFont, index picks the element of FDArray, whose matrix applies before the font's
    // own. In other fonts current stays the font itself and index is not used.
    if (dictGetNoCheck(font, fontName(kFnCIDFontType), &v)) {
        PSObject fdArray;
        if (!dictGetNoCheck(font, fontName(kFnFDArray), &fdArray) || !isArray(fdArray) ||
            index >= objectLength(fdArray))
            raiseInvalidFont();
        current = element(fdArray, index);
        if (objectType(current) != kTypeDictionary)
            raiseInvalidFont();
        Matrix fd;
        readFontMatrix(current, &fd);
        // An exact identity is skipped, so the font's matrix then goes through without another
        // round of float arithmetic.
        if (!(fd.a == 1 && fd.b == 0 && fd.c == 0 && fd.d == 1 && fd.tx == 0 && fd.ty == 0)) {
            Matrix both;
            matrixConcat(fd, m, &both);
            m = both;
        }
    }
    // The engine takes the matrix as fractions, so all four entries must lie strictly between -1
    // and 1. If one does not, the whole matrix is replaced, not just that entry: with an em of
    // 1000 it becomes 0.001 on the diagonal and 0 elsewhere.
    const float entries[4] = {m.a, m.b, m.c, m.d};
    bool fits = true;
    for (float x : entries)
        fits = fits && x > -1.0f && x < 1.0f;
    float em = handler && handler->emSize > 0 ? handler->emSize : 1000.0f;
    for (int i = 0; i < 4; ++i)
        e.matrix[i] = fits ? pflttofrac(entries[i]) : (i == 0 || i == 3 ? pflttofrac(1.0f / em) : 0);
    if (!paintTypePresent) {
        if (!lookup(current, "PaintType", &v) || objectType(v) != kTypeInteger ||
            (objectInt(v) != 0 && objectInt(v) != 2))
            raiseInvalidFont();
        e.paintType = std::uint16_t(objectInt(v));
    }
    if (e.paintType == 2) {
        desc->flags |= kFontDescStroked;
        desc->strokeWidth = e.strokeWidth;
    }
    for (int i = 0; i < 4; ++i)
        e.fontBBox[i] = box[i];
    weightsRead(f);

    const PSObject& priv = f->privateDict;
    if (objectType(priv) != kTypeDictionary)
        raiseInvalidFont();
    if (lookup(priv, "UniqueID", &v)) {
        if (objectType(v) != kTypeInteger)
            raiseInvalidFont();
        e.uniqueId = objectInt(v);
    }
    f->lenIV = 4;
    if (lookup(priv, "lenIV", &v)) {
        if (objectType(v) != kTypeInteger)
            raiseInvalidFont();
        std::int32_t n = objectInt(v);
        // Anything below -1 becomes -1, the value for charstrings that are not encrypted, and
        // large values are held to what the 16-bit field can store.
        f->lenIV = std::int16_t(n < -1 ? -1 : n > 32767 ? 32767 : n);
    }
    // The packed types get a charstring's length from the distance to the next offset. When the
    // offsets do not rise throughout, that length can take in other charstrings, so the end is
    // found by decrypting up to it. Charstrings without encryption keep the length from the table.
    if ((f->fontType == 5 || f->fontType == 6) && f->lenIV >= 0 && !packedOffsetsIncreasing(font, f->fontType))
        f->decryptToEnd = true;
    if (lookup(priv, "ForceBold", &v)) {
        if (objectType(v) != kTypeBoolean)
            raiseInvalidFont();
        if (objectBool(v))
            e.flags |= kType1ForceBold;
    }
    // This has to come after lenIV is read, since both the size and the decryption of the
    // subroutines depend on it.
    subrsLoad(f);
    bool rndStemUp = lookup(priv, "RndStemUp", &v);
    if (rndStemUp)
        e.languageGroup = 1;
    f->otherSubrs = NullObject;
    if (lookup(priv, "OtherSubrs", &v)) {
        if (!isArray(v))
            raiseInvalidFont();
        f->otherSubrs = v;
    }
    if (lookup(priv, "AccentEncoding", &v)) {
        if (objectType(v) != kTypeArray)
            raiseInvalidFont();
        // The Private dictionary's own array comes first, then StandardEncoding from systemdict.
        // If neither is there the null object stays, and type1AccentFetch raises invalidfont for
        // an accented glyph instead of failing here.
        f->accentEncoding = v;
    } else if (!dictGetNoCheck(vm.sharedRoot->systemdict, key("StandardEncoding"), &f->accentEncoding)) {
        f->accentEncoding = NullObject;
    }
    if (lookup(priv, "lenBuildCharArray", &v)) {
        if (objectType(v) != kTypeInteger)
            raiseInvalidFont();
        std::int32_t n = objectInt(v);
        e.privateInts[1] = std::int16_t(n < 0 ? 0 : n > 32767 ? 32767 : n);
    }
    if (lookup(priv, "SubrNumberOffset", &v)) {
        if (objectType(v) != kTypeInteger)
            raiseInvalidFont();
        std::int32_t n = objectInt(v);
        e.privateInts[0] = std::int16_t(n < -32768 ? -32768 : n > 32767 ? 32767 : n);
    }
    e.extraPrivate = numberOr(priv, "RandomSeed", 0);
    if (lookup(priv, "LanguageGroup", &v)) {
        // RndStemUp has already set the group to 1, so a LanguageGroup beside it must say the
        // same. Integers other than 0 and 1 are accepted but leave the group as it was.
        if (objectType(v) != kTypeInteger || (rndStemUp && objectInt(v) != 1))
            raiseInvalidFont();
        if (objectInt(v) == 0 || objectInt(v) == 1)
            e.languageGroup = std::uint16_t(objectInt(v));
    }
    // The fallback is in 16.16 like the value read: 3932 / 65536 is about 0.06. The BlueScale
    // fallback below works the same way, 2597 / 65536 being about 0.0396.
    e.expansionFactor = numberOr(priv, "ExpansionFactor", 3932);
    zonesBuild(priv, "BlueValues", "OtherBlues", e.blues, &e.blueCount, &e.blueBottomMask);
    zonesBuild(priv, "FamilyBlues", "FamilyOtherBlues", e.family, &e.familyCount, &e.familyBottomMask);
    e.blueScale = numberOr(priv, "BlueScale", 2597);
    e.blueFuzz = numberOr(priv, "BlueFuzz", kFixedOne);
    e.blueShift = numberOr(priv, "BlueShift", 7 * kFixedOne);
    Fixed reference = referenceStemWidth(priv);
    stemSnapBuild(priv, "StdHW", "StemSnapH", reference, e.stemSnapH, &e.stemSnapHCount, &e.stdHW);
    stemSnapBuild(priv, "StdVW", "StemSnapV", reference, e.stemSnapV, &e.stemSnapVCount, &e.stdVW);
}

// Also used for an instance whose reading failed half way, so the subroutine block may not be
// there yet.
void instanceFree(Type1FontInstance* f)
{
    if (f->subrBlock)
        memFree(f->subrBlock);
    memFree(f);
}

// ---- glyphs --------------------------------------------------------------------------------

Type1GlyphState* glyphOf(void* g) { return static_cast<Type1GlyphState*>(g); }

// The instance data hangs on the font description, so glyph states made from the same description
// share one set of subroutines and weights.
Type1FontInstance* fontOf(const GlyphState* g)
{
    return static_cast<Type1FontInstance*>(g->inst->desc->fontData);
}

// Lends the instance's subroutine block to the engine's request without copying it, so the
// instance has to outlive the request.
void requestFill(Type1GlyphState* g, const Type1FontInstance* f)
{
    CharStringDescriptor& d = g->request;
    d.subrData = f->subrData;
    d.subrDataLength = f->subrDataLength;
    d.subrOffsets = f->subrOffsets;
    d.subrCount = f->subrCount;
}

// Gets the request ready for the engine: it sends changed weights, puts the plain charstring in
// scratch buffer 0, and adds the subroutines. Buffers 1 and 2 are left for accents.
void glyphDataFetch(FontTypeHandler* handler, GlyphState* head)
{
    Type1GlyphState* g = glyphOf(head);
    Type1FontInstance* f = fontOf(head);
    // The two counters differ once the weights have been replaced since they were last sent. They
    // are then made equal even if the count is 0, so an unchanged font does not send its weights
    // again for each glyph.
    if (f->weightChanges != f->weightsSent) {
        if (f->weightCount)
            handler->scalerInterface->setWeights(f->weights, f->weightCount, head->inst->engineInstance);
        f->weightsSent = f->weightChanges;
    }
    CharStringDescriptor& d = g->request;
    if (f->lenIV >= 0) {
        d.length = decryptInto(g->charstring, g->charstringLength, scratchOf(g, 0), f);
        // The pointer is taken after decryptInto, which may have moved the buffer to a larger
        // block.
        d.charstring = scratchOf(g, 0)->data;
    } else {
        d.charstring = g->charstring;
        d.length = g->charstringLength;
    }
    requestFill(g, f);
}

// Frees what the glyph's buffers grew to and puts the default blocks back. Because the buffers are
// reset, calling it twice does no harm, and type1GlyphStateStart calls it itself after rendering,
// whether that worked or not.
void glyphDataRelease(FontTypeHandler*, GlyphState* head)
{
    Type1GlyphState* g = glyphOf(head);
    for (ScratchBuffer& b : g->scratch)
        if (b.data != b.defaultBlock) {
            memFree(b.data);
            b.data = b.defaultBlock;
            b.size = kType1ScratchDefault;
        }
    // -1 marks a free accent slot. The codes must be cleared together with the buffers, or a later
    // fetch would answer an accent whose bytes are gone.
    g->accentCodes[0] = g->accentCodes[1] = -1;
}

void instanceOption(FontTypeHandler*, FontInst*, GlyphState*) {}

// FontType 1 in a show: the glyph's program (by its name, else .notdef's):
// a charstring, in VM or in the font file, built through glyph production,
// or a procedure run as the glyph's procedure.
void type1GlyphPrepare(void* record)
{
    auto* glyph = static_cast<ShowGlyph*>(record);
    if (!glyph->font || !glyph->instance)
        CantHappenForExport(kFatalShowMissing);
    const PSObject& font = glyph->font->key.origFont;
    PSObject priv, charStrings, cs;
    if (!dictGetNoCheck(font, fontName(kFnPrivate), &priv) || objectType(priv) != kTypeDictionary ||
        !dictGetNoCheck(font, fontName(kFnCharStrings), &charStrings) || objectType(charStrings) != kTypeDictionary)
        raiseInvalidFont();
    ShowGlyph used;
    glyphProcedureLookup(glyph, &cs, &used);
    if (isArray(cs) && objectExecutable(cs)) {
        glyphProcedureRun(&used, cs);
        return;
    }
    // type1GlyphShow takes over the data reference made here and releases it. The index is 0
    // because a Type 1 font has a single Private dictionary.
    type1GlyphShow(glyph, priv, 0, type1CharStringData(font, cs));
}

// Definefont checks of the packed and CID-keyed font types: their own
// entries on top of the Type 1 ones.
void packedType1FontCheck(FontTypeHandler* handler, const PSObject& font)
{
    // The Type 1 checks run first with this handler; since its type is not 1, an integer .notdef
    // is taken as an index into CharOffsets and needs no font-file record.
    type1FontCheck(handler, font);
    PSObject v;
    if (!lookup(font, "CharOffsets", &v) || objectType(v) != kTypeString)
        raiseInvalidFont();
    if (!lookup(font, "CharData", &v) || objectType(v) != kTypeString)
        raiseInvalidFont();
    if (lookup(font, "CharData2", &v) && objectType(v) != kTypeString)
        raiseInvalidFont();
}

void cidType0FontCheck(FontTypeHandler*, const PSObject& font)
{
    cidFontCheck(font);
    PSObject v;
    for (const char* k : {"CIDMapOffset", "CIDCount"})
        if (!lookup(font, k, &v) || objectType(v) != kTypeInteger)
            raiseTypeCheck();
    for (const char* k : {"FDBytes", "GDBytes"}) {
        if (!lookup(font, k, &v) || objectType(v) != kTypeInteger)
            raiseTypeCheck();
        // Widths of 0 to 4 bytes are what bigEndian can hold in 32 bits. The later readers also
        // count on two map entries fitting in 16 bytes.
        if (objectInt(v) < 0 || objectInt(v) > 4)
            raiseRangeCheck();
    }
    if (!lookup(font, "GlyphData", &v))
        raiseInvalidFont();
    if (lookup(font, "PaintType", &v) && objectType(v) != kTypeInteger)
        raiseTypeCheck();
    PSObject fdArray;
    if (!dictGetNoCheck(font, fontName(kFnFDArray), &fdArray) || !isArray(fdArray))
        raiseTypeCheck();
    // All the font dictionaries are checked now, though a glyph uses just one, so a bad one is
    // reported at definefont and not in the middle of a show.
    for (std::uint32_t i = 0; i < objectLength(fdArray); ++i) {
        PSObject fd = element(fdArray, i), p;
        if (objectType(fd) != kTypeDictionary)
            raiseTypeCheck();
        if (!lookup(fd, "PaintType", &p) || objectType(p) != kTypeInteger)
            raiseTypeCheck();
        if (objectInt(p) < 0 || objectInt(p) > 3)
            raiseRangeCheck();
        if (!dictGetNoCheck(fd, fontName(kFnPrivate), &p) || objectType(p) != kTypeDictionary)
            raiseTypeCheck();
        if (!dictGetNoCheck(fd, fontName(kFnFontMatrix), &p) || !isArray(p))
            raiseTypeCheck();
    }
    if (lookup(font, "GlyphDirectory", &v) && objectType(v) != kTypeDictionary && !isArray(v))
        raiseTypeCheck();
}

// A number for the operand stack: an integer when it is whole.
PSObject numberObject(Fixed v)
{
    // In 16.16 the low half is the fraction: 0x00030000 becomes the integer 3 and 0x00018000 the
    // real 1.5. Procedures that need an integer operand, such as an index, would fail on a real.
    if ((v & 0xFFFF) == 0)
        return makeInteger(v >> 16);
    return makeReal(float(v) / 65536.0f);
}

// Pops down to the mark and the mark (also after a failed run).
void clearToMark()
{
    // The count does not include the mark, so the loop runs once more than it to take the mark
    // too. A negative count means there is no mark, and then the stack is left as it is.
    std::int32_t above = stackCountToMark(operandStack);
    if (above < 0)
        return;
    for (std::int32_t i = 0; i <= above; ++i)
        stackDropObject(operandStack);
}

// Bytes of glyph data left in the font file (the byte count the scanner
// stored in place of the data): read through the font's record, in
// pieces when the range is longer than one read.
FontDataRef* fileGlyphDataRange(const PSObject& font, std::int32_t total, std::uint32_t offset, std::uint32_t length)
{
    PSObject record;
    // The sum is made in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass as
    // inside the data.
    if (total < 0 || std::uint64_t(offset) + length > std::uint64_t(total) ||
        !dictGetNoCheck(font, fontName(kFnFontFileRecord), &record))
        raiseInvalidFont();
    if (length == 0)
        return fontDataRefMake(0, nullptr);
    if (length <= kFontDataReadMax)
        return fontDataGet(record, offset, length);
    // Made without source bytes, the reference has storage of its own, which is filled below
    // through the const_cast. The shorter ranges above skip this copy.
    FontDataRef* ref = fontDataRefMake(length, nullptr);
    auto* out = const_cast<std::uint8_t*>(ref->data);
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::uint32_t done = 0; done < length;) {
                std::uint32_t take = std::min(length - done, kFontDataReadMax);
                FontDataRef* piece = fontDataGet(record, offset + done, take);
                std::memcpy(out + done, piece->data, take);
                fontDataRelease(piece);
                done += take;
            }
        })) {
        // The half-filled reference has no other owner yet, so it is released here before the
        // error goes on.
        fontDataRelease(ref);
        frame.reraise();
    }
    return ref;
}

} // namespace

// Answers a range of glyph data kept as a string, as an array of strings, or as a byte count
// standing for data in the font file. The caller owns the reference and must release it. A range
// that goes past the end of the source raises invalidfont.
FontDataRef* glyphDataRange(const PSObject& font, const PSObject& source, std::uint32_t offset, std::uint32_t length)
{
    const std::uint64_t end = std::uint64_t(offset) + length;
    if (objectType(source) == kTypeString) {
        if (end > objectLength(source))
            raiseInvalidFont();
        return fontDataRefMake(length, length ? stringBytes(source) + offset : nullptr);
    }
    if (objectType(source) == kTypeInteger)
        return fileGlyphDataRange(font, objectInt(source), offset, length);
    if (!isArray(source))
        raiseInvalidFont();
    // Consecutive pieces of one byte sequence: a range inside one piece is
    // referenced in place, one across pieces copied.
    std::uint64_t at = offset;
    std::uint32_t i = 0, n = objectLength(source);
    PSObject piece;
    for (;; ++i) {
        if (i >= n)
            raiseInvalidFont();
        piece = element(source, i);
        if (objectType(piece) != kTypeString)
            raiseInvalidFont();
        // Finds the piece where the range starts, taking the lengths of earlier pieces off the
        // offset. An empty range may also sit exactly at the end of a piece, so one at the very
        // end of the data is not an error.
        if (at < objectLength(piece) || (length == 0 && at == objectLength(piece)))
            break;
        at -= objectLength(piece);
    }
    // For pieces of 100 and 50 bytes, offset 90 and length 10 end at 100 and stay in place. Length
    // 20 ends at 110, so a copy is made of 10 bytes from the first piece and 10 from the second.
    if (at + length <= objectLength(piece))
        return fontDataRefMake(length, length ? stringBytes(piece) + at : nullptr);
    FontDataRef* ref = fontDataRefMake(length, nullptr);
    auto* out = const_cast<std::uint8_t*>(ref->data);
    std::uint64_t done = 0;
    ErrorFrame frame;
    if (frame.protect([&] {
            while (done < length) {
                if (objectType(piece) != kTypeString)
                    raiseInvalidFont();
                std::uint64_t take = std::min<std::uint64_t>(objectLength(piece) - at, length - done);
                // An empty piece gives nothing to take and stringBytes is null for it, so the copy
                // is skipped.
                if (take)
                    std::memcpy(out + done, stringBytes(piece) + at, std::size_t(take));
                done += take;
                // Only the first piece is entered part way; the ones after it are read from their
                // start.
                at = 0;
                if (done < length) {
                    if (++i >= n)
                        raiseInvalidFont();
                    piece = element(source, i);
                }
            }
        })) {
        fontDataRelease(ref);
        frame.reraise();
    }
    return ref;
}

// Finds a CID's charstring and its FDArray index, from GlyphDirectory if the font has one and
// otherwise through the map in GlyphData. False means there is no such glyph, which the caller
// must handle; a malformed font raises invalidfont. On true the caller owns the reference in out.
bool cidType0CharString(const PSObject& font, std::uint32_t cid, std::uint32_t* fdIndex, FontDataRef** out)
{
    *out = nullptr;
    *fdIndex = 0;
    PSObject v, glyphData;
    auto integer = [&](const char* k) {
        if (!lookup(font, k, &v) || objectType(v) != kTypeInteger || objectInt(v) < 0)
            raiseInvalidFont();
        return std::uint64_t(objectInt(v));
    };
    const std::uint64_t fdBytes = integer("FDBytes"), gdBytes = integer("GDBytes");
    if (fdBytes > 4 || gdBytes > 4)
        raiseInvalidFont();
    if (cid >= integer("CIDCount"))
        return false;
    PSObject directory;
    if (lookup(font, "GlyphDirectory", &directory)) {
        PSObject g;
        if (objectType(directory) == kTypeDictionary) {
            // A CID absent from a directory dictionary is a missing glyph, while one past the end
            // of a directory array is an error, as the array should reach up to CIDCount.
            if (!dictGetNoCheck(directory, makeInteger(std::int32_t(cid)), &g))
                return false;
        } else if (isArray(directory)) {
            if (cid >= objectLength(directory))
                raiseInvalidFont();
            g = element(directory, cid);
        } else {
            return false;
        }
        if (objectType(g) != kTypeString || objectLength(g) == 0)
            return false;
        // A directory string starts with the FD index in FDBytes bytes and the charstring follows
        // it. With FDBytes 1, a string of 41 bytes holds a charstring of 40.
        if (objectLength(g) < fdBytes)
            raiseInvalidFont();
        *fdIndex = bigEndian(stringBytes(g), std::uint32_t(fdBytes));
        std::uint32_t length = objectLength(g) - std::uint32_t(fdBytes);
        if (length == 0)
            return false; // the FD index alone: no glyph
        *out = fontDataRefMake(length, stringBytes(g) + fdBytes);
        return true;
    }
    if (!lookup(font, "GlyphData", &glyphData))
        raiseInvalidFont();
    const std::uint64_t entry = fdBytes + gdBytes;
    const std::uint64_t at = integer("CIDMapOffset") + std::uint64_t(cid) * entry;
    // Two map entries of at most 8 bytes are read together, because a glyph ends where the next
    // one starts. With CIDMapOffset 100, FDBytes 1 and GDBytes 3, CID 5 reads 8 bytes at 120: the
    // FD index at byte 0, the start at 1 to 3 and the end at 5 to 7. The last CID thus needs one
    // more entry after its own.
    std::uint8_t two[16];
    glyphDataRead(font, glyphData, at, 2 * entry, two);
    *fdIndex = bigEndian(two, std::uint32_t(fdBytes));
    std::uint32_t start = bigEndian(two + fdBytes, std::uint32_t(gdBytes));
    std::uint32_t end = bigEndian(two + entry + fdBytes, std::uint32_t(gdBytes));
    if (end <= start)
        return false; // an empty glyph is a missing one
    *out = glyphDataRange(font, glyphData, start, end - start);
    return true;
}

// Builds the glyph for the current show and takes ownership of data: the reference is released on
// every path out, including the fatal one and a failed build.
void type1GlyphShow(ShowGlyph* glyph, const PSObject& priv, std::uint32_t fdIndex, FontDataRef* data)
{
    if (!showContextCurrent()) {
        fontDataRelease(data);
        CantHappenForExport(kFatalShowMissing);
    }
    FontTypeHandler* handler = glyph->font->handler;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        FontInst* inst = fontInstLookup(glyph->font, glyph->instance, fdIndex, priv, nullptr);
        // Glyph production hands the show the instance's one-shot
        // displacement and leaves it the glyph's mark, both writing modes'
        // metrics and whether the mark may be cached.
        type1GlyphStateStart(handler, inst, priv, data->data, data->length, nullptr, glyph);
    });
    // The charstring must stay referenced until glyph production is done, since the glyph state
    // points straight into it.
    fontDataRelease(data);
    if (failed)
        frame.reraise();
}

// A string is referenced in place, not copied; an integer is looked up in the font-file record.
// The caller releases the reference in both cases.
FontDataRef* type1CharStringData(const PSObject& font, const PSObject& value)
{
    if (objectType(value) == kTypeString)
        return fontDataRefMake(objectLength(value), objectLength(value) ? stringBytes(value) : nullptr);
    if (objectType(value) != kTypeInteger || objectInt(value) < 0)
        raiseInvalidFont();
    // A glyph left in the font file: the entry of the font's record.
    PSObject record;
    if (!dictGetNoCheck(font, fontName(kFnFontFileRecord), &record))
        raiseInvalidFont();
    return fontDataGet(record, std::uint32_t(objectInt(value)), 0);
}

// In the packed types CharStrings maps a name to an index into CharOffsets, or to a procedure. The
// data answered points into the font's own strings and is still encrypted, with no reference for
// the caller to release.
PackedFind packedType1CharString(const PSObject& font, const PSObject& name, std::int32_t fontType,
                                 PackedCharString* out)
{
    *out = PackedCharString{nullptr, 0, NullObject};
    PSObject charStrings, v;
    if (!dictGetNoCheck(font, fontName(kFnCharStrings), &charStrings) || objectType(charStrings) != kTypeDictionary ||
        !dictGetNoCheck(charStrings, name, &v))
        return PackedFind::Missing;
    if (isArray(v) && objectExecutable(v)) {
        out->procedure = v;
        return PackedFind::Procedure;
    }
    if (objectType(v) != kTypeInteger || objectInt(v) < 0)
        raiseInvalidFont();
    PSObject table, first, second = NullObject;
    if (!lookup(font, "CharOffsets", &table) || objectType(table) != kTypeString || !lookup(font, "CharData", &first) ||
        objectType(first) != kTypeString)
        raiseInvalidFont();
    if (fontType == 6 && lookup(font, "CharData2", &second) && objectType(second) != kTypeString)
        raiseInvalidFont();
    const std::uint64_t width = fontType == 6 ? 3 : 2;
    const std::uint64_t i = std::uint64_t(objectInt(v));
    const std::uint64_t tableLength = objectLength(table);
    // The table must hold the whole entry. With 2-byte entries, index 3 uses bytes 6 and 7 and so
    // needs at least 8 bytes.
    if (tableLength < width * i + width)
        raiseInvalidFont();
    const std::uint8_t* t = stringBytes(table);
    auto entry = [&](std::uint64_t k) {
        std::uint64_t e = 0;
        for (std::uint64_t b = 0; b < width; ++b)
            e = e << 8 | t[width * k + b];
        return e;
    };
    std::uint64_t e = entry(i);
    // Stored offsets are one higher than the real ones, which leaves 0 free to mean that the glyph
    // has no charstring.
    if (e == 0)
        return PackedFind::Missing;
    std::uint64_t offset = e - 1;
    const std::uint64_t firstLength = objectLength(first);
    const std::uint64_t secondLength = objectIsNull(second) ? 0 : objectLength(second);
    const std::uint64_t total = firstLength + secondLength;
    if (offset >= total)
        raiseInvalidFont();
    // A charstring does not run from the first data string into the second, so the most it can
    // have is what is left of the string it starts in.
    std::uint64_t rest = offset < firstLength ? firstLength - offset : total - offset;
    std::uint64_t length = rest;
    // The distance to the next entry is the length when it is positive and fits. Entries 101 and
    // 141 give offset 100 and length 40. For the last index, or when the next entry is 0 or not
    // higher, the rest of the string is taken, which may be longer than the charstring.
    if (tableLength >= width * (i + 1) + width) {
        std::uint64_t next = entry(i + 1);
        if (next > e && next - e < rest)
            length = next - e;
    }
    if (offset < firstLength) {
        out->data = stringBytes(first) + offset;
    } else {
        out->data = stringBytes(second) + (offset - firstLength);
    }
    out->length = std::uint32_t(length);
    return PackedFind::Found;
}

// True when the offsets rise strictly from entry to entry, so that the distance between neighbours
// is a true length. A 0 entry makes it false, as the comparison starts from 0 and equal values
// fail. Trailing bytes too few for an entry are ignored.
bool packedOffsetsIncreasing(const PSObject& font, std::int32_t fontType)
{
    PSObject table;
    if (!lookup(font, "CharOffsets", &table) || objectType(table) != kTypeString)
        return false;
    const std::uint32_t width = fontType == 6 ? 3 : 2;
    const std::uint8_t* t = stringBytes(table);
    std::uint32_t previous = 0;
    for (std::uint32_t k = 0; k + width <= objectLength(table); k += width) {
        std::uint32_t e = 0;
        for (std::uint32_t b = 0; b < width; ++b)
            e = e << 8 | t[k + b];
        if (e <= previous)
            return false;
        previous = e;
    }
    return true;
}

// Answers the plain length, which is lenIV less than the encrypted one, or the same length when
// lenIV is negative and the bytes are just copied. The destination may be the source itself, as
// the subroutine map relies on: output never gets ahead of input, and a byte is read before it is
// written over.
std::uint32_t charstringDecrypt(const std::uint8_t* source, std::uint32_t length, std::uint8_t* destination,
                                std::int32_t lenIV)
{
    if (lenIV < 0) {
        if (destination != source && length)
            std::memmove(destination, source, length);
        return length;
    }
    // A charstring with nothing after its leading bytes is refused, so a length of 0 also fails
    // here when lenIV is 0.
    if (std::uint32_t(lenIV) >= length)
        raiseInvalidFont();
    std::uint16_t r = kCharstringKey;
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t c = source[i];
        // The high byte of the key masks the data. At the start 4330 is 0x10EA, so the mask is
        // 0x10 and a cipher byte 0x10 gives plain 0; the key then becomes 48945, or 0xBF31, and
        // the next mask is 0xBF.
        std::uint8_t plain = std::uint8_t(c ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        if (i >= std::uint32_t(lenIV))
            destination[out++] = plain;
    }
    return out;
}

// Checks the entries that a Type 1 font and the packed types have in common at definefont. A null
// handler is treated as FontType 1.
void type1FontCheck(FontTypeHandler* handler, const PSObject& font)
{
    PSObject v;
    if (!lookup(font, "PaintType", &v))
        raiseInvalidFont();
    if (objectType(v) != kTypeInteger)
        raiseTypeCheck();
    if (objectInt(v) < 0 || objectInt(v) > 3)
        raiseRangeCheck();
    if (!dictGetNoCheck(font, fontName(kFnPrivate), &v) || objectType(v) != kTypeDictionary)
        raiseTypeCheck();
    PSObject charStrings;
    if (!dictGetNoCheck(font, fontName(kFnCharStrings), &charStrings) || objectType(charStrings) != kTypeDictionary)
        raiseInvalidFont();
    // Glyphs that are not found fall back on .notdef, so a font without it is refused at once.
    if (!dictGetNoCheck(charStrings, fontName(kFnNotdef), &v))
        raiseInvalidFont();
    int t = objectType(v);
    if (t != kTypeInteger && t != kTypeString && !isArray(v))
        raiseTypeCheck();
    if (t == kTypeInteger && (!handler || handler->fontType == 1)) {
        // A glyph in a font file: the record that says where must be one
        // the font-file scanner made.
        PSObject record;
        if (!dictGetNoCheck(font, fontName(kFnFontFileRecord), &record) || !fontFileRecordValid(record))
            raiseInvalidFont();
    }
    PSObject proc;
    dictGetProcedure(font, fontName(kFnCDevProc), &proc);
    if (dictGetNoCheck(font, fontName(kFnMetrics), &v) && objectType(v) != kTypeDictionary)
        raiseTypeCheck();
    if (dictGetNoCheck(font, fontName(kFnMetrics2), &v) && objectType(v) != kTypeDictionary)
        raiseTypeCheck();
}

// Builds the engine's data for a font, and for one FDArray element of a CIDFont. The description
// owns the result and type1InstanceRelease frees it. The answer is the size of the structure, the
// offset table and the plain subroutines.
std::uint32_t type1InstanceCreate(FontTypeHandler* handler, const PSObject& font, std::uint32_t,
                                  std::uint32_t index, FontDesc* desc)
{
    auto* f = static_cast<Type1FontInstance*>(memCalloc(1, sizeof(Type1FontInstance)));
    if (!f)
        raiseLimitCheck();
    // The allocation is all zero bytes, and the engine part is then constructed in place so that
    // it has its type's own initial values.
    new (&f->engine) Type1EngineData{};
    f->fontType = handler ? handler->fontType : 1;
    f->font = font;
    f->otherSubrs = f->accentEncoding = f->privateDict = NullObject;
    PSObject current = font, v;
    if (dictGetNoCheck(font, fontName(kFnCIDFontType), &v)) {
        PSObject fdArray;
        if (dictGetNoCheck(font, fontName(kFnFDArray), &fdArray) && isArray(fdArray) &&
            index < objectLength(fdArray))
            current = element(fdArray, index);
    }
    // A missing dictionary is not reported here; null is stored, and instanceRead raises
    // invalidfont for it inside the protected call, where the instance is freed.
    if (objectType(current) != kTypeDictionary || !dictGetNoCheck(current, fontName(kFnPrivate), &f->privateDict))
        f->privateDict = NullObject;
    ErrorFrame frame;
    if (frame.protect([&] { instanceRead(handler, f, desc, index); })) {
        instanceFree(f);
        frame.reraise();
    }
    // Set only after the reading has worked, so the description never points to an instance that
    // was freed on failure.
    desc->fontData = f;
    return sizeof(Type1FontInstance) + (f->subrCount + 1u) * 4 + f->subrDataLength;
}

void type1InstanceRelease(FontTypeHandler*, FontDesc* desc)
{
    if (desc->fontData)
        instanceFree(static_cast<Type1FontInstance*>(desc->fontData));
    desc->fontData = nullptr;
}

// Runs glyph production on a glyph state that lives on this stack frame. The charstring is
// borrowed and must stay valid until the return. With out given, the caller gets a copy of the
// head; with glyph given, the state carries the show's font, key and code.
void type1GlyphStateStart(FontTypeHandler* handler, FontInst* inst, const PSObject& privateDict,
                          const std::uint8_t* charstring, std::uint32_t length, GlyphState* out,
                          const ShowGlyph* glyph)
{
    Type1GlyphState g{};
    if (glyph) {
        g.head.font = glyph->font;
        g.head.ready = glyph->instance;
        g.head.key = glyph->key;
        g.head.code = glyph->code;
    }
    g.head.handler = handler;
    g.head.inst = inst;
    g.head.request = &g.request;
    g.privateDict = privateDict;
    g.charstring = charstring;
    g.charstringLength = length;
    for (int i = 0; i < 3; ++i)
        g.scratch[i] = ScratchBuffer{scratchDefaults[i], kType1ScratchDefault, scratchDefaults[i]};
    g.accentCodes[0] = g.accentCodes[1] = -1;
    ErrorFrame frame;
    bool failed = frame.protect([&] { glyphRender(handler, &g.head); });
    // Comes before the error is raised again, so that buffers grown for this glyph are freed on
    // failure as well.
    glyphDataRelease(handler, &g.head);
    if (failed)
        frame.reraise();
    if (out) {
        *out = g.head;
        // The copied head still points into the local state, which is about to go away. The
        // request is cleared, and the record's pointers are turned to the copy's own metrics and
        // box.
        out->request = nullptr;
        out->record.metrics = &out->metrics;
        out->record.boundingBox = out->boundingBox;
    }
}

// The engine's callback for an OtherSubr: it moves the arguments to the operand stack, runs the
// font's procedure and puts the results back in values. The array holds the n arguments first, and
// the subroutine's number is at index n + 1 in 16.16, so with countPlusOne 4 it is values[4].
int type1RunOtherSubr(std::int32_t countPlusOne, Fixed* values, void* clientData)
{
    GlyphState* head = static_cast<GlyphState*>(clientData);
    if (!head || !head->inst || countPlusOne < 1)
        return 1;
    Type1FontInstance* f = fontOf(head);
    std::int32_t n = countPlusOne - 1;
    std::int32_t number = values[countPlusOne] >> 16;
    if (objectIsNull(f->otherSubrs) || number < 0 || std::uint32_t(number) > objectLength(f->otherSubrs))
        return 1;
    // The mark separates the arguments from whatever the program had on the stack; it is used to
    // count the results and to clean up after an error.
    opStackPush(makeMark());
    // Pushed from the last to the first, so values[0] ends on top. The results are popped in the
    // matching order, the top one going to values[0].
    for (std::int32_t i = n - 1; i >= 0; --i)
        opStackPush(numberObject(values[i]));
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        PSObject proc;
        arrayGetNoAccessCheck(f->otherSubrs, std::uint32_t(number), &proc);
        dictStackBegin(vm.sharedRoot->systemdict);
        dictStackBegin(f->font);
        int answer = 0;
        // The inner frame is there so that both dictionaries come off the dictionary stack even
        // when the procedure fails; the outer one then clears the operand stack.
        ErrorFrame inner;
        bool runFailed = inner.protect([&] {
            withGsave([&] {
                // Set inside the gsave, so the procedure sees the glyph's matrix and the old one
                // is back when it ends.
                gstate->ctm = head->inst->glyphMatrix;
                answer = fontProcedureRun(proc);
            });
        });
        dictStackEnd();
        dictStackEnd();
        if (runFailed)
            inner.reraise();
        if (answer) {
            // A failure reported by the answer is turned into a raised error. The pending code is
            // read and reset first, so it is not left behind once the error has been raised.
            std::int32_t code = interpGetError();
            interpSetError(0);
            raisePSError(code);
        }
        std::int32_t results = stackCountToMark(operandStack);
        // A font whose OtherSubr leaves more than it was given is bad.
        if (results < 0 || results > n)
            raiseInvalidFont();
        for (std::int32_t i = 0; i < results; ++i) {
            PSObject r;
            opStackPop(&r);
            values[i] = numberToFixed(r);
        }
        stackDropObject(operandStack);
    });
    if (failed) {
        clearToMark();
        frame.reraise();
    }
    return 1;
}

// The engine's callback for the parts of an accented glyph: it turns a character code into a name
// through the accent encoding and answers the plain charstring. Null means that the font has no
// such glyph. The bytes belong to the glyph state and last until glyphDataRelease.
void* type1AccentFetch(int kind, void* request, void* clientData)
{
    GlyphState* head = static_cast<GlyphState*>(clientData);
    auto* d = static_cast<CharStringDescriptor*>(request);
    if (kind != kFetchCharStringOfCode || !head || !d)
        raiseInvalidFont();
    Type1GlyphState* g = glyphOf(head);
    Type1FontInstance* f = fontOf(head);
    std::int32_t code = d->requestedIndex;
    if (!isArray(f->accentEncoding) || code < 0 || std::uint32_t(code) >= objectLength(f->accentEncoding))
        raiseInvalidFont();
    int slot = -1;
    // A code already fetched for this glyph is answered from its slot, so asking again for it
    // neither decrypts again nor takes the second slot.
    for (int i = 0; i < 2; ++i)
        if (g->accentCodes[i] == code) {
            d->answerLength = g->accentLengths[i];
            return const_cast<std::uint8_t*>(g->accents[i]);
        }
    for (int i = 0; i < 2 && slot < 0; ++i)
        if (g->accentCodes[i] < 0)
            slot = i;
    if (slot < 0)
        CantHappenForExport(kFatalScratchBuffer);
    PSObject name = element(f->accentEncoding, std::uint32_t(code)), charStrings, cs;
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    if (f->fontType == 5 || f->fontType == 6) {
        PackedCharString packed;
        PackedFind found = packedType1CharString(f->font, name, f->fontType, &packed);
        if (found == PackedFind::Procedure)
            raiseInvalidFont();
        if (found == PackedFind::Missing)
            return nullptr;
        bytes = packed.data;
        length = packed.length;
    } else {
        if (!dictGetNoCheck(f->font, fontName(kFnCharStrings), &charStrings) ||
            objectType(charStrings) != kTypeDictionary || !dictGetNoCheck(charStrings, name, &cs))
            return nullptr;
        // Copied (and decrypted) into the accent's scratch block, which
        // outlives the font data reference.
        FontDataRef* data = type1CharStringData(f->font, cs);
        // Buffer 0 holds the charstring of the accented glyph itself, which may still be in use,
        // so the two slots take buffers 1 and 2.
        ScratchBuffer* b = scratchOf(g, slot + 1);
        ErrorFrame frame;
        if (frame.protect([&] { length = decryptInto(data->data, data->length, b, f); })) {
            fontDataRelease(data);
            frame.reraise();
        }
        fontDataRelease(data);
        bytes = b->data;
    }
    ScratchBuffer* b = scratchOf(g, slot + 1);
    // For packed fonts the bytes still point to the font's encrypted data and are decrypted now.
    // In the other branch they are in the buffer already, and a second decryption would ruin them.
    if (f->lenIV >= 0 && bytes != b->data) {
        length = decryptInto(bytes, length, b, f);
        bytes = b->data;
    }
    // The slot is claimed last, so a fetch that fails on the way leaves it free.
    g->accentCodes[slot] = code;
    g->accents[slot] = bytes;
    g->accentLengths[slot] = length;
    d->answerLength = length;
    return const_cast<std::uint8_t*>(bytes);
}

// Sets up the shared callbacks and scratch blocks, then registers the handlers for the four font
// types. It must run before any glyph of these types is built, since glyph states start from the
// blocks allocated here.
void type1FontTypesRegisterEngine(ScalerInterface* engine)
{
    familyProcs = ScalerClientProcs{};
    fontClientProcsFill(&familyProcs);
    familyProcs.runOtherSubr = type1RunOtherSubr;
    familyProcs.fetchGlyphData = type1AccentFetch;
    for (std::uint8_t*& block : scratchDefaults)
        block = static_cast<std::uint8_t*>(memAllocOrReport(kType1ScratchDefault));
    static const std::int32_t kTypes[] = {1, 5, 6, 9};
    for (std::int32_t type : kTypes) {
        FontTypeHandler* h = fontTypeRegister(type);
        // Types 5 and 6 share the packed functions, type 9 has the CID ones and type 1 its own.
        // Everything set after the glyph procedure is the same for all four.
        h->definefontCheck = type == 1 ? type1FontCheck : type == 9 ? cidType0FontCheck : packedType1FontCheck;
        h->glyphProcedure = type == 1 ? type1GlyphPrepare : type == 9 ? cidType0GlyphPrepare : packedType1GlyphPrepare;
        h->fontDataCreate = type1InstanceCreate;
        h->fontDataDestroy = type1InstanceRelease;
        h->instanceSetup = instanceOption;
        h->glyphDataFetch = glyphDataFetch;
        h->glyphDataRelease = glyphDataRelease;
        h->scalerInterface = engine;
        h->clientProcs = &familyProcs;
        h->emSize = 1000.0f;
        h->glyphStateSize = sizeof(Type1GlyphState);
    }
}

void type1FontTypesRegister(ScalerInterface* engine) { type1FontTypesRegisterEngine(engine); }

// Takes a font and an array of weights, with the array on top of the stack. All checks come before
// the operands are dropped and the font is changed.
void setWeightVectorOp()
{
    opStackNeed(2);
    PSObject weights = *stackIndex(operandStack, 0), font = *stackIndex(operandStack, 1);
    if (!isFontDictionary(font))
        raiseInvalidFont();
    if (!isArray(weights) || objectLength(weights) > std::uint32_t(kType1WeightsMax))
        raiseInvalidFont();
    // The results are not used. Converting now means that an element which fails to convert does
    // so while both operands are still on the stack and the font still has its old weights.
    for (std::uint32_t i = 0; i < objectLength(weights); ++i)
        numberToFixed(element(weights, i));
    stackDropObject(operandStack);
    stackDropObject(operandStack);
    dictPutNoCheck(font, key("WeightVector"), weights);
    // The instance made for the font and its Private dictionary, when there
    // is one, takes the weights and sends them with its next glyph.
    PSObject priv, uid;
    if (!dictGetNoCheck(font, fontName(kFnPrivate), &priv) || objectType(priv) != kTypeDictionary)
        return;
    MakeFontEntry* entry = makeFontEntryForFont(font);
    std::uint32_t uniqueId = dictGetNoCheck(priv, fontName(kFnUniqueID), &uid) ? uid.value : 0;
    FontDesc* desc = entry ? fontDescLookup(entry, uniqueId, 0, priv, false) : nullptr;
    // The cast below is right only for data made by type1InstanceCreate, so the handler's create
    // function is compared first.
    if (!desc || !desc->fontData || !desc->handler || desc->handler->fontDataCreate != type1InstanceCreate)
        return;
    auto* f = static_cast<Type1FontInstance*>(desc->fontData);
    weightsRead(f);
    // glyphDataFetch compares this counter with the last one it sent. The weights thus reach the
    // engine with the next glyph, and several changes before that glyph are sent once.
    ++f->weightChanges;
}
