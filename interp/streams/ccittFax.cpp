// The fax filters' parameters and rows, and the CCITTFaxEncode filter.
#include "interp/streams/ccittFax.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "interp/error/error.h"
#include "interp/objects/dictLookup.h"
#include "interp/streams/ccittTables.h"
#include "interp/streams/filterNames.h"

// ---- Shared --------------------------------------------------------------------------------

void ccittParamsRead(const PSObject& dict, bool decoding, CcittParams* out)
{
    *out = CcittParams{};
    // All values go through the defaulting lookups, so a key that is absent leaves a usable
    // setting. K alone has no limits, since the encoder tests its sign and, when it is positive,
    // uses it as a row count.
    const PSObject* names = filterParamNames();
    constexpr std::int32_t anyLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t anyHigh = std::numeric_limits<std::int32_t>::max();
    out->columns = dictGetIntWithDefault(dict, names[kFilterParamColumns], 1, 25000, 1728);
    out->rows = dictGetIntWithDefault(dict, names[kFilterParamRows], 0, 40000, 0);
    out->k = dictGetIntWithDefault(dict, names[kFilterParamK], anyLow, anyHigh, 0);
    out->byteAlign = dictGetBoolWithDefault(dict, names[kFilterParamEncodedByteAlign], false);
    out->endOfBlock = dictGetBoolWithDefault(dict, names[kFilterParamEndOfBlock], true);
    out->endOfLine = dictGetBoolWithDefault(dict, names[kFilterParamEndOfLine], false);
    out->blackIs1 = dictGetBoolWithDefault(dict, names[kFilterParamBlackIs1], false);
    out->damagedRows = dictGetIntWithDefault(dict, names[kFilterParamDamagedRowsBeforeError], 0, 40000, 0);
    out->uncompressed = dictGetBoolWithDefault(dict, names[kFilterParamUncompressed], false);
    if (decoding)
        out->uncompressed = 1;
}

void ccittChangesEnd(CcittChanges* list, std::int32_t columns)
{
    // Readers may look a few entries past the last real change and find columns there, so they
    // need no bounds test of their own. The list must have room for count + kCcittSentinels
    // entries.
    for (int i = 0; i < kCcittSentinels; ++i)
        list->at[list->count + i] = columns;
}

bool ccittSharedAlloc(CcittShared* c, const CcittParams& params, StreamRecord* filter)
{
    c->params = params;
    c->rowBytes = (params.columns + 7) / 8;
    c->rowsDone = 0;
    // In the worst case every pixel differs from the one before, which gives columns changes, and
    // the sentinels follow them. For 1728 columns this is 4 * (1728 + 4 + 1) = 6932 bytes a list.
    auto bytes = std::uint32_t(sizeof(std::int32_t)) * std::uint32_t(params.columns + kCcittSentinels + 1);
    c->current.at = static_cast<std::int32_t*>(filterBufferAlloc(bytes, filter));
    c->reference.at = static_cast<std::int32_t*>(filterBufferAlloc(bytes, filter));
    if (!c->current.at || !c->reference.at)
        return false;
    // A count of zero followed by sentinels is an all-white row, which is what the first
    // two-dimensional row is coded against.
    c->current.count = 0;
    c->reference.count = 0;
    ccittChangesEnd(&c->current, params.columns);
    ccittChangesEnd(&c->reference, params.columns);
    return true;
}

void ccittRowsSwap(CcittShared* c)
{
    // Only the pointers and counts change places. The old reference becomes scratch space that the
    // next row overwrites, so nothing may keep a pointer into either list across this call.
    std::swap(c->current, c->reference);
    c->rowsDone += 1;
}

