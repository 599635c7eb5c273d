// The matrix operators and the CTM through PostScript over the built image.
#include "graphicsFixture.h"

#include "interp/graphics/ctm.h"

namespace ctmTest {
namespace {

class CtmTest : public GraphicsTest {};

// A row is a program, the stack it should leave and the error it should raise, with a null stack
// where an error is expected. The inverse rows undo the last operator's effect first: after 2 4
// scale 10 20 translate, itransform takes 4 8 to 4/2 - 10 = -8 and 8/4 - 20 = -18, while
// idtransform leaves the translation out and gives 2 2. In the overflow rows 1e38 times 10 is past
// the largest single-precision value.
TEST_F(CtmTest, MatrixOperatorsAndTransforms)
{
    const Case cases[] = {
        {"90 rotate matrix currentmatrix", "[0.0 1.0 -1.0 0.0 0.0 0.0]", ""},
        {"matrix", "[1.0 0.0 0.0 1.0 0.0 0.0]", ""},
        {"6 array identmatrix", "[1.0 0.0 0.0 1.0 0.0 0.0]", ""},
        {"matrix defaultmatrix", "[1.0 0.0 0.0 1.0 0.0 0.0]", ""},
        {"1 2 [1 0 0 1 0 0] transform", "1.0 2.0", ""},
        {"[1 1 1 1 0 0] matrix invertmatrix", nullptr, "undefinedresult"},
        {"[2 0 0 4 6 8] matrix invertmatrix", "[0.5 -0.0 -0.0 0.25 -3.0 -2.0]", ""},
        // Integers in, reals out; matrix 1 applied first.
        {"[1 2 3 4 5 6] [1 0 0 1 10 20] matrix concatmatrix", "[1.0 2.0 3.0 4.0 15.0 26.0]", ""},
        {"10 20 matrix translate", "[1.0 0.0 0.0 1.0 10.0 20.0]", ""},
        {"2 3 matrix scale", "[2.0 0.0 0.0 3.0 0.0 0.0]", ""},
        {"180 matrix rotate", "[-1.0 0.0 -0.0 -1.0 0.0 0.0]", ""},
        {"3 4 translate 0 0 transform", "3.0 4.0", ""},
        {"2 3 scale 1 1 dtransform", "2.0 3.0", ""},
        {"2 4 scale 10 20 translate 4 8 itransform", "-8.0 -18.0", ""},
        {"2 4 scale 10 20 translate 4 8 idtransform", "2.0 2.0", ""},
        {"1 2 [2 0 0 2 1 1] dtransform", "2.0 4.0", ""},
        {"4 4 [2 0 0 2 0 0] itransform", "2.0 2.0", ""},
        {"[2 0 0 2 5 5] setmatrix 1 1 transform", "7.0 7.0", ""},
        {"[1 0 0 1 5 5] concat 2 2 scale 1 1 transform", "7.0 7.0", ""},
        {"2 2 scale initmatrix 1 1 transform", "1.0 1.0", ""},
        {"0 0 scale 1 1 itransform", nullptr, "undefinedresult"},
        {"0 0 scale 1 1 idtransform", nullptr, "undefinedresult"},
        {"[1 2 3] setmatrix", nullptr, "rangecheck"},
        {"(abcdef) setmatrix", nullptr, "typecheck"},
        {"[1 2 3 4 5 (x)] setmatrix", nullptr, "typecheck"},
        {"[1 0 0 1 0 0] readonly currentmatrix", nullptr, "invalidaccess"},
        {"1 2 (ab) transform", nullptr, "typecheck"},
        // A transform whose result is not a finite number.
        {"1e38 1e38 scale 10 10 transform", nullptr, "undefinedresult"},
        {"1 1 [1e38 0 0 1e38 0 0] transform 10 10 [1e38 0 0 1e38 0 0] transform", nullptr, "undefinedresult"},
        {"currentpoint", nullptr, "nocurrentpoint"},
        {"10 20 moveto 2 2 scale currentpoint", "5.0 10.0", ""},
        {"0 0 moveto 0 0 scale currentpoint", nullptr, "undefinedresult"},
    };
    expectCases(cases);
}

TEST_F(CtmTest, PackedMatricesAreReadButNotWritten)
{
    // Packing has to be on when the scanner reaches the brace, so that the matrix becomes a packed
    // array; it is switched off again before the operator runs.
    EXPECT_EQ(run("true setpacking 1 2 {2 0 0 2 0 0} false setpacking transform"), ok("2.0 4.0"));
    // currentmatrix stores its result in its operand. A packed array gives typecheck here, unlike
    // the read-only ordinary array above, which gives invalidaccess.
    EXPECT_EQ(run("true setpacking {1 0 0 1 0 0} false setpacking currentmatrix").error, "typecheck");
    EXPECT_EQ(run("true setpacking {1 0 0 1 0 0} false setpacking 30 exch rotate").error, "typecheck");
}

TEST_F(CtmTest, TranslateKeepsTheFontInstanceOtherChangesDropIt)
{
    struct Change {
        const char* program;
        bool keepsFont;
        bool keepsStroke;
    };
    // Rotation turns the glyphs but keeps lengths, so only the stroke scale outlives it. The
    // outcome goes by the operator and not by the values: concat with an identity matrix leaves
    // the CTM as it was and still drops both.
    const Change changes[] = {
        {"10 10 translate", true, true},    {"30 rotate", false, true},
        {"2 2 scale", false, false},        {"matrix setmatrix", false, false},
        {"matrix concat", false, false},    {"initmatrix", false, false},
    };
    // A stand-in instance the font machinery must not be told about.
    gsFontRefHookSet(nullptr);
    for (const Change& c : changes) {
        // Both fields are set again for each row because an earlier row may have cleared them; any
        // nonzero values do, as zero is what marks them dropped.
        gstate->fontInstance = 1234;
        gstate->strokeScale = 2.5f;
        run(c.program);
        EXPECT_EQ(gstate->fontInstance != 0, c.keepsFont) << c.program;
        EXPECT_EQ(gstate->strokeScale != 0.0f, c.keepsStroke) << c.program;
    }
}

} // namespace
} // namespace ctmTest
