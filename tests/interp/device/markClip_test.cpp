// Marking through a clip: every mark kind through trapezoid and run-table
// clips against the pixel oracle, records far apart, the component walk
// with overprint and separations, plane-used flags and the fast paths.
#include "deviceFixture.h"
#include "interp/device/colorants.h"

namespace markClipTest {
namespace {

class MarkClipTest : public DeviceTest {
protected:
    void TearDown() override
    {
        imageMarkEntrySet(nullptr);
        DeviceTest::TearDown();
    }
};

// Builds one record holding the given trapezoids and puts it in front of next, so nested calls
// make a chain whose head is the record built last. Trapezoid coordinates are relative to (ox,
// oy). The record is taken afresh from regionAddItems after each item, so the pointer to use is
// the returned one.
regionRecord* trapRecord(std::int32_t ox, std::int32_t oy, const std::vector<Trapezoid>& traps, regionRecord* next)
{
    regionRecord* r = regionInit(regionAllocOrFail(), next);
    r->originX = ox;
    r->originY = oy;
    for (const Trapezoid& t : traps) {
        Box16 b;
        trapBounds(&b, t);
        r = regionAddItems(r, kRegionTraps, &t, sizeof t, &b);
    }
    return r;
}

// Like trapRecord, but the record holds one run table. The test code passes the table by address
// and keeps its OwnedRuns alive until the record has been freed.
regionRecord* runRecord(std::int32_t ox, std::int32_t oy, const RunTable& table, regionRecord* next)
{
    regionRecord* r = regionInit(regionAllocOrFail(), next);
    r->originX = ox;
    r->originY = oy;
    return regionAddRunRow(r, &table);
}

// Makes a trapezoid over rows y0 up to but not including y1, with slopes in 1/65536 column per
// row. An edge starts at its column on the first row, and x already holds the position for the
// second row, which is why last adds n - 2 further slopes. For sloped(0, 40, 10, 120, 30000,
// -20000) the left edge has first 10, x 685360 and last 27; the right edge goes from 120 to 108.
Trapezoid sloped(std::int32_t y0, std::int32_t y1, std::int32_t xl, std::int32_t xr, std::int32_t sl,
                 std::int32_t sr)
{
    Trapezoid t{};
    t.y0 = std::int16_t(y0);
    t.y1 = std::int16_t(y1);
    std::int32_t n = y1 - y0;
    auto edge = [&](std::int32_t x, std::int32_t s) {
        TrapEdge e;
        // Worked out in 64 bits so that the sum for the last row cannot overflow on the way; the
        // shift then rounds down, for negative columns too.
        std::int64_t X = std::int64_t(x) * 65536 + s;
        e.x = std::int32_t(X);
        e.slope = s;
        e.first = std::int16_t(x);
        e.last = std::int16_t((X + std::int64_t(n - 2) * s) >> 16);
        return e;
    };
    t.left = edge(xl, sl);
    t.right = edge(xr, sr);
    return t;
}

// Items point into bitmaps, and bitmaps point into the rows in data. Moving the struct keeps those
// buffers and so the pointers, but a copy would still point into the original.
struct Masks {
    std::vector<std::vector<std::uint32_t>> data;
    std::vector<MaskBitmap> bitmaps;
    std::vector<MaskItem> items;
    // The oracle for masks: reads the bitmaps bit by bit and shifts the set pixels by the origin.
    // A row takes (width + 31) / 32 words with its leftmost pixel in the top bit, so x = 5 is bit
    // 26 of the first word. Pixels where masks overlap count once, because the result is a set.
    PixelSet pixels(std::int32_t ox, std::int32_t oy) const
    {
        PixelSet s;
        for (auto& m : items)
            for (int y = 0; y < m.mask->height; ++y)
                for (int x = 0; x < m.mask->width; ++x)
                    if ((rasterOrder(m.mask->data[y * ((m.mask->width + 31) / 32) + x / 32]) >> (31 - x % 32)) & 1)
                        s.insert({m.x + x + ox, m.y + y + oy});
        return s;
    }
};

// Scatters n random masks wholly inside the w by h area at (x0, y0). The area must be at least 24
// wide and 12 high, the largest mask size, or the ranges for the positions would run backwards.
Masks someMasks(std::mt19937& rng, int n, int x0, int y0, int w, int h)
{
    Masks m;
    m.data.reserve(std::size_t(n));
    // Given its full size before the loop, because the items keep addresses of its elements and
    // growing it later would move them.
    m.bitmaps.resize(std::size_t(n));
    for (int i = 0; i < n; ++i) {
        int mw = std::uniform_int_distribution<int>(3, 24)(rng), mh = std::uniform_int_distribution<int>(3, 12)(rng);
        std::vector<std::uint32_t> d(static_cast<std::size_t>(mh));
        // Masks are at most 24 wide, so a row is a single word. Bits right of the mask are
        // cleared: for a width of 5 the kept part is 0xF8000000.
        for (auto& v : d)
            v = rasterOrder(rng() & ~(0xFFFFFFFFu >> mw));
        m.data.push_back(std::move(d));
        m.bitmaps[std::size_t(i)] = MaskBitmap{std::uint16_t(mw), std::uint16_t(mh), m.data.back().data(), 0, 0};
        m.items.push_back(MaskItem{x0 + std::uniform_int_distribution<int>(0, w - mw)(rng),
                                   y0 + std::uniform_int_distribution<int>(0, h - mh)(rng), &m.bitmaps[std::size_t(i)]});
    }
    return m;
}

// Puts all masks into one record, each with its own bounds. The items still refer to the bitmaps
// in m, so m has to outlive the record.
regionRecord* maskRecord(std::int32_t ox, std::int32_t oy, const Masks& m)
{
    regionRecord* r = regionInit(regionAllocOrFail(), nullptr);
    r->originX = ox;
    r->originY = oy;
    for (const MaskItem& item : m.items) {
        Box16 b;
        maskItemBounds(&b, item);
        r = regionAddItems(r, kRegionMasks, &item, sizeof item, &b);
    }
    return r;
}

std::vector<std::pair<std::int32_t, std::int32_t>> originsOf(const regionRecord* chain)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const regionRecord* r = chain; r; r = r->next)
        out.push_back({r->originX, r->originY});
    return out;
}

