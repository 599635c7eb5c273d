/*
 * Records marks as 16-bit word items, one stream per band of page rows, and plays a band back in
 * recorded order. A writer works out which bands a mark touches, has a state procedure bring that
 * band's clip and origin up to date, reserves room, puts the words and closes them with an end
 * mark. The stream remembers the clip and origin last written, so unchanged state costs nothing.
 * Playback walks a band's blocks, gathers trapezoids into batches and hands these and run tables
 * to a player. Reserving must come before putting, because the put functions do not check for
 * room.
 */
#include "interp/device/displayList.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/bandDevice.h"
#include "interp/device/markOps.h"

namespace {

void put(BlockStream* st, std::int32_t w) { dlPut(st, w); }
void put32(BlockStream* st, std::int32_t v) { dlPut32(st, v); }
void endMark(BlockStream* st) { dlEndMark(st); }

// Looks only at the end columns: an edge with a slope that starts and ends in the same column
// counts as vertical, and its x and slope are not recorded.
bool vertical(const TrapEdge& e)
{
    return e.first == e.last;
}

// Takes 1 word for a vertical edge and 6 for a sloped one (first, last, two each for x and slope),
// the sizes dlTrapezoidWords counts on. The words do not say which form was used; the opcode does.
void putEdge(BlockStream* st, const TrapEdge& e)
{
    if (vertical(e)) {
        put(st, e.first);
        return;
    }
    put(st, e.first);
    put(st, e.last);
    put32(st, e.x);
    put32(st, e.slope);
}

// The caller derives sloped from the opcode. A wrong value would read the wrong number of words
// and put the reader out of step for the rest of the block.
void readEdge(const std::uint16_t*& p, bool sloped, TrapEdge* e)
{
    e->first = dlRead16(p);
    if (!sloped) {
        e->last = e->first;
        // A vertical edge's x is rebuilt as 16.16 fixed point from its column: column 5 gives
        // 0x00050000. Going through unsigned types lets a negative column shift without undefined
        // behaviour: -2 gives 0xFFFE0000.
        e->x = std::int32_t(std::uint32_t(std::uint16_t(e->first)) << 16);
        e->slope = 0;
        return;
    }
    e->last = dlRead16(p);
    e->x = dlRead32(p);
    e->slope = dlRead32(p);
}

// The state procedure for marks without a clip; it needs no context. Either item is written only
// if the band does not have that state already.
bool plainState(BandStream* b, void*, std::int32_t ox, std::int32_t oy)
{
    return dlWriteNoClip(b) && dlWriteOrigin(b, ox, oy);
}

}  // namespace

// Makes room for words, which include the item's opcode, plus one for the end mark. Afterwards the
// cursor may be in a new block, so a cursor read before the call must not be used.
bool dlReserve(BandStream* b, std::int32_t words)
{
    BlockStream* st = &b->stream;
    if (st->cursorBlock && st->cursor + words + 1 <= storeBlockEnd(st->cursorBlock))
        return true;
    if (!blockStoreAppendBlock(st))
        return false;
    // A fresh block can still be too small for the item, so the room is tested again.
    return st->cursor + words + 1 <= storeBlockEnd(st->cursorBlock);
}

// Expects p just past the opcode and returns the start of the next item. A null out skips the
// item, yet its words are still read to find where it ends.
const std::uint16_t* bandTrapDecode(const std::uint16_t* p, std::uint16_t op, Trapezoid* out)
{
    Trapezoid t{};
    switch (op) {
    case kDlTrapRow:
        t.y0 = dlRead16(p);
        t.y1 = std::int16_t(t.y0 + 1);
        readEdge(p, false, &t.left);
        readEdge(p, false, &t.right);
        break;
    case kDlTrapRect:
    case kDlTrapLeftVertical:
    case kDlTrapRightVertical:
    case kDlTrapSloped:
        t.y0 = dlRead16(p);
        t.y1 = dlRead16(p);
        // The opcode names the vertical side, so it is the other side that is read as sloped:
        // kDlTrapLeftVertical has a sloped right edge.
        readEdge(p, op == kDlTrapRightVertical || op == kDlTrapSloped, &t.left);
        readEdge(p, op == kDlTrapLeftVertical || op == kDlTrapSloped, &t.right);
        break;
    default:
        internalErrorReport(kFatalDlBadOpcode);
    }
    if (out)
        *out = t;
    return p;
}

