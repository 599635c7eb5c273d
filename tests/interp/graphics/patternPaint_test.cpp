// Painting with a pattern colour: directly tiled against a pixel oracle,
// and through a cell a test page device makes, which must paint the same
// pixels; uncoloured patterns, skipped cells, empty clips.
#include "graphicsFixture.h"

#include <string>
#include <vector>

#include "interp/colour/colour.h"
#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"
#include "interp/device/region.h"
#include "interp/graphics/gstateObjects.h"
#include "interp/graphics/paintSink.h"
#include "interp/graphics/pattern.h"
#include "interp/graphics/patternCache.h"
#include "interp/graphics/patternMarks.h"
#include "interp/graphics/patternPaint.h"
#include "rasterDevice.h"

namespace patternPaintTest {
namespace {

// The page raster and the mask vectors handed to rasterdevice::rowsOf are all W * H entries, row
// by row, so the size is taken from the raster device rather than chosen here.
constexpr int W = rasterdevice::W, H = rasterdevice::H;

// A raster of colour values: 0 unpainted, else the mark's gray byte + 1.
struct Pixels {
    std::vector<int> px = std::vector<int>(W * H, 0);
    // Row-major with no range check: x must stay below W and y below H, or the index names a pixel
    // of another row or none at all.
    int at(int x, int y) const { return px[std::size_t(y * W + x)]; }
};

// Paints a region through a clip into a raster, at an offset.
void paintInto(int* out, int w, int h, const regionRecord* region, const regionRecord* clip, int value,
               int dx = 0, int dy = 0)
{
    // The clip mask starts as all ones, so a null clip lets the whole region through.
    std::vector<std::uint8_t> m(W * H, 0), c(W * H, 1);
    rasterdevice::rowsOf(region, m);
    if (clip) {
        // A clip that is given starts from zero instead, so one without rows lets nothing through.
        std::fill(c.begin(), c.end(), 0);
        rasterdevice::rowsOf(clip, c);
    }
    // The loop runs in page coordinates and the offset moves a pixel into the target. With dx =
    // -12, page column 15 lands in column 3, and column 10 would land at -2 and is dropped.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (m[std::size_t(y * W + x)] && c[std::size_t(y * W + x)] && x + dx >= 0 && x + dx < w &&
                y + dy >= 0 && y + dy < h)
                out[std::size_t((y + dy) * w + x + dx)] = value;
}

// The cell device: it renders PaintProc's marks into a raster over the
// pattern's device box and repeats that raster where the page asks.
struct CellDevice {
    // Must stay the first member: makeCell hands out its address as a Device*, and the device
    // procedures cast that pointer back to the whole CellDevice.
    Device head;
    Matrix matrix;
    DeviceBounds box;
    int* raster; // interpreter memory: a cell still cached at the end goes with it
    PatternCell* cell;
};

// Counters and switches of one test. The device procedures are plain functions without captures,
// so they reach this through the global pointer below.
struct World {
    Pixels page;
    int cellsMade = 0;
    int cellsFreed = 0;
    int incomplete = 0;   // slot 23 answers 1 (cell unusable) this many more times
    // When true, makeCell refuses a retry, which leaves the painter to tile directly. When false,
    // a retry gets a second cell.
    bool honourRetry = true;
};
// Set to the fixture's own World in SetUp and cleared in TearDown, so the device procedures may
// run only between the two.
World* world = nullptr;

// Both tables are global because the devices keep pointers to them. SetUp fills them afresh, so a
// change by one test does not reach the next.
DeviceProcs cellProcs;
DeviceProcs pageProcs;

// Only the first component counts, rounded to a byte: 0.4 gives 102.5, cut to 102, and 0.5 gives
// 128. The rasters store this byte plus one, so that gray 0 differs from unpainted.
void colourValue(Device*, const void*, const float* components, const void*, const void*, std::uint32_t*,
                 std::uint8_t out[4])
{
    out[0] = std::uint8_t(components[0] * 255 + 0.5f);
    out[1] = out[2] = out[3] = 0;
}

// Marks arrive in device coordinates while the raster starts at the corner of the cell's box,
// hence the negative offset. Marks outside the box fall away in paintInto.
int cellMark(Device* d, regionRecord* region, regionRecord* clip, MarkColour* colour)
{
    auto* c = reinterpret_cast<CellDevice*>(d);
    int w = c->box.x1 - c->box.x0, h = c->box.y1 - c->box.y0;
    paintInto(c->raster, w, h, region, clip, colour->value[0] + 1, -c->box.x0, -c->box.y0);
    return 1;
}

// Paints one repetition of the cell with its corner at the given position, limited to the region.
// No clip is passed in, so pageMark has to undo what falls outside it.
int cellPaint(Device* page, const std::int32_t[2], Device* cellDevice, regionRecord* region,
              const std::int32_t position[2], const MarkColour* colour)
{
    (void)page;
    auto* c = reinterpret_cast<CellDevice*>(cellDevice);
    std::vector<std::uint8_t> m(W * H, 0);
    rasterdevice::rowsOf(region, m);
    int w = c->box.x1 - c->box.x0, h = c->box.y1 - c->box.y0;
    for (int v = 0; v < h; ++v)
        for (int u = 0; u < w; ++u) {
            // A raster value of 0 is a gap in the pattern and leaves the page pixel as it was, so
            // what lies beneath shows through.
            int x = position[0] + u, y = position[1] + v;
            int value = c->raster[std::size_t(v * w + u)];
            // An uncoloured cell is a mask painted in the mark's colour.
            if (value && patternCellUser(c->cell) == 2)
                value = colour->value[0] + 1;
            if (value && x >= 0 && y >= 0 && x < W && y < H && m[std::size_t(y * W + x)])
                world->page.px[std::size_t(y * W + x)] = value;
        }
    return 1;
}

// Gives nothing up and answers 0 pages, so a purge request leaves the cell and its raster in
// place. They go only through cellDestroy or with the interpreter's memory.
std::int32_t cellPurge(void*, std::int32_t) { return 0; }

// Builds the device into which PaintProc is rendered, together with its cache cell. The device is
// the cell's owner, and cellPaint is what later puts the finished raster on the page. A null
// answer means that no cell is to be had.
Device* makeCell(Device* page, const void* g, const std::int32_t* phase, const float* parts, std::int32_t paintType,
                 std::int32_t retry)
{
    // Comes before any allocation, so a refused retry changes no counter and leaves nothing to
    // free.
    if (retry && world->honourRetry)
        return nullptr;
    const auto* geometry = static_cast<const PatternCellGeometry*>(g);
    auto* c = static_cast<CellDevice*>(memCalloc(1, sizeof(CellDevice)));
    c->head.procs = &cellProcs;
    c->matrix = geometry->patternCTM;
    c->box = DeviceBounds{geometry->deviceBox[0], geometry->deviceBox[1], geometry->deviceBox[2],
                          geometry->deviceBox[3]};
    // One int for each pixel of the device box. It has to start as zeros, since cellPaint takes 0
    // for a gap.
    c->raster = static_cast<int*>(memCalloc(std::uint32_t((c->box.x1 - c->box.x0) * (c->box.y1 - c->box.y0)), sizeof(int)));
    // The parts array holds four pairs in the order the cache takes them: first step, second step,
    // origin and size.
    c->cell = patternCellCreate(page, c, nullptr, cellPurge, nullptr, cellPaint, 0, phase, parts, parts + 2,
                                parts + 4, parts + 6, paintType, c);
    // The cache may refuse the cell, for instance for its size. Raster and device are then freed
    // here, and cellsMade does not count the attempt.
    if (!c->cell) {
        memFree(c->raster);
        memFree(c);
        return nullptr;
    }
    world->cellsMade += 1;
    return &c->head;
}

// The holder use (kind 1) ends while the device still exists, because the cell names it as its
// owner. Only then are the raster and the device freed.
void cellDestroy(Device* d, int)
{
    auto* c = reinterpret_cast<CellDevice*>(d);
    world->cellsFreed += 1;
    patternCellUseEnd(c->cell, 1);
    memFree(c->raster);
    memFree(c);
}

// A solid colour goes straight into the page raster. With a pattern device the cell is tiled over
// the region and the clip is applied afterwards, by restoring pixels from a copy.
int pageMark(Device* d, regionRecord* region, regionRecord* clip, MarkColour* colour)
{
    if (colour->patternDevice) {
        // The cell repeats over the region; what the clip leaves out is
        // put back afterwards.
        Pixels inside, before = world->page;
        // Only a mask: 1 where both region and clip cover the pixel, 0 elsewhere. The colour comes
        // from the tiles.
        paintInto(inside.px.data(), W, H, region, clip, 1);
        static const std::int32_t origin[2] = {0, 0};
        patternTilesForRegion(d, origin, region, colour);
        // Whatever the tiles changed outside that mask gets its old value back. Without this,
        // patterns would spill over the clip, since cellPaint tests the region alone.
        for (std::size_t i = 0; i < before.px.size(); ++i)
            if (!inside.px[i])
                world->page.px[i] = before.px[i];
        return 1;
    }
    paintInto(world->page.px.data(), W, H, region, clip, colour->value[0] + 1);
    return 1;
}

// A test picks direct tiling or cells with cells(), makes a pattern current with usePattern(),
// paints through run() and then reads w.page. The two ways have to give the same pixels.
class PatternPaintTest : public GraphicsTest {
protected:
    World w;
    Device* page = nullptr;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        regionModuleReset();
        polyModuleReset();
        markingModuleInit();
        // TearDown gives the same four blocks back, so the two numbers have to change together.
        ASSERT_TRUE(blockPoolReserve(4));
        markColourHookSet(markColourFromState);
        world = &w;
        // Starting from the null device's table gives the entries not set below a working
        // procedure.
        cellProcs = *nullDevice->procs;
        cellProcs.mark = cellMark;
        // Answering the pattern's own matrix makes PaintProc draw in pattern space, so that its
        // marks land inside the cell's device box.
        cellProcs.getDefaultMatrix = [](Device* d, Matrix* m) { *m = reinterpret_cast<CellDevice*>(d)->matrix; };
        cellProcs.getBounds = [](Device* d, DeviceBounds* b) { *b = reinterpret_cast<CellDevice*>(d)->box; };
        cellProcs.getPageBounds = cellProcs.getBounds;
        cellProcs.colourToDeviceValue = colourValue;
        // Use kind 0 brackets the painting. A cell in such use is not purged, so its raster stays
        // valid until cellPaintEnd.
        cellProcs.cellPaintBegin = [](Device* d) {
            patternCellUseBegin(reinterpret_cast<CellDevice*>(d)->cell, 0);
            return 1;
        };
        cellProcs.cellPaintEnd = [](Device* d) { patternCellUseEnd(reinterpret_cast<CellDevice*>(d)->cell, 0); };
        cellProcs.emitPage = [](Device*, int, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) {
            // Counts down, so a test can make exactly the next one or two renderings come out
            // unusable while later ones succeed.
            if (world->incomplete > 0) {
                world->incomplete -= 1;
                return 1;
            }
            return 0;
        };
        cellProcs.destroy = cellDestroy;
        pageProcs = *nullDevice->procs;
        pageProcs.destroy = nullptr;
        pageProcs.mark = pageMark;
        pageProcs.colourToDeviceValue = colourValue;
        // Bounds list both x limits first, then both y limits.
        pageProcs.getBounds = [](Device*, DeviceBounds* b) { *b = DeviceBounds{0, W, 0, H}; };
        pageProcs.getPageBounds = pageProcs.getBounds;
        // Without a maker the painter tiles directly; that is the default until a test calls
        // cells(true).
        pageProcs.makePatternCellDevice = nullptr;
        page = static_cast<Device*>(memCalloc(1, sizeof(Device)));
        page->procs = &pageProcs;
        // The fixture takes a reference of its own before the graphics state gets the device, so
        // the page does not depend on which device is current.
        deviceRetain(page);
        gsSetDevice(page);
        ASSERT_EQ(run("initgraphics /runs 0 def"), ok(""));
    }

