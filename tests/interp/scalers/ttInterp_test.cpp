// The TrueType instruction interpreter and glyph programs on small
// programs in a font built in memory: what instructions compute, when
// programs run, and programs that break the rules ending with 0x1101
// (every block released, the next glyph loading as usual).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "interp/scalers/ttContext.h"
#include "ttHarness.h"
#include "ttTinyFont.h"

namespace ttInterpTest {
namespace {

using namespace ttTiny;

constexpr Fixed kSquarePixelDiameter = 92682; // no engine compensation
constexpr int kSquare = 3;                    // the glyph that carries the program under test

// Code: NPUSHW of the values.
Bytes push(std::initializer_list<int> values)
{
    Bytes b{0x41, std::uint8_t(values.size())};
    for (int v : values) add16(b, std::uint16_t(v));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A one-contour glyph in the box (0,0) (100,100): its points as x and y
// steps from the one before, all on the curve, and its instructions.
Bytes simpleGlyph(std::initializer_list<int> dx, std::initializer_list<int> dy, const Bytes& code)
{
    Bytes g;
    add16(g, 1);
    for (int v : {0, 0, 100, 100}) add16(g, std::uint32_t(v));
    add16(g, std::uint32_t(dx.size() - 1));
    add16(g, std::uint32_t(code.size()));
    g.insert(g.end(), code.begin(), code.end());
    g.insert(g.end(), dx.size(), 0x01);
    for (int v : dx) add16(g, std::uint16_t(v));
    for (int v : dy) add16(g, std::uint16_t(v));
    return g;
}

// The square (0,0) (100,0) (100,100) (0,100).
Bytes square(const Bytes& code) { return simpleGlyph({0, 100, 0, -100}, {0, 0, 100, 0}, code); }

// The triangle (0,0) (100,0) (50,100).
Bytes triangle(const Bytes& code) { return simpleGlyph({0, 100, -50}, {0, 0, 100}, code); }

// The tiny font with room for programs (8 storage words, 4 functions, 2
// instruction definitions, 4 twilight points, a 32-value stack) and the
// square as glyph 3.
struct ProgramFont : TinyFont {
    explicit ProgramFont(const Bytes& glyphCode, const Bytes& fontProgram = {}, const Bytes& preProgram = {})
    {
        Bytes& m = table("maxp");
        put16(m, 4, 4);    // numGlyphs
        put16(m, 16, 4);   // maxTwilightPoints
        put16(m, 18, 8);   // maxStorage
        put16(m, 20, 4);   // maxFunctionDefs
        put16(m, 22, 2);   // maxInstructionDefs
        put16(m, 24, 32);  // maxStackElements
        put16(m, 26, 512); // maxSizeOfInstructions
        add16(table("hmtx"), 0);
        glyphs.push_back(square(glyphCode));
        if (!fontProgram.empty()) table("fpgm") = fontProgram;
        if (!preProgram.empty()) table("prep") = preProgram;
    }
};

struct Hinted {
    TtHarness h;
    std::uint32_t opened, transformed;

    explicit Hinted(ProgramFont f, int ppem = 1024)
    {
        opened = h.open(f.build());
        h.request.transform.pixelDiameter = kSquarePixelDiameter;
        transformed = opened ? opened : h.scale(Fixed(ppem) << 16);
    }
    TtContext& context() { return *static_cast<TtContext*>(h.request.areas[0]); }
    std::int32_t storage(int i)
    {
        return reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(h.request.areas[4]) +
                                               context().storageOffset)[i];
    }
    // Glyph point i relative to the origin phantom, in 26.6.
    std::int32_t x(int i) { return h.answer.x[i] - h.answer.x[h.points()]; }
    std::int32_t y(int i) { return h.answer.y[i] - h.answer.y[h.points()]; }
};

enum Op : std::uint8_t {
    SPVTL = 0x06, SPVFS = 0x0A, SFVFS = 0x0B, GPV = 0x0C, SZP0 = 0x13, SLOOP = 0x17, RTG = 0x18, JMPR = 0x1C,
    POP = 0x21, CINDEX = 0x25, LOOPCALL = 0x2A, MINDEX = 0x26, CALL = 0x2B, FDEF = 0x2C, ENDF = 0x2D, MDAP = 0x2E, SHPIX = 0x38,
    MSIRP = 0x3A, WS = 0x42, RCVT = 0x45, MD_CURRENT = 0x49, MD_FONT_UNITS = 0x4A, ODD = 0x56, EVEN = 0x57,
    DELTAP1 = 0x5D, DIV = 0x62, MUL = 0x63, ROUND = 0x68, ROFF = 0x7A, SCANCTRL = 0x85, IDEF = 0x89, ROLL = 0x8A,
    SCANTYPE = 0x8D, INSTCTRL = 0x8E, IUP_Y = 0x30, IUP_X = 0x31, SVTCA_Y = 0x00, ROUND_BLACK = 0x69,
    ROUND_WHITE = 0x6A, NROUND_BLACK = 0x6D, SZP2 = 0x15, GC_CURRENT = 0x46, MIAP = 0x3E
};

TEST(TrueTypeInterpreter, InstructionsComputeWhatTheyShould)
{
    struct Case {
        const char* what;
        Bytes code; // leaves storage[index] = value
        int index;
        std::int32_t value;
    };
    const Case cases[] = {
        {"DIV by 0, dividend not negative", push({0, 5, 0}) + Bytes{DIV, WS}, 0, 0x7FFFFFFF},
        {"DIV by 0, negative dividend", push({0, -5, 0}) + Bytes{DIV, WS}, 0, std::int32_t(0x80000000)},
        {"DIV truncates toward 0", push({0, -100, 192}) + Bytes{DIV, WS}, 0, -33},
        {"MUL rounds 26.6", push({0, 96, 96}) + Bytes{MUL, WS}, 0, 144},
        {"MUL of large values on magnitudes", push({0, -30000, 30000}) + Bytes{MUL, WS}, 0, -14062500},
        {"ODD rounds to grid under ROFF", Bytes{ROFF} + push({0, 96}) + Bytes{ODD, WS}, 0, 0},
        {"EVEN rounds to grid under ROFF", Bytes{ROFF} + push({0, 96}) + Bytes{EVEN, WS}, 0, 1},
        {"MINDEX 0 leaves its 0", push({0, 7, 0}) + Bytes{MINDEX, POP, WS}, 0, 7},
        {"MINDEX 2 brings the second value up", push({1, 5, 0, 2}) + Bytes{MINDEX, WS}, 0, 5},
        {"CINDEX copies the k-th value", push({0, 7, 5, 2}) + Bytes{CINDEX, WS}, 5, 7},
        {"ROLL brings the third value up", push({0, 1, 2, 3}) + Bytes{ROLL, WS}, 3, 1},
        {"SPVFS keeps a vector that is not unit length", push({0x1000, 0x1000}) + Bytes{SPVFS} + push({0}) +
                                                               Bytes{GPV, POP, WS},
         0, 0x1000},
        {"SPVTL normalises", push({2, 0}) + Bytes{SPVTL} + push({0}) + Bytes{GPV, POP, WS}, 0, 11585},
        {"MD[0x49] measures current positions", push({1, 64}) + Bytes{SHPIX} + push({0, 1, 0}) + Bytes{MD_CURRENT, WS},
         0, 6464},
        {"MD[0x4A] measures font units, scaled", push({1, 64}) + Bytes{SHPIX} + push({0, 1, 0}) +
                                                      Bytes{MD_FONT_UNITS, WS},
         0, 6400},
        {"a value missing from the stack reads as 0", push({5}) + Bytes{WS}, 0, 5},
        {"ROUND after ROFF in the same program", Bytes{ROFF} + push({0, 40}) + Bytes{ROUND, WS}, 0, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hinted t{ProgramFont(c.code)};
        ASSERT_EQ(t.transformed, 0u);
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        EXPECT_EQ(t.storage(c.index), c.value);
        EXPECT_EQ(t.h.outstanding, 0);
    }
}

TEST(TrueTypeInterpreter, PointInstructionsMoveWhatTheyShould)
{
    // SLOOP 3 and SHPIX move three points, and the loop count is back to
    // one for the next SHPIX (which would otherwise run out of values).
    {
        Hinted t{ProgramFont(push({3}) + Bytes{SLOOP} + push({0, 1, 2, 64}) + Bytes{SHPIX} + push({3, 64}) +
                             Bytes{SHPIX})};
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        const int x[4] = {0, 100, 100, 0};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(t.x(i), x[i] * 64 + 64) << i;
    }
    // A projection-freedom product below 1024/16384 counts as 1.0: the move
    // is the freedom vector times the distance, not distance / product.
    {
        Hinted t{ProgramFont(push({0x4000, 0}) + Bytes{SPVFS} + push({0x200, 0x3FF8}) + Bytes{SFVFS} +
                             push({1, 7040}) + Bytes{MSIRP})};
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        EXPECT_EQ(t.x(1), 6400 + 20);
        EXPECT_EQ(t.y(1), 640);
    }
}

TEST(TrueTypeInterpreter, DeltaExceptionsApplyAtTheirSizeInOrder)
{
    // Pairs (argument, point), the deepest first; at 9 ppem, argument 15
    // moves a point by +1 pixel, argument 31 belongs to 10 ppem.  Pairs are
    // taken as sorted by size: a larger size ends the scan.
    struct Case {
        const char* what;
        Bytes code;
        int moved;
    };
    const Case cases[] = {
        {"size 9 then 10", push({15, 0, 31, 0, 2}) + Bytes{DELTAP1}, 64},
        {"size 10 then 9", push({31, 0, 15, 0, 2}) + Bytes{DELTAP1}, 0},
        {"size 9 twice", push({15, 0, 8, 0, 2}) + Bytes{DELTAP1}, 64 + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hinted plain{ProgramFont({}), 9}, t{ProgramFont(c.code), 9};
        ASSERT_EQ(plain.h.outline(kSquare, true), 0u);
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        EXPECT_EQ(t.x(0) - plain.x(0), c.moved);
    }
}

TEST(TrueTypeInterpreter, ScanControlAndScanType)
{
    Hinted t{ProgramFont(push({0x1FF}) + Bytes{SCANCTRL} + push({1}) + Bytes{SCANTYPE} + push({3}) + Bytes{SCANTYPE})};
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.context().scanControl, 0x101FFu); // SCANTYPE 3 changed nothing
}

TEST(TrueTypeInterpreter, ProgramsThatBreakTheRulesEndWithTheUndefinedInstructionCode)
{
    const Bytes selfCalling = push({0}) + Bytes{FDEF} + push({0}) + Bytes{CALL, ENDF};
    // Function 0 calls the empty function 1 32767 times.
    const Bytes nestedLoops =
        push({1}) + Bytes{FDEF, ENDF} + push({0}) + Bytes{FDEF} + push({32767, 1}) + Bytes{LOOPCALL, ENDF};
    struct Case {
        const char* what;
        Bytes glyph, fontProgram;
    };
    const Case cases[] = {
        {"loops the budget cannot pay for", push({32767, 0}) + Bytes{LOOPCALL}, nestedLoops},
        {"stack overflow", Bytes{0x40, 33} + Bytes(33, 1), {}},
        {"point beyond the glyph", push({99}) + Bytes{MDAP}, {}},
        {"zone 2", push({2}) + Bytes{SZP0}, {}},
        {"storage beyond its words", push({8, 1}) + Bytes{WS}, {}},
        {"CVT entry of a font without one", push({0}) + Bytes{RCVT}, {}},
        {"function never defined", push({1}) + Bytes{CALL}, {}},
        {"function number beyond the definitions", push({4}) + Bytes{CALL}, {}},
        {"jump past the program", push({100}) + Bytes{JMPR}, {}},
        {"jump before the program", push({-100}) + Bytes{JMPR}, {}},
        {"a program that loops forever", Bytes{0xB8, 0xFF, 0xFD, JMPR}, {}},
        {"a function that calls itself", push({0}) + Bytes{CALL}, selfCalling},
        {"ENDF executed", Bytes{ENDF}, {}},
        {"an opcode nobody defined", Bytes{0x91}, {}},
        {"a definition in a glyph program", push({0}) + Bytes{FDEF, ENDF}, {}},
        {"push data running past the end", Bytes{0x40, 5, 1}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hinted t{ProgramFont(c.glyph, c.fontProgram)};
        ASSERT_EQ(t.transformed, 0u);
        EXPECT_EQ(t.h.outline(kSquare, true), std::uint32_t(kTtUndefinedInstruction));
        EXPECT_EQ(t.h.outstanding, 0);
        // The next glyph loads hinted as usual.
        ASSERT_EQ(t.h.outline(1, true), 0u);
        EXPECT_EQ(t.h.points(), 3);
        EXPECT_EQ(t.h.outstanding, 0);
    }
}

TEST(TrueTypeInterpreter, DefinitionsOfTheFontProgramServeGlyphPrograms)
{
    // Function 1 stores 42; instruction 0x91 stores 7.
    const Bytes fontProgram = push({1}) + Bytes{FDEF} + push({0, 42}) + Bytes{WS, ENDF} + push({0x91}) +
                              Bytes{IDEF} + push({1, 7}) + Bytes{WS, ENDF};
    Hinted t{ProgramFont(push({1}) + Bytes{CALL, 0x91}, fontProgram)};
    ASSERT_EQ(t.transformed, 0u);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.storage(0), 42);
    EXPECT_EQ(t.storage(1), 7);
}

TEST(TrueTypeGlyphPrograms, ThePreProgramSetsEveryGlyphsStartingState)
{
    // The glyph rounds 40 into storage 0 and moves point 0 one pixel right.
    const Bytes glyph = push({0, 40}) + Bytes{ROUND, WS} + push({0, 64}) + Bytes{SHPIX};
    struct Case {
        const char* what;
        Bytes preProgram;
        std::int32_t rounded;
        bool instructed;
    };
    const Case cases[] = {
        {"no pre-program", {}, 64, true},
        {"ROFF becomes the default", Bytes{ROFF}, 40, true},
        {"instruct control bit 1 keeps the defaults", Bytes{ROFF} + push({2, 2}) + Bytes{INSTCTRL}, 64, true},
        {"instruct control bit 0 skips glyph programs", push({1, 1}) + Bytes{INSTCTRL}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Hinted t{ProgramFont(glyph, {}, c.preProgram)};
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        EXPECT_EQ(t.storage(0), c.rounded);
        EXPECT_EQ(t.x(0), c.instructed ? 64 : 0);
        EXPECT_EQ(t.h.outstanding, 0);
    }
    // INSTCTRL works only in the pre-program.
    Hinted t{ProgramFont(push({1, 1}) + Bytes{INSTCTRL} + glyph)};
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.x(0), 64);
}

TEST(TrueTypeGlyphPrograms, GlyphProgramsRunFromTwoPixelsAnEm)
{
    for (int ppem : {1, 2}) {
        Hinted t{ProgramFont(push({0, 42}) + Bytes{WS}), ppem};
        ASSERT_EQ(t.h.outline(kSquare, true), 0u);
        EXPECT_EQ(t.storage(0), ppem < 2 ? 0 : 42) << ppem;
    }
}

TEST(TrueTypeGlyphPrograms, AFailingFontProgramLeavesGlyphsLoadable)
{
    Hinted t{ProgramFont({}, Bytes{0xB8, 0xFF, 0xFD, JMPR})}; // loops forever
    ASSERT_EQ(t.transformed, 0u);
    EXPECT_EQ(t.h.outstanding, 0);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.h.points(), 4);
}

TEST(TrueTypeGlyphPrograms, CompositeInstructionsSeeTheWholeAssembledGlyph)
{
    // Two triangles, the second 200 units right; the composite's own
    // instructions move point 4 (the second triangle's second point), the
    // triangle's own instructions its first point.
    ProgramFont f({});
    f.glyphs[1] = triangle(push({0, 32}) + Bytes{SHPIX});
    Bytes composite = TinyFont::composite({{1, 0x0023, 0}, {1, 0x0103, 200}});
    const Bytes code = push({4, 64}) + Bytes{SHPIX};
    add16(composite, std::uint32_t(code.size()));
    composite.insert(composite.end(), code.begin(), code.end());
    f.glyphs[2] = composite;
    Hinted t{f};
    ASSERT_EQ(t.h.outline(2, true), 0u);
    ASSERT_EQ(t.h.points(), 6);
    const int x[6] = {0, 100, 50, 200, 300, 250};
    const int moved[6] = {32, 0, 0, 32, 64, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.x(i), x[i] * 64 + moved[i]) << i;
    // Unhinted, no program runs.
    ASSERT_EQ(t.h.outline(2, false), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t.x(i), x[i] * 64) << i;
}

struct Part {
    int glyph;
    std::uint16_t flags; // arguments are words; more components and the scale flag are added
    int a1, a2;
    int scale = 0; // 2.14, 0 for none
};

Bytes compositeOf(const std::vector<Part>& parts)
{
    Bytes b;
    add16(b, 0xFFFF);
    for (int v : {0, 0, 300, 100}) add16(b, std::uint32_t(v));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        add16(b, p.flags | 0x0001u | (i + 1 < parts.size() ? 0x0020u : 0) | (p.scale ? 0x0008u : 0));
        add16(b, std::uint32_t(p.glyph));
        add16(b, std::uint16_t(p.a1));
        add16(b, std::uint16_t(p.a2));
        if (p.scale) add16(b, std::uint16_t(p.scale));
    }
    return b;
}

TEST(TrueTypeGlyphPrograms, CompositesPlaceTheirComponents)
{
    // Glyph 1 the triangle (advance 600), glyph 3 the square (advance 800);
    // the second component's first point is point 3.
    struct Case {
        const char* what;
        std::vector<Part> parts;
        int ppem;
        int point;
        std::int32_t x, y;       // of `point`, 26.6 from the origin
        std::int32_t advance;    // 26.6
    };
    const Case cases[] = {
        {"x-y offset", {{1, 0x0002, 0, 0}, {3, 0x0002, 200, 10}}, 1024, 4, 300 * 64, 10 * 64, 600 * 64},
        {"offset rounded to the grid", {{1, 0x0002, 0, 0}, {3, 0x0006, 200, 0}}, 16, 3, 192, 0, 576},
        {"offset not rounded", {{1, 0x0002, 0, 0}, {3, 0x0002, 200, 0}}, 16, 3, 200, 0, 576},
        {"point matching", {{1, 0x0002, 0, 0}, {3, 0x0000, 2, 0}}, 1024, 3, 50 * 64, 100 * 64, 600 * 64},
        {"metrics of the second component", {{1, 0x0002, 0, 0}, {3, 0x0202, 0, 0}}, 1024, 3, 0, 0, 800 * 64},
        {"half scale", {{1, 0x0002, 0, 0}, {3, 0x0002, 200, 0, 0x2000}}, 1024, 5, 250 * 64, 50 * 64, 600 * 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFont f({});
        Bytes& hmtx = f.table("hmtx");
        hmtx.clear();
        for (int advance : {600, 600, 600, 800}) add16(hmtx, std::uint32_t(advance)), add16(hmtx, 0);
        put16(f.table("hhea"), 34, 4);
        f.glyphs[2] = compositeOf(c.parts);
        Hinted t{f, c.ppem};
        ASSERT_EQ(t.h.outline(2, true), 0u);
        ASSERT_EQ(t.h.points(), 7);
        ASSERT_EQ(t.h.answer.contours, 2);
        EXPECT_EQ(t.h.answer.starts[1], 3);
        EXPECT_EQ(t.h.answer.ends[1], 6);
        EXPECT_EQ(t.x(c.point), c.x);
        EXPECT_EQ(t.y(c.point), c.y);
        EXPECT_EQ(t.h.answer.x[8] - t.h.answer.x[7], c.advance);
    }
}

TEST(TrueTypeGlyphPrograms, ACvtTooLongForTheFontAreaIsRefused)
{
    // The scaled CVT takes 4 bytes an entry: a `cvt ` of 2^31 bytes and
    // more would wrap the font area's layout, leaving CVT indices that the
    // instructions accept beyond the area.
    for (std::uint32_t length : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
        ProgramFont f({});
        f.table("cvt ") = Bytes{0, 100, 0, 50};
        Bytes font = f.build();
        for (std::uint32_t r = 12; r + 16 <= 12 + 16 * f.tables.size(); r += 16)
            if (std::string(font.begin() + r, font.begin() + r + 4) == "cvt ") put32(font, r + 12, length);
        TtHarness h;
        EXPECT_EQ(h.open(font), std::uint32_t(kTtBadData)) << length;
        EXPECT_EQ(h.outstanding, 0);
    }
}

TEST(TrueTypeInterpreter, IupInterpolatesAndShiftsUntouchedPoints)
{
    // The triangle's base points are touched in x, point 1 moved a pixel
    // right: point 2 (half way in font units) keeps its proportion.  In y
    // only point 0 is touched and moved: the others shift with it.
    ProgramFont f({});
    f.glyphs[1] = triangle(push({0}) + Bytes{MDAP} + push({1, 64}) + Bytes{SHPIX, IUP_X, SVTCA_Y} + push({0, 64}) +
                           Bytes{SHPIX, IUP_Y});
    Hinted t{f};
    ASSERT_EQ(t.h.outline(1, true), 0u);
    EXPECT_EQ(t.x(0), 0);
    EXPECT_EQ(t.x(1), 6400 + 64);
    EXPECT_EQ(t.x(2), (50 * 6464 + 50) / 100);
    EXPECT_EQ(t.y(0), 64);
    EXPECT_EQ(t.y(1), 64);
    EXPECT_EQ(t.y(2), 6400 + 64);
}

TEST(TrueTypeGlyphPrograms, EngineCompensationFollowsThePixelDiameter)
{
    // Compensation (93194 - pixel diameter) >> 10: 27/64 for a one-pixel
    // diameter, added to black distances and taken from white ones.
    const Bytes glyph = push({0, 40}) + Bytes{ROUND} + push({1, 40}) + Bytes{ROUND_BLACK} + push({2, 40}) +
                        Bytes{ROUND_WHITE} + push({3, 40}) + Bytes{NROUND_BLACK, WS, WS, WS, WS};
    Hinted t{ProgramFont(glyph)};
    t.h.request.transform.pixelDiameter = kFixedOne;
    ASSERT_EQ(t.h.scale(1024 << 16), 0u);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.storage(0), 64);      // (40 + 32) & ~63
    EXPECT_EQ(t.storage(1), 64);      // (40 + 27 + 32) & ~63
    EXPECT_EQ(t.storage(2), 0);       // (40 - 27 + 32) & ~63
    EXPECT_EQ(t.storage(3), 40 + 27); // no rounding, compensated
}

TEST(TrueTypeGlyphPrograms, TheTwilightZoneKeepsWhatThePreProgramPutThere)
{
    // The pre-program anchors twilight point 1 at CVT 0 (80 units) along x;
    // a glyph program reads it back.
    ProgramFont f(push({0}) + Bytes{SZP2} + push({0, 1}) + Bytes{GC_CURRENT, WS},
                  {}, push({0}) + Bytes{SZP0} + push({1, 0}) + Bytes{MIAP});
    f.table("cvt ") = Bytes{0, 80};
    Hinted t{f};
    ASSERT_EQ(t.transformed, 0u);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.storage(0), 80 * 64);
    ASSERT_EQ(t.h.outline(kSquare, true), 0u);
    EXPECT_EQ(t.storage(0), 80 * 64);
}

} // namespace
} // namespace ttInterpTest
