// The band device: marks recorded and rendered band by band by the host
// come out byte for byte as on a frame device; direct mode flushes into one
// frame at its first mark; copypage keeps the page's marks; pages outlive a
// destroyed device; a failed flush aborts the page until it is erased.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bandFixture.h"
#include "spillDisk.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/params/param.h"
#include "interp/device/bandDevice.h"
#include "interp/device/blockStore.h"
#include "interp/device/colorants.h"
#include "interp/device/displayListItems.h"
#include "interp/device/markCache.h"
#include "interp/device/rasterDevices.h"
#include "interp/device/rasterStores.h"
#include "interp/graphics/patternCache.h"
#include "interp/graphics/patternPaint.h"

namespace bandDeviceTest {
namespace {

using Raster = ByteRaster;

constexpr std::int32_t kW = 200, kH = 150, kBand = 32, kDepth = 8;

// The host of the tests: hands out a frame or band rasters, keeps the
// pages it is given, and counts what comes back.
struct Host {
    bool giveBands = false;
    bool failRaster = false;
    bool releaseAtOnce = false;
    bool renderLater = false;  // pages are kept as they come, rendered by the test
    bool refuse = false;       // the render callback answers 0
    std::unique_ptr<Raster> frame;
    std::vector<std::unique_ptr<Raster>> bands;
    std::vector<PaintDescriptor*> bandPtrs;
    std::vector<BandPage*> pages;
    std::vector<std::vector<std::uint8_t>> rendered;  // each page's bytes, rendered at once
    int framesBack = 0, bandsBack = 0, destroyed = 0;
};
Host* host = nullptr;

std::vector<std::uint8_t> renderPage(BandPage* p, int lastPlane)
{
    if (p->frame)
        return static_cast<ByteRaster*>(reinterpret_cast<TestRaster*>(
                   reinterpret_cast<std::uint8_t*>(p->frame) - offsetof(TestRaster, d)))
            ->bytes();
    std::vector<std::uint8_t> out;
    for (std::int32_t i = 0; i < p->list->bandCount; ++i) {
        BandStream* s = displayListBand(p->list, i);
        Raster r(kW, s->y1 - s->y0, kDepth);
        bandRender(p, i, 0, &r.d, lastPlane, nullptr);
        std::vector<std::uint8_t> b = r.bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

BandDeviceSpec hostSpec(std::int32_t mode)
{
    static DeviceImageRecord image{};
    BandDeviceSpec s{};
    s.matrix = Matrix{1, 0, 0, 1, 0, 0};
    s.bandHeight = kBand;
    s.width = kW;
    s.height = kH;
    s.imageRecord = &image;
    s.mode = mode;
    s.storeProcs = blockStoreHeapProcs();
    s.destroy = [](void*, BandDevice*) { host->destroyed += 1; };
    s.getRaster = [](void*, PaintDescriptor** frame, PaintDescriptor*** bands) {
        if (host->failRaster)
            raisePSError(kErrCodeLimitCheck);
        if (host->giveBands) {
            host->bands.clear();
            host->bandPtrs.clear();
            for (std::int32_t y = 0; y < kH; y += kBand) {
                host->bands.push_back(std::make_unique<Raster>(kW, std::min(kBand, kH - y), kDepth));
                host->bandPtrs.push_back(&host->bands.back()->d);
            }
            *bands = host->bandPtrs.data();
        } else {
            host->frame = std::make_unique<Raster>(kW, kH, kDepth);
            *frame = &host->frame->d;
        }
        return 1;
    };
    s.render = [](const BandRenderRequest* r) {
        if (host->refuse)
            return 0;
        host->pages.push_back(r->page);
        if (r->page->list) {
            if (!host->renderLater)
                host->rendered.push_back(renderPage(r->page, r->finished));
        } else if (r->frame)
            host->rendered.push_back(host->frame->bytes());
        if (r->frameOut)
            *r->frameOut = r->frame;
        if (host->releaseAtOnce)
            bandPageRelease(r->page);
        return 1;
    };
    s.releaseFrame = [](void*, PaintDescriptor*) { host->framesBack += 1; };
    s.releaseRasters = [](void*, PaintDescriptor**) { host->bandsBack += 1; };
    return s;
}

class BandDeviceTest : public DeviceTest {
protected:
    Host h;
    void SetUp() override
    {
        DeviceTest::SetUp();
        rasterDevicesReset();
        blockStoreModuleReset();
        bandDeviceModuleReset();
        markCacheReset();
        markCacheCreate(256 * 1024, 1024);
        dlReferenceHooksSet(nullptr);
        host = &h;
    }
    void TearDown() override
    {
        host = nullptr;
        DeviceTest::TearDown();
    }
};

using Colour = ArenaColour;

regionRecord* traps(const std::vector<Trapezoid>& ts, std::int32_t ox, std::int32_t oy)
{
    return trapRegion(ts, ox, oy);
}

// Marks within the centred device box (-100 .. 100, -75 .. 75).
struct Marks {
    std::vector<regionRecord*> marks;
    std::vector<regionRecord*> clips;
    std::vector<std::unique_ptr<Colour>> colours;
    explicit Marks(int seed)
    {
        std::mt19937 rng{std::uint32_t(seed)};
        regionRecord* clip = traps({rectTrap(-60, 50, -50, 40), rectTrap(-20, 20, 40, 70)}, 3, -4);
        for (int i = 0; i < 12; ++i) {
            std::vector<Trapezoid> ts;
            for (int k = 0; k < 6; ++k) {
                std::int32_t rows = 1 + std::int32_t(rng() % 40);
                std::int32_t y0 = std::int32_t(rng() % 100) - 70;
                std::int32_t x0 = std::int32_t(rng() % 120) - 90;
                Trapezoid t{};
                t.y0 = std::int16_t(y0);
                t.y1 = std::int16_t(y0 + rows);
                t.left = edgeAlong(x0, k % 2 ? 0.5 : 0, rows);
                t.right = edgeAlong(x0 + 10 + double(rng() % 40), k % 3 ? -0.25 : 0, rows);
                ts.push_back(t);
            }
            marks.push_back(traps(ts, std::int32_t(rng() % 10) - 5, std::int32_t(rng() % 10) - 5));
            clips.push_back(i % 3 == 0 ? clip : nullptr);
            // 0x50 is halftoned, at a phase of its own.
            colours.push_back(std::make_unique<Colour>(std::uint8_t(0x30 + 0x20 * (i % 5))));
            colours.back()->c.phaseY = i;
        }
    }
    void on(Device* d, std::size_t from = 0, std::size_t to = 1000)
    {
        for (std::size_t i = from; i < std::min(to, marks.size()); ++i)
            d->procs->mark(d, marks[i], clips[i], &colours[i]->c);
    }
};

std::vector<std::uint8_t> onFrame(Marks& m, std::size_t from = 0, std::size_t to = 1000)
{
    Raster r(kW, kH, kDepth);
    Matrix identity{1, 0, 0, 1, 0, 0};
    static DeviceImageRecord image{};
    EXPECT_EQ(bandProcsInitOnce(), 1);
    Device* frame = frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
    m.on(frame, from, to);
    frame->procs->destroy(frame, 0);
    return r.bytes();
}

TEST_F(BandDeviceTest, CreationChecksAndCentredBounds)
{
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    s.width = 5;
    s.height = 5;
    Device* d = bandDeviceCreate(&s);
    ASSERT_NE(d, nullptr);
    DeviceBounds b;
    d->procs->getBounds(d, &b);
    EXPECT_EQ(b.x0, -2);
    EXPECT_EQ(b.x1, 3);
    EXPECT_EQ(b.y0, -2);
    EXPECT_EQ(b.y1, 3);
    EXPECT_EQ(bandDeviceOf(d)->list->bandCount, 1);
    d->procs->destroy(d, 0);
    EXPECT_EQ(h.destroyed, 1);
    EXPECT_EQ(bandDeviceList(), nullptr);

    BandDeviceSpec bad = hostSpec(kBandModeRecorded);
    bad.bandHeight = 0;
    EXPECT_EQ(bandDeviceCreate(&bad), nullptr);
    bad = hostSpec(kBandModeRecorded);
    bad.releaseRasters = nullptr;
    EXPECT_THROW(bandDeviceCreate(&bad), std::runtime_error);

    // Separations with a spot colorant on a device that does not record
    // whole pages: configurationerror, nothing kept.
    static char spot[] = "Orange";
    static char* names[] = {spot};
    static NameList spots{1, 1, names};
    for (std::int32_t mode : {kBandModeDirect, kBandModeRecorded}) {
        BandDeviceSpec sep = hostSpec(mode);
        sep.conversion = 4;
        sep.outputOption = 1;
        sep.colorantNames = &spots;
        ErrorFrame f;
        Device* made = nullptr;
        bool raised = f.protect([&] { made = bandDeviceCreate(&sep); });
        if (mode == kBandModeDirect) {
            EXPECT_TRUE(raised);
            EXPECT_EQ(f.code(), kErrCodeRecorded) << "an error by name (configurationerror), not an impossible state";
            EXPECT_EQ(bandDeviceList(), nullptr);
        } else {
            ASSERT_FALSE(raised);
            ASSERT_NE(made, nullptr);
            made->procs->destroy(made, 0);
        }
    }
}

TEST_F(BandDeviceTest, RecordedPagesRenderAsTheFrame)
{
    Marks m(7);
    std::vector<std::uint8_t> whole = onFrame(m);
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    Device* d = bandDeviceCreate(&s);
    ASSERT_NE(d, nullptr);
    m.on(d);
    EXPECT_EQ(d->procs->emitPage(d, 1, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(h.pages.empty()) << "no copies: nothing emitted";
    h.releaseAtOnce = true;
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.rendered.size(), 1u);
    EXPECT_TRUE(h.rendered[0] == whole);
    EXPECT_EQ(bandPagesInFlight(), 0);
    EXPECT_TRUE(blockStoresEmpty(&bandDeviceOf(d)->list->store)) << "the next page starts empty";
    d->procs->destroy(d, 0);
}

TEST_F(BandDeviceTest, CopyPageKeepsThePageForTheNext)
{
    Marks m(8);
    std::vector<std::uint8_t> first = onFrame(m, 0, 6), both = onFrame(m);
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    Device* d = bandDeviceCreate(&s);
    h.releaseAtOnce = true;
    m.on(d, 0, 6);
    d->procs->emitPage(d, 0, 0, 1, 0, 0, 0, 0);
    m.on(d, 6);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.rendered.size(), 2u);
    EXPECT_TRUE(h.rendered[0] == first);
    EXPECT_TRUE(h.rendered[1] == both) << "the copied page's marks, then the new ones";
    EXPECT_EQ(bandPagesInFlight(), 0);
    d->procs->destroy(d, 0);
}

TEST_F(BandDeviceTest, DirectModeFlushesIntoOneFrame)
{
    Marks m(9);
    std::vector<std::uint8_t> whole = onFrame(m);
    BandDeviceSpec s = hostSpec(kBandModeDirect);
    Device* d = bandDeviceCreate(&s);
    m.on(d);
    EXPECT_EQ(bandDeviceOf(d)->list, nullptr) << "marks go straight into the frame";
    ASSERT_NE(h.frame, nullptr);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.rendered.size(), 1u);
    EXPECT_TRUE(h.rendered[0] == whole);
    bandPageRelease(h.pages[0]);
    EXPECT_EQ(h.framesBack, 1);
    // An empty page still gets its frame.
    h.frame.reset();
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.pages.size(), 2u);
    EXPECT_NE(h.pages[1]->frame, nullptr);
    bandPageRelease(h.pages[1]);
    d->procs->destroy(d, 0);
}

TEST_F(BandDeviceTest, FlushIntoBandRastersThenMarksGoThere)
{
    Marks m(10);
    std::vector<std::uint8_t> whole = onFrame(m);
    BandDeviceSpec s = hostSpec(kBandModeFlushable);
    h.giveBands = true;
    Device* d = bandDeviceCreate(&s);
    m.on(d, 0, 5);
    displayListFlush(bandDeviceOf(d));
    ASSERT_NE(bandDeviceOf(d)->bandRasters, nullptr);
    m.on(d, 5);  // recorded again, then played into the same rasters
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    std::vector<std::uint8_t> got;
    for (auto& r : h.bands) {
        std::vector<std::uint8_t> b = r->bytes();
        got.insert(got.end(), b.begin(), b.end());
    }
    EXPECT_TRUE(got == whole);
    bandPageRelease(h.pages[0]);
    EXPECT_EQ(h.bandsBack, 1);
    d->procs->destroy(d, 0);
}

TEST_F(BandDeviceTest, DeviceOutlivesItsPagesInFlight)
{
    Marks m(11);
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    Device* d = bandDeviceCreate(&s);
    m.on(d, 0, 3);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    m.on(d, 3, 6);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.pages.size(), 2u);
    d->procs->destroy(d, 0);
    EXPECT_EQ(h.destroyed, 0);
    bandPageRelease(h.pages[0]);
    EXPECT_EQ(h.destroyed, 0);
    bandPageRelease(h.pages[1]);
    EXPECT_EQ(h.destroyed, 1);
    EXPECT_EQ(bandDeviceList(), nullptr);
}

// Writes the whole list out and makes its second band unreadable.
void spillAndSpoil(SpillDisk& disk, DisplayList* list)
{
    SpillDisk::spillAll(&list->store);
    BandStream* band = displayListBand(list, 1);
    ASSERT_NE(band->stream.firstId, 0);
    disk.failReads[band->stream.firstId] = -1;
}

// A page whose list lies partly on a disk that fails to read it back: the
// page is released all the same (its list gone, the device whose
// destruction waited for it freed) and the release then fails.
TEST_F(BandDeviceTest, APageWhoseListCannotBeReadBackIsReleasedAllTheSame)
{
    SpillDisk spill;
    const BlockStoreProcs spillProcs = SpillDisk::over(*blockStoreHeapProcs());
    h.renderLater = true;
    Marks m(5);
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    s.storeProcs = &spillProcs;
    Device* d = bandDeviceCreate(&s);
    for (int i = 0; i < 8; ++i)
        m.on(d);
    d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.pages.size(), 1u);
    DisplayList* list = h.pages[0]->list;
    ASSERT_NE(list, nullptr);
    spillAndSpoil(spill, list);
    d->procs->destroy(d, 0);
    EXPECT_EQ(h.destroyed, 0);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] { bandPageRelease(h.pages[0]); }));
    EXPECT_EQ(frame.code(), kErrCodeLimitCheck);
    EXPECT_EQ(bandPagesInFlight(), 0);
    EXPECT_EQ(h.destroyed, 1);
    EXPECT_EQ(bandDeviceList(), nullptr);
}

