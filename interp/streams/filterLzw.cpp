// LZW filters.
#include "interp/streams/filterLzw.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/objects/dictLookup.h"
#include "interp/streams/filter.h"
#include "interp/streams/filterNames.h"

namespace {

// Codes 0 to 255 stand for single bytes, so the first string entry either filter makes is 258,
// just after the two control codes.
constexpr int kLzwClear = 256;
constexpr int kLzwEnd = 257;
constexpr int kLzwFirst = 258;
constexpr int kLzwCodes = 4096;
constexpr int kLzwBuffer = 2048;
// Room the decoder keeps free at the end of its buffer. Strings of up to 8 bytes are written
// without a room check, so a code may start only while fewer than 2040 bytes are out; the last
// short string then ends at byte 2047 at the latest.
constexpr int kLzwReserve = 8;
// A prime, so a probe with any step from 1 to 8190 visits every slot before it repeats. With fewer
// than 4096 entries there are empty slots left, and the search in hashFind ends.
constexpr int kHashSlots = 8191;

// ---- Encoder -------------------------------------------------------------------------

struct EncodeEntry {
    // A string is kept as the code of all but its last byte plus that byte, so one entry of fixed
    // size serves a string of any length.
    std::uint16_t prefix;
    std::uint8_t byte;
    std::uint8_t spare;
};
static_assert(sizeof(EncodeEntry) * kLzwCodes == 16384);

// The pending string, the code width and the unfinished output bits outlive a buffer:
// lzwEncodeBuffer picks them up where the call before it left them.
struct LzwEncodeRecord {
    FilterRecord filter;
    BitBuffer bits;
    std::int32_t inputCount;
    LzwParams params;
    std::int32_t width;
    std::int32_t prefix; // -1: no string pending
    std::int32_t nextCode; // -1 right after a reset: open with a clear code
    // The value of nextCode at which codes grow by one bit: 512, 1024 and 2048 in turn, each less
    // earlyChange.
    std::int32_t threshold;
    // Maps a slot to a code. 0 marks an empty slot and cannot be mistaken for an entry, since
    // entries start at 258.
    std::uint16_t* hash;
    EncodeEntry* table;
    std::uint8_t buffer[kLzwBuffer];
};

LzwEncodeRecord* encoderOf(StreamRecord* s) { return filterData<LzwEncodeRecord>(s); }

// Forgets the strings by clearing the hash. Old entries may stay in the table, because hashFind
// looks at an entry only when a slot names it.
void encodeTableReset(LzwEncodeRecord* r)
{
    r->width = 9;
    r->threshold = 512 - r->params.earlyChange;
    r->nextCode = kLzwFirst;
    r->prefix = -1;
    r->table[0].prefix = kLzwCodes + 1;
    std::memset(r->hash, 0, sizeof(std::uint16_t) * kHashSlots);
}

// The hash slot of (prefix, byte): the slot that holds it, or the empty
// slot where it goes.
int hashFind(LzwEncodeRecord* r, int prefix, int c)
{
    // Open addressing with a second hash as the step. The start is at most 4095 + 8 * 255 = 6135
    // and the step lies between 1701 and 8091, so one subtraction is enough to wrap. For prefix 65
    // and byte 66 the start is 593 and the step 7432; the probes go 593, 8025, 7266.
    int h = prefix + 8 * c;
    const int step = 8091 - c - h;
    for (;;) {
        int code = r->hash[h];
        if (code == 0 || (r->table[code].prefix == prefix && r->table[code].byte == c))
            return h;
        h += step;
        if (h >= kHashSlots)
            h -= kHashSlots;
    }
}

// The slot must be the empty one that hashFind gave for this same pair, with no entry made in
// between. The caller makes sure that nextCode still fits the table.
void encodeEnter(LzwEncodeRecord* r, int slot, int prefix, int c)
{
    r->table[r->nextCode] = { std::uint16_t(prefix), std::uint8_t(c), 0 };
    r->hash[slot] = std::uint16_t(r->nextCode);
    r->nextCode += 1;
}

void encodeWiden(LzwEncodeRecord* r, int code)
{
    // The new threshold is again a power of two less earlyChange: with earlyChange 1 it goes 511,
    // 1023, 2047, 4095, and with 0 it goes 512, 1024, 2048, 4096. The loop lets a preloaded table
    // widen by several bits at once.
    while (r->threshold <= code && r->width < 12) {
        r->width += 1;
        r->threshold = 2 * r->threshold + r->params.earlyChange;
    }
}

// Needs the hash, the table and the parameters in place, since the table reset clears the one and
// computes the threshold from the other.
int lzwEncodeReset(StreamRecord* s)
{
    LzwEncodeRecord* r = encoderOf(s);
    s->base = s->ptr = r->buffer;
    s->count = 0;
    r->bits.bits = 0;
    r->bits.bitCount = 0;
    r->inputCount = 0;
    encodeTableReset(r);
    r->nextCode = -1;
    return 0;
}

// Encodes the bytes between base and ptr and then marks the buffer empty. The string matched so
// far stays in prefix when the bytes run out, so a match can continue in the next buffer;
// lzwEncodeFinish writes the last one.
bool lzwEncodeBuffer(StreamRecord* s)
{
    LzwEncodeRecord* r = encoderOf(s);
    StreamRecord* t = filterSourceStream(s);
    r->bits.stream = t;
    if ((t->flags & kStreamHasError) || (s->flags & (kStreamAtEof | kStreamHasError))) {
        streamFailProc(s);
        return false;
    }
    std::int32_t n = std::int32_t(s->ptr - s->base);
    // Changes the buffered bytes in place, so it must run exactly once over them and before the
    // first is matched.
    lzwPredictor(s->base, n, &r->params, true);
    r->inputCount += n;
    // True only before the first data after a reset. A preloaded table sets nextCode to 258 or
    // more, so no clear code is written that would wipe it in the decoder.
    if (n > 0 && r->nextCode < kLzwFirst) {
        bitWrite(kLzwClear, r->width, &r->bits);
        encodeTableReset(r);
    }
    const int ec = r->params.earlyChange;
    // Greedy matching. For the input ABABA: A is pending; B makes AB, unknown, so 65 is written
    // and AB becomes 258; A makes BA, so 66 is written and BA becomes 259; B extends A to the
    // known 258; the last A makes ABA, so 258 is written and ABA becomes 260.
    for (const std::uint8_t* p = s->base; p < s->ptr; ++p) {
        int c = *p;
        if (r->prefix < 0) {
            r->prefix = c;
            continue;
        }
        int slot = hashFind(r, r->prefix, c);
        if (r->hash[slot]) {
            r->prefix = r->hash[slot];
            continue;
        }
        bitWrite(std::uint32_t(r->prefix), r->width, &r->bits);
        if (r->nextCode < r->threshold) {
            encodeEnter(r, slot, r->prefix, c);
        } else if (r->nextCode < kLzwCodes - ec) {
            // The code just written still had the old width. With earlyChange 1, making entry 511
            // moves the following codes to 10 bits.
            encodeWiden(r, r->nextCode);
            encodeEnter(r, slot, r->prefix, c);
        } else if (!r->params.keepFullTable) {
            // The table is full. The byte goes out as a code of its own, so no string is pending
            // across the clear code, whose entries the decoder is about to drop.
            bitWrite(std::uint32_t(c), r->width, &r->bits);
            bitWrite(kLzwClear, r->width, &r->bits);
            encodeTableReset(r);
            continue;
        }
        // Also reached with a full table that is kept: no entry is made, and matching goes on with
        // the strings already known.
        r->prefix = c;
    }
    s->ptr = s->base;
    s->count = kLzwBuffer;
    if (t->flags & kStreamHasError) {
        streamFailProc(s);
        return false;
    }
    return true;
}

// Makes room by encoding the buffer, then stores the byte. The result is masked to 0 to 255 so
// that it differs from the -1 of a failure.
int lzwEncodeFlushPut(int byte, StreamRecord* s)
{
    if (!lzwEncodeBuffer(s))
        return -1;
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

// Writes the pending string, the end code and the padding. Empty input gives just the end code,
// with no clear code before it.
int lzwEncodeFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    LzwEncodeRecord* r = encoderOf(s);
    StreamRecord* t = filterSourceStream(s);
    if (lzwEncodeBuffer(s)) {
        if (r->prefix >= 0) {
            bitWriteAndFlush(std::uint32_t(r->prefix), r->width, &r->bits);
            // The decoder adds one more entry before it reads the end code.
            if (r->nextCode >= r->threshold && r->nextCode < kLzwCodes - r->params.earlyChange)
                encodeWiden(r, r->nextCode);
        }
        bitWriteAndFlush(kLzwEnd, r->width, &r->bits);
        // Fills the last byte with zero bits: with 3 bits left over, 5 zeros follow.
        if (r->bits.bitCount > 0)
            bitWriteAndFlush(0, 8 - r->bits.bitCount, &r->bits);
    }
    bool failed = (t->flags & kStreamHasError) || (s->flags & kStreamHasError);
    streamEofProc(s);
    return failed ? streamFailProc(s) : 0;
}

constexpr StreamClass lzwEncodeClass
    = filterEncoderClass(lzwEncodeFlushPut, lzwEncodeReset, lzwEncodeFinish, "!LZWEncodeFilter");

// ---- Decoder -------------------------------------------------------------------------

struct DecodeEntry {
    // The prefix links give a string backwards, from its last byte to its first, which is why the
    // decoder writes strings from the end.
    std::uint16_t prefix;
    std::uint8_t byte;
    std::uint8_t length; // string length + 1, saturating at 255; 0 undefined
};

// 4097 entries of 4 bytes.
constexpr std::uint32_t kDecodeTableBytes = 16388;

struct LzwDecodeRecord {
    FilterRecord filter;
    BitBuffer bits;
    std::int32_t outputCount;
    std::int32_t badCode;
    LzwParams params;
    std::int32_t width;
    std::int32_t maxCode;
    std::int32_t threshold; // 258 right after a clear: no previous code
    // While pending is above 0 this is also the code whose string is still being written.
    std::int32_t previous;
    std::int32_t pending; // bytes of the previous code's string still to write
    std::int32_t nextCode;
    DecodeEntry* table;
    std::uint8_t area[kLzwBuffer + 1];
};

LzwDecodeRecord* decoderOf(StreamRecord* s) { return filterData<LzwDecodeRecord>(s); }

std::uint8_t lengthAfter(std::uint8_t prefixLength)
{
    // A field below 255 is exact; 255 says only that the string has 254 bytes or more, and
    // stringLength then has to count.
    return prefixLength >= 255 ? std::uint8_t(255) : std::uint8_t(prefixLength + 1);
}

// Keeps the rule the decoder relies on: the entry at nextCode has length 0. Entries above it may
// be stale, but lzwDecodeFill refuses codes beyond nextCode before looking at them.
void decodeTableReset(LzwDecodeRecord* r)
{
    r->width = 9;
    r->maxCode = 511;
    r->threshold = kLzwFirst;
    r->nextCode = kLzwFirst;
    r->table[kLzwFirst].length = 0;
    r->pending = 0;
}

// The callers check that the width is below 12. From 9 bits with earlyChange 1 this gives width
// 10, maxCode 1023 and threshold 1022.
void decodeWiden(LzwDecodeRecord* r)
{
    r->width += 1;
    r->maxCode = (1 << r->width) - 1;
    r->threshold = r->maxCode - r->params.earlyChange;
}

void lzwDecodeReset(StreamRecord* s)
{
    LzwDecodeRecord* r = decoderOf(s);
    s->base = s->ptr = r->area + 1;
    s->count = 0;
    r->bits = BitBuffer {};
    r->filter.endOfData = 0;
    r->badCode = 0;
    for (int i = 0; i < 256; ++i)
        r->table[i] = { 0, std::uint8_t(i), 2 };
    r->table[kLzwClear] = { 0, 0, 1 };
    r->table[kLzwEnd] = { 0, 0, 1 };
    decodeTableReset(r);
}

// The true length of a code's string.
std::int32_t stringLength(const DecodeEntry* table, int code)
{
    if (table[code].length < 255)
        return table[code].length - 1;
    // A saturated length: one for the first byte and one more for each prefix link on the way to
    // it.
    std::int32_t n = 1;
    while (table[code].length > 2) {
        code = table[code].prefix;
        ++n;
    }
    return n;
}

int firstByte(const DecodeEntry* table, int code)
{
    while (table[code].length > 2)
        code = table[code].prefix;
    return table[code].byte;
}

// Writes up to room bytes of the pending tail of the code's string at out;
// the number written.
std::int32_t lzwEmitString(LzwDecodeRecord* r, int code, std::uint8_t* out, std::int32_t room)
{
    // A string of 3000 bytes with 2048 free: 952 links are skipped, bytes 0 to 2047 are written
    // back to front, and 952 stay pending. The next call skips nothing and writes those 952.
    std::int32_t w = std::min(room, r->pending);
    std::int32_t skip = r->pending - w; // the bytes after the part written now
    for (std::int32_t i = 0; i < skip; ++i)
        code = r->table[code].prefix;
    for (std::int32_t i = w - 1; i >= 0; --i) {
        out[i] = r->table[code].byte;
        code = r->table[code].prefix;
    }
    r->pending -= w;
    return w;
}

// Fills one buffer: first what is left of a long string, then code after code until the reserve is
// reached, a string does not fit, or the data ends or turns out bad.
int lzwDecodeFill(StreamRecord* s)
{
    LzwDecodeRecord* r = decoderOf(s);
    std::uint8_t* out = r->area + 1;
    StreamRecord* src = filterSourceStream(s);
    r->bits.stream = src;
    s->base = s->ptr = out;
    if (r->filter.endOfData || r->badCode || (s->flags & kStreamHasError))
        return filterDecoderEnded(s, out, r->badCode || (s->flags & kStreamHasError));
    DecodeEntry* table = r->table;
    BitBuffer& b = r->bits;
    std::int32_t n = 0;
    if (r->pending > 0)
        n += lzwEmitString(r, r->previous, out, kLzwBuffer);
    while (n < kLzwBuffer - kLzwReserve && r->pending == 0) {
        // Fewer than 12 bits are held when a fetch starts, so 16 more fit the 32-bit buffer. The
        // source is read two bytes at a time while it holds them, and byte by byte at the edge of
        // its buffer.
        while (b.bitCount < r->width) {
            if (src->count >= 2) {
                b.bits = (b.bits << 16) | (std::uint32_t(src->ptr[0]) << 8) | src->ptr[1];
                src->ptr += 2;
                src->count -= 2;
                b.bitCount += 16;
                b.backCount += 2;
            } else {
                // The source may refill: bytes held before no longer lie in
                // its buffer.
                b.backCount = 0;
                int c = streamGetc(src);
                if (c == -1) {
                    r->badCode = 1;
                    break;
                }
                b.bits = (b.bits << 8) | std::uint32_t(c);
                b.bitCount += 8;
            }
        }
        if (r->badCode)
            break;
        b.bitCount -= r->width;
        int code = int((b.bits >> b.bitCount) & std::uint32_t(r->maxCode));
        b.bits &= (std::uint32_t(1) << b.bitCount) - 1;
        // Only whole bytes not yet used by a code can go back to the source; a byte already partly
        // consumed cannot.
        b.backCount = std::min(b.backCount, b.bitCount / 8);
        if (code > r->nextCode) {
            r->badCode = 1;
            break;
        }
        // The code names the entry about to be made, so its string is the previous string plus
        // that string's own first byte. After 65, 66, 258 (A, B, AB) the code 260 arrives while
        // nextCode is 260: it becomes AB plus A, and ABA is written. Without a previous code there
        // is nothing to build it from.
        if (table[code].length == 0) {
            if (r->threshold == kLzwFirst) {
                r->badCode = 1;
                break;
            }
            table[code] = { std::uint16_t(r->previous), std::uint8_t(firstByte(table, r->previous)),
                lengthAfter(table[r->previous].length) };
        }
        int length = table[code].length;
        if (length == 1) {
            if (code == kLzwEnd) {
                r->filter.endOfData = 1;
                break;
            }
            decodeTableReset(r);
            r->previous = code;
            continue;
        }
        int first;
        // At most 8 bytes, which the reserve guarantees room for. They are written back to front
        // along the prefix links.
        if (length <= 9) {
            int c = code;
            for (int i = length - 2; i >= 0; --i) {
                out[n + i] = table[c].byte;
                c = table[c].prefix;
            }
            first = out[n];
            n += length - 1;
        } else {
            first = firstByte(table, code);
            r->pending = stringLength(table, code);
            n += lzwEmitString(r, code, out + n, kLzwBuffer - n);
        }
        // The first code after a clear has no predecessor to extend, so it makes no entry and only
        // replaces the 258 mark with the real threshold.
        if (r->threshold == kLzwFirst) {
            r->threshold = r->maxCode - r->params.earlyChange;
        } else if (r->nextCode < kLzwCodes) {
            int added = r->nextCode;
            table[added] = { std::uint16_t(r->previous), std::uint8_t(first), lengthAfter(table[r->previous].length) };
            r->nextCode += 1;
            if (r->nextCode < kLzwCodes)
                table[r->nextCode].length = 0;
            // The decoder makes each entry one code later than the encoder, so its threshold is
            // one lower: with earlyChange 1, adding 510 widens to 10 bits.
            if (added >= r->threshold && r->width < 12)
                decodeWiden(r);
        }
        r->previous = code;
    }
    r->outputCount += n;
    lzwPredictor(out, n, &r->params, false);
    bitReadGiveBack(&b);
    b.backCount = 0;
    s->count = n;
    // Bytes decoded before an error or the end code are delivered first; the next call then
    // reports the end or the failure.
    if (n == 0)
        return filterDecoderEnded(s, out, r->badCode != 0);
    return filterFillDone(s);
}

constexpr StreamClass lzwDecodeClass = filterDecoderClass(lzwDecodeFill, filterBytesAvailable, "!LZWDecodeFilter");

// The preloaded table: n, then (prefix, byte) for the codes 258 to n - 1.
struct Preload {
    int n = 0;
    const std::uint8_t* entries = nullptr;
    // Valid for codes from 258 to n - 1; the prefix is stored high byte first.
    int prefix(int code) const { return (entries[3 * (code - kLzwFirst)] << 8) | entries[3 * (code - kLzwFirst) + 1]; }
    int byte(int code) const { return entries[3 * (code - kLzwFirst) + 2]; }
};

Preload preloadOf(const PSObject& table)
{
    // Relies on the checks of lzwParamsParse. A checked table has n of at least 258, so n = 0 can
    // stand for no table.
    Preload p;
    if (objectIsNull(table))
        return p;
    const std::uint8_t* bytes = arenaAt<std::uint8_t>(table.value);
    p.n = (bytes[0] << 8) | bytes[1];
    p.entries = bytes + 2;
    return p;
}

// Parses under a frame: on an error the internal source or target made for
// the filter is released first.
void paramsOrRelease(const PSObject& dict, LzwParams* params, PSObject* table, PSObject* sourceOrTarget)
{
    ErrorFrame frame;
    if (frame.protect([&] { lzwParamsParse(dict, params, table); })) {
        filterReleaseAttached(sourceOrTarget);
        frame.reraise();
    }
}

} // namespace

