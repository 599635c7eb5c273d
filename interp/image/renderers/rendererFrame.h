// The frame every bilevel image renderer runs around its pixel loop: the
// device check, the resident gray screen, the lookup table rebuilt only
// when the image changed, the walk over trapezoids or a run table row by
// row, each device span mapped through the inverse image matrix and cut to
// the pixels whose sample positions lie inside the held samples, and the
// thresholded bits merged into the band's words.
#pragma once

#include <cstdint>

#include "interp/image/imageRender.h"

struct ScreenRecord;

// Edge masks by bit position n: first-word 0xFFFFFFFF >> n (n = 32 gives
// 0), last-word ~(0xFFFFFFFF >> n).
std::uint32_t frameFirstMask(std::int32_t n);
std::uint32_t frameLastMask(std::int32_t n);

// The gray screen of the context's set, made resident (an internal error
// when it cannot be).
ScreenRecord* frameGrayScreen(const ImageRenderContext* ctx);

// Whether samples need a lookup table: a gray transfer, inverted samples,
// a lookup procedure, a CIEBasedA source or a decode other than (0, 1).
bool frameLookupNeeded(const ImageOpRecord* op);

// The lookup-table cache (renderer, source id, kind 2): true, with the new
// key stored, when the tables must be built again.
bool lookupKeyTake(ImageRenderer self, const ImageOpRecord* op);

// A CIEBasedA source without a lookup procedure borrows ImageSampleToDevice
// for a table build (with the context as its argument); the return puts
// the record back as it was.
bool lookupProcBorrow(ImageRenderContext* ctx);
void lookupProcReturn(ImageRenderContext* ctx, bool borrowed);

// The byte of a lookup procedure's four that a gray table takes: the
// separation's on a separating page, else the gray byte.
std::int32_t lookupComponent(const ImageRenderContext* ctx);

// Rebuilds the table when the cache key (renderer, source id, 2) differs.
// `entries` is 2^bits for a table always built, 0 for id 1's rule (an
// identity table when no lookup is needed).
void frameLookupTable(ImageRenderer self, ImageRenderContext* ctx, std::uint8_t* table, std::uint32_t entries,
                      bool lookupNeeded);

// The gray screen and table of a bilevel gray member, the table of
// `tableSize` entries rebuilt on a cache miss as frameLookupTable does;
// its table is null where 8-bit samples are compared as they stand.
struct FrameGray {
    ScreenRecord* screen;
    const std::uint8_t* table;
};
FrameGray frameGraySetup(ImageRenderer self, ImageRenderContext* ctx, std::uint32_t entries, std::uint32_t tableSize);

// One span of a row after clipping: pixels [k, end) of device row y
// (raster coordinates) whose sample positions start at (U, V) in 16.16 and
// step by (A, B) per pixel.  Positions are 64-bit: a start past the 16.16
// range of a wide image keeps its column.
struct FrameSpan {
    std::int32_t y, k, end;
    std::int64_t U, V;
};

// The mapping of an item: how spans become sample positions.
struct FrameMapping {
    const ImageRenderContext* ctx;
    const float* m;           // the inverse matrix
    std::int32_t A, B;        // 16.16 steps per device pixel
    std::int32_t x0, x1, y0, y1; // held sample bounds
    bool ownOrigin;           // id 1: the origin rule of its own
    // Reference of the item.
    std::int32_t refX, refY;  // raster coordinates
    std::int32_t refU, refV;
    float px, py;             // id 1: the mapped origin
    std::int32_t firstRow;
};