// Scans a byte at a time and compares each byte with one filled with the running colour, so bytes
// without a change cost one test. For example, with blackIs1 set and white before it, a first byte
// 0x3C gives the changes 2 and 6.
void ccittRowToChanges(const std::uint8_t* row, std::int32_t columns, bool blackIs1, CcittChanges* out)
{
    // Work on black as 1-bits.
    const std::uint8_t flip = blackIs1 ? 0x00 : 0xFF;
    std::int32_t n = 0;
    int colour = 0; // of the pixel before
    const std::int32_t bytes = (columns + 7) / 8;
    for (std::int32_t i = 0; i < bytes; ++i) {
        std::uint32_t b = std::uint32_t(row[i] ^ flip);
        std::uint32_t same = colour ? 0xFFu : 0u;
        if (b == same) {
            // Whole words of the current colour at once.
            while (i + 4 < bytes) {
                // The copy avoids an unaligned read. Byte order does not matter, because the word
                // is compared with four equal bytes.
                std::uint32_t word;
                std::memcpy(&word, row + i + 1, 4);
                if ((word ^ (flip * 0x01010101u)) != same * 0x01010101u)
                    break;
                i += 4;
            }
            continue;
        }
        // A 1-bit in diff marks a pixel unlike the running colour. The loop runs only while diff
        // is nonzero, which __builtin_clz requires; the 24 subtracted there is for the unused
        // upper bits of the 32-bit word.
        std::uint32_t diff = (b ^ same) & 0xFF;
        int bit = 0;
        while (diff) {
            // The first pixel from the left, at or after `bit`, that differs.
            int lead = __builtin_clz(diff) - 24;
            bit = lead;
            std::int32_t position = i * 8 + bit;
            // Only the last byte can reach this, when columns is not a multiple of 8. With 10
            // columns, positions 10 to 15 are padding and must not become changes.
            if (position >= columns)
                break;
            out->at[n++] = position;
            colour ^= 1;
            same = colour ? 0xFFu : 0u;
            // Keeps only the pixels to the right of the change just found. For 0x3C after the
            // change at bit 2, below is 0x1F and diff becomes 0xC3 & 0x1F = 0x03, so the next
            // change is at bit 6.
            std::uint32_t below = bit == 7 ? 0 : (0xFFu >> (bit + 1));
            diff = (b ^ same) & below;
        }
    }
    out->count = n;
    ccittChangesEnd(out, columns);
}

namespace {

// Sets bits [from, to) of the row to 1.
void setBits(std::uint8_t* row, std::int32_t from, std::int32_t to)
{
    // Empty spans do occur, for instance when a row starts with black and its first change is at
    // 0. Without this test, to - 1 would fall before from and the masks would be wrong.
    if (from >= to)
        return;
    std::int32_t first = from >> 3, last = (to - 1) >> 3;
    // For [3, 13) the head is 0x1F in byte 0 and the tail is 0xF8 in byte 1. When both ends share
    // a byte, the two masks are combined.
    std::uint8_t head = std::uint8_t(0xFF >> (from & 7));
    std::uint8_t tail = std::uint8_t(0xFF << (7 - ((to - 1) & 7)));
    if (first == last) {
        row[first] |= std::uint8_t(head & tail);
        return;
    }
    row[first] |= head;
    if (last > first + 1)
        std::memset(row + first + 1, 0xFF, std::size_t(last - first - 1));
    row[last] |= tail;
}

} // namespace

void ccittChangesToRow(const CcittChanges& list, std::int32_t columns, bool blackIs1, std::uint8_t* row)
{
    const std::int32_t bytes = (columns + 7) / 8;
    std::memset(row, 0, std::size_t(bytes));
    // The span before change i is white for even i; the spans of the
    // colour written as 1-bits are set.
    std::int32_t previous = 0;
    // Runs one step past the last change so that the span from there to columns is drawn too. A
    // list with no changes gives a single white span.
    for (std::int32_t i = 0; i <= list.count; ++i) {
        std::int32_t at = i < list.count ? list.at[i] : columns;
        if (((i & 1) == 1) == blackIs1)
            setBits(row, previous, at);
        previous = at;
    }
    if (columns & 7)
        row[bytes - 1] &= std::uint8_t(0xFF << (8 - (columns & 7)));
}

// ---- The encoder ---------------------------------------------------------------------------

namespace {

// Bits packed most significant first.
struct BitList {
    // The buffer belongs to the filter that allocated it. Here it holds only whole bytes; the last
    // 0 to 7 bits stay in pending until list() passes them on.
    std::uint8_t* bytes;
    std::uint32_t capacity; // bytes
    std::uint32_t bitLength;
    std::uint32_t pending;  // bits not yet stored
    int pendingCount;