    void TearDown() override
    {
        // The page device is replaced while world is still set, since its mark procedure writes
        // through that pointer.
        gsSetDevice(nullDevice);
        blockPoolRelease(4);
        markColourHookSet(nullptr);
        world = nullptr;
        GraphicsTest::TearDown();
    }

    // The page device points at this table, so the switch takes effect without installing the
    // device again.
    void cells(bool on) { pageProcs.makePatternCellDevice = on ? makeCell : nullptr; }

    // Makes the pattern of the program (it leaves a pattern dictionary)
    // the current colour: a coloured one, or an uncoloured one in gray.
    void usePattern(const std::string& program, float gray = -1)
    {
        // Defines the pattern and its space by name, then fetches both objects from the operand
        // stack and writes them into the colour record directly, without setpattern. A negative
        // gray stands for a coloured pattern, which has no underlying colour.
        ASSERT_EQ(run(("/pat " + program + " def /space [/Pattern /DeviceGray] def").c_str()), ok(""));
        stackClear(operandStack);
        ASSERT_EQ(interpExecute(makeString("pat space")), 0);
        // The program pushes pat first, so space is on top and has to be popped first.
        PSObject space, pattern;
        opStackPop(&space);
        opStackPop(&pattern);
        ColourRecord* r = colourRecordWritable();
        ColourSpaceRecord* s = colourSpaceAt(r->space);
        s->pattern = 1;
        s->spaceObject = space;
        // An uncoloured pattern needs an underlying space for its gray, here DeviceGray with one
        // component.
        s->d.family = gray < 0 ? kSpacePatternOnly : kSpaceDeviceGray;
        r->pattern = pattern;
        r->components[0] = gray < 0 ? 0 : gray;
        colourRecordInstall(r);
    }

