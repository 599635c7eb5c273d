// ASCIIHex, ASCII base-85, run-length, null and subfile filters.
#include "interp/streams/filterBasic.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/vm.h"
#include "interp/objects/dictLookup.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/filter.h"

namespace {

// ---- Common encoder steps -----------------------------------------------------------------

// The start of a flush: false (the filter failed) when the target has
// failed or the filter is at its end or in error.
bool encoderMayFlush(StreamRecord* s, StreamRecord* target)
{
    if ((target->flags & kStreamHasError) || (s->flags & (kStreamAtEof | kStreamHasError))) {
        streamFailProc(s);
        return false;
    }
    return true;
}

// The end of a flush: false when the target failed while it was written.
bool encoderFlushed(StreamRecord* s, StreamRecord* target)
{
    // The emit steps drop the results of their single writes; the target's error bit gathers any
    // failure among them, so one test after the last write covers the whole flush.
    if (target->flags & kStreamHasError) {
        streamFailProc(s);
        return false;
    }
    return true;
}

// Stores the byte after a flush.
int encoderPut(int byte, StreamRecord* s)
{
    // Every emit step leaves free room in the buffer, which this store relies on: hex and null
    // empty it, base-85 keeps at most 3 of 64 bytes, and run-length keeps at most 129 of 256.
    --s->count;
    *s->ptr++ = std::uint8_t(byte);
    return byte & 0xFF;
}

// The end of finish: end of file, -1 when the target or the filter failed.
// Flush-and-put over a flush procedure.
template <bool (*Emit)(StreamRecord*)> int encoderFlushPut(int byte, StreamRecord* s)
{
    // On a failed flush the byte is not stored and the caller gets -1.
    if (!Emit(s))
        return -1;
    return encoderPut(byte, s);
}

// Shared tail of all the finish procedures. It reads the failure from the flags, so a finish need
// not pass on what its emit step returned.
int encoderFinished(StreamRecord* s, StreamRecord* target)
{
    // Both error bits are sampled before the filter is put at end of file, and the failure is
    // raised after it, so the filter reaches its end on either path.
    bool failed = (target->flags & kStreamHasError) || (s->flags & kStreamHasError);
    streamEofProc(s);
    return failed ? streamFailProc(s) : 0;
}

void writeBytes(const std::uint8_t* bytes, int n, StreamRecord* target)
{
    if (n > 0)
        target->streamClass->writeItems(bytes, 1, n, target);
}

// ---- ASCIIHexEncode and ASCII85Encode ----------------------------------------------------

constexpr int kAsciiEncodeBuffer = 64;

// Shared by the hex and base-85 encoders. The FilterRecord must stay the first member, since the
// framework reads the class data of every filter through that type.
struct AsciiEncodeRecord {
    FilterRecord filter;
    // Characters written on the current output line. It outlives a flush, so line breaks do not
    // depend on where the buffer happened to fill.
    std::int32_t column;
    std::uint8_t buffer[kAsciiEncodeBuffer];
};

AsciiEncodeRecord* asciiEncodeOf(StreamRecord* s) { return filterData<AsciiEncodeRecord>(s); }

int asciiEncodeReset(StreamRecord* s)
{
    AsciiEncodeRecord* r = asciiEncodeOf(s);
    s->base = s->ptr = r->buffer;
    s->count = kAsciiEncodeBuffer;
    r->column = 0;
    return 0;
}

bool asciiHexEncodeEmit(StreamRecord* s)
{
    StreamRecord* t = filterSourceStream(s);
    if (!encoderMayFlush(s, t))
        return false;
    static const char digits[] = "0123456789ABCDEF";
    AsciiEncodeRecord* r = asciiEncodeOf(s);
    for (std::uint8_t* p = s->base; p < s->ptr; ++p) {
        streamPutc(digits[*p >> 4], t);
        streamPutc(digits[*p & 15], t);
        r->column += 2;
        // 64 columns are 32 source bytes, so a full buffer of 64 bytes makes exactly two lines
        // when it starts on a fresh one.
        if (r->column >= 64) {
            streamPutc('\n', t);
            r->column = 0;
        }
    }
    s->ptr = s->base;
    s->count = kAsciiEncodeBuffer;
    return encoderFlushed(s, t);
}

int asciiHexEncodeFinish(StreamRecord* s)
{
    // A filter already at its end has written its end marker; a second finish must not write
    // another.
    if (s->flags & kStreamAtEof)
        return -1;
    StreamRecord* t = filterSourceStream(s);
    // The marker follows only a flush that succeeded; after a failure encoderFinished reports it
    // from the flags.
    if (asciiHexEncodeEmit(s))
        streamPutc('>', t);
    return encoderFinished(s, t);
}

// The five base-85 digits of a value, most significant first.
void base85Digits(std::uint32_t v, char out[5])
{
    // Digits come out least significant first, so the array is filled from its end. For the bytes
    // "Man " the value is 1298230816, the digits are 24 73 80 78 61, and the text is 9jqo^.
    for (int i = 4; i >= 0; --i) {
        out[i] = char('!' + v % 85);
        v /= 85;
    }
}

// Writes whole groups of four bytes only. One to three bytes left over stay in the buffer, either
// to be completed by later bytes or to be written as a short group by ascii85EncodeFinish.
bool ascii85EncodeEmit(StreamRecord* s)
{
    StreamRecord* t = filterSourceStream(s);
    if (!encoderMayFlush(s, t))
        return false;
    AsciiEncodeRecord* r = asciiEncodeOf(s);
    std::uint8_t* p = s->base;
    for (; s->ptr - p >= 4; p += 4) {
        // The line is broken before a group, never inside one. A group may start at column 63 at
        // the latest, so a line of whole groups is at most 68 characters long.
        if (r->column >= 64) {
            streamPutc('\n', t);
            r->column = 0;
        }
        std::uint32_t v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
        // Only a whole group of four zero bytes shortens to "z"; a short group of zeros at the end
        // is written as ordinary digits, because "z" always decodes to four bytes.
        if (v == 0) {
            streamPutc('z', t);
            r->column += 1;
            continue;
        }
        char digits[5];
        base85Digits(v, digits);
        writeBytes(reinterpret_cast<const std::uint8_t*>(digits), 5, t);
        r->column += 5;
    }
    std::int32_t left = std::int32_t(s->ptr - p);
    // The leftover moves to the base so that the next group starts there; the areas may overlap,
    // hence memmove.
    std::memmove(s->base, p, std::size_t(left));
    s->ptr = s->base + left;
    s->count = kAsciiEncodeBuffer - left;
    return encoderFlushed(s, t);
}

int ascii85EncodeFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    StreamRecord* t = filterSourceStream(s);
    if (ascii85EncodeEmit(s)) {
        int n = int(s->ptr - s->base);
        if (n > 0) {
            // A short group is padded with zero bytes and only its first n + 1 digits are written.
            // The single byte 0x41 gives the value 0x41000000 and the digits 20 and 75, written as
            // "5l"; the decoder recovers the byte count as digits minus one.
            std::uint8_t group[4] = {};
            std::memcpy(group, s->base, std::size_t(n));
            std::uint32_t v = (std::uint32_t(group[0]) << 24) | (std::uint32_t(group[1]) << 16)
                | (std::uint32_t(group[2]) << 8) | group[3];
            char digits[5];
            base85Digits(v, digits);
            writeBytes(reinterpret_cast<const std::uint8_t*>(digits), n + 1, t);
        }
        streamPutc('~', t);
        streamPutc('>', t);
    }
    return encoderFinished(s, t);
}