// A copy the host refuses fails with limitcheck and takes its page, and
// the list that page carried, with it: the device does not keep that list
// (its next page starts afresh) and the page made ready for the next copy
// is given back, also when releasing the refused page fails because its
// list cannot be read back from disk.  Nothing stays held once the device
// is gone.
TEST_F(BandDeviceTest, ARefusedCopyLeavesNothingHeld)
{
    SpillDisk spill;
    const BlockStoreProcs spillProcs = SpillDisk::over(*blockStoreHeapProcs());
    Marks m(13);
    std::vector<std::uint8_t> later = onFrame(m, 6);
    for (bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "its list unreadable" : "its list readable");
        h.pages.clear();
        h.rendered.clear();
        h.releaseAtOnce = false;
        HeapStats before;
        heapStats(&before);
        BandDeviceSpec s = hostSpec(kBandModeRecorded);
        s.storeProcs = &spillProcs;
        Device* d = bandDeviceCreate(&s);
        BandDevice* b = bandDeviceOf(d);
        for (int i = 0; i < 8; ++i)
            m.on(d, 0, 6);
        DisplayList* copied = b->list;
        if (spoiled)
            spillAndSpoil(spill, copied);
        h.refuse = true;
        ErrorFrame f;
        EXPECT_TRUE(f.protect([&] { d->procs->emitPage(d, 0, 0, 1, 0, 0, 0, 0); }));
        EXPECT_EQ(f.code(), kErrCodeLimitCheck);
        h.refuse = false;
        spill.failReads.clear();
        EXPECT_EQ(bandPagesInFlight(), 0);
        ASSERT_NE(b->list, copied) << "the device kept the list its refused page took";

        h.releaseAtOnce = true;
        m.on(d, 6);
        d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
        ASSERT_EQ(h.rendered.size(), 1u);
        EXPECT_TRUE(h.rendered[0] == later) << "only the marks made after the refused copy";
        d->procs->destroy(d, 0);
        HeapStats after;
        heapStats(&after);
        EXPECT_EQ(after.usedBlocks, before.usedBlocks) << "held after the device went";
        EXPECT_EQ(after.usedBytes, before.usedBytes);
    }
}

