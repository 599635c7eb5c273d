// The scalers' interface records and the TrueType scaler's work blocks.
#include <gtest/gtest.h>

#include <set>

#include "interp/core/rodaScalers.h"

namespace {

int allocations = 0;
int allocationLimit = 0;

void* countedAllocate(std::uint32_t size)
{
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
    ScalerClient client{countedAllocate};
    allocations = 0;
    allocationLimit = kTrueTypeWorkBlocks;
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client), 0);
    EXPECT_EQ(tt.engineId, kScalerEngineTrueType);
    for (int i = 0; i < kScalerProcCount; ++i) {
        ASSERT_NE(t1.procs[i], nullptr) << i;
        ASSERT_NE(tt.procs[i], nullptr) << i;
        EXPECT_EQ(t1.procs[i](nullptr), kScalerNotAvailable);
    }
    std::set<void*> distinct;
    for (int i = 0; i < kTrueTypeWorkBlocks; ++i)
        distinct.insert(trueTypeWorkBlock(i));
    EXPECT_EQ(distinct.size(), std::size_t(kTrueTypeWorkBlocks));
    EXPECT_EQ(distinct.count(nullptr), 0u);
}

TEST(RodaScalers, TrueTypeSetUpFailures)
{
    ScalerInterface tt{};
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, nullptr), kScalerSetupFailed);
    ScalerClient none{nullptr};
    EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &none), kScalerSetupFailed);
    // Memory runs out at each of the three blocks in turn.
    for (int limit = 0; limit < kTrueTypeWorkBlocks; ++limit) {
        ScalerClient client{countedAllocate};
        allocations = 0;
        allocationLimit = limit;
        EXPECT_EQ(trueTypeScalerInterfaceInit(&tt, &client), kScalerNoMemory) << limit;
    }
}