constexpr StreamClass asciiHexEncodeClass = filterEncoderClass(
    encoderFlushPut<asciiHexEncodeEmit>, asciiEncodeReset, asciiHexEncodeFinish, "!ASCIIHexEncodeFilter");

constexpr StreamClass ascii85EncodeClass = filterEncoderClass(
    encoderFlushPut<ascii85EncodeEmit>, asciiEncodeReset, ascii85EncodeFinish, "!ASCII85EncodeFilter");

// The common construction of the encoders: target, record, reset.
template <typename Record> StreamRecord* encoderNew(const StreamClass* cls, PSObject* dict)
{
    PSObject target;
    // This leaves the operand stack without the dictionary and the target, so a constructor with
    // further operands above them must pop those first. The allocation raises limitcheck itself,
    // so the record needs no null test here.
    filterGetSourceTarget(&target, false, dict);
    StreamRecord* s = filterAllocWithSource(cls, sizeof(Record), target);
    s->flags |= kStreamWritable;
    return s;
}

// ---- RunLengthEncode --------------------------------------------------------------------

constexpr int kRleBuffer = 256;

// Between flushes the buffer holds a pending literal from the base to runStart and a pending run
// of equal bytes from runStart to scan; scan then equals the write position.
struct RleEncodeRecord {
    FilterRecord filter;
    std::uint8_t* runStart;
    std::uint8_t* scan;
    std::int32_t recordSize;
    // Source bytes still to come in the current record; it is counted only when recordSize is
    // above 0.
    std::int32_t recordLeft;
    std::uint8_t buffer[kRleBuffer];
};