TEST_F(BandDeviceTest, FailedFlushAbortsUntilErased)
{
    Marks m(12);
    BandDeviceSpec s = hostSpec(kBandModeDirect);
    Device* d = bandDeviceCreate(&s);
    h.failRaster = true;
    ErrorFrame f;
    EXPECT_TRUE(f.protect([&] { m.on(d, 0, 1); }));
    EXPECT_EQ(f.code(), kErrCodeLimitCheck);
    EXPECT_EQ(bandDeviceOf(d)->aborted, 1);
    ErrorFrame g;
    EXPECT_FALSE(g.protect([&] { m.on(d, 1, 2); })) << "an aborted page takes marks silently";
    h.failRaster = false;
    static const std::uint8_t none[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    d->procs->erasePage(d, none);
    EXPECT_EQ(bandDeviceOf(d)->aborted, 0);
    EXPECT_TRUE(blockStoresEmpty(&bandDeviceOf(d)->list->store)) << "erased without painting";
    d->procs->destroy(d, 0);
}

}  // namespace

namespace {

// Memory short: the first device that may flush and has something
// recorded is flushed; a device that records whole pages is left alone.
TEST_F(BandDeviceTest, ReclaimFlushesOnlyAFlushableDeviceWithMarks)
{
    Marks m(13);
    BandDeviceSpec recorded = hostSpec(kBandModeRecorded);
    Device* keep = bandDeviceCreate(&recorded);
    m.on(keep, 0, 4);
    EXPECT_EQ(markingMemoryReclaim(0), 0) << "nothing may be flushed";
    BandDeviceSpec flushable = hostSpec(kBandModeFlushable);
    h.giveBands = true;
    Device* give = bandDeviceCreate(&flushable);
    EXPECT_EQ(markingMemoryReclaim(0), 0) << "an empty list is not flushed";
    m.on(give, 0, 4);
    EXPECT_EQ(markingMemoryReclaim(0), 1);
    EXPECT_EQ(bandDeviceOf(give)->list, nullptr);
    EXPECT_NE(bandDeviceOf(give)->bandRasters, nullptr);
    EXPECT_NE(bandDeviceOf(keep)->list, nullptr);
    EXPECT_FALSE(blockStoresEmpty(&bandDeviceOf(keep)->list->store));
    static int waited;
    waited = 0;
    bandWaitProcSet([](std::int32_t) { return ++waited, 1; });
    EXPECT_EQ(markingMemoryReclaim(0), 1) << "the host's wait comes first";
    EXPECT_EQ(waited, 1);
    bandWaitProcSet(nullptr);
    give->procs->destroy(give, 0);
    keep->procs->destroy(keep, 0);
}

// A clip region given back is forgotten by the bands that wrote it, so a
// later region with the same serial is written anew.
TEST_F(BandDeviceTest, AReleasedClipIsForgottenByTheBands)
{
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    Device* d = bandDeviceCreate(&s);
    Marks m(14);
    regionRecord* clip = m.clips[0];
    ASSERT_NE(clip, nullptr);
    d->procs->mark(d, m.marks[0], clip, &m.colours[0]->c);
    ASSERT_NE(clip->serial, 0u);
    DisplayList* list = bandDeviceOf(d)->list;
    std::int32_t remembering = 0;
    for (std::int32_t i = 0; i < list->bandCount; ++i)
        remembering += displayListBand(list, i)->clipSerial == std::int32_t(clip->serial);
    EXPECT_GT(remembering, 0);
    regionHookCall(clip);
    for (std::int32_t i = 0; i < list->bandCount; ++i)
        EXPECT_NE(displayListBand(list, i)->clipSerial, std::int32_t(clip->serial));
    d->procs->destroy(d, 0);
}

}  // namespace

