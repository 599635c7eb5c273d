/*
 * Keeps a band's pixels as rows of runs and paints trapezoids, run tables, masks and image
 * scanlines into them. Each plane's buffer holds an offset word, a table of rows and a node store;
 * a row is a chain of nodes covering the store's width, linked by byte offsets with 0 for none.
 * bandRunsInit must lay out a plane's buffer before anything marks it. Fills are reduced to spans
 * that pass through BandSpan::paint to runRowPaint. Image scanlines instead borrow unlinked nodes
 * from the store's tail, which segmentFinish copies out, gives back and then paints with the same
 * runRowPaint.
 */
#include "interp/device/renderRunBands.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"
#include "interp/device/runStream.h"

namespace {

// A node starts with its 4-byte link. Kind 1 packs a 16-bit length and a 16-bit value behind it;
// kind 2 uses one word for a 24-bit length and another for a 32-bit value.
constexpr std::uint32_t kKind1Bytes = 8;
constexpr std::uint32_t kKind2Bytes = 12;
// The longest run one node can hold, set by the width of its length field. A longer run takes
// several nodes of the same value.
constexpr std::uint32_t kKind1Max = 65535;
constexpr std::uint32_t kKind2Max = 16777215;

std::uint32_t nodeBytes(const RunStore* s) { return s->kind == 1 ? kKind1Bytes : kKind2Bytes; }

std::uint8_t* at(const RunStore* s, std::uint32_t node) { return runStoreBytes(s) + node; }

// Going through memcpy reads a word out of the byte buffer without demanding alignment or breaking
// the aliasing rules.
std::uint32_t read32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void write32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

void setNext(RunStore* s, std::uint32_t node, std::uint32_t next) { write32(at(s, node), next); }

// Leaves the link alone, so a run can be resized inside its chain. The length is not checked: one
// above runNodeMaxLength would lose its high bits, which is why chainMake cuts pieces and
// runRowPaint tests sums first.
void setRun(RunStore* s, std::uint32_t node, std::uint32_t length, std::uint32_t value)
{
    std::uint8_t* p = at(s, node);
    if (s->kind == 1) {
        std::uint16_t l = std::uint16_t(length), v = std::uint16_t(value);
        std::memcpy(p + 4, &l, 2);
        std::memcpy(p + 6, &v, 2);
    } else {
        write32(p + 4, length & 0xFFFFFF);
        write32(p + 8, value);
    }
}

void setLength(RunStore* s, std::uint32_t node, std::uint32_t length)
{
    setRun(s, node, length, runNodeValue(s, node));
}

// A chain of nodes of one value for a run of any length: its first and
// last nodes; false when the store ran out (what was taken goes back).
bool chainMake(RunStore* s, std::uint32_t length, std::uint32_t value, std::uint32_t* first, std::uint32_t* last)
{
    std::uint32_t max = runNodeMaxLength(s);
    *first = *last = 0;
    // With kind 1 a width of 70000 becomes two nodes, 65535 and 4465. A length of 0 succeeds with
    // first and last both 0.
    while (length > 0) {
        std::uint32_t n = runNodeTake(s);
        if (!n) {
            for (std::uint32_t k = *first; k;) {
                // Read before the node is freed, because runNodeFree overwrites the link.
                std::uint32_t next = runNodeNext(s, k);
                runNodeFree(s, k);
                k = next;
            }
            *first = *last = 0;
            return false;
        }
        std::uint32_t piece = std::min(length, max);
        setRun(s, n, piece, value);
        setNext(s, n, 0);
        if (*last)
            setNext(s, *last, n);
        else
            *first = n;
        *last = n;
        length -= piece;
    }
    return true;
}

// Where a walk towards x begins: at the cursor when x lies beyond its
// start (painting left to right stays cheap), else at the first node.
void walkStart(const RunRow* row, std::uint32_t x, std::uint32_t* node, std::uint32_t* start)
{
    // The top byte of cursorStart carries the store's kind; only the low 24 bits are a position.
    std::uint32_t cursorStart = row->cursorStart & 0xFFFFFF;
    // The test is strict because runRowPaint needs the node before x to relink the chain. Starting
    // at a cursor that begins exactly at x would leave it without one, and it would then replace
    // row->first and lose the nodes on the left.
    if (row->cursor && x > cursorStart) {
        *node = row->cursor;
        *start = cursorStart;
    } else {
        *node = row->first;
        *start = 0;
    }
}

// Splits the row so that a node starts at x (x inside the row); false when
// no node was left.
bool splitAt(RunStore* s, RunRow* row, std::uint32_t x)
{
    std::uint32_t start = 0, first = 0;
    walkStart(row, x, &first, &start);
    for (std::uint32_t n = first; n; n = runNodeNext(s, n)) {
        std::uint32_t len = runNodeLength(s, n);
        if (x == start)
            return true;
        if (x < start + len) {
            // The node is taken before anything changes, so a failure leaves the row as it was.
            // Splitting a run of 10 that starts at 0 at x 4 leaves 4 in the old node and puts 6 in
            // the new one. The old node keeps its start, so a cursor on it stays valid.
            std::uint32_t tail = runNodeTake(s);
            if (!tail)
                return false;
            setRun(s, tail, start + len - x, runNodeValue(s, n));
            setNext(s, tail, runNodeNext(s, n));
            setLength(s, n, x - start);
            setNext(s, n, tail);
            return true;
        }
        start += len;
    }
    return true; // x at the row's end
}

} // namespace