    static PSObject makeString(const char* text)
    {
        PSObject s;
        stringFromCString(0, text, &s);
        // Without the executable attribute the interpreter would push the string as data instead
        // of running it.
        s.attr |= kAttrExecutable;
        return s;
    }

    static std::string pattern(const char* paint, const char* extra = "", const char* matrix = "matrix")
    {
        // The box of 12 by 10 is smaller than the steps of 20 by 15, so gaps remain between
        // repetitions and wrongly placed tiles show up. The leading pop removes the pattern
        // dictionary that PaintProc receives.
        return std::string("<< ") + extra +
               " /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 12 10] /XStep 20 /YStep 15 /PaintProc { pop " +
               paint + " } >> " + matrix + " makepattern";
    }
};

// The pattern below paints 0 0 8 6 in gray 0 and 8 0 4 10 in gray 0.5 in
// each 20 x 15 step.
const char* const kTwoGrays = "/runs runs 1 add def 0 setgray 0 0 8 6 rectfill 0.5 setgray 8 0 4 10 rectfill";

int oracle(int x, int y, int phaseX, int phaseY)
{
    // The remainder is taken twice because C++ keeps the sign: x = 1 with phase 3 gives -2, then
    // 18, which is the right column of the repetition to the left.
    int u = ((x - phaseX) % 20 + 20) % 20, v = ((y - phaseY) % 15 + 15) % 15;
    if (u < 8 && v < 6)
        return 1;
    // Gray 0.5 becomes byte 128, stored as 129. The other rectangle's gray 0 is stored as 1.
    if (u >= 8 && u < 12 && v < 10)
        return 128 + 1;
    return 0;
}

