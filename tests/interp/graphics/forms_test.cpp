// execform over a device that makes form cells: when PaintProc runs, when
// the cell is painted instead and where.
#include "graphicsFixture.h"

#include <vector>

#include "interp/memory/heap.h"
#include "interp/device/device.h"
#include "interp/device/region.h"
#include "interp/device/markClip.h"
#include "interp/device/polygon.h"
#include "interp/graphics/forms.h"
#include "interp/graphics/gstateObjects.h"

namespace formsTest {
namespace {

// Runs execform on a page device whose slots mostly count: one makes an empty cell device, another
// records where a cell is painted. SetUp puts that page over a freshly booted interpreter and
// defines a form whose PaintProc raises the PostScript variable runs. The tests set runs, which
// tells how often PaintProc ran, against calls, which tells how many cells were made and painted.
// Both carry on across the run() calls of one test and start from zero in the next.
struct CellCalls {
    int cellsMade = 0;
    int cellPaints = 0;
    std::vector<std::pair<int, int>> offsets;
};
CellCalls calls;

class FormTest : public GraphicsTest {
protected:
    // A device keeps a pointer to its table, so both tables are static and outlive the devices of
    // a test.
    static DeviceProcs pageProcs;
    static DeviceProcs cellProcs;
    Device* page = nullptr;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        // The region pools belong to the previous test's interpreter memory;
        // clipping to a real page enumerates regions through the block pool
        // that page set-up reserves.
        regionModuleReset();
        polyModuleReset();
        markingModuleInit();
        ASSERT_TRUE(blockPoolReserve(4));
        // Copying the null device's table leaves the slots not replaced below with the null
        // device's behaviour. The replacements capture nothing and reach the counts through the
        // file-level calls.
        cellProcs = *nullDevice->procs;
        cellProcs.cellPaintBegin = [](Device*) { return 1; };
        cellProcs.cellPaintEnd = [](Device*) {};
        cellProcs.emitPage = [](Device*, int, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) { return 0; };
        cellProcs.destroy = nullptr;
        pageProcs = *nullDevice->procs;
        pageProcs.destroy = nullptr;
        pageProcs.getBounds = [](Device*, DeviceBounds* b) { *b = DeviceBounds{0, 200, 0, 200}; };
        pageProcs.makeFormCacheDevice = [](Device*, void*) {
            ++calls.cellsMade;
            auto* cell = static_cast<Device*>(memCalloc(1, sizeof(Device)));
            cell->procs = &cellProcs;
            return cell;
        };
        pageProcs.paintDeviceContents = [](Device*, Device*, regionRecord*, const std::int32_t offset[2],
                                           MarkColour*) {
            ++calls.cellPaints;
            calls.offsets.emplace_back(offset[0], offset[1]);
            return 1;
        };
        page = static_cast<Device*>(memCalloc(1, sizeof(Device)));
        page->procs = &pageProcs;
        deviceRetain(page);
        gsSetDevice(page);
        calls = CellCalls{};
        // execform hands PaintProc the form dictionary on the operand stack, hence the pop. runs
        // is a dictionary entry, so it outlasts the stack clearing at the start of each run().
        ASSERT_EQ(run("/runs 0 def /form << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] "
                      "/PaintProc { pop /runs runs 1 add def 0 0 5 5 rectfill } >> def"),
                  ok(""));
    }

