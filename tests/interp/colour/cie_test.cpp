// CIE-based colour spaces and colour-rendering dictionaries: what the
// readers take and refuse, the defaults they fill, the evaluators that run
// the dictionaries' procedures, and setcolorrendering's all-or-nothing.
#include <gtest/gtest.h>

#include "interp/colour/cie.h"
#include "interp/colour/colour.h"
#include "interp/graphics/graphicsFixture.h"

namespace cieTest {
namespace {

// Runs small PostScript programs and then looks from two sides: at the result or error the program
// gives, and at the C++ records reached from gstate. space() and rendering() follow gstate's
// offsets afresh at each call, so a reference taken from them belongs to whatever was set just
// before. The evaluators are called directly with the slot values stored in those records, which
// needs a successful setcolorspace or setcolorrendering first. Where such a call may raise an
// error, an ErrorFrame around it turns the error into something the test can check.
class CieTest : public GraphicsTest {
protected:
    static const ColourSpaceRecord* space() { return colourSpaceAt(colourRecordAt(gstate->colour)->space); }
    static const ColourRenderingRecord* rendering() { return colourRenderingAt(gstate->colourRendering); }
};

// A colour-rendering dictionary with the required keys and what is added
// (the first of two equal keys in << >> is the one kept).
std::string crd(const char* extra)
{
    // extra stands in front of the required keys, so a key in it wins over the valid one written
    // here: crd("/ColorRenderingType 2") gives a dictionary of type 2, while crd("") is accepted
    // as it stands.
    return std::string("<< ") + extra + " /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{} {} {}] >>";
}

TEST_F(CieTest, WhitePointAloneGivesTheDefaults)
{
    ASSERT_EQ(run("[/CIEBasedABC << /WhitePoint [0.9505 1.0 1.089] >>] setcolorspace"), ok(""));
    const ColourSpaceDescriptor& d = space()->d;
    EXPECT_EQ(d.family, kSpaceCIEBasedABC);
    const float range[6] = {0, 1, 0, 1, 0, 1};
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(d.rangeABC[i], range[i]);
        EXPECT_EQ(d.rangeLMN[i], range[i]);
    }
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(d.matrixABC[i], identity[i]);
        EXPECT_EQ(d.matrixLMN[i], identity[i]);
    }
    // A zero in a Decode slot means that there is no procedure to run for that component.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.blackPoint[i], 0.0f);
        EXPECT_EQ(d.decodeABCProc[i], 0u);
        EXPECT_EQ(d.decodeLMNProc[i], 0u);
    }
    EXPECT_FLOAT_EQ(d.whitePoint[2], 1.089f);
    // CIEBasedA: MatrixA fills the first three of nine; RangeA the first pair.
    ASSERT_EQ(run("[/CIEBasedA << /WhitePoint [1 1 1] /MatrixA [2 3 4] /RangeA [0 5] >>] setcolorspace"), ok(""));
    // A CIEBasedA space is kept in the ABC fields, with its one component as the first of three.
    // The six entries past MatrixA must be zero, not what is left of the default identity.
    const float matrixA[9] = {2, 3, 4, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(space()->d.matrixABC[i], matrixA[i]);
    EXPECT_EQ(space()->d.rangeABC[1], 5.0f);
}

TEST_F(CieTest, SpaceDictionaryChecks)
{
    // A row gives a program with either its result or its error name. Lengths are exact: five
    // numbers for RangeABC, eight for MatrixLMN and two procedures for DecodeABC are refused, and
    // so are six numbers for RangeA, which takes one pair. The second white point number must be
    // 1, so 0.99 is a rangecheck. In the last row setcolor clamps instead of failing: 5 becomes 2
    // in the range 0 to 2, and -1 becomes 0 in the range 0 to 1.
    const Case cases[] = {
        {"[/CIEBasedABC << /WhitePoint [0.9505 0.99 1.089] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [0 1 1] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint (abc) >>] setcolorspace", nullptr, "typecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 /x] >>] setcolorspace", nullptr, "typecheck"},
        {"[/CIEBasedABC << >>] setcolorspace", nullptr, "undefined"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /BlackPoint [0 -0.1 0] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [0 1 0 1 0] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /MatrixLMN [1 0 0 0 1 0 0 0] >>] setcolorspace", nullptr,
         "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{} [1] {}] >>] setcolorspace", nullptr, "typecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{} {}] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA 5 >>] setcolorspace", nullptr, "typecheck"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] /RangeA [0 1 0 1 0 1] >>] setcolorspace", nullptr, "rangecheck"},
        {"[/CIEBasedABC << /WhitePoint [1 1 1] /RangeABC [0 2 0 1 0 1] >>] setcolorspace 5 0.5 -1 setcolor "
         "currentcolor",
         "2.0 0.5 0.0", nullptr},
    };
    expectCases(cases);
}