RleEncodeRecord* rleOf(StreamRecord* s) { return filterData<RleEncodeRecord>(s); }

void rleWriteLiteral(const std::uint8_t* from, const std::uint8_t* to, StreamRecord* t)
{
    int n = int(to - from);
    if (n <= 0)
        return;
    // A literal is headed by its length less one, so callers must pass at most 128 bytes: the
    // header then stays within 0 to 127 and cannot be taken for the end marker 128.
    streamPutc(n - 1, t);
    if (n > 8) {
        writeBytes(from, n, t);
        return;
    }
    for (; from < to; ++from)
        streamPutc(*from, t);
}

void rleWriteRun(const std::uint8_t* literal, const std::uint8_t* run, const std::uint8_t* end, StreamRecord* t)
{
    // A run of one byte joins the literal before it. The scan keeps that literal at 127 bytes or
    // fewer, so the two together still fit one literal of 128.
    if (end - run < 2) {
        rleWriteLiteral(literal, end, t);
        return;
    }
    rleWriteLiteral(literal, run, t);
    // Runs of 2 to 128 bytes get headers 255 down to 129. Five equal bytes are written as 252 and
    // the byte, and the decoder computes 257 - 252 = 5.
    streamPutc(int(257 - (end - run)), t);
    streamPutc(*run, t);
}

// Encodes the buffered bytes; the pending literal and run move to the base.
void rleEncodeBuffer(StreamRecord* s, StreamRecord* t)
{
    RleEncodeRecord* r = rleOf(s);
    std::uint8_t* L = s->base;
    std::uint8_t* R = r->runStart;
    std::uint8_t* Q = r->scan;
    std::uint8_t* end = s->ptr;
    // L starts the pending literal, R the current run, and Q is the next byte to look at. Each
    // pass takes exactly one byte, which the record count below depends on. For "abbbc" the "a"
    // becomes a literal, R stays on the first "b" until "c" arrives, and then the literal "a" and
    // a run of three are written.
    while (Q < end) {
        long k = Q - R;
        if (*Q == *R) {
            ++Q;
            // 128 is the longest run a header can express, so it is written at once and the next
            // byte starts afresh.
            if (Q - R == 128) {
                rleWriteRun(L, R, Q, t);
                L = R = Q;
            }
        } else if (k < 2 && R - L < 127) {
            // The run was a single byte and the literal has room, so that byte becomes part of the
            // literal. This keeps R - L at 127 or below.
            R = Q;
            ++Q;
        } else {
            // With a run of one the literal already held 127 bytes; taking in that byte fills it
            // to 128, and nothing is left to write as a run.
            if (k == 1)
                R = Q;
            rleWriteLiteral(L, R, t);
            L = R;
            if (k >= 2) {
                streamPutc(int(257 - k), t);
                streamPutc(*R, t);
                L = Q;
            }
            R = Q;
            ++Q;
        }
        // At a record's end everything pending is written, so that no literal or run crosses into
        // the next record. If a full run has just been written, all three pointers are equal and
        // rleWriteRun writes nothing.
        if (r->recordSize > 0 && --r->recordLeft == 0) {
            r->recordLeft = r->recordSize;
            rleWriteRun(L, R, Q, t);
            L = R = Q;
        }
    }
    // A literal before a run of three or more is written now, while the run stays open for the
    // next buffer. What remains is at most 127 literal bytes with a run of two, or a run of 127,
    // so there is always room after the move.
    if (Q - R >= 3 && R > L) {
        rleWriteLiteral(L, R, t);
        L = R;
    }
    long pending = Q - L;
    std::memmove(s->base, L, std::size_t(pending));
    // The pointers must move together with the bytes, because the next call resumes the scan from
    // them.
    r->runStart = s->base + (R - L);
    r->scan = s->base + pending;
    s->ptr = s->base + pending;
    s->count = kRleBuffer - std::int32_t(pending);
}