// Images paint their outline pieces as the image-rendering entry would
// hand them on: trapezoid lists, or single run tables.
void imagePaintsOutline(const ImageMarkItem*, const Trapezoid* traps, std::int32_t count, const RunTable* runs,
                        MarkParams* params, const std::int32_t*)
{
    // A run table takes precedence; the trapezoids and their count are looked at only when there
    // is none.
    if (runs)
        FillRunsSet(runs, params);
    else
        FillTrapsSet(traps, count, params);
}

TEST_F(MarkClipTest, EveryMarkKindThroughEveryClipKindMatchesTheOracle)
{
    imageMarkEntrySet(imagePaintsOutline);
    std::mt19937 rng(99);
    // Raster coordinates = device - (-1000, 2000): translation (1000, -2000).
    const std::int32_t tx = 1000, ty = -2000;
    const std::int32_t bx = -1000, by = 2000; // device position of raster (0, 0)
    // Clip kinds change every round and mark kinds every five, so rounds 0 to 19 go through all 20
    // pairs; round 13, for example, is masks through a run table. Rounds 20 to 23 repeat the
    // trapezoid mark with clip kinds 0 to 3.
    for (int round = 0; round < 24; ++round) {
        TestRaster r(260, 90, 1);
        // Clips: 0 none, 1 a rectangle holding the mark, 2 sloped trapezoids
        // at another origin, 3 a run table, 4 a trapezoid record and a run
        // table far apart (the far one never meets the mark).
        int clipKind = round % 5;
        int markKind = (round / 5) % 4;
        std::vector<OwnedRuns> keep;
        // Records are given the address of a table inside this vector. A round adds at most two
        // entries, one for the clip and one for the mark, so with the space reserved the second
        // does not move the first.
        keep.reserve(8);
        regionRecord* clip = nullptr;
        if (clipKind == 1)
            clip = trapRecord(bx, by, {rectTrap(0, 255, 0, 88)}, nullptr);
        if (clipKind == 2 || clipKind == 4)
            clip = trapRecord(bx + 30, by + 5,
                              {sloped(0, 40, 10, 120, 30000, -20000), sloped(40, 80, 40, 200, -40000, 50000)}, nullptr);
        if (clipKind == 3 || clipKind == 4) {
            std::vector<std::vector<std::pair<int, int>>> rows;
            for (int k = 0; k < 70; ++k)
                rows.push_back(randomRuns(rng, 0, 240, 30));
            keep.emplace_back(0, rows);
            // For kind 3 clip is still null here and the run table stands alone. For kind 4 it
            // goes in front of the trapezoid record, so marking has to step past a record that
            // misses the mark to reach the one that meets it.
            clip = runRecord(clipKind == 4 ? bx + 100000 : bx + 7, clipKind == 4 ? by + 100000 : by + 11,
                             keep.back().table, clip);
        }
        regionRecord* mark = nullptr;
        PixelSet markPixels;
        Masks masks;
        std::vector<Trapezoid> outline;
        ImageMarkItem image{};
        if (markKind == 0) { // trapezoids in two records 100000 apart
            // Built first so that it ends up behind the near record. The unclipped case below
            // relies on this order when it cuts off mark->next.
            mark = trapRecord(bx + 100000, by, {sloped(0, 20, 0, 30, 0, 1000)}, nullptr);
            mark = trapRecord(bx + 20, by + 3,
                              {sloped(0, 30, 5, 90, 60000, 10000), sloped(30, 80, 50, 230, -30000, -5000),
                               rectTrap(100, 200, 10, 30)},
                              mark);
        } else if (markKind == 1) {
            std::vector<std::vector<std::pair<int, int>>> rows;
            for (int k = 0; k < 60; ++k)
                rows.push_back(randomRuns(rng, 0, 230, 40));
            keep.emplace_back(0, rows);
            mark = runRecord(bx + 12, by + 20, keep.back().table, nullptr);
        } else if (markKind == 2) {
            // Mask marks fall in rounds 10 to 14, so rounds 11 and 13 use four masks and the
            // others nine, on either side of the count of five at which mask lists are handled
            // differently.
            masks = someMasks(rng, round % 2 ? 4 : 9, 0, 0, 240, 80);
            mark = maskRecord(bx + 5, by + 4, masks);
        } else {
            outline = {sloped(0, 35, 20, 100, 40000, 90000), sloped(35, 70, 60, 230, -20000, 0)};
            image.trapCount = 2;
            image.traps = outline.data();
            image.maskFlag = 1;
            regionRecord* rr = regionInit(regionAllocOrFail(), nullptr);
            rr->originX = bx + 9;
            rr->originY = by + 8;
            // Written by hand and has to hold both trapezoids. The second one's left edge drifts
            // from 60 to 49, still right of 20, and the rightmost edge is at 230.
            Box16 box{20, 240, 0, 70};
            mark = regionAddItems(rr, kRegionImages, &image, sizeof image, &box);
        }
        // Masks and images are worked out from the test's own data, the other two kinds from the
        // region.
        if (markKind == 2)
            markPixels = masks.pixels(bx + 5, by + 4);
        else if (markKind == 3)
            for (auto& t : outline)
                addTrapPixels(markPixels, t, bx + 9, by + 8);
        else
            markPixels = regionPixels(mark);
        PixelSet expected = clip ? intersect(markPixels, regionPixels(clip)) : markPixels;
        // What can show up is the part on the 260 by 90 raster, moved from device to raster
        // coordinates: device (-980, 2003) becomes (20, 3).
        PixelSet inRaster;
        for (const Pixel& p : expected)
            if (p.first >= bx && p.first < bx + 260 && p.second >= by && p.second < by + 90)
                inRaster.insert({p.first + tx, p.second + ty});
        if (!clip) // the far record would land outside the raster: leave it out
            if (markKind == 0) {
                // The link is cut before the far record is freed, or the marking and the final
                // regionFreeChain(mark) would follow it into freed memory. The near record lies
                // wholly on the raster, so its pixels need no bounds test.
                regionRecord* far = mark->next;
                mark->next = nullptr;
                regionFreeChain(far);
                inRaster.clear();
                for (const Pixel& p : regionPixels(mark))
                    inRaster.insert({p.first + tx, p.second + ty});
            }
        // Taken before marking and compared afterwards: the call must leave the origins of both
        // chains as it found them, however it shifts them in between.
        auto mo = originsOf(mark), co = originsOf(clip);
        TestColour black(0);
        std::int32_t translation[2] = {tx, ty};
        markThroughClip(nullptr, &r.d, translation, mark, clip, &black.c);
        EXPECT_EQ(r.nonZero(), inRaster) << "round " << round << " mark " << markKind << " clip " << clipKind;
        EXPECT_EQ(originsOf(mark), mo);
        EXPECT_EQ(originsOf(clip), co);
        EXPECT_EQ(monitorEntryCount(), 0);
        regionFreeChain(mark);
        regionFreeChain(clip);
    }
    EXPECT_EQ(blockPoolFreeCount(), 2);
}

