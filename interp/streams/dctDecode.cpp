// The DCTDecode filter: the marker loop and its segments, the entropy
// decoder, the inverse transform, upsampling and colour conversion, one
// output row per fill.
#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/streams/dctCodec.h"

namespace {

// The value lies above the byte range, so in markerInData it cannot be mistaken for a marker code,
// and being nonzero it stops fillBits just as a real marker does.
constexpr int kMarkerEof = 0x100; // end of data met inside entropy-coded data

// ---- Bytes and markers ---------------------------------------------------------------------

inline int sourceByte(DctFilterState* st)
{
    // A byte given back by fillBits or dctRestart comes out before the source is read again, and
    // only once. Zero is a valid held byte, so the test is for a negative value.
    if (st->heldByte >= 0) {
        int b = st->heldByte;
        st->heldByte = -1;
        return b;
    }
    return streamGetc(st->sourceStream);
}

// Works one byte ahead of its caller: the result is the old lookahead, and the next source byte
// takes its place. End of data therefore raises an error only when the missing byte itself is
// asked for, not when it is first seen in lookahead.
int readByte(DctFilterState* st)
{
    int b = st->lookahead;
    st->lookahead = sourceByte(st);
    if (b < 0)
        dctError(st, "Source EOF during marker");
    return b;
}

int read16(DctFilterState* st)
{
    // The high byte is read in a statement of its own because C++ leaves the order of the two
    // operands of | open. Written as one expression, the bytes could be swapped.
    int high = readByte(st);
    return (high << 8) | readByte(st);
}

std::uint32_t read32(DctFilterState* st)
{
    // Big-endian like read16, with the first half sequenced before the second for the same reason.
    std::uint32_t high = std::uint32_t(read16(st));
    return (high << 16) | std::uint32_t(read16(st));
}

void startInput(DctFilterState* st)
{
    st->bitBuffer = 0;
    st->bitCount = 0;
    st->markerInData = 0;
    // This must come before sourceByte, which would otherwise hand out an old held byte as the
    // first byte of the data.
    st->heldByte = -1;
    st->lookahead = sourceByte(st);
}

// Discards what is left of the entropy bits, skips to 0xFF and then over any further 0xFF fill
// bytes, and returns the marker code. The code is judged from lookahead before it is consumed,
// which is what lets 0xD9 stay unread.
int nextMarker(DctFilterState* st)
{
    // Up to 7 leftover bits are the padding that brings the data to a byte boundary. Eight or more
    // mean that a whole data byte was not used, which only strict mode reports.
    if (st->strict && st->bitCount >= 8)
        dctError(st, "Missing marker before 8x8 block no. %ld", long(st->blockCount));
    st->bitCount = 0;
    st->bitBuffer = 0;
    st->markerInData = 0;
    while (readByte(st) != 0xFF)
        if (st->strict)
            dctError(st, "Missing marker before 8x8 block no. %ld", long(st->blockCount));
    for (;;) {
        int code = st->lookahead;
        if (code < 0)
            dctError(st, "Source EOF before marker");
        if (code == 0xD9)
            return code; // left unread: nothing after EOI is taken from the source
        readByte(st);
        if (code != 0xFF)
            return code;
    }
}

// ---- Entropy-coded data --------------------------------------------------------------------

[[noreturn]] void markerError(DctFilterState* st)
{
    // Reached from dropBits when a code or value needs more bits than the data held. markerInData
    // then tells what cut the data off, and so which message fits.
    int m = st->markerInData;
    if (m >= 0xD0 && m <= 0xD7)
        dctError(st, "Unexpected JPEG RST%d marker in MCU", m - 0xD0);
    if (m == kMarkerEof || m == 0)
        dctError(st, "Source EOF in 8x8 block no. %ld", long(st->blockCount));
    dctError(st, "Illegal JPEG marker 0x%2X in MCU", unsigned(m));
}

// Tops the bit buffer up to at least `need` bits, or to the marker that
// ends the entropy-coded data (whose bits then read as zeros).
void fillBits(DctFilterState* st, int need)
{
    // Callers ask for at most 48 bits, so bitCount ends at 55 or less and the shift by 8 loses no
    // unread bit of the 64-bit buffer. Bits already used stay above bitCount until they are
    // shifted out.
    while (st->bitCount < need && !st->markerInData) {
        int b = st->lookahead;
        if (b < 0) {
            st->markerInData = kMarkerEof;
            break;
        }
        if (b == 0xFF) {
            // In entropy data, 0xFF followed by 0 stands for a data byte 0xFF. The zero is read
            // here and dropped, and the 0xFF in b is appended below.
            int next = sourceByte(st);
            while (next == 0xFF)
                next = sourceByte(st);
            if (next != 0) {
                // A marker: given back, found again by the next marker search.
                st->markerInData = next < 0 ? kMarkerEof : next;
                // lookahead still holds the 0xFF, so with the code held back the next readByte
                // calls deliver the marker whole: first 0xFF, then the code.
                st->heldByte = next;
                break;
            }
        }
        st->bitBuffer = (st->bitBuffer << 8) | std::uint32_t(b);
        st->bitCount += 8;
        st->lookahead = sourceByte(st);
    }
}

inline std::uint32_t peekBits(DctFilterState* st, int n)
{
    // Refilling to 48 rather than to n means that several codes can usually be taken before
    // fillBits is called again.
    if (st->bitCount < n)
        fillBits(st, 48);
    // With too few bits left, the value is padded with zeros on the right: 5 valid bits asked for
    // as 16 are shifted left by 11. This lets a short last code be looked up just before a marker.
    // The mask removes bits that were used earlier.
    std::uint64_t v = st->bitCount >= n ? st->bitBuffer >> (st->bitCount - n) : st->bitBuffer << (n - st->bitCount);
    return std::uint32_t(v) & ((1u << n) - 1);
}

inline void dropBits(DctFilterState* st, int n)
{
    // Padding may be looked at but not used. This is the test that detects entropy data ending
    // inside a code or value.
    if (n > st->bitCount)
        markerError(st);
    st->bitCount -= n;
}

inline int getBits(DctFilterState* st, int n)
{
    if (n == 0)
        return 0;
    std::uint32_t v = peekBits(st, n);
    dropBits(st, n);
    return int(v);
}

// Turns t magnitude bits into a signed value: the lower half of the range is negative. With t = 3,
// v = 5 stays 5, while v = 2 gives 2 - 7 = -5. t must be at least 1, since the shift is by t - 1;
// callers handle zero themselves.
inline int extend(int v, int t) { return v < (1 << (t - 1)) ? v - ((1 << t) - 1) : v; }

[[noreturn]] void badHuffcode(DctFilterState* st)
{
    dctError(st, "Bad Huffcodes in 8x8 block no. %ld", long(st->blockCount));
}

int decodeSymbol(DctFilterState* st, const DctHuffDecoder& t, bool isAc)
{
    // The code sits at the top of 16 bits, whatever its length, so it can be compared directly
    // with the left-justified maxCode entries.
    const std::uint32_t u = peekBits(st, 16);
    int length = 1;
    if (isAc) {
        // The top 7 bits index the look-up tables. A hit settles short codes without a search, and
        // otherwise the entry gives the length to start from: an entry of 23 means start at 23 -
        // 15 = 8.
        const int p = int(u >> 9);
        const int l = t.lookLength[p];
        if (l >= 1 && l <= 7) {
            dropBits(st, l);
            return t.lookValue[p];
        }
        if (l == 0)
            badHuffcode(st);
        length = l - 15;
    }
    // This check also bounds the loop below: sentinel is one more than the largest maxCode, so
    // some length is sure to satisfy the comparison. Lengths without codes hold -1 and are passed
    // over.
    if (std::int32_t(u) >= t.sentinel)
        badHuffcode(st);
    while (t.maxCode[length] < std::int32_t(u))
        ++length;
    dropBits(st, length);
    // Shifting right by 16 - length recovers the code itself, and valueOffset turns it into an
    // index among the values.
    return t.spec.values[t.valueOffset[length] + int(u >> (16 - length))];
}

// ---- Inverse transform ---------------------------------------------------------------------


// One 8-point pass over x[0], x[step], ... in place.
inline void idctPass(std::int64_t* x, int step)
{
    // All eight inputs are copied to locals first, since the results overwrite the same places.
    // Inputs 0, 2, 4 and 6 form f0 to f3, the odd ones form g0, g1, g2 and e4. Each pair of
    // results, i and 7 - i, is the sum and the difference of one even and one odd term.
    const std::int64_t x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
    const std::int64_t x4 = x[4 * step], x5 = x[5 * step], x6 = x[6 * step], x7 = x[7 * step];
    const std::int64_t s35 = x3 + x5, d35 = x3 - x5, s17 = x1 + x7, d17 = x1 - x7;
    const std::int64_t e1 = dctM1(s17 - s35);
    const std::int64_t e3 = dctM2(d17 - d35);
    const std::int64_t e2 = dctM4(d17) - e3;
    const std::int64_t e4 = e3 - dctM3(d35);
    const std::int64_t odd = s17 + s35;
    const std::int64_t s04 = x0 + x4, d04 = x0 - x4;
    const std::int64_t h = dctM1(x2 - x6);
    const std::int64_t s26 = x2 + x6 + h;
    const std::int64_t f0 = s04 + s26, f3 = s04 - s26, f1 = d04 + h, f2 = d04 - h;
    const std::int64_t g0 = odd + e2, g1 = e2 + e1, g2 = e1 + e4;
    x[0] = f0 + g0;
    x[7 * step] = f0 - g0;
    x[step] = f1 + g1;
    x[6 * step] = f1 - g1;
    x[2 * step] = f2 + g2;
    x[5 * step] = f2 - g2;
    x[3 * step] = f3 + e4;
    x[4 * step] = f3 - e4;
}

inline std::uint8_t clampSample(std::int64_t v)
{
    // Samples carry 18 fraction bits through both passes. The shift rounds down, and the rounding
    // half was already added to c[0] in idct.
    v >>= 18;
    return v < 0 ? 0 : v > 255 ? 255 : std::uint8_t(v);
}

void idct(std::int64_t* c, std::uint8_t* out, int stride, int maxColumn, int maxRow)
{
    // The DC term reaches each output with weight 1, so one addition here serves all 64 samples.
    // 0x02000000 is 128 in 18-bit fixed point, the level shift, and 0x20000 is the half for
    // rounding. A block of zeros gives 128.5, cut to 128.
    c[0] += 0x02020000;
    // Columns beyond maxColumn hold only zeros and would transform to zeros, so they are left out.
    for (int col = 0; col <= maxColumn; ++col) {
        // With coefficients in the top row only, a column has nothing but its constant term and
        // the pass would give eight equal values. They are copied instead.
        if (maxRow == 0) {
            for (int r = 1; r < 8; ++r)
                c[8 * r + col] = c[col];
        } else {
            idctPass(c + col, 8);
        }
    }
    for (int r = 0; r < 8; ++r, out += stride) {
        std::int64_t* row = c + 8 * r;
        // Only the first value of the row can be nonzero here, so the row is flat and one clamped
        // sample fills it.
        if (maxColumn == 0) {
            std::memset(out, clampSample(row[0]), 8);
            continue;
        }
        idctPass(row, 1);
        for (int i = 0; i < 8; ++i)
            out[i] = clampSample(row[i]);
    }
}

// Dequantised coefficients stay within bounds a damaged file cannot push
// the transform's sums past.
inline std::int64_t boundCoefficient(std::int64_t v)
{
    // The limit of 2 to the 40th leaves 23 bits of a signed 64-bit value for the growth in the two
    // passes.
    constexpr std::int64_t kLimit = std::int64_t(1) << 40;
    return v > kLimit ? kLimit : v < -kLimit ? -kLimit : v;
}

void decodeBlock(DctFilterState* st, DctComponent& c, const std::int64_t* dequant, std::uint8_t* out)
{
    // Coefficients go in at their row-major place k, while dequant is indexed by the zig-zag
    // position. The zero fill matters because skipped coefficients are not written.
    std::int64_t coef[65] = {};
    const DctHuffDecoder& dc = st->dcTable[c.dcSelector];
    const DctHuffDecoder& ac = st->acTable[c.acSelector];
    int t = decodeSymbol(st, dc, false);
    // The DC symbol is the number of magnitude bits that follow. Zero means no difference from the
    // previous block of the component, and must not reach extend.
    int diff = t ? extend(getBits(st, t), t) : 0;
    // The sum is formed unsigned so that differences piling up in damaged data wrap instead of
    // overflowing a signed integer.
    c.dcPredictor = std::int32_t(std::uint32_t(c.dcPredictor) + std::uint32_t(diff));
    coef[0] = boundCoefficient(std::int64_t(c.dcPredictor) * dequant[0]);
    int maxIndex = 0, maxColumn = 0;
    int position = 0;
    while (position < 63) {
        int rs = decodeSymbol(st, ac, true);
        // The high half of the symbol is a run of zeros and the low half a bit count. 0x23 at
        // position 0 skips two coefficients, moves to position 3 and reads 3 bits.
        int s = rs & 15, r = rs >> 4;
        if (s) {
            position += r + 1;
            int v = extend(getBits(st, s), s);
            // position can be as high as 62 + 16 = 78 here, so DctZigzag must have entries for
            // positions past 63. Values whose k is not below 64 are dropped, though their bits
            // have been consumed.
            int k = DctZigzag[position];
            if (k < 64) {
                coef[k] = boundCoefficient(std::int64_t(v) * dequant[position]);
                maxIndex = std::max(maxIndex, k);
                maxColumn = std::max(maxColumn, k & 7);
            }
        } else if (r == 0) {
            break;
        } else {
            // A size of 0 with a nonzero run skips 16 coefficients and stores nothing. Only the
            // symbol 0 ends the block.
            position += 16;
        }
    }
    // A run went past the last coefficient. Outside strict mode the block is kept with what was
    // stored, and the full transform is run without the short cuts.
    if (position > 63) {
        if (st->strict)
            dctError(st, "Zero-runs beyond block end on block %ld", long(st->blockCount));
        maxIndex = 63;
        maxColumn = 7;
    }
    // k is row-major, so the largest k divided by 8 is the last row holding a coefficient, which
    // lets idct pick its short cuts.
    idct(coef, out, c.stripStride, maxColumn, maxIndex / 8);
    st->blockCount += 1;
}

void dctRestart(DctFilterState* st)
{
    // Called ahead of an MCU, or ahead of a run of blocks in decodeMcuRow. The count usually
    // starts at the interval plus 1, so no marker is sought before the first MCU. With interval 2
    // it goes 3, 2, 1, 0, and the marker is read before the third MCU.
    st->restartCountdown -= 1;
    if (st->restartCountdown > 0)
        return;
    st->restartCountdown = st->restartInterval;
    // After a restart marker the DC differences count from fresh predictors. nextMarker also
    // throws away the remaining bits, so decoding resumes on a byte boundary.
    dctResetPredictors(st);
    int code = nextMarker(st);
    if (st->strict && code != 0xD0 + st->expectedRst)
        dctError(st, "Marker 0x%X when RST%X expected", unsigned(code), unsigned(st->expectedRst));
    if (code == 0xD9) {
        // The end of the image where a restart was due: the rest of the
        // scan reads as data cut short there, never past the marker.
        st->lookahead = 0xFF;
        // nextMarker has consumed the 0xFF and left 0xD9 in lookahead, so both are set back to the
        // state fillBits leaves at a marker. With markerInData set, no more bytes are fetched, and
        // the first attempt to use a bit ends in markerError.
        st->heldByte = 0xD9;
        st->markerInData = 0xD9;
    }
    st->expectedRst = (st->expectedRst + 1) & 7;
}

const std::int64_t* dequantOf(DctFilterState* st, const DctComponent& c)
{
    // The pointer leads into the work block, which may move between the filter's calls, so it is
    // fetched anew for each MCU row and must not be kept in the state.
    return dctWork<std::int64_t>(st, st->quantOffset[c.quantTable]);
}

void decodeMcuRow(DctFilterState* st)
{
    const int ns = st->scanComponents;
    // A scan of one component is stored as plain rows of blocks, left to right, not grouped by H
    // and V.
    if (ns == 1) {
        DctComponent& c = st->component[0];
        const std::int64_t* dq = dequantOf(st, c);
        std::uint8_t* strip = dctWork<std::uint8_t>(st, c.stripOffset);
        // Block rows wholly below the image are not in the data. With V = 2, 16 rows done and 20
        // in all, the block row at 16 is decoded and the one at 24 is not.
        for (int r = 0; r < c.V && 8 * r + st->rowsDone < st->rows; ++r) {
            std::uint8_t* out = strip + std::int64_t(8) * r * c.stripStride;
            int blocks = st->mcusPerRow;
            while (blocks > 0) {
                int run = blocks;
                if (st->restartInterval) {
                    dctRestart(st);
                    // dctRestart has counted the first block of the run, and the countdown now
                    // tells how many blocks, that one included, come before the next marker.
                    // Restarts need checking only between runs.
                    run = std::min(run, std::max(st->restartCountdown, 1));
                }
                for (int i = 0; i < run; ++i, out += 8)
                    decodeBlock(st, c, dq, out);
                if (st->restartInterval)
                    st->restartCountdown -= run - 1;
                blocks -= run;
            }
        }
        return;
    }
    for (int m = 0; m < st->mcusPerRow; ++m) {
        if (st->restartInterval)
            dctRestart(st);
        for (int k = 0; k < ns; ++k) {
            // Within an MCU each component supplies V rows of H blocks. Block h of MCU m starts at
            // sample (m * H + h) * 8 of the strip, and block row v lies 8 * v lines down.
            DctComponent& c = st->component[k];
            const std::int64_t* dq = dequantOf(st, c);
            std::uint8_t* strip = dctWork<std::uint8_t>(st, c.stripOffset);
            for (int v = 0; v < c.V; ++v)
                for (int h = 0; h < c.H; ++h)
                    decodeBlock(st, c, dq,
                                strip + std::int64_t(8) * v * c.stripStride + (std::int64_t(m) * c.H + h) * 8);
        }
    }
}

// ---- Output rows ---------------------------------------------------------------------------

int sourceRow(int lineInBlock, int subRow, int Vmax, int V)
{
    int k;
    // Picks the component's line for one of the Vmax output rows that share lineInBlock. V = 1
    // repeats its single line, equal factors map one to one, and V = 2 under Vmax = 4 gives 0, 0,
    // 1, 1. For lineInBlock 3, subRow 2 and those factors the result is 3 * 2 + 1 = 7.
    if (V == 1)
        k = 0;
    else if (V == Vmax)
        k = subRow;
    else if (Vmax == 4 && V == 3)
        k = (subRow + 1) >> 1; // 0, 1, 1, 2
    else
        k = subRow >> 1;
    return lineInBlock * V + k;
}

inline std::uint8_t clamp11(std::int32_t v)
{
    // Only the low 11 bits count, read as a signed number from -1024 to 1023, because the colour
    // table entries carry the green part above them. 300 becomes 255, and -5 has bit 10 set and
    // becomes 0.
    std::int32_t low = v & 0x7FF;
    if (low & 0x400)
        return 0;
    return low > 255 ? 255 : std::uint8_t(low);
}

void yccTables(DctFilterState* st)
{
    // Two tables of 256 entries, Cb first. Each entry packs two numbers: the blue or red part in
    // the low 11 bits, and the green part from bit 12 up with 20 fraction bits.
    std::int32_t* cb = dctWork<std::int32_t>(st, st->colourOffset);
    std::int32_t* cr = cb + 256;
    const bool ycck = st->colorTransform == 2;
    // The colorTransform 2 starting values shift the blue and red parts by -255 and the green part
    // by +255. With the signs reversed in emitRow this yields 255 minus the colour.
    std::uint32_t bcb = ycck ? 0xFE1EAF00u : 0xFF1DAF00u;
    std::uint32_t rcr = ycck ? 0xFE4E0B80u : 0xFF4D0B80u;
    std::uint32_t gcb = ycck ? 0x0D373D80u : 0xFD473D80u;
    std::uint32_t gcr = 0xFA497B00u;
    for (int i = 0; i < 256; ++i) {
        // Bit 11 stays clear between the fields. Two low fields add up to at most 4094, so adding
        // a Cb and a Cr entry cannot carry into the green part.
        cb[i] = std::int32_t((gcb & ~0xFFFu) + ((std::uint32_t(std::int32_t(bcb) >> 16)) & 0x7FFu));
        cr[i] = std::int32_t((gcr & ~0xFFFu) + ((std::uint32_t(std::int32_t(rcr) >> 16)) & 0x7FFu));
        // The steps are tuned so that index 128 means no colour: for colorTransform 1, bcb has
        // then reached 0x8000, which is just the rounding half and shifts down to 0.
        bcb += 0x1C5A2u;
        rcr += 0x166E9u;
        gcb += 0x58195u;
        gcr += 0xB6D1Au;
    }
}

// Packed entries use the whole 32-bit word, so these sums may wrap. Going through unsigned keeps
// that defined, and the low 11 bits still come out right.
inline std::int32_t add32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) + std::uint32_t(b)); }
inline std::int32_t sub32(std::int32_t a, std::int32_t b) { return std::int32_t(std::uint32_t(a) - std::uint32_t(b)); }

