/*
 * Builds, copies, moves, measures and frees regions: chains of records that each hold items of one
 * kind, in 16-bit coordinates relative to the record's own origin. New items go into the head
 * record while it has the right kind and room; otherwise a new record is put in front, so callers
 * must keep the returned head. Records come from a pool made on first use, while item buffers and
 * run data come from the heap and belong to the record until regionFreeChain. A separate free list
 * of 2000-byte blocks must be filled by reservation before blocks are taken from it.
 */
#include "interp/device/region.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"

namespace {

// Divided by the nominal item sizes, this gives 100 trapezoids, 140 run tables or 233 mask items a
// record. The buffer really allocated is that count times the true structure size, so it may be
// larger than 2800 bytes.
constexpr std::int32_t kItemBufferBytes = 2800;

PoolRecord* regionPool = nullptr;
void* blockFreeList = nullptr;
std::int32_t blockFreeCount = 0;

// Items of a kind counted as the display list and the accounting count
// them: 28 bytes a trapezoid, 20 a run table, 12 a mask item.
std::int32_t nominalItemSize(std::int32_t kind)
{
    switch (kind) {
    case kRegionTraps:
        return 28;
    case kRegionRuns:
        return 20;
    case kRegionMasks:
        return 12;
    default:
        return std::int32_t(sizeof(ImageMarkItem));
    }
}

// The true size in memory, used for allocation and as the stride between items. It must be kept
// apart from nominalItemSize, because structures holding pointers vary in size with the platform.
std::int32_t itemSize(std::int32_t kind)
{
    switch (kind) {
    case kRegionTraps:
        return sizeof(Trapezoid);
    case kRegionRuns:
        return sizeof(RunTable);
    case kRegionMasks:
        return sizeof(MaskItem);
    default:
        return sizeof(ImageMarkItem);
    }
}

// Holds the monitor for a scope, so that every return path leaves it.
struct MonitorHold {
    MonitorHold() { FGEnterMonitor(); }
    ~MonitorHold() { FGExitMonitor(); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;
};

// The edge's x has 16 fraction bits, so a shift of dx pixels adds dx << 16. The sum is done
// unsigned because negative shifts and wrap-around are then well defined: dx = -3 adds 0xFFFD0000,
// which takes 3.0 away.
void shiftEdge(TrapEdge& e, std::int32_t dx)
{
    e.first = std::int16_t(e.first + dx);
    e.last = std::int16_t(e.last + dx);
    e.x = std::int32_t(std::uint32_t(e.x) + (std::uint32_t(dx) << 16));
}

void shiftTraps(Trapezoid* t, std::int32_t n, std::int32_t dx, std::int32_t dy)
{
    for (std::int32_t i = 0; i < n; ++i) {
        t[i].y0 = std::int16_t(t[i].y0 + dy);
        t[i].y1 = std::int16_t(t[i].y1 + dy);
        shiftEdge(t[i].left, dx);
        shiftEdge(t[i].right, dx);
    }
}

void shiftBox(Box16& b, std::int32_t dx, std::int32_t dy)
{
    b.x0 = std::int16_t(b.x0 + dx);
    b.x1 = std::int16_t(b.x1 + dx);
    b.y0 = std::int16_t(b.y0 + dy);
    b.y1 = std::int16_t(b.y1 + dy);
}

} // namespace

std::int32_t regionItemCapacity(std::int32_t kind) { return kItemBufferBytes / nominalItemSize(kind); }

// Drops the pool and the free list without freeing them; the next regionAlloc creates a new pool.
void regionModuleReset()
{
    regionPool = nullptr;
    blockFreeList = nullptr;
    blockFreeCount = 0;
}

// Sets no field of the record: the caller must fill it, through regionInit or by copying another
// record over it. Null when the pool has none to give.
regionRecord* regionAlloc()
{
    MonitorHold hold;
    if (!regionPool)
        regionPool = poolCreate(sizeof(regionRecord), 100, 0, 0, 0);
    return static_cast<regionRecord*>(poolTryGet(regionPool));
}

// The error is raised after regionAlloc has returned, so the monitor hold taken there has already
// ended.
regionRecord* regionAllocOrFail()
{
    regionRecord* r = regionAlloc();
    if (!r)
        raisePSError(kErrCodeLimitCheck);
    return r;
}

// The record takes over the origin of the one it is put in front of, so items added to a chain
// keep the same local coordinates. Zero capacity makes the first regionAddItems allocate a buffer.
regionRecord* regionInit(regionRecord* record, regionRecord* next)
{
    record->kind = kRegionEmpty;
    bboxEmpty(&record->box);
    record->next = next;
    record->originX = next ? next->originX : 0;
    record->originY = next ? next->originY : 0;
    record->serial = 0;
    record->count = 0;
    record->capacity = 0;
    record->items = nullptr;
    return record;
}

// Frees a whole chain with all it owns: for run tables also the data and index of each table. A
// null chain returns before the monitor is entered.
void regionFreeChain(regionRecord* chain)
{
    if (!chain)
        return;
    MonitorHold hold;
    while (chain) {
        // Read before poolPut, after which the record is no longer ours.
        regionRecord* next = chain->next;
        if (chain->kind == kRegionRuns && chain->items) {
            RunTable* t = regionItems<RunTable>(chain);
            for (std::int32_t i = 0; i < chain->count; ++i) {
                if (t[i].data)
                    memFree(t[i].data);
                if (t[i].index)
                    memFree(t[i].index);
            }
        }
        if (chain->kind != kRegionEmpty && chain->items)
            memFree(chain->items);
        poolPut(regionPool, chain);
        chain = next;
    }
}

// Returns the head that now holds the item, or null when memory is short, in which case the
// caller's chain is unchanged and still the caller's. The item is copied byte for byte, so
// pointers in it pass to the region. size must not exceed the true item size of the kind, and
// itemBox must be in the head's local coordinates.
regionRecord* regionAddItems(regionRecord* region, std::int32_t kind, const void* item, std::int32_t size,
                             const Box16* itemBox)
{
    regionRecord* head = region;
    bool fresh = false;
    if (!region || region->kind != kind || region->count >= region->capacity) {
        // An empty head is filled in place; one of another kind, or a full one, gets a new record
        // in front.
        if (!region || region->kind != kRegionEmpty) {
            regionRecord* r = regionAlloc();
            if (!r)
                return nullptr;
            head = regionInit(r, region);
            fresh = true;
        }
        std::int32_t capacity = regionItemCapacity(kind);
        void* buffer = memCalloc(std::uint32_t(capacity), std::uint32_t(itemSize(kind)));
        if (!buffer) {
            if (fresh) {
                // Unlinked first, or regionFreeChain would free the caller's chain along with the
                // new record.
                head->next = nullptr;
                regionFreeChain(head);
            }
            return nullptr;
        }
        head->kind = kind;
        head->capacity = std::int16_t(capacity);
        head->count = 0;
        head->items = buffer;
    }
    bboxUnion(&head->box, head->box, *itemBox);
    std::memcpy(static_cast<std::uint8_t*>(head->items) + std::size_t(head->count) * itemSize(kind), item,
                std::size_t(size));
    head->count += 1;
    return head;
}

// Gives the copy its own data, but no index; runTableIndexBuild can make one later. length counts
// 16-bit words, hence the doubling. On failure the destination's pointers are null, so it can be
// freed like any other table.
bool runTableCopy(const RunTable* source, RunTable* destination)
{
    *destination = *source;
    destination->index = nullptr;
    destination->data = nullptr;
    if (source->length < 0)
        CantHappenForExport(kFatalRegionRange);
    std::uint32_t bytes = std::uint32_t(source->length) * 2;
    if (bytes == 0)
        return true;
    auto* data = static_cast<std::int16_t*>(memAlloc(bytes));
    if (!data)
        return false;
    std::memcpy(data, source->data, bytes);
    destination->data = data;
    return true;
}

// The table stays the caller's, since the region gets a copy. Once regionAddItems succeeds the
// region owns the copied data; if it fails, the data is freed here.
regionRecord* regionAddRunRow(regionRecord* region, const RunTable* table)
{
    RunTable copy;
    if (!runTableCopy(table, &copy))
        return nullptr;
    regionRecord* head = regionAddItems(region, kRegionRuns, &copy, sizeof copy, &copy.box);
    if (!head && copy.data)
        memFree(copy.data);
    return head;
}

regionRecord* regionAddRunRowOrFail(regionRecord* region, const RunTable* table)
{
    regionRecord* r = regionAddRunRow(region, table);
    if (!r)
        raisePSError(kErrCodeLimitCheck);
    return r;
}

// A deep copy of the chain in the same order. Null means either an empty chain or short memory,
// and a partial copy is freed. Kinds beyond kRegionMasks are fatal.
regionRecord* regionCopy(const regionRecord* chain)
{
    regionRecord* first = nullptr;
    regionRecord* last = nullptr;
    for (const regionRecord* s = chain; s; s = s->next) {
        if (s->kind < 0 || s->kind > kRegionMasks)
            CantHappenForExport(kFatalRegionKind);
        regionRecord* r = regionAlloc();
        if (!r) {
            regionFreeChain(first);
            return nullptr;
        }
        *r = *s;
        r->next = nullptr;
        // The copy's buffer is exactly full, so a later regionAddItems to a non-empty copy starts
        // a new record instead of writing past the end.
        r->capacity = r->count;
        r->items = nullptr;
        if (last)
            last->next = r;
        else
            first = r;
        last = r;
        if (s->kind == kRegionEmpty || s->count == 0)
            continue;
        std::uint32_t bytes = std::uint32_t(s->count) * std::uint32_t(itemSize(s->kind));
        // Zeroed memory matters for run tables: if a copy fails midway, regionFreeChain walks all
        // count tables and must find null pointers in those not reached.
        void* buffer = memCalloc(1, bytes);
        if (!buffer) {
            r->kind = kRegionEmpty;
            regionFreeChain(first);
            return nullptr;
        }
        r->items = buffer;
        if (s->kind == kRegionRuns) {
            const RunTable* from = regionItems<RunTable>(s);
            RunTable* to = regionItems<RunTable>(r);
            for (std::int32_t i = 0; i < s->count; ++i) {
                if (!runTableCopy(&from[i], &to[i])) {
                    regionFreeChain(first);
                    return nullptr;
                }
            }
        } else {
            std::memcpy(buffer, s->items, bytes);
        }
    }
    return first;
}

regionRecord* regionCopyOrFail(const regionRecord* chain)
{
    // A null result is an error only when there was something to copy.
    regionRecord* r = regionCopy(chain);
    if (!r && chain)
        raisePSError(kErrCodeLimitCheck);
    return r;
}

// Moves only the origins, so the cost does not depend on the number of items; regionSetOrigin is
// the one that rewrites them.
int regionTranslate(regionRecord* chain, std::int32_t dx, std::int32_t dy)
{
    for (regionRecord* r = chain; r; r = r->next) {
        r->originX += dx;
        r->originY += dy;
    }
    return 1;
}

// Changes the origin without moving the marks: items shift by old minus new. With originX going
// from 100 to 96, dx is 4 and a local x of 10 becomes 14, which is device x 110 both times. Only
// this record is changed, not the rest of its chain, and the shifted values must fit in 16 bits.
void regionSetOrigin(regionRecord* record, std::int32_t x, std::int32_t y)
{
    if (record->originX == x && record->originY == y)
        return;
    std::int32_t dx = record->originX - x;
    std::int32_t dy = record->originY - y;
    switch (record->kind) {
    case kRegionEmpty:
        // The inverted empty box must stay as it is; adding to 32767 would wrap it.
        break;
    case kRegionTraps:
        shiftBox(record->box, dx, dy);
        shiftTraps(regionItems<Trapezoid>(record), record->count, dx, dy);
        break;
    case kRegionRuns: {
        shiftBox(record->box, dx, dy);
        RunTable* t = regionItems<RunTable>(record);
        for (std::int32_t i = 0; i < record->count; ++i) {
            shiftBox(t[i].box, dx, dy);
            // Run data holds no y values, as rows follow from the box, so a purely vertical move
            // leaves it alone.
            if (dx == 0)
                continue;
            std::int16_t* p = t[i].data;
            for (std::int32_t row = t[i].box.y0; row < t[i].box.y1; ++row) {
                // Each row is a count n followed by n pairs of x values. The counts are stepped
                // over unshifted, so row lengths and any index stay valid.
                std::int32_t n = *p++;
                for (std::int32_t k = 0; k < 2 * n; ++k, ++p)
                    *p = std::int16_t(*p + dx);
            }
        }
        break;
    }
    case kRegionMasks: {
        shiftBox(record->box, dx, dy);
        MaskItem* m = regionItems<MaskItem>(record);
        for (std::int32_t i = 0; i < record->count; ++i) {
            m[i].x += dx;
            m[i].y += dy;
        }
        break;
    }
    case kRegionImages: {
        shiftBox(record->box, dx, dy);
        ImageMarkItem* im = regionItems<ImageMarkItem>(record);
        for (std::int32_t i = 0; i < record->count; ++i)
            shiftTraps(im[i].traps, im[i].trapCount, dx, dy);
        break;
    }
    default:
        CantHappenForExport(kFatalRegionKind);
    }
    record->originX = x;
    record->originY = y;
}

// True for a single trapezoid whose two sides each start and end at the same x.
bool regionIsRect(const regionRecord* record)
{
    if (record->kind != kRegionTraps || record->count != 1)
        return false;
    const Trapezoid& t = regionItems<Trapezoid>(record)[0];
    return t.left.first == t.left.last && t.right.first == t.right.last;
}

// Nominal bytes, not the heap's: 36 a record plus its used items. A record with one run table of
// length 10 counts 36 + 20 + 20 = 76.
std::int32_t regionMemorySize(const regionRecord* chain)
{
    std::int32_t total = 0;
    for (const regionRecord* r = chain; r; r = r->next) {
        total += 36;
        switch (r->kind) {
        case kRegionEmpty:
            break;
        case kRegionTraps:
            total += 28 * r->count;
            break;
        case kRegionRuns: {
            const RunTable* t = regionItems<RunTable>(r);
            for (std::int32_t i = 0; i < r->count; ++i)
                total += 20 + 2 * t[i].length;
            break;
        }
        case kRegionMasks:
            total += 12 * r->count;
            break;
        default:
            CantHappenForExport(kFatalRegionKind);
        }
    }
    return total;
}

// Frees nothing: it builds the row index of each run table that has none, which speeds up later
// runRowAt calls.
void regionReleaseRuns(regionRecord* chain)
{
    MonitorHold hold;
    for (regionRecord* r = chain; r; r = r->next) {
        if (r->kind != kRegionRuns)
            continue;
        RunTable* t = regionItems<RunTable>(r);
        for (std::int32_t i = 0; i < r->count; ++i)
            if (!t[i].index)
                runTableIndexBuild(&t[i]);
    }
}

// Points at the row's count word, or gives null outside y0 <= y < y1. Rows vary in length, so they
// must be walked; the index shortens the walk to at most 31 rows. For the 70th row after y0,
// index[2] leads to row 64 and 6 rows are skipped.
const std::int16_t* runRowAt(const RunTable* table, std::int32_t y)
{
    if (y < table->box.y0 || y >= table->box.y1)
        return nullptr;
    const std::int16_t* p = table->data;
    std::int32_t d = y - table->box.y0;
    if (d == 0)
        return p;
    std::int32_t skip = d;
    if (table->index) {
        p += table->index[d / 32];
        skip = d % 32;
    }
    while (skip-- > 0)
        p += 1 + 2 * *p;
    return p;
}

// Notes the word offset of every 32nd row: 70 rows need 3 entries, for rows 0, 32 and 64. Short
// tables get none, and a failed allocation is harmless because runRowAt then walks from the first
// row.
void runTableIndexBuild(RunTable* table)
{
    std::int32_t rows = table->box.y1 - table->box.y0;
    if (rows < 32 || table->index)
        return;
    auto* index = static_cast<std::int16_t*>(memCalloc(1, std::uint32_t(2 * ((rows + 31) / 32))));
    if (!index)
        return;
    std::int32_t offset = 0;
    const std::int16_t* p = table->data;
    for (std::int32_t i = 0; i < rows; ++i) {
        if (i % 32 == 0)
            index[i / 32] = std::int16_t(offset);
        offset += 1 + 2 * p[offset];
    }
    table->index = index;
}

// ---- Boxes --------------------------------------------------------------------------------

void bboxEmpty(Box16* box) { *box = Box16{32767, -32768, 32767, -32768}; }

// Worked out in a local box, so result may be one of the inputs. The inverted box of bboxEmpty
// leaves the other box unchanged.
void bboxUnion(Box16* result, const Box16& a, const Box16& b)
{
    Box16 r;
    r.x0 = a.x0 < b.x0 ? a.x0 : b.x0;
    r.x1 = a.x1 > b.x1 ? a.x1 : b.x1;
    r.y0 = a.y0 < b.y0 ? a.y0 : b.y0;
    r.y1 = a.y1 > b.y1 ? a.y1 : b.y1;
    *result = r;
}

void regionCopyHeader(Box16* result, const Box16& box) { *result = box; }

// A trapezoid without height gives a box of no width at its left edge. Otherwise only the left
// side is searched for the minimum and the right side for the maximum, which relies on the sides
// not crossing.
void trapBounds(Box16* result, const Trapezoid& t)
{
    if (t.y0 >= t.y1) {
        *result = Box16{t.left.first, t.left.first, t.y0, t.y1};
        return;
    }
    result->x0 = t.left.first < t.left.last ? t.left.first : t.left.last;
    result->x1 = t.right.first > t.right.last ? t.right.first : t.right.last;
    result->y0 = t.y0;
    result->y1 = t.y1;
}

void maskItemBounds(Box16* result, const MaskItem& m)
{
    *result = Box16{std::int16_t(m.x), std::int16_t(m.x + m.mask->width), std::int16_t(m.y),
                    std::int16_t(m.y + m.mask->height)};
}

// Adds each record's origin in 32 bits, so records of different origins can be combined. With
// nothing to add, the result stays inverted, its minima above its maxima.
void regionBounds(const regionRecord* chain, Box32* result)
{
    Box32 r{2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1};
    for (const regionRecord* c = chain; c; c = c->next) {
        std::int32_t x0 = c->box.x0 + c->originX, x1 = c->box.x1 + c->originX;
        std::int32_t y0 = c->box.y0 + c->originY, y1 = c->box.y1 + c->originY;
        if (c->box.x0 > c->box.x1 || c->box.y0 > c->box.y1)
            continue; // an empty box adds nothing
        if (x0 < r.x0) r.x0 = x0;
        if (x1 > r.x1) r.x1 = x1;
        if (y0 < r.y0) r.y0 = y0;
        if (y1 > r.y1) r.y1 = y1;
    }
    *result = r;
}

void regionBoundsShort(FloatBox* result, const regionRecord* chain)
{
    Box32 b;
    regionBounds(chain, &b);
    result->xmin = float(b.x0);
    result->ymin = float(b.y0);
    result->xmax = float(b.x1) - 0.00001f;
    result->ymax = float(b.y1) - 0.00001f;
}

// Leaves origins out, so the result is meaningful only when the chain's records share one origin.
void regionChainLocalBounds(const regionRecord* chain, Box16* result)
{
    bboxEmpty(result);
    for (const regionRecord* c = chain; c; c = c->next)
        bboxUnion(result, *result, c->box);
}

// ---- The 2000-byte block pool ------------------------------------------------------------

void* blockAlloc2000(std::int32_t* sizeOut)
{
    void* b = blockFreeList;
    if (!b)
        CantHappenForExport(kFatalRegionRange);
    // The first bytes of a free block hold the link to the next one. Taking a block never
    // allocates: an empty list is fatal, so blocks must be reserved beforehand.
    std::memcpy(&blockFreeList, b, sizeof(void*));
    blockFreeCount -= 1;
    *sizeOut = 2000;
    return b;
}

void blockFree2000(void* block)
{
    std::memcpy(block, &blockFreeList, sizeof(void*));
    blockFreeList = block;
    blockFreeCount += 1;
}

// All or nothing: when the allocation fails at block i, the i blocks already added are given back.
bool blockPoolReserve(std::int32_t n)
{
    for (std::int32_t i = 0; i < n; ++i) {
        void* b = memAlloc(2000);
        if (!b) {
            blockPoolRelease(i);
            return false;
        }
        blockFree2000(b);
    }
    return true;
}

// Stops early when the list runs out, since blocks in use cannot be released.
void blockPoolRelease(std::int32_t n)
{
    std::int32_t size;
    for (std::int32_t i = 0; i < n && blockFreeList; ++i)
        memFree(blockAlloc2000(&size));
}

void blockPoolReserveOne()
{
    if (!blockPoolReserve(1))
        CantHappenForExport(kFatalRegionRange);
}

std::int32_t blockPoolFreeCount() { return blockFreeCount; }

// For positive m. The division truncates towards zero, so 10 and 4 give q = 2, raised to 3 because
// 8 < 10, hence 12; -10 and 4 give -8 with no step up.
std::int32_t roundUpToMultiple(std::int32_t a, std::int32_t m)
{
    std::int32_t q = a / m;
    if (q * m < a)
        q += 1;
    return q * m;
}
