// A fresh interpreter memory and forgotten image scratch state per test.
#pragma once

#include <gtest/gtest.h>

#include "interp/memory/pageManager.h"
#include "interp/image/imageScratch.h"
#include "support/interpMemory.h"

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(std::int64_t(512) * kPageSize); }
    void TearDown() override { imageScratchReset(); }

    void fresh(std::int64_t bytes)
    {
        imageScratchReset();
        ASSERT_NE(interpMemoryFresh(pagesRangeBytes(bytes)), nullptr);
        pagesNoteInitContext();
    }
};
