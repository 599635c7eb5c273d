// The path construction operators and line parameters through PostScript.
#include "graphicsFixture.h"

#include "interp/graphics/pathOps.h"

namespace pathOpsTest {
namespace {

// Runs short PostScript programs through the fixture and compares the stack text or the error name
// they leave. Path tests read their result back with pathOf, currentpoint or pathbbox; a few reach
// into gstate, to set a flag or a stored point by hand or to see the form of the store. The
// graphics state outlives a single run, so one program can build a path that the next one reads.
// The charpath test hooks in a function that draws simple glyph outlines, and takes it out at its
// end because the hook is global.
class PathOpsTest : public GraphicsTest {};

TEST_F(PathOpsTest, ConstructionAndReadBack)
{
    // A row holds a program, the expected stack text and the expected error name, with nullptr as
    // the text where an error is expected. In the third row the trailing moveto to 100 100 does
    // not widen the box, while a lone moveto does give a box of one point.
    const Case cases[] = {
        {"newpath closepath", "", ""},
        {"newpath 10 10 moveto 1 0 2 0 3 0 rcurveto currentpoint", "13.0 10.0", ""},
        {"newpath 0 0 moveto 10 10 lineto 100 100 moveto pathbbox", "0.0 0.0 10.0 10.0", ""},
        {"newpath 5 5 moveto pathbbox", "5.0 5.0 5.0 5.0", ""},
        {"newpath 0 0 moveto 10 0 rlineto 0 10 rlineto closepath currentpoint", "0.0 0.0", ""},
        {"newpath 0 0 moveto 2 2 scale 5 5 rmoveto currentpoint", "5.0 5.0", ""},
        {"2 2 scale newpath 1 1 moveto 4 2 lineto pathbbox", "1.0 1.0 4.0 2.0", ""},
        {"newpath pathbbox", nullptr, "nocurrentpoint"},
        {"newpath 1 1 lineto", nullptr, "nocurrentpoint"},
        {"newpath 1 1 rlineto", nullptr, "nocurrentpoint"},
        {"newpath 1 1 rmoveto", nullptr, "nocurrentpoint"},
        {"newpath 1 1 2 2 3 3 curveto", nullptr, "nocurrentpoint"},
        {"newpath 1 1 2 2 3 3 rcurveto", nullptr, "nocurrentpoint"},
        // The current point is asked for before the operands are looked at.
        {"newpath (a) (b) lineto", nullptr, "nocurrentpoint"},
        {"newpath 0 0 moveto (a) 1 lineto", nullptr, "typecheck"},
        {"newpath 1 moveto", nullptr, "stackunderflow"},
    };
    expectCases(cases);
}

TEST_F(PathOpsTest, PathforallReportsEachSegmentInUserSpace)
{
    // The three pairs of rcurveto all count from the starting point 10 10, not from each other,
    // hence 11, 12 and 13.
    EXPECT_EQ(pathOf("newpath 10 10 moveto 1 0 2 0 3 0 rcurveto"),
              "-mark- (m) 10.0 10.0 (c) 11.0 10.0 12.0 10.0 13.0 10.0");
    // Only the explicit moveto shows after the closepath; the return to 1 1 is not reported as a
    // segment. The numbers come back as typed, with the scale undone.
    EXPECT_EQ(pathOf("2 2 scale newpath 1 1 moveto 2 1 lineto closepath 3 3 moveto"),
              "-mark- (m) 1.0 1.0 (l) 2.0 1.0 (h) (m) 3.0 3.0");
    // A saved state keeps its own path after the current one changes.
    EXPECT_EQ(pathOf("newpath 0 0 moveto gsave 5 5 lineto grestore"), "-mark- (m) 0.0 0.0");
    EXPECT_EQ(pathOf("newpath"), "-mark-");
}

TEST_F(PathOpsTest, PathforallEndsAtExitAndKeepsOtherErrors)
{
    // The count starts at 0 below the coordinates. The moveto makes it 1 and the first lineto 2,
    // where exit ends the walk before the second lineto is seen.
    EXPECT_EQ(run("newpath 0 0 moveto 1 1 lineto 2 2 lineto 0 { pop pop 1 add } { pop pop 1 add exit } {} {} "
                  "pathforall"),
              ok("2"));
    EXPECT_EQ(run("newpath 0 0 moveto 1 1 lineto { pop pop } { pop pop nosuchname } {} {} pathforall").error,
              "undefined");
    // Procedures may change the current path while it is walked.
    EXPECT_EQ(run("newpath 0 0 moveto 1 1 lineto 2 2 lineto 0 { pop pop 1 add newpath } "
                  "{ pop pop 1 add 9 9 moveto } {} {} pathforall"),
              ok("3"));
    // The flag is set by hand; with it pathforall refuses the path even for four empty procedures.
    gstate->path.flags |= kPathProtected;
    EXPECT_EQ(run("{} {} {} {} pathforall").error, "invalidaccess");
}

TEST_F(PathOpsTest, FlattenpathAndReversepath)
{
    std::string flat = pathOf("newpath 0 0 moveto 0 50 100 50 100 0 curveto flattenpath");
    EXPECT_EQ(flat.find("(c)"), std::string::npos);
    // Thirteen characters are exactly the length of the last lineto's text, so this checks that
    // flattening ends on the curve's own end point.
    EXPECT_EQ(flat.substr(flat.size() - 13), "(l) 100.0 0.0") << flat;
    EXPECT_EQ(pathOf("newpath 0 0 moveto 1 0 lineto 1 1 lineto reversepath"),
              "-mark- (m) 1.0 1.0 (l) 1.0 0.0 (l) 0.0 0.0");
    // Reversal moves the current point to the old start of the path.
    EXPECT_EQ(run("newpath 0 0 moveto 1 0 lineto 1 1 lineto reversepath currentpoint"), ok("0.0 0.0"));
    EXPECT_EQ(pathOf("newpath reversepath flattenpath"), "-mark-");
}

TEST_F(PathOpsTest, TheStoreTurnsFloatAt16000)
{
    run("newpath 0 0 moveto 15999.99 0 lineto");
    // The bound itself is excluded: 15999.99 still fits the fixed form, 16000.0 does not.
    EXPECT_EQ(pathStoreOf(&gstate->path)->fixed, 1);
    run("newpath 0 0 moveto 16000.0 0 lineto");
    EXPECT_EQ(pathStoreOf(&gstate->path)->fixed, 0);
    EXPECT_EQ(run("pathbbox"), ok("0.0 0.0 16000.0 0.0"));
}

TEST_F(PathOpsTest, RelativeOperatorsTakeTheCurrentPointFromThePath)
{
    // A stale stored point (as clippath, strokepath or charpath leave it)
    // does not mislead rlineto, rmoveto or rcurveto.
    for (const char* op : {"1 1 rlineto", "1 1 rmoveto", "0 0 0 0 1 1 rcurveto"}) {
        run("newpath 10 20 moveto");
        // Only the stored copy changes; the path still ends at 10 20. An operator starting from
        // the copy would answer 501 501 instead of 11 21.
        gstate->currentPoint = FloatPoint{500.0f, 500.0f};
        std::string program = std::string(op) + " currentpoint";
        EXPECT_EQ(run(program.c_str()), ok("11.0 21.0")) << op;
    }
}

TEST_F(PathOpsTest, LineParameters)
{
    // Some values are adjusted and others refused: a negative width loses its sign and flatness is
    // held to 0.2 to 100, but a bad cap, join or miter limit raises an error. A dash array may
    // have 11 entries, not 12, and needs a nonzero one unless it is empty.
    const Case cases[] = {
        {"-3 setlinewidth currentlinewidth", "3.0", ""},
        {"2 setlinecap 1 setlinejoin currentlinecap currentlinejoin", "2 1", ""},
        {"3 setlinecap", nullptr, "rangecheck"},
        {"-1 setlinejoin", nullptr, "rangecheck"},
        {"1.5 setlinecap", nullptr, "typecheck"},
        {"1.5 setmiterlimit currentmiterlimit", "1.5", ""},
        {"0.5 setmiterlimit", nullptr, "rangecheck"},
        {"0.05 setflat currentflat", "0.2", ""},
        {"500 setflat currentflat", "100.0", ""},
        {"[1 2 3 4 5 6 7 8 9 10 11] 0 setdash currentdash exch length", "0.0 11", ""},
        {"[1 2 3 4 5 6 7 8 9 10 11 12] 0 setdash", nullptr, "limitcheck"},
        {"[0 0] 0 setdash", nullptr, "rangecheck"},
        {"[1 -1] 0 setdash", nullptr, "rangecheck"},
        {"[1 (a)] 0 setdash", nullptr, "typecheck"},
        {"[] 0 setdash currentdash", "[] 0.0", ""},
        {"[0 3] -7 setdash currentdash", "[0 3] -7.0", ""},
        {"true setpacking {1 2} false setpacking 1 setdash currentdash", "{1 2} 1.0", ""},
        {"[1] (a) setdash", nullptr, "typecheck"},
        {"false setstrokeadjust currentstrokeadjust true setstrokeadjust currentstrokeadjust", "false true", ""},
    };
    expectCases(cases);
}

TEST_F(PathOpsTest, SetbboxBoundsThePath)
{
    // The box is kept one unit wider on each side than given, and pathbbox returns that box, not
    // the extent 10 to 20 of the points.
    EXPECT_EQ(run("newpath 0 0 100 100 setbbox 10 10 moveto 20 20 lineto pathbbox"), ok("-1.0 -1.0 101.0 101.0"));
    EXPECT_EQ(run("newpath 0 0 10 10 setbbox 5 5 moveto 20 20 lineto").error, "rangecheck");
    // 10.5 lies outside the given box but inside its margin of one unit, which ends at 11.
    EXPECT_EQ(run("newpath 0 0 10 10 setbbox 5 5 moveto 10.5 10.5 lineto"), ok(""));
    // The left side 10 lies beyond the right side 0, and the corners are not swapped to mend it.
    EXPECT_EQ(run("newpath 10 0 0 10 setbbox").error, "rangecheck");
    // The bounds belong to this state's path: a saved state sharing the
    // path is not bounded by them.
    EXPECT_EQ(run("newpath 0 0 moveto gsave 0 0 1 1 setbbox grestore 500 500 lineto currentpoint"),
              ok("500.0 500.0"));
}

} // namespace

namespace {

// A stand-in for the font machinery: every glyph is a unit square at the
// current point, advancing it by 2; a string "n" shows a nested charpath.
int showCalls = 0;
// Written on each entry to squareGlyphs, so a nested call overwrites the outer call's value.
bool accumulatingInside = false;
// Written only for the string "n", once the inner charpath has returned.
bool accumulatingAfterNested = false;

// Outlines go to the target's path while the advance goes to the path of the graphics state.
void squareGlyphs(const PSObject& string, CharpathTarget* target)
{
    ++showCalls;
    accumulatingInside = (gstate->flags & kGsPathAccumulate) != 0;
    currentPointRequire();
    std::uint32_t n = objectLength(string);
    const char* text = arenaAt<char>(string.value);
    // The length is tested first, so the first character of an empty string is not read.
    if (n == 1 && text[0] == 'n') {
        PSObject nested;
        stringFromCString(0, "(ab) false charpath", &nested);
        // A literal string would only be pushed as data; the attribute makes its text run as a
        // program.
        nested.attr |= kAttrExecutable;
        // This enters squareGlyphs again with "ab", which takes the loop below, so the nesting
        // stops there.
        interpExecute(nested);
        accumulatingAfterNested = (gstate->flags & kGsPathAccumulate) != 0;
        return;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        FloatPoint p = gstate->currentPoint;
        pathMoveToDevice(p.x, p.y, &target->path);
        // Two linetos and a closepath: a glyph at 10 10 has the corners 10 10, 11 10 and 11 11.
        pathLineToDevice(p.x + 1, p.y, &target->path);
        pathLineToDevice(p.x + 1, p.y + 1, &target->path);
        pathClose(&target->path);
        pathMoveToDevice(p.x + 2, p.y, &gstate->path);
    }
}

TEST_F(PathOpsTest, CharpathCollectsTheGlyphOutlines)
{
    // Without the show (fonts not installed) nothing is added but the
    // moveto to the current point.
    charpathShowSet(nullptr);
    EXPECT_EQ(pathOf("newpath 0 0 moveto 5 0 lineto (abc) true charpath"), "-mark- (m) 0.0 0.0 (l) 5.0 0.0 (m) 5.0 0.0");
    EXPECT_EQ(run("newpath (abc) true charpath").error, "nocurrentpoint");
    EXPECT_EQ(run("newpath 0 0 moveto (abc) 1 charpath").error, "typecheck");
    EXPECT_EQ(run("newpath 0 0 moveto 1 true charpath").error, "typecheck");
    // The failed calls above must leave neither the flag nor the target behind.
    EXPECT_EQ(gstate->flags & kGsPathAccumulate, 0u);
    EXPECT_EQ(graphicsContext->charpathTarget, 0u);

    charpathShowSet(squareGlyphs);
    // The closing moveto is the advance, 10 + 2 = 12.
    EXPECT_EQ(pathOf("newpath 10 10 moveto (x) false charpath"),
              "-mark- (m) 10.0 10.0 (l) 11.0 10.0 (l) 11.0 11.0 (h) (m) 12.0 10.0");
    EXPECT_TRUE(accumulatingInside);
    EXPECT_EQ(gstate->flags & kGsPathAccumulate, 0u);
    // A charpath inside the show of another leaves accumulation on for the
    // outer one.
    run("newpath 0 0 moveto (n) true charpath");
    EXPECT_TRUE(accumulatingAfterNested);
    EXPECT_EQ(gstate->flags & kGsPathAccumulate, 0u);
    EXPECT_EQ(graphicsContext->charpathTarget, 0u);
    charpathShowSet(nullptr);
}

} // namespace
} // namespace pathOpsTest
