/*
 * Converts one-bit masks between bitmap rows, a compact run stream and run tables. All forms meet
 * in a transition list: the x positions where a row's pixels switch on or off, in on/off pairs.
 * The encoder writes each row as a difference from the row above or explicitly, and a table of
 * group offsets lets decoding start near any row. A decoder must be begun before rows are asked of
 * it, and it carries the previous row's list from call to call. Masks are also cut into run-table
 * regions for a callback, or read row by row for marking.
 */
#include "interp/device/markCache.h"
#include "interp/device/runStream.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/markOps.h"
#include "interp/device/rasterWords.h"
#include "interp/device/region.h"

namespace {

// Goes through memcpy because stream fields may lie at odd addresses; the value is stored in the
// machine's own byte order, which get16 expects.
void put16(std::uint8_t* p, std::uint32_t v)
{
    std::uint16_t w = std::uint16_t(v);
    std::memcpy(p, &w, 2);
}

std::uint32_t get16(const std::uint8_t* p)
{
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    return w;
}

struct Writer {
    std::uint8_t* out;
    std::int32_t capacity;
    std::int32_t pos;
    bool put(std::uint32_t byte)
    {
        // A full buffer refuses the byte and leaves pos unchanged, so the encoder can give up
        // without writing past capacity.
        if (pos >= capacity)
            return false;
        out[pos++] = std::uint8_t(byte);
        return true;
    }
};

// The explicit form of a row: a count byte, then the gaps between
// transitions (255 only advances).  False when it does not fit.
bool writeExplicit(Writer* w, const std::uint16_t* t, std::int32_t n)
{
    // The count is stored in one byte, so at most 255 gap bytes are allowed. They are collected
    // here first because the count goes out ahead of them.
    std::uint8_t bytes[256];
    std::int32_t k = 0;
    std::int32_t at = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t gap = t[i] - at;
        // A gap of exactly 255 must become 255, 0, since the decoder emits no transition for a
        // 255. Transitions 10 and 300 give the bytes 10, 255, 35.
        while (gap >= 255) {
            if (k >= 255)
                return false;
            bytes[k++] = 255;
            gap -= 255;
        }
        if (k >= 255)
            return false;
        bytes[k++] = std::uint8_t(gap);
        at = t[i];
    }
    if (!w->put(std::uint32_t(k)))
        return false;
    for (std::int32_t i = 0; i < k; ++i)
        if (!w->put(bytes[i]))
            return false;
    return true;
}

} // namespace

std::int32_t rowTransitions(std::uint16_t* out, const std::uint32_t* row, std::int32_t width, std::int32_t limit,
                            std::int32_t xBase)
{
    std::int32_t n = 0;
    bool on = false;
    // The loop runs one step past the last pixel, where the bit counts as off, so a run touching
    // the right edge is closed and the count is even. Pixels 2 to 4 set in a width of 8 give 2, 5.
    for (std::int32_t x = 0; x <= width; ++x) {
        bool bit = x < width && ((rasterLoad(row + (x >> 5)) >> (31 - (x & 31))) & 1u);
        if (bit == on)
            continue;
        // At most limit - 1 transitions are stored; one more answers -limit, which callers see as
        // a negative count.
        if (n + 1 >= limit)
            return -limit;
        out[n++] = std::uint16_t(xBase + x);
        on = bit;
    }
    return n;
}

