// Colour spaces and setcolor: every family's array, its initial colour,
// setcolor's readers (Indexed lookups, Separation tint transforms, pattern
// components) and the state left after an error.
#include <gtest/gtest.h>

#include "interp/colour/colour.h"
#include "interp/colour/colourSpace.h"
#include "interp/graphics/graphicsFixture.h"

namespace colourSpaceTest {
namespace {

// Sets colour spaces and colours from PostScript and compares what the program reads back with
// what the colour record holds. The two differ in Indexed and Separation spaces: currentcolor
// answers the index or tint, while the record's components belong to the base or alternative
// space. Case tables cover results and error names, and expectCleanError adds a comparison of the
// state before and after a failing program. ColourEqualTest puts two colours into neighbouring
// graphics states and compares their records.
class ColourSpaceTest : public GraphicsTest {
protected:
    // Runs a failing program and checks that the error left the execution
    // stack, the gsave depth and the current colour space as they were.
    void expectCleanError(const char* program, const char* error)
    {
        // A known space and colour give the failing program something to disturb. Both are read
        // back at the end, since a space could change and leave similar numbers behind, or the
        // numbers could change alone.
        run("initgraphics /DeviceRGB setcolorspace 0.1 0.2 0.3 setcolor");
        std::int32_t execDepth = stackDepth(executionStack);
        std::int32_t gsDepth = graphicsContext->depth;
        EXPECT_EQ(run(program).error, error) << program;
        EXPECT_EQ(stackDepth(executionStack), execDepth) << program;
        EXPECT_EQ(graphicsContext->depth, gsDepth) << program;
        EXPECT_EQ(run("currentcolorspace 0 get currentcolor"), ok("/DeviceRGB 0.1 0.2 0.3")) << program;
    }
};

TEST_F(ColourSpaceTest, FamiliesAndInitialColours)
{
    // A space given by name is answered as an array of one element. Initial colours are zero
    // except for CMYK, which starts at full black, and for a CIE range that leaves zero out: with
    // 0.2 to 1 the first component starts at 0.2. setcolor clamps to the range, so 2 becomes 1 in
    // DeviceRGB and 3 becomes 2 under RangeA [0 2]. Families that need parameters are undefined as
    // a bare name, and a surplus element is a rangecheck.
    const Case cases[] = {
        {"/DeviceRGB setcolorspace currentcolorspace dup length exch 0 get currentcolor",
         "1 /DeviceRGB 0.0 0.0 0.0", nullptr},
        {"[/DeviceCMYK] setcolorspace currentcolor", "0.0 0.0 0.0 1.0", nullptr},
        {"/DeviceGray setcolorspace 0.5 setcolor currentcolor currentgray", "0.5 0.5", nullptr},
        {"/DeviceRGB setcolorspace 0.2 0.4 2 setcolor currentcolor", "0.2 0.4 1.0", nullptr},
        {"[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /RangeABC [0.2 1 -1 1 0 1] >>] setcolorspace currentcolor",
         "0.2 0.0 0.0", nullptr},
        {"[/CIEBasedA << /WhitePoint [1 1 1] /RangeA [0 2] >>] setcolorspace 3 setcolor currentcolor", "2.0",
         nullptr},
        {"[/Pattern] setcolorspace currentcolor", "null", nullptr},
        {"/Pattern setcolorspace currentcolorspace length", "1", nullptr},
        // The level 1 operators go back to their own family.
        {"[/Indexed /DeviceRGB 0 <FF0000>] setcolorspace 0.5 setgray currentcolorspace 0 get", "/DeviceGray",
         nullptr},
        {"[/DeviceRGB 1] setcolorspace", nullptr, "rangecheck"},
        {"/Indexed setcolorspace", nullptr, "undefined"},
        {"/Foo setcolorspace", nullptr, "undefined"},
        {"[/Foo] setcolorspace", nullptr, "undefined"},
        {"[] setcolorspace", nullptr, "rangecheck"},
        {"[1] setcolorspace", nullptr, "typecheck"},
        {"5 setcolorspace", nullptr, "typecheck"},
        {"[/Pattern /DeviceRGB 1] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC 5] setcolorspace", nullptr, "typecheck"},
        {"[/DevicePixel 8] setcolorspace", nullptr, "typecheck"},
        {"/DeviceRGB setcolorspace (x) 0 0 setcolor", nullptr, "typecheck"},
    };
    expectCases(cases);
}

TEST_F(ColourSpaceTest, IndexedLookups)
{
    // currentrgbcolor answers black in an Indexed space, so the base
    // components are read from the record.
    const char* space = "[/Indexed /DeviceRGB 1 <FF0000 00FF00>] setcolorspace ";
    // The lookup string has two rows of three bytes, so index 0 is red and index 1 green. index is
    // what currentcolor must answer: the clamped whole number, not the operand given to setcolor.
    struct {
        const char* set;
        const char* index;
        float rgb[3];
    } cases[] = {
        {"1 setcolor", "1", {0, 1, 0}},
        {"5 setcolor", "1", {0, 1, 0}},  // clamped to hival
        {"-3 setcolor", "0", {1, 0, 0}}, // clamped to 0
        {"1.7 setcolor", "1", {0, 1, 0}}, // truncated toward zero
        {"-0.5 setcolor", "0", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        run("initgraphics");
        EXPECT_EQ(run((std::string(space) + c.set + " currentcolor").c_str()), ok(c.index)) << c.set;
        const ColourRecord* rec = colourRecordAt(gstate->colour);
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(rec->components[k], c.rgb[k]) << c.set << " component " << k;
    }
    // Highest index 1 over an RGB base needs 2 * 3 = 6 bytes, so five are too few. The highest
    // index must be an integer, which makes 1.0 a typecheck. Another Indexed space or a Separation
    // space is refused as the base.
    const Case errors[] = {
        {"[/Indexed /DeviceRGB 1 <FF00000000>] setcolorspace", nullptr, "rangecheck"},
        {"[/Indexed /DeviceRGB 4096 {}] setcolorspace", nullptr, "rangecheck"},
        {"[/Indexed /DeviceRGB -1 {}] setcolorspace", nullptr, "rangecheck"},
        {"[/Indexed /DeviceRGB 1.0 {}] setcolorspace", nullptr, "typecheck"},
        {"[/Indexed /DeviceRGB 1 5] setcolorspace", nullptr, "typecheck"},
        {"[/Indexed /DeviceRGB 1] setcolorspace", nullptr, "rangecheck"},
        {"[/Indexed [/Indexed /DeviceRGB 0 <000000>] 0 <00>] setcolorspace", nullptr, "undefined"},
        {"[/Indexed [/Separation /Spot /DeviceGray {}] 0 <00>] setcolorspace", nullptr, "undefined"},
        {"[/Indexed /DeviceRGB 1 <FF000000FF00>] setcolorspace (x) setcolor", nullptr, "typecheck"},
    };
    expectCases(errors);
}

TEST_F(ColourSpaceTest, IndexedLookupProcedureGetsTheIndexUnclamped)
{
    // With a procedure the 7 reaches the lookup and currentcolor as it is, although the highest
    // index is 1; with a string it would be clamped. In the last row setcolorspace stands outside
    // stopped and still succeeds, so the failing lookup does not keep the space from being set,
    // and the colour is still the initial index 0.
    const Case cases[] = {
        {"[/Indexed /DeviceGray 1 { /seen exch def 0.25 }] setcolorspace 7 setcolor seen currentcolor",
         "7 7", nullptr},
        {"[/Indexed /DeviceCMYK 2 <00000000 FF000000 0000FF00>] setcolorspace 2 setcolor currentcolor", "2",
         nullptr},
        // An error inside the lookup is setcolor's error; the colour stays.
        {"[/Indexed /DeviceGray 1 { 1 0 div }] setcolorspace 1 setcolor", nullptr, "undefinedresult"},
        {"[/Indexed /DeviceGray 1 { 1 0 div }] setcolorspace { 1 setcolor } stopped clear currentcolor", "0",
         nullptr},
    };
    expectCases(cases);
    // The lookup's components land in the base space's record.
    run("initgraphics [/Indexed /DeviceCMYK 2 <00000000 FF000000 0000FF00>] setcolorspace 2 setcolor");
    // Index 2 picks bytes 8 to 11, 0000FF00, so the third component is 1. The record names the
    // base family and marks the index in a flag of its own.
    const ColourRecord* rec = colourRecordAt(gstate->colour);
    EXPECT_FLOAT_EQ(rec->components[2], 1.0f);
    EXPECT_FLOAT_EQ(rec->components[0], 0.0f);
    EXPECT_EQ(colourSpaceAt(rec->space)->d.family, kSpaceDeviceCMYK);
    EXPECT_EQ(colourSpaceAt(rec->space)->indexed, 1);
}

TEST_F(ColourSpaceTest, LookupsThatChangeTheStateLeaveItWhole)
{
    // A lookup or tint transform may replace the colour that setcolor is about to fill in. Its
    // result must then be dropped: in the first row 0.5 must not reach the new DeviceRGB colour,
    // and in the last the 0.7 set inside stays, not the 0.1 returned.
    const Case cases[] = {
        // The lookup sets another space: setcolor's values go nowhere.
        {"[/Indexed /DeviceGray 1 { pop /DeviceRGB setcolorspace 0.5 }] setcolorspace 1 setcolor "
         "currentcolorspace 0 get currentcolor",
         "/DeviceRGB 0.0 0.0 0.0", nullptr},
        // The lookup restores the state away.
        {"0.25 setgray gsave [/Indexed /DeviceGray 1 { pop grestore 0.5 }] setcolorspace 1 setcolor "
         "currentcolorspace 0 get currentgray",
         "/DeviceGray 0.25", nullptr},
        {"[/Separation /Ink /DeviceGray { pop 0.7 setgray 0.1 }] setcolorspace 0.5 setcolor currentgray", "0.7",
         nullptr},
    };
    expectCases(cases);
}

TEST_F(ColourSpaceTest, SeparationThroughItsAlternative)
{
    const char* space = "[/Separation /NoSuchInk /DeviceCMYK { /t exch def t 0 0 0 }] setcolorspace ";
    run("initgraphics");
    EXPECT_EQ(run((std::string(space) + "currentcolor").c_str()), ok("1.0"));
    // For tint 1 the procedure would give 1 0 0 0, yet the last component checked here is 1. The
    // initial components are therefore not its result; it is setcolor below that runs it.
    const ColourRecord* rec = colourRecordAt(gstate->colour);
    const ColourSpaceRecord* s = colourSpaceAt(rec->space);
    EXPECT_EQ(s->d.family, kSpaceDeviceCMYK);
    EXPECT_EQ(s->tintTransform, 1);
    EXPECT_FLOAT_EQ(rec->components[0], 1.0f);
    EXPECT_FLOAT_EQ(rec->components[1], 0.0f);
    EXPECT_FLOAT_EQ(rec->components[2], 0.0f);
    EXPECT_FLOAT_EQ(rec->components[3], 1.0f);
    // t is defined by the transform itself, so reading it back shows the tint that was passed in.
    // The check through rec that follows relies on setcolor changing an unshared record in place.
    EXPECT_EQ(run("0.25 setcolor t currentcolor"), ok("0.25 0.25"));
    EXPECT_FLOAT_EQ(rec->components[0], 0.25f);
    // The tint is clamped to 1 before the transform sees it.
    EXPECT_EQ(run("1.5 setcolor t"), ok("1.0"));
    // The last row succeeds: a string may name the ink, and currentcolor answers the tint 0, not
    // the 0.5 of the transform.
    const Case errors[] = {
        {"[/Separation 5 /DeviceGray {}] setcolorspace", nullptr, "typecheck"},
        {"[/Separation /Ink 5 {}] setcolorspace", nullptr, "typecheck"},
        {"[/Separation /Ink /DeviceGray [1]] setcolorspace", nullptr, "typecheck"},
        {"[/Separation /Ink /DeviceGray] setcolorspace", nullptr, "rangecheck"},
        {"[/Separation /Ink [/Indexed /DeviceGray 0 <00>] {}] setcolorspace", nullptr, "undefined"},
        {"[/Separation (Ink) /DeviceGray { pop 0.5 }] setcolorspace 0 setcolor currentcolor", "0.0", nullptr},
    };
    expectCases(errors);
}

TEST_F(ColourSpaceTest, PatternSpaces)
{
    // PaintType 2 makes a pattern without colours of its own, so setcolor needs the components of
    // an underlying space in front of it.
    const char* pattern = "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 1 1] /XStep 1 /YStep 1 "
                          "/PaintProc { pop } >> matrix makepattern /p exch def ";
    const Case cases[] = {
        // The pattern is null until setcolor gives one.
        {"[/Pattern /DeviceRGB] setcolorspace currentcolor", "null", nullptr},
        {"[/Pattern /DeviceRGB] setcolorspace null setcolor currentcolor", "null", nullptr},
        {"[/Pattern] setcolorspace 5 setcolor", nullptr, "typecheck"},
        {"[/Pattern] setcolorspace << >> setcolor", nullptr, "typecheck"},
    };
    expectCases(cases);
    run("initgraphics");
    GraphicsRun made = run((std::string(pattern) + "[/Pattern /DeviceRGB] setcolorspace 0.1 0.2 0.3 p setcolor "
                                                   "currentcolor p eq")
                               .c_str());
    EXPECT_EQ(made, ok("0.1 0.2 0.3 true"));
    run("initgraphics");
    // Over an Indexed space a single index goes before the pattern, and currentcolor answers that
    // index, not the looked-up gray.
    EXPECT_EQ(run((std::string(pattern) + "[/Pattern [/Indexed /DeviceGray 3 <00 40 80 FF>]] setcolorspace "
                                          "2 p setcolor currentcolor p eq")
                      .c_str()),
              ok("2 true"));
    run("initgraphics");
    EXPECT_EQ(run((std::string(pattern) + "[/Pattern] setcolorspace p setcolor").c_str()).error, "rangecheck");
    // A pattern space without an underlying space computes no device value.
    run("initgraphics 0.5 setgray");
    ColourRecord* before = colourRecordAt(gstate->colour);
    std::uint8_t value[4];
    // The four bytes are copied out because setcolorspace may change the same record in place.
    std::memcpy(value, before->deviceValue, 4);
    run("/Pattern setcolorspace");
    EXPECT_EQ(std::memcmp(colourRecordAt(gstate->colour)->deviceValue, value, 4), 0);
}

TEST_F(ColourSpaceTest, SameCieDictionaryIsReadOnce)
{
    // The colour is moved away from its initial values so that a restart can be told from a
    // setcolorspace that did nothing.
    run("initgraphics /d << /WhitePoint [1 1 1] /RangeABC [0.5 1 0 1 0 1] >> def [/CIEBasedABC d] setcolorspace "
        "0.9 0.9 0.9 setcolor");
    ColourSpaceRecord* s = colourSpaceAt(colourRecordAt(gstate->colour)->space);
    // Changing the dictionary behind the space's back shows whether it is read
    // again: the same dictionary keeps the old ranges, the colour starts over.
    run("d /RangeABC [0 1 0 1 0 1] put [/CIEBasedABC d] setcolorspace");
    // 0.5 is the lower bound of the first range as it was read the first time; the changed
    // dictionary would give 0.
    EXPECT_EQ(run("currentcolor"), ok("0.5 0.0 0.0"));
    EXPECT_FLOAT_EQ(colourSpaceAt(colourRecordAt(gstate->colour)->space)->d.rangeABC[0], 0.5f);
    (void)s;
    // A CIEBasedA array over the same dictionary is built anew.
    EXPECT_EQ(run("[/CIEBasedA d] setcolorspace currentcolor"), ok("0.0"));
}

TEST_F(ColourSpaceTest, ErrorsLeaveTheStateAsItWas)
{
    expectCleanError("[/Indexed /DeviceRGB 1 <FF0000>] setcolorspace", "rangecheck");
    expectCleanError("[/Separation /Ink /DeviceGray 5] setcolorspace", "typecheck");
    expectCleanError("[/CIEBasedABC << >>] setcolorspace", "undefined");
    // The helper has set DeviceRGB, which wants three numbers, so two are one short.
    expectCleanError("1 2 setcolor", "stackunderflow");
    expectCleanError("true setoverprint (x) 0 0 setcolor", "typecheck");
}

TEST_F(ColourSpaceTest, Overprint)
{
    // The operand must be a boolean, not a number, and the setting belongs to the graphics state,
    // so grestore brings back false.
    const Case cases[] = {
        {"currentoverprint true setoverprint currentoverprint false setoverprint currentoverprint",
         "false true false", nullptr},
        {"1 setoverprint", nullptr, "typecheck"},
        {"gsave true setoverprint grestore currentoverprint", "false", nullptr},
    };
    expectCases(cases);
}

TEST_F(ColourSpaceTest, CacheDeviceRefusesSpacesAndColours)
{
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("/DeviceRGB setcolorspace").error, "undefined");
    // With no operand this is still undefined, not stackunderflow, so the flag is looked at before
    // the operands.
    EXPECT_EQ(run("setcolorspace").error, "undefined");
    EXPECT_EQ(run("setcolor").error, "undefined");
    gstate->flags &= ~kGsCacheDevice;
}

} // namespace

namespace {

class ColourEqualTest : public GraphicsTest {
protected:
    // Sets the colour, saves, sets the second and compares the two states'
    // colours.
    static int equalAfter(const char* first, const char* second)
    {
        run("initgraphics");
        std::string ps = std::string(first) + " gsave " + second;
        EXPECT_EQ(run(ps.c_str()).error, "") << ps;
        // gsave leaves the first colour in the state below, so both records are alive at once. The
        // comparison has to come before grestore, which drops the second.
        const GraphicsState* below = arenaAt<GraphicsState>(gstate->below);
        int equal = colourRecordEqual(colourRecordAt(gstate->colour), colourRecordAt(below->colour));
        run("grestore");
        return equal;
    }
};

TEST_F(ColourEqualTest, SpacesCompareByTheirArraysAndValues)
{
    // lookup and tt are named so that two separately built arrays can share the same string or
    // procedure object; load fetches tt without running it. Equality goes by those shared objects:
    // a new array around lookup is equal, while { tt } is another procedure and unequal, although
    // it computes the same.
    const char* defs = "/lookup <00FF> def /ix [/Indexed /DeviceGray 1 lookup] def "
                       "/tt { 0 0 3 -1 roll 0 } def /sep [/Separation /Ink /DeviceCMYK /tt load] def ";
    run(defs);
    struct {
        const char* first;
        const char* second;
        int equal;
    } cases[] = {
        {"ix setcolorspace 1 setcolor", "ix setcolorspace 1 setcolor", 1},
        {"ix setcolorspace 1 setcolor", "ix setcolorspace 0 setcolor", 0},
        {"ix setcolorspace 1 setcolor", "[/Indexed /DeviceGray 1 lookup] setcolorspace 1 setcolor", 1},
        // Another lookup string with the same bytes is another space.
        {"ix setcolorspace 1 setcolor", "[/Indexed /DeviceGray 1 <00FF>] setcolorspace 1 setcolor", 0},
        {"sep setcolorspace 0.5 setcolor", "[/Separation /Ink /DeviceCMYK /tt load] setcolorspace 0.5 setcolor", 1},
        {"sep setcolorspace 0.5 setcolor", "sep setcolorspace 0.4 setcolor", 0},
        {"sep setcolorspace 0.5 setcolor", "[/Separation /Ink /DeviceCMYK { tt }] setcolorspace 0.5 setcolor", 0},
        {"0.5 setgray", "0.5 setgray", 1},
        {"0.5 setgray", "0.25 setgray", 0},
    };
    for (const auto& c : cases) {
        // Both programs of a row must see the same ix, sep, lookup and tt, so the definitions are
        // made before the pair and not between its halves.
        run(defs);
        EXPECT_EQ(equalAfter(c.first, c.second), c.equal) << c.first << " / " << c.second;
    }
}

} // namespace
} // namespace colourSpaceTest
