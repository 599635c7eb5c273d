// Run-list conversions: a run list painted into a bitmap, the union of two
// run lists with an offset, and a bitmap turned into a run list.
#include <cstring>
#include <vector>

#include "interp/scalers/t1Raster.h"

namespace {

// Pixels from bit i to the end of the word, bit 0 being the leftmost: startMask(5) is 0x07FFFFFF.
// i must stay within 0 to 31.
std::uint32_t startMask(int i) { return 0xFFFFFFFFu >> i; }
// Pixels to the left of bit i, i itself excluded because run ends are exclusive: endMask(8) is
// 0xFF000000 and endMask(0) is empty.
std::uint32_t endMask(int i) { return i == 0 ? 0 : ~(0xFFFFFFFFu >> i); }

// needed is in bytes, not units, and the client is asked only for the shortfall. Capacity is
// checked again afterwards, so a callback that reports success but adds too little still counts as
// a failure. The upper limit keeps the shortfall within the callback's signed 32-bit argument.
bool growTo(GlyphRuns* runs, std::uint64_t needed, const T1RasterClient* client)
{
    if (needed > 0x7FFFFFFF)
        return false;
    if (runs->capacity >= needed)
        return true;
    if (!client || !client->growRuns)
        return false;
    return client->growRuns(std::int32_t(needed - runs->capacity), runs, 0, client->clientData) != 0 &&
           runs->capacity >= needed;
}

void orWord(std::uint8_t* at, std::uint32_t bits)
{
    // Big-endian words: the first byte holds the leftmost pixels.
    for (int b = 0; b < 4; ++b)
        at[b] |= std::uint8_t(bits >> (24 - 8 * b));
}

bool emptyRuns(const GlyphRuns* r) { return r->x0 == r->x1 || r->y0 == r->y1; }

// The rows of a run list as positions in its data (-1 past its length).
struct RowReader {
    const GlyphRuns* runs;
    std::int32_t at = 0;
    std::int32_t row;
    explicit RowReader(const GlyphRuns* r) : runs(r), row(r->y0) {}
    // The runs of the current row (count, pairs), then on to the next.
    bool take(const std::int16_t** pairs, int* count)
    {
        // A truncated list or a negative count stops the reader before it moves, so later calls
        // fail too. A row takes 1 + 2n units: a count of 2 is followed by two start and end pairs,
        // five units in all.
        if (at >= runs->length)
            return false;
        int n = runs->data[at];
        if (n < 0 || at + 1 + 2 * n > runs->length)
            return false;
        *pairs = runs->data + at + 1;
        *count = n;
        at += 1 + 2 * n;
        ++row;
        return true;
    }
};

} // namespace

int type1RunsToBitmap(const GlyphRuns* runs, T1Bitmap* bitmap, const T1RasterClient* client)
{
    // Zero bytesPerRow marks a bitmap without a format: it takes the runs' box, with rows padded
    // to whole 32-bit words, so 33 pixels need 8 bytes. A bitmap that comes with a format keeps
    // its origin and contents, and the runs are ORed over them.
    if (bitmap->bytesPerRow == 0) {
        bitmap->width = runs->x1 - runs->x0;
        bitmap->rows = runs->y1 - runs->y0;
        bitmap->bytesPerRow = std::uint32_t(((bitmap->width + 31) & ~31) / 8);
        bitmap->reserved[0] = bitmap->reserved[1] = 0;
        // The origin is the offset from glyph to bitmap coordinates: with x0 = -3 it is 3, and a
        // run starting at -3 lands in column 0.
        bitmap->originX = -runs->x0;
        bitmap->originY = -runs->y0;
        std::uint64_t needed = std::uint64_t(bitmap->rows) * bitmap->bytesPerRow;
        if (bitmap->size < needed) {
            if (!client || !client->getBitmap || needed > 0xFFFFFFFFu ||
                !client->getBitmap(std::uint32_t(needed), bitmap, client->clientData) || bitmap->size < needed)
                return kRasterNoBitmap;
        }
        if (!bitmap->keepContents && needed)
            std::memset(bitmap->buffer, 0, std::size_t(needed));
    }
    if (bitmap->rows == 0 || runs->length == 0)
        return kRasterOk;
    bool clipped = false;
    std::int32_t ox = bitmap->originX, oy = bitmap->originY;
    RowReader reader(runs);
    const std::int16_t* pairs;
    int count;
    for (std::int32_t y = runs->y0; y < runs->y1 && reader.take(&pairs, &count); ++y) {
        std::int32_t j = y + oy;
        if (j < 0) {
            if (count)
                clipped = true;
            continue;
        }
        if (j >= bitmap->rows) {
            clipped = true;
            break;
        }
        std::uint8_t* row = bitmap->buffer + std::size_t(j) * bitmap->bytesPerRow;
        for (int k = 0; k < count; ++k) {
            std::int32_t s = pairs[2 * k] + ox, e = pairs[2 * k + 1] + ox;
            if (s < 0) {
                s = 0;
                clipped = true;
            }
            if (e > bitmap->width) {
                e = bitmap->width;
                clipped = true;
            }
            if (s >= e)
                continue;
            // A run from 5 to 40 has ws = 0 and we = 1: word 0 takes bits 5 to 31 and word 1 its
            // first 8. Inside a single word the two masks are intersected.
            std::int32_t ws = s / 32, we = e / 32;
            if (ws == we) {
                orWord(row + 4 * ws, startMask(s & 31) & endMask(e & 31));
                continue;
            }
            orWord(row + 4 * ws, startMask(s & 31));
            for (std::int32_t w = ws + 1; w < we; ++w)
                orWord(row + 4 * w, 0xFFFFFFFFu);
            // An end on a word boundary leaves nothing for word we. For a run reaching the right
            // edge of a 64-pixel row, we is 2, which may lie past the row and must not be touched.
            if (endMask(e & 31))
                orWord(row + 4 * we, endMask(e & 31));
        }
    }
    return clipped ? kRasterClipped : kRasterOk;
}