std::uint32_t runNodeNext(const RunStore* s, std::uint32_t node) { return read32(at(s, node)); }

std::uint32_t runNodeLength(const RunStore* s, std::uint32_t node)
{
    const std::uint8_t* p = at(s, node);
    if (s->kind == 1) {
        std::uint16_t l;
        std::memcpy(&l, p + 4, 2);
        return l;
    }
    return read32(p + 4) & 0xFFFFFF;
}

std::uint32_t runNodeValue(const RunStore* s, std::uint32_t node)
{
    const std::uint8_t* p = at(s, node);
    if (s->kind == 1) {
        std::uint16_t v;
        std::memcpy(&v, p + 6, 2);
        return v;
    }
    return read32(p + 8);
}

std::uint32_t runNodeMaxLength(const RunStore* s) { return s->kind == 1 ? kKind1Max : kKind2Max; }

std::uint32_t runNodeBytes(const RunStore* s) { return nodeBytes(s); }

void runNodeSet(RunStore* s, std::uint32_t node, std::uint32_t length, std::uint32_t value)
{
    setRun(s, node, length, value);
}

// Takes n adjacent nodes from the unused tail of the store and ignores the free list, whose nodes
// need not be adjacent. The nodes come back unset and unlinked. The size is computed in 64 bits so
// that a large n cannot wrap past the check; 0 means n was 0 or the tail is too short.
std::uint32_t runNodesTake(RunStore* s, std::uint32_t n)
{
    std::uint64_t size = std::uint64_t(n) * nodeBytes(s);
    if (n == 0 || s->bytesLeft < size)
        return 0;
    std::uint32_t block = s->nextFree;
    s->nextFree += std::uint32_t(size);
    s->bytesLeft -= std::uint32_t(size);
    return block;
}

// Undoes a runNodesTake in whole or in part, keeping the nodes up to lastUsed, or none when it is
// 0. The block must still be the last thing taken from the tail. With kind 1, block 100 and n 4
// the end is 132; lastUsed 108 keeps up to 116 and returns 16 bytes.
void runNodesReturnTail(RunStore* s, std::uint32_t n, std::uint32_t block, std::uint32_t lastUsed)
{
    std::uint32_t end = block + n * nodeBytes(s);
    std::uint32_t keep = lastUsed ? lastUsed + nodeBytes(s) : block;
    if (s->nextFree != end || keep < block || keep > end)
        CantHappenForExport(0xF1001B06u);
    s->bytesLeft += end - keep;
    s->nextFree = keep;
}