TEST_F(MarkClipTest, AnEmptyClipOrTheNoneSeparationPaintsNothing)
{
    TestRaster r(40, 20, 1);
    regionRecord* mark = trapRecord(0, 0, {rectTrap(2, 30, 2, 18)}, nullptr);
    // A record without items lets nothing through, whereas a null clip leaves the mark whole.
    regionRecord* empty = regionInit(regionAllocOrFail(), nullptr);
    TestColour black(0);
    paintThrough(r, mark, empty, &black.c);
    EXPECT_TRUE(r.nonZero().empty());
    TestColour none(0, kColorantNone);
    paintThrough(r, mark, nullptr, &none.c);
    EXPECT_TRUE(r.nonZero().empty());
    // The same raster and mark with an ordinary colour and no clip. This shows that the two blank
    // results before came from the clip and the separation, not from a mark that could not paint.
    paintThrough(r, mark, nullptr, &black.c);
    EXPECT_EQ(r.nonZero(), regionPixels(mark));
    regionFreeChain(mark);
    regionFreeChain(empty);
}

TEST_F(MarkClipTest, ARectangularClipWithAWideBoxIsTightenedAndMarksDirectly)
{
    TestRaster r(60, 30, 1);
    regionRecord* clip = trapRecord(0, 0, {rectTrap(10, 40, 5, 25)}, nullptr);
    clip->box = Box16{0, 60, 0, 30}; // recorded larger than the rectangle
    // The mark covers columns 12 to 35 and rows 8 to 19, wholly inside the rectangle. The pixels
    // would be the same with the wide box, so it is the four box checks that show the tightening,
    // which is written into the caller's clip record.
    regionRecord* mark = trapRecord(0, 0, {sloped(8, 20, 12, 30, 20000, 30000)}, nullptr);
    TestColour black(0);
    paintThrough(r, mark, clip, &black.c);
    EXPECT_EQ(clip->box.x0, 10);
    EXPECT_EQ(clip->box.x1, 40);
    EXPECT_EQ(clip->box.y0, 5);
    EXPECT_EQ(clip->box.y1, 25);
    EXPECT_EQ(r.nonZero(), intersect(regionPixels(mark), regionPixels(clip)));
    regionFreeChain(mark);
    regionFreeChain(clip);
}