TEST_F(CieTest, EvaluatorsRunTheProcedures)
{
    ASSERT_EQ(run("[/CIEBasedABC << /WhitePoint [1 1 1] /DecodeABC [{ 2 mul } {} { 1 add }] "
                  "/DecodeLMN [{ 3 mul } { 3 mul } { 3 mul }] cvx >>] setcolorspace"),
              ok(""));
    const ColourSpaceDescriptor& d = space()->d;
    EXPECT_NE(d.decodeABCProc[0], 0u);
    // An empty procedure is the identity: no interpreter call.
    EXPECT_EQ(d.decodeABCProc[1], 0u);
    // The same 0.25 goes through all three slots: doubled it is 0.5, the empty slot gives it back,
    // and 1 added makes 1.25.
    EXPECT_FLOAT_EQ(cieSlotEvaluate(d.decodeABCEval[0], d.decodeABCProc[0], 0.25f), 0.5f);
    EXPECT_FLOAT_EQ(cieSlotEvaluate(d.decodeABCEval[1], d.decodeABCProc[1], 0.25f), 0.25f);
    EXPECT_FLOAT_EQ(cieSlotEvaluate(d.decodeABCEval[2], d.decodeABCProc[2], 0.25f), 1.25f);
    // Procedures inside a packed array.
    ASSERT_EQ(run("true setpacking [/CIEBasedABC << /WhitePoint [1 1 1] /DecodeLMN { { 4 mul } { 5 mul } { } } "
                  ">>] false setpacking setcolorspace"),
              ok(""));
    // setpacking is off again before setcolorspace reads the dictionary, so the packed form comes
    // from how the braces were scanned, and the slot's evaluator has to remember it for the later
    // call.
    const ColourSpaceDescriptor& p = space()->d;
    EXPECT_EQ(p.decodeLMNEval[0], kEvalCiePacked);
    EXPECT_FLOAT_EQ(cieSlotEvaluate(p.decodeLMNEval[0], p.decodeLMNProc[0], 0.5f), 2.0f);
    EXPECT_FLOAT_EQ(cieSlotEvaluate(p.decodeLMNEval[1], p.decodeLMNProc[1], 0.5f), 2.5f);
    // DecodeA: one procedure, referenced in the dictionary.
    ASSERT_EQ(run("[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA { 10 mul } >>] setcolorspace"), ok(""));
    EXPECT_FLOAT_EQ(cieSlotEvaluate(space()->d.decodeABCEval[0], space()->d.decodeABCProc[0], 0.5f), 5.0f);
    EXPECT_EQ(space()->d.decodeABCProc[1], 0u);
    // An error inside a Decode procedure is raised again.
    ASSERT_EQ(run("[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA { pop /x cvx exec } >>] setcolorspace"), ok(""));
    // protect returns true when the call raised an error. code starts at zero and is taken from
    // the frame in that case alone, so a procedure that ended normally would fail the check below.
    ErrorFrame frame;
    std::int32_t code = 0;
    if (frame.protect([&] { cieSlotEvaluate(kEvalCie, space()->d.decodeABCProc[0], 0.5f); }))
        code = frame.code();
    EXPECT_NE(code, 0);
    stackClear(operandStack);
}