int runLengthEncodeFlushPut(int byte, StreamRecord* s)
{
    StreamRecord* t = filterSourceStream(s);
    if (!encoderMayFlush(s, t))
        return -1;
    rleEncodeBuffer(s, t);
    if (!encoderFlushed(s, t))
        return -1;
    return encoderPut(byte, s);
}

int runLengthEncodeFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    StreamRecord* t = filterSourceStream(s);
    if (encoderMayFlush(s, t)) {
        rleEncodeBuffer(s, t);
        RleEncodeRecord* r = rleOf(s);
        // The flush may have kept a literal and a run for bytes that will not come; they must go
        // out before the end marker.
        rleWriteRun(s->base, r->runStart, r->scan, t);
        s->ptr = s->base;
        streamPutc(128, t);
    }
    return encoderFinished(s, t);
}

constexpr StreamClass runLengthEncodeClass = filterEncoderClass(
    runLengthEncodeFlushPut, streamProcUnsupported, runLengthEncodeFinish, "!RunLengthEncodeFilter");

// ---- NullEncode --------------------------------------------------------------------------------

constexpr int kNullBuffer = 256;

struct NullEncodeRecord {
    FilterRecord filter;
    std::uint8_t buffer[kNullBuffer];
};

int nullEncodeReset(StreamRecord* s)
{
    s->base = s->ptr = filterData<NullEncodeRecord>(s)->buffer;
    s->count = kNullBuffer;
    return 0;
}

bool nullEncodeEmit(StreamRecord* s)
{
    StreamRecord* t = filterSourceStream(s);
    if (!encoderMayFlush(s, t))
        return false;
    writeBytes(s->base, int(s->ptr - s->base), t);
    s->ptr = s->base;
    s->count = kNullBuffer;
    return encoderFlushed(s, t);
}

int nullEncodeFinish(StreamRecord* s)
{
    if (s->flags & kStreamAtEof)
        return -1;
    nullEncodeEmit(s);
    return encoderFinished(s, filterSourceStream(s));
}

constexpr StreamClass nullEncodeClass
    = filterEncoderClass(encoderFlushPut<nullEncodeEmit>, nullEncodeReset, nullEncodeFinish, "!NullEncodeFilter");

// ---- Common decoder steps -------------------------------------------------------------------------

// A decoder's record with its buffer: one spare byte in front.
template <int N> struct DecodeBuffer {
    std::uint8_t area[N + 1];
    // Places the data one byte into the area, so that the byte just before the buffer's start
    // still belongs to the record.
    std::uint8_t* data() { return area + 1; }
};

// ---- ASCIIHexDecode ---------------------------------------------------------------------------------

constexpr int kAsciiDecodeBuffer = 64;

struct AsciiDecodeRecord {
    FilterRecord filter;
    // Remembers bad data found while good bytes were also decoded: those are delivered by this
    // fill, and the error comes from the next one.
    std::int32_t badData;
    DecodeBuffer<kAsciiDecodeBuffer> buffer;
};

int asciiHexDecodeFill(StreamRecord* s)
{
    AsciiDecodeRecord* r = filterData<AsciiDecodeRecord>(s);
    std::uint8_t* out = r->buffer.data();
    if (r->filter.endOfData)
        return filterDecoderEnded(s, out, r->badData != 0);
    s->base = out;
    StreamRecord* src = filterSourceStream(s);
    std::int32_t n = streamReadHex(src, out, kAsciiDecodeBuffer, true);
    // A short count means the hex reader stopped early, so the next character tells why. A ">" or
    // a plain end of the source ends the data normally; any other character, or a source in error,
    // marks it bad.
    if (n < kAsciiDecodeBuffer) {
        int c = streamGetc(src);
        if ((c != -1 && c != '>') || (c == -1 && (src->flags & kStreamHasError)))
            r->badData = 1;
        r->filter.endOfData = 1;
    }
    s->count = n;
    if (n == 0)
        return filterDecoderEnded(s, out, r->badData != 0);
    return filterFillDone(s);
}