// Reads the words after the opcode in the order putRunsHeader puts them. The row data is not
// copied.
const std::uint16_t* bandRunDecode(const std::uint16_t* p, RunTable* t)
{
    *t = RunTable{};
    t->box.y0 = dlRead16(p);
    t->box.y1 = dlRead16(p);
    t->box.x0 = dlRead16(p);
    t->box.x1 = dlRead16(p);
    t->length = dlRead16(p);
    // Points into the block itself, so the table is good only as long as the block is; the const
    // is dropped just to suit the field's type.
    t->data = reinterpret_cast<std::int16_t*>(const_cast<std::uint16_t*>(p));
    return p + std::uint16_t(t->length);
}

DisplayList* displayListCreate(const BlockStoreProcs* procs, std::int32_t x0, std::int32_t x1, std::int32_t y0,
                               std::int32_t y1, std::int32_t bandHeight, bool relocatable)
{
    if (bandHeight <= 0 || y1 < y0)
        return nullptr;
    // Rounds up, in 64 bits so the sum cannot overflow: 1000 rows in bands of 256 give 1255 / 256
    // = 4 bands, the last with 232 rows. An empty page gives 0 bands, and one cost word is
    // allocated all the same.
    std::int32_t n = std::int32_t((std::int64_t(y1) - y0 + bandHeight - 1) / bandHeight);
    auto* costs = static_cast<std::int32_t*>(memAlloc(std::uint32_t(std::max(n, 1)) * 4));
    if (!costs)
        return nullptr;
    std::memset(costs, 0, std::size_t(std::max(n, 1)) * 4);
    // The store is asked for sizeof(DisplayList) and sizeof(BandStream) so that its own header and
    // streams can be used as these larger types. The casts here and in displayListBand rely on
    // that and on the store and the stream coming first in them.
    BlockStore* s = blockStoreCreate(procs, sizeof(DisplayList), sizeof(BandStream), n, bandHeight,
                                     relocatable ? 1 : 0);
    if (!s) {
        memFree(costs);
        return nullptr;
    }
    auto* list = reinterpret_cast<DisplayList*>(s);
    list->bandHeight = bandHeight;
    list->bandCount = n;
    list->bandRows = y1 - y0;
    list->bandCosts = costs;
    list->device = nullptr;
    list->page = nullptr;
    list->largestCell = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        BandStream* b = displayListBand(list, i);
        b->x0 = x0;
        b->x1 = x1;
        b->y0 = y0 + i * bandHeight;
        // The last band stops at the page's end: with rows 0 to 1000 and height 256 it covers 768
        // to 1000.
        b->y1 = std::min(y0 + (i + 1) * bandHeight, y1);
        b->clipSerial = 0;  // nothing written yet
        b->clipRegion = nullptr;
        b->paintWritten = 0;
        b->maskValid = 0;
    }
    return list;
}

// The list lives in the store's memory, so what it points to is freed first and the store last.
void displayListDestroy(DisplayList* list)
{
    if (BandPage* p = list->page) {
        if (p->colorantIndices)
            memFree(p->colorantIndices);
        memFree(p);
    }
    memFree(list->bandCosts);
    blockStoreDestroy(&list->store);
}

BandStream* displayListBand(DisplayList* list, std::int32_t band)
{
    return reinterpret_cast<BandStream*>(blockStoreStream(&list->store, band));
}

// Must agree word for word with dlPutTrapezoid, since dlReserve gets this count: 4 for one row, 5
// for a rectangle, 10 with one sloped edge, 15 with two. The opcode is included, the end mark is
// not.
std::int32_t dlTrapezoidWords(const Trapezoid& t)
{
    if (t.y1 - t.y0 == 1)
        return 4;
    return 3 + (vertical(t.left) ? 1 : 6) + (vertical(t.right) ? 1 : 6);
}