void lzwParamsParse(const PSObject& dict, LzwParams* out, PSObject* table)
{
    *out = LzwParams {};
    *table = NullObject;
    const PSObject* names = filterParamNames();
    out->earlyChange = dictGetIntWithDefault(dict, names[kFilterParamEarlyChange], 0, 1, 1);
    out->keepFullTable = dictGetBoolWithDefault(dict, names[kFilterParamLzwKeepFullTable], false) ? 1 : 0;
    out->predictor = dictGetIntWithDefault(dict, names[kFilterParamPredictor], 1, 2, 1);
    std::int32_t bpc = dictGetIntWithDefault(dict, names[kFilterParamBitsPerComponent], 1, 8, 8);
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8)
        raiseRangeCheck();
    out->bitsShift = bpc == 1 ? 0 : bpc == 2 ? 1 : bpc == 4 ? 2 : 3;
    out->colors = dictGetIntWithDefault(dict, names[kFilterParamColors], 1, 4, 1);
    out->columns = dictGetIntWithDefault(dict, names[kFilterParamColumns], 1, 25000, 1);
    PSObject t;
    if (!dictLookup(dict, names[kFilterParamLzwCodeTable], &t))
        return;
    if (objectType(t) != kTypeString)
        raiseTypeCheck();
    if (!objectReadable(t))
        raiseInvalidAccess();
    std::uint32_t length = objectLength(t);
    if (length < 2)
        raiseRangeCheck();
    const std::uint8_t* bytes = arenaAt<std::uint8_t>(t.value);
    std::int64_t n = (bytes[0] << 8) | bytes[1];
    // At most the 4096 codes a table holds; each prefix a code defined
    // before its own, never the clear or end code.
    if (std::int64_t(length) != 3 * n - 772 || n > kLzwCodes)
        raiseRangeCheck();
    for (int code = kLzwFirst; code < n; ++code) {
        int prefix = (bytes[2 + 3 * (code - kLzwFirst)] << 8) | bytes[3 + 3 * (code - kLzwFirst)];
        if (prefix == kLzwClear || prefix == kLzwEnd || prefix >= code)
            raiseRangeCheck();
    }
    *table = t;
}

