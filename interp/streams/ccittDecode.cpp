// The CCITTFaxDecode filter.
//
// A row is decoded into a list of runs that alternate white and black from
// white; the last entry is the run still open.  The list has room for
// Columns + 10 entries: codes of zero-length runs add entries without
// moving the position, so a row that would need more is damaged rather
// than written past the list.  A finished row becomes a list of changing
// elements, which is both the next row's reference and the source of the
// row's bytes.
#include <algorithm>
#include <cstring>
#include <limits>

#include "interp/error/error.h"
#include "interp/streams/ccittFax.h"
#include "interp/streams/ccittTables.h"

namespace {

// Results of the row decoders.
enum RowResult : int {
    kRowNoSuchCode = -1, // a code in no table: the read fails at once
    kRowEol = 104,
    kRowUncompressed = 105,
    kRowDamaged = 106,
    kRowUncompressedEnd = 107,
    kRowComplete = 108,
    kRowPassed = 111,
};

constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

// Bits of the source, most significant first.  Up to 16 bits are taken
// from the source at a time; after its end, zero bytes are supplied and
// counted.  Bits just taken can be given back.
struct BitReader {
    StreamRecord* source;
    std::uint64_t acc;      // the newest bits are the least significant
    std::int32_t bitCount;  // bits not yet taken
    std::int32_t backCount; // the newest whole bytes that came straight out of
                            // the source's buffer
    std::int64_t bitsIn;    // bits put into acc
    std::int64_t realEnd;   // bitsIn when the source ended, or kNoEnd

