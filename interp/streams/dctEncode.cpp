// The DCTEncode filter: parameters and default tables, the headers, colour
// conversion and downsampling of each input row, edge padding, the forward
// transform, quantisation and Huffman coding of each MCU row.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/memory/vm.h"
#include "interp/objects/dictLookup.h"
#include "interp/streams/dctCodec.h"
#include "interp/streams/filterNames.h"

namespace {

// Edge padding: position j of a block is filled from position kMirror[j].
constexpr int kMirror[8] = {0, 0, 1, 0, 3, 2, 1, 0};

// ---- Parameters ------------------------------------------------------------------------------

// A string, array or packed array of at least n elements.
void paramTableCheck(const PSObject& o, std::uint32_t n)
{
    // The order of the tests decides which error a bad operand raises: type first, then access,
    // then length. Longer objects pass, so n is a minimum and surplus elements are ignored.
    int type = objectType(o);
    if (type != kTypeString && type != kTypeArray && type != kTypePackedArray)
        raiseTypeCheck();
    if (!objectReadable(o))
        raiseInvalidAccess();
    if (objectLength(o) < n)
        raiseRangeCheck();
}

// The elements of a table parameter in order, as numbers.
class TableReader {
public:
    // The reader works on its own copy of the object, so walking an array leaves the caller's
    // object and its length as they were.
    explicit TableReader(const PSObject& o) : object_(o) {}
    // The next element: integers as they are, reals truncated.
    double next()
    {
        if (objectType(object_) == kTypeString) {
            // A string is read by index with no length test here, so its length must be checked
            // before reading. paramHuffTable checks twice: for the 16 counts, then for the values
            // they announce.
            std::uint8_t b = arenaAt<std::uint8_t>(object_.value)[index_++];
            return b;
        }
        PSObject e;
        // For arrays object_ itself is advanced, so its length is what is still unread and zero
        // means the table ran out.
        if (objectLength(object_) == 0)
            raiseRangeCheck();
        compositeNextElement(&object_, &e);
        if (objectType(e) == kTypeInteger)
            return double(objectInt(e));
        if (objectType(e) == kTypeReal)
            return double(objectReal(e));
        raiseTypeCheck();
    }
    std::int32_t nextInt(std::int32_t low, std::int32_t high)
    {
        double v = next();
        // The bound is high + 1 because the cast below drops the fraction: with high 255, 255.9
        // gives 255 and 256.0 is refused. Writing the test as a negated range also refuses a NaN.
        if (!(v >= double(low) && v < double(high) + 1.0))
            raiseRangeCheck();
        return std::int32_t(v);
    }

private:
    PSObject object_;
    std::uint32_t index_ = 0;
};

// Fills either H or V for each component, so parseParams calls it twice. It needs st->colors set
// beforehand, and a missing key means one sample per component.
void paramSamples(const PSObject& dict, const PSObject& key, DctFilterState* st, bool horizontal)
{
    PSObject o;
    if (!dictLookup(dict, key, &o)) {
        for (int i = 0; i < st->colors; ++i)
            (horizontal ? st->component[i].H : st->component[i].V) = 1;
        return;
    }
    paramTableCheck(o, std::uint32_t(st->colors));
    TableReader r(o);
    for (int i = 0; i < st->colors; ++i)
        (horizontal ? st->component[i].H : st->component[i].V) = r.nextInt(0, 255);
}

// 16 counts and their values: the counts' sum at most limit and enough
// elements for the values.
void paramHuffTable(DctHuffSpec* out, const PSObject& o, int limit)
{
    // Checks only the 16 counts at first, since the number of values is not known until the counts
    // have been summed.
    paramTableCheck(o, 16);
    TableReader r(o);
    int total = 0;
    for (int i = 0; i < 16; ++i) {
        out->counts[i] = std::uint8_t(r.nextInt(0, 255));
        total += out->counts[i];
    }
    // This must precede the value loop: it bounds both the writes into out->values and the
    // unchecked string reads. Counts that sum to 12, for example, need an object of at least 28
    // elements.
    if (total > limit || objectLength(o) < std::uint32_t(16 + total))
        raiseRangeCheck();
    for (int i = 0; i < total; ++i)
        out->values[i] = std::uint8_t(r.nextInt(0, 255));
}

bool sameObject(const PSObject& a, const PSObject& b)
{
    // Compares identity, not contents: two arrays with equal elements but separate storage count
    // as different tables and are each written out.
    return objectType(a) == objectType(b) && a.value == b.value && objectLength(a) == objectLength(b);
}

// The elements of a parameter array (array or packed array) in order.
void elementsOf(const PSObject& array, PSObject* out, int n)
{
    PSObject walk = array;
    for (int i = 0; i < n; ++i) {
        if (objectLength(walk) == 0)
            raiseRangeCheck();
        compositeNextElement(&walk, &out[i]);
    }
}

// Turns the table parameter into scaled quantisers in userQuant and gives each component an index
// into them. The value 1 in quantMode later tells encodeSetup and defaultHuffTables that the
// tables came from the caller.
void parseQuantTables(DctFilterState* st, const PSObject& tables)
{
    if (objectType(tables) != kTypeArray && objectType(tables) != kTypePackedArray)
        raiseTypeCheck();
    paramTableCheck(tables, std::uint32_t(st->colors));
    st->quantMode = 1;
    st->secondaryFactor = 1.0f;
    st->maxQuantiser = 255;
    PSObject e[4];
    elementsOf(tables, e, st->colors);
    int count = 0;
    for (int i = 0; i < st->colors; ++i) {
        int same = -1;
        // A component that repeats an earlier object shares its index, so the table is stored and
        // sent once. Objects A, B, B give indices 0, 1, 1 and a table count of 2.
        for (int j = 0; j < i && same < 0; ++j)
            if (sameObject(e[i], e[j]))
                same = st->component[j].quantIndex;
        if (same >= 0) {
            st->component[i].quantIndex = std::uint8_t(same);
            continue;
        }
        paramTableCheck(e[i], 64);
        TableReader r(e[i]);
        for (int k = 0; k < 64; ++k) {
            // Scales by qFactor, rounds to nearest and keeps the result within 1 to 255, as one
            // byte in the DQT segment must hold it and a divisor of zero must not arise. An entry
            // of 5 with qFactor 0.5 gives 3.0, stored as 3.
            float x = st->qFactor * float(r.next()) + 0.5f;
            st->userQuant[count][k] = x < 1.999f ? 1 : x > 255.0f ? 255 : std::int32_t(x);
        }
        st->component[i].quantIndex = std::uint8_t(count++);
    }
    st->quantTableCount = count;
}

// The array holds a DC and an AC table for each component in turn, so component i owns elements 2i
// and 2i + 1. DC and AC tables are numbered separately, and a repeated object shares the index of
// its first use within its own class.
void parseHuffTables(DctFilterState* st, const PSObject& tables)
{
    if (objectType(tables) != kTypeArray && objectType(tables) != kTypePackedArray)
        raiseTypeCheck();
    paramTableCheck(tables, std::uint32_t(2 * st->colors));
    PSObject e[8];
    elementsOf(tables, e, 2 * st->colors);
    int counts[2] = {0, 0};
    for (int i = 0; i < st->colors; ++i) {
        for (int isAc = 0; isAc < 2; ++isAc) {
            const PSObject& t = e[2 * i + isAc];
            int same = -1;
            for (int j = 0; j < i && same < 0; ++j)
                if (sameObject(t, e[2 * j + isAc]))
                    same = isAc ? st->component[j].acSelector : st->component[j].dcSelector;
            int index = same;
            if (index < 0) {
                index = counts[isAc]++;
                // The limits are the most symbols a table can define here: 12 DC categories, 0 to
                // 11, and 162 AC events.
                paramHuffTable(isAc ? &st->acSpec[index] : &st->dcSpec[index], t, isAc ? 162 : 12);
            }
            (isAc ? st->component[i].acSelector : st->component[i].dcSelector) = std::uint8_t(index);
        }
    }
    st->dcTableCount = counts[0];
    st->acTableCount = counts[1];
    st->userHuffTables = 1;
}

// More than two tables of a class exceed the baseline process. Without relax this is an error;
// with it, blocksOverTen makes writeHeaders announce an extended sequential frame (0xFFC1) instead
// of a baseline one (0xFFC0).
void checkTableCounts(DctFilterState* st)
{
    for (int isAc = 0; isAc < 2; ++isAc) {
        if ((isAc ? st->acTableCount : st->dcTableCount) <= 2)
            continue;
        if (!st->relax)
            filterRaiseError(ErrorNameTable[kErrNameRangeCheck], st->stream,
                             "No. %s HuffTables > 2 JPEG Baseline limit", isAc ? "AC" : "DC");
        st->blocksOverTen = 1;
    }
}

// ---- Colour tables -------------------------------------------------------------------------------

struct RgbTables {
    // Views into one block of work memory: three luminance tables of 256 entries, then three
    // chrominance tables of 511. The larger size lets an index be the sum of two samples, 0 to
    // 510.
    std::int32_t *yR, *yG, *yB;
    std::uint32_t *cR, *cG, *cB;
};

RgbTables rgbTablesOf(DctFilterState* st)
{
    std::int32_t* base = dctWork<std::int32_t>(st, st->colourOffset);
    return {base, base + 256, base + 512, reinterpret_cast<std::uint32_t*>(base + 768),
            reinterpret_cast<std::uint32_t*>(base + 768 + 511), reinterpret_cast<std::uint32_t*>(base + 768 + 1022)};
}

// Pairs of pixels take their chrominance from the summed colours.
bool pairChroma(const DctFilterState* st)
{
    return st->blend && st->Hmax == 2 && (st->hFastMode == 3 || st->hFastMode == 5);
}

// Precomputes the colour conversion so that a pixel costs a few lookups and additions. With wide
// set, the chrominance weights are halved because the index is then the sum of two pixels, which
// averages the pair without a separate division.
void rgbTables(DctFilterState* st)
{
    RgbTables t = rgbTablesOf(st);
    const bool wide = st->blend && st->hFastMode && st->Hmax > 1;
    const int n = wide ? 511 : 256;
    const std::int64_t shift = wide ? 6 : 7;
    const std::int64_t kCbR = wide ? 22117 : 44233, kCbG = wide ? 43419 : 86839;
    const std::int64_t kCrG = wide ? 54878 : 109756, kCrB = wide ? 10658 : 21316;
    const bool cmyk = st->colorTransform == 2;
    for (std::int64_t i = 0; i < 256; ++i) {
        // Luminance is 16.16 fixed point. The weights 19595, 38470 and 7471 add up to 65536, and
        // the rounding half sits in yR alone so that it is added once. With colorTransform 2 the
        // result is that of the inverted samples: 0, 0, 0 gives 255.
        t.yR[i] = std::int32_t(cmyk ? 0xFF8000 - 19595 * i : 32768 + 19595 * i);
        t.yG[i] = std::int32_t(38470 * i);
        t.yB[i] = std::int32_t(7471 * i);
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (!cmyk) {
            // Each entry packs Cb in the upper and Cr in the lower 16 bits, both with 8 fraction
            // bits. The offsets keep each term from going negative, and a half reaches 65535 at
            // most, so nothing carries between them. For black both halves add up to 32895, which
            // reads back as 128.
            t.cR[i] = std::uint32_t(((11338240 - i * kCbR) / 1024) << 16) + std::uint32_t(i << shift);
            t.cG[i] = std::uint32_t(((22347264 - i * kCbG) / 1024) << 16) + std::uint32_t((28179968 - i * kCrG) / 1024);
            t.cB[i] = std::uint32_t((5505536 - i * kCrB) / 1024) + std::uint32_t(i << (shift + 16));
        } else {
            // The inverted form swaps the signs of the weights but ends on the same bias: for 0,
            // 0, 0 the halves are 32767 + 128 = 32895, again 128 each.
            t.cR[i] = std::uint32_t(((512 + i * kCbR) / 1024) << 16) - std::uint32_t(i << shift) + 0x7FFFu;
            t.cG[i] = std::uint32_t(((131584 + i * kCbG) / 1024) << 16) + std::uint32_t((131584 + i * kCrG) / 1024);
            t.cB[i] = std::uint32_t((512 + i * kCrB) / 1024) - std::uint32_t(i << (shift + 16)) + 0x7FFF0000u;
        }
    }
}

inline int lumaOf(const RgbTables& t, bool cmyk, int a, int b, int c)
{
    // yG and yB hold positive products in both modes, so the inverted case subtracts them here.
    // The shift drops the 16 fraction bits.
    std::int32_t y = cmyk ? t.yR[a] - t.yG[b] - t.yB[c] : t.yR[a] + t.yG[b] + t.yB[c];
    return std::clamp(y >> 16, 0, 255);
}

// ---- Bit and byte output ---------------------------------------------------------------------

void putRaw(DctFilterState* st, int byte) { streamPutc(byte, st->sourceStream); }
void putRaw16(DctFilterState* st, int v)
{
    putRaw(st, (v >> 8) & 0xFF);
    putRaw(st, v & 0xFF);
}

// For entropy-coded data only: a zero byte after each 0xFF keeps a decoder from reading it as the
// start of a marker. Headers and markers go through putRaw, which must not do this.
inline void putByte(DctFilterState* st, int byte)
{
    streamPutc(byte, st->sourceStream);
    if (byte == 0xFF)
        streamPutc(0, st->sourceStream);
}

inline void putBits(DctFilterState* st, std::uint32_t value, int n)
{
    // A length of zero means the Huffman table in use has no code for the event, which can happen
    // with a caller's table.
    if (n == 0)
        dctError(st, "Event with no Huffcode in the spec");
    // Fewer than 8 bits are left pending after each call. With 3 bits pending and 7 new ones, one
    // byte goes out and 2 bits stay. Bits already written remain above pendingCount and are masked
    // off when a byte is taken.
    st->pendingBits = (st->pendingBits << n) | (value & ((std::uint64_t(1) << n) - 1));
    st->pendingCount += n;
    while (st->pendingCount >= 8) {
        st->pendingCount -= 8;
        putByte(st, int((st->pendingBits >> st->pendingCount) & 0xFF));
    }
}

void putMarker(DctFilterState* st, int code)
{
    // A marker must start on a byte boundary, so the open byte is filled with one bits: 3 pending
    // bits are followed by five ones. The marker itself is then written raw, without a stuffed
    // zero.
    if (st->pendingCount > 0)
        putBits(st, (1u << (8 - st->pendingCount)) - 1, 8 - st->pendingCount);
    putRaw(st, 0xFF);
    putRaw(st, code);
}

// ---- Headers -------------------------------------------------------------------------------

void defaultHuffTables(DctFilterState* st)
{
    // The built-in tables are laid out in pairs, the second of each being for chrominance
    // components. A smaller qFactor selects a higher pair: at 1.0 both bases are 2, so tables 2
    // and 3 are used.
    const float q = st->qFactor;
    int dcBase = q < 0.125f ? 6 : q < 0.75f ? 4 : q < 1.453125f ? 2 : 0;
    int acBase = q < 0.03125f ? 8 : dcBase;
    // With caller's quantisers qFactor says less about the final steps, so the AC base is at least
    // 4, while the DC base still follows qFactor.
    if (st->quantMode == 1)
        acBase = std::max(acBase, 4);
    for (int j = 0; j < st->dcTableCount; ++j)
        st->dcSpec[j] = DctDcBuiltin[j + dcBase];
    for (int k = 0; k < st->acTableCount; ++k)
        st->acSpec[k] = DctAcBuiltin[k + acBase];
}

int specValues(const DctHuffSpec& spec)
{
    int n = 0;
    for (int c : spec.counts)
        n += c;
    return n;
}

// Writes everything from the start marker to the scan header. It must run after encodeSetup, whose
// limited quantisers it sends, and before the first block, since it also builds the Huffman
// encoders that encodeBlock uses.
void writeHeaders(DctFilterState* st)
{
    putRaw16(st, 0xFFD8);
    // A third attached object is the marker string found by parseParams. Its bytes are copied as
    // they stand, so they must already form whole marker segments.
    if (st->filter.attachedCount > 2) {
        const PSObject& m = st->filter.attached[2];
        const std::uint8_t* b = arenaAt<std::uint8_t>(m.value);
        for (std::uint32_t i = 0; i < objectLength(m); ++i)
            putRaw(st, b[i]);
    }
    if (!st->noApp14Marker) {
        putRaw16(st, 0xFFEE);
        // The length counts itself: 2 bytes, 5 letters, three 16-bit numbers and the transform
        // byte make 14.
        putRaw16(st, 14);
        for (char c : {'A', 'd', 'o', 'b', 'e'})
            putRaw(st, c);
        putRaw16(st, 100);
        putRaw16(st, int(st->app14Flags >> 16));
        putRaw16(st, int(st->app14Flags & 0xFFFF));
        putRaw(st, st->colorTransform);
    }
    putRaw16(st, 0xFFDB);
    // Each table takes 65 bytes, an index byte and 64 values, so two tables give a length of 132.
    putRaw16(st, 65 * st->quantTableCount + 2);
    for (int t = 0; t < st->quantTableCount; ++t) {
        putRaw(st, t);
        // userQuant is in zigzag order, which is the order this segment needs, so no reordering
        // takes place here.
        for (int k = 0; k < 64; ++k)
            putRaw(st, st->userQuant[t][k]);
    }
    putRaw16(st, st->blocksOverTen ? 0xFFC1 : 0xFFC0);
    putRaw16(st, 8 + 3 * st->colors);
    putRaw(st, 8);
    putRaw16(st, st->rows);
    putRaw16(st, st->columns);
    putRaw(st, st->colors);
    for (int i = 0; i < st->colors; ++i) {
        const DctComponent& c = st->component[i];
        putRaw(st, i + 1);
        putRaw(st, (c.H << 4) | c.V);
        putRaw(st, c.quantIndex);
    }
    // The built-in tables must be in place before the segment length is added up from their
    // counts.
    if (!st->userHuffTables)
        defaultHuffTables(st);
    int length = 2;
    // A table takes a class and index byte, 16 counts and its values, so one with 12 values adds
    // 29.
    for (int j = 0; j < st->dcTableCount; ++j)
        length += 17 + specValues(st->dcSpec[j]);
    for (int k = 0; k < st->acTableCount; ++k)
        length += 17 + specValues(st->acSpec[k]);
    putRaw16(st, 0xFFC4);
    putRaw16(st, length);
    for (int isAc = 0; isAc < 2; ++isAc) {
        for (int j = 0; j < (isAc ? st->acTableCount : st->dcTableCount); ++j) {
            const DctHuffSpec& spec = isAc ? st->acSpec[j] : st->dcSpec[j];
            // Building the encoder from the very spec being written keeps the codes used by
            // encodeBlock in step with those a decoder derives.
            dctBuildEncoder(st, spec, isAc ? &st->acEncoder[j] : &st->dcEncoder[j], isAc != 0);
            // The class is in the upper four bits: AC table 1 is written as 17, DC table 1 as 1.
            putRaw(st, isAc ? 16 + j : j);
            for (int c : spec.counts)
                putRaw(st, c);
            for (int i = 0; i < specValues(spec); ++i)
                putRaw(st, spec.values[i]);
        }
    }
    if (st->restartInterval) {
        putRaw16(st, 0xFFDD);
        putRaw16(st, 4);
        putRaw16(st, st->restartInterval);
    }
    putRaw16(st, 0xFFDA);
    putRaw16(st, 6 + 2 * st->colors);
    putRaw(st, st->colors);
    for (int i = 0; i < st->colors; ++i) {
        putRaw(st, i + 1);
        putRaw(st, (st->component[i].dcSelector << 4) | st->component[i].acSelector);
    }
    // Coefficients 0 to 63 with no successive approximation: a single sequential scan carries the
    // whole picture.
    putRaw(st, 0);
    putRaw(st, 63);
    putRaw(st, 0);
}

// ---- Rows into strips ----------------------------------------------------------------------

// Reduces Hmax samples s[0], s[step], ... to H, picking or averaging.
inline void reduce(const std::uint8_t* s, int step, int Hmax, int H, bool blend, std::uint8_t* out, int outStep)
{
    // All inputs are read before anything is written, because encodeReduce passes the same memory
    // as source and destination. Samples beyond Hmax are not touched.
    const int s0 = s[0], s1 = Hmax > 1 ? s[step] : 0, s2 = Hmax > 2 ? s[2 * step] : 0, s3 = Hmax > 3 ? s[3 * step] : 0;
    auto put = [&](int i, int v) { out[i * outStep] = std::uint8_t(v); };
    if (H == Hmax) {
        put(0, s0);
        if (H > 1)
            put(1, s1);
        if (H > 2)
            put(2, s2);
        if (H > 3)
            put(3, s3);
    } else if (Hmax == 2) {
        // The averages are weighted sums with half the divisor added for rounding. Without blend
        // one nearby sample is picked instead.
        put(0, blend ? (s0 + s1 + 1) >> 1 : s0);
    } else if (Hmax == 3 && H == 1) {
        put(0, blend ? (s0 + 2 * s1 + s2 + 2) >> 2 : s1);
    } else if (Hmax == 3) {
        // Two outputs from three inputs lean on the outer samples by 3 to 1: 10, 20, 30 gives 13
        // and 28.
        put(0, blend ? (3 * s0 + s1 + 2) >> 2 : s0);
        put(1, blend ? (3 * s2 + s1 + 2) >> 2 : s2);
    } else if (H == 1) {
        put(0, blend ? (s0 + s1 + s2 + s3 + 2) >> 2 : s1);
    } else if (H == 2) {
        put(0, blend ? (s0 + s1 + 1) >> 1 : s0);
        put(1, blend ? (s2 + s3 + 1) >> 1 : s2);
    } else {
        // What remains is three outputs from four inputs: the ends are kept and the middle two
        // merge into one.
        put(0, s0);
        put(1, blend ? (s1 + s2 + 1) >> 1 : s1);
        put(2, s3);
    }
}

std::uint8_t* stripRow(DctFilterState* st, const DctComponent& c, int row)
{
    // A strip holds one MCU row of a component, and the row number counts from the top of that
    // strip.
    return dctWork<std::uint8_t>(st, c.stripOffset) + std::int64_t(row) * c.stripStride;
}

void padRight(const DctComponent& c, std::uint8_t* row)
{
    // The low three bits of padCode are the number of real columns in the last block holding any;
    // zero means that block is full.
    const int k = c.padCode & 7;
    if (!k)
        return;
    std::uint8_t* block = row + c.lastBlockOffset;
    // Must run upwards, since each source lies to the left and may itself have just been filled.
    // With three real columns, position 3 comes from 0 and position 4 from the new 3, then 5, 6
    // and 7 from 2, 1 and 0.
    for (int j = k; j < 8; ++j)
        block[j] = block[kMirror[j]];
}

// Completes a row just stored for component k: pads its right edge and, on the last row of a
// vertical group, reduces the group's Vmax rows to V.
void encodeReduce(DctFilterState* st, int k)
{
    const DctComponent& c = st->component[k];
    padRight(c, stripRow(st, c, st->lineInBlock * c.V + st->subRow));
    if (st->Vmax == 1 || st->subRow != st->Vmax - 1 || c.V == st->Vmax)
        return;
    // The group is reduced in place and its surplus rows are overwritten by the next group. With
    // Vmax 2 and V 1, group 3 fills rows 3 and 4, leaves its result in row 3, and group 4 starts
    // at row 4. The strip therefore needs room for Vmax - V rows past its last block row.
    const int first = st->lineInBlock * c.V;
    const std::int64_t stride = c.stripStride;
    std::uint8_t* r0 = stripRow(st, c, first);
    for (std::int64_t x = 0; x < stride; ++x)
        reduce(r0 + x, int(stride), st->Vmax, c.V, st->blend != 0, r0 + x, int(stride));
}

// Takes one input row from the row buffer through colour conversion and horizontal reduction into
// the component strips; encodeReduce then handles the vertical direction.
void encodeRow(DctFilterState* st)
{
    const int ns = st->colors;
    const int columns = st->columns;
    std::uint8_t* row = st->workBlock + st->rowOffset;
    // Three more copies of the last pixel for groups that pass the edge.
    for (int j = 0; j < 3; ++j)
        std::memcpy(row + (columns + j) * ns, row + (columns - 1) * ns, std::size_t(ns));
    // True when finishRows repeats the last row. The in-place conversion below has already changed
    // the buffer by then, and converting it a second time would spoil the colours.
    const bool padding = st->rowsReceived >= st->rows;
    const bool cmyk = st->colorTransform == 2;
    // Rounded up, so the last group may read up to Hmax - 1 pixels past the edge; the copies made
    // above cover this. 10 columns with Hmax 4 give 3 groups, which read 12 pixels.
    const int groups = (columns + st->Hmax - 1) / st->Hmax;
    bool chromaDone = false;
    if (st->colorTransform && pairChroma(st)) {
        // Y of each pixel, Cb and Cr of each pair from its summed colours;
        // the row buffer keeps its colours for the rows that repeat it.
        RgbTables t = rgbTablesOf(st);
        const DctComponent* c = st->component;
        std::uint8_t* out[4];
        for (int k = 0; k < ns; ++k)
            out[k] = stripRow(st, c[k], st->lineInBlock * c[k].V + st->subRow);
        // The output layout is fixed: components 0 and 3 get two samples per pair, components 1
        // and 2 get one.
        for (int g = 0; g < groups; ++g) {
            const std::uint8_t* p = row + 2 * g * ns;
            const std::uint8_t* q = p + ns;
            out[0][2 * g] = std::uint8_t(lumaOf(t, cmyk, p[0], p[1], p[2]));
            out[0][2 * g + 1] = std::uint8_t(lumaOf(t, cmyk, q[0], q[1], q[2]));
            std::uint32_t s = t.cR[p[0] + q[0]] + t.cG[p[1] + q[1]] + t.cB[p[2] + q[2]];
            out[1][g] = std::uint8_t(s >> 24);
            out[2][g] = std::uint8_t((s >> 8) & 0xFF);
            if (ns == 4) {
                out[3][2 * g] = p[3];
                out[3][2 * g + 1] = q[3];
            }
        }
        chromaDone = true;
    } else if (st->colorTransform && !padding) {
        RgbTables t = rgbTablesOf(st);
        // Converts in place, including the three copied pixels, as the reduction below reads those
        // as well. A fourth component is left as it is.
        for (int x = 0; x < columns + 3; ++x) {
            std::uint8_t* p = row + x * ns;
            std::uint32_t s = t.cR[p[0]] + t.cG[p[1]] + t.cB[p[2]];
            int y = lumaOf(t, cmyk, p[0], p[1], p[2]);
            p[0] = std::uint8_t(y);
            p[1] = std::uint8_t(s >> 24);
            p[2] = std::uint8_t((s >> 8) & 0xFF);
        }
    }
    if (!chromaDone) {
        for (int k = 0; k < ns; ++k) {
            const DctComponent& c = st->component[k];
            std::uint8_t* out = stripRow(st, c, st->lineInBlock * c.V + st->subRow);
            // A single component has nothing to separate or reduce horizontally, so the row is
            // copied whole.
            if (ns == 1) {
                std::memcpy(out, row, std::size_t(groups * st->Hmax));
                continue;
            }
            for (int g = 0; g < groups; ++g)
                reduce(row + std::int64_t(g) * st->Hmax * ns + k, ns, st->Hmax, c.H, st->blend != 0, out + g * c.H, 1);
        }
    }
    for (int k = ns - 1; k >= 0; --k)
        encodeReduce(st, k);
}

// Runs once, after the last input row: completes the vertical group, pads each strip down to a
// block boundary and moves the counters to the end of the MCU row.
void finishRows(DctFilterState* st)
{
    const int first = st->subRow;
    while (st->subRow + 1 < st->Vmax) {
        st->subRow += 1;
        encodeRow(st);
    }
    // t becomes the number of strip rows to keep. At full vertical resolution the repeated rows
    // are not counted, so mirrored rows replace them. With V and Vmax 2, lineInBlock 1 and one
    // repeat, t is 3 and rows 3 to 7 are refilled.
    const int repeats = st->subRow - first;
    for (int k = st->colors - 1; k >= 0; --k) {
        const DctComponent& c = st->component[k];
        int t = (st->lineInBlock + 1) * c.V;
        if (c.V == st->Vmax)
            t -= repeats;
        else if (st->Vmax == 4 && c.V == 2)
            t -= repeats & 2;
        const int blockRow = t / 8;
        if (t % 8) {
            // The same upward fill as in padRight, applied to whole rows of the last block row in
            // use.
            for (int j = t % 8; j < 8; ++j)
                std::memcpy(stripRow(st, c, 8 * blockRow + j), stripRow(st, c, 8 * blockRow + kMirror[j]),
                            std::size_t(c.stripStride));
        }
        // Block rows that lie wholly below the picture are cleared, so that samples left from the
        // previous MCU row are not coded again.
        const int zeroFrom = (blockRow + (t % 8 ? 1 : 0)) * 8;
        for (int r = zeroFrom; r < 8 * c.V; ++r)
            std::memset(stripRow(st, c, r), 0, std::size_t(c.stripStride));
    }
    // Together with subRow at Vmax - 1, this makes both counters in processRow roll over at once,
    // so the partial MCU row is coded straight away.
    st->lineInBlock = 7;
}

// ---- Blocks ---------------------------------------------------------------------------------


void fdct(const std::uint8_t* block, int stride, std::int64_t* out)
{
    for (int r = 0; r < 8; ++r) {
        const std::uint8_t* p = block + std::int64_t(r) * stride;
        std::int64_t* o = out + 8 * r;
        const std::int64_t p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], p4 = p[4], p5 = p[5], p6 = p[6], p7 = p[7];
        const std::int64_t t = p0 + p7, rr = p3 + p4;
        // Input samples are whole numbers. The shift by 16 and the constants scaled by 65536, such
        // as 46336 for about 0.707, give all row results 16 fraction bits.
        o[0] = (t + rr + p1 + p6 + p2 + p5) << 16;
        o[4] = (t + rr - p1 - p6 - p2 - p5) << 16;
        const std::int64_t u = ((p1 + p6) - (p2 + p5) + t - rr) * 46336;
        o[2] = ((t - rr) << 16) + u;
        o[6] = ((t - rr) << 16) - u;
        std::int64_t v = p0 - p7;
        std::int64_t w = (p2 + p1 - p5 - p6) * 46336;
        const std::int64_t a = (v << 16) - w;
        std::int64_t b = (p2 - p5) + (p3 - p4);
        const std::int64_t z = (p1 + v - p6 - b) * 25080;
        b = b * 35464 - z;
        o[3] = a - b;
        o[5] = a + b;
        w = w + (v << 16);
        v = (p1 + v - p6) * 85632 - z;
        o[1] = w + v;
        o[7] = w - v;
    }
    // The inputs here already carry 16 fraction bits, so products go through the dctM helpers
    // instead of a plain multiplication, which would add more.
    for (int col = 0; col < 8; ++col) {
        std::int64_t* x = out + col;
        const std::int64_t x0 = x[0], x1 = x[8], x2 = x[16], x3 = x[24], x4 = x[32], x5 = x[40], x6 = x[48],
                           x7 = x[56];
        const std::int64_t w = x0 + x7, a = x3 + x4;
        x[0] = w + a + x1 + x6 + x2 + x5;
        const std::int64_t b = dctM1(x1 + x6 + w - x2 - x5 - a);
        x[16] = w + b - a;
        x[48] = w - a - b;
        x[32] = w + a - x1 - x6 - x2 - x5;
        const std::int64_t e = x0 - x7;
        std::int64_t t = x2 - x5, o = x1 - x6;
        const std::int64_t z = dctM1(t + o);
        o = o + e;
        t = t + (x3 - x4);
        const std::int64_t d = dctM2(o - t);
        t = dctM3(t) - d;
        x[24] = e - z - t;
        x[40] = e + t - z;
        o = dctM4(o) - d;
        x[8] = e + z + o;
        x[56] = e + z - o;
    }
    // Samples were not centred on zero beforehand. Taking 128 from each of the 64 changes just the
    // DC term, by 128 * 64 * 65536, so one subtraction does it: a flat block of 128 ends at 0.
    out[0] -= 0x20000000;
}