// Chooses the shortest form that keeps the shape. The caller must have reserved
// dlTrapezoidWords(t) words.
void dlPutTrapezoid(BlockStream* st, const Trapezoid& t)
{
    if (t.y1 - t.y0 == 1) {
        // One row: its columns are those the row rule gives that row.
        put(st, kDlTrapRow);
        put(st, t.y0);
        put(st, t.left.first);
        put(st, t.right.first);
    } else {
        bool lv = vertical(t.left), rv = vertical(t.right);
        put(st, lv && rv ? kDlTrapRect : lv ? kDlTrapLeftVertical : rv ? kDlTrapRightVertical : kDlTrapSloped);
        put(st, t.y0);
        put(st, t.y1);
        putEdge(st, t.left);
        putEdge(st, t.right);
    }
    endMark(st);
}

bool dlWriteTrapezoid(BandStream* b, const Trapezoid& t)
{
    if (!dlReserve(b, dlTrapezoidWords(t)))
        return false;
    dlPutTrapezoid(&b->stream, t);
    return true;
}

bool dlWriteOrigin(BandStream* b, std::int32_t x, std::int32_t y)
{
    BlockStream* st = &b->stream;
    // The counters hold the origin last written to this stream. A stream without a block has no
    // items yet, so it gets one even if the counters happen to match.
    if (st->counterA == x && st->counterB == y && st->cursorBlock)
        return true;
    if (!dlReserve(b, 5))
        return false;
    put(st, kDlOrigin);
    put32(st, x);
    put32(st, y);
    endMark(st);
    // Set only once the item is in the stream, so a failed reserve leaves the counters true to
    // what was recorded.
    st->counterA = x;
    st->counterB = y;
    return true;
}

bool dlWriteNoClip(BandStream* b)
{
    // A clipSerial of -1 means that the last clip item written was kDlNoClip; 0, set at creation
    // and after playback, forces a new item.
    if (b->clipSerial == -1)
        return true;
    if (!dlReserve(b, 1))
        return false;
    put(&b->stream, kDlNoClip);
    endMark(&b->stream);
    b->clipSerial = -1;
    return true;
}

// Turns rows y0 up to but not including y1, moved by rowOffset, into the first and last band they
// touch. With bands of 256 rows, rows 250 to 260 give bands 0 and 1. False means that no row falls
// on the page, and b0 and b1 may then be unset.
bool dlBandRange(const DisplayList* list, std::int32_t y0, std::int32_t y1, std::int32_t rowOffset, std::int32_t* b0,
                 std::int32_t* b1)
{
    // Rows past the page's last row belong to no band, even where the last
    // band is shorter than the others.
    std::int32_t pageRows = list->bandCount > 0 ? list->bandRows : 0;
    std::int32_t first = std::max<std::int32_t>(0, y0 + rowOffset);
    std::int32_t last = std::min(y1 + rowOffset - 1, pageRows - 1);
    if (last < first)
        return false;
    *b0 = first / list->bandHeight;
    *b1 = std::min(last / list->bandHeight, list->bandCount - 1);
    return *b0 <= *b1;
}

// Records a trapezoid whole in each band it touches; cutting it to the band is left to playback. A
// failure returns at once and leaves the items already written in place.
bool dlWriteTrapsWith(DisplayList* list, const Trapezoid* traps, std::int32_t count, std::int32_t originX,
                      std::int32_t originY, std::int32_t rowOffset, DlStateProc state, void* context)
{
    std::int32_t previousBand = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        const Trapezoid& t = traps[i];
        std::int32_t b0, b1;
        if (!dlBandRange(list, t.y0, t.y1, rowOffset, &b0, &b1))
            continue;
        for (std::int32_t band = b0; band <= b1; ++band) {
            BandStream* b = displayListBand(list, band);
            // State is checked again only when the band changes, since nothing else writes to the
            // band between two trapezoids of the same run.
            if (band != previousBand) {
                if (!state(b, context, originX, originY))
                    return false;
                previousBand = band;
            }
            if (!dlWriteTrapezoid(b, t))
                return false;
            list->bandCosts[band] += 1;
        }
    }
    return true;
}