// The interpreter runs a space's and a rendering's conversion procedures
// while it paints (an image's tables, a device's colour), each in a frame of
// its own: the page operators are invalidaccess inside, a restore of an
// older save is invalidrestore, and grestore and grestoreall stop at the
// frame, which gives the caller's states back as they were.
TEST_F(CieTest, ConversionProceduresRunInAFrameOfTheirOwn)
{
    // Each body runs with the component on the stack and is followed by 2 mul, so a body that is
    // let through must leave the 0.25 there to become 0.5. The bodies that succeed disturb the
    // graphics states on purpose: forty grestores are far more than the two gsaves made before,
    // and the last body leaves two gsaves open.
    const struct {
        const char* body;
        bool fails;
    } cases[] = {
        {"showpage", true},
        {"copypage", true},
        {"erasepage", true},
        {"<< /PageSize [400 400] >> setpagedevice", true},
        {"outer restore", true},
        {"grestoreall", false},
        {"40 { grestore } repeat", false},
        {"saved setgstate", false},
        {"initgraphics 9 setlinewidth gsave gsave", false},
    };
    // Builds states with line widths 2, 3 and 5, the last one current, and a gstate object holding
    // width 2. The different widths tell the later checks which state they are looking at.
    ASSERT_EQ(run("/outer save def 2 setlinewidth gsave /saved gstate def 3 setlinewidth gsave 5 setlinewidth"),
              ok(""));
    std::int32_t depth = graphicsContext->depth;
    std::uint32_t saves = graphicsContext->saveCount;
    for (const auto& c : cases) {
        std::string program = std::string("[/CIEBasedA << /WhitePoint [1 1 1] /DecodeA { ") + c.body +
                              " 2 mul } >>] setcolorspace";
        SCOPED_TRACE(program);
        ASSERT_EQ(run(program.c_str()), ok(""));
        ErrorFrame frame;
        float value = 0.0f;
        bool failed = frame.protect(
            [&] { value = cieSlotEvaluate(space()->d.decodeABCEval[0], space()->d.decodeABCProc[0], 0.25f); });
        EXPECT_EQ(failed, c.fails);
        if (!c.fails) {
            EXPECT_FLOAT_EQ(value, 0.5f);
        }
        stackClear(operandStack);
        EXPECT_EQ(graphicsContext->depth, depth);
        EXPECT_EQ(graphicsContext->saveCount, saves);
        // If the frame let its state out to the caller, saved setgstate would leave 2 here and the
        // initgraphics body 9.
        EXPECT_EQ(run("currentlinewidth"), ok("5.0"));
    }
    EXPECT_EQ(run("grestore currentlinewidth grestore currentlinewidth"), ok("3.0 2.0"));
}

TEST_F(CieTest, TransformPqrGetsItsArgumentsAndKeepsTheValueOnError)
{
    // Call the arrays A0 to A3, with the value on top. The first procedure rolls the value below
    // A1, A2 and A3, drops those and adds A0[1]: 0.5 + 1 is 1.5. The second adds A3[3], which is
    // number 21, to get 21.5, then rolls that under the other arrays and drops them.
    std::string ps = "/r " +
                     crd("/TransformPQR [{ 4 1 roll pop pop pop exch 1 get add } { exch 3 get add 4 1 roll pop pop "
                         "pop } { 1 0 div }]") +
                     " def r setcolorrendering";
    ASSERT_EQ(run(ps.c_str()), ok(""));
    const ColourRenderingBody& b = rendering()->body;
    float numbers[24];
    for (int i = 0; i < 24; ++i)
        numbers[i] = float(i);
    // Elements 0-5, 6-11, 12-17, 18-23 come as four arrays, then the value.
    EXPECT_FLOAT_EQ(cieSlotEvaluate(b.transformPQREval[0], b.transformPQRProc[0], 0.5f, numbers), 1.5f);
    EXPECT_FLOAT_EQ(cieSlotEvaluate(b.transformPQREval[1], b.transformPQRProc[1], 0.5f, numbers), 21.5f);
    // The division by zero does not reach the caller, as an error in a Decode procedure would: the
    // input 0.5 comes back as the result.
    EXPECT_FLOAT_EQ(cieSlotEvaluate(b.transformPQREval[2], b.transformPQRProc[2], 0.5f, numbers), 0.5f);
    stackClear(operandStack);
    // The argument arrays are reused: one for these calls, none left behind.
    PSObject first, second;
    pqrArgumentsTake(&first);
    pqrArgumentsGive(first);
    pqrArgumentsTake(&second);
    EXPECT_EQ(first.value, second.value);
    pqrArgumentsGive(second);
}