void emitRow(DctFilterState* st, std::uint8_t* row)
{
    const int ns = st->scanComponents;
    const int Hmax = st->Hmax, Vmax = st->Vmax;
    const int columns = st->columns;
    const std::uint8_t* src[4] = {};
    for (int k = 0; k < ns; ++k) {
        const DctComponent& c = st->component[k];
        src[k] = dctWork<std::uint8_t>(st, c.stripOffset)
            + std::int64_t(sourceRow(st->lineInBlock, st->subRow, Vmax, c.V)) * c.stripStride;
    }
    const std::int32_t* cbT = st->colorTransform ? dctWork<std::int32_t>(st, st->colourOffset) : nullptr;
    const std::int32_t* crT = cbT ? cbT + 256 : nullptr;
    if (ns == 1) {
        std::memcpy(row, src[0], std::size_t(columns));
        return;
    }
    // The rows of one group differ only in component 0 here, so row is updated rather than
    // rebuilt. It must still hold the previous output row, and the line above is in the same strip
    // because subRow is not 0.
    if (st->vFast && st->subRow > 0) {
        const std::uint8_t* y = src[0];
        const std::uint8_t* above = y - st->component[0].stripStride;
        if (ns == 2 || (ns == 3 && !st->colorTransform)) {
            for (int x = 0; x < columns; ++x)
                row[x * ns] = y[x];
        } else if (ns == 3) {
            for (int x = 0; x < columns; ++x) {
                // A change in luminance moves the three colours by the same amount, so neither
                // upsampling nor the tables are needed. A sample of 250 with d = 10 becomes 255.
                int d = y[x] - above[x];
                for (int j = 0; j < 3; ++j)
                    row[3 * x + j] = clamp11(row[3 * x + j] + d);
            }
        } else {
            const std::uint8_t* k = src[3];
            for (int x = 0; x < columns; ++x) {
                // The difference is taken the other way round because colorTransform 2 gives 255
                // minus the colour, which falls as y rises. The fourth component is not converted
                // and is copied from its own line.
                int d = above[x] - y[x];
                for (int j = 0; j < 3; ++j)
                    row[4 * x + j] = clamp11(row[4 * x + j] + d);
                row[4 * x + 3] = k[x];
            }
        }
        return;
    }
    // Rounds up to whole groups, so the row buffer needs room for up to Hmax - 1 pixels past the
    // last column: 10 columns with Hmax 4 give 3 groups, or 12 pixels.
    const int groups = (columns + Hmax - 1) / Hmax;
    for (int k = 0; k < ns; ++k) {
        const int H = st->component[k].H;
        const std::uint8_t* s = src[k];
        std::uint8_t* out = row + k;
        if (H == Hmax) {
            for (int x = 0; x < groups * Hmax; ++x)
                out[x * ns] = s[x];
        } else if (H == 1) {
            for (int g = 0; g < groups; ++g)
                for (int j = 0; j < Hmax; ++j)
                    out[(g * Hmax + j) * ns] = s[g];
        } else {
            for (int g = 0; g < groups; ++g) {
                const std::uint8_t* p = s + g * H;
                std::uint8_t* o = out + g * Hmax * ns;
                if (Hmax == 3) { // H 2
                    o[0] = p[0];
                    // Two samples spread over three pixels, the middle one being their rounded
                    // mean: 10 and 21 give 10, 16, 21.
                    o[ns] = std::uint8_t((p[0] + p[1] + 1) >> 1);
                    o[2 * ns] = p[1];
                } else if (H == 2) { // Hmax 4
                    o[0] = o[ns] = p[0];
                    o[2 * ns] = o[3 * ns] = p[1];
                } else { // Hmax 4, H 3
                    o[0] = p[0];
                    o[ns] = o[2 * ns] = p[1];
                    o[3 * ns] = p[2];
                }
            }
        }
    }
    if (st->colorTransform == 1) {
        for (int x = 0; x < columns; ++x) {
            std::uint8_t* p = row + 3 * x;
            const std::int32_t y = p[0], cb = cbT[p[1]], cr = crT[p[2]];
            p[0] = clamp11(add32(y, cr));
            // Shifting the sum down by 20 leaves the green part as a signed integer. The rounding
            // half is already in the Cb table.
            p[1] = clamp11(sub32(y, add32(cb, cr) >> 20));
            p[2] = clamp11(add32(y, cb));
        }
    } else if (st->colorTransform == 2) {
        for (int x = 0; x < columns; ++x) {
            std::uint8_t* p = row + 4 * x;
            const std::int32_t y = p[0], cb = cbT[p[1]], cr = crT[p[2]];
            // The same conversion with the signs reversed. The tables already contain the 255, so
            // each result is 255 minus the colour, and p[3] stays as it was upsampled.
            p[0] = clamp11(sub32(-y, cr));
            p[1] = clamp11(sub32(add32(cb, cr) >> 20, y));
            p[2] = clamp11(sub32(-y, cb));
        }
    }
}

