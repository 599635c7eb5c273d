// The scalers' interface records and the TrueType scaler's work blocks.
#include <gtest/gtest.h>

#include <set>

#include "interp/core/rodaScalers.h"

namespace {

// Fills in the interface records of the Type 1 and TrueType scalers and calls their procedures
// with little or no data, checking the codes they return. Setting up the TrueType record also
// takes work blocks from the client's allocator. The tests supply one that counts its calls here
// and returns null once the limit is reached, so both counters must be set before each set-up that
// uses it.
int allocations = 0;
int allocationLimit = 0;

// The data pointer must arrive as the caller gave it, here the address of the counter. Blocks are
// handed out in order from static storage; the tests never set the limit above
// kTrueTypeWorkBlocks, which keeps the index in range.
void* countedAllocate(std::uint32_t size, void* data)
{
    EXPECT_EQ(data, &allocations);
    if (allocations >= allocationLimit)
        return nullptr;
    ++allocations;
    static char storage[kTrueTypeWorkBlocks][kTrueTypeWorkBlockSize];
    EXPECT_EQ(size, kTrueTypeWorkBlockSize);
    return storage[allocations - 1];
}

} // namespace

TEST(RodaScalers, EachRecordHasItsEngineAndEveryProcedure)
{
    ScalerInterface t1{};
    EXPECT_EQ(type1ScalerInterfaceInit(&t1), 0);
    EXPECT_EQ(t1.engineId, kScalerEngineType1);
    ScalerInterface tt{};
    ScalerClientProcs client{};
    client.allocateBlock = countedAllocate;
    allocations = 0;
    allocationLimit = kTrueTypeWorkBlocks;
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client, &allocations), 0);
    EXPECT_EQ(tt.engineId, kScalerEngineTrueType);
    // The Type 1 record is the engine: it asks for its work buffers and
    // refuses an instance without font data.
    std::int32_t t1Sizes[kScalerWorkBuffers] = {};
    t1.workBufferSizes(t1Sizes);
    EXPECT_EQ(t1Sizes[0], 16384);
    EXPECT_EQ(t1Sizes[3], 4096);
    void* none = nullptr;
    Fixed identity[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
    // No font data is given, so the call must fail and leave the instance pointer null.
    EXPECT_EQ(t1.createInstance(nullptr, identity, nullptr, kFixedOne, kFixedOne, &client, &none, nullptr),
              kScalerBadArgument);
    EXPECT_EQ(none, nullptr);
    // The TrueType stand-in refuses every request and its instances stay idle.
    for (const ScalerInterface* s : {&tt}) {
        void* instance = nullptr;
        Fixed m[6] = {kFixedOne, 0, 0, kFixedOne, 0, 0};
        EXPECT_EQ(s->createInstance(nullptr, m, nullptr, kFixedOne, kFixedOne, &client, &instance, nullptr),
                  kScalerNotAvailable);
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(s->renderBitmap(nullptr, &client, nullptr, nullptr, nullptr, nullptr, nullptr),
                  kScalerNotAvailable);
        EXPECT_EQ(s->renderOutline(nullptr, &client, nullptr, nullptr, nullptr, 1, nullptr), kScalerNotAvailable);
        EXPECT_EQ(s->reset(nullptr), kScalerIdle);
        // Filled with ones first, so that the zeros checked below must have been written by the
        // call.
        std::int32_t sizes[kScalerWorkBuffers] = {1, 1, 1, 1, 1};
        s->workBufferSizes(sizes);
        for (std::int32_t size : sizes)
            EXPECT_EQ(size, 0);
    }
    EXPECT_NE(t1.setWeights, nullptr);
    // This entry stays null for TrueType, so a caller has to test it before calling.
    EXPECT_EQ(tt.setWeights, nullptr);
    // A set drops duplicates, so its size shows that no two work blocks share an address.
    std::set<void*> distinct;
    for (int i = 0; i < kTrueTypeWorkBlocks; ++i)
        distinct.insert(trueTypeWorkBlock(i));
    EXPECT_EQ(distinct.size(), std::size_t(kTrueTypeWorkBlocks));
    EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST(RodaScalers, TrueTypeSetUpFailures)
{
    ScalerInterface tt{};
    // A missing client and a client without an allocator give the same code, which differs from
    // the one for memory running out.
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, nullptr, nullptr), kScalerScanFailure);
    ScalerClientProcs none{};
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &none, nullptr), kScalerScanFailure);
    // Memory runs out at each of the three blocks in turn.
    for (int limit = 0; limit < kTrueTypeWorkBlocks; ++limit) {
        ScalerClientProcs client{};
        client.allocateBlock = countedAllocate;
        // Set back in each round, so that limits 0, 1 and 2 make the first, second and third
        // request fail.
        allocations = 0;
        allocationLimit = limit;
        EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client, &allocations), kScalerNoMemory) << limit;
    }
}