TEST_F(PatternPaintTest, DirectTilingAndACellPaintTheOraclesPixels)
{
    struct Case {
        bool cell;
        const char* paint;
        int phaseX, phaseY;
    } cases[] = {
        {false, "5 5 100 80 rectfill", 0, 0},
        {true, "5 5 100 80 rectfill", 0, 0},
        {false, "newpath 7 3 moveto 150 40 lineto 60 170 lineto closepath fill", 0, 0},
        {true, "newpath 7 3 moveto 150 40 lineto 60 170 lineto closepath fill", 0, 0},
        {false, "3 2 sethalftonephase 5 5 100 80 rectfill", 3, 2},
    };
    for (const Case& c : cases) {
        w.page = Pixels{};
        cells(c.cell);
        usePattern(pattern(kTwoGrays));
        // The same shape in a solid colour says which pixels it covers.
        ASSERT_EQ(run((std::string("gsave 1 setgray ") + c.paint + " grestore").c_str()), ok(""));
        Pixels shape = w.page;
        w.page = Pixels{};
        usePattern(pattern(kTwoGrays));
        ASSERT_EQ(run(c.paint), ok("")) << c.paint;
        int wrong = 0, painted = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Pixels outside the solid shape must stay 0, so painting beyond the edge counts
                // as an error just like a wrong colour.
                int want = shape.at(x, y) ? oracle(x, y, c.phaseX, c.phaseY) : 0;
                // The count rises only on a mismatch, and the first four are reported one by one,
                // which keeps a total failure readable.
                if (w.page.at(x, y) != want && ++wrong < 5)
                    ADD_FAILURE() << c.paint << (c.cell ? " (cell)" : "") << " at " << x << "," << y << ": "
                                  << w.page.at(x, y) << " not " << want;
                painted += w.page.at(x, y) != 0;
            }
        EXPECT_EQ(wrong, 0) << c.paint;
        // Guards against an empty pass: a shape that covered nothing would agree with the oracle
        // everywhere. The rectangle of 8000 pixels should give about 2300, as 88 of the 300 pixels
        // in a step are painted.
        EXPECT_GT(painted, 500) << c.paint;
        // With a cell, PaintProc ran once; directly, once per repetition.
        GraphicsRun runs = run("runs");
        if (c.cell)
            EXPECT_EQ(runs, ok("1")) << c.paint;
        else
            EXPECT_NE(runs, ok("1")) << c.paint;
        // The counter goes back to 0 so that the next case counts only its own PaintProc runs.
        ASSERT_EQ(run("/runs 0 def initgraphics"), ok(""));
    }
    // Two of the five cases use cells, and each makes one. The solid pass that finds the shape
    // needs none.
    EXPECT_EQ(w.cellsMade, 2);
}