namespace {

// The encoder over a source of rows: rowOf(j, out, limit) writes row j's
// transitions and answers their count (negative: too many).
template <typename RowOf>
std::int32_t runStreamEncode(RowOf rowOf, std::int32_t rows, std::int32_t width, std::uint8_t* out,
                             std::int32_t capacity)
{
    if (width < 0 || width > kRunStreamMaxWidth || rows < 0 || rows > 0xFFFF)
        return -1;
    // One 16-bit offset for each group of 16 rows follows the 4-byte header: 40 rows take 3
    // entries, so the first opcode byte is at offset 10.
    std::int32_t tableBytes = 2 * (rows / 16 + 1);
    Writer w{out, capacity, 4 + tableBytes};
    if (capacity < w.pos + 1)
        return -1;
    put16(out, std::uint32_t(rows));
    put16(out + 2, std::uint32_t(width));
    // The opcode byte precedes the data of the four rows it describes, so its place is reserved
    // now and filled once their opcodes are known.
    std::int32_t opPos = w.pos++;
    std::uint32_t opByte = 0;
    std::int32_t inByte = 0;
    std::uint16_t prev[kRunStreamMaxTransitions + 1];
    std::uint16_t cur[kRunStreamMaxTransitions + 1];
    std::int32_t prevCount = -1;
    for (std::int32_t j = 0; j < rows; ++j) {
        if (inByte == 4) {
            out[opPos] = std::uint8_t(opByte);
            opPos = w.pos;
            if (!w.put(0))
                return -1;
            opByte = 0;
            inByte = 0;
        }
        std::int32_t n = rowOf(j, cur, kRunStreamMaxTransitions + 1);
        if (n < 0)
            return -1;
        std::uint32_t opcode = 3;
        // The first row of a group stays explicit, as a decoder starting there has no previous
        // row. Since 16 is a multiple of 4, the row also begins a fresh opcode byte, whose
        // distance from the table entry itself is what gets stored.
        if (j % 16 == 0) {
            std::int32_t entry = 4 + 2 * (j / 16);
            put16(out + entry, std::uint32_t(opPos - entry));
        } else if (prevCount == n && n <= 16) {
            // Both bounds start at 0, so they span zero and every difference. The smallest form
            // that holds them is chosen: 0 repeats the row, 1 uses 2 bits for -2 to 1, 2 uses 4
            // bits for -8 to 7; otherwise the row stays explicit.
            std::int32_t lo = 0, hi = 0;
            for (std::int32_t i = 0; i < n; ++i) {
                std::int32_t dlt = cur[i] - prev[i];
                lo = dlt < lo ? dlt : lo;
                hi = dlt > hi ? dlt : hi;
            }
            if (lo == 0 && hi == 0)
                opcode = 0;
            else if (lo >= -2 && hi <= 1)
                opcode = 1;
            else if (lo >= -8 && hi <= 7)
                opcode = 2;
        }
        if (opcode == 1 || opcode == 2) {
            std::int32_t per = opcode == 1 ? 4 : 2;
            std::int32_t bits = opcode == 1 ? 2 : 4;
            std::int32_t bias = opcode == 1 ? 2 : 8;
            for (std::int32_t i = 0; i < n; i += per) {
                std::uint32_t byte = 0;
                // Adding the bias makes each difference non-negative, and the first one takes the
                // top bits. With opcode 1, differences -1, 0, 1 become 1, 2, 3 and pack to 0x6C.
                for (std::int32_t k = 0; k < per && i + k < n; ++k)
                    byte |= std::uint32_t(cur[i + k] - prev[i + k] + bias) << (8 - bits * (k + 1));
                if (!w.put(byte))
                    return -1;
            }
        } else if (opcode == 3 && !writeExplicit(&w, cur, n)) {
            return -1;
        }
        // Opcodes enter at the top and move down, so after four rows the first one sits in the
        // lowest two bits, where the decoder looks first.
        opByte = (opcode << 6) | (opByte >> 2);
        inByte += 1;
        std::memcpy(prev, cur, sizeof(std::uint16_t) * std::size_t(n));
        prevCount = n;
    }
    // A last byte with fewer than four rows still has to be moved down: opcodes 3 then 0 leave
    // 0x30, and a shift by 4 makes it 0x03.
    if (inByte > 0)
        opByte >>= 2 * (4 - inByte);
    out[opPos] = std::uint8_t(opByte);
    return w.pos;
}

} // namespace

std::int32_t runStreamFromBitmap(const std::uint32_t* bitmap, std::int32_t rows, std::int32_t width,
                                 std::uint8_t* out, std::int32_t capacity)
{
    std::int32_t words = (width + 31) / 32;
    auto rowOf = [&](std::int32_t j, std::uint16_t* cur, std::int32_t limit) {
        return rowTransitions(cur, bitmap + std::int64_t(j) * words, width, limit, 0);
    };
    return runStreamEncode(rowOf, rows, width, out, capacity);
}

std::int32_t runStreamFromRunTable(const RunTable* table, std::int32_t rows, std::int32_t width, std::uint8_t* out,
                                   std::int32_t capacity)
{
    auto rowOf = [&](std::int32_t j, std::uint16_t* cur, std::int32_t limit) -> std::int32_t {
        // Rows above or below the table's box hold no runs and are encoded as empty.
        if (j < table->box.y0 || j >= table->box.y1)
            return 0;
        const std::int16_t* row = runTableRow(table, j);
        std::int32_t pairs = row[0];
        // Refuses a row as rowTransitions does, with a negative count, which makes the whole
        // encoding fail.
        if (2 * pairs >= limit)
            return -limit;
        for (std::int32_t i = 0; i < 2 * pairs; ++i) {
            std::int32_t x = row[1 + i];
            if (x < 0 || x > width)
                return -limit;
            cur[i] = std::uint16_t(x);
        }
        return 2 * pairs;
    };
    return runStreamEncode(rowOf, rows, width, out, capacity);
}

