/*
 * Stores values by key up to a total cost for each cache. An entry sits in two rings: its hash
 * bucket, for finding it, and the order of use, where the `next` end is the least recently used
 * and is evicted first. Entries of all caches come from one shared pool. A lookup that misses can
 * have the cache's class create the value, which is then entered after idle entries are evicted to
 * make room. Entries the class calls busy are passed over, so the total can exceed the limit.
 */
#include "interp/memory/keyedCache.h"

#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"

namespace {

KeyedCacheRecord* allCaches = nullptr;
PoolRecord* entryPool = nullptr;

KeyedCacheEntry* fromBucketLinks(ListNode* n)
{
    return reinterpret_cast<KeyedCacheEntry*>(reinterpret_cast<std::uint8_t*>(n)
                                              - offsetof(KeyedCacheEntry, bucketLinks));
}

KeyedCacheEntry* fromLruLinks(ListNode* n)
{
    return reinterpret_cast<KeyedCacheEntry*>(reinterpret_cast<std::uint8_t*>(n) - offsetof(KeyedCacheEntry, lruLinks));
}

std::uint32_t hashOf(KeyedCacheRecord* c, CacheWord key)
{
    return c->cls && c->cls->hash ? c->cls->hash(key) : std::uint32_t(key);
}

bool keysEqual(KeyedCacheRecord* c, CacheWord key, CacheWord entryKey)
{
    return c->cls && c->cls->equal ? c->cls->equal(key, entryKey) != 0 : key == entryKey;
}

bool isBusy(KeyedCacheRecord* c, KeyedCacheEntry* e)
{
    return c->cls && c->cls->busy && c->cls->busy(e->value);
}

KeyedCacheEntry* keyedCacheFindEntry(KeyedCacheRecord* c, CacheWord key, std::uint32_t* index)
{
    *index = hashOf(c, key) % c->bucketCount;
    ListNode* head = &c->buckets[*index];
    for (ListNode* n = head->previous; n != head; n = n->previous) {
        KeyedCacheEntry* e = fromBucketLinks(n);
        if (keysEqual(c, key, e->key))
            return e;
    }
    return nullptr;
}

void unlinkEntry(KeyedCacheRecord* c, KeyedCacheEntry* e)
{
    listRemove(&e->bucketLinks);
    listRemove(&e->lruLinks);
    c->total -= e->cost;
}

// The entry must be out of both rings already. Release gets 1 here and 0 in keyedCacheReclaim,
// where the entry lives on for reuse.
void keyedCacheDiscard(KeyedCacheRecord* c, KeyedCacheEntry* e)
{
    if (c->cls && c->cls->release)
        c->cls->release(e->value, 1);
    poolPut(entryPool, e);
}

// Evicts idle entries from the least recently used end until the new cost
// fits; an evicted entry of at least the new cost is handed back instead.
KeyedCacheEntry* keyedCacheMakeRoom(KeyedCacheRecord* c, std::uint32_t* cost)
{
    // With limit 100, total 95 and a new cost of 20, an idle entry of cost 10 is discarded, and
    // the 85 left are still too many. A next one of cost 30 is unlinked and returned, with *cost
    // set to 30. Null means that the cost fits or no idle entry is left.
    if (!(c->limit < c->total + *cost))
        return nullptr;
    ListNode* n = c->lru.next;
    while (n != &c->lru) {
        KeyedCacheEntry* e = fromLruLinks(n);
        n = n->next;
        if (isBusy(c, e))
            continue;
        unlinkEntry(c, e);
        if (e->cost >= *cost) {
            *cost = e->cost;
            return e;
        }
        keyedCacheDiscard(c, e);
        if (c->total + *cost <= c->limit)
            break;
    }
    return nullptr;
}

bool keyedCacheEnter(KeyedCacheRecord* c, std::uint32_t index, CacheWord key, CacheWord value, std::uint32_t cost,
                     void** slot)
{
    // A slot carries an entry taken by keyedCacheReclaim. Clearing it hands the entry to the
    // cache, so the caller does not put it back as well.
    auto* e = static_cast<KeyedCacheEntry*>(slot ? *slot : nullptr);
    if (slot)
        *slot = nullptr;
    if (!e)
        e = static_cast<KeyedCacheEntry*>(poolTryGet(entryPool));
    if (!e) {
        if (c->cls && c->cls->release)
            c->cls->release(value, 1);
        return false;
    }
    e->value = value;
    e->cost = cost;
    e->key = key;
    // The new entry is in neither ring yet, so making room cannot evict it. keyedCacheMakeRoom
    // overwrites the cost it is given, hence the copy.
    if (c->limit < c->total + cost) {
        std::uint32_t want = cost;
        if (KeyedCacheEntry* old = keyedCacheMakeRoom(c, &want))
            keyedCacheDiscard(c, old);
    }
    e->bucket = index;
    listInsertBefore(&c->buckets[index], &e->bucketLinks);
    listInsertBefore(&c->lru, &e->lruLinks);
    c->total += cost;
    return true;
}

void keyedCacheTrim(KeyedCacheRecord* c)
{
    ListNode* n = c->lru.next;
    while (n != &c->lru && c->total > c->limit) {
        KeyedCacheEntry* e = fromLruLinks(n);
        n = n->next;
        if (isBusy(c, e))
            continue;
        unlinkEntry(c, e);
        keyedCacheDiscard(c, e);
    }
}

}  // namespace

