// User paths: reading (structure, box, encoded operator strings), the
// segments delivered to painting clients, the fixed-point walk, and the
// user-path operators painting what the ordinary path operators paint.
#include <cmath>
#include <string>
#include <vector>

#include "graphicsFixture.h"
#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/graphics/userPath.h"
#include "interp/graphics/userPathOps.h"
#include "rasterDevice.h"

namespace userPathTest {
namespace {

using rasterdevice::H;
using rasterdevice::W;

// Paths with ucache make regions, so every fixture starts the region pools afresh.
class UserPathReadTest : public RasterDeviceTest {};

// What uappend reads, as the current path (identity CTM, so device and
// user coordinates agree), or the error it raises.
TEST_F(UserPathReadTest, ReadsStructureBoxAndOperators)
{
    // A null stack marks a row that expects the named error. Faults of structure or operand type
    // give typecheck; an inverted box, or a point too far outside the box, gives rangecheck. In
    // the last row only the curve's end point, x = 11.5, is out of range, so end points must be
    // tested as well as control points.
    const Case cases[] = {
        // An empty path is valid and appends nothing.
        {"[1 0 0 1 0 0] setmatrix {0 0 10 10 setbbox} uappend currentpoint", nullptr, "nocurrentpoint"},
        {"{ucache 0 0 1 1 setbbox} uappend", "", ""},
        // Structure.
        {"{ucache} uappend", nullptr, "typecheck"},
        {"[0 0 10 10] uappend", nullptr, "typecheck"},
        {"[(data) ()] uappend", nullptr, "typecheck"},
        {"[] uappend", nullptr, "typecheck"},
        {"{0 0 10 /x setbbox} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 moveto} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 1 lineto} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 1 1 lineto} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 1 moveto 1 2 3 4 5 6 7 curveto} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 1 moveto 0 0 10 10 setbbox} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 lineto 3} uappend", nullptr, "typecheck"},
        {"{0 0 10 10 setbbox 1 (x) moveto} uappend", nullptr, "typecheck"},
        {"5 uappend", nullptr, "typecheck"},
        {"uappend", nullptr, "stackunderflow"},
        // The box.
        {"{10 0 0 10 setbbox} uappend", nullptr, "rangecheck"},
        {"{0 0 10 10 setbbox 5 5 moveto 20 20 lineto} uappend", nullptr, "rangecheck"},
        {"{0 0 10 10 setbbox 12 5 moveto} uappend", nullptr, "rangecheck"},
        {"{0 0 10 10 setbbox 5 5 moveto 1 1 2 2 11.5 3 curveto} uappend", nullptr, "rangecheck"},
    };
    expectCases(cases);
}

TEST_F(UserPathReadTest, AppendsSegmentsInDeviceSpace)
{
    struct Row {
        const char* program;
        const char* path;
    };
    // Each program must leave just the user path on the stack, as uappend is added after it. The
    // packing row therefore switches packing off again once its path has been scanned. The first
    // row draws to 10.5 with a box ending at 10: the box is widened by one device unit, so points
    // up to 11 pass.
    const Row rows[] = {
        {"{0 0 10 10 setbbox 5 5 moveto 10.5 10.5 lineto}", "-mark- (m) 5.0 5.0 (l) 10.5 10.5"},
        {"{0 0 10 10 setbbox 1 1 moveto 2 0 rlineto 0 2 rlineto closepath}", "-mark- (m) 1.0 1.0 (l) 3.0 1.0 (l) 3.0 3.0 (h)"},
        {"{ucache 0 0 10 10 setbbox 1 1 moveto 1 2 3 4 5 6 curveto}", "-mark- (m) 1.0 1.0 (c) 1.0 2.0 3.0 4.0 5.0 6.0"},
        {"{0 0 10 10 setbbox 1 1 moveto 1 1 1 1 2 2 rcurveto}", "-mark- (m) 1.0 1.0 (c) 2.0 2.0 2.0 2.0 3.0 3.0"},
        // Operators bound into the array count as their names.
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 lineto} bind", "-mark- (m) 1.0 1.0 (l) 2.0 2.0"},
        {"[0 0 10 10 /setbbox cvx 1 1 /moveto cvx 2 2 /lineto load]", "-mark- (m) 1.0 1.0 (l) 2.0 2.0"},
        // Packed arrays read the same.
        {"true setpacking {0 0 10 10 setbbox 1 1 moveto 2 0 rlineto} false setpacking", "-mark- (m) 1.0 1.0 (l) 3.0 1.0"},
        // Encoded: operand data and an operator string.
        {"[[0 0 10 10 1 1 2 2] <000103>]", "-mark- (m) 1.0 1.0 (l) 2.0 2.0"},
        {"[[0 0 10 10 1 1 2 2] <0B000103>]", "-mark- (m) 1.0 1.0 (l) 2.0 2.0"},
        // Byte 35 repeats the next operator three times; closepath closes once.
        {"[[0 0 10 10 1 1 2 1 2 2 1 2] <00012303>]", "-mark- (m) 1.0 1.0 (l) 2.0 1.0 (l) 2.0 2.0 (l) 1.0 2.0"},
        {"[[0 0 10 10 1 1 2 2] <0001032A0A>]", "-mark- (m) 1.0 1.0 (l) 2.0 2.0 (h)"},
    };
    for (const Row& r : rows) {
        std::string program = std::string("[1 0 0 1 0 0] setmatrix ") + r.program + " uappend";
        EXPECT_EQ(pathOf(program.c_str()), r.path) << r.program;
    }
}

TEST_F(UserPathReadTest, RejectsMalformedOperatorStringsBeforeAnySegment)
{
    // Each row breaks one rule of the encoded form. The operator string and the operand count have
    // to be checked as a whole before anything is appended; appending while checking would leave
    // the segments that precede the fault in the current path.
    const char* programs[] = {
        "[[0 0 10 10 1 1] <000103>]",         // more numbers used than given
        "[[0 0 10 10 1 1 2 2 3 3] <000103>]", // fewer
        "[[0 0 10 10 1 1 2 2] <00010C>]",     // byte 12 is no operator
        "[[0 0 10 10 1 1 2 2] <00010320>]",   // nor is 32
        "[[0 0 10 10 1 1 2 2] <00010321>]",   // a repeat count with nothing after it
        "[[0 0 10 10 1 1 2 2] <00012121>]",   // repeat counts do not nest
        "[[0 0 10 10 1 1 2 2] <010003>]",     // the box comes first
        "[[0 0 10] <00>]",                    // fewer than four numbers
    };
    for (const char* p : programs) {
        // The moveto gives the current path known contents, so that both a lost path and a partly
        // appended one would show.
        std::string program = std::string("[1 0 0 1 0 0] setmatrix 3 3 moveto ") + p + " uappend";
        EXPECT_EQ(run(("initgraphics " + program).c_str()).error, "typecheck") << p;
        // Only the moveto made before the user path is left.
        EXPECT_EQ(pathOf((program + " } stopped pop clear").insert(0, "{").c_str()), "-mark- (m) 3.0 3.0") << p;
    }
}

// A leading relative operator starts from the current point of the
// current path, as painting does, and from the user origin without one.
TEST_F(UserPathReadTest, LeadingRelativeMoveHasADefinedBase)
{
    // The base is 4 4, so 1 1 rmoveto lands on 5 5 and 1 0 rlineto ends at 6 5. The second program
    // has no current point and counts from 0 0.
    EXPECT_EQ(pathOf("[1 0 0 1 0 0] setmatrix 4 4 moveto {0 0 10 10 setbbox 1 1 rmoveto 1 0 rlineto} uappend"),
                     "-mark- (m) 5.0 5.0 (l) 6.0 5.0");
    EXPECT_EQ(pathOf("[1 0 0 1 0 0] setmatrix {0 0 10 10 setbbox 1 1 rmoveto 1 0 rlineto} uappend"),
                     "-mark- (m) 1.0 1.0 (l) 2.0 1.0");
}

// ---- Segments delivered to a painting client ----------------------------------------------------

struct Recorder {
    // The callbacks append one letter per event, with coordinates for moves and lines, so a whole
    // walk can be compared as a string.
    std::string text;
};

// Coordinates arrive as 32-bit words that hold the bits of a float, hence bit_cast and not a
// numeric conversion. The int cast drops fractions, so paths used with this recorder should have
// whole coordinates.
void recMove(std::uint32_t x, std::uint32_t y, void* c)
{
    static_cast<Recorder*>(c)->text += "m " + std::to_string(int(std::bit_cast<float>(x))) + " " +
                                       std::to_string(int(std::bit_cast<float>(y))) + " ";
}
void recLine(std::uint32_t x, std::uint32_t y, void* c)
{
    static_cast<Recorder*>(c)->text += "l " + std::to_string(int(std::bit_cast<float>(x))) + " " +
                                       std::to_string(int(std::bit_cast<float>(y))) + " ";
}
void recClose(void* c) { static_cast<Recorder*>(c)->text += "h "; }
// Reports a subpath that has segments but was left open. A closed subpath gets h instead, and a
// trailing move with nothing after it gets neither.
void recEnd(void* c) { static_cast<Recorder*>(c)->text += "e "; }

// The reader has to go through its stages in order: userPathPop takes the operand,
// userPathInterpret reads it under the current matrix, userPathWalkSetup binds the callbacks, and
// a walk delivers the segments. The fixed walk also needs fixedWalkPrepare to have returned 1.
class UserPathWalkTest : public RasterDeviceTest {
protected:
    // Reads the user path the program leaves on the stack.
    static void pop(const char* program, UserPathReader* r)
    {
        // A failed ASSERT returns from this helper only, not from the calling test, and leaves the
        // reader unfilled. ASSERT also requires a void function, which is why the reader is an out
        // parameter.
        ASSERT_EQ(run(program).error, "");
        userPathPop(r);
    }