// d is half the quantiser step, so this divides by 2d and rounds to nearest, with halves away from
// zero. With d = 5, 14 gives 1, 15 gives 2 and -15 gives -2. Negative values are handled apart
// because integer division truncates towards zero.
inline std::int64_t quantise(std::int64_t v, std::int64_t d)
{
    return v >= 0 ? (v + d) / (2 * d) : -((d - v) / (2 * d));
}

// Codes one block: the DC as a difference from the component's previous block, then the AC
// coefficients in zigzag order as runs of zeros and values. divisor and deadZone are in zigzag
// order, while coef is in natural order.
void encodeBlock(DctFilterState* st, DctComponent& c, const std::uint8_t* block, bool padding)
{
    const std::int32_t* divisor = dctWork<std::int32_t>(st, st->divisorOffset[0]) + 64 * c.quantIndex;
    const std::int32_t* deadZone = dctWork<std::int32_t>(st, st->deadZoneOffset[0]) + 64 * c.quantIndex;
    std::int64_t coef[64];
    if (padding) {
        std::memset(coef, 0, sizeof coef);
        // Chosen so that quantise returns the predictor exactly. The difference is then 0 and all
        // AC terms are 0, so a block outside the picture costs one DC code and one end-of-block
        // code.
        coef[0] = std::int64_t(c.dcPredictor) * 2 * divisor[0];
    } else {
        fdct(block, c.stripStride, coef);
    }
    const DctHuffEncoder& dc = st->dcEncoder[c.dcSelector];
    const DctHuffEncoder& ac = st->acEncoder[c.acSelector];
    std::int64_t q = quantise(coef[0], divisor[0]);
    // Keeps the difference within the categories a DC table can code.
    q = std::clamp<std::int64_t>(q, std::int64_t(c.dcPredictor) - 2047, std::int64_t(c.dcPredictor) + 2047);
    const int diff = int(q - c.dcPredictor);
    // The predictor takes the clamped value, the one a decoder will rebuild, so a clipped step is
    // made up by later blocks instead of drifting.
    c.dcPredictor = int(q);
    const int n = dctCategory(std::uint32_t(diff < 0 ? -diff : diff));
    // n is the bit width of the magnitude, and negative values are sent as the low n bits of diff
    // - 1. A difference of 3 gives the bits 11 and -3 gives 00, both with n = 2.
    const std::uint32_t bits = std::uint32_t(diff < 0 ? diff - 1 : diff) & ((1u << n) - 1);
    // Code and magnitude bits go out in one call, so the length entry must count both, as putBits
    // masks the value to that length.
    putBits(st, (std::uint32_t(dc.code[n]) << n) | bits, dc.length[n]);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        const std::int64_t v = coef[DctZigzag[k]];
        // Small coefficients join the run without a division. The range is half open: exactly
        // -deadZone counts as zero, while exactly +deadZone is coded.
        if (v >= -deadZone[k] && v < deadZone[k]) {
            ++run;
            continue;
        }
        std::int64_t a = std::clamp<std::int64_t>(quantise(v, divisor[k]), -1023, 1023);
        // Long runs are written only once a further coefficient turns up, so trailing zeros
        // produce none of these codes. A run of 35 becomes two codes for sixteen zeros and a
        // remaining run of 3.
        while (run >= 16) {
            putBits(st, ac.code[1], ac.length[1]);
            run -= 16;
        }
        const int s = dctCategory(std::uint32_t(a < 0 ? -a : a));
        const std::uint32_t b = std::uint32_t(a < 0 ? a - 1 : a) & ((1u << s) - 1);
        // The index has the size in the upper and the run in the lower four bits. Slot 0 is
        // end-of-block and slot 1 is sixteen zeros, and the encoder from dctBuildEncoder must
        // follow that layout.
        const int event = (s << 4) | run;
        putBits(st, (std::uint32_t(ac.code[event]) << s) | b, ac.length[event]);
        run = 0;
    }
    // End-of-block is sent only if zeros remain; when coefficient 63 itself was coded, the block
    // is already complete.
    if (run > 0)
        putBits(st, ac.code[0], ac.length[0]);
    st->blockCount += 1;
}

