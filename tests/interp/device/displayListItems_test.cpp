// Marks of every kind recorded with their paint and clips on a display list
// and played band by band come out byte for byte as the same marks painted
// on the whole page; the items' sizes and the references they hold.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "bandFixture.h"
#include "spillDisk.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/device/blockStore.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"

namespace displayListItemsTest {
namespace {

// Bulk data in one growing buffer of the test's own.
struct TestSource {
    std::vector<std::uint32_t> words = std::vector<std::uint32_t>(1 << 18);
    std::int32_t used = 0;  // 16-bit words
    std::int32_t limit = 1 << 19;
    std::int32_t reservations = 0, releases = 0;
};
TestSource* source = nullptr;

BlockStoreProcs sourceProcs()
{
    BlockStoreProcs p = *blockStoreHeapProcs();
    p.sourceReserve = [](BlockStore*, std::int32_t words, std::int32_t) -> std::int32_t {
        std::int32_t at = (source->used + 1) & ~1;
        if (at + words > source->limit)
            return -1;
        source->used = at + words;
        source->reservations += 1;
        return at;
    };
    p.sourcePointer = [](BlockStore*, std::int32_t offset, std::int32_t, int) -> void* {
        return reinterpret_cast<std::uint16_t*>(source->words.data()) + offset;
    };
    p.sourceRelease = [](BlockStore*) { source->releases += 1; };
    return p;
}

using PageRaster = ByteRaster;

// Region chains built for a test: records in interpreter memory.
regionRecord* trapRecord(const std::vector<Trapezoid>& traps, std::int32_t ox, std::int32_t oy,
                         regionRecord* next = nullptr)
{
    return trapRegion(traps, ox, oy, next);
}

regionRecord* runRecord(const OwnedRuns& runs, std::int32_t ox, std::int32_t oy, regionRecord* next = nullptr)
{
    regionRecord* r = regionAddRunRow(regionInit(regionAlloc(), nullptr), &runs.table);
    r->originX = ox;
    r->originY = oy;
    r->next = next;
    return r;
}

regionRecord* maskRecord(const std::vector<MaskItem>& items, std::int32_t ox, std::int32_t oy)
{
    regionRecord* r = regionInit(regionAlloc(), nullptr);
    for (const MaskItem& m : items) {
        Box16 b;
        maskItemBounds(&b, m);
        r = regionAddItems(r, kRegionMasks, &m, sizeof m, &b);
    }
    r->originX = ox;
    r->originY = oy;
    return r;
}

// A glyph-like bitmap: an outlined box with a diagonal, in a mark-cache
// entry (a -1 header word, then the rows) or in plain memory.
struct Glyph {
    CachedMaskBitmap cached{};
    std::vector<std::uint32_t> plain;
};
void glyphBits(std::int32_t w, std::int32_t h, std::uint32_t* rows, std::int32_t seed)
{
    std::int32_t words = (w + 31) / 32;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            if (y == 0 || x == 0 || y == h - 1 || x == (y * w / h + seed) % w || (x * 7 + y * 3 + seed) % 11 == 0) {
                std::uint32_t& word = rows[y * words + x / 32];
                std::uint32_t v = rasterLoad(&word) | (0x80000000u >> (x % 32));
                rasterStore(&word, v);
            }
}
Glyph* cachedGlyph(std::int32_t w, std::int32_t h, std::int32_t seed)
{
    auto* g = new Glyph;
    std::int32_t bytes = std::int32_t(maskBytes(w, h));
    MarkCacheSlot* e = markCacheEntryCreate(bytes);
    EXPECT_NE(e, nullptr);
    e->width = std::uint16_t(w);
    e->height = std::uint16_t(h);
    auto* data = arenaAt<std::uint32_t>(e->data);
    std::memset(data, 0, std::size_t(bytes));
    data[0] = 0xFFFFFFFFu;
    glyphBits(w, h, data + 1, seed);
    g->cached.bitmap = MaskBitmap{std::uint16_t(w), std::uint16_t(h), data, 0, kMaskMarkCache};
    g->cached.entry = e;
    return g;
}
Glyph* plainGlyph(std::int32_t w, std::int32_t h, std::int32_t seed)
{
    auto* g = new Glyph;
    g->plain.assign(std::size_t((w + 31) / 32 * h), 0);
    glyphBits(w, h, g->plain.data(), seed);
    g->cached.bitmap = MaskBitmap{std::uint16_t(w), std::uint16_t(h), g->plain.data(), 0, 0};
    return g;
}

class DisplayListItemsTest : public DeviceTest {
protected:
    TestSource src;
    BlockStoreProcs procs{};
    void SetUp() override
    {
        DeviceTest::SetUp();
        blockStoreModuleReset();
        markCacheReset();
        markCacheCreate(512 * 1024, 4096);
        dlReferenceHooksSet(nullptr);
        source = &src;
        procs = sourceProcs();
    }
    void TearDown() override
    {
        dlReferenceHooksSet(nullptr);
        source = nullptr;
        DeviceTest::TearDown();
    }
};

// One mark of the test page: its chain, its clip (or none) and its colour.
struct PageMark {
    regionRecord* mark;
    regionRecord* clip;
    MarkColour* colour;
};

// Device coordinates centred as a band device's: x0 = -(w / 2), y0 = -(h / 2).
constexpr std::int32_t kW = 240, kH = 180, kX0 = -(kW / 2), kY0 = -(kH / 2), kBand = 32;

std::vector<std::uint8_t> frameOf(const std::vector<PageMark>& marks, std::int32_t depth)
{
    PageRaster frame(kW, kH, depth);
    const std::int32_t translation[2] = {-kX0, -kY0};
    for (const PageMark& m : marks) {
        MarkColour c = *m.colour;
        markThroughClip(nullptr, &frame.d, translation, m.mark, m.clip, &c);
    }
    return frame.bytes();
}

std::vector<std::uint8_t> bandsOf(DisplayList* list, std::int32_t depth, int release)
{
    std::vector<std::uint8_t> out;
    for (std::int32_t i = 0; i < list->bandCount; ++i) {
        BandStream* b = displayListBand(list, i);
        PageRaster r(kW, b->y1 - b->y0, depth);
        DlPlayback how{};
        how.raster = &r.d;
        how.offset[0] = -b->x0;
        how.offset[1] = -b->y0;
        how.paint = 1;
        how.release = release;
        bandPlayback(list, i, &how);
        std::vector<std::uint8_t> bytes = r.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// The marks recorded on a fresh list of the test page (null when one fails).
DisplayList* recordedList(BlockStoreProcs* procs, const std::vector<PageMark>& marks)
{
    DisplayList* list = displayListCreate(procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    if (!list)
        return nullptr;
    for (const PageMark& m : marks)
        if (!dlWriteMark(list, m.mark, m.mark->originY - kY0, m.clip, m.colour)) {
            displayListDestroy(list);
            return nullptr;
        }
    return list;
}

TEST_F(DisplayListItemsTest, MixedMarksThroughClipsMatchTheFrame)
{
    std::mt19937 rng(2828);
    ArenaColour ink1(0xC3), ink2(0x5A), ink3(0xFF);
    // Clips: trapezoids at one origin; trapezoids and runs at two others.
    regionRecord* clipA = trapRecord({rectTrap(-70, 40, -60, 50), rectTrap(0, 60, 50, 80)}, -10, 5);
    std::vector<std::vector<std::pair<int, int>>> clipRows;
    for (int y = 0; y < 90; ++y)
        clipRows.push_back(randomRuns(rng, -100, 100, 6));
    OwnedRuns clipRuns(-40, clipRows);
    regionRecord* clipB = trapRecord({rectTrap(-30, 30, -80, -20)}, 20, 10, runRecord(clipRuns, -5, 15));

    // Marks: sloped trapezoids, run tables, cached and copied masks.
    std::vector<Trapezoid> traps;
    // Each trapezoid lies on the page at either origin it is marked at.
    auto onPage = [](const Trapezoid& t) {
        std::int32_t n = t.y1 - t.y0;
        for (std::int32_t k = 0; k < n; ++k)
            if (trapEdgeXAt(t.left, k, n) < kX0 + 10 || trapEdgeXAt(t.right, k, n) > kX0 + kW - 10)
                return false;
        return t.y0 > kY0 + 10 && t.y1 < kY0 + kH - 10;
    };
    while (traps.size() < 60) {
        std::int32_t rows = 1 + std::int32_t(rng() % 70);
        double x = double(std::int32_t(rng() % 160)) - 90, slope = (double(rng() % 200) - 100) / 60.0;
        Trapezoid t{};
        t.y0 = std::int16_t(std::int32_t(rng() % 170) - 90);
        t.y1 = std::int16_t(t.y0 + rows);
        std::size_t i = traps.size();
        t.left = edgeAlong(x, i % 3 ? slope : 0, rows);
        t.right = edgeAlong(x + 5 + double(rng() % 50), i % 4 ? -slope / 2 : 0, rows);
        if (onPage(t))
            traps.push_back(t);
    }
    std::vector<std::vector<std::pair<int, int>>> markRows;
    for (int y = 0; y < 120; ++y)
        markRows.push_back(randomRuns(rng, -100, 100, 10));
    OwnedRuns markRuns(-70, markRows);
    std::vector<Glyph*> glyphs;
    std::vector<MaskItem> cachedItems, plainItems;
    for (int i = 0; i < 8; ++i)
        glyphs.push_back(cachedGlyph(9 + i * 5, 11 + i * 3, i));
    for (int i = 0; i < 45; ++i) {
        Glyph* g = glyphs[std::size_t(rng() % glyphs.size())];
        cachedItems.push_back(MaskItem{std::int32_t(rng() % 150) - 100, std::int32_t(rng() % 120) - 88,
                                       &g->cached.bitmap});
    }
    for (int i = 0; i < 6; ++i) {
        Glyph* g = plainGlyph(20 + i * 7, 15 + i * 9, i + 3);
        glyphs.push_back(g);
        plainItems.push_back(MaskItem{std::int32_t(rng() % 150) - 110, std::int32_t(rng() % 80) - 85,
                                      &g->cached.bitmap});
    }
    regionRecord* trapMark = trapRecord(traps, 3, -2);
    regionRecord* trapMark2 = trapRecord(traps, -7, 4);
    regionRecord* runMark = runRecord(markRuns, 4, 6);
    regionRecord* cachedMark = maskRecord(cachedItems, 2, 1);
    regionRecord* plainMark = maskRecord(plainItems, -3, 2);
    std::vector<PageMark> marks = {
        {trapMark, nullptr, &ink1.c},  {runMark, clipA, &ink2.c},   {cachedMark, clipB, &ink1.c},
        {plainMark, nullptr, &ink2.c}, {trapMark2, clipB, &ink3.c}, {cachedMark, nullptr, &ink2.c},
        {runMark, clipB, &ink1.c},     {plainMark, clipA, &ink3.c},
    };
    std::vector<std::uint16_t> states;
    for (Glyph* g : glyphs)
        if (g->cached.entry)
            states.push_back(g->cached.entry->state);

    for (std::int32_t depth : {1, 8}) {
        std::vector<std::uint8_t> whole = frameOf(marks, depth);
        DisplayList* list = recordedList(&procs, marks);
        ASSERT_NE(list, nullptr);
        // Recorded masks hold a reference on their entries until played.
        EXPECT_NE(glyphs[0]->cached.entry->state & kMarkCacheCountMask, 0);
        // Played twice (a copy page), the second time giving back.
        EXPECT_TRUE(bandsOf(list, depth, 0) == whole) << depth << " bits";
        EXPECT_TRUE(bandsOf(list, depth, 1) == whole) << depth << " bits, releasing";
        EXPECT_EQ(std::count(whole.begin(), whole.end(), 0) == std::int64_t(whole.size()), false);
        EXPECT_TRUE(blockStoresEmpty(&list->store));
        std::size_t k = 0;
        for (Glyph* g : glyphs)
            if (g->cached.entry) {
                EXPECT_EQ(g->cached.entry->state, states[k++]) << "the references went back";
            }
        displayListDestroy(list);
    }
    EXPECT_EQ(src.reservations, 2 * 2 * 6) << "each copied mask stored once a recording";
    for (Glyph* g : glyphs)
        delete g;
}

// Words a band's stream holds from its start to its cursor.
std::int32_t wordsIn(DisplayList* list, std::int32_t band)
{
    BandStream* b = displayListBand(list, band);
    std::int32_t n = 0;
    for (StoreBlock* k = b->stream.head; k; k = storeBlockNext(k))
        n += k == b->stream.cursorBlock ? std::int32_t(b->stream.cursor - k->data) : kStoreBlockWords;
    return n;
}

TEST_F(DisplayListItemsTest, PaintIsWrittenOnlyWhenItChanges)
{
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    ArenaColour ink(0x40);
    regionRecord* mark = trapRecord({rectTrap(0, 10, 0, 5)}, 3, 4);
    ASSERT_TRUE(dlWriteMark(list, mark, 4 - kY0, nullptr, &ink.c));
    std::int32_t first = wordsIn(list, 2);
    // paint 19, no clip 1, origin 5, rectangle 5
    EXPECT_EQ(first, 19 + 1 + 5 + 5);
    ASSERT_TRUE(dlWriteMark(list, mark, 4 - kY0, nullptr, &ink.c));
    EXPECT_EQ(wordsIn(list, 2), first + 5) << "same paint, clip and origin: the rectangle alone";
    ArenaColour same(0x40);
    same.c.extension = &same;
    ASSERT_TRUE(dlWriteMark(list, mark, 4 - kY0, nullptr, &same.c));
    EXPECT_EQ(wordsIn(list, 2), first + 10) << "another extension and descriptor, same family: no paint";
    ArenaColour other(0x41);
    ASSERT_TRUE(dlWriteMark(list, mark, 4 - kY0, nullptr, &other.c));
    EXPECT_EQ(wordsIn(list, 2), first + 10 + 19 + 5);
    displayListDiscard(list);
    displayListDestroy(list);
}

// A clip used by two marks is written once in a band; a second clip
// follows the first.
TEST_F(DisplayListItemsTest, ClipIsWrittenOncePerBandAndSerial)
{
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    ArenaColour ink(0x40);
    regionRecord* clip = trapRecord({rectTrap(-5, 5, -3, 3)}, 2, 2);
    regionRecord* mark = trapRecord({rectTrap(0, 10, 0, 5)}, 0, 0);
    ASSERT_TRUE(dlWriteMark(list, mark, -kY0, clip, &ink.c));
    EXPECT_NE(clip->serial, 0u);
    std::uint32_t serial = clip->serial;
    std::int32_t first = wordsIn(list, 2);
    // paint 19, clip begin 1, origin 5, rectangle 5, clip end 1, origin 5,
    // rectangle 5
    EXPECT_EQ(first, 19 + 1 + 5 + 5 + 1 + 5 + 5);
    ASSERT_TRUE(dlWriteMark(list, mark, -kY0, clip, &ink.c));
    EXPECT_EQ(clip->serial, serial);
    EXPECT_EQ(wordsIn(list, 2), first + 5);
    displayListDiscard(list);
    displayListDestroy(list);
}

TEST_F(DisplayListItemsTest, CompactMaskItemsWithinTheirReach)
{
    // Entries 2047 and 2048 slots after a first one.
    std::vector<MarkCacheSlot*> entries;
    for (int i = 0; i < 2100; ++i) {
        MarkCacheSlot* e = markCacheEntryCreate(12);
        ASSERT_NE(e, nullptr);
        e->width = 1;
        e->height = 1;
        arenaAt<std::uint32_t>(e->data)[0] = 0xFFFFFFFFu;
        entries.push_back(e);
    }
    auto byIndex = [&](std::int64_t slots) -> MarkCacheSlot* {
        for (MarkCacheSlot* e : entries)
            if ((std::int64_t(arenaOff(e)) - std::int64_t(arenaOff(entries[0]))) == slots * 12)
                return e;
        return nullptr;
    };
    MarkCacheSlot* base = entries[0];
    ASSERT_NE(byIndex(2047), nullptr);
    ASSERT_NE(byIndex(2048), nullptr);
    struct Case {
        std::int64_t slots;
        std::int32_t dx, dy;
        std::int32_t words;
    } cases[] = {
        {2047, 255, -255, 2}, {2048, 255, -255, 7}, {2047, 256, -255, 7}, {-2047, -255, 255, 2},
        {1, 0, 0, 2},         {-1, -3, -4, 2},      {5, 0, 256, 7},
    };
    for (const Case& c : cases) {
        // One band of 1024 rows.
        DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, 0, 1024, 1024, true);
        MarkCacheSlot* second = c.slots < 0 ? base : byIndex(c.slots);
        MarkCacheSlot* first = c.slots < 0 ? byIndex(-c.slots) : base;
        ASSERT_NE(second, nullptr);
        CachedMaskBitmap a{{1, 1, arenaAt<const std::uint32_t>(first->data), 0, kMaskMarkCache}, first};
        CachedMaskBitmap b{{1, 1, arenaAt<const std::uint32_t>(second->data), 0, kMaskMarkCache}, second};
        ArenaColour ink(0x80);
        regionRecord* one = maskRecord({MaskItem{0, 400, &a.bitmap}}, 1, 0);
        regionRecord* two = maskRecord({MaskItem{c.dx, 400 + c.dy, &b.bitmap}}, 1, 0);
        ASSERT_TRUE(dlWriteMark(list, one, 0, nullptr, &ink.c));
        std::int32_t before = wordsIn(list, 0);
        EXPECT_EQ(before, 19 + 1 + 5 + 7) << "the first mask of a band is by entry";
        ASSERT_TRUE(dlWriteMark(list, two, 0, nullptr, &ink.c));
        EXPECT_EQ(wordsIn(list, 0) - before, c.words) << c.slots << " " << c.dx << " " << c.dy;
        displayListDiscard(list);
        EXPECT_EQ(first->state & kMarkCacheCountMask, 0);
        EXPECT_EQ(second->state & kMarkCacheCountMask, 0);
        displayListDestroy(list);
    }
}

}  // namespace

namespace {

// What the image entry saw at playback.
struct ImageSeen {
    int calls = 0;
    ImageSampleSource source{};
    std::vector<std::uint8_t> samples, colours;
    float decode[4] = {};
    Matrix matrix{};
    ImageMarkItem item{};
    Trapezoid trap{};
};
ImageSeen* imageSeen = nullptr;

void imageEntry(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable*,
                MarkParams*, const std::int32_t*)
{
    ImageSeen& s = *imageSeen;
    s.calls += 1;
    s.item = *item;
    s.source = *item->source;
    const ImageSampleSource* src = item->source;
    s.samples.assign(src->planes[0], src->planes[0] + src->rows * src->rowBytes);
    s.samples.insert(s.samples.end(), src->planes[1], src->planes[1] + src->rows * src->rowBytes);
    if (src->colours)
        s.colours.assign(src->colours->data, src->colours->data + src->colours->entries * src->colours->entryBytes);
    if (src->decode)
        std::memcpy(s.decode, src->decode, sizeof s.decode);
    if (item->matrix)
        s.matrix = *static_cast<const Matrix*>(item->matrix);
    if (count > 0)
        s.trap = traps[0];
}

// An image strip recorded and played comes back with every field, its
// samples and its sample colours, in the band its outline meets, also
// after the caller's copies are gone.
TEST_F(DisplayListItemsTest, ImageItemsCarrySamplesAndColoursIntoPlayback)
{
    ImageSeen seen;
    imageSeen = &seen;
    imageMarkEntrySet(imageEntry);
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    {
        std::vector<std::uint8_t> plane0(6 * 5), plane1(6 * 5);
        for (std::size_t i = 0; i < plane0.size(); ++i) {
            plane0[i] = std::uint8_t(i * 7 + 1);
            plane1[i] = std::uint8_t(200 - i);
        }
        std::vector<std::uint8_t> table(4 * 16);
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = std::uint8_t(i * 3);
        ImageColourTable colours{16, 4, table.data()};
        float decode[4] = {0.0f, 1.0f, 1.0f, 0.25f};
        ImageSampleSource src{};
        src.flags = 0x1000;
        src.format = 77;
        src.components = 2;
        src.componentFormat = 3;
        src.bitsPerSample = 4;
        src.rowBytes = 6;
        src.rows = 5;
        src.width = 40000;  // wider than 16 bits
        src.widthFormat = 9;
        src.renderWord = -5;
        src.sourceId = -2;
        src.converterWord = 1234567;
        src.planes[0] = plane0.data();
        src.planes[1] = plane1.data();
        src.decode = decode;
        src.colours = &colours;
        auto* m = static_cast<Matrix*>(memAlloc(sizeof(Matrix)));
        *m = Matrix{0.5f, 0.0f, 0.0f, -0.5f, 12.25f, 3.0f};
        Trapezoid outline = rectTrap(-10, 30, 20, 24);  // rows 20 .. 23 at origin 0: band 3
        ImageMarkItem item{};
        item.matrix = m;
        item.x0 = 1;
        item.x1 = 11;
        item.y0 = 2;
        item.y1 = 7;
        item.columnOrigin = -3;
        item.rowOrigin = 4;
        item.trapCount = 1;
        item.traps = &outline;
        item.polarity = 1;
        item.word = 0xBEEF;
        item.source = &src;
        regionRecord* r = regionInit(regionAlloc(), nullptr);
        Box16 box;
        trapBounds(&box, outline);
        r = regionAddItems(r, kRegionImages, &item, sizeof item, &box);
        ArenaColour ink(0x10);
        ASSERT_TRUE(dlWriteMark(list, r, -kY0, nullptr, &ink.c));
        memFree(m);
    }
    EXPECT_EQ(bandsOf(list, 8, 1).size(), std::size_t(kW * kH));
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.source.format, 77);
    EXPECT_EQ(seen.source.components, 2);
    EXPECT_EQ(seen.source.componentFormat, 3);
    EXPECT_EQ(seen.source.bitsPerSample, 4);
    EXPECT_EQ(seen.source.flags, 0x1000);
    EXPECT_EQ(seen.source.rowBytes, 6);
    EXPECT_EQ(seen.source.rows, 5);
    EXPECT_EQ(seen.source.width, 40000);
    EXPECT_EQ(seen.source.widthFormat, 9);
    EXPECT_EQ(seen.source.renderWord, -5);
    EXPECT_EQ(seen.source.sourceId, -2);
    EXPECT_EQ(seen.source.converterWord, 1234567);
    std::vector<std::uint8_t> samples;
    for (std::size_t i = 0; i < 30; ++i)
        samples.push_back(std::uint8_t(i * 7 + 1));
    for (std::size_t i = 0; i < 30; ++i)
        samples.push_back(std::uint8_t(200 - i));
    EXPECT_EQ(seen.samples, samples);
    ASSERT_EQ(seen.colours.size(), 64u);
    EXPECT_EQ(seen.colours[63], std::uint8_t(189));
    EXPECT_EQ(seen.decode[3], 0.25f);
    EXPECT_EQ(seen.matrix.a, 0.5f);
    EXPECT_EQ(seen.matrix.tx, 12.25f);
    EXPECT_EQ(seen.item.x1, 11);
    EXPECT_EQ(seen.item.y1, 7);
    EXPECT_EQ(seen.item.columnOrigin, -3);
    EXPECT_EQ(seen.item.rowOrigin, 4);
    EXPECT_EQ(seen.item.polarity, 1);
    EXPECT_EQ(seen.item.word, 0xBEEF);
    EXPECT_EQ(seen.item.maskFlag, 0);
    // The outline reaches the image slot in the band's raster coordinates.
    EXPECT_EQ(seen.trap.left.first, -10 - kX0);
    EXPECT_EQ(seen.trap.y1, 24 - (kY0 + 3 * kBand));
    imageMarkEntrySet(nullptr);
    imageSeen = nullptr;
    displayListDestroy(list);
}

// An image whose samples cannot be recorded (a source id of 0) is refused:
// the caller flushes and paints it directly.
TEST_F(DisplayListItemsTest, UnrecordableImageAsksForAFlush)
{
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    std::uint8_t samples[4] = {1, 2, 3, 4};
    ImageSampleSource src{};
    src.components = 1;
    src.bitsPerSample = 8;
    src.rowBytes = 4;
    src.rows = 1;
    src.width = 4;
    src.sourceId = 0;
    src.planes[0] = samples;
    Trapezoid outline = rectTrap(0, 4, 0, 1);
    ImageMarkItem item{};
    item.trapCount = 1;
    item.traps = &outline;
    item.source = &src;
    regionRecord* r = regionInit(regionAlloc(), nullptr);
    Box16 box;
    trapBounds(&box, outline);
    r = regionAddItems(r, kRegionImages, &item, sizeof item, &box);
    ArenaColour ink(0x10);
    EXPECT_FALSE(dlWriteMark(list, r, -kY0, nullptr, &ink.c));
    src.sourceId = -1;
    source->limit = 0;  // and a full source list refuses the same way
    EXPECT_FALSE(dlWriteMark(list, r, -kY0, nullptr, &ink.c));
    displayListDestroy(list);
}

struct CellSeen {
    int uses = 0, ends = 0;
    std::vector<std::array<std::int32_t, 3>> plays;  // offset x, y, clip present
};
CellSeen* cellSeen = nullptr;

// Cell contents go into every band with a use each; playback plays the cell
// at the band's offset plus the item's, through the band's clip, and gives
// the uses back when releasing.
TEST_F(DisplayListItemsTest, CellItemsPlayInEveryBandAndGiveTheirUsesBack)
{
    CellSeen seen;
    cellSeen = &seen;
    DlReferenceHooks h{};
    h.cellUseBegin = [](Device*) { cellSeen->uses += 1; };
    h.cellUseEnd = [](Device*) { cellSeen->ends += 1; };
    h.cellPlay = [](PaintDescriptor*, const std::int32_t offset[2], Device*, regionRecord* clip, const MarkColour*,
                    int* empty) {
        cellSeen->plays.push_back({offset[0], offset[1], clip ? 1 : 0});
        *empty = 0;
        return 1;
    };
    dlReferenceHooksSet(&h);
    auto* cell = static_cast<Device*>(memAlloc(sizeof(Device)));
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    ArenaColour ink(0x20);
    ASSERT_TRUE(dlWriteCell(list, nullptr, &ink.c, cell, 7, -9));
    EXPECT_EQ(seen.uses, list->bandCount);
    bandsOf(list, 8, 1);
    ASSERT_EQ(std::int32_t(seen.plays.size()), list->bandCount);
    for (std::int32_t i = 0; i < list->bandCount; ++i) {
        EXPECT_EQ(seen.plays[std::size_t(i)][0], -kX0 + 7);
        EXPECT_EQ(seen.plays[std::size_t(i)][1], -(kY0 + i * kBand) - 9);
        EXPECT_EQ(seen.plays[std::size_t(i)][2], 1) << "the whole band clips the cell";
    }
    EXPECT_EQ(seen.ends, list->bandCount);
    displayListDestroy(list);
    memFree(cell);
    cellSeen = nullptr;
}

}  // namespace

namespace {

// A list played (a copy page) and then recorded into again: the items
// written after the playback still read in their own origin, paint and
// clip, whatever the last items before it set.
TEST_F(DisplayListItemsTest, RecordingGoesOnAfterAPlayback)
{
    ArenaColour ink1(0x81), ink2(0x42);
    regionRecord* clip = trapRecord({rectTrap(-50, 50, -40, 40)}, 3, 3);
    regionRecord* first = trapRecord({rectTrap(0, 30, 0, 20), rectTrap(-60, -10, -30, 10)}, 7, -5);
    regionRecord* second = trapRecord({rectTrap(0, 30, 0, 20), rectTrap(-60, -10, -30, 10)}, 0, 0);
    std::vector<PageMark> before = {{first, clip, &ink1.c}};
    std::vector<PageMark> all = {{first, clip, &ink1.c}, {second, nullptr, &ink2.c}};
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    ASSERT_TRUE(dlWriteMark(list, first, first->originY - kY0, clip, &ink1.c));
    EXPECT_TRUE(bandsOf(list, 8, 0) == frameOf(before, 8));
    ASSERT_TRUE(dlWriteMark(list, second, second->originY - kY0, nullptr, &ink2.c));
    EXPECT_TRUE(bandsOf(list, 8, 1) == frameOf(all, 8));
    displayListDestroy(list);
}

}  // namespace

namespace {

// Halftoned paint comes out the same in every band as on the whole page:
// bands begin at rows that are no multiple of the halftone's height.
TEST_F(DisplayListItemsTest, HalftonedPaintKeepsItsPhaseAcrossBands)
{
    ArenaColour grey(kHalftoneByte);
    grey.c.phaseY = 3;
    std::vector<Trapezoid> ts;
    for (int i = 0; i < 6; ++i)
        ts.push_back(rectTrap(-100 + 30 * i, -80 + 30 * i, -80 + 15 * i, -40 + 18 * i));
    regionRecord* mark = trapRecord(ts, 2, 1);
    std::vector<std::uint8_t> whole;
    {
        PageRaster frame(kW, kH, 1);
        const std::int32_t translation[2] = {-kX0, -kY0};
        MarkColour c = grey.c;
        markThroughClip(nullptr, &frame.d, translation, mark, nullptr, &c);
        whole = frame.bytes();
    }
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, 37, true);
    ASSERT_TRUE(dlWriteMark(list, mark, mark->originY - kY0, nullptr, &grey.c));
    std::vector<std::uint8_t> got;
    for (std::int32_t i = 0; i < list->bandCount; ++i) {
        BandStream* b = displayListBand(list, i);
        PageRaster r(kW, b->y1 - b->y0, 1);
        DlPlayback how{};
        how.raster = &r.d;
        how.offset[0] = -b->x0;
        how.offset[1] = -b->y0;
        how.paint = how.release = 1;
        bandPlayback(list, i, &how);
        std::vector<std::uint8_t> bytes = r.bytes();
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    EXPECT_TRUE(got == whole);
    displayListDestroy(list);
}

}  // namespace

namespace {

// Marks wholly above the page or below its last band write nothing; one
// that reaches in is written into the bands it touches only.
TEST_F(DisplayListItemsTest, MarksOffThePageWriteNothing)
{
    ArenaColour ink(0x40);
    struct Case {
        std::int32_t y0, y1;
        std::int32_t firstBand, lastBand;  // -1: none
    } cases[] = {
        {kY0 - 30, kY0, -1, -1},
        {kY0 + kH, kY0 + kH + 40, -1, -1},
        {kY0 - 30, kY0 + 1, 0, 0},
        {kY0 + kH - 1, kY0 + kH + 40, 5, 5},
        {kY0 + kBand - 1, kY0 + 2 * kBand + 1, 0, 2},
    };
    for (const Case& c : cases) {
        DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
        regionRecord* mark = trapRecord({rectTrap(0, 10, c.y0, c.y1)}, 0, 0);
        ASSERT_TRUE(dlWriteMark(list, mark, -kY0, nullptr, &ink.c));
        for (std::int32_t i = 0; i < list->bandCount; ++i) {
            bool written = displayListBand(list, i)->stream.head != nullptr;
            EXPECT_EQ(written, i >= c.firstBand && i <= c.lastBand && c.firstBand >= 0)
                << "rows " << c.y0 << ".." << c.y1 << " band " << i;
        }
        displayListDiscard(list);
        displayListDestroy(list);
    }
}

}  // namespace

namespace {

// With no region memory left when a band is played, its clip shapes are
// deferred: every mark is painted through each piece of the shape, and the
// page still comes out as the frame.
TEST_F(DisplayListItemsTest, ClipsWithoutRegionMemoryAreDeferred)
{
    std::mt19937 rng(77);
    ArenaColour ink1(0x66), ink2(0x99);
    std::vector<std::vector<std::pair<int, int>>> rows;
    for (int y = 0; y < 60; ++y)
        rows.push_back(randomRuns(rng, -90, 90, 5));
    OwnedRuns runs(-30, rows);
    // Two pieces at two origins, then runs at a third.
    regionRecord* clip =
        trapRecord({rectTrap(-80, 20, -70, -10)}, -4, 2, trapRecord({rectTrap(0, 70, 10, 60)}, 6, -3, runRecord(runs, 1, 1)));
    std::vector<Trapezoid> ts;
    for (int i = 0; i < 30; ++i) {
        std::int32_t y0 = std::int32_t(rng() % 120) - 80, x0 = std::int32_t(rng() % 120) - 90;
        ts.push_back(rectTrap(x0, x0 + 5 + std::int32_t(rng() % 60), y0, y0 + 1 + std::int32_t(rng() % 40)));
    }
    regionRecord* mark = trapRecord(ts, 0, 0);
    std::vector<PageMark> marks = {{mark, clip, &ink1.c}, {mark, nullptr, &ink2.c}, {mark, clip, &ink2.c}};
    std::vector<std::uint8_t> whole = frameOf(marks, 8);
    DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
    for (const PageMark& m : marks)
        ASSERT_TRUE(dlWriteMark(list, m.mark, m.mark->originY - kY0, m.clip, m.colour));
    // Use up the region pool and the memory it would grow from.
    std::vector<void*> taken;
    for (std::uint32_t size = 1 << 16; size >= 16; size /= 2)
        while (void* p = memAlloc(size))
            taken.push_back(p);
    std::vector<regionRecord*> records;
    while (regionRecord* r = regionAlloc())
        records.push_back(r);
    std::vector<std::uint8_t> got = bandsOf(list, 8, 1);
    for (regionRecord* r : records)
        regionFreeChain(regionInit(r, nullptr));
    for (void* p : taken)
        memFree(p);
    EXPECT_TRUE(got == whole);
    displayListDestroy(list);
}

TEST_F(DisplayListItemsTest, MarksAfterAClipKeepTheOriginTheyWereRecordedAt)
{
    // A cached mask at one origin, then marks through a clip whose shape
    // lies at another origin: the marks after the shape are at the origin
    // the shape used, which the player must not take for the mask's.
    ArenaColour ink(0xC3);
    Glyph* g = cachedGlyph(30, 40, 1);
    regionRecord* mask = maskRecord({MaskItem{-20, -30, &g->cached.bitmap}}, -40, -20);
    regionRecord* clip = trapRecord({rectTrap(-100, 100, -80, 80)}, 0, 0);
    regionRecord* square = trapRecord({rectTrap(20, 60, -10, 30)}, 0, 0);
    OwnedRuns runs(-40, {{{-10, 10}}, {{-12, 12}}, {{-14, 14}}});
    regionRecord* rows = runRecord(runs, 0, 0);
    std::vector<PageMark> marks = {{mask, nullptr, &ink.c}, {square, clip, &ink.c}, {mask, nullptr, &ink.c},
                                   {rows, clip, &ink.c}};
    for (std::int32_t depth : {1, 8}) {
        std::vector<std::uint8_t> whole = frameOf(marks, depth);
        DisplayList* list = recordedList(&procs, marks);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(bandsOf(list, depth, 1) == whole) << depth << " bits";
        displayListDestroy(list);
    }
    delete g;
}

}  // namespace

namespace {

// References taken and given back, by what holds them; a count that goes
// below zero was given back more often than taken.
struct Holds {
    std::map<const void*, int> count;
    int belowZero = 0;
    int cellPlays = 0, failCellPlay = -1;
    void take(const void* what) { count[what] += 1; }
    void give(const void* what)
    {
        if (--count[what] < 0)
            belowZero += 1;
    }
    int outstanding() const
    {
        int n = 0;
        for (const auto& [what, c] : count)
            n += c;
        return n;
    }
};
Holds* holds = nullptr;

void failingImageEntry(const ImageMarkItem*, const Trapezoid*, std::int32_t, const RunTable*, MarkParams*,
                       const std::int32_t*)
{
    raisePSError(kErrCodeLimitCheck);
}

// A band that fails partway while it renders and gives back (an image whose
// rendering raises limitcheck, a cell whose play raises, a block of a list
// spilled to disk that cannot be read back) has given back the references
// of the items it played; discarding the list afterwards gives back each of
// the others once: no screen set, transfer, cell use, image colour or mask
// entry is given back twice, and none is kept.  The band's stream spans
// several blocks before and after the failing item.  A block that fails to
// read once is read again and the band gives back the rest; one that never
// reads keeps what its items hold (they cannot be known), but the band is
// emptied all the same and no block stays held.  A band that cannot be
// read when the list is discarded fails the discard, after the bands that
// follow it have given their references back.
TEST_F(DisplayListItemsTest, ABandThatFailsPartwayGivesEachReferenceBackOnce)
{
    Holds h;
    holds = &h;
    DlReferenceHooks hooks{};
    hooks.screenHold = [](ScreenSet* s) { holds->take(s); };
    hooks.screenUnhold = [](ScreenSet* s) { holds->give(s); };
    hooks.transferRetain = [](const SampledTransfer* t) { holds->take(t); };
    hooks.transferRelease = [](const SampledTransfer* t) { holds->give(t); };
    hooks.cellUseBegin = [](Device* c) { holds->take(c); };
    hooks.cellUseEnd = [](Device* c) { holds->give(c); };
    hooks.cellPlay = [](PaintDescriptor*, const std::int32_t*, Device*, regionRecord*, const MarkColour*, int* empty) {
        if (holds->cellPlays++ == holds->failCellPlay)
            raisePSError(kErrCodeLimitCheck);
        *empty = 0;
        return 1;
    };
    dlReferenceHooksSet(&hooks);
    DlImageColourHooks imageHooks{};
    imageHooks.hold = [](std::uint32_t c, std::uint32_t) { holds->take(reinterpret_cast<const void*>(std::uintptr_t(c))); };
    imageHooks.release = [](std::uint32_t c, std::uint32_t) {
        holds->give(reinterpret_cast<const void*>(std::uintptr_t(c)));
    };
    dlImageColourHooksSet(&imageHooks);

    // Three screen sets and two transfers the paints take turns with.
    std::vector<void*> screens, transfers;
    for (int i = 0; i < 3; ++i)
        screens.push_back(memCalloc(1, 256));
    for (int i = 0; i < 2; ++i)
        transfers.push_back(memCalloc(1, 256));
    auto* cell = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    Glyph* glyph = cachedGlyph(12, 14, 2);
    const std::uint16_t glyphState = glyph->cached.entry->state;
    std::uint8_t samples[4] = {1, 2, 3, 4};

    SpillDisk d;
    procs = SpillDisk::over(procs);

    struct Case {
        const char* name;
        bool imageFails;
        int failCellPlay;
        int failReads;  // of the third block of band 1 spilled to disk; 0: no spill
        bool band3Unreadable;
    };
    const Case cases[] = {{"an image", true, -1, 0, false},
                          {"a cell", false, 2, 0, false},
                          {"a block read back once", false, -1, 1, false},
                          {"a block never read back", false, -1, -1, false},
                          {"a block read back once, a later band never", false, -1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h = Holds{};
        h.failCellPlay = c.failCellPlay;
        imageMarkEntrySet(c.imageFails ? failingImageEntry : nullptr);
        DisplayList* list = displayListCreate(&procs, kX0, kX0 + kW, kY0, kY0 + kH, kBand, true);
        std::vector<ArenaColour*> inks;
        int turn = 0;
        // A mark of the whole page's height in a paint of its own, with a
        // mask in each band.
        auto marks = [&](int n) {
            for (int i = 0; i < n; ++i, ++turn) {
                auto* ink = new ArenaColour(std::uint8_t(0x10 + turn));
                ink->c.screens = static_cast<ScreenSet*>(screens[std::size_t(turn) % screens.size()]);
                ink->c.transfer = static_cast<const SampledTransfer*>(transfers[std::size_t(turn) % transfers.size()]);
                inks.push_back(ink);
                regionRecord* bar = trapRecord({rectTrap(kX0 + turn % 200, kX0 + turn % 200 + 9, kY0, kY0 + kH)}, 0, 0);
                ASSERT_TRUE(dlWriteMark(list, bar, -kY0, nullptr, &ink->c));
                std::vector<MaskItem> items;
                for (std::int32_t y = kY0 + 4; y < kY0 + kH; y += kBand)
                    items.push_back(MaskItem{turn % 150 - 80, y, &glyph->cached.bitmap});
                ASSERT_TRUE(dlWriteMark(list, maskRecord(items, 0, 0), -kY0, nullptr, &ink->c));
            }
        };
        marks(60);
        // The image, in band 2 alone, with its colour record held.
        {
            ImageSampleSource src{};
            src.components = 1;
            src.bitsPerSample = 8;
            src.rowBytes = 4;
            src.rows = 1;
            src.width = 4;
            src.sourceId = -1;
            src.colourRecord = 0x40;
            src.planes[0] = samples;
            Trapezoid outline = rectTrap(0, 4, kY0 + 2 * kBand + 3, kY0 + 2 * kBand + 9);
            ImageMarkItem item{};
            item.trapCount = 1;
            item.traps = &outline;
            item.source = &src;
            Box16 box;
            trapBounds(&box, outline);
            regionRecord* r = regionAddItems(regionInit(regionAlloc(), nullptr), kRegionImages, &item, sizeof item, &box);
            ASSERT_TRUE(dlWriteMark(list, r, -kY0, nullptr, &inks.back()->c));
        }
        // The cell, in every band.
        ASSERT_TRUE(dlWriteCell(list, nullptr, &inks.back()->c, cell, 3, 4));
        marks(60);
        ASSERT_GT(h.outstanding(), 0);
        d.slots.clear();
        d.failReads.clear();
        if (c.failReads) {
            BandStream* band = displayListBand(list, 1);
            int blocks = 0;
            for (StoreBlock* b = band->stream.head; b; b = storeBlockNext(b))
                ++blocks;
            ASSERT_GE(blocks, 5);
            SpillDisk::spillAll(&list->store);
            ASSERT_NE(band->stream.firstId, 0);
            d.failReads[band->stream.firstId + 2] = c.failReads;
            if (c.band3Unreadable) {
                ASSERT_NE(displayListBand(list, 3)->stream.firstId, 0);
                d.failReads[displayListBand(list, 3)->stream.firstId] = -1;
            }
        }

        ErrorFrame frame;
        bool failed = frame.protect([&] { bandsOf(list, 8, 1); });
        ASSERT_TRUE(failed);
        EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
        EXPECT_EQ(h.belowZero, 0) << "given back while the band failed";
        ErrorFrame later;
        EXPECT_EQ(later.protect([&] { displayListDiscard(list); }), c.band3Unreadable);
        EXPECT_EQ(h.belowZero, 0) << "given back twice";
        if (c.failReads >= 0 && !c.band3Unreadable) {
            EXPECT_EQ(h.outstanding(), 0) << "kept";
            EXPECT_EQ(glyph->cached.entry->state, glyphState);
        }
        EXPECT_TRUE(blockStoresEmpty(&list->store));
        EXPECT_EQ(list->store.blocksInMemory, 0);
        displayListDestroy(list);
        for (ArenaColour* ink : inks)
            delete ink;
    }
    imageMarkEntrySet(nullptr);
    dlImageColourHooksSet(nullptr);
    delete glyph;
    memFree(cell);
    for (void* p : screens)
        memFree(p);
    for (void* p : transfers)
        memFree(p);
    holds = nullptr;
}

}  // namespace
} // namespace displayListItemsTest
