/*
 * Computes screen keys and keeps the table that ties each key to a live screen and to the size
 * charged for it. A key is built between keyStart and keyValue, with the feed functions advancing
 * two registers shared by the whole file, so one key must be finished before the next is begun.
 * Spot keys follow the procedure recursively and need the operator set, which can be built once a
 * dictionary stack exists. In the cache, lookup attaches screens to entries and removal detaches
 * them; eviction for the budget takes detached entries alone.
 */
#include "interp/colour/screenKey.h"

#include <cstring>

#include "interp/colour/screen.h"
#include "interp/colour/screenStore.h"
#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"

namespace {

std::uint16_t tableA[256];
std::uint16_t tableB[256];
bool crcBuilt = false;
std::uint16_t regA = 0, regB = 0;

ScreenCacheEntry entries[kScreenCacheEntries];
std::int32_t entryCount = 0;
// Zero turns lookups off altogether.
std::int32_t budget = 0;
// The sum of the bytes of all entries, attached or not; it must change together with the table.
std::int32_t used = 0;
std::uint32_t lruCounter = 0;
bool tablesBuilt = false;

// The pure operator set: value words of the operators a keyed spot
// procedure may use, hashed by the XOR of their nibbles.
struct PureNode {
    std::uint32_t value;
    PureNode* next;
};
// One node for each name in the table below, so that building the set needs no allocation.
PureNode pureNodes[63];
PureNode* pureBuckets[16];
bool pureBuilt = false;

const char* const PureOperatorNames[63] = {
    "add",     "div",         "idiv",    "mod",   "mul",      "sub",         "abs",         "neg",
    "ceiling", "floor",       "round",   "truncate", "sqrt",  "atan",        "cos",         "sin",
    "exp",     "ln",          "log",     "array", "mark",     "length",      "get",         "getinterval",
    "astore",  "aload",       "forall",  "packedarray", "string", "anchorsearch", "search", "token",
    "eq",      "ne",          "ge",      "gt",    "le",       "lt",          "and",         "not",
    "or",      "xor",         "true",    "false", "bitshift", "if",          "ifelse",      "for",
    "repeat",  "loop",        "cvi",     "cvr",   "null",     "xcheck",      "pop",         "exch",
    "dup",     "copy",        "index",   "roll",  "cleartomark", "counttomark", "exec",
};

// The XOR of eight nibbles stays within 0..15 and so indexes the sixteen buckets directly;
// 0x12345678 gives 8.
std::uint32_t nibbleHash(std::uint32_t w)
{
    std::uint32_t h = 0;
    for (int i = 0; i < 8; ++i)
        h ^= (w >> (4 * i)) & 0xF;
    return h;
}

// Entry j is what the register becomes when byte j is shifted through it bit by bit. For j = 1 the
// bit reaches the top after seven shifts, and the eighth leaves the polynomial itself.
void crcTable(std::uint16_t* table, std::uint16_t poly)
{
    for (int j = 0; j < 256; ++j) {
        std::uint16_t r = std::uint16_t(j << 8);
        for (int b = 0; b < 8; ++b)
            r = std::uint16_t((r & 0x8000) ? (r << 1) ^ poly : r << 1);
        table[j] = r;
    }
}

void feedByte(std::uint8_t b)
{
    regA = std::uint16_t(tableA[((regA >> 8) ^ b) & 0xFF] ^ (regA << 8));
    regB = std::uint16_t(tableB[((regB >> 8) ^ b) & 0xFF] ^ (regB << 8));
}
// The low byte goes first whatever the host's byte order, and feedWord likewise sends the low half
// first.
void feedHalf(std::uint32_t v)
{
    feedByte(std::uint8_t(v));
    feedByte(std::uint8_t(v >> 8));
}
void feedWord(std::uint32_t v)
{
    feedHalf(v & 0xFFFF);
    feedHalf(v >> 16);
}
void keyStart()
{
    if (!crcBuilt)
        screenCacheCrcInit();
    regA = regB = 0;
}
std::uint32_t keyValue() { return (std::uint32_t(regB) << 16) | regA; }

bool dictionariesExist() { return dictionaryStack != nullptr && stackDepth(dictionaryStack) > 0; }

// Names are looked up as they are defined at this moment, and their value words are recorded;
// names that are not found are left out. Clearing the buckets first lets a rebuild reuse the nodes
// from the beginning.
void spotOperatorSetBuild()
{
    std::memset(pureBuckets, 0, sizeof pureBuckets);
    int used = 0;
    for (const char* text : PureOperatorNames) {
        PSObject n, value;
        nameFromCString(text, &n);
        if (!dictStackLoad(n, &value))
            continue;
        PureNode* node = &pureNodes[used++];
        node->value = value.value;
        std::uint32_t h = nibbleHash(value.value);
        node->next = pureBuckets[h];
        pureBuckets[h] = node;
    }
    pureBuilt = true;
}

// Zero means that no built-in spot operator has been set.
std::uint32_t builtinSpotValue = 0;

bool pureOperator(std::uint32_t value)
{
    if (builtinSpotValue && value == builtinSpotValue)
        return true;
    for (PureNode* n = pureBuckets[nibbleHash(value)]; n; n = n->next)
        if (n->value == value)
            return true;
    return false;
}

// Feeds a procedure's meaning into the registers, with a tag byte before each object. If dup and
// mul resolve to pure operators, {dup mul} feeds 9, then 7 and a length half for each operator,
// then 15. On false the registers hold a partial key that must not be used.
bool spotProcKeyFeed(PSObject o, int depth)
{
    // Deeply nested procedures are not keyed rather than walked without end.
    if (depth > 64)
        return false;
    // Executable names are replaced by what they stand for, so redefining a name changes the key.
    // A name may lead to another name; the limit ends a chain that loops.
    for (int names = 0; objectType(o) == kTypeName && objectExecutable(o); ++names) {
        if (names > 64 || !dictStackLoad(o, &o))
            return false;
    }
    int type = objectFullType(o);
    switch (type) {
    case kTypeFile:
    case kTypeDictionary:
    case kTypeFontId:
    case kSubtypeSave:
        return false;
    case kTypeOperator:
        if (!pureOperator(o.value))
            return false;
        // The operator is represented by its length field, not by the value word used for the
        // purity check.
        feedByte(7);
        feedHalf(objectLength(o));
        return true;
    case kTypeString: {
        // The characters are fed rather than the string's address, so equal strings at different
        // places give equal keys.
        feedByte(5);
        const std::uint8_t* b = arenaAt<std::uint8_t>(o.value);
        for (std::uint32_t i = 0; i < objectLength(o); ++i)
            feedByte(b[i]);
        return true;
    }
    case kTypeArray:
    case kTypePackedArray: {
        feedByte(9);
        PSObject it = o, element;
        for (std::uint32_t left = objectLength(o); left > 0; --left) {
            compositeNextElement(&it, &element);
            if (!spotProcKeyFeed(element, depth + 1))
                return false;
        }
        // The closing byte records where nesting ends; without it, {{1} 2} and {{1 2}} would feed
        // the same bytes.
        feedByte(15);
        return true;
    }
    default:
        feedByte(std::uint8_t(type));
        feedWord(o.value);
        return true;
    }
}

} // namespace