// A selector that marks with the set table through a spy counting slots.
struct SlotSpy {
    // Counts calls to the masks entry without and with a row clip, and to the masksClipped entry.
    // They are static and run on from one paint to the next, so the test sets them back by hand.
    static inline int slot0 = 0, slot0Clipped = 0, slot3 = 0;
    static inline markOpTable table{};
    static void masks(const MaskItem* m, std::int32_t n, MarkParams* p, const std::int16_t* rowClip)
    {
        (rowClip ? slot0Clipped : slot0) += 1;
        FillMasksSet(m, n, p, rowClip);
    }
    static void masksClipped(const Trapezoid* t, const RunTable* r, const MaskItem* m, std::int32_t n, MarkParams* p)
    {
        ++slot3;
        MarkBitmapFill(t, r, m, n, p);
    }
    static int select(PaintDescriptor* d, const MarkColour* c, const std::int32_t o[2], void* ctx, MarkParams* p,
                      std::int32_t sep, const DeviceImageRecord* rec, std::uint32_t word)
    {
        // The real selector runs first and fills the parameters. Its table is then copied and two
        // entries replaced, so other kinds of mark still go where they would have gone. The copy
        // is static because the parameters keep its address after this function returns.
        markParamsSelect(d, c, o, ctx, p, sep, rec, word);
        table = *p->table;
        table.masks = masks;
        table.masksClipped = masksClipped;
        p->table = &table;
        return 1;
    }
};