    static std::string walk(const char* program, int dropTrailingMove)
    {
        // The matrix must be set before userPathInterpret, which takes it into the reader; with
        // the identity the recorded numbers equal those in the program.
        run("initgraphics newpath [1 0 0 1 0 0] setmatrix");
        UserPathReader r;
        pop(program, &r);
        userPathInterpret(&r);
        Recorder rec;
        userPathWalkSetup(&r, recMove, recLine, recClose, recEnd, nullptr, &rec, dropTrailingMove, 1.0f, 0, 0,
                          nullptr);
        userPathWalk(&r);
        return rec.text;
    }
};

TEST_F(UserPathWalkTest, DeliversSegmentsThroughTheStateMachine)
{
    struct Row {
        const char* path;
        int drop;
        const char* delivered;
    };
    // A moveto is held back until a segment or closepath needs it, so of two in a row only the
    // second is delivered. After closepath the old start is held in the same way, and a following
    // lineto begins a new subpath there: the l 3 3 in the seventh row is preceded by a fresh m 1
    // 1. The drop flag affects only a move still held at the end. A closepath with no start
    // delivers nothing.
    const Row rows[] = {
        {"{0 0 10 10 setbbox}", 0, ""},
        // After a closepath the start is pending again: delivered at the end
        // unless trailing moves are dropped.
        {"{0 0 10 10 setbbox 1 1 moveto closepath}", 0, "m 1 1 h m 1 1 "},
        {"{0 0 10 10 setbbox 1 1 moveto closepath}", 1, "m 1 1 h "},
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 moveto 3 3 lineto}", 0, "m 2 2 l 3 3 e "},
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 lineto 5 5 moveto}", 0, "m 1 1 l 2 2 e m 5 5 "},
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 lineto 5 5 moveto}", 1, "m 1 1 l 2 2 e "},
        {"{0 0 10 10 setbbox 1 1 moveto 2 2 lineto closepath 3 3 lineto}", 0, "m 1 1 l 2 2 h m 1 1 l 3 3 e "},
        {"{0 0 10 10 setbbox closepath}", 0, ""},
        {"[[0 0 10 10 1 1 2 2] <0001032A0A>]", 1, "m 1 1 l 2 2 h "},
    };
    for (const Row& r : rows)
        EXPECT_EQ(walk(r.path, r.drop), r.delivered) << r.path;
}