void runStoreInit(RunStore* store, std::uint32_t bytes, std::uint32_t width, std::uint32_t kind,
                  std::uint32_t log2Depth)
{
    // Kind 1 values have 16 bits, hence the log2Depth limit of 4. The size test also keeps the
    // subtraction below from wrapping. Node offsets begin after the header, which leaves offset 0
    // free to mean no node.
    if (bytes <= sizeof(RunStore) || (kind != 1 && kind != 2) || (kind == 1 && log2Depth > 4))
        CantHappenForExport(0xF1001B01u);
    *store = RunStore{std::uint32_t(sizeof(RunStore)), std::uint32_t(bytes - sizeof(RunStore)), width, log2Depth, kind, 0, 0};
}

// Freed nodes are used up before the tail is touched. The node still holds old contents, so the
// caller must set its run and its link; 0 means the store is full.
std::uint32_t runNodeTake(RunStore* s)
{
    std::uint32_t& freeList = s->kind == 1 ? s->freeKind1 : s->freeKind2;
    if (freeList) {
        std::uint32_t n = freeList;
        freeList = runNodeNext(s, n);
        return n;
    }
    std::uint32_t size = nodeBytes(s);
    if (s->bytesLeft < size)
        return 0;
    std::uint32_t n = s->nextFree;
    s->nextFree += size;
    s->bytesLeft -= size;
    return n;
}

// The node goes on the free list and bytesLeft does not grow, so runNodeTake can use it again but
// runNodesTake cannot.
void runNodeFree(RunStore* s, std::uint32_t node)
{
    std::uint32_t& freeList = s->kind == 1 ? s->freeKind1 : s->freeKind2;
    setNext(s, node, freeList);
    freeList = node;
}

// Covers the whole width with one value and puts the cursor on the first node, at position 0.
// Answers 0 when the store is full, leaving the row unwritten.
int runRowInit(RunStore* store, RunRow* row, std::uint32_t value)
{
    std::uint32_t first = 0, last = 0;
    if (!chainMake(store, store->width, value, &first, &last))
        return 0;
    *row = RunRow{first, first, store->kind << 24};
    return 1;
}