TEST_F(MarkClipTest, MaskListsTakeTheBoxTestFromFiveMasksOn)
{
    std::mt19937 rng(5);
    TestRaster r(120, 60, 1);
    r.d.select = SlotSpy::select;
    OwnedRuns clipRuns(0, std::vector<std::vector<std::pair<int, int>>>(60, {{0, 60}}));
    regionRecord* clip = runRecord(0, 0, clipRuns.table, nullptr);
    TestColour black(0);
    // These masks lie in columns 40 to 99 while the clip ends at column 60. A list of four goes to
    // the masksClipped entry in one call.
    Masks partly = someMasks(rng, 4, 40, 0, 60, 50); // four, partly outside
    regionRecord* m4 = maskRecord(0, 0, partly);
    paintThrough(r, m4, clip, &black.c);
    EXPECT_EQ(SlotSpy::slot3, 1);
    EXPECT_EQ(SlotSpy::slot0, 0);
    EXPECT_EQ(r.nonZero(), intersect(partly.pixels(0, 0), regionPixels(clip)));
    SlotSpy::slot3 = 0;
    // Columns and rows 0 to 49 lie within the 60 by 60 clip. With five masks the list is found to
    // be inside and goes to the plain masks entry in one call, without any clipping.
    Masks inside = someMasks(rng, 5, 0, 0, 50, 50); // five, wholly inside
    regionRecord* m5 = maskRecord(0, 0, inside);
    r.clear();
    paintThrough(r, m5, clip, &black.c);
    EXPECT_EQ(SlotSpy::slot3, 0);
    EXPECT_EQ(SlotSpy::slot0, 1);
    EXPECT_EQ(r.nonZero(), inside.pixels(0, 0));
    // Through a rectangle spanning the masks' columns only its rows clip.
    SlotSpy::slot0 = 0;
    regionRecord* band = trapRecord(0, 0, {rectTrap(0, 120, 17, 35)}, nullptr);
    r.clear();
    paintThrough(r, m5, band, &black.c);
    EXPECT_GE(SlotSpy::slot0Clipped, 1);
    EXPECT_EQ(SlotSpy::slot3, 0);
    EXPECT_EQ(r.nonZero(), intersect(inside.pixels(0, 0), regionPixels(band)));
    for (auto* x : {clip, m4, m5, band})
        regionFreeChain(x);
}

// A four-plane separating raster on a CMYK colorant list.
struct SeparatingRaster {
    TestRaster r{32, 4, 8, 4};
    rasterDevice device{};
    // The device points at this object's own raster and owns the colorant list, so the object must
    // stay where it was built: a copy would point at the first one's raster and destroy the same
    // list a second time.
    SeparatingRaster(std::uint32_t outputOption)
    {
        device.head.format = kDeviceFormatRaster;
        device.head.conversionWord = 4;
        device.descriptor = &r.d;
        device.colorants = colorantListCreate(4, nullptr, nullptr);
        device.outputOption = outputOption;
        r.d.multiPlane = 1;
        r.d.deviceModel = 4;
        r.d.planeUsed = r.used;
    }
    ~SeparatingRaster() { colorantListDestroy(device.colorants); }
    // Starts all planes at 0xFF, so that a plane knocked out to 0 can be told from one that was
    // left alone.
    void fill()
    {
        for (auto& p : r.words)
            std::fill(p.begin(), p.end(), 0xFFFFFFFFu);
    }
    // Pixel (1, 1) lies inside the 4 by 4 marks the tests paint.
    std::uint32_t at(int plane) const { return r.pixel(1, 1, plane); }
};

TEST_F(MarkClipTest, OverprintPaintsOnlyTheSeparationsComponent)
{
    struct Case {
        std::uint32_t outputOption;
        std::int32_t overprint;
        std::uint32_t want[4]; // plane pixel after painting the colorant 2 colour
    } cases[] = {
        {1, 1, {0xFF, 0xFF, 0xFF, 0xFF}}, // only component 2, painted with ink
        {1, 0, {0, 0xFF, 0, 0}},          // every component: the others knocked out
        {0, 1, {0, 0xFF, 0, 0}},          // no separations: overprint does not hold back
    };
    for (const Case& c : cases) {
        SeparatingRaster s(c.outputOption);
        s.fill();
        regionRecord* mark = trapRecord(0, 0, {rectTrap(0, 4, 0, 4)}, nullptr);
        // Colorants count from 1 and planes from 0, so colorant 2 is plane 1, the one that stays
        // 0xFF in all three cases. The other three planes tell the cases apart.
        TestColour sep(0, 2);
        sep.c.overprint = c.overprint;
        std::int32_t translation[2] = {0, 0};
        markThroughClip(&s.device.head, &s.r.d, translation, mark, nullptr, &sep.c);
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ(s.at(p), c.want[p]) << "option " << c.outputOption << " overprint " << c.overprint << " plane "
                                          << p;
        EXPECT_EQ(sep.c.value[3], 0); // the colour comes back as it was
        regionFreeChain(mark);
    }
}