TEST_F(UserPathWalkTest, PaintingWalkRaisesWithoutAStart)
{
    run("initgraphics newpath");
    UserPathReader r;
    pop("{0 0 10 10 setbbox 1 1 lineto}", &r);
    userPathInterpret(&r);
    Recorder rec;
    // Reading accepts the leading lineto; the missing start is found only by the walk.
    userPathWalkSetup(&r, recMove, recLine, recClose, recEnd, nullptr, &rec, 0, 1.0f, 0, 0, nullptr);
    ErrorFrame frame;
    // protect returns true when the error was raised. The empty text shows that no callback ran
    // before it.
    EXPECT_TRUE(frame.protect([&] { userPathWalk(&r); }));
    EXPECT_EQ(rec.text, "");
}

TEST_F(UserPathWalkTest, RoundsTheTranslationAndClassifiesTheFixedMatrix)
{
    run("initgraphics [1 0 0 1 100.4 200.6] setmatrix");
    UserPathReader r;
    pop("{0 0 10 10 setbbox 1 1 moveto 2 2 lineto}", &r);
    userPathInterpret(&r);
    // The translation is rounded to whole pixels: 100.4 becomes 100 and 200.6 becomes 201.
    EXPECT_EQ(r.matrix.tx, 100.0f);
    EXPECT_EQ(r.matrix.ty, 201.0f);
    // The device box uses the rounded translation and one unit of slack on each side: 100 + 0 - 1
    // = 99 here, and 201 + 10 + 1 = 212 for ymax.
    EXPECT_EQ(r.deviceBox.xmin, 99.0f);
    EXPECT_EQ(r.deviceBox.ymax, 212.0f);
    ASSERT_EQ(fixedWalkPrepare(&r), 1);
    // The kind depends on the four linear coefficients; the translation of 100 201 does not stop
    // the matrix from counting as identity.
    EXPECT_EQ(r.kind, kUpKindIdentity);

    struct KindRow {
        const char* matrix;
        int kind;
    };
    // A unit matrix with y negated has its own kind, apart from scaling. Zero off-diagonal terms
    // make a scale, zero diagonal terms a swap, and the last matrix, with all four terms nonzero,
    // is general.
    const KindRow kinds[] = {
        {"[1 0 0 -1 0 100]", kUpKindFlipY},
        {"[2 0 0 3 0 0]", kUpKindScale},
        {"[0 1 1 0 0 0]", kUpKindSwap},
        {"[1 1 -1 1 0 0]", kUpKindGeneral},
    };
    for (const KindRow& k : kinds) {
        run((std::string("initgraphics ") + k.matrix + " setmatrix").c_str());
        UserPathReader q;
        pop("{0 0 10 10 setbbox 1 1 moveto 2 2 lineto}", &q);
        userPathInterpret(&q);
        EXPECT_EQ(fixedWalkPrepare(&q), 1) << k.matrix;
        EXPECT_EQ(q.kind, k.kind) << k.matrix;
    }

    // A box that saturates 16.16 cannot be walked fixed; packed paths never.
    run("initgraphics [0.001 0 0 0.001 0 0] setmatrix");
    // 16.16 ends just below 32768, so 40000 does not fit. At a scale of 0.001 the box covers only
    // 40 device units, which shows that the limit applies to user coordinates and not just to the
    // transformed ones.
    UserPathReader big;
    pop("{0 0 40000 40000 setbbox 1 1 moveto 2 2 lineto}", &big);
    userPathInterpret(&big);
    EXPECT_EQ(fixedWalkPrepare(&big), 0);
    // Removes the tiny scale, so that packing is what makes the next path unfit for the fixed
    // walk.
    run("initgraphics");
    UserPathReader packed;
    pop("true setpacking {0 0 10 10 setbbox 1 1 moveto 2 2 lineto} false setpacking", &packed);
    userPathInterpret(&packed);
    EXPECT_EQ(fixedWalkPrepare(&packed), 0);
}