// Works on samples of 1, 2, 4 or 8 bits, each against the sample of the same color before it. The
// position and previous samples live in the parameters, so a row may span several calls. One color
// of 8 bits: 10 12 15 15 is encoded as 10 2 3 0, and decoding adds the differences up again.
void lzwPredictor(std::uint8_t* buffer, std::int32_t count, LzwParams* p, bool encoding)
{
    if (p->predictor != 2)
        return;
    const int bits = 1 << p->bitsShift;
    const int mask = (1 << bits) - 1;
    const std::int32_t rowSamples = p->columns * p->colors;
    for (std::int32_t i = 0; i < count; ++i) {
        int byte = buffer[i];
        for (int shift = 8 - bits; shift >= 0; shift -= bits) {
            int component = p->position % p->colors;
            int v = (byte >> shift) & mask;
            int result;
            if (encoding) {
                result = (v - p->previous[component]) & mask;
                p->previous[component] = v;
            } else {
                result = (v + p->previous[component]) & mask;
                p->previous[component] = result;
            }
            byte = (byte & ~(mask << shift)) | (result << shift);
            if (++p->position == rowSamples) {
                // The row ends: the rest of the byte is left as it is.
                p->position = 0;
                // Each row starts from zero, so its first sample of each color is kept as it is.
                std::fill(std::begin(p->previous), std::end(p->previous), 0);
                break;
            }
        }
        buffer[i] = std::uint8_t(byte);
    }
}