// Called before each MCU. The countdown starts at the interval plus one, so with an interval of 4
// the first marker precedes the fifth MCU and the next the ninth. Predictors are reset because
// decoding restarts from zero there, and the marker number cycles through 0 to 7.
void encodeRestart(DctFilterState* st)
{
    if (--st->restartCountdown > 0)
        return;
    st->restartCountdown = st->restartInterval;
    dctResetPredictors(st);
    putMarker(st, 0xD0 + st->nextRst);
    st->nextRst = (st->nextRst + 1) & 7;
}

void encodeBlockAt(DctFilterState* st, DctComponent& c, int blockRow, std::int64_t x)
{
    const std::uint8_t* p = stripRow(st, c, 8 * blockRow) + x;
    // x is the block's first column in the strip. Blocks to the right of the last one with real
    // samples hold no picture data and are coded as padding.
    encodeBlock(st, c, p, x >= c.lastBlockOffset + 8);
}

void encodeMcuRow(DctFilterState* st, int rowsAtMcuStart)
{
    // With one component the scan is not interleaved: blocks run left to right through a whole
    // block row before the next, whatever V is, and each block counts as an MCU for restarts.
    if (st->colors == 1) {
        DctComponent& c = st->component[0];
        for (int k = 0; k < c.V; ++k) {
            for (int b = 0; b < st->mcusPerRow; ++b) {
                if (st->restartInterval)
                    encodeRestart(st);
                encodeBlockAt(st, c, k, 8 * std::int64_t(b));
            }
            // Stops after the block row that contains the last picture line. With 20 rows and a
            // strip starting at row 16, only its first block row is coded.
            if (rowsAtMcuStart + 8 * (k + 1) >= st->rows)
                break;
        }
        return;
    }
    for (int m = 0; m < st->mcusPerRow; ++m) {
        if (st->restartInterval)
            encodeRestart(st);
        // Interleaved order: for each MCU, all blocks of one component, row by row, before those
        // of the next.
        for (int k = 0; k < st->colors; ++k) {
            DctComponent& c = st->component[k];
            for (int v = 0; v < c.V; ++v)
                for (int h = 0; h < c.H; ++h)
                    encodeBlockAt(st, c, v, (std::int64_t(m) * c.H + h) * 8);
        }
    }
}