// Unites first with second moved by (dx, dy), walking both lists row by row. The rows are gathered
// in a local vector and copied to out at the end, while the empty-list cases write straight into
// out; hence out may not share data with either input.
int glyphRunsMerge(const GlyphRuns* first, const GlyphRuns* second, std::int32_t dx, std::int32_t dy, GlyphRuns* out,
                   const T1RasterClient* client)
{
    if (out->data && (out->data == first->data || out->data == second->data))
        return kRasterBadBand;
    out->flags = 0;
    auto copyMoved = [&](const GlyphRuns* from, std::int32_t mx, std::int32_t my) {
        if (from->x0 + mx < -32768 || from->x1 + mx > 32767 || from->y0 + my < -32768 || from->y1 + my > 32767)
            return kRasterTooLarge;
        if (!growTo(out, 2 * std::uint64_t(from->length), client))
            return kRasterRunsFull;
        out->x0 = std::int16_t(from->x0 + mx);
        out->x1 = std::int16_t(from->x1 + mx);
        out->y0 = std::int16_t(from->y0 + my);
        out->y1 = std::int16_t(from->y1 + my);
        RowReader reader(from);
        const std::int16_t* pairs;
        int count;
        std::int32_t at = 0;
        while (reader.take(&pairs, &count)) {
            out->data[at++] = std::int16_t(count);
            for (int k = 0; k < 2 * count; ++k)
                out->data[at++] = std::int16_t(pairs[k] + mx);
        }
        out->length = std::int16_t(at);
        return kRasterOk;
    };
    if (emptyRuns(second))
        return copyMoved(first, 0, 0);
    if (emptyRuns(first))
        return copyMoved(second, dx, dy);
    std::int32_t x0 = first->x0 < second->x0 + dx ? first->x0 : second->x0 + dx;
    std::int32_t x1 = first->x1 > second->x1 + dx ? first->x1 : second->x1 + dx;
    std::int32_t y0 = first->y0 < second->y0 + dy ? first->y0 : second->y0 + dy;
    std::int32_t y1 = first->y1 > second->y1 + dy ? first->y1 : second->y1 + dy;
    if (x0 < -32768 || x1 > 32767 || y0 < -32768 || y1 > 32767 || x1 - x0 > 32767 || y1 - y0 > 32767)
        return kRasterTooLarge;
    // A list's length already includes one count per row, so disjoint lists need only the gap rows
    // added: two 4-row lists 6 rows apart span 14 rows and add 6. Where their rows overlap, the
    // result falls below the two lengths together and the larger bound replaces it.
    std::int64_t rows = std::int64_t(y1) - y0;
    std::int64_t neededUnits = std::int64_t(first->length) + second->length + rows - (first->y1 - first->y0) -
                               (second->y1 - second->y0);
    // Rows in both lists merge their runs: at most the two lists' units.
    if (neededUnits < std::int64_t(first->length) + second->length)
        neededUnits = std::int64_t(first->length) + second->length + rows;
    if (!growTo(out, 2 * std::uint64_t(neededUnits), client))
        return kRasterRunsFull;
    RowReader a(first), b(second);
    std::vector<std::int16_t> data;
    data.reserve(std::size_t(neededUnits));
    for (std::int32_t y = y0; y < y1; ++y) {
        const std::int16_t *pa = nullptr, *pb = nullptr;
        int na = 0, nb = 0;
        // Each reader advances only on rows inside its own box, which keeps it in step with y. A
        // row its data cannot supply counts as empty.
        if (y >= first->y0 && y < first->y1 && !a.take(&pa, &na))
            na = 0;
        if (y >= second->y0 + dy && y < second->y1 + dy && !b.take(&pb, &nb))
            nb = 0;
        std::size_t countAt = data.size();
        data.push_back(0);
        int written = 0;
        int i = 0, j = 0;
        while (i < na || j < nb) {
            std::int32_t s, e;
            bool fromA = j >= nb || (i < na && pa[2 * i] <= pb[2 * j] + dx);
            if (fromA) {
                s = pa[2 * i];
                e = pa[2 * i + 1];
                ++i;
            } else {
                s = pb[2 * j] + dx;
                e = pb[2 * j + 1] + dx;
                ++j;
            }
            // Takes in the runs of either list that start at or before e, extending e as it goes.
            // Touching runs join too: 2 to 5 and 5 to 9 become 2 to 9. This relies on both lists
            // being sorted by start.
            for (;;) {
                if (i < na && pa[2 * i] <= e) {
                    e = pa[2 * i + 1] > e ? pa[2 * i + 1] : e;
                    ++i;
                } else if (j < nb && pb[2 * j] + dx <= e) {
                    e = pb[2 * j + 1] + dx > e ? pb[2 * j + 1] + dx : e;
                    ++j;
                } else {
                    break;
                }
            }
            data.push_back(std::int16_t(s));
            data.push_back(std::int16_t(e));
            ++written;
        }
        data[countAt] = std::int16_t(written);
    }
    if (data.size() >= std::size_t(kRunsMaxUnits))
        return kRasterTooLarge;
    if (data.size() * 2 > out->capacity)
        return kRasterRunsFull;
    std::memcpy(out->data, data.data(), data.size() * 2);
    out->x0 = std::int16_t(x0);
    out->x1 = std::int16_t(x1);
    out->y0 = std::int16_t(y0);
    out->y1 = std::int16_t(y1);
    out->length = std::int16_t(data.size());
    return kRasterOk;
}