void lzwEncodeNew()
{
    PSObject target, dict, tableString;
    filterGetSourceTarget(&target, false, &dict);
    LzwParams params;
    paramsOrRelease(dict, &params, &tableString, &target);
    StreamRecord* s = filterAlloc(&lzwEncodeClass, sizeof(LzwEncodeRecord));
    if (s) {
        LzwEncodeRecord* r = encoderOf(s);
        r->table = static_cast<EncodeEntry*>(filterBufferAlloc(sizeof(EncodeEntry) * kLzwCodes, s));
        r->hash = static_cast<std::uint16_t*>(filterBufferAlloc(sizeof(std::uint16_t) * kHashSlots, s));
        if (!r->table || !r->hash) {
            filterFree(s);
            s = nullptr;
        }
    }
    filterAttachSource(s, target);
    LzwEncodeRecord* r = encoderOf(s);
    r->params = params;
    s->flags |= kStreamWritable;
    // Must follow the allocation of the hash and the copy of the parameters, both of which the
    // reset uses.
    lzwEncodeReset(s);
    Preload pre = preloadOf(tableString);
    if (pre.n) {
        encodeTableReset(r);
        for (int code = kLzwFirst; code < pre.n; ++code) {
            int slot = hashFind(r, pre.prefix(code), pre.byte(code));
            r->table[code] = { std::uint16_t(pre.prefix(code)), std::uint8_t(pre.byte(code)), 0 };
            // When two codes stand for the same string, the lower one keeps the slot and is the
            // one the encoder writes.
            if (!r->hash[slot])
                r->hash[slot] = std::uint16_t(code);
        }
        r->nextCode = pre.n;
        r->prefix = -1;
        encodeWiden(r, pre.n - 1);
    }
    filterCreate(s, 1, dict);
}