// The fixed walk delivers what the float walk delivers, in 16.16, to within
// the rounding of a 16.16 matrix.
TEST_F(UserPathWalkTest, FixedWalkAgreesWithTheFloatWalk)
{
    const char* paths[] = {
        "{0 0 50 50 setbbox 1 1 moveto 20 0 rlineto 0 20 rlineto closepath 30 30 moveto 40 40 lineto}",
        "{0 0 50 50 setbbox 1 1 moveto 10 40 40 40 45 1 curveto closepath}",
        "{0 0 50 50 setbbox 25 25 10 0 270 arc closepath}",
        "{0 0 50 50 setbbox 5 5 moveto 45 5 45 45 10 arct closepath}",
        "[[0 0 50 50 1 1 2 1 2 2 1 2] <00012303>]",
        "[<95200008 0000 0000 0032 0032 0001 0001 0014 0014> <000103>]",
    };
    // These cover the identity, flipped, scaled and general kinds. The translations keep the 0 to
    // 50 box at positive device coordinates: the flip maps y = 50 to 120 - 50 = 70, and the
    // rotation's smallest x is 60 - 0.7 * 50 = 25.
    const char* matrices[] = {"[1 0 0 1 10 20]", "[1 0 0 -1 10 120]", "[1.5 0 0 2 3 4]", "[0.7 0.7 -0.7 0.7 60 5]"};
    for (const char* m : matrices) {
        for (const char* p : paths) {
            // Index 0 collects the float walk and index 1 the fixed walk. Each gets a newly read
            // path, since a walk works on the reader's own state.
            std::vector<std::uint32_t> pts[2];
            for (int fixed = 0; fixed < 2; ++fixed) {
                run((std::string("initgraphics newpath ") + m + " setmatrix").c_str());
                UserPathReader r;
                pop(p, &r);
                userPathInterpret(&r);
                ASSERT_EQ(fixedWalkPrepare(&r), 1) << p;
                // One callback serves moves and lines, so the comparison covers positions and
                // their order but not which of the two was delivered.
                auto point = [](std::uint32_t x, std::uint32_t y, void* c) {
                    auto* v = static_cast<std::vector<std::uint32_t>*>(c);
                    v->push_back(x);
                    v->push_back(y);
                };
                // The marker keeps closes and ends in the sequence: one that is missing or out of
                // place shifts or mismatches the words after it.
                auto close = [](void* c) { static_cast<std::vector<std::uint32_t>*>(c)->push_back(0xC105E); };
                // The 1 after 1.0f, where walk() passes 0, makes the float walk deliver 16.16
                // words as well, so the two lists can be compared directly.
                userPathWalkSetup(&r, point, point, close, close, nullptr, &pts[fixed], 1, 1.0f, 1, 0, nullptr);
                if (fixed)
                    userPathWalkFixed(&r);
                else
                    userPathWalk(&r);
            }
            // This must stop the test on a mismatch, because the loop below indexes both lists by
            // the length of the first.
            ASSERT_EQ(pts[0].size(), pts[1].size()) << m << " " << p;
            // The tolerance of 1024 is 1/64 of a pixel in 16.16. A coefficient such as 0.7 can be
            // off by half a unit, which at coordinate 50 already grows to 25 units, and curves add
            // rounding of their own.
            for (std::size_t i = 0; i < pts[0].size(); ++i)
                EXPECT_NEAR(double(Fixed(pts[0][i])), double(Fixed(pts[1][i])), 1024.0) << m << " " << p << " " << i;
        }
    }
}