// ---- ASCII85Decode ----------------------------------------------------------------------------------

enum : std::uint8_t { kA85Invalid = 0xFF, kA85Space = 0xFE, kA85Z = 0xFD, kA85Tilde = 0xFC };

struct A85Table {
    std::uint8_t c[256];
    constexpr A85Table()
        : c {}
    {
        // Everything starts out invalid, and the later loops open up the digits, white space and
        // the two special characters. The marks all lie above 84, so one comparison with 85
        // separates digits from the rest.
        for (int i = 0; i < 256; ++i)
            c[i] = kA85Invalid;
        for (int i = '!'; i <= 'u'; ++i)
            c[i] = std::uint8_t(i - '!');
        for (int i : { 8, 9, 10, 11, 12, 13, 32 })
            c[i] = kA85Space;
        c[unsigned('z')] = kA85Z;
        c[unsigned('~')] = kA85Tilde;
    }
};
constexpr A85Table kA85;

// Indexed by the number of digits missing from a final group; 64 bits because the last entry,
// 4437053125, exceeds 32 bits.
constexpr std::uint64_t kPow85[6] = { 1, 85, 85 * 85, 85 * 85 * 85, 85ull * 85 * 85 * 85, 85ull * 85 * 85 * 85 * 85 };

int ascii85DecodeFill(StreamRecord* s)
{
    AsciiDecodeRecord* r = filterData<AsciiDecodeRecord>(s);
    std::uint8_t* out = r->buffer.data();
    if (r->filter.endOfData)
        return filterDecoderEnded(s, out, r->badData != 0);
    s->base = out;
    StreamRecord* src = filterSourceStream(s);
    int n = 0;
    int digits = 0;
    std::uint64_t value = 0;
    bool ended = false;
    // Output grows four bytes at a time and 64 is a multiple of four, so the loop can fill the
    // buffer only at a group's end. That is why the digit count and value can be locals and need
    // not be kept between fills.
    while (n < kAsciiDecodeBuffer) {
        int c = streamGetc(src);
        if (c == -1) {
            ended = true;
            if (src->flags & kStreamHasError)
                r->badData = 1;
            break;
        }
        std::uint8_t k = kA85.c[c];
        if (k < 85) {
            value = value * 85 + k;
            if (++digits < 5)
                continue;
            // Five digits above 2^32 - 1 are bad data: no encoder makes them.
            if (value > 0xFFFFFFFFu) {
                ended = true;
                r->badData = 1;
                // Drops the rejected group, so that the code for a short final group does not
                // decode it.
                digits = 0;
                break;
            }
            for (int i = 3; i >= 0; --i)
                out[n++] = std::uint8_t(value >> (8 * i));
            digits = 0;
            value = 0;
        } else if (k == kA85Space) {
            continue;
        } else if (k == kA85Z && digits == 0) {
            // Reached only between groups; a "z" after one to four digits falls to the last branch
            // and counts as bad data.
            std::memset(out + n, 0, 4);
            n += 4;
        } else {
            ended = true;
            if (k == kA85Tilde) {
                if (streamGetc(src) != '>')
                    r->badData = 1;
            } else {
                r->badData = 1;
            }
            break;
        }
    }
    if (ended) {
        r->filter.endOfData = 1;
        // One digit holds less than a byte, so it cannot be a short group.
        if (digits == 1) {
            r->badData = 1;
        } else if (digits > 1) {
            // The remaining digits taken as the highest ("u"): an encoder
            // never makes a group past 2^32 - 1.
            std::uint64_t scale = kPow85[5 - digits];
            if (value * scale + scale - 1 > 0xFFFFFFFFu) {
                r->badData = 1;
            } else {
                // Digits 20 and 75 give the value 1775 and the scale 614125; 1776 times 614125 is
                // 1090686000, whose top byte is 0x41. Rounding up makes good the digits the
                // encoder cut off, which would otherwise leave the byte one too low.
                std::uint64_t v = (value + 1) * scale;
                for (int i = 0; i < digits - 1; ++i)
                    out[n++] = std::uint8_t(v >> (24 - 8 * i));
            }
        }
    }
    s->count = n;
    if (n == 0)
        return filterDecoderEnded(s, out, r->badData != 0);
    return filterFillDone(s);
}