// ---- Marker segments -----------------------------------------------------------------------

long parseSOF(DctFilterState* st)
{
    long length = read16(st);
    if (readByte(st) != 8)
        dctError(st, "Frame spec precision not 8");
    st->rows = read16(st);
    st->columns = read16(st);
    if (st->columns == 0)
        dctError(st, "0 width image");
    if (st->rows == 0)
        dctError(st, "0 length image (DNL markers not supported)");
    int nf = readByte(st);
    if (nf < 1 || nf > 4)
        dctError(st, "Frame no. colors==%ld not [1..4]", long(nf));
    for (int i = 0; i < nf; ++i) {
        DctFrameComponent& f = st->frame[i];
        f.id = std::uint8_t(readByte(st));
        int hv = readByte(st);
        f.H = std::uint8_t(hv >> 4);
        f.V = std::uint8_t(hv & 15);
        f.quantSelector = std::uint8_t(readByte(st));
    }
    // A nonzero count also marks the frame header as seen: readMarkers uses it to refuse a second
    // one and to require one before a scan.
    st->frameComponents = nf;
    // The fixed part takes 8 bytes, length field included, and each component 3. Like the other
    // segment parsers, this returns the bytes not yet read; a negative result means that the
    // stated length was too small.
    return length - 8 - 3 * nf;
}