// ---- The operators against the ordinary path operators -----------------------------------------

class UserPathPaintTest : public RasterDeviceTest {
protected:
    // Returns a copy of the raster, so the next paint can clear and reuse the fixture's own
    // without disturbing the result.
    rasterdevice::Raster paint(const std::string& program)
    {
        clear();
        GraphicsRun out = run(program.c_str());
        EXPECT_EQ(out.error, "") << program;
        return r;
    }

    // The two programs paint the same pixels.  Two scan converters may
    // decide a pixel the outline crosses differently, so with edges allowed
    // a differing pixel must lie on the painted shape's edge, and few may.
    void expectSame(const std::string& direct, const std::string& user, bool edges = false)
    {
        rasterdevice::Raster a = paint(direct), b = paint(user);
        int painted = 0, differ = 0, inner = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                bool v = a.at(x, y);
                painted += v ? 1 : 0;
                if (v == b.at(x, y))
                    continue;
                differ += 1;
                bool edge = false;
                // A differing pixel counts as an edge when some pixel of the 3 by 3 block around
                // it in the first raster has the other value. On the border this asks at() for
                // coordinates such as -1 and W, which it has to accept.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        edge = edge || a.at(x + dx, y + dy) != v;
                inner += edge ? 0 : 1;
            }
        // Without this, two programs that both paint nothing would pass as equal.
        EXPECT_GT(painted, 0) << direct;
        if (!edges) {
            EXPECT_EQ(differ, 0) << direct << " against " << user;
            return;
        }
        EXPECT_EQ(inner, 0) << direct << " against " << user;
        // At most one differing pixel per fifty painted ones: 3200 painted pixels allow 64.
        EXPECT_LE(differ * 50, painted) << direct << " against " << user;
    }
};