namespace {

// A cell device (60 x 40, centred on its origin) and what it records.
constexpr std::int32_t kCellW = 60, kCellH = 40;

std::vector<Trapezoid> cellTraps(int k)
{
    return {rectTrap(-30 + k, -5 + 3 * k, -20, -3 + k), Trapezoid{std::int16_t(-8 + k), std::int16_t(19),
                                                                   edgeAlong(-25, 0.5, 27 - k),
                                                                   edgeAlong(10 + k, -0.25, 27 - k)}};
}

// Cells recorded on a cell band device and painted on a page band device
// (through a page clip, or with a clip of the cell's own, or both) come
// out byte for byte as the cell's marks moved to the cell's place on a
// frame, halftoned at the page colour's phase.
TEST_F(BandDeviceTest, CellsPlayedIntoBandsMatchTheFrame)
{
    struct Case {
        bool pageClip, cellClip;
        std::int32_t dx, dy;
    };
    const Case cases[] = {{false, false, 17, -23}, {true, false, -41, 30}, {false, true, 0, 0}, {true, true, 60, 5}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "page clip " << k.pageClip << ", cell clip " << k.cellClip << " at "
                                        << k.dx << ", " << k.dy);
        Colour page(0x11);
        page.c.phaseX = 3;
        page.c.phaseY = 7;
        std::vector<std::unique_ptr<Colour>> inks;
        for (std::uint8_t v : {std::uint8_t(0x30), kHalftoneByte, std::uint8_t(0x90)})
            inks.push_back(std::make_unique<Colour>(v));
        regionRecord* pageClip = k.pageClip ? traps({rectTrap(-60, 70, -50, 2), rectTrap(-10, 20, 2, 60)}, 0, 0)
                                            : nullptr;
        auto cellClipAt = [&](std::int32_t x, std::int32_t y) {
            return k.cellClip ? traps({rectTrap(-20, 25, -15, 12)}, x, y) : nullptr;
        };

        // The frame: the cell's marks moved by the offset through the page
        // clip, the moved cell clip, or (both) the one rectangle the two
        // share at the case's offset.
        std::vector<std::uint8_t> want;
        {
            Raster r(kW, kH, kDepth);
            Matrix identity{1, 0, 0, 1, 0, 0};
            static DeviceImageRecord image{};
            ASSERT_EQ(bandProcsInitOnce(), 1);
            Device* frame =
                frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
            regionRecord* cellClip = cellClipAt(k.dx, k.dy);
            regionRecord* clip = cellClip ? cellClip : pageClip;
            if (cellClip && pageClip)
                clip = traps({rectTrap(-20 + k.dx, std::min(25 + k.dx, 70), std::max(-15 + k.dy, -50),
                                       std::min(12 + k.dy, 2))},
                             0, 0);
            for (int i = 0; i < 3; ++i) {
                MarkColour c = inks[std::size_t(i)]->c;
                c.phaseX = page.c.phaseX;
                c.phaseY = page.c.phaseY;
                frame->procs->mark(frame, traps(cellTraps(i), k.dx, k.dy), clip, &c);
            }
            frame->procs->destroy(frame, 0);
            want = r.bytes();
        }

        BandDeviceSpec cs = hostSpec(kBandModeFlushable);
        cs.width = kCellW;
        cs.height = kCellH;
        cs.bandHeight = 16;
        Device* cell = cellBandDeviceCreate(&cs);
        ASSERT_NE(cell, nullptr);
        regionRecord* cellClip = cellClipAt(0, 0);
        for (int i = 0; i < 3; ++i)
            cell->procs->mark(cell, traps(cellTraps(i), 0, 0), cellClip, &inks[std::size_t(i)]->c);
        EXPECT_EQ(cell->procs->emitPage, frameProcsTable()->emitPage) << "a cell emits no pages";

        BandDeviceSpec s = hostSpec(kBandModeRecorded);
        Device* d = bandDeviceCreate(&s);
        ASSERT_NE(d, nullptr);
        const std::int32_t at[2] = {k.dx, k.dy};
        ASSERT_EQ(d->procs->paintDeviceContents(d, cell, pageClip, at, &page.c), 1);
        h.releaseAtOnce = true;
        d->procs->emitPage(d, 1, 0, 1, 0, 0, 0, 0);
        ASSERT_EQ(h.rendered.size(), 1u);
        EXPECT_TRUE(h.rendered[0] == want);
        for (std::size_t i = 0, n = 0; i < want.size() && n < 10; ++i)
            if (h.rendered[0][i] != want[i]) {
                ++n;
                ADD_FAILURE() << "byte " << i << " row " << i / kW << " col " << i % kW << " got "
                              << int(h.rendered[0][i]) << " want " << int(want[i]);
            }
        h.rendered.clear();
        h.pages.clear();
        d->procs->destroy(d, 0);
        cell->procs->destroy(cell, 0);
    }
}