bool dlWriteTrapList(DisplayList* list, const Trapezoid* traps, std::int32_t count, std::int32_t originX,
                     std::int32_t originY, std::int32_t rowOffset)
{
    // Both guards last until the return and are undone in reverse order, the busy mark first.
    // dlWriteTrapsWith takes neither itself.
    MonitorHeld held;
    DlListBusy busy(list);
    return dlWriteTrapsWith(list, traps, count, originX, originY, rowOffset, plainState, nullptr);
}

// Plays a band from its first block. Origin and batch carry over from block to block; release is
// passed on to blockStoreNextBlock.
void dlPlayBand(DisplayList* list, std::int32_t band, const DlPlayer* player, int release)
{
    BlockStream* st = &displayListBand(list, band)->stream;
    Trapezoid batch[kDlTrapBatch];
    std::int32_t n = 0;
    std::int32_t ox = 0, oy = 0;
    // Hands over the waiting trapezoids with the origin they were recorded under. It must run
    // before the origin or clip changes and before runs are painted, or marks would land in the
    // wrong place or order.
    auto flush = [&] {
        if (n && player->traps)
            player->traps(batch, n, ox, oy, player->data);
        n = 0;
    };
    if (!blockStoreReleaseRead(st))
        return;
    do {
        const std::uint16_t* p = st->cursor;
        for (;;) {
            std::uint16_t op = *p++;
            if (op == kDlEnd)
                break;
            switch (op) {
            case kDlTrapRow:
            case kDlTrapRect:
            case kDlTrapLeftVertical:
            case kDlTrapRightVertical:
            case kDlTrapSloped:
                // The trapezoid is copied into the batch, so it may wait there after its block has
                // been left.
                p = bandTrapDecode(p, op, &batch[n]);
                if (++n == kDlTrapBatch)
                    flush();
                break;
            case kDlRuns: {
                flush();
                RunTable t;
                p = bandRunDecode(p, &t);
                // Runs are handed over at once, not batched, because their data still lies in the
                // block.
                if (player->runs)
                    player->runs(&t, ox, oy, player->data);
                break;
            }
            case kDlOrigin:
                flush();
                ox = dlRead32(p);
                oy = dlRead32(p);
                break;
            case kDlClipBegin:
            case kDlClipEnd:
            case kDlNoClip:
                flush();
                if (player->clip)
                    player->clip(op, player->data);
                break;
            default:
                internalErrorReport(kFatalDlBadOpcode);
            }
        }
    } while (blockStoreNextBlock(st, release));
    flush();
    // Recording into the band may go on after its playback: the writer
    // writes its state anew (its origin counters keep what the last origin
    // item says).
    displayListBand(list, band)->clipSerial = 0;
    displayListBand(list, band)->paintWritten = 0;
    displayListBand(list, band)->maskValid = 0;
}

namespace {

// A row of 246 pairs takes 2 * 246 + 1 = 493 words, and 500 with the header's six and the end
// mark. Row sizes are odd, so a row below 495 words has at most 246 pairs. The writer counts on a
// new block having room for those 500 words.
constexpr std::int32_t kLongRowWords = 495;
constexpr std::int32_t kRowPiecePairs = 246;

// Gives 0 when the stream has no block, which makes dlWriteRunTable append one.
std::int32_t wordsLeft(const BandStream* b)
{
    const BlockStream* st = &b->stream;
    return st->cursorBlock ? std::int32_t(storeBlockEnd(st->cursorBlock) - st->cursor) : 0;
}

bool newBlock(BandStream* b)
{
    return blockStoreAppendBlock(&b->stream) != 0;
}

void putRunsHeader(BlockStream* st, std::int32_t y0, std::int32_t y1, const Box16& box, std::int32_t n)
{
    put(st, kDlRuns);
    put(st, y0);
    put(st, y1);
    put(st, box.x0);
    put(st, box.x1);
    put(st, n);
}

}  // namespace