void screenKeyBuiltinSpotSet(std::uint32_t value) { builtinSpotValue = value; }

void screenCacheCrcInit()
{
    crcTable(tableA, 0x1021);
    crcTable(tableB, 0x8005);
    crcBuilt = true;
}

// With n zero or negative the text is read up to its terminator; with a positive n it ends at the
// terminator or after n characters, whichever comes first.
std::uint32_t screenKeyOfString(const char* text, std::int32_t n)
{
    keyStart();
    for (std::int32_t i = 0; (n <= 0 || i < n) && text[i]; ++i)
        feedByte(std::uint8_t(text[i]));
    return keyValue();
}

std::uint32_t ScreenKeyOfBytes(const void* bytes, std::int32_t n)
{
    keyStart();
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    for (std::int32_t i = 0; i < n; ++i)
        feedByte(b[i]);
    return keyValue();
}

// Keys a screen by the threshold bytes its rows deliver. The registers are file state, so the
// callback needs no context; it returns zero for each row.
std::uint32_t screenKeyOfThresholds(ScreenRecord* r)
{
    keyStart();
    screenForEachRow(
        r,
        [](void*, const std::uint8_t* p, const std::uint8_t* end) {
            for (; p < end; ++p)
                feedByte(*p);
            return 0;
        },
        nullptr);
    return keyValue();
}

bool screenKeyOfSpot(const float cell[4], const PSObject* spot, std::uint32_t* key, std::int32_t height,
                     std::int32_t width, std::int32_t shift, std::int32_t replicatedWidth)
{
    if (!dictionariesExist()) {
        *key = 0;
        return false;
    }
    // A limit of zero leaves the budget as it is and just builds the tables.
    if (!tablesBuilt)
        screenCacheSetLimit(0);
    keyStart();
    for (int i = 0; i < 4; ++i) {
        std::uint32_t w;
        // The bits of the floats are fed, not rounded values, so cells that differ in the last bit
        // get different keys.
        std::memcpy(&w, &cell[i], 4);
        feedWord(w);
    }
    feedWord(std::uint32_t(height));
    feedWord(std::uint32_t(width));
    feedWord(std::uint32_t(shift));
    feedWord(std::uint32_t(replicatedWidth));
    bool ok = spot && spotProcKeyFeed(*spot, 0);
    *key = keyValue();
    // When this is false the key has been written but covers part of the procedure at most, so the
    // result must be checked before the key is used.
    return ok;
}

// ---- The cache -------------------------------------------------------------------------