bool runStreamBegin(RunStreamDecoder* d, const std::uint8_t* stream, std::int32_t size, std::int32_t firstRow)
{
    std::memset(d, 0, sizeof *d);
    // The decoder stays marked broken until the header and start offset have been checked, so
    // after a failed begin it yields no rows.
    d->broken = true;
    if (size < 4)
        return false;
    std::int32_t rows = std::int32_t(get16(stream));
    std::int32_t width = std::int32_t(get16(stream + 2));
    if (width > kRunStreamMaxWidth || size < 4 + 2 * (rows / 16 + 1) || firstRow < 0 || firstRow >= rows)
        return false;
    // For first row 37 the group is 2 and its entry lies at offset 8; decoding starts at row 32
    // and 5 rows are skipped.
    std::int32_t group = firstRow / 16;
    std::int32_t entry = 4 + 2 * group;
    std::int32_t start = entry + std::int32_t(get16(stream + entry));
    if (start >= size)
        return false;
    d->stream = stream;
    d->pos = stream + start;
    d->end = stream + size;
    d->width = width;
    // Counted from the group's start rather than from firstRow, because each skipped row also
    // takes one off.
    d->rowsLeft = rows - 16 * group;
    d->transitions[0] = std::uint16_t(width);
    d->broken = false;
    // Rows inside a group may be differences from the row before, so they have to be decoded in
    // turn to build up the list.
    for (std::int32_t i = 0; i < firstRow % 16; ++i)
        if (!runStreamNextRuns(d, nullptr))
            return false;
    return true;
}

namespace {

bool decodeRow(RunStreamDecoder* d)
{
    // Running past the last row fails without marking the stream broken.
    if (d->broken || --d->rowsLeft < 0)
        return false;
    if (d->opcodesLeft == 0) {
        if (d->pos >= d->end)
            return d->broken = true, false;
        d->opcodes = *d->pos++;
        d->opcodesLeft = 4;
    } else {
        d->opcodes >>= 2;
    }
    d->opcodesLeft -= 1;
    std::uint32_t opcode = d->opcodes & 3u;
    // The list still holds the previous row: opcode 0 leaves it as it is, and opcodes 1 and 2
    // adjust it in place with the count unchanged.
    std::uint16_t* t = d->transitions;
    if (opcode == 1 || opcode == 2) {
        std::int32_t per = opcode == 1 ? 4 : 2;
        std::int32_t bits = opcode == 1 ? 2 : 4;
        std::int32_t bias = opcode == 1 ? 2 : 8;
        for (std::int32_t i = 0; i < d->count; i += per) {
            if (d->pos >= d->end)
                return d->broken = true, false;
            std::uint32_t byte = *d->pos++;
            for (std::int32_t k = 0; k < per && i + k < d->count; ++k) {
                std::int32_t dlt = std::int32_t((byte >> (8 - bits * (k + 1))) & ((1u << bits) - 1u)) - bias;
                t[i + k] = std::uint16_t(t[i + k] + dlt);
            }
        }
    } else if (opcode == 3) {
        if (d->pos >= d->end)
            return d->broken = true, false;
        std::int32_t k = *d->pos++;
        if (d->end - d->pos < k)
            return d->broken = true, false;
        // At most 255 bytes of at most 255 each are added, so the position reaches 65025 at most
        // and fits 16 bits.
        std::int32_t at = 0, n = 0;
        for (std::int32_t i = 0; i < k; ++i) {
            std::uint32_t b = *d->pos++;
            at += std::int32_t(b);
            if (b == 255)
                continue;
            if (n >= kRunStreamMaxTransitions)
                return d->broken = true, false;
            t[n++] = std::uint16_t(at);
        }
        d->count = n;
    }
    // Every list must be even, ordered and inside the mask.
    if (d->count % 2 != 0)
        return d->broken = true, false;
    for (std::int32_t i = 0; i < d->count; ++i)
        if (t[i] > d->width || (i > 0 && t[i] < t[i - 1]))
            return d->broken = true, false;
    // The width after the last transition ends the list, so a reader of the runs meets a stop
    // value even in an empty row.
    t[d->count] = std::uint16_t(d->width);
    return true;
}

} // namespace

const std::uint32_t* runStreamNext(RunStreamDecoder* d)
{
    if (!decodeRow(d))
        return nullptr;
    std::int32_t words = (d->width + 31) / 32;
    // The row lives in the decoder and is overwritten by the next call. decodeRow has limited the
    // transitions to the width, so the bits set below stay within these words.
    std::memset(d->row, 0, sizeof(std::uint32_t) * std::size_t(words));
    for (std::int32_t i = 0; i < d->count; i += 2)
        for (std::int32_t x = d->transitions[i]; x < d->transitions[i + 1]; ++x)
            d->row[x >> 5] |= rasterOrder(0x80000000u >> (x & 31));
    return d->row;
}