// Replaces the pixels from x up to x + length with one value, keeping the row's total length.
// Answers 0 when the store has no node left. The cursor ends on the node holding the end of the
// new run, ready for a span further right.
int runRowPaint(RunStore* s, RunRow* row, std::uint32_t x, std::uint32_t length, std::uint32_t value)
{
    if (length < 1 || x + length > s->width)
        CantHappenForExport(0xF1001B02u);
    std::uint32_t end = x + length;
    // Already that value all along: nothing changes.
    {
        std::uint32_t start = 0, first = 0;
        walkStart(row, x, &first, &start);
        for (std::uint32_t n = first; n; n = runNodeNext(s, n)) {
            std::uint32_t len = runNodeLength(s, n);
            if (start + len > x) {
                // This check takes no nodes, so painting a value over itself succeeds even when
                // the store is full. Runs that only partly overlap the span count as well.
                bool same = true;
                for (std::uint32_t m = n, st = start; m && st < end; st += runNodeLength(s, m), m = runNodeNext(s, m))
                    same = same && runNodeValue(s, m) == value;
                if (same)
                    return 1;
                break;
            }
            start += len;
        }
    }
    // Afterwards x and end both fall on node boundaries. This can need two nodes even if the
    // result has fewer runs. If the second split fails the row keeps its pixels, merely divided
    // into one more node.
    if (!splitAt(s, row, end) || !splitAt(s, row, x))
        return 0;
    // The nodes from x to end go; one chain of the value takes their place.
    std::uint32_t prev = 0, n = 0, start = 0;
    walkStart(row, x, &n, &start);
    // prev stays 0 only when x is 0, since the walk starts before any larger x.
    while (start < x) {
        start += runNodeLength(s, n);
        prev = n;
        n = runNodeNext(s, n);
    }
    std::uint32_t after = n;
    // The split at end makes this stop exactly there, with after as the first node beyond the
    // span, or 0 at the row's end. The cursor may be among the freed nodes, so every path below
    // sets it again.
    for (std::uint32_t st = start; st < end;) {
        std::uint32_t next = runNodeNext(s, after);
        st += runNodeLength(s, after);
        runNodeFree(s, after);
        after = next;
    }
    // Equal neighbours merge into the new run.
    std::uint32_t runStart = x, runLength = length;
    std::uint32_t max = runNodeMaxLength(s);
    if (prev && runNodeValue(s, prev) == value) {
        // The node before prev is not known: prev grows when the sum fits.
        if (runNodeLength(s, prev) + runLength <= max) {
            // If prev holds 10 pixels from 0 and 5 of the same value are painted at 10, prev grows
            // to 15 and the cursor start is 0. A following run of 20 with that value then makes it
            // 35, and its node is freed.
            runStart -= runNodeLength(s, prev);
            runLength += runNodeLength(s, prev);
            setLength(s, prev, runLength);
            setNext(s, prev, after);
            if (after && runNodeValue(s, after) == value && runNodeLength(s, after) + runLength <= max) {
                setLength(s, prev, runLength + runNodeLength(s, after));
                setNext(s, prev, runNodeNext(s, after));
                runNodeFree(s, after);
            }
            row->cursor = prev;
            row->cursorStart = (runStart & 0xFFFFFF) | (s->kind << 24);
            return 1;
        }
    }
    // Also reached when prev matched but the sum was too long for one node. The following node
    // grows at its front, so it now starts at x: 5 pixels painted at 10 before a run of 20 give 25
    // from 10.
    if (after && runNodeValue(s, after) == value && runNodeLength(s, after) + runLength <= max) {
        setLength(s, after, runLength + runNodeLength(s, after));
        if (prev)
            setNext(s, prev, after);
        else
            row->first = after;
        row->cursor = after;
        row->cursorStart = (runStart & 0xFFFFFF) | (s->kind << 24);
        return 1;
    }
    // The nodes just freed suffice for this chain: each held at most max pixels, so the span had
    // at least as many nodes as the chain needs.
    std::uint32_t first = 0, last = 0;
    if (!chainMake(s, runLength, value, &first, &last)) {
        // The covered nodes are gone: keep the row linked with what is left,
        // the cursor back at its start.
        if (prev)
            setNext(s, prev, after);
        else
            row->first = after;
        row->cursor = row->first;
        row->cursorStart = s->kind << 24;
        return 0;
    }
    setNext(s, last, after);
    if (prev)
        setNext(s, prev, first);
    else
        row->first = first;
    row->cursor = last;
    // The last node may hold only the final piece of the run. With kind 1, a run of 70000 from 0
    // ends in a node of 4465 that starts at 65535.
    row->cursorStart = ((end - runNodeLength(s, last)) & 0xFFFFFF) | (s->kind << 24);
    return 1;
}

// ---- Run-array band marking ------------------------------------------------------------------------

namespace {

// currentPlane counts from 1, so plane 1 uses buffer 0. Without multiPlane, or with currentPlane
// 0, buffer 0 is used too.
std::int32_t markPlane(const PaintDescriptor* d)
{
    return d->multiPlane && d->currentPlane > 0 ? d->currentPlane - 1 : 0;
}

struct BandSpan {
    RunBandTarget* target;
    RunStore* store;
    std::int32_t plane;
    std::uint32_t value;
    std::int32_t originX, originY;