void lzwDecodeNew()
{
    PSObject source, dict, tableString;
    filterGetSourceTarget(&source, true, &dict);
    LzwParams params;
    paramsOrRelease(dict, &params, &tableString, &source);
    StreamRecord* s = filterAllocWithSource(&lzwDecodeClass, sizeof(LzwDecodeRecord), source);
    LzwDecodeRecord* r = decoderOf(s);
    r->table = static_cast<DecodeEntry*>(filterBufferAlloc(kDecodeTableBytes, s));
    if (!r->table) {
        filterFree(s);
        filterReleaseAttached(&source);
        raiseLimitCheck();
    }
    r->params = params;
    s->flags |= kStreamReadable;
    // Comes before the preload, which reads the lengths of the single-byte entries set here.
    lzwDecodeReset(s);
    Preload pre = preloadOf(tableString);
    if (pre.n) {
        // Ascending order matters: a prefix is lower than its code, so its length is already
        // known.
        for (int code = kLzwFirst; code < pre.n; ++code)
            r->table[code] = { std::uint16_t(pre.prefix(code)), std::uint8_t(pre.byte(code)),
                lengthAfter(r->table[pre.prefix(code)].length) };
        r->nextCode = pre.n;
        if (pre.n < kLzwCodes)
            r->table[pre.n].length = 0;
        r->threshold = r->maxCode - params.earlyChange;
        while (r->nextCode > r->threshold && r->width < 12)
            decodeWiden(r);
        // No code has been read yet, so the mark for no previous code is put back. A full table
        // makes no entries and can do without it.
        if (pre.n < kLzwCodes)
            r->threshold = kLzwFirst;
    }
    filterCreate(s, 1, dict);
}
