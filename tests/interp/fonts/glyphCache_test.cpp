// The glyph cache: keys, lookups, insertion under purge, removal walks and
// the bookkeeping on ready fonts.
#include <gtest/gtest.h>

#include <vector>

#include "interp/device/deviceFixture.h"
#include "interp/device/markCache.h"
#include "interp/fonts/fontHash.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/readyFont.h"

namespace glyphCacheTest {
namespace {

class GlyphCache : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        markCacheReset();
        markCacheResize(1 << 20, 2000);
        glyphCacheReset();
        glyphNameTableStart(0);
        fontHashReset();
    }
    void TearDown() override
    {
        glyphCacheReset();
        glyphNameTableReset();
        markCacheReset();
        DeviceTest::TearDown();
    }
    static MarkCacheSlot* mark(std::uint16_t width = 8, std::uint16_t height = 8)
    {
        MarkCacheSlot* m = markCacheEntryCreate(64);
        EXPECT_NE(m, nullptr);
        m->width = width;
        m->height = height;
        return m;
    }
    static GlyphMetrics metrics(Fixed ax, Fixed ay = 0, Fixed ox = 0, Fixed oy = 0) { return {ax, ay, ox, oy}; }
};

TEST_F(GlyphCache, KeysAndLookups)
{
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    ReadyFontEntry a{}, b{};
    GlyphMetrics m = metrics(600 << 16);
    GlyphCacheEntry* ea = glyphCacheInsert(&a, 65, mark(), &m, nullptr);
    GlyphCacheEntry* eb = glyphCacheInsert(&b, 65, mark(), &m, nullptr);
    ASSERT_NE(ea, nullptr);
    ASSERT_NE(eb, nullptr);
    EXPECT_EQ(glyphCacheLookup(&a, 65), ea);
    EXPECT_EQ(glyphCacheLookup(&b, 65), eb);
    EXPECT_EQ(glyphCacheLookup(&a, 66), nullptr);
    EXPECT_EQ(a.glyphs, 1u);
    EXPECT_EQ(ea->metrics[0].advanceX, 600 << 16);
    EXPECT_EQ(ea->metrics[1].advanceX, 0);
    std::uint32_t count = 0, limit = 0;
    glyphCacheStatus(&count, &limit);
    EXPECT_EQ(count, 2u);
    EXPECT_GE(limit, 100u);
    EXPECT_EQ(glyphCacheCreate(1, 10, 3), kCacheBadArguments);
    EXPECT_EQ(glyphCacheCreate(100, 0, 3), kCacheBadArguments);
    EXPECT_EQ(glyphCacheCreate(100, 10, 5), kCacheBadArguments);
    // A capacity within one pool chunk keeps every entry.
    ASSERT_EQ(glyphCacheCreate(101, 10, 3), 0);
    EXPECT_EQ(glyphCacheLookup(&a, 65), ea);
}

// A glyph procedure that shows its own glyph has it cached by the inner
// show before its own build ends: the outer insertion links no second entry
// under the key (the recursion would fill the key's bucket), and the glyph
// of the outer build goes uncached.
TEST_F(GlyphCache, AGlyphCachedAgainUnderItsKeyIsLinkedOnce)
{
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    ReadyFontEntry a{};
    GlyphMetrics m = metrics(600 << 16);
    GlyphCacheEntry* inner = glyphCacheInsert(&a, 65, mark(), &m, nullptr);
    ASSERT_NE(inner, nullptr);
    for (int level = 0; level < 300; ++level)
        EXPECT_EQ(glyphCacheInsert(&a, 65, mark(), &m, nullptr), nullptr);
    EXPECT_EQ(glyphCacheLookup(&a, 65), inner);
    EXPECT_EQ(a.glyphs, 1u);
    std::uint32_t count = 0, limit = 0;
    glyphCacheStatus(&count, &limit);
    EXPECT_EQ(count, 1u);
}

// Distinct glyphs whose keys share a bucket fill it up to its room; the
// next goes uncached, and the ones kept are all found.
TEST_F(GlyphCache, ABucketWithoutRoomTakesNoMoreGlyphs)
{
    ASSERT_EQ(glyphCacheCreate(300, 10, 3), 0);
    ReadyFontEntry a{};
    const CacheControl* c = glyphCacheControl();
    const std::uint32_t home = glyphCacheHash(&a, 0) % c->bucketCount;
    std::vector<std::uint16_t> codes;
    for (std::uint32_t code = 0; code < 65536 && codes.size() < 300; ++code)
        if (glyphCacheHash(&a, std::uint16_t(code)) % c->bucketCount == home)
            codes.push_back(std::uint16_t(code));
    ASSERT_EQ(codes.size(), 300u);
    GlyphMetrics m = metrics(600 << 16);
    std::vector<GlyphCacheEntry*> kept;
    for (std::uint16_t code : codes) {
        GlyphCacheEntry* e = glyphCacheInsert(&a, code, mark(), &m, nullptr);
        if (kept.size() < std::size_t(kCacheBucketMaxEntries)) {
            ASSERT_NE(e, nullptr) << code;
            kept.push_back(e);
        } else {
            EXPECT_EQ(e, nullptr) << code;
        }
    }
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(glyphCacheLookup(&a, codes[i]), kept[i]);
    EXPECT_EQ(a.glyphs, std::uint32_t(kCacheBucketMaxEntries));
}

