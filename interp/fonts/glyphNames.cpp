// The glyph-name table.
#include "interp/fonts/glyphNames.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/fontErrors.h"
#include "interp/fonts/glyphCache.h"

namespace {

// Gives each glyph name a 16-bit id, which is the position of its entry in an array, and turns ids
// back into text. glyphNameIntern looks a name up through the cache manager; for an unknown one it
// takes an entry, stores the text and links the entry last. One static table holds the entries,
// the string heap and the cache control, so an array that moves must have its chains re-based and
// a purge must be followed by compaction. glyphNameTableResize has to succeed before a name can be
// interned.
struct GlyphNameEntry {
    CacheLink link;
    std::uint8_t length; // 0: free
    // Below 8 bytes the text itself; otherwise the heap offset of the copy
    // (a length byte and the text).
    std::uint8_t text[7];
};

constexpr std::uint8_t kHeapCopyFree = 0x80;
constexpr std::uint32_t kInlineLimit = 8;

struct Table {
    CacheControl control;
    GlyphNameEntry* entries;
    std::uint32_t capacity;
    std::uint8_t* heap;
    std::uint32_t fill;        // offset
    std::uint32_t heapUnits;
    // Size the heap starts with; heapCompact shrinks only a heap that is above it.
    std::uint32_t normalUnits;
    // Entries at kGlyphNameEntryBytes each plus the whole heap, filled or not; heapResize and
    // tableGrow keep it current.
    std::uint32_t totalBytes;
    std::uint32_t maxSize;
    bool refuseGrowth;
};

Table table{};

// While a purge may take names: a bit per id of the names that encodings in
// use hold, which stay (or null: only ".notdef" stays).
const std::uint8_t* heldNames = nullptr;
std::uint32_t heldNamesCount = 0;

// The names encodings in use hold, marked for the purges of its lifetime
// when one may come.
class HeldNames {
public:
    explicit HeldNames(bool wanted)
    {
        // When marks are already installed this object takes none, and its null marks make the
        // destructor leave the outer holder's set alone.
        if (!wanted || heldNames)
            return;
        std::uint32_t count = table.capacity;
        // One bit per id, rounded up: 450 entries take 450 / 8 + 1 = 57 bytes.
        marks = static_cast<std::uint8_t*>(memCalloc(count / 8 + 1, 1));
        if (!marks)
            raiseLimitCheck();
        encodingNamesInUse(marks, count);
        heldNames = marks;
        heldNamesCount = count;
    }
    ~HeldNames()
    {
        if (!marks)
            return;
        heldNames = nullptr;
        heldNamesCount = 0;
        memFree(marks);
    }
    HeldNames(const HeldNames&) = delete;
    HeldNames& operator=(const HeldNames&) = delete;

private:
    std::uint8_t* marks = nullptr;
};

// Ids at or past heldNamesCount count as not held: the table may have grown since the marks were
// taken, and the test also keeps the index inside the bitmap.
bool nameHeld(const void* entry)
{
    auto id = std::uint32_t(static_cast<const GlyphNameEntry*>(entry) - table.entries);
    return heldNames && id < heldNamesCount && (heldNames[id / 8] & (1u << (id % 8)));
}

struct NameKey {
    std::uint32_t length;
    const std::uint8_t* text;
};

std::uint32_t heapOffsetOf(const GlyphNameEntry* e)
{
    std::uint32_t off;
    std::memcpy(&off, e->text, sizeof off);
    return off;
}

void heapOffsetSet(GlyphNameEntry* e, std::uint32_t off) { std::memcpy(e->text, &off, sizeof off); }

// The 1 skips the length byte ahead of a heap copy. The pointer lasts only until the heap or the
// entry array moves or the name is purged.
const std::uint8_t* textOf(const GlyphNameEntry* e)
{
    return e->length < kInlineLimit ? e->text : table.heap + heapOffsetOf(e) + 1;
}

// A one-byte name hashes to 8 times its byte plus 1, so "A" (65) gives 521; longer ones go base
// 31, so "AB" gives 65 * 31 + 66 = 2081. heapCompact finds owners by recomputing this from the
// stored text, so it must depend on nothing but length and bytes.
std::uint32_t nameHash(std::uint32_t length, const std::uint8_t* text)
{
    if (length == 0)
        return 0;
    if (length == 1)
        return 8u * text[0] + 1;
    std::uint32_t h = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        h = h * 31 + text[i];
    return h;
}

std::uint32_t hashProc(const void* key)
{
    const auto* k = static_cast<const NameKey*>(key);
    return nameHash(k->length, k->text);
}

bool compareProc(const void* entry, const void* key)
{
    const auto* e = static_cast<const GlyphNameEntry*>(entry);
    const auto* k = static_cast<const NameKey*>(key);
    return e->length == k->length && std::memcmp(textOf(e), k->text, k->length) == 0;
}

// Argument 1 keeps ".notdef" (id 0).
int releaseProc(void* entry, void* argument)
{
    auto* e = static_cast<GlyphNameEntry*>(entry);
    if (argument == cacheModeArgument(1) && (e == table.entries || nameHeld(e)))
        return 1;
    // Only a flag is set here; the bytes stay where they are until heapCompact closes the gap.
    if (e->length >= kInlineLimit)
        table.heap[heapOffsetOf(e)] |= kHeapCopyFree;
    e->length = 0;
    return 0;
}

// Reallocates the heap to units x 11 bytes; false leaves it as it was.
bool heapResize(std::uint32_t units)
{
    if (table.refuseGrowth && units > table.heapUnits)
        return false;
    void* block = table.heap ? memRealloc(table.heap, units * kGlyphNameHeapUnit)
                             : memAlloc(units * kGlyphNameHeapUnit);
    if (!block)
        return false;
    // On a shrink the unsigned difference wraps, and adding it still lowers the total correctly.
    // heapUnits must keep its old value until this is done.
    table.totalBytes += (units - table.heapUnits) * kGlyphNameHeapUnit;
    table.heap = static_cast<std::uint8_t*>(block);
    table.heapUnits = units;
    return true;
}

// The entry whose heap copy starts at offset (found through its name).
GlyphNameEntry* entryOfCopy(std::uint32_t offset)
{
    std::uint32_t length = table.heap[offset];
    const std::uint8_t* text = table.heap + offset + 1;
    CacheBucket* b = cacheBucketOf(&table.control, nameHash(length, text));
    for (CacheLink* l = b->ring.next; l != &b->ring; l = l->next) {
        auto* e = reinterpret_cast<GlyphNameEntry*>(l);
        // The length test comes first because an entry's text field holds an offset only for names
        // of 8 bytes or more.
        if (e->length == length && heapOffsetOf(e) == offset)
            return e;
    }
    return nullptr;
}

void heapCompact()
{
    std::uint32_t read = 0, write = 0;
    while (read < table.fill) {
        std::uint8_t lengthByte = table.heap[read];
        std::uint32_t size = (lengthByte & 0x7F) + 1u;
        if (!(lengthByte & kHeapCopyFree)) {
            if (write != read) {
                // The owner is looked up before the move, since the search hashes the text at its
                // old offset and the move may overwrite it.
                GlyphNameEntry* e = entryOfCopy(read);
                std::memmove(table.heap + write, table.heap + read, size);
                if (e)
                    heapOffsetSet(e, write);
            }
            write += size;
        }
        read += size;
    }
    table.fill = write;
    std::uint32_t freeBytes = table.heapUnits * kGlyphNameHeapUnit - table.fill;
    // Gives back one step of 46 units (506 bytes) at most per compaction, and only when more than
    // that is free, so the text still fits. With 138 units (1518 bytes) filled to 900, 618 are
    // free and the heap returns to 92 units, 1012 bytes.
    if (table.heapUnits > table.normalUnits && freeBytes > kGlyphNameHeapGrowthUnits * kGlyphNameHeapUnit) {
        // Shrinking a block in place cannot fail; a heap that will not move
        // simply stays larger.
        heapResize(table.heapUnits - kGlyphNameHeapGrowthUnits);
    }
}

// Ids of purged names can be given to new names, so the glyph cache and the encodings are told
// here, before glyphNameIntern fills the entry it asked for.
void afterPurgeProc(void*)
{
    heapCompact();
    glyphCachePurgeDeadNames();
    encodingDropNames(false);
}

int tableGrow(std::uint32_t capacity);

void threadFree(std::uint32_t from, std::uint32_t to)
{
    // Pushing from the top down leaves the lowest id at the head of the free list, which on a
    // fresh table is id 0, the one ".notdef" needs.
    for (std::uint32_t i = to; i-- > from;) {
        table.entries[i].length = 0;
        table.entries[i].link.next = table.control.privateList;
        table.control.privateList = &table.entries[i].link;
    }
}

} // namespace