// ---- RunLengthDecode --------------------------------------------------------------------------------

constexpr int kRleDecodeBuffer = 256;

struct RleDecodeRecord {
    FilterRecord filter;
    std::int32_t truncated;
    DecodeBuffer<kRleDecodeBuffer> buffer;
};

int runLengthDecodeFill(StreamRecord* s)
{
    RleDecodeRecord* r = filterData<RleDecodeRecord>(s);
    std::uint8_t* out = r->buffer.data();
    if (r->filter.endOfData)
        return filterDecoderEnded(s, out, r->truncated != 0);
    s->base = out;
    StreamRecord* src = filterSourceStream(s);
    int n = 0;
    auto end = [&](bool bad) {
        r->filter.endOfData = 1;
        if (bad)
            r->truncated = 1;
    };
    while (n < kRleDecodeBuffer) {
        int c = streamGetc(src);
        if (c == -1 || c == 128) {
            // A source that simply ends without the marker 128 is accepted; only a source in error
            // makes the end bad.
            end(c == -1 && (src->flags & kStreamHasError));
            break;
        }
        int length = c < 128 ? c + 1 : 257 - c;
        // A segment is never split between fills: its header goes back to the source for the next
        // one. A segment has at most 128 bytes and the buffer 256, so this happens only with at
        // least 129 bytes decoded, and the fill always makes progress.
        if (kRleDecodeBuffer - n < length) {
            if (src->streamClass->ungetc(c, src) == -1)
                end(true);
            break;
        }
        if (c < 128) {
            int got = src->streamClass->readItems(out + n, 1, length, src);
            // The bytes of a cut-off literal are kept and delivered ahead of the error.
            n += std::max(got, 0);
            if (got < length) {
                end(true);
                break;
            }
        } else {
            int b = streamGetc(src);
            if (b == -1) {
                end(true);
                break;
            }
            std::memset(out + n, b, std::size_t(length));
            n += length;
        }
    }
    s->count = n;
    if (n == 0)
        return filterDecoderEnded(s, out, r->truncated != 0);
    return filterFillDone(s);
}

// ---- SubFileDecode ----------------------------------------------------------------------------------

struct SubFileRecord {
    FilterRecord filter;
    std::int32_t bufferSize;
    // 32 bits: an end-of-data string may be up to 65535 bytes long.
    std::int32_t matched;
    // Nonzero when the source failed, which turns the end of this filter into an error once the
    // decoded bytes are read.
    std::int32_t sourceError;
    // With an empty end-of-data string a zero count means no limit; with a string it means stop at
    // the first occurrence and leave that occurrence out of the data.
    std::int32_t countWasZero;
    // Bytes still to pass when the end-of-data string is empty, otherwise occurrences of the
    // string still to come.
    std::int32_t remaining;
    std::int32_t length; // of the end-of-data string
    // Then the fall-back table (length entries) and the buffer.
};

std::int32_t* fallbackOf(SubFileRecord* r) { return reinterpret_cast<std::int32_t*>(r + 1); }
// Skips one byte after the table as the spare byte before the buffer. It depends on length, which
// must be set before this is called.
std::uint8_t* subFileBuffer(SubFileRecord* r) { return reinterpret_cast<std::uint8_t*>(fallbackOf(r) + r->length) + 1; }