TEST_F(PatternPaintTest, ACachedCellIsUsedAgainWithoutPaintProc)
{
    cells(true);
    usePattern(pattern(kTwoGrays));
    ASSERT_EQ(run("0 0 50 50 rectfill 60 60 50 50 rectfill runs"), ok("1"));
    EXPECT_EQ(w.cellsMade, 1);
    // Pixel (62, 60) is column 2, row 0 of its step, in the black rectangle. (70, 69) is column
    // 10, row 9, the last gray row, and (70, 70) is row 10, already in the gap.
    EXPECT_EQ(w.page.at(62, 60), 1);
    EXPECT_EQ(w.page.at(70, 69), 129);
    EXPECT_EQ(w.page.at(70, 70), 0);
}

TEST_F(PatternPaintTest, AnUncolouredPatternPaintsInTheColourGivenWithIt)
{
    for (bool cell : {false, true}) {
        w.page = Pixels{};
        cells(cell);
        usePattern("<< /PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 12 10] /XStep 20 /YStep 15 "
                   "/PaintProc { pop 0 0 8 6 rectfill } >> matrix makepattern",
                   0.4f);
        ASSERT_EQ(run("0 0 40 30 rectfill"), ok(""));
        // Gray 0.4 is byte 102. The next pixel checked is the same spot one step further in both
        // directions, and (9, 1) lies right of the 8 pixel wide rectangle.
        EXPECT_EQ(w.page.at(1, 1), 102 + 1) << cell;
        EXPECT_EQ(w.page.at(21, 16), 102 + 1) << cell;
        EXPECT_EQ(w.page.at(9, 1), 0) << cell;
        ASSERT_EQ(run("initgraphics"), ok(""));
    }
}