void glyphNameTableReset()
{
    table = Table{};
    heldNames = nullptr;
    heldNamesCount = 0;
    table.maxSize = 1500;
}

void glyphNameTableStart(int stage)
{
    if (stage == 0)
        glyphNameTableReset();
}

void glyphNameMaxSizeSet(std::uint32_t size) { table.maxSize = size; }
std::uint32_t glyphNameMaxSize() { return table.maxSize; }
CacheControl* glyphNameCache() { return &table.control; }
std::uint32_t glyphNameCapacity() { return table.capacity; }
std::uint32_t glyphNameHeapBytes() { return table.heapUnits * kGlyphNameHeapUnit; }
std::uint32_t glyphNameHeapFill() { return table.fill; }
void glyphNameHeapGrowthRefuse(bool refuse) { table.refuseGrowth = refuse; }

int glyphNameTableResize(std::uint32_t capacity)
{
    // The table never shrinks: a request at or below the present capacity succeeds without doing
    // anything.
    if (table.entries && table.capacity >= capacity)
        return 0;
    if (capacity < kGlyphNameMinCapacity || capacity > table.maxSize || capacity > kCacheCountLimit)
        return kCacheBadArguments;
    return tableGrow(capacity);
}

namespace {

int tableGrow(std::uint32_t capacity)
{
    // With at most one name present, ".notdef" in normal use, nothing is worth keeping and the
    // table is built afresh.
    if (!table.entries || table.control.count < 2) {
        if (table.entries)
            memFree(table.entries);
        if (table.heap)
            memFree(table.heap);
        CacheControl keep{};
        table.control = keep;
        table.entries = nullptr;
        table.heap = nullptr;
        // heapResize works from these figures, so they are cleared before it allocates the new
        // heap.
        table.heapUnits = table.fill = table.totalBytes = 0;
        // A capacity of 450 would give 225 units, which the cap brings down to 92, or 1012 bytes.
        table.normalUnits = capacity / 2 < 92 ? capacity / 2 : 92;
        if (!heapResize(table.normalUnits))
            return kGlyphNameNoMemory;
        table.entries = static_cast<GlyphNameEntry*>(memCalloc(capacity, sizeof(GlyphNameEntry)));
        // entries stays null on this path, so interning raises limitcheck; the heap just made is
        // freed by the next attempt.
        if (!table.entries)
            return kGlyphNameNoMemory;
        table.capacity = capacity;
        table.totalBytes += capacity * kGlyphNameEntryBytes;
        threadFree(0, capacity);
        table.control.hash = hashProc;
        table.control.compare = compareProc;
        table.control.release = releaseProc;
        table.control.afterPurge = afterPurgeProc;
        int r = cacheCreate(&table.control, sizeof(GlyphNameEntry), capacity, capacity / 10, 15, nullptr, nullptr,
                            "Font:GlyphNameCache");
        if (r != kCacheOk)
            return r;
        if (glyphNameIntern(7, ".notdef", true) != kGlyphNameNotdef)
            CantHappenForExport(kFatalGlyphNameNotdef);
        return 0;
    }
    // Grow in place: the chains hold addresses, so a moved array is re-based.
    GlyphNameEntry* old = table.entries;
    auto* grown = static_cast<GlyphNameEntry*>(memRealloc(old, capacity * sizeof(GlyphNameEntry)));
    if (!grown)
        return kGlyphNameNoMemory;
    if (grown != old) {
        // Chains lead both to entries and to the bucket rings that close them. Only addresses
        // inside the old array are shifted, by the same byte offset; ring addresses pass through
        // unchanged.
        auto rebase = [&](CacheLink* l) -> CacheLink* {
            auto* p = reinterpret_cast<std::uint8_t*>(l);
            auto* lo = reinterpret_cast<std::uint8_t*>(old);
            if (p >= lo && p < lo + table.capacity * sizeof(GlyphNameEntry))
                return reinterpret_cast<CacheLink*>(reinterpret_cast<std::uint8_t*>(grown) + (p - lo));
            return l;
        };
        // table.capacity is still the old count here and in the clearing below; raising it earlier
        // would re-base garbage and leave the new entries uncleared.
        for (std::uint32_t i = 0; i < table.capacity; ++i)
            grown[i].link.next = rebase(grown[i].link.next);
        for (CacheBucket* b = table.control.first; b <= table.control.last; ++b)
            b->ring.next = rebase(b->ring.next);
        table.control.privateList = rebase(table.control.privateList);
        table.entries = grown;
    }
    std::memset(grown + table.capacity, 0, (capacity - table.capacity) * sizeof(GlyphNameEntry));
    std::uint32_t oldCapacity = table.capacity;
    table.totalBytes += (capacity - oldCapacity) * kGlyphNameEntryBytes;
    table.capacity = capacity;
    threadFree(oldCapacity, capacity);
    cacheResize(&table.control, capacity, table.control.loadTarget);
    cacheSetPurgeAmount(&table.control, capacity / 10);
    return 0;
}

} // namespace

