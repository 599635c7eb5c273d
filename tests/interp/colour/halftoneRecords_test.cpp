// Halftone records, spot functions, the user parameters and the sampled
// transfer tables' counting.
#include "colourFixture.h"

#include "interp/colour/sampledTransfer.h"
#include "interp/colour/screenBuild.h"
#include "interp/exec/opRegister.h"
#include "interp/objects/name.h"

namespace halftoneRecordsTest {
namespace {

using HalftoneRecordsTest = ColourTest;

// Checks halftone records from two sides. Native functions are called directly with hand-made
// objects and fractions, while PostScript snippets go through the interpreter and are compared by
// the stack or the error they leave. In the case tables the fields are the snippet, the expected
// stack and the expected error, with null for the one that does not apply. Converters and the
// transfer free hook are registered through free functions, so those tests depend on what is
// registered when they start.
Frac frac(double v) { return dbltofrac(v); }

TEST_F(HalftoneRecordsTest, CosineDot)
{
    // Positions 0..1 stand for -1..1.
    EXPECT_NEAR(fracToDouble(cosineDotSpotEval(0, frac(0.5), frac(0.5))), 1.0, 1e-6);
    // Position 0.75 stands for 0.5, where the cosine of a quarter turn is 0 on both axes. The
    // tolerance allows for fixed-point rounding.
    EXPECT_NEAR(fracToDouble(cosineDotSpotEval(0, frac(0.75), frac(0.75))), 0.0, 1e-6);
    EXPECT_NEAR(fracToDouble(cosineDotSpotEval(0, 0, 0)), -1.0, 1e-6);
    EXPECT_NEAR(fracToDouble(cosineDotSpotEval(0, frac(1.0), frac(0.0))), -1.0, 1e-6);
    // Swapping the axes must give the identical fraction, so this compares exactly.
    EXPECT_EQ(cosineDotSpotEval(0, frac(0.3), frac(0.6)), cosineDotSpotEval(0, frac(0.6), frac(0.3)));
}

TEST_F(HalftoneRecordsTest, TheBuiltInSpotFunctionIsEvaluatedNatively)
{
    // The operator object is put together by hand: its length field holds the operator index and
    // its value is that of its name.
    PSObject op = ObjectTemplates[kTemplateOperator], name;
    nameFromCString("@cosinedotspot", &name);
    objectSetLength(op, kOp_at_cosinedotspot);
    op.value = name.value;
    PSObject o = op;
    EXPECT_EQ(spotEvaluatorChoose(&o), cosineDotSpotEval);
    // A one-element procedure of it is the same; one calling it twice is not.
    PSObject wrapped = PSHarness::proc({op});
    EXPECT_EQ(spotEvaluatorChoose(&wrapped), cosineDotSpotEval);
    // The choice also rewrites the caller's object, replacing the one-element procedure by the
    // operator in it.
    EXPECT_EQ(objectType(wrapped), kTypeOperator);
    // For x y this computes the spot value r twice and returns (r + r) / 2 = r. The result is the
    // same as the operator's, yet only the form of the procedure counts, so it is run as a
    // procedure.
    PSObject twice = PSHarness::proc({2, "copy", op, 3, 1, "roll", op, "add", 2, "div"});
    EXPECT_EQ(spotEvaluatorChoose(&twice), spotProcEval);
}

TEST_F(HalftoneRecordsTest, SpotProcedures)
{
    // Detection runs the procedure once, at the corner of the cell.
    EXPECT_EQ(run("<< /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction {2 array astore /seen exch def 0} >> "
                  "sethalftone seen aload pop"),
              ok("-0.999999 -1.0"));
    // Results slightly outside -1 to 1 are accepted: 1.1 passes and -1.11 does not. An error
    // raised inside the procedure comes out of setscreen under its own name. A procedure of just
    // pop is valid, since it leaves x as the result. The trailing numbers show that execution went
    // on after setscreen.
    const Case cases[] = {
        {"10 0 {pop pop 1.1} setscreen 1", "1", nullptr},
        {"10 0 {pop pop -1.11} setscreen", nullptr, "rangecheck"},
        {"10 0 {pop pop (x)} setscreen", nullptr, "typecheck"},
        {"10 0 {pop pop 0 0 div} setscreen", nullptr, "undefinedresult"},
        {"10 0 {pop} setscreen 2", "2", nullptr},
    };
    expectCases(cases);
}

TEST_F(HalftoneRecordsTest, UserParameters)
{
    // MaxScreenItem is clamped to 0 to 65536 without an error. In the last case exch brings the
    // save object to the top for restore; the boolean below it survives, and the parameter goes
    // back to false.
    const Case cases[] = {
        {"currentuserparams dup /MaxScreenItem get exch /AccurateScreens get", "4000 false", nullptr},
        {"<< /MaxScreenItem -5 >> setuserparams currentuserparams /MaxScreenItem get", "0", nullptr},
        {"<< /MaxScreenItem 70000 >> setuserparams currentuserparams /MaxScreenItem get", "65536", nullptr},
        {"save << /AccurateScreens true >> setuserparams currentuserparams /AccurateScreens get exch restore "
         "currentuserparams /AccurateScreens get",
         "true false", nullptr},
    };
    expectCases(cases);
}

// Threshold strings must fit the cell: type 10 with squares of 3 and 2 needs 9 + 4 = 13 bytes, so
// 13 characters pass and 12 give a rangecheck. Type 6 wants a file, so a string is a typecheck. A
// width of 0 is refused even though an empty string matches 0 * 2 bytes.
TEST_F(HalftoneRecordsTest, Dictionaries)
{
    // setscreen writes its frequency and angle into a type 1 dictionary given as the procedure, so
    // 20 30 d changes d itself. setcolorscreen refuses such a dictionary with a typecheck.
    // ActualFrequency is only compared to within 1 of the request.
    const Case cases[] = {
        // setscreen with a type 1 dictionary of the same values installs it.
        {"/d << /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction {pop pop 0} >> def "
         "10 0 d setscreen currenthalftone d eq",
         "true", nullptr},
        {"/d << /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction {pop pop 0} >> def "
         "20 30 d setscreen d /Frequency get d /Angle get currentscreen pop pop",
         "20.0 30.0 20.0", nullptr},
        {"<< /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction {pop pop 0} /ActualFrequency 0 /ActualAngle 0 >> "
         "dup sethalftone dup /ActualFrequency get 10 sub abs 1 lt exch /ActualAngle get",
         "true 0.0", nullptr},
        {"<< /HalftoneType 10 /Xsquare 3 /Ysquare 2 /Thresholds (1234567890abc) >> sethalftone 1", "1", nullptr},
        {"<< /HalftoneType 10 /Xsquare 3 /Ysquare 2 /Thresholds (1234567890ab) >> sethalftone", nullptr,
         "rangecheck"},
        {"<< /HalftoneType 3 /Width 0 /Height 2 /Thresholds () >> sethalftone", nullptr, "rangecheck"},
        {"<< /HalftoneType 6 /Width 1 /Height 2 /Thresholds (12) >> sethalftone", nullptr, "typecheck"},
        {"<< /HalftoneType 2 /RedFrequency 10 /RedAngle 0 /RedSpotFunction {pop pop 0} /GreenFrequency 10 "
         "/GreenAngle 0 /GreenSpotFunction {pop pop 0} /BlueFrequency 10 /BlueAngle 0 /BlueSpotFunction {pop pop 0} "
         "/GrayFrequency 12 /GrayAngle 0 /GraySpotFunction {pop pop 0} >> sethalftone currenthalftone /GrayFrequency get",
         "12", nullptr},
        {"<< /HalftoneType 4 /RedWidth 2 /RedHeight 1 /RedThresholds (ab) /GreenWidth 2 /GreenHeight 1 "
         "/GreenThresholds (ab) /BlueWidth 2 /BlueHeight 1 /BlueThresholds (ab) /GrayWidth 1 /GrayHeight 1 "
         "/GrayThresholds (a) >> sethalftone 4",
         "4", nullptr},
        {"<< /HalftoneType 5 /Default << /HalftoneType 3 /Width 1 /Height 1 /Thresholds (a) >> "
         "/Cyan << /HalftoneType 1 /Frequency 10 /Angle 15 /SpotFunction {pop pop 0} >> >> sethalftone 5",
         "5", nullptr},
        {"10 20 {pop pop 0} 11 21 {pop pop 0} 12 22 {pop pop 0} 13 23 {pop} setcolorscreen currentcolorscreen",
         "10.0 20.0 {pop pop 0} 11.0 21.0 {pop pop 0} 12.0 22.0 {pop pop 0} 13.0 23.0 {pop}", nullptr},
        {"10 20 {pop pop 0} 11 21 {pop pop 0} 12 22 (x) 13 23 {pop} setcolorscreen", nullptr, "typecheck"},
        {"10 20 {pop pop 0} 11 21 {pop pop 0} -12 22 {pop} 13 23 {pop} setcolorscreen", nullptr, "rangecheck"},
        {"/d << /HalftoneType 1 /Frequency 10 /Angle 0 /SpotFunction {pop pop 0} >> def "
         "10 20 d 11 21 d 12 22 d 13 23 {pop} setcolorscreen",
         nullptr, "typecheck"},
    };
    expectCases(cases);
}

TEST_F(HalftoneRecordsTest, ConvertersAreLimitedToFour)
{
    auto converter = [](const PSObject*, void (**)(std::intptr_t), PSObject*) -> std::intptr_t { return 0; };
    // The converter slots must be free at this point; entries made earlier under other numbers
    // would use up some of the four.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(spotFunctionProviderAdd(100 + i, converter), 1);
    // The fifth is refused by its return value and leaves no entry, while the earlier ones stay
    // findable.
    EXPECT_EQ(spotFunctionProviderAdd(104, converter), 0);
    EXPECT_EQ(spotFunctionProviderFind(104), nullptr);
    EXPECT_EQ(spotFunctionProviderFind(102), converter);
    // A converter that fails: limitcheck.
    EXPECT_EQ(run("<< /HalftoneType 101 >> sethalftone").error, "limitcheck");
}

// Kept at namespace scope so that the hook, a lambda without captures, can count in it.
int freed = 0;

TEST_F(HalftoneRecordsTest, SampledTransferCounting)
{
    sampledTransferFreeHookSet([](SampledTransfer*, void*) { ++freed; }, nullptr);
    freed = 0;
    SampledTransfer* t = sampledTransferCreate(0, 0);
    ASSERT_NE(t, nullptr);
    // With no tables asked for, the pointers are null, not empty tables.
    EXPECT_EQ(t->gray, nullptr);
    EXPECT_EQ(t->extras, nullptr);
    sampledTransferDiscard(t); // no uses: freed at once
    EXPECT_EQ(freed, 1);

    t = sampledTransferCreate(kSampledGray | kSampledUcr, 2);
    sampledTransferRetain(t);
    sampledTransferRetain(t);
    sampledTransferDiscard(t);
    // A discard with uses left turns the count negative: two uses read as -2. Those uses also keep
    // t alive, so reading it here is allowed.
    EXPECT_EQ(t->count, -2);
    sampledTransferRelease(t);
    EXPECT_EQ(t->count, -1);
    EXPECT_EQ(freed, 1);
    sampledTransferRetain(t); // a use taken after the discard
    EXPECT_EQ(t->count, -2);
    sampledTransferRelease(t);
    // This release takes the count from -1 to 0 and frees t, which must not be touched afterwards.
    sampledTransferRelease(t);
    EXPECT_EQ(freed, 2);
    // Take the hook out again, so that later frees do not reach this counter.
    sampledTransferFreeHookSet(nullptr, nullptr);
}

} // namespace
} // namespace halftoneRecordsTest