// A coloured pattern paints in the colour that was current when it was
// made, which its PaintProc finds, tiled directly or through a cell,
// whatever the colour when it is painted.
TEST_F(PatternPaintTest, AColouredPatternPaintsInTheColourOfItsMaking)
{
    for (bool cell : {false, true}) {
        w.page = Pixels{};
        cells(cell);
        // The gray has to be set before usePattern runs makepattern, which captures it. usePattern
        // then installs a colour whose component is 0, so finding 0.6 shows that the value comes
        // from the making.
        ASSERT_EQ(run("0.6 setgray"), ok(""));
        usePattern(pattern("/seen currentgray def 0 0 8 6 rectfill"));
        ASSERT_EQ(run("0 0 40 30 rectfill seen"), ok("0.6")) << cell;
        EXPECT_EQ(w.page.at(1, 1), 153 + 1) << cell;
        EXPECT_EQ(w.page.at(21, 16), 153 + 1) << cell;
        EXPECT_EQ(w.page.at(9, 1), 0) << cell;
        ASSERT_EQ(run("initgraphics"), ok(""));
    }
}

// Colour operators inside an uncoloured pattern's PaintProc take their
// operands and have no effect, tiled directly or through a cell.
TEST_F(PatternPaintTest, ColourOperatorsInAnUncolouredPaintProcAreIgnored)
{
    for (bool cell : {false, true}) {
        w.page = Pixels{};
        cells(cell);
        // The operands differ from the gray given with the pattern, so an operator that took
        // effect would show. The single operand of setcolor also fits only if setcolorspace was
        // ignored, since DeviceRGB would need three.
        usePattern("<< /PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 12 10] /XStep 20 /YStep 15 "
                   "/PaintProc { pop 1 setgray 0 1 0 setrgbcolor 0 0 1 0 setcmykcolor 0.3 1 1 sethsbcolor "
                   "/DeviceRGB setcolorspace 0.9 setcolor 0 0 8 6 rectfill } >> matrix makepattern",
                   0.4f);
        ASSERT_EQ(run("0 0 40 30 rectfill"), ok("")) << cell;
        EXPECT_EQ(w.page.at(1, 1), 102 + 1) << cell;
        EXPECT_EQ(w.page.at(21, 16), 102 + 1) << cell;
        EXPECT_EQ(w.page.at(9, 1), 0) << cell;
        ASSERT_EQ(run("initgraphics"), ok(""));
    }
    // Outside a PaintProc they work as ever.
    ASSERT_EQ(run("0.5 setgray currentgray"), ok("0.5"));
}

TEST_F(PatternPaintTest, SetpatternsComponentsColourAnUncolouredPattern)
{
    for (bool cell : {false, true}) {
        w.page = Pixels{};
        cells(cell);
        // The second setpattern reuses the same pattern: currentcolor leaves 0.2 0.4 pattern, and
        // exch pop drops the 0.4. The second rectangle is therefore painted in 0.2, which is byte
        // 51.
        ASSERT_EQ(run("0.4 << /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 12 10] /XStep 20 /YStep 15 "
                      "/PaintProc { pop 0 0 8 6 rectfill } >> matrix makepattern setpattern 0 0 40 30 rectfill "
                      "0.2 currentcolor exch pop setpattern 40 0 40 30 rectfill"),
                  ok(""));
        EXPECT_EQ(w.page.at(1, 1), 102 + 1) << cell;
        EXPECT_EQ(w.page.at(41, 1), 51 + 1) << cell;
        EXPECT_EQ(w.page.at(9, 1), 0) << cell;
        ASSERT_EQ(run("initgraphics"), ok(""));
    }
}

TEST_F(PatternPaintTest, AnEmptyClipRunsNoPaintProc)
{
    usePattern(pattern(kTwoGrays));
    // Clipping to an empty path leaves no area to paint, so neither the rectangle nor the triangle
    // may run PaintProc, and the counter stays 0.
    EXPECT_EQ(run("gsave newpath clip 0 0 50 50 rectfill 5 5 moveto 40 0 rlineto 0 40 rlineto fill grestore runs"),
              ok("0"));
    // A shape wholly outside the clip paints nothing.
    EXPECT_EQ(run("gsave 0 0 moveto 30 0 lineto 30 30 lineto closepath clip newpath 100 100 moveto 150 100 "
                  "lineto 150 150 lineto closepath fill grestore"),
              ok(""));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_EQ(w.page.at(x, y), 0) << x << "," << y;
}