    void refill()
    {
        StreamRecord* s = source;
        if (realEnd == kNoEnd) {
            if (s->count >= 2) {
                acc = (acc << 16) | (std::uint64_t(s->ptr[0]) << 8) | s->ptr[1];
                s->ptr += 2;
                s->count -= 2;
                bitCount += 16;
                bitsIn += 16;
                backCount += 2;
                return;
            }
            int c;
            if (s->count > 0) {
                c = streamGetc(s);
                backCount += 1;
            } else {
                // The source refills: bytes held before no longer lie in
                // its buffer.
                backCount = 0;
                c = streamGetc(s);
            }
            if (c != -1) {
                acc = (acc << 8) | std::uint64_t(c);
                bitCount += 8;
                bitsIn += 8;
                return;
            }
            realEnd = bitsIn;
        }
        acc <<= 8;
        bitCount += 8;
        bitsIn += 8;
    }
    void ensure(int n)
    {
        while (bitCount < n)
            refill();
    }
    std::uint32_t peek(int n)
    {
        ensure(n);
        return std::uint32_t(acc >> (bitCount - n)) & ((1u << n) - 1);
    }
    void skip(int n) { bitCount -= n; }
    int bit()
    {
        std::uint32_t b = peek(1);
        skip(1);
        return int(b);
    }
    void unget(int n) { bitCount += n; }
    bool ended() const { return realEnd != kNoEnd; }
    // Real bits not yet taken.
    std::int64_t realLeft() const
    {
        if (realEnd == kNoEnd)
            return bitCount;
        return std::clamp<std::int64_t>(realEnd - (bitsIn - bitCount), 0, bitCount);
    }
    bool atPadding() const { return ended() && realLeft() == 0; }
    // The source ended and no 1-bit of its data is left.
    bool endedWithoutOnes() const
    {
        if (!ended())
            return false;
        std::int64_t left = realLeft();
        if (left == 0)
            return true;
        std::uint64_t bits = acc >> (bitCount - left);
        return (bits & ((std::uint64_t(1) << left) - 1)) == 0;
    }
    void skipToByte() { bitCount -= bitCount & 7; }
};

struct CcittDecodeRecord {
    FilterRecord filter;
    CcittShared c;
    BitReader in;
    std::int32_t damagedTotal;
    std::int32_t damagedRun;
    std::int32_t started;  // the first row's EOL has been looked for
    std::int32_t failed;   // bad data: every later read fails
    std::int32_t inUncompressed;
    // The row being decoded.
    std::uint16_t* runs;
    std::int32_t runCount;
    std::int32_t runCapacity;
    std::int32_t position;
    std::int32_t colour;
    std::uint8_t* output; // one row, with the spare byte in front
};

CcittDecodeRecord* decoderOf(StreamRecord* s) { return filterData<CcittDecodeRecord>(s); }

// ---- Runs ----------------------------------------------------------------------------------

int addRun(CcittDecodeRecord* r, std::int32_t n)
{
    if (n > r->c.params.columns - r->position)
        return kRowPassed;
    r->runs[r->runCount - 1] = std::uint16_t(r->runs[r->runCount - 1] + n);
    r->position += n;
    return 0;
}

// Closes the open run: the next has the other colour.
int switchColour(CcittDecodeRecord* r)
{
    if (r->runCount >= r->runCapacity)
        return kRowDamaged;
    r->runs[r->runCount++] = 0;
    r->colour ^= 1;
    return 0;
}

void rowBegin(CcittDecodeRecord* r)
{
    r->runs[0] = 0;
    r->runCount = 1;
    r->position = 0;
    r->colour = kCcittWhite;
}

// The changes of the decoded row (zero-length runs inside it vanish).
void runsToChanges(CcittDecodeRecord* r, CcittChanges* out)
{
    std::int32_t n = 0, at = 0;
    int colour = kCcittWhite;
    for (std::int32_t i = 0; i < r->runCount; ++i) {
        if (r->runs[i] == 0)
            continue;
        int runColour = i & 1;
        if (runColour != colour) {
            out->at[n++] = at;
            colour = runColour;
        }
        at += r->runs[i];
    }
    out->count = n;
    ccittChangesEnd(out, r->c.params.columns);
}

// ---- Codes ---------------------------------------------------------------------------------

CcittDecodeEntry runCode(BitReader& in, int colour)
{
    const CcittRunTable& t = ccittRunTables[colour];
    std::uint32_t bits = in.peek(13);
    CcittDecodeEntry e = t.first[bits >> 5];
    if (e.kind == kCcittKindLonger)
        e = t.second[e.value][bits & 31];
    return e;
}

// A whole run of the colour (make-up codes, then a terminating code): the
// run, or a row result.
int readRun(CcittDecodeRecord* r, int colour, std::int32_t* run)
{
    std::int32_t sum = 0;
    for (;;) {
        CcittDecodeEntry e = runCode(r->in, colour);
        switch (e.kind) {
        case kCcittKindTerminating:
            r->in.skip(e.length);
            *run = sum + e.value;
            return 0;
        case kCcittKindMakeUp:
            r->in.skip(e.length);
            sum += e.value;
            if (sum > r->c.params.columns)
                return kRowPassed;
            break;
        case kCcittKindEol:
            return kRowEol;
        case kCcittKindInvalid:
            return kRowNoSuchCode;
        default:
            return kRowDamaged;
        }
    }
}

int decode1D(CcittDecodeRecord* r)
{
    const CcittParams& p = r->c.params;
    for (;;) {
        CcittDecodeEntry e = runCode(r->in, r->colour);
        int result = 0;
        switch (e.kind) {
        case kCcittKindTerminating:
            r->in.skip(e.length);
            if ((result = addRun(r, e.value)) || (result = switchColour(r)))
                return result;
            if (r->position == p.columns && !p.endOfLine)
                return kRowComplete;
            break;
        case kCcittKindMakeUp:
            r->in.skip(e.length);
            if ((result = addRun(r, e.value)))
                return result;
            break;
        case kCcittKindEol:
            return kRowEol;
        case kCcittKindUncompressed:
            r->in.skip(e.length);
            return kRowUncompressed;
        case kCcittKindUnusable:
            return kRowDamaged;
        default:
            return kRowNoSuchCode;
        }
    }
}

int decode2D(CcittDecodeRecord* r)
{
    const CcittParams& p = r->c.params;
    const std::int32_t columns = p.columns;
    const std::int32_t* b = r->c.reference.at;
    std::int32_t bi = 0;
    for (;;) {
        // a0: before the first pixel until the row has a run.
        std::int32_t a0 = (r->position == 0 && r->runCount == 1) ? -1 : r->position;
        std::int32_t b1 = columns, b2 = columns;
        if (a0 < columns) {
            while (bi > 0 && b[bi - 1] > a0)
                --bi;
            while (b[bi] <= a0 || (bi & 1) != r->colour)
                ++bi;
            b1 = b[bi];
            b2 = b[bi + 1];
        }
        std::uint32_t bits = r->in.peek(7);
        CcittDecodeEntry e = ccittModeTable[bits];
        int result = 0;
        if (e.kind == kCcittKindLonger) {
            e = ccittModeExtension[r->in.peek(10) & 7];
            if (e.kind == kCcittKindUnusable)
                return kRowDamaged;
            r->in.skip(e.length);
            return kRowUncompressed;
        }
        if (e.kind == kCcittKindEol)
            return r->in.peek(11) == 0 ? kRowEol : kRowNoSuchCode;
        r->in.skip(e.length);
        if (e.value == kCcittModePass) {
            if (b2 <= a0)
                return kRowDamaged;
            if ((result = addRun(r, b2 - r->position)))
                return result;
        } else if (e.value == kCcittModeHorizontal) {
            std::int32_t run1 = 0, run2 = 0;
            if ((result = readRun(r, r->colour, &run1)) || (result = addRun(r, run1)) || (result = switchColour(r)))
                return result == kRowEol ? kRowDamaged : result;
            if ((result = readRun(r, r->colour, &run2)) || (result = addRun(r, run2)) || (result = switchColour(r)))
                return result == kRowEol ? kRowDamaged : result;
        } else {
            std::int32_t a1 = b1 + std::int32_t(e.value) - 3;
            if (a1 <= a0)
                return kRowDamaged;
            if ((result = addRun(r, a1 - r->position)) || (result = switchColour(r)))
                return result;
        }
        if (r->position == columns && !p.endOfLine)
            return kRowComplete;
    }
}

// Pixels of one colour in uncompressed mode.
int addPixels(CcittDecodeRecord* r, int colour, std::int32_t n)
{
    if (n == 0)
        return 0;
    if (n > r->c.params.columns - r->position)
        return kRowPassed;
    if (colour != r->colour) {
        if (int result = switchColour(r))
            return result;
    }
    return addRun(r, n);
}

// Uncompressed mode: image patterns of up to five white pixels and a black
// one, five white pixels, and the exit codes with up to four white pixels
// whose last bit gives the colour of the next run.  A row that reaches its
// end here is closed there: an exit code without pixels that follows is
// taken, anything else is left to the row's decoder.
int decodeUncompressed(CcittDecodeRecord* r)
{
    const std::int32_t columns = r->c.params.columns;
    for (;;) {
        if (r->position == columns) {
            if (r->in.peek(7) == 1)
                r->in.skip(8);
            return kRowUncompressedEnd;
        }
        std::uint32_t bits = r->in.peek(12);
        int zeros = bits == 0 ? 12 : __builtin_clz(bits) - 20;
        int result = 0;
        if (zeros >= 11)
            return kRowEol;
        if (zeros <= 4) {
            r->in.skip(zeros + 1);
            if ((result = addPixels(r, kCcittWhite, zeros)) || (result = addPixels(r, kCcittBlack, 1)))
                return result;
        } else if (zeros == 5) {
            r->in.skip(6);
            if ((result = addPixels(r, kCcittWhite, 5)))
                return result;
        } else {
            r->in.skip(zeros + 1);
            int next = r->in.bit();
            if ((result = addPixels(r, kCcittWhite, zeros - 6)))
                return result;
            if (next != r->colour && (result = switchColour(r)))
                return result;
            return kRowUncompressedEnd;
        }
    }
}

// ---- Rows ----------------------------------------------------------------------------------

bool peekEol(BitReader& in) { return in.peek(11) == 0; }

// Takes everything up to and including the next EOL; true when the
// source ends first.
bool findEol(BitReader& in)
{
    int zeros = 0;
    for (;;) {
        in.ensure(1);
        if (in.atPadding())
            return true;
        if (in.bit() == 0) {
            ++zeros;
        } else if (zeros >= 11) {
            return false;
        } else {
            zeros = 0;
        }
    }
}

bool endCheck(CcittDecodeRecord* r, int eols, bool counting)
{
    const CcittParams& p = r->c.params;
    if (p.k < 0 ? eols >= 2 : (eols >= 6 || (eols >= 3 && !counting && p.damagedRows > 0)))
        return true;
    if (r->in.endedWithoutOnes() || (r->in.source->flags & kStreamHasError))
        return !p.endOfBlock || p.damagedRows > 0;
    return false;
}

enum RowStart { kStartDecode = 0, kStartEnd = 1, kStartDamaged = 2 };

RowStart rowStart(CcittDecodeRecord* r)
{
    const CcittParams& p = r->c.params;
    BitReader& in = r->in;
    if (!peekEol(in))
        return p.endOfLine ? kStartDamaged : kStartDecode;
    if (findEol(in))
        return endCheck(r, 0, false) ? kStartEnd : kStartDamaged;
    if (p.k > 0 && in.bit() == 0) {
        in.unget(1);
        return kStartDecode;
    }
    for (int eols = 1;; ++eols) {
        if (endCheck(r, eols, true))
            return kStartEnd;
        bool another = false;
        bool ended = false;
        if (peekEol(in)) {
            if (findEol(in)) {
                ended = true;
            } else if (p.k > 0 && in.bit() == 0) {
                in.unget(13);
            } else {
                another = true;
            }
        }
        if (another)
            continue;
        if (eols >= 2 || ended)
            return endCheck(r, eols, false) ? kStartEnd : kStartDamaged;
        if (p.k > 0)
            in.unget(1);
        return kStartDecode;
    }
}

// Decodes the row's codes after its start; true when the row is good.
int decodeRow(CcittDecodeRecord* r)
{
    const CcittParams& p = r->c.params;
    bool oneDim = p.k == 0 || (p.k > 0 && r->in.bit() == 1);
    rowBegin(r);
    for (;;) {
        int result = oneDim ? decode1D(r) : decode2D(r);
        if (result == kRowUncompressed) {
            r->inUncompressed = 1;
            result = decodeUncompressed(r);
            r->inUncompressed = 0;
            if (result == kRowUncompressedEnd) {
                if (r->position == p.columns && !p.endOfLine)
                    return kRowComplete;
                continue;
            }
        }
        if (result == kRowEol)
            return r->position == p.columns ? kRowComplete : kRowDamaged;
        return result;
    }
}

enum FillResult { kFillRow, kFillEnd, kFillFailed };

FillResult decodeNextRow(CcittDecodeRecord* r, std::uint8_t* out)
{
    const CcittParams& p = r->c.params;
    BitReader& in = r->in;
    if (p.rows && r->c.rowsDone >= p.rows)
        return kFillEnd;
    if (p.byteAlign && !p.endOfLine)
        in.skipToByte();
    bool damaged = false;
    if (r->damagedRun > 0) {
        if (p.k < 0)
            return kFillFailed;
        if (findEol(in))
            return kFillEnd;
        if (p.k > 0 && in.bit() == 0)
            damaged = true;
        else
            in.unget(p.k > 0 ? 13 : 12);
    }
    if (!damaged && p.endOfLine && !r->started) {
        r->started = 1;
        if (findEol(in))
            return kFillEnd;
        in.unget(12);
    }
    if (!damaged) {
        RowStart start = rowStart(r);
        if (start == kStartEnd)
            return kFillEnd;
        if (start == kStartDamaged) {
            damaged = true;
        } else {
            int result = decodeRow(r);
            if (result == kRowNoSuchCode)
                return kFillFailed;
            damaged = result != kRowComplete;
        }
    }
    r->started = 1;
    if (damaged) {
        r->damagedTotal += 1;
        r->damagedRun += 1;
        r->inUncompressed = 0;
        if (p.damagedRows < r->damagedTotal || p.k < 0 || !p.endOfLine)
            return kFillFailed;
        // The last good row for the first damaged row, then white rows.
        if (r->damagedRun == 1) {
            ccittChangesToRow(r->c.reference, p.columns, p.blackIs1, out);
        } else {
            CcittChanges white{r->c.current.at, 0};
            ccittChangesEnd(&white, p.columns);
            ccittChangesToRow(white, p.columns, p.blackIs1, out);
        }
        r->c.rowsDone += 1;
        return kFillRow;
    }
    r->damagedRun = 0;
    runsToChanges(r, &r->c.current);
    ccittChangesToRow(r->c.current, p.columns, p.blackIs1, out);
    ccittRowsSwap(&r->c);
    return kFillRow;
}

// Leaves the source just after the data used: the zero bytes supplied after
// its end go, whole bytes still held go back.
void readerRelease(BitReader& in)
{
    if (in.ended()) {
        std::int32_t left = std::int32_t(in.realLeft());
        in.acc >>= in.bitCount - left;
        in.bitCount = left;
        in.bitsIn = in.realEnd;
        in.realEnd = kNoEnd;
    }
    StreamRecord* s = in.source;
    in.backCount = std::min(in.backCount, in.bitCount / 8);
    for (; in.backCount > 0; --in.backCount) {
        --s->ptr;
        ++s->count;
        in.acc >>= 8;
        in.bitCount -= 8;
        in.bitsIn -= 8;
    }
    if (in.bitCount >= 8 && s->streamClass->ungetc(int(in.acc & 0xFF), s) != -1) {
        in.acc >>= 8;
        in.bitCount -= 8;
        in.bitsIn -= 8;
    }
}

int ccittFaxDecodeFill(StreamRecord* s)
{
    CcittDecodeRecord* r = decoderOf(s);
    std::uint8_t* out = r->output + 1;
    s->base = s->ptr = out;
    if (r->filter.endOfData || r->failed || (s->flags & kStreamHasError))
        return filterDecoderEnded(s, out, r->failed || (s->flags & kStreamHasError));
    r->in.source = filterSourceStream(s);
    FillResult result = decodeNextRow(r, out);
    readerRelease(r->in);
    if (result == kFillRow) {
        if (r->c.params.rows && r->c.rowsDone >= r->c.params.rows)
            r->filter.endOfData = 1;
        s->count = r->c.rowBytes;
        return filterFillDone(s);
    }
    if (result == kFillEnd)
        r->filter.endOfData = 1;
    else
        r->failed = 1;
    return filterDecoderEnded(s, out, result == kFillFailed);
}

// Reads whole rows straight into the caller's memory while nothing decoded
// waits in the buffer; the rest goes through the buffer as the generic
// read does.
int ccittFaxDecodeRead(void* buffer, int itemSize, int itemCount, StreamRecord* s)
{
    if (itemSize <= 0 || itemCount <= 0)
        return 0;
    CcittDecodeRecord* r = decoderOf(s);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::int32_t rowBytes = r->c.rowBytes;
    std::int64_t n = std::int64_t(itemSize) * itemCount;
    while (n > 0) {
        bool open = s->count <= 0 && !(s->flags & (kStreamAtEof | kStreamHasError)) && !r->filter.endOfData
                    && !r->failed;
        if (open && r->filter.pushBack >= 0) {
            *out++ = std::uint8_t(r->filter.pushBack);
            r->filter.pushBack = -1;
            --n;
            continue;
        }
        if (open && n >= rowBytes) {
            r->in.source = filterSourceStream(s);
            FillResult result = decodeNextRow(r, out);
            readerRelease(r->in);
            if (result == kFillRow) {
                out += rowBytes;
                n -= rowBytes;
                if (r->c.params.rows && r->c.rowsDone >= r->c.params.rows) {
                    r->filter.endOfData = 1;
                    s->flags |= kStreamAtEof;
                }
            } else if (result == kFillEnd) {
                r->filter.endOfData = 1;
            } else {
                r->failed = 1;
            }
            continue;
        }
        // Through the buffer: what it holds, else all that is left.
        int chunk = int(s->count > 0 ? std::min<std::int64_t>(n, s->count) : n);
        int got = streamReadItems(out, 1, chunk, s);
        out += got;
        n -= got;
        if (got < chunk)
            return itemCount - int((n + itemSize - 1) / itemSize);
    }
    return itemCount;
}

int ccittFaxDecodeReset(StreamRecord* s)
{
    CcittDecodeRecord* r = decoderOf(s);
    r->damagedTotal = 0;
    r->damagedRun = 0;
    r->inUncompressed = 0;
    s->base = s->ptr = r->output + 1;
    s->count = 0;
    r->filter.pushBack = -1;
    r->in.source = filterSourceStream(s);
    return 0;
}

int ccittFaxDecodeClose(StreamRecord* s)
{
    CcittDecodeRecord* r = decoderOf(s);
    BitReader& in = r->in;
    if (in.bitCount >= 8 && !in.ended()) {
        StreamRecord* source = filterSourceStream(s);
        in.bitCount -= in.bitCount & 7;
        source->streamClass->ungetc(int(in.acc & 0xFF), source);
    }
    return filterClose(s);
}

constexpr StreamClass ccittDecodeClass = {
    ccittFaxDecodeFill, streamProcUnsupported, ccittFaxDecodeRead, streamProcNothing, filterUngetc,
    filterFlushFile, ccittFaxDecodeClose, filterBytesAvailable, ccittFaxDecodeReset, streamProcUnsupported,
    streamProcUnsupported, streamProcUnsupported, streamProcNothing, "!CCITTFaxDecodeFilter"};

} // namespace