long parseDQT(DctFilterState* st)
{
    long length = read16(st);
    st->quantSeen = int(length - 2);
    long left = length - 2;
    while (left > 0) {
        int b = readByte(st);
        int pq = b >> 4, tq = b & 15;
        // 16-bit tables need the extended frame; tables that come before
        // the frame header wait for it to say which frame it is.
        if (pq && (st->strict == 1 || (!st->relax && st->frameComponents)))
            dctError(st, "DQT segment precision Pm=%ld but must be 0.", long(pq));
        if (pq && !st->relax)
            st->widePrecision = pq;
        if (tq >= 4)
            dctError(st, "DQT segment QTable no. >= 4");
        // This is the highest table number plus 1, not a count of the tables met. parseSOS checks
        // selectors against it.
        st->quantTableCount = std::max(st->quantTableCount, tq + 1);
        for (int i = 0; i < 64; ++i) {
            int q = pq ? read16(st) : readByte(st);
            if (q == 0)
                dctError(st, "DQT seg. ill. quantizer 0");
            st->quantBuffer[tq][i] = std::uint16_t(q);
        }
        // A table takes its header byte plus 64 entries of one or two bytes. An 8-bit pair thus
        // has a length of 2 + 65 + 65 = 132.
        left -= pq ? 129 : 65;
    }
    return left;
}