    void clear()
    {
        bitLength = 0;
        pending = 0;
        pendingCount = 0;
    }
    void put(std::uint32_t bits, int n)
    {
        pending = (pending << n) | bits;
        pendingCount += n;
        bitLength += std::uint32_t(n);
        while (pendingCount >= 8) {
            pendingCount -= 8;
            // The index of the byte just completed, worked out from the total length. After a
            // first put of 13 bits, 5 remain pending and (13 - 5) / 8 - 1 = 0.
            std::uint32_t at = (bitLength - std::uint32_t(pendingCount)) / 8 - 1;
            if (at >= capacity)
                CantHappenForExport(0xCC170001);
            bytes[at] = std::uint8_t(pending >> pendingCount);
        }
        pending &= (1u << pendingCount) - 1;
    }
    void put(const CcittCode& c) { put(c.bits, c.length); }
};

// Unlike a BitList, this carries its partial byte over from row to row, so rows follow each other
// without padding unless fill bits are put between them.
struct BitSink {
    StreamRecord* target;
    // Includes the pending bits, so its low three bits tell how far into the current byte the
    // output is.
    std::uint64_t bitsWritten;
    std::uint32_t pending;
    int pendingCount;

    void put(std::uint32_t bits, int n)
    {
        pending = (pending << n) | bits;
        pendingCount += n;
        bitsWritten += std::uint64_t(n);
        while (pendingCount >= 8) {
            pendingCount -= 8;
            streamPutc(int(pending >> pendingCount) & 0xFF, target);
        }
        pending &= (1u << pendingCount) - 1;
    }
    void zeros(int n)
    {
        while (n > 0) {
            int step = std::min(n, 16);
            put(0, step);
            n -= step;
        }
    }
    // Replays a finished list at the sink's own bit position, which need not be on a byte
    // boundary, so the bytes cannot simply be copied across.
    void list(const BitList& l)
    {
        std::uint32_t whole = l.bitLength / 8;
        for (std::uint32_t i = 0; i < whole; ++i)
            put(l.bytes[i], 8);
        if (l.pendingCount)
            put(l.pending, l.pendingCount);
    }
};

struct CcittEncodeRecord {
    FilterRecord filter;
    CcittShared c;
    BitSink out;
    // Set to K - 1 after each one-dimensional row and lowered by one after each two-dimensional
    // row. At zero the next row must be one-dimensional.
    std::int32_t twoDimLeft; // two-dimensional rows still allowed (K > 0)
    std::uint8_t* row;
    BitList oneDim;
    BitList twoDim;
};

CcittEncodeRecord* encoderOf(StreamRecord* s) { return filterData<CcittEncodeRecord>(s); }

// A run is zero or more make-up codes followed by exactly one terminating code, even when the rest
// is 0. A run of 5200 becomes 2560, 2560, 64 and 16.
void putRun(BitList* l, int colour, std::int32_t run)
{
    while (run > 2560) {
        l->put(ccittMakeUpCode(colour, 2560));
        run -= 2560;
    }
    if (run >= 64) {
        l->put(ccittMakeUpCode(colour, run & ~63));
        run &= 63;
    }
    l->put(ccittTerminatingCode(colour, run));
}

// The first run is always white, so a row starting with black begins with a white run of length 0.
// The runs add up to columns.
void encode1D(const CcittChanges& row, std::int32_t columns, BitList* l)
{
    std::int32_t at = 0;
    int colour = kCcittWhite;
    for (std::int32_t i = 0; i < row.count; ++i) {
        putRun(l, colour, row.at[i] - at);
        at = row.at[i];
        colour ^= 1;
    }
    putRun(l, colour, columns - at);
}

void encode2D(const CcittChanges& row, const CcittChanges& ref, std::int32_t columns, BitList* l)
{
    // Starts on an imaginary white pixel before the row, so that a change at position 0 still
    // counts as lying after a0.
    std::int32_t a0 = -1;
    int colour = kCcittWhite;
    std::int32_t ai = 0; // index of a1 in row
    std::int32_t bi = 0; // index of b1 in ref
    const std::int32_t* b = ref.at;
    while (a0 < columns) {
        while (ai < row.count && row.at[ai] <= a0)
            ++ai;
        std::int32_t a1 = row.at[ai];
        std::int32_t a2 = row.at[ai + 1];
        // b1: the first change after a0 to the colour opposite a0's.
        while (bi > 0 && b[bi - 1] > a0)
            --bi;
        // The parity of an index gives the colour it changes to, so b1 must have an even index
        // while a0 is white and an odd one while it is black. The step back above is needed
        // because a vertical code can leave a0 to the left of changes already passed over. The
        // sentinels end this loop, as a0 is below columns here.
        while (b[bi] <= a0 || (bi & 1) != colour)
            ++bi;
        std::int32_t passes = 0;
        std::int32_t pi = bi;
        // Each reference pair that ends before a1 would take one pass code. They are only counted
        // for now, because they are worth writing only if a vertical code can follow.
        while (b[pi + 1] < a1) {
            ++passes;
            pi += 2;
        }
        std::int32_t b1 = b[pi];
        // With a1 = 5 and b1 = 4 the difference is 1 and entry 4 of the vertical codes is used;
        // entry 3 means directly below. If the test fails, no pass code has been written, so the
        // horizontal code can still start from the old a0.
        if (a1 - b1 <= 3 && b1 - a1 <= 3 && passes <= 5) {
            for (std::int32_t p = 0; p < passes; ++p)
                l->put(kCcittPass);
            l->put(ccittVerticalCodes[a1 - b1 + 3]);
            a0 = a1;
            colour ^= 1;
            bi = pi;
            continue;
        }
        l->put(kCcittHorizontal);
        // At the start of the row a0 is -1, and the run must count from pixel 0. The colour stays
        // as it was after the horizontal code, because two runs have been coded.
        putRun(l, colour, a1 - std::max(a0, 0));
        putRun(l, colour ^ 1, a2 - a1);
        a0 = a2;
    }
}

// Without an EOL the row itself starts on a byte boundary. With one, the 12-bit EOL is made to end
// on a boundary: 3 bits into a byte, the fill is (12 - 3) & 7 = 1, and 3 + 1 + 12 = 16.
std::int32_t fillBits(const CcittParams& p, std::uint64_t position)
{
    if (!p.byteAlign)
        return 0;
    int at = int(position & 7);
    return p.endOfLine ? (12 - at) & 7 : (8 - at) & 7;
}

int encodeRow(StreamRecord* s)
{
    CcittEncodeRecord* r = encoderOf(s);
    StreamRecord* t = filterSourceStream(s);
    // The sink gets its target here, so this must come before anything is put into it.
    r->out.target = t;
    if ((t->flags & kStreamHasError) || (s->flags & (kStreamAtEof | kStreamHasError)))
        return streamFailProc(s);
    const CcittParams& p = r->c.params;
    // The buffer is rewound before the row limit is tested, so rows past the limit are accepted
    // and dropped without an error. The row's bytes stay in r->row and are read from there below.
    s->ptr = s->base = r->row;
    s->count = r->c.rowBytes;
    if (p.rows && r->c.rowsDone >= p.rows)
        return 0;
    ccittRowToChanges(r->row, p.columns, p.blackIs1, &r->c.current);
    r->oneDim.clear();
    r->twoDim.clear();
    if (p.endOfLine) {
        r->oneDim.put(kCcittEol);
        r->twoDim.put(kCcittEol);
    }
    // The tag bit tells how the row is coded: 1 for one-dimensional, 0 for two-dimensional. It is
    // written whether or not an EOL comes before it.
    if (p.k > 0) {
        r->oneDim.put(1, 1);
        r->twoDim.put(0, 1);
    }
    if (p.k >= 0)
        encode1D(r->c.current, p.columns, &r->oneDim);
    bool twoDim = false;
    if (p.k < 0 || (p.k > 0 && r->twoDimLeft > 0)) {
        encode2D(r->c.current, r->c.reference, p.columns, &r->twoDim);
        // With K > 0 both codings are built in full and the shorter one is sent; a tie goes to the
        // one-dimensional one. With K < 0 there is nothing to compare.
        twoDim = p.k < 0 || r->twoDim.bitLength < r->oneDim.bitLength;
    }
    r->out.zeros(fillBits(p, r->out.bitsWritten));
    r->out.list(twoDim ? r->twoDim : r->oneDim);
    if (p.k > 0)
        r->twoDimLeft = twoDim ? r->twoDimLeft - 1 : p.k - 1;
    // Done after one-dimensional rows as well, since the next row may be coded against this one.
    ccittRowsSwap(&r->c);
    if (t->flags & kStreamHasError)
        return streamFailProc(s);
    return 0;
}

int ccittFaxEncodeFlushPut(int byte, StreamRecord* s)
{
    // The buffer holds the previous row, which must be coded before the new byte can take its
    // first place. A full row therefore waits here until another byte arrives or the filter is
    // finished.
    if (encodeRow(s) == -1)
        return -1;
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

int ccittFaxEncodeReset(StreamRecord* s)
{
    CcittEncodeRecord* r = encoderOf(s);
    s->base = s->ptr = r->row;
    s->count = r->c.rowBytes;
    // The pending bits never reached the target, so they are taken off the count again. That keeps
    // the count in step with the bytes delivered, which the fill bits depend on.
    r->out.bitsWritten -= std::uint64_t(r->out.pendingCount);
    r->out.pending = 0;
    r->out.pendingCount = 0;
    return 0;
}

int ccittFaxEncodeFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    CcittEncodeRecord* r = encoderOf(s);
    StreamRecord* t = filterSourceStream(s);
    r->out.target = t;
    const CcittParams& p = r->c.params;
    bool failed = (s->flags & kStreamHasError) != 0;
    // The last full row is still waiting in the buffer, as no further byte came to push it out.
    if (!failed && s->ptr - s->base == r->c.rowBytes)
        failed = encodeRow(s) == -1;
    // Coding a row rewinds the buffer, so bytes found here belong to an incomplete row. They are
    // not coded, and the call ends in failure after the end marker has been written.
    bool partial = s->ptr != s->base;
    if (!failed && !(t->flags & kStreamHasError)) {
        if (p.endOfBlock) {
            r->out.zeros(fillBits(p, r->out.bitsWritten));
            // Group 4 ends with two EOLs and Group 3 with six, each followed by a 1 tag bit when K
            // > 0. Fill bits go only before the first.
            for (int i = 0; i < (p.k < 0 ? 2 : 6); ++i) {
                r->out.put(kCcittEol.bits, kCcittEol.length);
                if (p.k > 0)
                    r->out.put(1, 1);
            }
        }
        // The target takes whole bytes, so the last partial one is filled up with zeros.
        if (r->out.pendingCount)
            r->out.put(0, 8 - r->out.pendingCount);
    }
    failed = failed || partial || (t->flags & kStreamHasError) || (s->flags & kStreamHasError);
    streamEofProc(s);
    return failed ? streamFailProc(s) : 0;
}

constexpr StreamClass ccittEncodeClass = filterEncoderClass(
    ccittFaxEncodeFlushPut, ccittFaxEncodeReset, ccittFaxEncodeFinish, "!CCITTFaxEncodeFilter");

// Parses under a frame: on an error the internal target made for the
// filter is released first.
void paramsOrRelease(const PSObject& dict, bool decoding, CcittParams* params, PSObject* sourceOrTarget)
{
    // The frame covers only the reading of the parameters. The error is raised again after the
    // release, so the caller does not continue with params half read.
    ErrorFrame frame;
    if (frame.protect([&] { ccittParamsRead(dict, decoding, params); })) {
        filterReleaseAttached(sourceOrTarget);
        frame.reraise();
    }
}

} // namespace