// ---- Set-up ---------------------------------------------------------------------------------

void encodeSetup(DctFilterState* st)
{
    StreamRecord* s = st->stream;
    s->flags |= kStreamWritable;
    st->frameComponents = st->colors;
    st->scanComponents = st->colors;
    st->inputRowBytes = st->colors * st->columns;
    // Must come before the loop below, which relies on Hmax, Vmax and the strip strides.
    dctSetupSampling(st, true);
    st->app14Flags = st->blend ? 0x80000000u : 0;
    const bool builtinQuant = st->quantMode != 1;
    // Table counts start at one and go to two when the loop meets a chrominance component, so a
    // single-component picture carries no unused second table.
    if (builtinQuant)
        st->quantTableCount = 1;
    if (!st->userHuffTables)
        st->dcTableCount = st->acTableCount = 1;
    for (int i = 0; i < st->colors; ++i) {
        DctComponent& c = st->component[i];
        // The component's real width, rounded up: 19 columns with H 1 and Hmax 2 give 10. The
        // 64-bit product leaves room for the largest columns and H values.
        c.width = int((std::int64_t(st->columns) * c.H + st->Hmax - 1) / st->Hmax);
        c.padCode = c.stripStride == c.width ? 0 : 8 * c.H + c.width - c.stripStride;
        // Start of the last block with real samples. For stride 32 and width 19 this is 16, and
        // with H 2 padCode is 3, the columns in use in that block.
        c.lastBlockOffset = c.stripStride - 8 * ((c.stripStride - c.width) >> 3) - 8;
        // With a colour transform the middle two components are chrominance; without one, a
        // component counts as such if it is subsampled in either direction.
        const bool chroma = st->colorTransform ? (i == 1 || i == 2) : (c.H < st->Hmax || c.V < st->Vmax);
        if (builtinQuant)
            c.quantIndex = chroma ? 1 : 0;
        if (!st->userHuffTables)
            c.dcSelector = c.acSelector = chroma ? 1 : 0;
        if (chroma && builtinQuant)
            st->quantTableCount = 2;
        if (chroma && !st->userHuffTables)
            st->dcTableCount = st->acTableCount = 2;
    }
    dctWorkAlloc(st, st->inputRowBytes, true);
    st->pendingBits = 0;
    st->pendingCount = 0;
    std::int32_t* divisor = dctWork<std::int32_t>(st, st->divisorOffset[0]);
    std::int32_t* deadZone = dctWork<std::int32_t>(st, st->deadZoneOffset[0]);
    // parseParams sets quantMode to 18 for large pictures, giving luminance table 7 and
    // chrominance table 1; otherwise it is 0, giving 6 and 0. Subsampling in either direction adds
    // 3 to the chrominance index. With caller's tables neither choice is used.
    st->luminanceIndex = st->quantMode & 14 ? 7 : 6;
    st->chrominanceIndex = ((st->quantMode >> 4) & 3) + (st->Hmax + st->Vmax > 2 ? 3 : 0);
    for (int t = 0; t < st->quantTableCount; ++t) {
        const std::uint8_t* builtin = dctQuantBuiltin(t == 0 ? st->luminanceIndex : st->chrominanceIndex);
        const std::uint8_t* limits = t == 0 || !builtinQuant ? DctThresholdLuminance : DctThresholdChrominance;
        for (int k = 0; k < 64; ++k) {
            int q = builtinQuant ? dctQScale(st, builtin[k], k) : st->userQuant[t][k];
            int limited = dctQLimit(st, q, limits[k]);
            const std::int32_t scale = DctFdctScale[DctZigzag[k]];
            // The divisor uses the limited quantiser, the dead zone the one before limiting. The
            // limited value then replaces the entry in userQuant, so that the decoder multiplies
            // by the step that was actually used.
            divisor[64 * t + k] = limited * scale;
            deadZone[64 * t + k] = q * scale;
            st->userQuant[t][k] = limited; // what the DQT segment carries
        }
    }
    if (st->colorTransform)
        rgbTables(st);
    s->count = st->inputRowBytes;
}

