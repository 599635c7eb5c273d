#include "interp/device/runStream.h"

#include <cstring>

namespace {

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
    std::uint8_t bytes[256];
    std::int32_t k = 0;
    std::int32_t at = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        std::int32_t gap = t[i] - at;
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
    for (std::int32_t x = 0; x <= width; ++x) {
        bool bit = x < width && ((row[x >> 5] >> (31 - (x & 31))) & 1u);
        if (bit == on)
            continue;
        if (n + 1 >= limit)
            return -limit;
        out[n++] = std::uint16_t(xBase + x);
        on = bit;
    }
    return n;
}

std::int32_t runStreamFromBitmap(const std::uint32_t* bitmap, std::int32_t rows, std::int32_t width,
                                 std::uint8_t* out, std::int32_t capacity)
{
    if (width < 0 || width > kRunStreamMaxWidth || rows < 0 || rows > 0xFFFF)
        return -1;
    std::int32_t tableBytes = 2 * (rows / 16 + 1);
    Writer w{out, capacity, 4 + tableBytes};
    if (capacity < w.pos + 1)
        return -1;
    put16(out, std::uint32_t(rows));
    put16(out + 2, std::uint32_t(width));
    std::int32_t opPos = w.pos++;
    std::uint32_t opByte = 0;
    std::int32_t inByte = 0;
    std::uint16_t prev[kRunStreamMaxTransitions + 1];
    std::uint16_t cur[kRunStreamMaxTransitions + 1];
    std::int32_t prevCount = -1;
    std::int32_t words = (width + 31) / 32;
    for (std::int32_t j = 0; j < rows; ++j) {
        if (inByte == 4) {
            out[opPos] = std::uint8_t(opByte);
            opPos = w.pos;
            if (!w.put(0))
                return -1;
            opByte = 0;
            inByte = 0;
        }
        std::int32_t n = rowTransitions(cur, bitmap + std::int64_t(j) * words, width, kRunStreamMaxTransitions + 1, 0);
        if (n < 0)
            return -1;
        std::uint32_t opcode = 3;
        if (j % 16 == 0) {
            std::int32_t entry = 4 + 2 * (j / 16);
            put16(out + entry, std::uint32_t(opPos - entry));
        } else if (prevCount == n && n <= 16) {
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
                for (std::int32_t k = 0; k < per && i + k < n; ++k)
                    byte |= std::uint32_t(cur[i + k] - prev[i + k] + bias) << (8 - bits * (k + 1));
                if (!w.put(byte))
                    return -1;
            }
        } else if (opcode == 3 && !writeExplicit(&w, cur, n)) {
            return -1;
        }
        opByte = (opcode << 6) | (opByte >> 2);
        inByte += 1;
        std::memcpy(prev, cur, sizeof(std::uint16_t) * std::size_t(n));
        prevCount = n;
    }
    if (inByte > 0)
        opByte >>= 2 * (4 - inByte);
    out[opPos] = std::uint8_t(opByte);
    return w.pos;
}

bool runStreamBegin(RunStreamDecoder* d, const std::uint8_t* stream, std::int32_t size, std::int32_t firstRow)
{
    std::memset(d, 0, sizeof *d);
    d->broken = true;
    if (size < 4)
        return false;
    std::int32_t rows = std::int32_t(get16(stream));
    std::int32_t width = std::int32_t(get16(stream + 2));
    if (width > kRunStreamMaxWidth || size < 4 + 2 * (rows / 16 + 1) || firstRow < 0 || firstRow >= rows)
        return false;
    std::int32_t group = firstRow / 16;
    std::int32_t entry = 4 + 2 * group;
    std::int32_t start = entry + std::int32_t(get16(stream + entry));
    if (start >= size)
        return false;
    d->stream = stream;
    d->pos = stream + start;
    d->end = stream + size;
    d->width = width;
    d->rowsLeft = rows - 16 * group;
    d->transitions[0] = std::uint16_t(width);
    d->broken = false;
    for (std::int32_t i = 0; i < firstRow % 16; ++i)
        if (!runStreamNextRuns(d, nullptr))
            return false;
    return true;
}

namespace {

bool decodeRow(RunStreamDecoder* d)
{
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
    t[d->count] = std::uint16_t(d->width);
    return true;
}

} // namespace

const std::uint32_t* runStreamNext(RunStreamDecoder* d)
{
    if (!decodeRow(d))
        return nullptr;
    std::int32_t words = (d->width + 31) / 32;
    std::memset(d->row, 0, sizeof(std::uint32_t) * std::size_t(words));
    for (std::int32_t i = 0; i < d->count; i += 2)
        for (std::int32_t x = d->transitions[i]; x < d->transitions[i + 1]; ++x)
            d->row[x >> 5] |= 0x80000000u >> (x & 31);
    return d->row;
}

const std::uint16_t* runStreamNextRuns(RunStreamDecoder* d, std::int32_t* count)
{
    if (!decodeRow(d))
        return nullptr;
    if (count)
        *count = d->count;
    return d->transitions;
}