bool screenCacheLookup(std::uint32_t key, ScreenRecord** screen, std::int32_t bytes)
{
    // The screen pointer works both ways. The caller passes its own screen; on a hit it gets back
    // the screen already attached, or null when its own was attached to a free entry. On a miss
    // its screen is offered to the table and null comes back with false.
    if (budget == 0) {
        *screen = nullptr;
        return false;
    }
    for (std::int32_t i = 0; i < entryCount; ++i) {
        ScreenCacheEntry& e = entries[i];
        if (e.key != key)
            continue;
        if (e.screen) {
            *screen = e.screen;
        } else {
            e.screen = *screen;
            *screen = nullptr;
        }
        // Hits count as extra age stamps in the eviction score, so the cap limits how long past
        // popularity can protect an entry.
        if (e.hits < 50)
            e.hits += 1;
        e.lruStamp = lruCounter++;
        return true;
    }
    screenCacheInsert(key, *screen, bytes);
    *screen = nullptr;
    return false;
}

void screenCacheInsert(std::uint32_t key, ScreenRecord* screen, std::int32_t bytes)
{
    // A table whose entries all have screens cannot take another: the new
    // screen then simply goes uncached.
    if (entryCount == kScreenCacheEntries && !screenCacheEvict(0))
        return;
    // Inserted with its screen attached, the new entry cannot be the one evicted by the loop
    // below. The total may stay above the budget when the other entries are attached too.
    entries[entryCount++] = ScreenCacheEntry{key, 0, screen, lruCounter++, bytes};
    used += bytes;
    while (used > budget && screenCacheEvict(0)) {
    }
}

bool screenCacheIndexes(std::uint32_t key)
{
    for (std::int32_t i = 0; i < entryCount; ++i)
        if (entries[i].key == key)
            return true;
    return false;
}

// A non-zero key selects its entry even if a screen is attached. Otherwise, or when that key is
// not found, the detached entry with the lowest stamp plus hits goes: stamp 100 with 50 hits
// outlasts stamp 140 with 3. Returns false when there is nothing to evict.
bool screenCacheEvict(std::uint32_t key)
{
    std::int32_t chosen = -1;
    std::uint32_t best = 0;
    for (std::int32_t i = 0; i < entryCount; ++i) {
        const ScreenCacheEntry& e = entries[i];
        if (key != 0 && e.key == key) {
            chosen = i;
            break;
        }
        if (e.screen)
            continue;
        std::uint32_t score = e.lruStamp + e.hits;
        if (chosen < 0 || score < best) {
            chosen = i;
            best = score;
        }
    }
    if (chosen < 0)
        return false;
    ScreenCacheEntry gone = entries[chosen];
    used -= gone.bytes;
    // The last entry moves into the gap, so indexes do not survive an eviction, and the evicted
    // entry had to be copied beforehand.
    entries[chosen] = entries[--entryCount];
    screenStoreRemove(gone.key, true);
    if (gone.screen) {
        // The screen keeps its data but no longer has a kept file.
        gone.screen->flags &= ~(kScreenStored | kScreenKeyed);
        // With neither a kept file nor data in memory there is nothing to load the tile from, so
        // the screen must count as not built.
        if (!gone.screen->data)
            gone.screen->flags &= ~kScreenBuilt;
    }
    return true;
}

// Detaches the screen but keeps the entry, so a later lookup can attach another screen to it. The
// entry is now open to eviction, which is why an overrun of the budget is worked off here.
void screenCacheRemove(std::uint32_t key, const ScreenRecord* screen)
{
    for (std::int32_t i = 0; i < entryCount; ++i)
        if (entries[i].key == key && entries[i].screen == screen) {
            entries[i].screen = nullptr;
            break;
        }
    while (used > budget && screenCacheEvict(0)) {
    }
}

void screenCacheSetLimit(std::int32_t bytes)
{
    if (bytes != 0)
        budget = bytes;
    if (dictionariesExist()) {
        tablesBuilt = true;
        screenCacheCrcInit();
        spotOperatorSetBuild();
    }
}

// Unlike screenCacheSetLimit, this takes zero literally: lookups stop and detached entries are
// evicted until the total is down to zero or none are left.
void screenCacheTrim(std::int32_t bytes)
{
    budget = bytes;
    while (used > budget && screenCacheEvict(0)) {
    }
}

std::int32_t screenCacheUsed() { return used; }
std::int32_t screenCacheCount() { return entryCount; }
const ScreenCacheEntry* screenCacheEntry(std::int32_t i) { return i >= 0 && i < entryCount ? &entries[i] : nullptr; }

// Deletes no files and leaves the flags of attached screens alone. The CRC tables remain valid, as
// they depend on nothing but the polynomials.
void screenCacheReset()
{
    entryCount = 0;
    budget = 0;
    used = 0;
    lruCounter = 0;
    tablesBuilt = false;
    pureBuilt = false;
    builtinSpotValue = 0;
    std::memset(pureBuckets, 0, sizeof pureBuckets);
}