// The name is kept as a pointer and compared later, so it must outlive the cache. A name already
// in use ends in memCantHappen.
KeyedCacheRecord* keyedCacheCreate(const char* name, const KeyedCacheClass* cls, std::uint32_t limit,
                                   std::uint32_t buckets)
{
    if (!entryPool)
        entryPool = poolCreate(sizeof(KeyedCacheEntry), 10, 0, 10, 0);
    if (keyedCacheByName(name))
        memCantHappen(0);
    if (buckets == 0)
        buckets = 1;
    auto* c = static_cast<KeyedCacheRecord*>(memCalloc(1, sizeof(KeyedCacheRecord)));
    if (!c)
        return nullptr;
    auto* table = static_cast<ListNode*>(memCalloc(buckets, sizeof(ListNode)));
    if (!table) {
        memFree(c);
        return nullptr;
    }
    c->name = name;
    c->cls = cls;
    c->limit = limit;
    c->total = 0;
    listInit(&c->lru);
    c->bucketCount = buckets;
    c->buckets = table;
    for (std::uint32_t i = 0; i < buckets; ++i)
        listInit(&table[i]);
    c->next = allCaches;
    allCaches = c;
    return c;
}

int keyedCacheLookup(KeyedCacheRecord* c, CacheWord key, CacheWord* value)
{
    std::uint32_t index = 0;
    if (KeyedCacheEntry* e = keyedCacheFindEntry(c, key, &index)) {
        *value = e->value;
        if (c->lru.previous != &e->lruLinks) {
            listRemove(&e->lruLinks);
            listInsertBefore(&c->lru, &e->lruLinks);
        }
        return 1;
    }
    if (!c->cls || !c->cls->create)
        return 0;
    // `create` may replace the key, but the bucket index comes from the original, so the new key
    // must hash to the same bucket.
    CacheWord k = key;
    CacheWord v = 0;
    std::uint32_t cost = 0;
    void* slot = nullptr;
    if (c->cls->create(&k, &v, &cost, &slot)) {
        if (!keyedCacheEnter(c, index, k, v, cost, &slot))
            return 0;
        *value = v;
        return 1;
    }
    // The creation failed after taking an entry; that entry is in no ring and has to go back to
    // the pool.
    if (slot)
        poolPut(entryPool, slot);
    return 0;
}

int keyedCacheInsert(KeyedCacheRecord* c, CacheWord key, CacheWord value, std::uint32_t cost)
{
    std::uint32_t index = 0;
    if (keyedCacheFindEntry(c, key, &index))
        memCantHappen(0);
    return keyedCacheEnter(c, index, key, value, cost, nullptr) ? 1 : 0;
}

void keyedCacheRemove(KeyedCacheRecord* c, CacheWord key)
{
    std::uint32_t index = 0;
    if (KeyedCacheEntry* e = keyedCacheFindEntry(c, key, &index)) {
        unlinkEntry(c, e);
        keyedCacheDiscard(c, e);
    }
}

// Lets a `create` procedure reuse an old value and its entry. The entry is already out of both
// rings, so it has to come back through the slot. The answer is 0 when the cost already fits or no
// idle entry is large enough.
CacheWord keyedCacheReclaim(KeyedCacheRecord* c, std::uint32_t* cost, void** slot)
{
    KeyedCacheEntry* e = keyedCacheMakeRoom(c, cost);
    if (!e)
        return 0;
    *slot = e;
    if (c->cls && c->cls->release)
        c->cls->release(e->value, 0);
    return e->value;
}

void keyedCacheSetLimit(KeyedCacheRecord* c, std::uint32_t limit)
{
    c->limit = limit;
    if (limit < c->total)
        keyedCacheTrim(c);
}

int keyedCacheUsage(KeyedCacheRecord* c, std::uint32_t* limit, std::uint32_t* total)
{
    *limit = c->limit;
    *total = c->total;
    return 0;
}

void keyedCachePurge(KeyedCacheRecord* c, CacheWord a, CacheWord b)
{
    ListNode* n = c->lru.previous;
    while (n != &c->lru) {
        KeyedCacheEntry* e = fromLruLinks(n);
        n = n->previous;
        bool remove;
        // A `select` procedure decides alone, even over busy entries; without one the busy test
        // decides, and with neither every entry goes.
        if (c->cls && c->cls->select)
            remove = c->cls->select(a, b, e->key, e->value) != 0;
        else if (c->cls && c->cls->busy)
            remove = !c->cls->busy(e->value);
        else
            remove = true;
        if (remove) {
            unlinkEntry(c, e);
            keyedCacheDiscard(c, e);
        }
    }
}

void keyedCacheVisit(KeyedCacheRecord* c, void (*proc)(CacheWord, CacheWord, void*), void* data)
{
    for (ListNode* n = c->lru.previous; n != &c->lru;) {
        KeyedCacheEntry* e = fromLruLinks(n);
        // Stepping on first lets `proc` remove the entry it is given, but not the one that comes
        // next in this walk.
        n = n->previous;
        proc(e->key, e->value, data);
    }
}

KeyedCacheRecord* keyedCacheByName(const char* name)
{
    for (KeyedCacheRecord* c = allCaches; c; c = c->next)
        if (std::strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

void keyedCachesReset()
{
    allCaches = nullptr;
    entryPool = nullptr;
}