int glyphBitmapToRuns(const T1Bitmap* bitmap, GlyphRuns* runs, const T1RasterClient* client)
{
    runs->x0 = std::int16_t(-bitmap->originX);
    runs->y0 = std::int16_t(-bitmap->originY);
    runs->x1 = std::int16_t(bitmap->width - bitmap->originX);
    runs->y1 = std::int16_t(bitmap->rows - bitmap->originY);
    runs->flags = 0;
    std::uint32_t wordsPerRow = std::uint32_t(bitmap->width + 31) / 32;
    std::uint32_t stride = bitmap->bytesPerRow ? bitmap->bytesPerRow : wordsPerRow * 4;
    std::vector<std::int16_t> ends;
    // Each pass converts the bitmap again from row 0, so growing the buffer need not preserve
    // earlier output. The length is set only by a pass that fits.
    for (;;) {
        // Capacity is in bytes and available in 16-bit units, capped because the length is stored
        // as a signed 16-bit value.
        std::uint32_t available = runs->capacity / 2;
        if (available > 32767)
            available = 32767;
        std::uint32_t written = 0;
        std::int32_t row = 0;
        bool fits = true;
        for (; row < bitmap->rows; ++row) {
            const std::uint8_t* p = bitmap->buffer + std::size_t(row) * stride;
            ends.clear();
            bool set = false;
            for (std::int32_t c = 0; c < bitmap->width; ++c) {
                bool bit = (p[c >> 3] >> (7 - (c & 7))) & 1;
                // Only changes of colour are kept, so starts and ends alternate: pixels 0110 with
                // x0 = 0 give 1 and 3. A run still open at the right edge is closed after the
                // loop, which keeps the number of ends even.
                if (bit != set) {
                    ends.push_back(std::int16_t(runs->x0 + c));
                    set = bit;
                }
            }
            if (set)
                ends.push_back(std::int16_t(runs->x0 + bitmap->width));
            if (written + 1 + ends.size() > available) {
                fits = false;
                break;
            }
            runs->data[written++] = std::int16_t(ends.size() / 2);
            for (std::int16_t e : ends)
                runs->data[written++] = e;
        }
        if (fits) {
            runs->length = std::int16_t(written);
            return kRasterOk;
        }
        // Room estimated from the rows done, at least for the row that did
        // not fit.
        std::uint64_t needed = row == 0 ? std::uint64_t(ends.size() + 1) * std::uint64_t(bitmap->rows) * 2
                                        : std::uint64_t((written + std::uint32_t(row)) / std::uint32_t(row)) *
                                              std::uint64_t(bitmap->rows) * 2;
        // The estimate is the average per finished row, rounded up past the whole number: 100
        // units in 30 of 50 rows give 130 / 30 = 4 units a row, or 400 bytes. This minimum covers
        // a failing row much denser than the average.
        std::uint64_t least = std::uint64_t(written + 1 + ends.size()) * 2;
        if (needed < least)
            needed = least;
        if (needed <= runs->capacity)
            needed = runs->capacity + 2 * (1 + ends.size());
        // At the cap more memory cannot help, so the retries end here.
        if (available == 32767 && written + 1 + ends.size() > 32767)
            return kRasterRunsFull;
        if (!growTo(runs, needed, client))
            return kRasterRunsFull;
    }
}