TEST_F(UserPathPaintTest, PaintsWhatTheCurrentPathOperatorsPaint)
{
    struct Row {
        const char* segments; // user coordinates within 0 0 100 100
    };
    // The second shape nests two squares drawn in the same direction. The inner one has winding
    // number 2, so fill covers it while eofill leaves a hole; mixing up the two rules would show.
    const Row rows[] = {
        {"10 10 moveto 90 10 lineto 50 80 lineto closepath"},
        {"10 10 moveto 90 10 lineto 90 90 lineto 10 90 lineto closepath 30 30 moveto 70 30 lineto 70 70 lineto "
         "30 70 lineto closepath"},
        {"10 50 moveto 10 95 95 95 95 50 curveto 95 5 10 5 10 50 curveto closepath"},
        {"50 50 30 0 360 arc closepath 50 50 moveto 50 50 15 0 360 arcn closepath"},
        {"10 10 moveto 80 0 rlineto -40 70 rlineto closepath 20 50 moveto 60 0 rlineto 0 10 rlineto -60 0 "
         "rlineto"},
        {"5 5 moveto 95 5 95 95 20 arct 95 95 lineto 5 95 lineto closepath"},
    };
    // Whole-unit translations only: user paths are read at the rounded one.
    const char* transforms[] = {"", "30 20 translate", "0.5 0.5 scale 40 60 translate",
                                "[0.8 0.6 -0.6 0.8 80 -10] concat"};
    // Translations are judged in device space: 40 60 after a scale of 0.5 moves by 20 30, which is
    // still whole. A fractional one would be rounded for the user path but not for the ordinary
    // path, and the two would no longer line up.
    for (const char* t : transforms) {
        for (const Row& row : rows) {
            std::string setup = std::string("initgraphics [1 0 0 1 0 0] setmatrix ") + t + " 2 setlinewidth ";
            std::string user = std::string("{0 0 100 100 setbbox ") + row.segments + "}";
            std::string ucache = std::string("{ucache 0 0 100 100 setbbox ") + row.segments + "}";
            // Only the fills are allowed edge differences.
            expectSame(setup + "newpath " + row.segments + " fill", setup + user + " ufill", true);
            expectSame(setup + "newpath " + row.segments + " eofill", setup + user + " ueofill", true);
            // Strokes have to match pixel for pixel.
            expectSame(setup + "newpath " + row.segments + " stroke", setup + user + " ustroke");
            // Through the cache: made, then reused.
            for (int i = 0; i < 2; ++i) {
                // The uncached user path is the reference here, so even the edges must agree.
                expectSame(setup + user + " ufill", setup + ucache + " ufill");
                expectSame(setup + user + " ueofill", setup + ucache + " ueofill");
                expectSame(setup + user + " ustroke", setup + ucache + " ustroke");
            }
        }
    }
}

