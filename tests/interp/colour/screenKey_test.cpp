// Screen keys and the screen cache.
#include <gtest/gtest.h>

#include <vector>

#include "interp/colour/screen.h"
#include "interp/colour/screenKey.h"

namespace screenKeyTest {
namespace {

TEST(ScreenKey, KeysOfText)
{
    EXPECT_EQ(screenKeyOfString("abc", 3), 0xCADB9DD6u);
    EXPECT_EQ(screenKeyOfString("abc", 0), 0xCADB9DD6u);
    EXPECT_EQ(ScreenKeyOfBytes("abc", 3), 0xCADB9DD6u);
    EXPECT_EQ(screenKeyOfString("ab", 5), screenKeyOfString("ab", 2));
    EXPECT_EQ(screenKeyOfString("abcd", 3), 0xCADB9DD6u);
    EXPECT_EQ(ScreenKeyOfBytes("", 0), 0u);
    // Check values of the two registers: CRC-16/XMODEM and CRC-16/UMTS of
    // "123456789" are 0x31C3 and 0xFEE8.
    EXPECT_EQ(screenKeyOfString("123456789", 0), 0xFEE831C3u);
}

class ScreenCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        screenCacheReset();
        screenCacheTrim(100000);
    }
    void TearDown() override { screenCacheReset(); }
};

TEST_F(ScreenCacheTest, LookupAttachesAndCountsHits)
{
    ScreenRecord a{}, b{};
    screenCacheInsert(0xBEEF, nullptr, 5000);
    ScreenRecord* s = &a;
    EXPECT_TRUE(screenCacheLookup(0xBEEF, &s, 5000));
    EXPECT_EQ(s, nullptr); // the caller's screen went into the entry
    EXPECT_EQ(screenCacheEntry(0)->screen, &a);
    s = &b;
    EXPECT_TRUE(screenCacheLookup(0xBEEF, &s, 5000));
    EXPECT_EQ(s, &a); // the entry's screen is handed back
    for (int i = 0; i < 60; ++i)
        screenCacheLookup(0xBEEF, &s, 5000);
    EXPECT_EQ(screenCacheEntry(0)->hits, 50);
    // A miss enters the caller's screen.
    s = &b;
    EXPECT_FALSE(screenCacheLookup(0x1234, &s, 10));
    EXPECT_EQ(screenCacheCount(), 2);
    EXPECT_EQ(screenCacheUsed(), 5010);
}

TEST_F(ScreenCacheTest, EvictionTakesTheOldestScreenlessEntry)
{
    ScreenRecord live{};
    screenCacheInsert(1, nullptr, 100);
    screenCacheInsert(2, &live, 100);
    screenCacheInsert(3, nullptr, 100);
    EXPECT_TRUE(screenCacheEvict(77)); // not present: the oldest screenless
    EXPECT_EQ(screenCacheCount(), 2);
    for (int i = 0; i < screenCacheCount(); ++i)
        EXPECT_NE(screenCacheEntry(i)->key, 1u);
    // Entries with a screen stay however far over budget the cache is.
    screenCacheTrim(0);
    EXPECT_EQ(screenCacheCount(), 1);
    EXPECT_EQ(screenCacheEntry(0)->key, 2u);
    EXPECT_FALSE(screenCacheEvict(0));
    // Detached, it goes at the next trim.
    screenCacheRemove(2, &live);
    EXPECT_EQ(screenCacheCount(), 0);
}

TEST_F(ScreenCacheTest, ZeroBudgetEntersNothing)
{
    screenCacheReset();
    ScreenRecord a{};
    ScreenRecord* s = &a;
    EXPECT_FALSE(screenCacheLookup(5, &s, 10));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(screenCacheCount(), 0);
}

TEST_F(ScreenCacheTest, NeverGrowsPastItsTable)
{
    std::vector<ScreenRecord> live(kScreenCacheEntries + 5);
    for (int i = 0; i < kScreenCacheEntries + 5; ++i)
        screenCacheInsert(std::uint32_t(i + 1), &live[std::size_t(i)], 1);
    EXPECT_EQ(screenCacheCount(), kScreenCacheEntries);
}

TEST_F(ScreenCacheTest, AKeyTheCacheCouldNotTakeIsNotIndexed)
{
    // A table of screens in use, and no budget: a missed key is entered in
    // neither.
    std::vector<ScreenRecord> live(kScreenCacheEntries + 1);
    for (int i = 0; i < kScreenCacheEntries; ++i)
        screenCacheInsert(std::uint32_t(i + 1), &live[std::size_t(i)], 1);
    ScreenRecord* s = &live.back();
    EXPECT_FALSE(screenCacheLookup(5000, &s, 1));
    EXPECT_FALSE(screenCacheIndexes(5000));
    EXPECT_TRUE(screenCacheIndexes(kScreenCacheEntries));
    screenCacheReset();
    s = &live.back();
    EXPECT_FALSE(screenCacheLookup(5001, &s, 1));
    EXPECT_FALSE(screenCacheIndexes(5001));
    // With room it is.
    screenCacheTrim(100000);
    s = &live.back();
    EXPECT_FALSE(screenCacheLookup(5002, &s, 1));
    EXPECT_TRUE(screenCacheIndexes(5002));
}

} // namespace
} // namespace screenKeyTest
