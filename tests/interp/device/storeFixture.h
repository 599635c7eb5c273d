// A fresh interpreter memory of 8 MB and an empty list of block stores for
// each test.
#pragma once

#include <gtest/gtest.h>

#include "interp/exec/monitor.h"
#include "interp/device/blockStore.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

class StoreTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(std::int64_t(1024) * kPageSize)), nullptr);
        pagesNoteInitContext();
        monitorReset();
        blockStoreModuleReset();
    }
};