TEST_F(UserPathPaintTest, MatrixOperandAffectsOnlyTheStroke)
{
    const char* path = "{0 0 100 100 setbbox 20 20 moveto 80 20 lineto 80 80 lineto}";
    // The direct program builds its path before the concat, so the points stay put and only the
    // pen is stretched: a line of width 1 becomes 4 wide on the vertical segment and stays 1 high
    // on the horizontal one.
    expectSame("initgraphics [1 0 0 1 0 0] setmatrix newpath 20 20 moveto 80 20 lineto 80 80 lineto "
               "gsave [4 0 0 1 0 0] concat 1 setlinewidth stroke grestore",
               std::string("initgraphics [1 0 0 1 0 0] setmatrix 1 setlinewidth ") + path + " [4 0 0 1 0 0] ustroke");
    // A six-element array holding a name is the user path itself.
    EXPECT_EQ(run("initgraphics {0 0 10 10 setbbox} ustroke count").stack, "0");
}

TEST_F(UserPathPaintTest, PaintsNothingOutsideTheClipAndReadsWithAnEmptyClip)
{
    clear();
    EXPECT_EQ(run("initgraphics [1 0 0 1 0 0] setmatrix {500 500 600 600 setbbox 510 510 moveto 590 510 lineto "
                  "550 590 lineto closepath} ufill")
                  .error,
              "");
    // No marks means that the fill was dropped without any painting reaching the device, not
    // merely that nothing landed inside the raster.
    EXPECT_EQ(r.marks, 0);
    // An empty clip: the user path is popped, its faults are not reported.
    EXPECT_EQ(run("initgraphics newpath 0 0 moveto clip newpath {0 0 10 10 setbbox 1 1 lineto} ufill count").stack,
              "0");
    EXPECT_EQ(r.marks, 0);
}

TEST_F(UserPathPaintTest, PolygonTestFollowsHeightAndSegments)
{
    run("initgraphics [1 0 0 1 0 0] setmatrix");
    UserPathReader r1;
    run("{0 0 10 40000 setbbox 0 0 moveto 10 0 lineto 10 40000 lineto closepath}");
    userPathPop(&r1);
    userPathInterpret(&r1);
    // Three sides over a height of 40000 fail the polygon test.
    EXPECT_EQ(upSourcePolygonTest(&r1, 1), 0);
    // Twenty segments over 50 units.
    std::string segments = "{0 0 100 50 setbbox 0 0 moveto";
    // A zigzag: odd steps go up to y = 50 and even ones back to 0, so i = 1 gives 5 50 and i = 20
    // gives 100 0. Each segment spans the full height, which makes the path dense for its size.
    for (int i = 1; i <= 20; ++i)
        segments += " " + std::to_string(i * 5) + " " + std::to_string(i % 2 ? 50 : 0) + " lineto";
    segments += "}";
    run(segments.c_str());
    UserPathReader r2;
    userPathPop(&r2);
    userPathInterpret(&r2);
    EXPECT_EQ(upSourcePolygonTest(&r2, 1), 1);
}