std::uint16_t glyphNameIntern(std::uint32_t length, const char* text, bool create)
{
    // The empty name never gets an entry, because length 0 marks a free one.
    if (length == 0)
        return kGlyphNameEmpty;
    if (length > 255 || !table.entries)
        raiseLimitCheck();
    NameKey key{length, reinterpret_cast<const std::uint8_t*>(text)};
    CacheBucket* bucket = nullptr;
    if (void* found = cacheLookup(&table.control, &key, &bucket))
        return std::uint16_t(static_cast<GlyphNameEntry*>(found) - table.entries);
    if (!create)
        return kGlyphNameNotFound;
    if (table.control.count >= table.capacity && table.capacity < table.maxSize) {
        std::uint32_t n = table.capacity + kGlyphNameGrowth;
        // The result is ignored: if growth fails, the full table is left to a purge. From 450 the
        // step goes to 600, and near the limit it stops at maxSize.
        glyphNameTableResize(n < table.maxSize ? n : table.maxSize);
    }
    // A purge to come keeps the names of the encodings in use: a font
    // shown on the page keeps its glyphs however many names others use.
    std::uint32_t hash = table.control.hash(&key);
    HeldNames held(table.control.count >= table.capacity ||
                   cacheBucketOf(&table.control, hash)->count >= kCacheBucketMaxEntries);
    // A bucket of names all in use takes no more; nothing a name's making
    // does links another, so the room found holds until the link.
    if (!cacheBucketWithRoom(&table.control, hash, cacheModeArgument(1)))
        raiseLimitCheck();
    auto* e = static_cast<GlyphNameEntry*>(cacheNewEntry(&table.control, cacheModeArgument(1), false));
    // Every name in use: the table grows past its size, as far as ids go.
    if (!e && table.capacity + kGlyphNameGrowth < kGlyphNameEmpty && tableGrow(table.capacity + kGlyphNameGrowth) == 0)
        e = static_cast<GlyphNameEntry*>(cacheNewEntry(&table.control, cacheModeArgument(1), false));
    if (!e)
        raiseLimitCheck();
    // A purge may have compacted the heap and moved names: the bucket
    // reported before still holds, as chains never change buckets.
    if (length < kInlineLimit) {
        e->length = std::uint8_t(length);
        std::memcpy(e->text, text, length);
    } else {
        // Measured only now, since a purge for the entry may have lowered the fill. One growth
        // step of 506 bytes is enough for the longest name, 256 bytes with its length byte.
        std::uint32_t freeBytes = table.heapUnits * kGlyphNameHeapUnit - table.fill;
        if (length + 1 > freeBytes && !heapResize(table.heapUnits + kGlyphNameHeapGrowthUnits)) {
            // A name whose text finds no room is refused, not half kept.
            e->length = 0;
            cacheDiscardEntry(&table.control, e, nullptr);
            raiseLimitCheck();
        }
        table.heap[table.fill] = std::uint8_t(length);
        std::memcpy(table.heap + table.fill + 1, text, length);
        e->length = std::uint8_t(length);
        heapOffsetSet(e, table.fill);
        table.fill += length + 1;
    }
    // Linked only once length and text are complete, because lookups compare them as soon as the
    // entry is in a chain.
    cacheLinkEntry(bucket, e);
    return std::uint16_t(e - table.entries);
}