// What a page device's player cannot play it refuses at once (the caller
// paints the cell another way) instead of failing the page at render: a
// device that is no cell, and a cell whose list could not take a mark.
TEST_F(BandDeviceTest, CellsThatCannotBePlayedAreRefused)
{
    BandDeviceSpec s = hostSpec(kBandModeRecorded);
    Device* d = bandDeviceCreate(&s);
    ASSERT_NE(d, nullptr);
    Colour page(0x11);
    const std::int32_t at[2] = {0, 0};
    EXPECT_EQ(d->procs->paintDeviceContents(d, d, nullptr, at, &page.c), 0) << "a page device is no cell";

    BandDeviceSpec cs = hostSpec(kBandModeRecorded);
    cs.width = kCellW;
    cs.height = kCellH;
    Device* cell = cellBandDeviceCreate(&cs);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(d->procs->paintDeviceContents(d, cell, nullptr, at, &page.c), 1) << "an empty cell plays";
    displayListFlush(bandDeviceOf(cell));
    EXPECT_EQ(bandDeviceOf(cell)->aborted, 1) << "a cell has no host to flush into";
    EXPECT_EQ(h.bandsBack + h.framesBack, 0);
    EXPECT_EQ(d->procs->paintDeviceContents(d, cell, nullptr, at, &page.c), 0);
    int empty = 0;
    EXPECT_EQ(bandCellPlay(nullptr, at, cell, nullptr, &page.c, &empty), 0);
    d->procs->destroy(d, 0);
    cell->procs->destroy(cell, 0);
}

}  // namespace

