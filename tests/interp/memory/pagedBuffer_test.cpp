// Paged buffers: the count asked for when it fits, shrinking to the budget
// and to the pages free, and limitcheck below the minimum.
#include "interp/memory/pagedBuffer.h"

#include "memoryFixture.h"

namespace pagedBufferTest {
namespace {

class PagedBuffer : public MemoryTest {
protected:
    void SetUp() override
    {
        MemoryTest::SetUp();
        pagedBufferReset(0);
        pagedBufferBudgetSet(0);
    }
    void TearDown() override
    {
        pagedBufferBudgetSet(0);
        MemoryTest::TearDown();
    }
};

int holder(int, std::int32_t, void*, void*, void*) { return 0; }

TEST_F(PagedBuffer, TheCountAskedForWhenItFitsAndTheBudgetShrinksIt)
{
    std::int32_t count = 100, pages = 0;
    void* block = pagedBufferAlloc(10, &count, &pages, 100, 24);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(count, 100);
    EXPECT_EQ(pages, 2);
    pagedBufferFree(block, pages);

    // 4 pages' budget: the count shrinks to it.
    pagedBufferBudgetSet(4 * kPageSize);
    count = 1000;
    block = pagedBufferAlloc(1, &count, &pages, kPageSize, 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(pages, 4);
    pagedBufferFree(block, pages);
}

TEST_F(PagedBuffer, FewerPagesThanAskedButNeverFewerThanTheMinimum)
{
    const std::int32_t available = pagesAvailable(0);
    ASSERT_GT(available, 8);
    // Another client holds all but three pages.
    int other = memClientRegister(holder, nullptr, 1, 1, -1);
    void* held = pagesAlloc(available - 3, other);
    ASSERT_NE(held, nullptr);
    std::int32_t count = 40, pages = 0;
    void* block = pagedBufferAlloc(2, &count, &pages, kPageSize, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(count, 3);
    // Two pages needed with only one free.
    pagedBufferFree(block, pages);
    void* single = pagesAlloc(2, other);
    ASSERT_NE(single, nullptr);
    count = 2;
    EXPECT_EQ(raisedBy([&] { pagedBufferAlloc(2, &count, &pages, kPageSize, 0); }), kErrCodeLimitCheck);
    pagesFree(single, 2);
    pagesFree(held, available - 3);
}

} // namespace
} // namespace pagedBufferTest