int subFileDecodeFill(StreamRecord* s)
{
    SubFileRecord* r = filterData<SubFileRecord>(s);
    std::uint8_t* out = subFileBuffer(r);
    if (r->filter.endOfData)
        return filterDecoderEnded(s, out, r->sourceError != 0);
    s->base = out;
    StreamRecord* src = filterSourceStream(s);
    const std::int32_t m = r->length;
    std::int32_t n = 0;
    if (m == 0) {
        std::int32_t ask = r->countWasZero ? r->bufferSize : std::min(r->remaining, r->bufferSize);
        int got = src->streamClass->readItems(out, 1, ask, src);
        n = std::max(got, 0);
        if (!r->countWasZero)
            r->remaining -= n;
        if (src->flags & kStreamHasError)
            r->sourceError = 1;
        // A short read counts as the end, whether the source ran out or the limit made the request
        // short. The second test catches a limit that falls exactly on a full buffer.
        if (n < r->bufferSize || (!r->countWasZero && r->remaining == 0))
            r->filter.endOfData = 1;
    } else {
        const std::uint8_t* eod = arenaAt<std::uint8_t>(r->filter.attached[1].value);
        const std::int32_t* fallback = fallbackOf(r);
        for (;;) {
            if (r->matched == m) {
                // With a count of 2, both occurrences are passed on and the data ends right after
                // the second. With a count of 0, remaining began at 1, so the first occurrence
                // ends the data and is dropped.
                r->remaining -= 1;
                if (!(r->remaining == 0 && r->countWasZero)) {
                    std::memcpy(out + n, eod, std::size_t(m));
                    n += m;
                }
                // Matching restarts from nothing, so occurrences do not overlap: "aaa" contains
                // "aa" once.
                r->matched = 0;
                if (r->remaining == 0) {
                    r->filter.endOfData = 1;
                    break;
                }
            }
            // Room for one more byte: what it may release (at most the
            // string's length) still fits.
            if (n >= r->bufferSize - m)
                break;
            int c = streamGetc(src);
            if (c == -1) {
                if (src->flags & kStreamHasError)
                    r->sourceError = 1;
                // A partial match at the source's end was data after all. The withheld bytes equal
                // the start of the string, so they are copied from there; this is also why only
                // their number is kept between fills.
                std::memcpy(out + n, eod, std::size_t(r->matched));
                n += r->matched;
                r->matched = 0;
                r->filter.endOfData = 1;
                break;
            }
            if (r->matched == 0 && c != eod[0]) {
                out[n++] = std::uint8_t(c);
                continue;
            }
            if (c == eod[r->matched]) {
                r->matched += 1;
                continue;
            }
            // The byte breaks the match, so follow the table to the longest shorter match that it
            // continues. With the string "aab" the table is -1, -1, 1: after "aa" another "a"
            // leads to entry 1, one "a" is released and two stay matched.
            std::int32_t e = fallback[r->matched];
            while (e >= 0 && eod[e] != c)
                e = fallback[e];
            std::int32_t keep = std::max(e, 0);
            std::memcpy(out + n, eod, std::size_t(r->matched - keep));
            n += r->matched - keep;
            // No shorter match takes this byte, not even an empty one, so it is plain data and
            // follows the released bytes.
            if (e < 0)
                out[n++] = std::uint8_t(c);
            r->matched = e + 1;
        }
    }
    s->count = n;
    if (n == 0)
        return filterDecoderEnded(s, out, r->sourceError != 0);
    return filterFillDone(s);
}

int unknownAvailable(StreamRecord*) { return -1; }

constexpr StreamClass asciiHexDecodeClass
    = filterDecoderClass(asciiHexDecodeFill, filterBytesAvailable, "!ASCIIHexDecodeFilter");

constexpr StreamClass ascii85DecodeClass
    = filterDecoderClass(ascii85DecodeFill, unknownAvailable, "!ASCII85DecodeFilter");

constexpr StreamClass runLengthDecodeClass
    = filterDecoderClass(runLengthDecodeFill, filterBytesAvailable, "!RunLengthDecodeFilter");

constexpr StreamClass subFileDecodeClass
    = filterDecoderClass(subFileDecodeFill, unknownAvailable, "!SubFileDecodeFilter");

template <typename Record> void decoderNew(const StreamClass* cls)
{
    PSObject source, dict;
    filterGetSourceTarget(&source, true, &dict);
    StreamRecord* s = filterAllocWithSource(cls, sizeof(Record), source);
    s->flags |= kStreamReadable;
    // An empty buffer with a count of 0 leaves the decoding to the first fill.
    s->base = s->ptr = filterData<Record>(s)->buffer.data();
    s->count = 0;
    filterCreate(s, 1, dict);
}

} // namespace

void asciiHexEncodeNew()
{
    PSObject dict;
    StreamRecord* s = encoderNew<AsciiEncodeRecord>(&asciiHexEncodeClass, &dict);
    asciiEncodeReset(s);
    filterCreate(s, 1, dict);
}