namespace {

// The pattern cache's side of cell stores, counted.
struct Account {
    std::int32_t charged = 0, allocs = 0, frees = 0, state = 0;
    bool refuse = false;
    Device* cell = nullptr;
};
Account* account = nullptr;

const PatternCellAccount fakeAccount = {
    [](Device* cell, std::int32_t bytes) {
        EXPECT_EQ(cell, account->cell);
        if (account->refuse)
            return 0;
        account->charged += bytes;
        return 1;
    },
    [](Device*, std::int32_t bytes) { account->charged -= bytes; },
    [](Device*, std::int32_t bytes) -> void* {
        account->charged += bytes;
        account->allocs += 1;
        return memAlloc(bytes);
    },
    [](void* block) {
        account->frees += 1;
        memFree(block);
    },
    [](Device*, std::int32_t state) { account->state = state; },
};

// A pattern cell's list takes 1024-byte blocks charged to its cell; the
// blocks a destroyed cell gives back are pooled for the next cell, and
// statePoolTrim frees pooled blocks down to the count asked.  A cell the
// cache will not charge more is finished (state 1) as far as it got.
TEST_F(BandDeviceTest, PatternCellStoresChargeTheCellAndPoolTheirBlocks)
{
    rasterStoresReset();
    Account a;
    account = &a;
    patternCellAccountSet(&fakeAccount);
    BandDeviceSpec cs = hostSpec(kBandModeRecorded);
    cs.width = kCellW;
    cs.height = kCellH;
    cs.bandHeight = 16;
    Colour ink(0x30);
    auto markAll = [&](Device* cell) {
        for (int i = 0; i < 3; ++i)
            cell->procs->mark(cell, traps(cellTraps(i), 0, 0), nullptr, &ink.c);
    };

    Device* first = patternCellDeviceCreate(&cs);
    ASSERT_NE(first, nullptr);
    a.cell = first;
    markAll(first);
    std::int32_t blocks = bandDeviceOf(first)->list->store.blocksInMemory;
    EXPECT_GE(blocks, 3) << "one block at least in each of the cell's three bands";
    EXPECT_EQ(a.charged, blocks * kPatternBlockBytes);
    EXPECT_EQ(a.allocs, blocks);
    first->procs->destroy(first, 0);
    EXPECT_EQ(a.charged, 0) << "every block's charge is given back";
    EXPECT_EQ(patternBlockCount(), blocks);

    Device* second = patternCellDeviceCreate(&cs);
    ASSERT_NE(second, nullptr);
    a.cell = second;
    markAll(second);
    EXPECT_EQ(a.allocs, blocks) << "the second cell takes the pooled blocks";
    EXPECT_EQ(a.charged, blocks * kPatternBlockBytes);
    EXPECT_EQ(patternBlockCount(), 0);

    // No more charge: the list overflows and the cell is finished.
    a.refuse = true;
    for (int i = 0; i < 40 && a.state == 0; ++i)
        markAll(second);
    EXPECT_EQ(a.state, 1);
    EXPECT_EQ(a.charged, blocks * kPatternBlockBytes) << "a refused charge takes no block";
    second->procs->destroy(second, 0);

    statePoolTrim(blocks);
    EXPECT_EQ(patternBlockCount(), blocks);
    EXPECT_EQ(a.frees, 0);
    statePoolTrim(1);
    EXPECT_EQ(patternBlockCount(), 1);
    statePoolTrim(0);
    EXPECT_EQ(patternBlockCount(), 0);
    EXPECT_EQ(a.frees, blocks) << "trimmed blocks go back through the cache";
    patternCellAccountSet(nullptr);
    account = nullptr;
}

}  // namespace

namespace {

// Cells of the pattern cache made by a page band device: the cache's own
// account charges their lists, and the page plays them.
class BandCellTest : public BandDeviceTest {
protected:
    Device* page = nullptr;
    void SetUp() override
    {
        BandDeviceTest::SetUp();
        rasterStoresReset();
        paramRegistryReset();
        patternCacheInit();
        BandDeviceSpec s = hostSpec(kBandModeRecorded);
        page = bandDeviceCreate(&s);
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override
    {
        if (page)
            page->procs->destroy(page, 0);
        patternCellAccountSet(nullptr);
        patternCacheTrimHookSet(nullptr);
        paramRegistryReset();
        BandDeviceTest::TearDown();
    }
    // A pattern cell over the box (x0, x1, y0, y1) of the page's space, as
    // makepattern gives it for a BBox [0 0 w h] stepping by its size in a
    // space whose y goes up.
    Device* patternCell(const std::int32_t box[4], std::int32_t paintType = 1, std::int32_t retry = 0)
    {
        PatternCellGeometry g{Matrix{1, 0, 0, -1, float(box[0]), float(box[3])}, {box[0], box[1], box[2], box[3]}};
        const float w = float(box[1] - box[0]), hgt = float(box[3] - box[2]);
        const float parts[8] = {w, 0, 0, -hgt, 0, 0, w, -hgt};
        const std::int32_t phase[2] = {0, 0};
        return page->procs->makePatternCellDevice(page, &g, phase, parts, paintType, retry);
    }
};

const std::int32_t kCellBox[4] = {-30, 30, -20, 20};

// The code of the error the action raises (0: none).
template <typename F>
std::int32_t raised(F&& action)
{
    ErrorFrame f;
    return f.protect(action) ? f.code() : 0;
}

bool listed(Device* d)
{
    for (BandDevice* b = bandDeviceList(); b; b = b->next)
        if (bandDeviceHead(b) == d)
            return true;
    return false;
}

// A cell keeps the page's device space over its box and records on one
// band whatever its height; a retry or a box beyond 16000 pixels gets no
// cell.
TEST_F(BandCellTest, PatternCellsRecordOnOneBandOverTheirBox)
{
    const std::int32_t boxes[][4] = {{-30, 30, -20, 20}, {0, 7, 3, 4}, {-50, 50, -60, 40}, {15990, 16000, 0, 10}};
    for (const auto& box : boxes) {
        Device* cell = patternCell(box);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->procs, cellBandProcs());
        DeviceBounds b;
        cell->procs->getBounds(cell, &b);
        EXPECT_EQ(b.x0, box[0]);
        EXPECT_EQ(b.x1, box[1]);
        EXPECT_EQ(b.y0, box[2]);
        EXPECT_EQ(b.y1, box[3]);
        EXPECT_EQ(bandDeviceOf(cell)->list->bandCount, 1) << "height " << box[3] - box[2];
        EXPECT_NE(bandDevicePatternCell(cell), nullptr);
        cell->procs->destroy(cell, 0);
        EXPECT_FALSE(listed(cell)) << "the last holder frees the cell and its device";
    }
    EXPECT_EQ(patternCellCount(), 0);
    EXPECT_EQ(patternCell(kCellBox, 1, 1), nullptr) << "a retry";
    const std::int32_t far[4] = {15990, 16001, 0, 10};
    EXPECT_EQ(patternCell(far), nullptr);
}

// A cell records until it is complete; then it can be painted and no
// longer marked or erased; its blocks are charged to the cache while it
// lives and the charge goes with it.  A page that paints the cell holds
// it until the page is done with it.
TEST_F(BandCellTest, CellsAreChargedGatedAndHeldByThePagesThatPaintThem)
{
    const std::int32_t base = patternCacheTotal(kCellKindPattern);
    Device* cell = patternCell(kCellBox);
    ASSERT_NE(cell, nullptr);
    const std::int32_t created = patternCacheTotal(kCellKindPattern);
    EXPECT_GT(created, base);
    Colour ink(0x30), paper(0x11);
    for (int i = 0; i < 3; ++i)
        cell->procs->mark(cell, traps(cellTraps(i), 0, 0), nullptr, &ink.c);
    std::int32_t blocks = bandDeviceOf(cell)->list->store.blocksInMemory;
    EXPECT_GE(blocks, 1);
    EXPECT_EQ(patternCacheTotal(kCellKindPattern), created + blocks * patternCacheCharge(kPatternBlockBytes));

    const std::int32_t at[2] = {5, 7};
    EXPECT_EQ(cell->procs->cellPaintBegin(cell), 0) << "not complete yet";
    EXPECT_EQ(page->procs->paintDeviceContents(page, cell, nullptr, at, &paper.c), 0);
    EXPECT_EQ(cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0), 0);
    ASSERT_EQ(cell->procs->cellPaintBegin(cell), 1);
    cell->procs->cellPaintEnd(cell);
    EXPECT_EQ(raised([&] { cell->procs->mark(cell, traps(cellTraps(0), 0, 0), nullptr, &ink.c); }),
              kErrCodeInvalidAccess);
    static const std::uint8_t white[4] = {0, 0, 0, 0};
    EXPECT_EQ(raised([&] { cell->procs->erasePage(cell, white); }), kErrCodeInvalidAccess);