    void TearDown() override
    {
        // The page leaves the current state while the interpreter memory still stands; the base
        // TearDown releases that memory last.
        gsSetDevice(nullDevice);
        blockPoolRelease(4);
        GraphicsTest::TearDown();
    }
};
DeviceProcs FormTest::pageProcs;
DeviceProcs FormTest::cellProcs;

// The last row is the plain valid form. Each failing dictionary breaks one thing in it, so the
// error can be laid to that entry: a fifth BBox number is a rangecheck, a string among the numbers
// a typecheck.
TEST_F(FormTest, TheFormDictionaryIsChecked)
{
    expectCases({
        {"<< /FormType 2 /BBox [0 0 1 1] /Matrix matrix /PaintProc {pop} >> execform", nullptr, "rangecheck"},
        {"<< /FormType 1 /BBox [0 0 1 1 1] /Matrix matrix /PaintProc {pop} >> execform", nullptr, "rangecheck"},
        {"<< /FormType 1 /BBox [0 0 (1) 1] /Matrix matrix /PaintProc {pop} >> execform", nullptr, "typecheck"},
        {"<< /FormType 1 /BBox [0 0 1 1] /Matrix matrix >> execform", nullptr, "undefined"},
        {"<< /FormType 1 /BBox [0 0 1 1] /Matrix matrix /PaintProc {pop} /XUID [1 (a)] >> execform", nullptr,
         "typecheck"},
        {"5 execform", nullptr, "typecheck"},
        {"<< /FormType 1 /BBox [0 0 1 1] /Matrix matrix /PaintProc {pop} >> execform", "", nullptr},
    });
}

TEST_F(FormTest, AFormIsPaintedFromItsCellAtTheTruncatedTranslation)
{
    EXPECT_EQ(run("10.2 10.2 translate form execform runs"), ok("1"));
    EXPECT_EQ(calls.cellsMade, 1);
    // The cell was made at 10.2 10.2, truncated to 10 10. Here 13.9 10.6 truncates to 13 10, so
    // the offset is 3 0; rounding would have given 4 1. initmatrix is needed because the first
    // translate is still in force from the run before.
    EXPECT_EQ(run("initmatrix 13.9 10.6 translate form execform runs"), ok("1"));
    ASSERT_EQ(calls.offsets.size(), 2u);
    EXPECT_EQ(calls.offsets[0], std::make_pair(0, 0));
    EXPECT_EQ(calls.offsets[1], std::make_pair(3, 0));
    // A scale is a different state: PaintProc runs again into a new cell.
    EXPECT_EQ(run("2 2 scale form execform runs"), ok("2"));
    EXPECT_EQ(calls.cellsMade, 2);
}

TEST_F(FormTest, FormsWithEqualXuidsShareACell)
{
    // a and b are separate dictionaries, so only the equal XUID can join them: PaintProc runs
    // once, yet both calls paint from the cell.
    EXPECT_EQ(run("/a << /FormType 1 /BBox [0 0 9 9] /Matrix matrix /XUID [7 8] /PaintProc { pop /runs runs 1 add def } >> def "
                  "/b << /FormType 1 /BBox [0 0 9 9] /Matrix matrix /XUID [7 8] /PaintProc { pop /runs runs 1 add def } >> def "
                  "a execform b execform runs"),
              ok("1"));
    EXPECT_EQ(calls.cellPaints, 2);
    int entries = 0;
    for (FormCacheEntry* e = formEntries(); e; e = e->next)
        ++entries;
    EXPECT_EQ(entries, 1);
    // A different XUID is an entry of its own.
    EXPECT_EQ(run("<< /FormType 1 /BBox [0 0 9 9] /Matrix matrix /XUID [7 9] /PaintProc { pop /runs runs 1 add def } >> "
                  "execform runs"),
              ok("2"));
}

TEST_F(FormTest, APaintProcThatReadsTheLineWidthIsRenderedAgainWhenItChanges)
{
    // lw reads the line width, so the change from 1 to 3 runs it twice. form never asks for it, so
    // going from 3 to 5 adds a single run, and runs ends at 3.
    EXPECT_EQ(run("/lw << /FormType 1 /BBox [0 0 9 9] /Matrix matrix "
                  "/PaintProc { pop /runs runs 1 add def currentlinewidth pop } >> def "
                  "lw execform 3 setlinewidth lw execform runs form execform 5 setlinewidth form execform runs"),
              ok("2 3"));
}

// A form paints in the current colour, which its PaintProc finds, through
// a cell and without one; a cell made in one colour serves only that one.
TEST_F(FormTest, PaintProcFindsTheCurrentColourWithACellAndWithout)
{
    ASSERT_EQ(run("/tell << /FormType 1 /BBox [0 0 9 9] /Matrix matrix /PaintProc "
                  "{ pop /runs runs 1 add def /seen [ currentgray currentrgbcolor ] def 0 0 5 5 rectfill } >> def"),
              ok(""));
    for (bool cells : {true, false}) {
        if (!cells)
            gsSetDevice(nullDevice);
        // seen holds the gray value followed by red, green and blue. Pure red reads as gray 0.3 in
        // the next check, its weight in the conversion to gray.
        EXPECT_EQ(run("/runs 0 def 0.25 setgray tell execform seen runs"), ok("[0.25 0.25 0.25 0.25] 1")) << cells;
        EXPECT_EQ(run("1 0 0 setrgbcolor tell execform seen runs"), ok("[0.3 1.0 0.0 0.0] 2")) << cells;
        // The colour is still red here: with cells the red one is used again and runs stays 2,
        // without them PaintProc runs a third time.
        EXPECT_EQ(run("tell execform runs"), ok(cells ? "2" : "3")) << cells;
    }
    // One cell for the gray and one for the red; the pass on the null device adds none.
    EXPECT_EQ(calls.cellsMade, 2);
}

TEST_F(FormTest, AnEmptyClipPaintsNothingButEntersTheForm)
{
    EXPECT_EQ(run("gsave newpath clip form execform grestore runs"), ok("0"));
    ASSERT_NE(formEntries(), nullptr);
    EXPECT_EQ(calls.cellPaints, 0);
}

TEST_F(FormTest, AFormThatRunsItselfIsALimitcheck)
{
    // PaintProc leaves the form dictionary on the stack, so its execform enters the same form
    // again while that is still being painted.
    EXPECT_EQ(run("/self << /FormType 1 /BBox [0 0 9 9] /Matrix matrix /PaintProc { execform } >> def self execform")
                  .error,
              "limitcheck");
    // Its entry is usable again.
    EXPECT_EQ(run("/runs 0 def self /PaintProc { pop /runs runs 1 add def } put self execform runs"), ok("1"));
}

TEST_F(FormTest, WithoutCellsPaintProcRunsEachTime)
{
    gsSetDevice(nullDevice);
    EXPECT_EQ(run("form execform form execform runs"), ok("2"));
    // An error of PaintProc reaches the program, and nothing is kept.
    EXPECT_EQ(run("<< /FormType 1 /BBox [0 0 9 9] /Matrix matrix /PaintProc { pop 1 0 div } >> execform").error,
              "undefinedresult");
}

} // namespace
} // namespace formsTest