TEST_F(CieTest, RenderingDictionaryChecks)
{
    const std::string table = "/RenderTable [2 2 2 [(12345678abcdefgh) (12345678abcdefgh)] 4 {} {} {} {}]";
    // A row is a dictionary and the error name expected, empty for success. RangeABC up to 1.5 is
    // refused without a table and accepted with one, so the two keys are judged together. 1.0 as
    // the type and 2.0 as a dimension are typechecks, as these must be integers. With three
    // outputs a string needs 2 * 2 * 3 = 12 bytes, and a fourth procedure is refused just like a
    // missing one.
    const std::string cases[][2] = {
        {crd(""), ""},
        {"<< /ColorRenderingType 1 /WhitePoint [1 1 1] >>", "undefined"},
        {"<< /WhitePoint [1 1 1] /TransformPQR [{} {} {}] >>", "undefined"},
        {crd("/ColorRenderingType 2"), "rangecheck"},
        {crd("/ColorRenderingType 1.0"), "typecheck"},
        {crd("/WhitePoint [1 0.99 1]"), "rangecheck"},
        {crd("/TransformPQR [{} {}]"), "rangecheck"},
        {crd("/TransformPQR [{} {} 3]"), "typecheck"},
        {crd("/RangeABC [0 1 0 1.5 0 1]"), "rangecheck"},
        {crd(("/RangeABC [0 1 0 1.5 0 1] " + table).c_str()), ""},
        {crd(table.c_str()), ""},
        {crd("/RenderTable [1 2 2 [(12345678)] 4 {} {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(12345678abcdefgh) (12345678abcdefgh)] 5 {} {} {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(12345678abcdefgh)] 4 {} {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(12345678abcdefgh) 5] 4 {} {} {} {}]"), "typecheck"},
        {crd("/RenderTable [2 2 2.0 [(12345678abcdefgh) (12345678abcdefgh)] 4 {} {} {} {}]"), "typecheck"},
        // Each string holds NB x NC x m bytes, no fewer.
        {crd("/RenderTable [2 2 2 [(12345678abcdefgh) (12345678abcdefg)] 4 {} {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(123456789abc) (123456789abc)] 3 {} {} {}]"), ""},
        // m procedures: 5 + m elements, so 8 elements with m 4 is short.
        {crd("/RenderTable [2 2 2 [(12345678abcdefgh) (12345678abcdefgh)] 4 {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(123456789abc) (123456789abc)] 3 {} {} {} {}]"), "rangecheck"},
        {crd("/RenderTable [2 2 2 [(123456789abc) (123456789abc)] 3 {} 7 {}]"), "typecheck"},
    };
    for (const auto& c : cases) {
        run("initgraphics");
        // Measured anew for each row, so that anything a refused dictionary leaves behind is
        // reported against that dictionary.
        std::int32_t execDepth = stackDepth(executionStack), gsDepth = graphicsContext->depth;
        std::string ps = c[0] + " setcolorrendering";
        EXPECT_EQ(run(ps.c_str()).error, c[1]) << c[0];
        EXPECT_EQ(stackDepth(executionStack), execDepth) << c[0];
        EXPECT_EQ(graphicsContext->depth, gsDepth) << c[0];
    }
}

TEST_F(CieTest, SetColorRenderingIsAllOrNothing)
{
    EXPECT_EQ(run("currentcolorrendering"), ok("null"));
    std::string good = "/good " + crd("/RenderTable [2 2 2 [(123456789abc) (ABCDEFGHIJKL)] 3 {} {} {}]") +
                       " def good setcolorrendering currentcolorrendering good eq";
    // eq compares dictionaries by identity, so true means that currentcolorrendering answers the
    // very dictionary that was set.
    ASSERT_EQ(run(good.c_str()), ok("true"));
    EXPECT_EQ(rendering()->body.na, 2);
    EXPECT_EQ(rendering()->body.outputs, 3);
    EXPECT_EQ(renderTableStrings(&rendering()->body)[1][0], 'A');
    // A failing dictionary changes nothing.
    EXPECT_EQ(run((crd("/ColorRenderingType 2") + " setcolorrendering").c_str()).error, "rangecheck");
    EXPECT_EQ(run("currentcolorrendering good eq"), ok("true"));
    EXPECT_EQ(run("5 setcolorrendering").error, "typecheck");
    // Shared records: a gsave copy keeps its own after the inner state sets
    // another, and grestore gives the first back.
    std::string inner = "gsave " + crd("") + " setcolorrendering currentcolorrendering good ne grestore "
                                             "currentcolorrendering good eq";
    EXPECT_EQ(run(inner.c_str()), ok("true true"));
    // The table bytes are read again because dropping the inner state's record must leave those of
    // the outer one in place.
    EXPECT_EQ(renderTableStrings(&rendering()->body)[0][0], '1');
    // The dictionary from crd("") is accepted elsewhere, so the undefined below comes from this
    // flag alone.
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run((crd("") + " setcolorrendering").c_str()).error, "undefined");
    gstate->flags &= ~kGsCacheDevice;
    EXPECT_EQ(run("currentcolorrendering good eq"), ok("true"));
}

} // namespace
} // namespace cieTest