    ASSERT_EQ(page->procs->paintDeviceContents(page, cell, nullptr, at, &paper.c), 1);
    cell->procs->destroy(cell, 0);
    EXPECT_TRUE(listed(cell)) << "the page's list still holds the cell";
    page->procs->emitPage(page, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.pages.size(), 1u);
    bandPageRelease(h.pages[0]);
    EXPECT_FALSE(listed(cell));
    EXPECT_EQ(patternCellCount(), 0);
    EXPECT_EQ(patternCacheTotal(kCellKindPattern), base) << "every charge of the cell given back";
}

// A purged cell is no longer painted: the page refuses it and paints it
// another way.
TEST_F(BandCellTest, APurgedCellIsRefused)
{
    Device* cell = patternCell(kCellBox);
    ASSERT_NE(cell, nullptr);
    Colour ink(0x30), paper(0x11);
    cell->procs->mark(cell, traps(cellTraps(1), 0, 0), nullptr, &ink.c);
    cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0);
    PatternCell* pc = bandDevicePatternCell(cell);
    pc->purgeCallback(pc->ownerData, kCellKindPattern);
    EXPECT_EQ(patternCellState(pc), 5);
    EXPECT_EQ(bandDeviceOf(cell)->list->store.blocksInMemory, 0) << "a purge empties the list";
    const std::int32_t at[2] = {0, 0};
    EXPECT_EQ(page->procs->paintDeviceContents(page, cell, nullptr, at, &paper.c), 0);
    EXPECT_EQ(cell->procs->cellPaintBegin(cell), 0);
    cell->procs->destroy(cell, 0);
}

// Played on a page, a coloured cell keeps its own colours and an
// uncoloured one takes the colour it is painted with (its halftone phase
// too), byte for byte as the same shapes marked on a frame.  A frame
// device paints the same cell through its own cell slot.
TEST_F(BandCellTest, UncolouredCellsTakeThePaintingColour)
{
    struct Case {
        std::int32_t paintType;
        std::uint8_t paint;
        std::int32_t dx, dy;
    };
    const Case cases[] = {{1, 0x11, 17, -23}, {2, 0x11, 17, -23}, {2, kHalftoneByte, -41, 30}, {1, kHalftoneByte, 3, 3}};
    const std::uint8_t inks[3] = {0x30, kHalftoneByte, 0x90};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "PaintType " << k.paintType << " paint " << int(k.paint));
        Colour paint(k.paint);
        paint.c.phaseX = 3;
        paint.c.phaseY = 7;
        std::vector<std::unique_ptr<Colour>> colours;
        for (std::uint8_t v : inks)
            colours.push_back(std::make_unique<Colour>(v));

        std::vector<std::uint8_t> want;
        {
            Raster r(kW, kH, kDepth);
            Matrix identity{1, 0, 0, 1, 0, 0};
            static DeviceImageRecord image{};
            Device* frame =
                frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
            for (int i = 0; i < 3; ++i) {
                MarkColour c = k.paintType == 2 ? paint.c : colours[std::size_t(i)]->c;
                c.phaseX = paint.c.phaseX;
                c.phaseY = paint.c.phaseY;
                frame->procs->mark(frame, traps(cellTraps(i), k.dx, k.dy), nullptr, &c);
            }
            frame->procs->destroy(frame, 0);
            want = r.bytes();
        }

        Device* cell = patternCell(kCellBox, k.paintType);
        ASSERT_NE(cell, nullptr);
        for (int i = 0; i < 3; ++i)
            cell->procs->mark(cell, traps(cellTraps(i), 0, 0), nullptr, &colours[std::size_t(i)]->c);
        ASSERT_EQ(cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0), 0);
        const std::int32_t at[2] = {k.dx, k.dy};
        ASSERT_EQ(page->procs->paintDeviceContents(page, cell, nullptr, at, &paint.c), 1);
        h.releaseAtOnce = true;
        page->procs->emitPage(page, 1, 0, 1, 0, 0, 0, 0);
        ASSERT_EQ(h.rendered.size(), 1u);
        EXPECT_TRUE(h.rendered[0] == want);
        h.rendered.clear();
        h.pages.clear();

        Raster r(kW, kH, kDepth);
        Matrix identity{1, 0, 0, 1, 0, 0};
        static DeviceImageRecord image{};
        Device* frame = frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(frame->procs->paintDeviceContents(frame, cell, nullptr, at, &paint.c), 1);
        frame->procs->destroy(frame, 0);
        EXPECT_TRUE(r.bytes() == want) << "painted by a frame device";
        cell->procs->destroy(cell, 0);
    }
}