void ccittFaxDecodeNew()
{
    PSObject source, dict;
    filterGetSourceTarget(&source, true, &dict);
    CcittParams params;
    {
        ErrorFrame frame;
        if (frame.protect([&] { ccittParamsRead(dict, true, &params); })) {
            filterReleaseAttached(&source);
            frame.reraise();
        }
    }
    StreamRecord* s = filterAlloc(&ccittDecodeClass, sizeof(CcittDecodeRecord));
    if (s) {
        CcittDecodeRecord* r = decoderOf(s);
        r->runCapacity = params.columns + 10;
        r->runs = static_cast<std::uint16_t*>(
            filterBufferAlloc(std::uint32_t(sizeof(std::uint16_t)) * std::uint32_t(r->runCapacity), s));
        r->output = static_cast<std::uint8_t*>(filterBufferAlloc(std::uint32_t((params.columns + 7) / 8 + 1), s));
        if (!ccittSharedAlloc(&r->c, params, s) || !r->runs || !r->output) {
            filterFree(s);
            s = nullptr;
        }
    }
    filterAttachSource(s, source);
    CcittDecodeRecord* r = decoderOf(s);
    r->in.realEnd = kNoEnd;
    s->flags |= kStreamReadable;
    ccittFaxDecodeReset(s);
    filterCreate(s, 1, dict);
}
