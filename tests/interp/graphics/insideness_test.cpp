// The insideness operators: points decided by the device pixel under them,
// apertures by overlap, for the current path and for user paths.
#include <string>

#include "graphicsFixture.h"
#include "interp/graphics/upathCache.h"
#include "rasterDevice.h"

namespace insidenessTest {
namespace {

// Checks the insideness operators by running small PostScript programs and comparing the text of
// the operand stack, or the name of the error, with what a table row expects. The programs are
// joined from shared path strings, a test point or an aperture path, and the operator; expectRows
// resets the graphics state before each one, so rows do not depend on their order. The last test
// works without the table: it compares the current path before and after the operators and reads
// the counters of the user path cache.
class InsidenessTest : public RasterDeviceTest {
protected:
    struct Row {
        std::string program;
        const char* stack; // null: the error
        // Read only when stack is null, so the empty string in a row that succeeds is not compared
        // with anything.
        const char* error;
    };
    static void expectRows(const std::vector<Row>& rows)
    {
        for (const Row& c : rows) {
            // Line width, cap, CTM and path set by one row would otherwise carry over into the
            // next; rows without setlinewidth count on the default width of 1.
            run("initgraphics");
            GraphicsRun r = run(c.program.c_str());
            if (c.stack)
                EXPECT_EQ(r, ok(c.stack)) << c.program;
            else
                EXPECT_EQ(r.error, c.error) << c.program;
        }
    }
};

// A square covering the device pixels 10 .. 19 on both axes, a one-pixel
// square at the origin, and a square with a hole (even-odd).
const char* const kSquare = "newpath 10 10 moveto 20 10 lineto 20 20 lineto 10 20 lineto closepath ";
const char* const kPixel = "newpath 0 0 moveto 1 0 lineto 1 1 lineto 0 1 lineto closepath ";
// Both squares run the same way round, so the winding number inside the hole is 2: infill takes 30
// 30 as inside and ineofill does not.
const char* const kRing = "newpath 10 10 moveto 50 10 lineto 50 50 lineto 10 50 lineto closepath "
                          "20 20 moveto 40 20 lineto 40 40 lineto 20 40 lineto closepath ";
const char* const kUserSquare = "{0 0 100 100 setbbox 10 10 moveto 20 10 lineto 20 20 lineto 10 20 lineto closepath}";
const char* const kUserRing = "{0 0 100 100 setbbox 10 10 moveto 50 10 lineto 50 50 lineto 10 50 lineto closepath "
                              "20 20 moveto 40 20 lineto 40 40 lineto 20 40 lineto closepath}";

TEST_F(InsidenessTest, PointsTestTheDevicePixelUnderThem)
{
    std::string sq = kSquare, px = kPixel, ring = kRing, usq = kUserSquare, uring = kUserRing;
    // Scaled by 2 the square covers 20 to 40 and 9.6 lands at 19.2, just outside; scaled by 0.5 it
    // covers 5 to 10 and 19 lands at 9.5, inside. A line of width 4 at y 50 covers 48 to 52; it
    // ends at x 90 with the default cap and at 92 with cap 2. The matrix after a user path shapes
    // the pen and not the path: [1 0 0 3 0 0] stretches the half width from 2 to 6, so the stroke
    // reaches y 56, which takes in 54.2 but not 58.2.
    const std::vector<Row> cases = {
        // Left and bottom edges are inside, right and top not.
        {(sq + "10 10 infill"), "true", ""},
        {(sq + "10 15 infill"), "true", ""},
        {(sq + "19.99 15 infill"), "true", ""},
        {(sq + "20 15 infill"), "false", ""},
        {(sq + "15 20 infill"), "false", ""},
        {(sq + "9.99 15 infill"), "false", ""},
        // One pixel: 0.9 0.9 and 0.1 0.1 are the same pixel.
        {(px + "0.9 0.9 infill"), "true", ""},
        {(px + "0.1 0.1 infill"), "true", ""},
        {(px + "1.1 0.5 infill"), "false", ""},
        // The rule.
        {(ring + "30 30 infill"), "true", ""},
        {(ring + "30 30 ineofill"), "false", ""},
        {(ring + "15 15 ineofill"), "true", ""},
        // Through the CTM.
        {(std::string("2 2 scale ") + sq + "9.6 9.6 infill"), "false", ""},
        {(std::string("0.5 0.5 scale ") + sq + "19 19 infill"), "true", ""},
        // Strokes with the current line parameters.
        {"newpath 10 50 moveto 90 50 lineto 4 setlinewidth 50 51 instroke", "true", ""},
        {"newpath 10 50 moveto 90 50 lineto 4 setlinewidth 50 55 instroke", "false", ""},
        {"newpath 10 50 moveto 90 50 lineto 4 setlinewidth 95 50 instroke", "false", ""},
        {"newpath 10 50 moveto 90 50 lineto 4 setlinewidth 2 setlinecap 91 50 instroke", "true", ""},
        // User paths.
        {("10 10 " + usq + " inufill"), "true", ""},
        {("20 15 " + usq + " inufill"), "false", ""},
        {("30 30 " + uring + " inufill"), "true", ""},
        {("30 30 " + uring + " inueofill"), "false", ""},
        {"50 50.2 {0 0 100 100 setbbox 10 50 moveto 90 50 lineto} inustroke", "true", ""},
        {"50 51.2 {0 0 100 100 setbbox 10 50 moveto 90 50 lineto} inustroke", "false", ""},
        {"4 setlinewidth 50 54.2 {0 0 100 100 setbbox 10 50 moveto 90 50 lineto} inustroke", "false", ""},
        {"4 setlinewidth 50 54.2 {0 0 100 100 setbbox 10 50 moveto 90 50 lineto} [1 0 0 3 0 0] inustroke", "true", ""},
        {"4 setlinewidth 50 54.2 {ucache 0 0 100 100 setbbox 10 50 moveto 90 50 lineto} [1 0 0 3 0 0] inustroke",
         "true", ""},
        {"4 setlinewidth 50 58.2 {ucache 0 0 100 100 setbbox 10 50 moveto 90 50 lineto} [1 0 0 3 0 0] inustroke",
         "false", ""},
        {"50 53 {ucache 0 0 100 100 setbbox 10 50 moveto 90 50 lineto} inustroke", "false", ""},
        // Nothing to test against.
        {"newpath 5 5 infill", "false", ""},
        {"newpath 5 5 instroke", "false", ""},
        // Operands.
        {(sq + "(x) 5 infill"), nullptr, "typecheck"},
        {"infill", nullptr, "stackunderflow"},
        {("5 " + usq + " inufill"), nullptr, "stackunderflow"},
        {"5 5 5 inufill", nullptr, "typecheck"},
        {"5 5 {0 0 10 10 setbbox 1 1 moveto 20 20 lineto} inufill", nullptr, "rangecheck"},
    };
    expectRows(cases);
}

TEST_F(InsidenessTest, AperturesTestOverlap)
{
    std::string sq = kSquare, usq = kUserSquare;
    const char* inside = "{0 0 100 100 setbbox 18 18 moveto 25 18 lineto 25 25 lineto closepath}";
    // Starts one unit beyond the square's corner at 20 20, so a fill misses it while a stroke of
    // width 4, reaching 22, touches it.
    const char* outside = "{0 0 100 100 setbbox 21 21 moveto 25 21 lineto 25 25 lineto closepath}";
    const char* cachedInside = "{ucache 0 0 100 100 setbbox 18 18 moveto 25 18 lineto 25 25 lineto closepath}";
    // The small triangle from 14 to 16 lies within the square but clear of its outline, which at
    // width 1 covers only half a unit to either side of the edges. In the last inustroke row the
    // right edge at x 20 is stroked from 18 to 22 and so meets the aperture that starts at 21.
    const std::vector<Row> cases = {
        {(sq + inside + " infill"), "true", ""},
        {(sq + outside + " infill"), "false", ""},
        {(sq + cachedInside + " infill"), "true", ""},
        {(sq + inside + " ineofill"), "true", ""},
        {(sq + "4 setlinewidth " + outside + " instroke"), "true", ""},
        {(sq + "1 setlinewidth " + "{0 0 100 100 setbbox 14 14 moveto 16 14 lineto 16 16 lineto closepath}" +
          " instroke"),
         "false", ""},
        {(std::string(inside) + " " + usq + " inufill"), "true", ""},
        {(std::string(outside) + " " + usq + " inufill"), "false", ""},
        {(std::string(cachedInside) + " " + usq + " inueofill"), "true", ""},
        {(std::string(outside) + " {0 0 100 100 setbbox 10 10 moveto 20 10 lineto 20 20 lineto} inustroke"),
         "false", ""},
        {(std::string("4 setlinewidth ") + "{0 0 100 100 setbbox 21 15 moveto 25 15 lineto 25 19 lineto closepath}" +
          " {0 0 100 100 setbbox 10 10 moveto 20 10 lineto 20 20 lineto} inustroke")
             ,
         "true", ""},
        {"newpath {0 0 100 100 setbbox 18 18 moveto 25 18 lineto 25 25 lineto closepath} infill", "false", ""},
    };
    expectRows(cases);
}

TEST_F(InsidenessTest, TestsLeaveThePathAndUseTheCache)
{
    // Each operator leaves one boolean, which is popped so that only the effect on the current
    // path remains to be compared.
    std::string program = std::string(kSquare) + "15 15 infill pop 15 15 instroke pop 15 15 " + kUserSquare +
                          " inufill pop 15 15 " + kUserSquare + " inustroke pop";
    EXPECT_EQ(pathOf(program.c_str()), pathOf(kSquare));
    // A cached user path is reused without being built again.
    const char* cached = "15 15 {ucache 0 0 100 100 setbbox 10 10 moveto 20 10 lineto 20 20 lineto closepath} inufill";
    EXPECT_EQ(run(cached), ok("true"));
    EXPECT_EQ(run(cached), ok("true"));
    // The first run has to build the path and counts as the miss, the second as the hit. The user
    // paths run earlier in this test have no ucache and must not add to either counter.
    UpCacheStatus s;
    upCacheStatus(&s);
    EXPECT_EQ(s.misses, 1u);
    EXPECT_EQ(s.hits, 1u);
    EXPECT_FALSE(s.inUse);
}

} // namespace
} // namespace insidenessTest