// Splits a table by band and again by the room in each block, so one table may become many items.
// Bands outside firstBand to lastBand get nothing.
bool dlWriteRunTable(DisplayList* list, const RunTable& t, std::int32_t ox, std::int32_t oy, std::int32_t rowOffset,
                     std::int32_t firstBand, std::int32_t lastBand, DlStateProc state, void* context)
{
    const std::int16_t* p = t.data;
    std::int32_t row = t.box.y0;
    // A row is its pair count followed by that many pairs: 3 pairs take 7 words. Rows differ in
    // length, so reaching one means stepping over those before it.
    auto rowWords = [](const std::int16_t* r) { return 2 * std::int32_t(*r) + 1; };
    // Rows above the page are stepped over first, which also keeps the division below from seeing
    // a negative row.
    while (row < t.box.y1 && row + rowOffset < 0) {
        p += rowWords(p);
        ++row;
    }
    while (row < t.box.y1) {
        std::int32_t band = (row + rowOffset) / list->bandHeight;
        if (band > lastBand || row + rowOffset >= list->bandRows)
            break;
        // The band's end in the table's own rows: with height 256 and rowOffset 10, band 0 ends
        // before table row 246.
        std::int32_t bandEnd = std::min<std::int32_t>(
            t.box.y1, std::min((band + 1) * list->bandHeight, list->bandRows) - rowOffset);
        BandStream* b = displayListBand(list, band);
        if (band < firstBand) {
            p += rowWords(p);
            ++row;
            continue;
        }
        // Must come before the room is measured, as it may write items or append a block.
        if (!state(b, context, ox, oy))
            return false;
        while (row < bandEnd) {
            // Seven words are held back: six for the runs header and one for the end mark. The
            // rest takes as many whole rows as fit.
            std::int32_t free = wordsLeft(b) - 7;
            std::int32_t rows = 0, words = 0;
            const std::int16_t* q = p;
            while (row + rows < bandEnd && words + rowWords(q) <= free) {
                words += rowWords(q);
                q += rowWords(q);
                ++rows;
            }
            if (rows > 0) {
                BlockStream* st = &b->stream;
                putRunsHeader(st, row, row + rows, t.box, words);
                std::memcpy(st->cursor, p, std::size_t(words) * 2);
                st->cursor += words;
                endMark(st);
                list->bandCosts[band] += 1;
                p = q;
                row += rows;
                continue;
            }
            // Reached when not even one row fits. A row of ordinary length is tried again in a new
            // block.
            if (rowWords(p) < kLongRowWords) {
                if (!newBlock(b))
                    return false;
                continue;
            }
            // A row too long for one block: pieces of at most 246 pairs.
            std::int32_t pairs = *p;
            const std::int16_t* pair = p + 1;
            while (pairs > 0) {
                std::int32_t m = std::min(pairs, kRowPiecePairs);
                if (!newBlock(b))
                    return false;
                BlockStream* st = &b->stream;
                // Each piece is a one-row table with its own pair count, in a new block: 500 pairs
                // become pieces of 246, 246 and 8. The pieces repeat the same row number and the
                // whole table's box columns.
                putRunsHeader(st, row, row + 1, t.box, 2 * m + 1);
                put(st, m);
                std::memcpy(st->cursor, pair, std::size_t(2 * m) * 2);
                st->cursor += 2 * m;
                endMark(st);
                list->bandCosts[band] += 1;
                pair += 2 * m;
                pairs -= m;
            }
            p += rowWords(p);
            ++row;
        }
    }
    return true;
}


bool dlWriteRunList(DisplayList* list, const RunTable* tables, std::int32_t count, std::int32_t originX,
                    std::int32_t originY, std::int32_t rowOffset)
{
    MonitorHeld held;
    DlListBusy busy(list);
    for (std::int32_t i = 0; i < count; ++i)
        if (!dlWriteRunTable(list, tables[i], originX, originY, rowOffset, 0, list->bandCount - 1, plainState,
                             nullptr))
            return false;
    return true;
}