// A form cell keeps the page's space over its box, its default matrix the
// page's moved to the box's corner; painted on the page it comes out as its
// marks at the offset, and its charge goes to the form budget.
TEST_F(BandCellTest, FormCellsRecordAndPlayAtTheirOffset)
{
    std::int32_t box[4] = {-30, 30, -20, 20};
    Device* cell = page->procs->makeFormCacheDevice(page, box);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->procs, cellBandProcs());
    EXPECT_GT(patternCacheTotal(kCellKindForm), 0);
    Matrix pm, cm;
    page->procs->getDefaultMatrix(page, &pm);
    cell->procs->getDefaultMatrix(cell, &cm);
    EXPECT_EQ(cm.tx, pm.tx + 30);
    EXPECT_EQ(cm.ty, pm.ty + 20);
    Colour ink(0x30), halftone(kHalftoneByte), paint(0x11);
    cell->procs->mark(cell, traps(cellTraps(0), 0, 0), nullptr, &ink.c);
    cell->procs->mark(cell, traps(cellTraps(1), 0, 0), nullptr, &halftone.c);
    ASSERT_EQ(cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0), 0);

    std::vector<std::uint8_t> want;
    {
        Raster r(kW, kH, kDepth);
        Matrix identity{1, 0, 0, 1, 0, 0};
        static DeviceImageRecord image{};
        Device* frame = frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
        for (MarkColour c : {ink.c, halftone.c}) {
            c.phaseX = paint.c.phaseX;
            c.phaseY = paint.c.phaseY;
            frame->procs->mark(frame, traps(cellTraps(c.value[0] == kHalftoneByte ? 1 : 0), 40, 25), nullptr, &c);
        }
        frame->procs->destroy(frame, 0);
        want = r.bytes();
    }
    const std::int32_t at[2] = {40, 25};
    ASSERT_EQ(page->procs->paintDeviceContents(page, cell, nullptr, at, &paint.c), 1);
    h.releaseAtOnce = true;
    page->procs->emitPage(page, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.rendered.size(), 1u);
    EXPECT_TRUE(h.rendered[0] == want);
    cell->procs->destroy(cell, 0);
    EXPECT_EQ(patternCellCount(), 0);
    EXPECT_EQ(patternCacheTotal(kCellKindForm), 0);
}

// A region painted with a coloured pattern cell on a page comes out as the
// cell's marks repeated at every step that touches it, cut to the region,
// as the same marks put there on a frame.
TEST_F(BandCellTest, APatternCellTilesTheMarksItPaints)
{
    Device* cell = patternCell(kCellBox);
    ASSERT_NE(cell, nullptr);
    Colour ink(0x30), other(0x90);
    cell->procs->mark(cell, traps(cellTraps(0), 0, 0), nullptr, &ink.c);
    cell->procs->mark(cell, traps(cellTraps(2), 0, 0), nullptr, &other.c);
    ASSERT_EQ(cell->procs->emitPage(cell, 0, 0, 1, 0, 0, 0, 0), 0);
    const std::vector<Trapezoid> area = {rectTrap(-95, 90, -70, 60)};

    std::vector<std::uint8_t> want;
    {
        Raster r(kW, kH, kDepth);
        Matrix identity{1, 0, 0, 1, 0, 0};
        static DeviceImageRecord image{};
        Device* frame = frameDeviceInit(nullptr, &identity, kW, kH, 0, 0, &r.d, &image, 0, nullptr, nullptr, nullptr, 0);
        regionRecord* clip = traps(area, 0, 0);
        for (std::int32_t j = -3; j <= 3; ++j)
            for (std::int32_t i = -3; i <= 3; ++i) {
                frame->procs->mark(frame, traps(cellTraps(0), 60 * i, 40 * j), clip, &ink.c);
                frame->procs->mark(frame, traps(cellTraps(2), 60 * i, 40 * j), clip, &other.c);
            }
        frame->procs->destroy(frame, 0);
        want = r.bytes();
    }

    Colour paint(0x11);
    paint.c.patternDevice = cell;
    page->procs->mark(page, traps(area, 0, 0), nullptr, &paint.c);
    h.releaseAtOnce = true;
    page->procs->emitPage(page, 1, 0, 1, 0, 0, 0, 0);
    ASSERT_EQ(h.rendered.size(), 1u);
    std::int32_t differ = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (h.rendered[0][i] != want[i] && differ++ < 10)
            ADD_FAILURE() << "row " << i / kW << " col " << i % kW << " got " << int(h.rendered[0][i]) << " want "
                          << int(want[i]);
    EXPECT_EQ(differ, 0);
    cell->procs->destroy(cell, 0);
}

}  // namespace
} // namespace bandDeviceTest