    void paint(std::int32_t y, std::int32_t x0, std::int32_t x1)
    {
        // Clipping by the callers can leave spans empty or reversed; they are dropped here, before
        // the range check, which would otherwise see their coordinates.
        if (x1 <= x0)
            return;
        std::int32_t row = y + originY;
        if (row < 0 || row >= target->rowLimit || x0 + originX < 0 ||
            std::uint32_t(x1 + originX) > store->width)
            CantHappenForExport(0xF1001B03u);
        if (!runRowPaint(store, bandRunRow(target, plane, row), std::uint32_t(x0 + originX),
                         std::uint32_t(x1 - x0), value))
            raiseLimitCheck();
    }
};

BandSpan spanOf(MarkParams* params)
{
    RunBandTarget* t = bandTargetOf(params->descriptor);
    std::int32_t plane = markPlane(params->descriptor);
    // Keeps only the bits of one pixel: log2Depth 3 means 8 bits and a mask of 0xFF. From 5 on the
    // word is used whole, because a shift by 32 is undefined.
    std::uint32_t value = t->log2Depth >= 5 ? params->paint.pixelWord
                                            : params->paint.pixelWord & ((1u << (1u << t->log2Depth)) - 1);
    return BandSpan{t, bandRunStore(t, plane), plane, value, params->originX, params->originY};
}

void bandFillRuns(const RunTable* table, MarkParams* params)
{
    BandSpan s = spanOf(params);
    // Each row of the table is a count followed by that many start and end pairs, so p must step
    // through every row in order.
    const std::int16_t* p = table->data;
    for (std::int32_t y = table->box.y0; y < table->box.y1; ++y) {
        std::int32_t n = *p++;
        for (std::int32_t k = 0; k < n; ++k, p += 2)
            s.paint(y, p[0], p[1]);
    }
}

void bandFillTraps(const Trapezoid* traps, std::int32_t count, MarkParams* params)
{
    BandSpan s = spanOf(params);
    for (std::int32_t i = 0; i < count; ++i) {
        const Trapezoid& t = traps[i];
        std::int32_t n = t.y1 - t.y0;
        for (std::int32_t k = 0; k < n; ++k)
            s.paint(t.y0 + k, trapEdgeXAt(t.left, k, n), trapEdgeXAt(t.right, k, n));
    }
}

// Each row of a mask as spans; clip(y, x0, x1, paint) cuts a span further.
template <typename Clip>
void maskSpans(const MaskItem& m, std::int32_t y0, std::int32_t y1, Clip&& clip)
{
    const MaskBitmap* mask = m.mask;
    if (!mask || mask->width == 0)
        return;
    const auto* data = reinterpret_cast<const std::uint8_t*>(mask->data);
    std::int32_t streamSize = -1;
    // A cached mask starts with a 4-byte stream size, where -1 means that a plain bitmap follows.
    // Other masks have no such word and keep the -1 set above.
    if (mask->kind & kMaskMarkCache) {
        std::memcpy(&streamSize, data, 4);
        data += 4;
    }
    std::int32_t rowWords = (mask->width + 31) / 32;
    std::uint16_t transitions[kRunStreamMaxTransitions + 2];
    RunStreamDecoder decoder{};
    bool stream = streamSize != -1;
    // Only rows inside both the limits and the mask are visited. With m.y 10 and y0 12 the first
    // is mask row 2, which is also where the stream decoder is told to begin.
    std::int32_t first = std::max(y0, m.y), last = std::min(y1, m.y + std::int32_t(mask->height));
    if (first >= last)
        return;
    if (stream && !runStreamBegin(&decoder, data, streamSize, first - m.y))
        return;
    for (std::int32_t y = first; y < last; ++y) {
        std::int32_t n = 0;
        if (stream) {
            const std::uint16_t* t = runStreamNextRuns(&decoder, &n);
            if (!t)
                break;
            n = std::min<std::int32_t>(n, kRunStreamMaxTransitions);
            // Copied because the closing entry may have to be appended; the array has room beyond
            // the limit for it.
            std::memcpy(transitions, t, sizeof(std::uint16_t) * std::size_t(n));
        } else {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data) + std::size_t(y - m.y) * rowWords;
            n = rowTransitions(transitions, row, mask->width, kRunStreamMaxTransitions + 1, 0);
            if (n < 0)
                continue; // more transitions than a row may have: nothing painted
        }
        // A run still open closes at the mask's width.
        if (n % 2)
            transitions[n++] = std::uint16_t(mask->width);
        // Entries alternate between the start and the end of a run: 3, 5, 7 in a mask 10 wide give
        // the spans 3 to 5 and 7 to 10.
        for (std::int32_t k = 0; k + 1 < n; k += 2) {
            std::int32_t a = std::min<std::int32_t>(transitions[k], mask->width);
            std::int32_t b = std::min<std::int32_t>(transitions[k + 1], mask->width);
            clip(y, m.x + a, m.x + b);
        }
    }
}