// ---- uappend, ustrokepath and upath -------------------------------------------------------------

TEST_F(UserPathReadTest, UpathBuildsTheCurrentPathAsAUserPath)
{
    // Lengths count array elements: box and setbbox 5, moveto 3, curveto 7, so 15, and ucache adds
    // one. Each rlineto comes back as a lineto of 3 elements: 21842 of them make 65526 + 8 =
    // 65534, while one more would make 65537, above the 65535 an array can hold. The zero matrix
    // has no inverse, so the points cannot be taken back to user space.
    const Case cases[] = {
        {"newpath 0 0 moveto 1 1 2 2 3 3 curveto false upath length", "15", ""},
        {"newpath 0 0 moveto 1 1 2 2 3 3 curveto true upath length", "16", ""},
        {"newpath 0 0 moveto 1 1 2 2 3 3 curveto true upath 0 get", "ucache", ""},
        {"newpath false upath", nullptr, "nocurrentpoint"},
        {"newpath 0 0 moveto [0 0 0 0 0 0] setmatrix false upath", nullptr, "undefinedresult"},
        {"newpath 0 0 moveto 21842 { 1 0 rlineto } repeat false upath length", "65534", ""},
        {"newpath 0 0 moveto 21843 { 1 0 rlineto } repeat false upath", nullptr, "limitcheck"},
        {"5 upath", nullptr, "typecheck"},
    };
    expectCases(cases);
    // The user path draws the path it came from.
    EXPECT_EQ(pathOf("10 20 translate newpath 1 2 moveto 3 4 lineto 5 6 7 8 9 10 curveto closepath false upath "
                     "newpath uappend"),
              pathOf("10 20 translate newpath 1 2 moveto 3 4 lineto 5 6 7 8 9 10 curveto closepath"));
}

// ustrokepath makes the outline strokepath makes, with or without the
// cache and with a matrix that changes only the stroke; its region paints
// what stroking the path paints.
TEST_F(UserPathPaintTest, UstrokepathMakesTheStrokeOutline)
{
    const char* segments = "10 10 moveto 90 10 lineto 50 80 lineto";
    const char* setups[] = {"3 setlinewidth", "3 setlinewidth 1 setlinejoin [6 3] 0 setdash",
                            "2 setlinewidth 0.5 0.5 scale 40 60 translate"};
    for (const char* setup : setups) {
        std::string base = std::string("[1 0 0 1 0 0] setmatrix ") + setup + " ";
        std::string direct = pathOf((base + "newpath " + segments + " strokepath").c_str());
        // The original matrix waits on the stack below the concat operand. The path is already
        // built when the concat comes, so only the stroke is scaled, and the final setmatrix
        // restores the matrix before the path is read.
        std::string withMatrix =
            pathOf((base + "newpath " + segments + " matrix currentmatrix [1 0 0 2 0 0] concat strokepath setmatrix")
                       .c_str());
        for (const char* head : {"", "ucache "}) {
            std::string user = std::string("{") + head + "0 0 100 100 setbbox " + segments + "}";
            EXPECT_EQ(pathOf((base + user + " ustrokepath").c_str()), direct) << setup << head;
            // Repeated on purpose: with ucache the second run may find what the first one stored,
            // and the outline must not change.
            EXPECT_EQ(pathOf((base + user + " ustrokepath").c_str()), direct) << setup << head;
            EXPECT_EQ(pathOf((base + user + " [1 0 0 2 0 0] ustrokepath").c_str()), withMatrix) << setup << head;
            // Filling the outline and stroking directly may decide edge pixels differently, hence
            // the allowance.
            expectSame("initgraphics " + base + "newpath " + segments + " stroke",
                       "initgraphics " + base + user + " ustrokepath fill", true);
        }
    }
}

} // namespace
} // namespace userPathTest