const std::uint16_t* runStreamNextRuns(RunStreamDecoder* d, std::int32_t* count)
{
    if (!decodeRow(d))
        return nullptr;
    // The count may be null, as when runStreamBegin skips rows; the list itself belongs to the
    // decoder and changes with the next row.
    if (count)
        *count = d->count;
    return d->transitions;
}

// ---- Masks as run tables ----

std::int32_t maskRowsToRunTable(MaskRowSource* src, std::int32_t width, std::int32_t rows, RunTable* table,
                                std::int32_t capacity, std::int32_t xBase)
{
    // Takes rows until the count is reached, the table is full or the source fails, and answers
    // how many were stored. The source is left at the first row not taken, so a further call
    // continues there.
    std::int16_t* out = table->data;
    std::int32_t used = 0, done = 0;
    std::int32_t x0 = 0x7FFF, x1 = -0x8000;
    std::uint16_t transitions[kRunStreamMaxWidth + 2];
    std::uint16_t* t = transitions;
    // A row has at most width + 1 transitions; the stack array covers widths up to the stream
    // limit, and wider masks need the heap.
    if (width + 2 > kRunStreamMaxWidth + 2)
        t = static_cast<std::uint16_t*>(memAlloc(std::uint32_t(width + 2) * 2));
    for (; done < rows; ++done) {
        const std::uint32_t* row;
        if (src->decoder) {
            // Peek costs a row: decode into the decoder, keep it until it fits.
            row = src->decoder->rowsLeft >= 0 ? src->decoder->row : nullptr;
        } else {
            row = src->rows;
        }
        if (!row || !t)
            break;
        std::int32_t n = rowTransitions(t, row, width, width + 2, xBase);
        if (n < 0)
            n = -n;
        // A row is stored whole or not at all. If even the first does not fit, the negative answer
        // gives the entries it needs: 4 transitions need 5, answered as -5.
        if (used + 1 + n > capacity) {
            if (done == 0) {
                table->length = 0;
                if (t != transitions)
                    memFree(t);
                return -(1 + n);
            }
            break;
        }
        // Each row is its number of pairs followed by their x positions, so transitions 2, 5 are
        // stored as 1, 2, 5.
        out[used++] = std::int16_t(n / 2);
        for (std::int32_t i = 0; i < n; ++i)
            out[used++] = std::int16_t(t[i]);
        if (n) {
            // Columns left of 0 come back as 16-bit two's complement.
            x0 = std::min<std::int32_t>(x0, std::int16_t(t[0]));
            x1 = std::max<std::int32_t>(x1, std::int16_t(t[n - 1]));
        }
        if (src->decoder) {
            // The decoder moves on only if another row is wanted. When that fails, the negative
            // rowsLeft makes the next pass stop, keeping the rows already stored.
            if (done + 1 < rows && !runStreamNext(src->decoder))
                src->decoder->rowsLeft = -1;
        } else {
            src->rows += src->words;
        }
    }
    if (t && t != transitions)
        memFree(t);
    table->length = std::int16_t(used);
    // The starting values are still crossed when every row was empty; the box then becomes zero
    // columns wide at xBase.
    if (x0 > x1)
        x0 = x1 = std::int16_t(xBase);
    table->box.x0 = std::int16_t(x0);
    table->box.x1 = std::int16_t(x1);
    return done;
}