// ---- Class procedures ----------------------------------------------------------------------

int processRow(StreamRecord* s)
{
    DctFilterState* st = dctState(s);
    // A partly filled row is left where it is for later bytes. Calls after the picture has ended
    // or failed do nothing but report the error state.
    if (!st->workBlock || s->ptr - s->base != st->inputRowBytes || st->phase == 2)
        return (s->flags & kStreamHasError) ? -1 : 0;
    st->idle = 0;
    ErrorFrame frame;
    // Errors raised while coding are caught here and become a failed stream and a return value, so
    // they do not escape through the stream calls.
    const bool failed = frame.protect([&] {
        st->sourceStream = filterSourceStream(s);
        // Phase 0 means nothing has been written, 1 that rows are being coded, 2 that the picture
        // is complete or has failed. Headers wait for the first full row, so creating the filter
        // sends nothing to the target.
        if (st->phase == 0) {
            writeHeaders(st);
            if (st->restartInterval) {
                st->restartCountdown = st->restartInterval + 1;
                st->nextRst = 0;
            }
            st->lineInBlock = st->subRow = 0;
            st->phase = 1;
            st->rowsAtMcuStart = st->rowsReceived;
        }
        encodeRow(st);
        st->rowsReceived += 1;
        s->ptr = s->base;
        s->count = st->inputRowBytes;
        // The last row pads out its MCU row. phase must be 2 before the counters below roll over,
        // because that is what makes the end marker follow the final blocks.
        if (st->rowsReceived == st->rows) {
            finishRows(st);
            st->phase = 2;
            streamEofProc(s);
        }
        // subRow counts rows within a vertical group and lineInBlock the eight groups of an MCU
        // row, so with Vmax 2 blocks are coded after every 16 input rows.
        if (++st->subRow == st->Vmax) {
            st->subRow = 0;
            if (++st->lineInBlock > 7) {
                st->lineInBlock = 0;
                encodeMcuRow(st, st->rowsAtMcuStart);
                StreamRecord* target = st->sourceStream;
                // The byte output functions ignore the result of streamPutc, so trouble with the
                // target is looked for here, once per MCU row.
                if (target->flags & kStreamHasError)
                    raiseErrorIndex(kErrNameIoError);
                if (target->flags & kStreamAtEof)
                    dctError(st, "Target EOF prevents output");
                if (st->phase == 2) {
                    putMarker(st, 0xD9);
                    dctWorkFree(st);
                }
                st->rowsAtMcuStart = st->rowsReceived;
            }
        }
    });
    if (failed) {
        streamFailProc(s);
        st->phase = 2;
    }
    st->idle = 1;
    return (s->flags & kStreamHasError) ? -1 : 0;
}