// The parameters are read before the filter is allocated, because the sizes of its buffers depend
// on columns.
void ccittFaxEncodeNew()
{
    PSObject target, dict;
    filterGetSourceTarget(&target, false, &dict);
    CcittParams params;
    paramsOrRelease(dict, false, &params, &target);
    StreamRecord* s = filterAlloc(&ccittEncodeClass, sizeof(CcittEncodeRecord));
    if (s) {
        CcittEncodeRecord* r = encoderOf(s);
        // Any row codes in less than 16 bits a pixel and a few codes more.
        std::uint32_t listBytes = 2 * std::uint32_t(params.columns) + 64;
        r->row = static_cast<std::uint8_t*>(filterBufferAlloc(std::uint32_t((params.columns + 7) / 8), s));
        r->oneDim.bytes = static_cast<std::uint8_t*>(filterBufferAlloc(listBytes, s));
        r->twoDim.bytes = static_cast<std::uint8_t*>(filterBufferAlloc(listBytes, s));
        r->oneDim.capacity = r->twoDim.capacity = listBytes;
        // All buffers are requested first and tested together, so one failure path gives up the
        // whole filter.
        if (!ccittSharedAlloc(&r->c, params, s) || !r->row || !r->oneDim.bytes || !r->twoDim.bytes) {
            filterFree(s);
            s = nullptr;
        }
    }
    filterAttachSource(s, target);
    s->flags |= kStreamWritable;
    // Needs the row buffer and rowBytes in place, as it points the stream at an empty row of that
    // size.
    ccittFaxEncodeReset(s);
    filterCreate(s, 1, dict);
}