// Every mark still referenced: purges free nothing, so the insertion gives
// up at once instead of purging for ever, and the glyph goes uncached.
TEST_F(GlyphCache, AnInsertWithEveryMarkReferencedReturnsNull)
{
    ASSERT_EQ(glyphCacheCreate(2, 50, 3), 0);
    ReadyFontEntry r{};
    std::vector<MarkCacheSlot*> marks;
    GlyphCacheEntry* e = nullptr;
    std::uint16_t code = 0;
    do {
        MarkCacheSlot* m = mark();
        markCacheRetain(m);
        marks.push_back(m);
        e = glyphCacheInsert(&r, code++, m, nullptr, nullptr);
    } while (e && code < 1000);
    EXPECT_EQ(e, nullptr);
    std::uint32_t count = 0, limit = 0;
    glyphCacheStatus(&count, &limit);
    EXPECT_EQ(count, cacheHardLimit(glyphCacheControl()->capacity));
    EXPECT_EQ(r.glyphs, count);
    // Once the marks are let go a purge makes room again.
    for (MarkCacheSlot* m : marks)
        markCacheUnref(m);
    EXPECT_NE(glyphCacheInsert(&r, code, mark(), nullptr, nullptr), nullptr);
}

TEST_F(GlyphCache, ReleasedReadyFontsLoseTheirGlyphsAndTheirFontRecord)
{
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    FontUniqueKey key{};
    Matrix identity{1, 0, 0, 1, 0, 0};
    FontHashRecord* record = fontHashFindOrCreate(key, FontBitmapFlags{}, &identity);
    ASSERT_NE(record, nullptr);
    fontHashRetain(record); // the ready font's use
    ReadyFontEntry gone{}, kept{};
    gone.key.fid = record->fid;
    kept.key.fid = record->fid; // a ready font without FID counts as released
    for (std::uint16_t c = 0; c < 5; ++c) {
        glyphCacheInsert(&gone, c, mark(), nullptr, nullptr);
        glyphCacheInsert(&kept, c, mark(), nullptr, nullptr);
    }
    gone.flags |= kReadyFontReleased;
    std::uint32_t counter = 5;
    glyphCachePurgeReleased(&counter);
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(gone.glyphs, 0u);
    EXPECT_EQ(gone.key.fid, 0u);
    EXPECT_EQ(record->uses, 1u);
    EXPECT_EQ(kept.glyphs, 5u);
    EXPECT_EQ(glyphCacheLookup(&gone, 1), nullptr);
    EXPECT_NE(glyphCacheLookup(&kept, 1), nullptr);
    glyphCachePurgeAll();
    EXPECT_EQ(kept.glyphs, 0u);
}

TEST_F(GlyphCache, ExtentsFollowTheGlyphsUntilAdvancesChangeSign)
{
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    ReadyFontEntry r{};
    r.trackExtents = true;
    GlyphMetrics m = metrics(5 << 16, 0, -(2 << 16), 3 << 16);
    glyphCacheInsert(&r, 1, mark(10, 12), &m, nullptr);
    EXPECT_EQ(r.extremeAdvanceX, 6);
    EXPECT_EQ(r.minX, -2);
    EXPECT_EQ(r.maxX, 10);
    EXPECT_EQ(r.minY, 0);
    EXPECT_EQ(r.maxY, 17);
    EXPECT_TRUE(r.trackExtents);
    GlyphMetrics back = metrics(-(3 << 16));
    glyphCacheInsert(&r, 2, mark(), &back, nullptr);
    EXPECT_FALSE(r.trackExtents);
}

TEST_F(GlyphCache, GlyphsOfVanishedNamesLeave)
{
    ASSERT_EQ(glyphNameTableResize(450), 0);
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    std::uint16_t id = glyphNameIntern(6, "Aacute", true);
    ReadyFontEntry byName{}, byCID{};
    byName.keyKind = kReadyFontByName;
    byCID.keyKind = kReadyFontByCID;
    glyphCacheInsert(&byName, id, mark(), nullptr, nullptr);
    glyphCacheInsert(&byName, 0, mark(), nullptr, nullptr);
    glyphCacheInsert(&byCID, 400, mark(), nullptr, nullptr);
    glyphCachePurgeDeadNames();
    EXPECT_NE(glyphCacheLookup(&byName, id), nullptr);
    EXPECT_NE(glyphCacheLookup(&byCID, 400), nullptr); // not a name id
    // The name goes: its glyph follows, the others stay.
    glyphNameCache()->first[0].recent = 0;
    for (CacheBucket* b = glyphNameCache()->first; b <= glyphNameCache()->last; ++b)
        b->recent = 0;
    glyphNamePurge(1000);
    EXPECT_EQ(glyphCacheLookup(&byName, id), nullptr);
    EXPECT_NE(glyphCacheLookup(&byName, 0), nullptr);
    EXPECT_NE(glyphCacheLookup(&byCID, 400), nullptr);
}

} // namespace

namespace {

// The page manager's notices: only "memory wanted" empties the cache, and
// a glyph the running show paints stays.
TEST_F(GlyphCache, MemoryWantedEmptiesTheCacheOfIdleGlyphs)
{
    ASSERT_EQ(glyphCacheCreate(100, 10, 3), 0);
    ReadyFontEntry a{};
    GlyphMetrics m = metrics(600 << 16);
    GlyphCacheEntry* painted = glyphCacheInsert(&a, 65, mark(), &m, nullptr);
    ASSERT_NE(glyphCacheInsert(&a, 66, mark(), &m, nullptr), nullptr);
    static GlyphCacheEntry* inUse;
    inUse = painted;
    glyphCacheSetInUseTest([](const GlyphCacheEntry* e) { return e == inUse; });
    std::uint32_t count = 0, limit = 0;
    glyphCacheMemoryNotice(3, nullptr);
    glyphCacheStatus(&count, &limit);
    EXPECT_EQ(count, 2u);
    glyphCacheMemoryNotice(4, nullptr);
    glyphCacheStatus(&count, &limit);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(glyphCacheLookup(&a, 65), painted);
    glyphCacheSetInUseTest(nullptr);
}

} // namespace
} // namespace glyphCacheTest