// With cells the device would make, an empty clip still makes none and
// runs no PaintProc.
TEST_F(PatternPaintTest, AnEmptyClipRendersNoCell)
{
    cells(true);
    usePattern(pattern(kTwoGrays));
    EXPECT_EQ(run("gsave newpath clip 0 0 50 50 rectfill 5 5 moveto 40 0 rlineto 0 40 rlineto fill grestore runs"),
              ok("0"));
    EXPECT_EQ(w.cellsMade, 0);
    // The same pattern without the empty clip does make a cell, which shows that the clip alone
    // held it back before.
    ASSERT_EQ(run("0 0 50 50 rectfill runs"), ok("1"));
    EXPECT_EQ(w.cellsMade, 1);
}

TEST_F(PatternPaintTest, TwoFailedCellsSkipTheNextTen)
{
    cells(true);
    w.honourRetry = false;
    // Both the first attempt and its retry come out unusable, since the device also answers the
    // retry here. That is the pair of failures that starts the skipping.
    w.incomplete = 2;
    usePattern(pattern("/runs runs 1 add def"));
    ASSERT_EQ(run("0 0 10 10 rectfill"), ok(""));
    EXPECT_EQ(w.cellsMade, 2);
    EXPECT_EQ(w.cellsFreed, 2);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(run("0 0 10 10 rectfill"), ok(""));
    EXPECT_EQ(w.cellsMade, 2);
    // The eleventh paint after the failures tries a cell again, and with the countdown used up
    // this one succeeds.
    ASSERT_EQ(run("0 0 10 10 rectfill"), ok(""));
    EXPECT_EQ(w.cellsMade, 3);
    // A device that keeps to the contract answers the retry with no cell:
    // one failure, then direct tiling, and the next paint tries again.
    w.honourRetry = true;
    w.incomplete = 1;
    usePattern(pattern("/runs runs 1 add def"));
    ASSERT_EQ(run("0 0 10 10 rectfill 0 0 10 10 rectfill"), ok(""));
    // Three cells from before, a fourth that fails and is followed by direct tiling, and a fifth
    // for the second rectangle.
    EXPECT_EQ(w.cellsMade, 5);
}

TEST_F(PatternPaintTest, AFailingPaintProcReachesTheProgramAndLeavesNoCell)
{
    for (bool cell : {false, true}) {
        cells(cell);
        usePattern(pattern("1 0 div"));
        EXPECT_EQ(run("0 0 10 10 rectfill").error, "undefinedresult") << cell;
        // The error leaves PaintProc halfway, so the pattern's rendering state has to be undone on
        // the way out, tiled directly or through a cell.
        EXPECT_EQ(patternGstateDevice(), nullptr);
    }
    // The page keeps no half-rendered cell: whatever was made for the failing pattern has been
    // destroyed again.
    EXPECT_EQ(w.cellsMade, w.cellsFreed);
}

TEST(TileIndexFloor, TakesTheFloorWithASmallTolerance)
{
    // The exact quotient of -10.001 and 10 has floor -2, but the result is -1, as the value is
    // within the tolerance of the tile boundary; -10.01 is beyond it. -25 gives -3, so the result
    // is a floor and not a cut towards zero.
    struct {
        float v, s;
        std::int32_t want;
    } cases[] = {{-10, 10, -1}, {-10.001f, 10, -1}, {-10.01f, 10, -2}, {0, 10, 0}, {25, 10, 2}, {5, 10, 0},
                 {10, 10, 1}, {-25, 10, -3}};
    for (auto c : cases)
        EXPECT_EQ(tileIndexFloor(c.v, c.s), c.want) << c.v;
}

} // namespace
} // namespace patternPaintTest