// Cuts t to rows lo up to but not including hi and returns the number of pieces, 0 if none remain.
// out needs room for one piece per remaining row, as the fallback below may use them all.
std::int32_t dlTrapRows(const Trapezoid& t, std::int32_t lo, std::int32_t hi, Trapezoid* out)
{
    std::int32_t n = t.y1 - t.y0;
    std::int32_t k0 = std::max(0, lo - t.y0), k1 = std::min(n, hi - t.y0);
    if (k1 <= k0)
        return 0;
    if (k0 == 0 && k1 == n) {
        out[0] = t;
        return 1;
    }
    // Makes the edge for rows a to b - 1, counted from the trapezoid's top. A sloped edge's x
    // moves down by a rows: cutting rows 100 to 140 at 120 adds 20 * slope. False means that the
    // shortened edge would pass for vertical though its middle rows may lie in other columns.
    auto cut = [&](const TrapEdge& e, std::int32_t a, std::int32_t b, TrapEdge* r) {
        r->first = std::int16_t(trapEdgeXAt(e, a, n));
        r->last = std::int16_t(trapEdgeXAt(e, b - 1, n));
        r->x = e.first == e.last ? std::int32_t(std::uint32_t(std::uint16_t(r->first)) << 16)
                                 : std::int32_t(std::int64_t(e.x) + std::int64_t(a) * e.slope);
        r->slope = e.first == e.last ? 0 : e.slope;
        // Rows between first and last follow x and slope only while the
        // two ends differ.
        return !(e.first != e.last && r->first == r->last && b - a > 2);
    };
    Trapezoid piece{std::int16_t(t.y0 + k0), std::int16_t(t.y0 + k1), {}, {}};
    if (cut(t.left, k0, k1, &piece.left) && cut(t.right, k0, k1, &piece.right)) {
        out[0] = piece;
        return 1;
    }
    std::int32_t m = 0;
    // Falls back to one piece per row, each with exact columns. The result of cut is ignored
    // because it cannot be false for a single row.
    for (std::int32_t k = k0; k < k1; ++k) {
        Trapezoid row{std::int16_t(t.y0 + k), std::int16_t(t.y0 + k + 1), {}, {}};
        cut(t.left, k, k + 1, &row.left);
        cut(t.right, k, k + 1, &row.right);
        out[m++] = row;
    }
    return m;
}

// Marks a band into a buffer whose row 0 is the band's first row. The player has no clip
// procedure, so clip items do no more than flush the batch.
void dlRenderBand(DisplayList* list, std::int32_t band, MarkParams* params, int release)
{
    struct Render {
        MarkParams* params;
        std::int32_t y0, y1;
        std::vector<Trapezoid> pieces;
    } r{params, displayListBand(list, band)->y0, displayListBand(list, band)->y1, {}};
    DlPlayer player{[](const Trapezoid* traps, std::int32_t count, std::int32_t ox, std::int32_t oy, void* d) {
                        auto* r = static_cast<Render*>(d);
                        r->pieces.clear();
                        for (std::int32_t i = 0; i < count; ++i) {
                            std::size_t at = r->pieces.size();
                            // Grows by the worst case, one piece per band row, and is trimmed to
                            // the real count afterwards. The pointer is taken after the resize,
                            // which may move the storage.
                            r->pieces.resize(at + std::size_t(std::max(1, r->y1 - r->y0)));
                            // Trapezoid rows are relative to the origin, so the band's limits are
                            // moved by -oy to match.
                            std::int32_t m = dlTrapRows(traps[i], r->y0 - oy, r->y1 - oy, r->pieces.data() + at);
                            r->pieces.resize(at + std::size_t(m));
                        }
                        if (r->pieces.empty())
                            return;
                        r->params->originX = ox;
                        // Makes rows relative to the band: with oy 0 and a band starting at 256,
                        // row 256 is marked in buffer row 0.
                        r->params->originY = oy - r->y0;
                        r->params->table->traps(r->pieces.data(), std::int32_t(r->pieces.size()), r->params);
                    },
                    nullptr, &r,
                    [](const RunTable* t, std::int32_t ox, std::int32_t oy, void* d) {
                        // Run tables need no cutting here, since dlWriteRunTable already divided
                        // them by band.
                        auto* r = static_cast<Render*>(d);
                        r->params->originX = ox;
                        r->params->originY = oy - r->y0;
                        r->params->table->runs(t, r->params);
                    }};
    dlPlayBand(list, band, &player, release);
}