void bandFillMasks(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip)
{
    BandSpan s = spanOf(params);
    std::int32_t y0 = rowClip ? rowClip[0] : INT32_MIN / 2, y1 = rowClip ? rowClip[1] : INT32_MAX / 2;
    for (std::int32_t i = 0; i < count; ++i)
        maskSpans(items[i], y0, y1, [&](std::int32_t y, std::int32_t a, std::int32_t b) { s.paint(y, a, b); });
}

void bandFillMasksClipped(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items,
                          std::int32_t count, MarkParams* params)
{
    BandSpan s = spanOf(params);
    // The trapezoid wins when both clips are given; clipRuns must be set when there is none.
    std::int32_t y0 = clipTrap ? clipTrap->y0 : clipRuns->box.y0;
    std::int32_t y1 = clipTrap ? clipTrap->y1 : clipRuns->box.y1;
    for (std::int32_t i = 0; i < count; ++i)
        maskSpans(items[i], y0, y1, [&](std::int32_t y, std::int32_t a, std::int32_t b) {
            if (clipTrap) {
                std::int32_t n = clipTrap->y1 - clipTrap->y0, k = y - clipTrap->y0;
                s.paint(y, std::max(a, trapEdgeXAt(clipTrap->left, k, n)),
                        std::min(b, trapEdgeXAt(clipTrap->right, k, n)));
                return;
            }
            const std::int16_t* row = runTableRow(clipRuns, y);
            std::int32_t runs = *row++;
            // Each clip run cuts the span separately: a span 5 to 20 against runs 0 to 8 and 15 to
            // 30 paints 5 to 8 and 15 to 20. Pairs that do not meet come out empty and paint drops
            // them.
            for (std::int32_t r = 0; r < runs; ++r, row += 2)
                s.paint(y, std::max<std::int32_t>(a, row[0]), std::min<std::int32_t>(b, row[1]));
        });
}

// Images go to the image entry, which writes a run-array band's pixels
// through the scanline segments below.
void bandImage(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
               MarkParams* params, const std::int32_t* origin)
{
    imageMarkSlot(item, traps, count, clipRuns, params, origin);
}

const markOpTable BandTable{bandFillMasks, bandFillTraps, bandFillRuns, bandFillMasksClipped, bandImage};

} // namespace

const markOpTable* bandMarkTable() { return &BandTable; }

RunBandTarget* bandTargetOf(PaintDescriptor* marker)
{
    return marker ? reinterpret_cast<RunBandTarget*>(marker->user) : nullptr;
}

RunStore* bandRunStore(RunBandTarget* target, std::int32_t plane)
{
    // The buffer's first word is the store's offset from the buffer's start, written by
    // bandRunsInit.
    std::uint8_t* b = target->buffers[plane];
    return reinterpret_cast<RunStore*>(b + read32(b));
}

RunRow* bandRunRow(RunBandTarget* target, std::int32_t plane, std::int32_t y)
{
    // A mask of 0 or more lets rows share a smaller table: with 63, row 70 uses entry 6. A
    // negative mask indexes directly. The range of y is left to the caller.
    std::int32_t row = target->rowMask >= 0 ? (y & target->rowMask) : y;
    return reinterpret_cast<RunRow*>(target->buffers[plane] + 8) + row;
}