TEST_F(MarkClipTest, AComponentWithoutInkLeavesItsPlaneUsedFlagClear)
{
    SeparatingRaster s(1);
    regionRecord* mark = trapRecord(0, 0, {rectTrap(0, 4, 0, 4)}, nullptr);
    TestColour cmyk(0, kFamilyCMYK);
    // A component value of 255 means no ink and 0 full ink. Plane 1 therefore ends at 0 with its
    // flag clear, while the other three get 0xFF and set theirs. The raster is not filled first,
    // since a plane of 0xFF would hide the difference.
    cmyk.c.value[1] = 255;
    std::int32_t translation[2] = {0, 0};
    markThroughClip(&s.device.head, &s.r.d, translation, mark, nullptr, &cmyk.c);
    EXPECT_EQ(std::vector<int>(s.r.used, s.r.used + 4), (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(s.at(0), 0xFFu);
    EXPECT_EQ(s.at(1), 0u);
    regionFreeChain(mark);
}

TEST_F(MarkClipTest, ASpotColourOnACompositeRasterReachesNoImpossibleState)
{
    // One plane, no multi-plane flag, not separating: the spot colorant has
    // no number there, and a colour that names one all the same paints as
    // a composite colour without ink.
    TestRaster r(16, 4, 8);
    rasterDevice device{};
    device.head.format = kDeviceFormatRaster;
    device.head.conversionWord = 4;
    device.descriptor = &r.d;
    NameList* names = nameListCreate();
    ASSERT_TRUE(nameListAdd(names, "Orange"));
    device.colorants = colorantListCreate(4, names, nullptr);
    EXPECT_EQ(colorantIndexOf(&device.head, "Orange", 6), 0);
    // Filled with ones so that painting without ink is visible: pixels in the mark drop to 0, and
    // pixel (8, 1), outside its four columns, keeps 0xFF.
    std::fill(r.words[0].begin(), r.words[0].end(), 0xFFFFFFFFu);
    regionRecord* mark = trapRecord(0, 0, {rectTrap(0, 4, 0, 4)}, nullptr);
    // Names colorant 5, the first after the four process ones, directly, although the lookup above
    // returned 0 for the spot name.
    TestColour spot(0, 5);
    std::int32_t translation[2] = {0, 0};
    markThroughClip(&device.head, &r.d, translation, mark, nullptr, &spot.c);
    EXPECT_EQ(r.pixel(1, 1), 0u);
    EXPECT_EQ(r.pixel(8, 1), 0xFFu);
    regionFreeChain(mark);
    colorantListDestroy(device.colorants);
    nameListFree(names);
}

} // namespace

namespace {

// The pattern code as marking sees it: a region painted with the cell
// (here: set pixels).
struct PatternStandIn {
    static inline int tileCalls = 0;
    static void tiles(PaintDescriptor* d, const std::int32_t translation[2], regionRecord* region, MarkColour*)
    {
        ++tileCalls;
        // No clip is handed on here: the region is painted just as it arrives. If marking passed
        // the whole mark instead of its intersection with the clip, the extra pixels would appear
        // on the raster.
        MarkParams p{};
        p.descriptor = d;
        p.separation = 1;
        p.originX = translation[0];
        p.originY = translation[1];
        devicePaintSolid(&p.paint, 0xFFFFFFFFu);
        p.table = markTableSet;
        markRegionDirect(region, &p, true);
    }
};

TEST_F(MarkClipTest, PatternMarksArePaintedThroughTheirIntersectionWithTheClip)
{
    static const PatternMarkHooks hooks{PatternStandIn::tiles, nullptr};
    patternMarkHooksSet(&hooks);
    TestRaster r(80, 40, 1);
    regionRecord* mark = trapRecord(3, 2, {sloped(0, 30, 5, 60, 20000, -10000)}, nullptr);
    // Each row has a gap from column 30 to 40. The mark spans at least columns 16 to 58 on all its
    // rows, so it crosses the gap everywhere and its intersection has two pieces per row, yet the
    // hook is called once for the whole region. The two origins differ, so they must be brought
    // together first.
    OwnedRuns clipRuns(0, std::vector<std::vector<std::pair<int, int>>>(30, {{10, 30}, {40, 70}}));
    regionRecord* clip = runRecord(0, 5, clipRuns.table, nullptr);
    TestColour pattern(0);
    Device cell{};
    pattern.c.patternDevice = &cell;
    paintThrough(r, mark, clip, &pattern.c);
    EXPECT_EQ(r.nonZero(), intersect(regionPixels(mark), regionPixels(clip)));
    EXPECT_EQ(PatternStandIn::tileCalls, 1);
    patternMarkHooksSet(nullptr);
    regionFreeChain(mark);
    regionFreeChain(clip);
    EXPECT_EQ(blockPoolFreeCount(), 2);
}

} // namespace
} // namespace markClipTest