// The 16 counts and the values of one table, checked before any of it is
// kept; `left` is what the segment still holds.
void readHuffTable(DctFilterState* st, DctHuffDecoder* out, long left, bool isAc)
{
    DctHuffSpec spec = {};
    const int limit = isAc ? 162 : 12;
    int total = 0;
    for (int i = 0; i < 16; ++i) {
        spec.counts[i] = std::uint8_t(readByte(st));
        total += spec.counts[i];
    }
    // Rejecting the total before the values are read keeps the loop below within the limit for the
    // table's class and within the segment.
    if (total > limit || 16 + total > left)
        dctError(st, "Code table over %ld entries", long(limit));
    for (int i = 0; i < total; ++i)
        spec.values[i] = std::uint8_t(readByte(st));
    dctBuildDecoder(st, out, spec, isAc);
}

long parseDHT(DctFilterState* st)
{
    long length = read16(st);
    st->huffSeen = int(length - 2);
    long left = length - 2;
    while (left > 0) {
        int b = readByte(st);
        left -= 1;
        // Only bit 4, the class, and the two low bits, the table number, may be set.
        if (b & 0xEC)
            dctError(st, "Bad DHT table no.");
        const bool isAc = (b & 0x10) != 0;
        const int th = b & 3;
        if (th >= 2 && !st->relax)
            dctError(st, "Non-Baseline DHT table no. >= 2");
        readHuffTable(st, isAc ? &st->acTable[th] : &st->dcTable[th], left, isAc);
        // symbolCount is set while the table is built and equals the number of value bytes just
        // read. A DC table with 12 values takes 1 + 16 + 12 = 29 bytes in all.
        left -= 16 + st->symbolCount;
    }
    return left;
}