// Lays out one buffer, for the marker's current plane only: two header words, the row table, then
// the store. The target's log2Depth and background must be set beforehand, as the store and the
// first runs are made from them.
void bandRunsInit(std::uint8_t* data, std::uint32_t size, PaintDescriptor* marker, std::uint32_t kind,
                  std::int32_t rows, std::int32_t rowLimit, std::uint32_t width)
{
    RunBandTarget* t = bandTargetOf(marker);
    std::int32_t plane = markPlane(marker);
    t->buffers[plane] = data;
    t->rowLimit = rowLimit;
    // Rounded up to a multiple of 4 for the store's words. The check that follows also keeps size
    // - storeAt from wrapping.
    std::uint32_t storeAt = (8 + std::uint32_t(rows) * sizeof(RunRow) + 3) & ~3u;
    if (storeAt >= size)
        CantHappenForExport(0xF1001B04u);
    write32(data, storeAt);
    write32(data + 4, 0);
    auto* store = reinterpret_cast<RunStore*>(data + storeAt);
    runStoreInit(store, size - storeAt, width, kind, t->log2Depth);
    for (std::int32_t y = 0; y < rows; ++y)
        if (!runRowInit(store, reinterpret_cast<RunRow*>(data + 8) + y, t->background))
            CantHappenForExport(0xF1001B05u);
}

// ---- Image segments ----------------------------------------------------------------------------

namespace {

RunSegment* segmentOf(void* slot)
{
    RunSegment* g = static_cast<RunSegmentSlot*>(slot)->state;
    if (!g)
        CantHappenForExport(0xF1001B07u);
    return g;
}

// Paints the segment's runs onto a row from its x0 on; a transparent
// segment's runs of the transparent value leave the row as it is there.
void segmentPaint(RunSegment* g, RunRow* row)
{
    std::uint32_t x = std::uint32_t(g->x0);
    for (std::uint32_t i = 0; i < g->used; ++i) {
        std::uint32_t len = g->runs[2 * i], value = g->runs[2 * i + 1];
        // x advances over skipped runs as well, so the runs after a transparent one keep their
        // place.
        if (!(g->transparent && value == g->transparentValue) && !runRowPaint(g->store, row, x, len, value))
            raiseLimitCheck();
        x += len;
    }
}

// The written nodes become the segment's runs (equal neighbours merged)
// and go back to the store before the row is painted, so the splice needs
// no more nodes than painting the runs does.
void segmentFinish(RunSegment* g)
{
    if (g->finished)
        return;
    // Set before the work, so that a failure below cannot make a later call return the same nodes
    // twice.
    g->finished = 1;
    RunStore* s = g->store;
    std::uint32_t nb = nodeBytes(s);
    // The nodes were written side by side, so the last one's offset gives the count: kind 1, block
    // 100 and lastNode 116 mean 3 nodes. A lastNode of 0 means nothing was written.
    std::uint32_t written = g->lastNode ? (g->lastNode - g->block) / nb + 1 : 0;
    std::uint32_t covered = 0;
    g->used = 0;
    for (std::uint32_t i = 0; i < written; ++i) {
        std::uint32_t node = g->block + i * nb;
        std::uint32_t len = runNodeLength(s, node), value = runNodeValue(s, node);
        if (len == 0 || covered + len > std::uint32_t(g->length))
            CantHappenForExport(0xF1001B08u);
        covered += len;
        // runs holds length and value pairs, so 2 * used - 1 is the previous value. Runs of 3 and
        // 2 with value 7 followed by 4 of value 1 become 5 of 7 and 4 of 1.
        if (g->used && g->runs[2 * g->used - 1] == value) {
            g->runs[2 * g->used - 2] += len;
        } else {
            g->runs[2 * g->used] = len;
            g->runs[2 * g->used + 1] = value;
            ++g->used;
        }
    }
    // The whole block goes back, which requires that nothing else was taken from the store's tail
    // since segmentStart.
    runNodesReturnTail(s, std::uint32_t(g->length), g->block, 0);
    segmentPaint(g, g->row);
}

// Finishes the previous scanline and hands out room for the next, one node per pixel as the worst
// case. The caller fills nodes from the returned address and records the last one in lastNode;
// they reach the row only at the next start or at the end.
std::uint32_t* segmentStart(void* slot, std::int32_t y, std::int32_t x0, std::int32_t x1, bool transparent)
{
    RunSegment* g = segmentOf(slot);
    auto* params = static_cast<MarkParams*>(g->link);
    RunBandTarget* t = bandTargetOf(params->descriptor);
    std::int32_t plane = markPlane(params->descriptor);
    RunStore* store = bandRunStore(t, plane);
    if (y < 0 || y >= t->rowLimit)
        CantHappenForExport(0xF1001B09u);
    RunRow* row = bandRunRow(t, plane, y);
    if (x1 == 0) {
        // The scanline just rendered, again on row y.
        if (x0 != g->x0)
            CantHappenForExport(0xF1001B0Au);
        // The pending scanline is first painted on its own row, then its runs are painted on row
        // y. The runs stay in g, so this can be repeated for further rows.
        segmentFinish(g);
        segmentPaint(g, row);
        return nullptr;
    }
    if (x0 < 0 || x1 <= x0 || std::uint32_t(x1) > store->width)
        CantHappenForExport(0xF1001B0Bu);
    // Must come before runNodesTake: a new block behind the old one would stop the old one from
    // being returned to the tail.
    segmentFinish(g);
    std::uint32_t n = std::uint32_t(x1 - x0);
    if (n > g->capacity) {
        // Two words per run. The old array is freed only once the new one exists, so an allocation
        // failure leaves g->runs valid for the later cleanup.
        auto* runs = static_cast<std::uint32_t*>(memAllocOrReport(8 * n));
        if (!runs)
            raiseLimitCheck();
        memFree(g->runs);
        g->runs = runs;
        g->capacity = n;
    }
    g->used = 0;
    // If this fails, finished is still 1 and cleanup will not try to return a block that was never
    // taken.
    std::uint32_t block = runNodesTake(store, n);
    if (!block)
        raiseLimitCheck();
    g->store = store;
    g->row = row;
    g->x0 = x0;
    g->length = x1 - x0;
    g->block = block;
    g->transparent = transparent ? 1 : 0;
    g->finished = 0;
    g->lastNode = 0;
    g->transparentValue = 0;
    return reinterpret_cast<std::uint32_t*>(runStoreBytes(store) + block);
}

} // namespace