// Called with a byte that no longer fits: codes the full row to empty the buffer, then stores the
// byte as the first of the next row.
int dctEncodeFlushPut(int byte, StreamRecord* s)
{
    DctFilterState* st = dctState(s);
    if (processRow(s) == -1)
        return -1;
    // If that row was the last one, the byte lies beyond the declared picture and the write fails.
    if (st->phase == 2 || !st->workBlock)
        return streamFailProc(s);
    *s->ptr++ = std::uint8_t(byte);
    s->count -= 1;
    return byte & 0xFF;
}

// Codes a complete waiting row, then flushes the target. Rows of an unfinished MCU row stay in the
// strips, so the output may still lag behind the input.
int dctEncodeFlush(StreamRecord* s)
{
    if (processRow(s) == -1)
        return -1;
    StreamRecord* target = filterSourceStream(s);
    if (target->streamClass->flushFile(target) != 0)
        return streamFailProc(s);
    return 0;
}

int dctEncodeFinish(StreamRecord* s)
{
    DctFilterState* st = dctState(s);
    ErrorFrame frame;
    if (frame.protect([&] {
            // A full last row may still be waiting in the buffer, since nothing codes it until
            // another byte, a flush or this close. If the picture is still not complete
            // afterwards, fewer rows arrived than were declared.
            if (processRow(s) != -1 && st->phase != 2)
                dctError(st, "Premature close before EOI");
        }))
        s->flags |= kStreamHasError;
    s->count = 0;
    st->phase = 2;
    // Also runs when processRow has already freed the work memory after the end marker, so
    // dctWorkFree must accept a second call.
    dctWorkFree(st);
    return (s->flags & kStreamHasError) ? -1 : 0;
}