// Hands the mask to the procedure in bands of as many rows as the buffer holds, so it may be
// called several times. The region and its table are reused storage, valid only during the call.
void maskToRunRegions(const MaskBitmap* mask, const std::int32_t position[2], const std::int32_t offset[2],
                      void* argument, RunRegionProc procedure)
{
    std::int32_t width = mask->width, height = mask->height;
    if (width == 0 || height == 0)
        return;
    std::int32_t x = position[0] + offset[0], y = position[1] + offset[1];
    // Run tables hold 16-bit coordinates. A mask reaching beyond 16000 either way is built at 0,
    // 0, and the region's origin carries its position instead.
    bool far = x < -16000 || x + width > 16000 || y < -16000 || y + height > 16000;
    std::int32_t bx = far ? 0 : x, by = far ? 0 : y;

    MaskRowSource src{};
    RunStreamDecoder decoder;
    const std::uint32_t* data = mask->data;
    if (mask->kind & kMaskMarkCache) {
        if (data[0] == kMarkCachePlainRows) {
            data += 1;
        } else {
            const auto* stream = reinterpret_cast<const std::uint8_t*>(data + 1);
            // The first word counts its own 4 bytes, hence the subtraction. The first row is
            // decoded here because maskRowsToRunTable reads the decoder's current row before
            // advancing.
            if (data[0] < 4 || !runStreamBegin(&decoder, stream, std::int32_t(data[0] - 4), 0) ||
                !runStreamNext(&decoder))
                CantHappenForExport(kFatalRunStreamRows);
            src.decoder = &decoder;
        }
    }
    if (!src.decoder) {
        src.rows = data;
        src.words = (width + 31) / 32;
    }

    // The row buffer: as much as can be had, else a small one on the stack.
    std::int16_t small[50];
    std::int16_t* buffer = nullptr;
    std::int32_t capacity = 0;
    // The request is halved until the heap grants it: a mask 100 wide and 10 high asks for 535
    // bytes, then 267. A smaller buffer only means more calls of the procedure.
    for (std::uint32_t bytes = std::uint32_t((width + 7) * height) / 2; bytes >= 2 && !buffer; bytes /= 2)
        if ((buffer = static_cast<std::int16_t*>(memAlloc(bytes))))
            capacity = std::int32_t(bytes / 2);
    if (!buffer)
        buffer = small, capacity = 50;
    // The stack array must not reach memFree, so only a heap buffer is given back.
    auto release = [&] {
        if (buffer != small)
            memFree(buffer);
        buffer = nullptr;
    };

    for (std::int32_t row = 0; row < height;) {
        RunTable table{};
        table.data = buffer;
        std::int32_t n = maskRowsToRunTable(&src, width, height - row, &table, capacity, bx);
        if (n < 0) {
            // Not even one row fits: exactly what it needs.
            std::int32_t need = -n;
            release();
            buffer = static_cast<std::int16_t*>(memAlloc(std::uint32_t(need) * 2));
            capacity = need;
            if (!buffer) {
                if (need > 50)
                    raisePSError(kErrCodeLimitCheck);
                buffer = small, capacity = 50;
            }
            // The row index has not moved and the source still stands at this row, so the next
            // pass tries it again with the new buffer.
            continue;
        }
        if (n == 0) {
            // No row: a wide mask's transition list could not be had, or
            // the stream is broken.
            release();
            if (width > kRunStreamMaxWidth)
                raisePSError(kErrCodeLimitCheck);
            CantHappenForExport(kFatalRunStreamRows);
        }
        table.box.y0 = std::int16_t(by + row);
        table.box.y1 = std::int16_t(by + row + n);
        regionRecord region{};
        region.kind = kRegionRuns;
        region.box = table.box;
        region.originX = far ? x : 0;
        region.originY = far ? y : 0;
        region.count = 1;
        region.capacity = 1;
        region.items = &table;
        // An error raised by the procedure would skip the release at the end, so it is caught, the
        // buffer freed and the error raised again.
        ErrorFrame frame;
        if (frame.protect([&] { procedure(&region, argument); })) {
            release();
            frame.reraise();
        }
        row += n;
    }
    release();
}

// ---- Mask rows for marking ----

bool MaskRowReader::begin(const MaskBitmap* mask, std::int32_t firstRow)
{
    plain = nullptr;
    stream = false;
    words = (mask->width + 31) / 32;
    if (mask->width == 0 || firstRow < 0 || firstRow >= mask->height)
        return false;
    const std::uint32_t* data = mask->data;
    // Mark cache data starts with one word: either the plain-rows marker, with bitmap rows behind
    // it, or the byte size of a run stream including that word.
    if ((mask->kind & kMaskMarkCache) && data[0] != kMarkCachePlainRows) {
        if (data[0] < 4 || mask->width > kRunStreamMaxWidth)
            return false;
        stream = true;
        return runStreamBegin(&decoder, reinterpret_cast<const std::uint8_t*>(data + 1),
                              std::int32_t(data[0] - 4), firstRow);
    }
    if (mask->kind & kMaskMarkCache)
        data += 1;
    // Plain rows are whole words, so the first row is reached directly; a stream has to go through
    // its group table.
    plain = data + std::ptrdiff_t(firstRow) * words;
    return true;
}

// A stream answers null after its last row or on broken data. Plain rows are not counted, so the
// caller must stop at the mask's height.
const std::uint32_t* MaskRowReader::next()
{
    if (stream)
        return runStreamNext(&decoder);
    const std::uint32_t* row = plain;
    plain += words;
    return row;
}