// The span of each row of a trapezoid, asked for in row order (frame step
// 7): the first and last rows take their own x, rows between the running x
// of a varying edge.
struct TrapRows {
    const Trapezoid& t;
    std::int32_t rows;
    bool lv, rv;
    std::int64_t xl, xr;
    explicit TrapRows(const Trapezoid& trap)
        : t(trap), rows(trap.y1 - trap.y0), lv(trap.left.first != trap.left.last),
          rv(trap.right.first != trap.right.last), xl(trap.left.x), xr(trap.right.x)
    {
    }
    void span(std::int32_t r, std::int32_t* L, std::int32_t* R)
    {
        if (r == 0) {
            *L = t.left.first;
            *R = t.right.first;
        } else if (r == rows - 1) {
            *L = t.left.last;
            *R = t.right.last;
        } else {
            *L = lv ? std::int32_t(xl >> 16) : t.left.first;
            *R = rv ? std::int32_t(xr >> 16) : t.right.first;
            if (lv)
                xl += t.left.slope;
            if (rv)
                xr += t.right.slope;
        }
    }
};

// The reference of an item at raster pixel (x, y) (the bands' and
// device's origins applied), and the cut of a span to the pixels whose
// positions lie inside the held samples (false when none).
void frameItemReference(FrameMapping& m, std::int32_t x, std::int32_t y);
bool frameSpanClip(const FrameMapping& m, FrameSpan* s);

// Walks the items, calling span(FrameSpan) for every clipped span; band
// begin before and band end after; answers band end's result.
using FrameSpanProc = void (*)(void* arg, const FrameSpan& span, const FrameMapping& map);
std::int32_t frameWalk(std::int32_t count, const Trapezoid* traps, const RunTable* runs, ImageRenderContext* ctx,
                       bool ownOrigin, FrameSpanProc span, void* arg);

// Thresholds the values of a span's pixels (value(i) for pixel k + i) into
// the device row, one word at a time (a set bit where value < threshold;
// reversed, where value >= threshold).
template <bool Reversed = false, typename Value>
void frameSpanBits(const ImageRenderContext* ctx, ScreenRecord* screen, const FrameSpan& s, Value&& value);

// Implementation of the template.
std::uint32_t* frameRow(const ImageRenderContext* ctx, const FrameSpan& s);
std::uint8_t* frameThresholds(const ImageRenderContext* ctx, ScreenRecord* screen, const FrameSpan& s,
                              std::uint8_t** rowEnd);
std::uint8_t* frameThresholdsWrap(ScreenRecord* screen, std::uint8_t* t, std::uint8_t** rowEnd);
void frameWordMerge(std::uint32_t* word, std::uint32_t bits, std::uint32_t mask);

template <bool Reversed, typename Value>
void frameSpanBits(const ImageRenderContext* ctx, ScreenRecord* screen, const FrameSpan& s, Value&& value)
{
    std::uint32_t* row = frameRow(ctx, s) + (s.k >> 5);
    std::uint8_t* rowEnd;
    std::uint8_t* t = frameThresholds(ctx, screen, s, &rowEnd);
    std::int32_t k = s.k;
    std::int32_t i = 0;
    std::int32_t n = s.end - s.k;
    std::int32_t offset = k & 31;
    while (i < n) {
        std::int32_t inWord = 32 - offset;
        if (inWord > n - i)
            inWord = n - i;
        std::uint32_t bits = 0;
        for (std::int32_t j = 0; j < inWord; ++j, ++i) {
            std::uint32_t v = value(i);
            bits |= std::uint32_t(Reversed ? v >= t[j] : v < t[j]) << (31 - (offset + j));
        }
        t += inWord;
        std::uint32_t mask = frameFirstMask(offset) & frameLastMask(offset + inWord);
        frameWordMerge(row, bits, mask);
        ++row;
        offset = 0;
        if (t >= rowEnd)
            t = frameThresholdsWrap(screen, t, &rowEnd);
    }
}

// Run-array output (the context's run kind set): a span is opened through
// band slot 0 (slot 1 masked, with its transparent value), after the last
// run of the span before it has gone to the pending span; runs are written
// one after another; the last run goes to the pending span at the end.
void runSpanStart(ImageRenderContext* ctx, const FrameSpan& s, bool masked, std::uint32_t transparent);
void runWrite(ImageRenderContext* ctx, std::uint32_t count, std::uint32_t value);
void runOutputFinish(ImageRenderContext* ctx);