constexpr StreamClass dctEncodeClass = {streamProcUnsupported, dctEncodeFlushPut,     streamProcNothing,
                                        streamWriteItems,      streamProcUnsupported, dctEncodeFlush,
                                        filterClose,           streamProcUnsupported, streamProcUnsupported,
                                        dctEncodeFinish,       streamProcUnsupported, streamProcUnsupported,
                                        streamProcNothing,     "!DCTEncodeFilter"};

// The order matters: colors sets how many elements the array parameters need, qFactor scales the
// quantisers, and encodeSetup needs everything in place. errorKey names the table parameter being
// read, so that a failure can be reported against it.
void parseParams(DctFilterState* st, const PSObject& dict, PSObject* errorKey, int* attached)
{
    const PSObject* names = filterParamNames();
    dctParamsCommon(st, dict);
    st->colors = dictGetIntOrUndefined(dict, names[kFilterParamColors], 1, 4);
    st->rows = dictGetIntOrUndefined(dict, names[kFilterParamRows], 1, 65535);
    st->columns = dictGetIntOrUndefined(dict, names[kFilterParamColumns], 1, 65535);
    st->qFactor = dictGetNumberWithDefault(dict, names[kFilterParamQFactor], 0.0f, 1000000.0f, 1.0f);
    paramSamples(dict, names[kFilterParamHSamples], st, true);
    paramSamples(dict, names[kFilterParamVSamples], st, false);
    st->noApp14Marker = dictGetBoolWithDefault(dict, names[kFilterParamDctNoMarker], false) ? 1 : 0;
    st->restartInterval = dictGetIntWithDefault(dict, names[kFilterParamDctResync], 0, 65535, 0);
    PSObject markers;
    if (dictGetTyped(dict, names[kFilterParamDctMarkers], kTypeString, &markers)) {
        st->filter.attached[2] = markers;
        *attached = 3;
    }
    PSObject tables;
    *errorKey = names[kFilterParamQuantTables];
    // Without caller's tables the picture size picks the built-in set; 1300 in either direction
    // counts as large.
    if (dictLookup(dict, names[kFilterParamQuantTables], &tables)) {
        parseQuantTables(st, tables);
    } else {
        const bool large = st->columns >= 1300 || st->rows >= 1300;
        st->quantMode = large ? 18 : 0;
        const float extra = (st->qFactor - 1.0f) * 18.0f;
        // The ceiling grows by 18 for each unit of qFactor above 1, from 85 up to 255: a qFactor
        // of 2 gives 103, 11 gives 255, and anything below 1 stays at 85.
        st->maxQuantiser = extra >= 0.0f ? std::min(85.0f + std::trunc(extra), 255.0f) : 85;
        st->secondaryFactor = 0.75f;
    }
    *errorKey = NullObject;
    std::int32_t precision;
    // Called for its range check, 0 to 0; the value is not used afterwards.
    dictGetIntInRange(dict, names[kFilterParamDctPrecision], 0, 0, &precision);
    *errorKey = names[kFilterParamHuffTables];
    if (dictLookup(dict, names[kFilterParamHuffTables], &tables))
        parseHuffTables(st, tables);
    *errorKey = NullObject;
    checkTableCounts(st);
    encodeSetup(st);
}

} // namespace

// The stream is allocated before the parameters are parsed, as parsing fills its state directly.
// It becomes a finished filter only in filterCreate, once parseParams has succeeded.
void dctEncodeNew()
{
    PSObject target, dict;
    filterGetSourceTarget(&target, false, &dict);
    StreamRecord* s = filterAllocWithSource(&dctEncodeClass, sizeof(DctFilterState), target);
    DctFilterState* st = dctState(s);
    st->stream = s;
    st->encoding = 1;
    st->idle = 1;
    st->heldByte = -1;
    st->filter.attached[1] = dict;
    st->filter.attachedCount = 2;
    PSObject errorKey = NullObject;
    int attached = 2;
    ErrorFrame frame;
    // On failure the stream is marked failed and its phase set to 2, so that processRow does no
    // more work on it. attachedCount is brought up to date in case the marker string was already
    // stored. filterCreate follows directly, so filterAbort must not return.
    if (frame.protect([&] { parseParams(st, dict, &errorKey, &attached); })) {
        streamFailProc(s);
        st->phase = 2;
        st->filter.attachedCount = attached;
        filterAbort(frame.code(), s, &errorKey);
    }
    filterCreate(s, attached, dict);
}
