// The scalers' interface records and the TrueType scaler's shared areas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "interp/scalers/scalerSetup.h"

namespace rodaScalersTest {
namespace {

// Number of blocks currently held, not the total ever made: countedAllocate raises it and
// countedFree lowers it. Its address also serves as the client data pointer, which lets both
// callbacks check that the scaler passes that pointer through.
int allocations = 0;
// Once this many blocks are held, countedAllocate returns null. It must not exceed 3, the number
// of slots in the static storage there.
int allocationLimit = 0;
std::vector<std::uint32_t> sizes;

void* countedAllocate(std::uint32_t size, void* data)
{
    EXPECT_EQ(data, &allocations);
    if (allocations >= allocationLimit)
        return nullptr;
    ++allocations;
    sizes.push_back(size);
    // Each slot is 263 eight-byte words, 2104 bytes, so the largest area of 2096 bytes fits. The
    // slot follows from the number of blocks held, so blocks stay distinct only while no free
    // comes between two allocations.
    static std::uint64_t storage[3][2096 / 8 + 1];
    return storage[allocations - 1];
}
void countedFree(void*, void* data)
{
    EXPECT_EQ(data, &allocations);
    // The block itself is static storage, so giving it back only lowers the count.
    --allocations;
}

ScalerClientProcs counted()
{
    ScalerClientProcs client{};
    client.allocateBlock = countedAllocate;
    client.freeBlock = countedFree;
    return client;
}

} // namespace

TEST(RodaScalers, EachRecordHasItsEngineAndEveryProcedure)
{
    ScalerInterface t1{};
    EXPECT_EQ(type1ScalerInterfaceInit(&t1), 0);
    EXPECT_EQ(t1.engineId, kScalerEngineType1);
    ScalerInterface tt{};
    ScalerClientProcs client = counted();
    allocations = 0;
    allocationLimit = 3;
    sizes.clear();
    ScalerClientProcs heap{};
    // The three shared areas use up the whole limit of the counting client, so the TrueType
    // instance attempt gets a client that can still allocate.
    heap.allocateBlock = [](std::uint32_t n, void*) { return std::malloc(n); };
    heap.freeBlock = [](void* p, void*) { std::free(p); };
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client, &allocations), 0);
    EXPECT_EQ(tt.engineId, kScalerEngineTrueType);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{848, 1024, 2096}));
    // The Type 1 record is the engine: it asks for its work buffers and
    // refuses an instance without font data.
    std::int32_t t1Sizes[kScalerWorkBuffers] = {};
    t1.workBufferSizes(t1Sizes);
    EXPECT_EQ(t1Sizes[0], 16384);
    EXPECT_EQ(t1Sizes[3], 4096);
    void* none = nullptr;
    Fixed identity[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
    EXPECT_EQ(t1.createInstance(nullptr, identity, nullptr, kFixedOne, kFixedOne, &client, &none, nullptr),
              kScalerBadArgument);
    EXPECT_EQ(none, nullptr);
    // The TrueType engine asks for its work buffers; without readable font
    // data it makes no instance.
    std::int32_t ttSizes[kScalerWorkBuffers] = {1, 1, 1, 1, 1};
    // The array starts as all ones, so the expected 0 in the last entry shows that the call wrote
    // it.
    tt.workBufferSizes(ttSizes);
    EXPECT_EQ(std::vector<std::int32_t>(ttSizes, ttSizes + 5), (std::vector<std::int32_t>{8192, 2048, 2048, 3072, 0}));
    EXPECT_EQ(tt.createInstance(nullptr, identity, nullptr, kFixedOne, kFixedOne, &heap, &none, nullptr),
              kScalerBadArgument);
    EXPECT_EQ(none, nullptr);
    EXPECT_NE(t1.setWeights, nullptr);
    EXPECT_EQ(tt.setWeights, nullptr);
    std::set<void*> distinct;
    for (int i = 0; i < 3; ++i)
        distinct.insert(trueTypeWorkBlock(i));
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    // The release gets the same client and data as the set-up. The count must return to 0, and
    // trueTypeWorkBlock must stop handing out the old address.
    EXPECT_EQ(tt.releaseShared(&client, &allocations), 0);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(trueTypeWorkBlock(0), nullptr);
}

TEST(RodaScalers, TrueTypeSetUpFailures)
{
    ScalerInterface tt{};
    // A missing client and a client without procedures both report a scan failure, distinct from
    // the no-memory result below.
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, nullptr, nullptr), kScalerScanFailure);
    ScalerClientProcs none{};
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &none, nullptr), kScalerScanFailure);
    // Memory runs out at each of the three areas in turn: what was had is
    // given back.
    for (int limit = 0; limit < 3; ++limit) {
        ScalerClientProcs client = counted();
        allocations = 0;
        // Limit 0 fails at the first area with nothing to return; limit 2 fails at the third with
        // two blocks to return.
        allocationLimit = limit;
        EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client, &allocations), kScalerNoMemory) << limit;
        EXPECT_EQ(allocations, 0) << limit;
        EXPECT_EQ(trueTypeWorkBlock(0), nullptr);
    }
}

} // namespace rodaScalersTest