std::uint32_t* bandSegmentOpaque(void* slot, std::int32_t y, std::int32_t x0, std::int32_t x1)
{
    return segmentStart(slot, y, x0, x1, false);
}

std::uint32_t* bandSegmentTransparent(void* slot, std::int32_t y, std::int32_t x0, std::int32_t x1)
{
    return segmentStart(slot, y, x0, x1, true);
}

void bandSegmentBegin(void* slot)
{
    auto* s = static_cast<RunSegmentSlot*>(slot);
    auto* g = static_cast<RunSegment*>(memAllocOrReport(sizeof(RunSegment)));
    if (!g)
        raiseLimitCheck();
    *g = RunSegment{};
    g->link = s->params;
    // Nothing is pending yet, so the first segmentStart has no scanline to finish.
    g->finished = 1;
    s->state = g;
}

// Abandons the segment without painting its pending scanline, and does nothing when the slot has
// no state.
void bandSegmentDrop(RunSegmentSlot* slot)
{
    RunSegment* g = slot->state;
    if (!g)
        return;
    slot->state = nullptr;
    // An unfinished scanline's nodes go back when they are still the
    // store's last block (nothing was taken after them).
    if (!g->finished && g->store && g->store->nextFree == g->block + std::uint32_t(g->length) * nodeBytes(g->store))
        runNodesReturnTail(g->store, std::uint32_t(g->length), g->block, 0);
    memFree(g->runs);
    memFree(g);
}

std::int32_t bandSegmentEnd(void* slot)
{
    auto* s = static_cast<RunSegmentSlot*>(slot);
    RunSegment* g = s->state;
    if (!g)
        return 0;
    // Cleared first, so a later bandSegmentDrop on this slot finds nothing to free.
    s->state = nullptr;
    ErrorFrame frame;
    // Painting the last scanline can raise an error. It is caught so that the runs and the segment
    // are freed first, then raised again. A segment that never started a scanline has no store and
    // skips this.
    bool failed = g->store && frame.protect([&] { segmentFinish(g); });
    memFree(g->runs);
    memFree(g);
    if (failed)
        frame.reraise();
    return 0;
}