void ascii85EncodeNew()
{
    PSObject dict;
    StreamRecord* s = encoderNew<AsciiEncodeRecord>(&ascii85EncodeClass, &dict);
    asciiEncodeReset(s);
    filterCreate(s, 1, dict);
}

void runLengthEncodeNew()
{
    // The record size lies above the dictionary and target, so it is popped before encoderNew
    // takes those.
    std::int32_t recordSize = opStackPopIndex();
    PSObject dict;
    StreamRecord* s = encoderNew<RleEncodeRecord>(&runLengthEncodeClass, &dict);
    RleEncodeRecord* r = rleOf(s);
    s->base = s->ptr = r->runStart = r->scan = r->buffer;
    s->count = kRleBuffer;
    r->recordSize = r->recordLeft = recordSize;
    filterCreate(s, 1, dict);
}

void nullEncodeNew()
{
    PSObject target, dict;
    filterGetSourceTarget(&target, false, &dict);
    StreamRecord* internal = fileObjectStream(target);
    if (filterIsAutoClose(internal)) {
        // A string or procedure target is its own null filter.
        filterRecord(internal)->autoClose = 0;
        opStackPush(target);
        return;
    }
    StreamRecord* s = filterAllocWithSource(&nullEncodeClass, sizeof(NullEncodeRecord), target);
    s->flags |= kStreamWritable;
    nullEncodeReset(s);
    filterCreate(s, 1, dict);
}

void asciiHexDecodeNew() { decoderNew<AsciiDecodeRecord>(&asciiHexDecodeClass); }
void ascii85DecodeNew() { decoderNew<AsciiDecodeRecord>(&ascii85DecodeClass); }
void runLengthDecodeNew() { decoderNew<RleDecodeRecord>(&runLengthDecodeClass); }

void subFileDecodeNew()
{
    PSObject eod;
    opStackPopReadableString(&eod);
    eod.attr &= ~kAttrColour;
    if (eod.attr & kAttrRecent)
        vmStoreCheck(&eod, nullptr);
    PSObject countObject;
    opStackPop(&countObject);
    // A count out of range raises its error before any source stream or filter has been made.
    std::int32_t count = objectToIntInRange(countObject, 0, INT_MAX);
    PSObject source, dict;
    filterGetSourceTarget(&source, true, &dict);
    const std::int32_t m = std::int32_t(objectLength(eod));
    const std::int32_t bufferSize = m + 256;
    // Record, table of m four-byte entries, spare byte and buffer share one block. The buffer
    // exceeds the string by 256 bytes, which leaves room for a whole released match after up to
    // 255 bytes of data.
    const std::int32_t size = std::int32_t(sizeof(SubFileRecord)) + 4 * m + bufferSize + 1;
    StreamRecord* s = filterAllocWithSource(&subFileDecodeClass, size, source);
    SubFileRecord* r = filterData<SubFileRecord>(s);
    r->filter.attached[1] = eod;
    r->length = m;
    r->bufferSize = bufferSize;
    r->countWasZero = count == 0;
    r->remaining = count == 0 ? 1 : count;
    r->matched = 0;
    if (m > 0) {
        // The fall-back table: where a partial match goes on after a byte
        // that does not continue it.
        const std::uint8_t* b = arenaAt<std::uint8_t>(eod.value);
        std::int32_t* t = fallbackOf(r);
        t[0] = -1;
        std::int32_t j = 0;
        for (std::int32_t k = 1; k < m; ++k, ++j) {
            if (b[k] == b[j]) {
                // Where the bytes are equal, whatever failed at k would fail at j as well, so the
                // entry skips straight to the one for j.
                t[k] = t[j];
            } else {
                t[k] = j;
                // Shortens the prefix until byte k extends it; with the loop's increment, j is
                // then the length of the prefix that ends at k, or 0.
                while (j >= 0 && b[k] != b[j])
                    j = t[j];
            }
        }
    }
    s->flags |= kStreamReadable;
    s->base = s->ptr = subFileBuffer(r);
    s->count = 0;
    // The count of 2 covers the end-of-data string as well as the source, so the collector keeps
    // the string alive as long as the filter reads it.
    filterCreate(s, 2, dict);
}
