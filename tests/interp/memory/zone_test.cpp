/*
 * Runs the heap, pool, block and page zones through one handle interface and checks what they
 * answer to zoneQuery, how allocating and freeing change those answers, and how each kind fails. A
 * zone is created with its own constructor, then used through zoneAlloc, zoneFree and zoneQuery
 * whatever its class. The page zones also register a memory client, whose id sits in the first
 * word of the zone.
 */
#include <cstring>
#include <set>

#include "memoryFixture.h"

namespace zoneTest {
namespace {

using Zones = MemoryTest;

// Passing a callback goes with client flags 4 and priority 100 below; the page zone created with a
// null one gets 0 and 9999.
int noop(int, std::int32_t, void*, void*, void*)
{
    return 0;
}

TEST_F(Zones, QueriesOfEveryClass)
{
    MemZone dflt = zoneDefault();
    MemZone heapZone = zoneCreate(&ZMallocZoneClass, 0);
    MemZone pool = poolZoneCreate(40, 4000);
    alignas(8) static std::uint8_t store[100];
    MemZone blk = blockZoneCreate(store, sizeof store, 24);
    MemZone page = pageZoneCreate(noop, nullptr, 100000);
    MemZone vpage = pageZoneCreate(nullptr, nullptr, 4000000);
    EXPECT_STREQ((*dflt)->name, "ZSureMallocZone");
    EXPECT_STREQ((*pool)->name, "PoolZone");
    EXPECT_STREQ((*vpage)->name, "VPageZone");
    EXPECT_EQ(zoneQuery(dflt, 1), 1);
    EXPECT_EQ(zoneQuery(dflt, 0), -1);
    EXPECT_EQ(zoneQuery(heapZone, 1), 1);
    EXPECT_EQ(zoneQuery(heapZone, 0), -1);
    // For selector 1 a zone of fixed-size blocks answers with the block size negated, while the
    // others give a small positive number. Selector 0 gives the free bytes, or -1 from the heap
    // zones.
    EXPECT_EQ(zoneQuery(pool, 1), -40);
    EXPECT_EQ(zoneQuery(pool, 0), 4000);
    EXPECT_EQ(zoneQuery(blk, 1), -24);
    EXPECT_EQ(zoneQuery(blk, 0), 4 * 24);  // blocks start below 100 - 24 + 1
    EXPECT_EQ(zoneQuery(page, 1), -8192);
    EXPECT_EQ(zoneQuery(vpage, 1), 4);
    EXPECT_EQ(zoneQuery(page, 0), freePages() * 8192);
    EXPECT_EQ(zoneQuery(page, 2), -1);
    // The page zones' clients.
    MemClientInfo info{};
    memClientInfo(int(zoneWords(page)[0]), &info);
    EXPECT_EQ(info.flags, 4);
    EXPECT_EQ(info.priority, 100);
    // 100000 / 8192 is 12, so the limit is 13 pages; 4000000 / 8192 is 488, which gives the 489
    // below.
    EXPECT_EQ(info.limit, 100000 / 8192 + 1);
    memClientInfo(int(zoneWords(vpage)[0]), &info);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.priority, 9999);
    EXPECT_EQ(info.limit, 489);
}

TEST_F(Zones, AllocationThroughHandles)
{
    MemZone pool = poolZoneCreate(40, 4000);
    void* a = zoneAlloc(pool, 40);
    EXPECT_EQ(zoneQuery(pool, 0), 3960);
    zoneFree(pool, a);
    EXPECT_EQ(zoneQuery(pool, 0), 4000);

    alignas(8) static std::uint8_t store[96];
    MemZone blk = blockZoneCreate(store, sizeof store, 32);
    void* x = zoneAlloc(blk, 1);
    void* y = zoneAlloc(blk, 1);
    void* z = zoneAlloc(blk, 1);
    EXPECT_EQ(zoneAlloc(blk, 1), nullptr);
    EXPECT_EQ(std::set<void*>({x, y, z}).size(), 3u);
    zoneFree(blk, y);
    zoneFree(blk, x);
    EXPECT_EQ(zoneAlloc(blk, 1), x);  // last in, first out
    EXPECT_EQ(zoneAlloc(blk, 1), y);

    MemZone vpage = pageZoneCreate(nullptr, nullptr, 4000000);
    // With the zone's own overhead 8190 bytes no longer fit one 8192-byte page, so the free
    // returns two.
    auto* v = static_cast<std::uint8_t*>(zoneAlloc(vpage, 8190));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v) % 8, 0u);
    std::memset(v, 1, 8190);
    std::int32_t before = freePages();
    zoneFree(vpage, v);
    EXPECT_EQ(freePages(), before + 2);

    MemZone page = pageZoneCreate(noop, nullptr, 100000);
    void* pg = zoneAlloc(page, 5);
    EXPECT_EQ(pageStartOf(pg), pg);
    zoneFree(page, pg);

    auto* m = static_cast<std::uint8_t*>(zoneAlloc(zoneDefault(), 64));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(m[i], 0);
    zoneFree(zoneDefault(), m);
    expectConsistent();
}

TEST_F(Zones, DestroyClosesTheZone)
{
    // The default zone refuses to be destroyed and must still answer queries afterwards.
    EXPECT_EQ(zoneDestroy(zoneDefault()), -1);
    EXPECT_EQ(zoneQuery(zoneDefault(), 1), 1);
    MemZone z = zoneCreate(&ZMallocZoneClass, 16);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zoneWords(z)[0], 0u);
    EXPECT_EQ(zoneDestroy(z), 0);
    MemZone p = poolZoneCreate(16, 160);
    zoneClose(p);
    EXPECT_EQ(fatalsOf([] {
                  alignas(8) static std::uint8_t s[64];
                  blockZoneCreate(s, 64, 4);
              }).size(),
              1u);
}

TEST_F(Zones, TheSureZoneRaisesVMErrorWhenTheHeapIsExhausted)
{
    resetMemory(2);
    // The same request fails in two ways: the default zone raises an error, the plain heap zone
    // returns null.
    std::int32_t code = raisedBy([] { zoneAlloc(zoneDefault(), 100000); });
    EXPECT_EQ(code, kErrCodeRecorded);
    EXPECT_EQ(zoneAlloc(zoneCreate(&ZMallocZoneClass, 0), 100000), nullptr);
}

}  // namespace
} // namespace zoneTest