long parseDRI(DctFilterState* st)
{
    long length = read16(st);
    st->restartInterval = read16(st);
    st->expectedRst = 0;
    // The extra 1 makes up for dctRestart counting down before the first MCU. With a blend of
    // 16384 the count starts at 0, so a marker is expected before the first MCU as well.
    st->restartCountdown = st->blend == 16384 ? 0 : st->restartInterval + 1;
    return length - 4;
}

float readFloat(DctFilterState* st)
{
    std::uint32_t bits = read32(st);
    float f;
    // The four bytes are the bit pattern of the float, so they are copied and not converted as a
    // number.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

[[noreturn]] void builtinIndexError(DctFilterState* st, int index)
{
    dctError(st, "Unknown built-in table no. %ld in Adobe APPE marker", long(index));
}

long parseApp14(DctFilterState* st, long n)
{
    st->app14Version = read16(st);
    st->app14Flags = read32(st);
    int transform = readByte(st);
    st->colorTransform = transform;
    if (st->strict) {
        if (st->app14Flags & 0xFFFFu)
            dctError(st, "Unknown flags in Adobe APPE marker=%ld", long(st->app14Flags));
        if (transform > 2)
            dctError(st, "Unknown color transform=%ld in Adobe APPE marker", long(transform));
    }
    // n counts from just after the five identifying letters. Version, flags and transform take 2 +
    // 4 + 1 bytes, and whatever remains is read as table blocks.
    n -= 7;
    while (n > 0) {
        int type = readByte(st);
        if (st->phase != 1)
            dctError(st, "APPE before SOI marker");
        if (type == 1) {
            int count = readByte(st);
            st->quantSeen = count;
            st->maxQuantiser = readByte(st);
            st->qFactor = readFloat(st);
            st->secondaryFactor = readFloat(st);
            for (int i = 0; i < count; ++i) {
                int b = readByte(st);
                int dest = b >> 4, index = b & 15;
                if (dest >= 4)
                    dctError(st, "DQT segment QTable no. >= 4");
                if (index >= kDctBuiltinQuantTables)
                    builtinIndexError(st, index);
                st->quantTableCount = std::max(st->quantTableCount, dest + 1);
                const std::uint8_t* builtin = dctQuantBuiltin(index);
                const std::uint8_t* limits = dest == 0 ? DctThresholdLuminance : DctThresholdChrominance;
                for (int j = 0; j < 64; ++j)
                    st->quantBuffer[dest][j]
                        = std::uint16_t(dctQLimit(st, dctQScale(st, builtin[j], j), limits[j]));
            }
            // The block holds its type, the count, the maximum, two 4-byte factors and one byte
            // per table, hence 11 plus the count. A count that overruns the segment makes n
            // negative, which readMarkers reports.
            n -= count + 11;
        } else if (type == 2) {
            int count = readByte(st);
            st->huffSeen = count;
            for (int i = 0; i < count; ++i) {
                int b = readByte(st);
                const bool isAc = (b & 4) != 0;
                // The halves are the other way round from the quantiser block: the high four bits
                // choose the built-in table and the low bits the class and destination.
                const int dest = b & 3, index = b >> 4;
                if (index >= (isAc ? kDctBuiltinAcTables : kDctBuiltinDcTables))
                    builtinIndexError(st, index);
                dctBuildDecoder(st, isAc ? &st->acTable[dest] : &st->dcTable[dest],
                                isAc ? DctAcBuiltin[index] : DctDcBuiltin[index], isAc);
            }
            n -= count + 2;
        } else {
            // A block of unknown type has no known size, so reading stops after its type byte and
            // readMarkers skips the rest.
            n -= 1;
            break;
        }
    }
    return n;
}

void skipBytes(DctFilterState* st, long n)
{
    for (long i = 0; i < n; ++i)
        readByte(st);
}

long parseSOS(DctFilterState* st)
{
    long length = read16(st);
    int ns = readByte(st);
    if (ns < 1 || ns > st->frameComponents)
        dctError(st, "Invalid no. scan components");
    st->scanComponents = ns;
    // The 6 covers the length field, the component count and the three bytes skipped below. Three
    // components need a length of 12. A shorter segment is turned down before any component is
    // read.
    long left = length - 2L * ns - 6;
    if (left < 0)
        return left;
    int frameIndex = 0;
    for (int k = 0; k < ns; ++k) {
        DctComponent& c = st->component[k];
        // Starting from zeros drops the strip offset, predictor and geometry of an earlier scan.
        c = DctComponent {};
        c.scanId = std::uint8_t(readByte(st));
        int selectors = readByte(st);
        c.dcSelector = std::uint8_t(selectors >> 4);
        c.acSelector = std::uint8_t(selectors & 15);
        if (c.dcSelector > 3 || c.acSelector > 3)
            dctError(st, "Bad DHT table no.");
        if (!st->dcTable[c.dcSelector].defined || !st->acTable[c.acSelector].defined)
            dctError(st, "JPEG SOFn, DQT, or DHT marker missing before SOS");
        // frameIndex only moves forward, so scan components must come in the order of the frame
        // header, and none can be named twice.
        while (frameIndex < st->frameComponents && st->frame[frameIndex].id != c.scanId)
            ++frameIndex;
        if (frameIndex == st->frameComponents)
            dctError(st, "No frame comp. ID equal to a scan component ID");
        const DctFrameComponent& f = st->frame[frameIndex++];
        if (f.quantSelector >= st->quantTableCount)
            dctError(st, "SOF specified a QTable >= no. QTables");
        c.frameId = f.id;
        c.quantSelector = f.quantSelector;
        c.quantTable = f.quantSelector;
        c.H = f.H;
        c.V = f.V;
    }
    skipBytes(st, 3); // spectral selection and approximation: baseline values assumed
    // This needs H and V of each scan component, so it runs after the loop. It must also precede
    // startScan, which allocates with rowBytes.
    dctSetupSampling(st, false);
    // readMarkers starts the scan only when 0 is returned, so surplus bytes are skipped here.
    // Strict mode returns them and gets an error.
    if (left > 0 && !st->strict) {
        skipBytes(st, left);
        left = 0;
    }
    return left;
}

void startScan(DctFilterState* st)
{
    // Allocation comes first because the dequantisation and colour tables written below live in
    // the work block.
    dctWorkAlloc(st, st->rowBytes, false);
    for (int t = 0; t < st->quantTableCount; ++t) {
        std::int64_t* dq = dctWork<std::int64_t>(st, st->quantOffset[t]);
        // The transform's scale factors are multiplied in once per scan, which spares idct those
        // multiplications. The index stays in zig-zag order, as decodeBlock expects.
        for (int k = 0; k < 64; ++k)
            dq[k] = std::int64_t(st->quantBuffer[t][k]) * DctIdctScale[k];
    }
    if (st->colorTransform)
        yccTables(st);
    st->rowsDone = 0;
    dctResetPredictors(st);
    // Each scan counts its restart intervals afresh.
    st->expectedRst = 0;
    st->restartCountdown = st->blend == 16384 ? 0 : st->restartInterval + 1;
    // Only the bit buffer is cleared. lookahead already holds the first byte of the entropy data
    // and must be kept.
    st->bitBuffer = 0;
    st->bitCount = 0;
    st->markerInData = 0;
    st->phase = 4;
}

// Handles segments until a scan is ready, leaving phase 4, or the end of the image is met, leaving
// phase 2. It is entered again after each scan's last row, so tables and settings from earlier
// segments remain in force.
void readMarkers(DctFilterState* st)
{
    for (;;) {
        int code = nextMarker(st);
        if (code >= 0xE0 && code <= 0xED)
            code = 0xE0;
        long left = 0;
        bool enforced = true;
        switch (code) {
        case 0xD8:
            st->phase = 1;
            st->restartCountdown = 1;
            st->expectedRst = 0;
            st->restartInterval = 0;
            // This marker has no length field or data, so the checks and the skipping after the
            // switch do not apply.
            continue;
        case 0xC1:
            // An extended frame permits 16-bit quantisers and Huffman tables numbered 2 and 3,
            // which the parsers otherwise refuse unless relax is set.
            st->relax = 1;
            [[fallthrough]];
        case 0xC0:
            if (st->frameComponents)
                dctError(st, "Second SOF marker not allowed");
            if (!st->relax && st->widePrecision)
                dctError(st, "DQT segment precision Pm=%ld but must be 0.", long(st->widePrecision));
            left = parseSOF(st);
            break;
        case 0xC4:
        case 0xDB:
        case 0xDA:
            if (st->phase != 1)
                dctError(st, "SOS, DHT, DQT, or EOI marker before SOI marker");
            if (code == 0xC4) {
                left = parseDHT(st);
            } else if (code == 0xDB) {
                left = parseDQT(st);
            } else {
                if (!st->frameComponents || !st->quantSeen || !st->huffSeen)
                    dctError(st, "JPEG SOFn, DQT, or DHT marker missing before SOS");
                left = parseSOS(st);
                if (left == 0) {
                    startScan(st);
                    return;
                }
            }
            break;
        case 0xDD:
            left = parseDRI(st);
            break;
        case 0xD9:
            if (st->phase == 0)
                dctError(st, "SOS, DHT, DQT, or EOI marker before SOI marker");
            st->phase = 2;
            return;
        case 0xE0:
        case 0xEF:
        case 0xFE:
            // The unread part of an application or comment segment is skipped as a matter of
            // course, so strict mode must not call it too big.
            enforced = false;
            left = read16(st) - 2L;
            break;
        case 0xEE: {
            enforced = false;
            long length = read16(st);
            // The letters "Adobe" and the fixed fields need 5 + 7 = 12 bytes. Anything shorter
            // cannot be that segment and is skipped unread.
            if (length - 2 < 12) {
                left = length - 2;
                break;
            }
            std::uint32_t adob = read32(st);
            int e = readByte(st);
            left = adob == 0x41646F62u && e == 'e' ? parseApp14(st, length - 7) : length - 7;
            break;
        }
        default:
            dctError(st, "Non-baseline or invalid marker code = %ld", long(code));
        }
        // Applies to segments that are not enforced too, since a negative count means that their
        // length field contradicts their content.
        if (left < 0)
            dctError(st, "%ld marker segment length is too short", long(code));
        if (left > 0 && enforced && st->strict)
            dctError(st, "%ld marker segment too big", long(code));
        skipBytes(st, left);
    }
}

// ---- Class procedures ----------------------------------------------------------------------

int dctDecodeFill(StreamRecord* s)
{
    DctFilterState* st = dctState(s);
    // idle is 0 while pointers into the work block are in use. There is one way out of the
    // function, at the end, where it is set to 1 again.
    st->idle = 0;
    std::uint8_t* row = nullptr;
    bool delivered = false;
    ErrorFrame frame;
    const bool failed = frame.protect([&] {
        // The source is looked up at each call, not kept from the last one. Any error raised
        // inside the lambda makes protect return true, and failed handles it below.
        st->sourceStream = filterSourceStream(s);
        for (;;) {
            // Phases: 0 nothing read, 1 reading markers, 2 end of image, 3 failed, 4 an MCU row is
            // to be decoded, 5 rows of it are to be delivered. A call delivers at most one row.
            switch (st->phase) {
            case 0:
                // phase stays 0 here. It becomes 1 when the start marker is read, which is how
                // readMarkers notices segments that come before it.
                startInput(st);
                [[fallthrough]];
            case 1:
                // The block of a finished scan is released first, as the next scan may have
                // another geometry and startScan allocates its own.
                dctWorkFree(st);
                readMarkers(st);
                continue; // 2 or 4
            case 2:
            case 3:
                return;
            case 4:
                decodeMcuRow(st);
                st->lineInBlock = st->subRow = 0;
                st->phase = 5;
                [[fallthrough]];
            case 5:
                row = st->workBlock + st->rowOffset;
                emitRow(st, row);
                // An MCU row yields 8 * Vmax output rows: subRow runs through Vmax rows for each
                // of the 8 values of lineInBlock.
                if (++st->subRow == st->Vmax) {
                    st->subRow = 0;
                    if (++st->lineInBlock == 8)
                        st->phase = 4;
                }
                // This comes after the MCU row test so that phase 1 replaces a phase 4 set just
                // above. Otherwise an image ending exactly on an MCU row would have another one
                // decoded.
                if (++st->rowsDone == st->rows)
                    st->phase = 1;
                delivered = true;
                return;
            }
        }
    });
    int result;
    if (failed) {
        // Phase 3 is final: later calls take neither the decoding path nor the end-of-file path.
        st->phase = 3;
        st->filter.pushBack = -1;
        streamFailProc(s);
        result = -1;
    } else if (delivered) {
        s->base = row;
        s->count = st->rowBytes;
        result = filterFillDone(s);
    } else if (st->phase == 3) {
        // A failed filter keeps failing; the byte held back from its last
        // row is never delivered.
        st->filter.pushBack = -1;
        result = streamFailProc(s);
    } else {
        // After EOI: the held-back byte, then end of file.
        std::uint8_t* out = st->workBlock ? st->workBlock + st->rowOffset : nullptr;
        // The work block was freed before the markers were read, so a small static buffer stands
        // in, with out placed to have one byte in front of it.
        if (!out) {
            static std::uint8_t spare[2];
            out = spare + 1;
        }
        result = filterDecoderEnded(s, out, false);
    }
    st->idle = 1;
    return result;
}

int dctDecodeClose(StreamRecord* s)
{
    // The block's address is kept in the stream's own class data, so it has to be released before
    // filterClose does away with the filter.
    dctWorkFree(dctState(s));
    return filterClose(s);
}

// The entries are matched to StreamClass by position, so their order must follow its members.
// Operations this reading filter does not offer go to streamProcUnsupported.
constexpr StreamClass dctDecodeClass = {dctDecodeFill,          streamProcUnsupported, streamReadItems,
                                        streamProcNothing,      filterUngetc,          filterFlushFile,
                                        dctDecodeClose,         filterBytesAvailable,  streamProcUnsupported,
                                        streamProcUnsupported,  streamProcUnsupported, streamProcUnsupported,
                                        streamProcNothing,      "!DCTDecodeFilter"};

} // namespace

void dctDecodeNew()
{
    PSObject source, dict;
    filterGetSourceTarget(&source, true, &dict);
    StreamRecord* s = filterAllocWithSource(&dctDecodeClass, sizeof(DctFilterState), source);
    DctFilterState* st = dctState(s);
    st->stream = s;
    // The parameter dictionary is attached to the filter next to the source, in the second place,
    // so the count becomes 2.
    st->filter.attached[1] = dict;
    st->filter.attachedCount = 2;
    s->flags |= kStreamReadable;
    st->idle = 1;
    // Zero would count as a byte to deliver, so "none" has to be set explicitly.
    st->heldByte = -1;
    ErrorFrame frame;
    // A bad parameter is caught here so that the stream already allocated can be given up through
    // filterAbort with the error's code. The image data is not touched yet: startInput reads its
    // first byte in the first fill.
    if (frame.protect([&] { dctParamsCommon(st, dict); }))
        filterAbort(frame.code(), s, nullptr);
    filterCreate(s, 2, dict);
}