// The text has no terminating zero, so callers must use the length. A null text tells an id
// without a name from a 255-byte name, whose length equals kGlyphNameNoText.
std::uint32_t glyphNameText(std::uint16_t id, const char** text)
{
    if (id == kGlyphNameEmpty) {
        *text = "";
        return 0;
    }
    if (!table.entries || id >= table.capacity || table.entries[id].length == 0) {
        *text = nullptr;
        return kGlyphNameNoText;
    }
    *text = reinterpret_cast<const char*>(textOf(&table.entries[id]));
    return table.entries[id].length;
}

void glyphNameTableSizes(std::uint32_t* inUse, std::uint32_t* reserved)
{
    if (!table.entries) {
        *inUse = *reserved = 0;
        return;
    }
    std::uint32_t base = kCacheControlBytes + table.control.bucketCount * kCacheBucketBytes;
    std::uint32_t heapUsed = 0;
    for (std::uint32_t i = 0; i < table.capacity; ++i)
        if (table.entries[i].length >= kInlineLimit)
            heapUsed += table.entries[i].length;
    *inUse = base + heapUsed + table.control.count * kGlyphNameEntryBytes;
    *reserved = base + table.totalBytes;
}

std::uint32_t glyphNamePurge(std::uint32_t target)
{
    // ".notdef" stays, but no HeldNames is set up here, so names that encodings use can be freed
    // as well.
    return cachePurgePass(&table.control, target, cacheModeArgument(1));
}
