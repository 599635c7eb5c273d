// The halftone operators and dictionaries, over a booted image.
#include "colourFixture.h"

#include "interp/colour/screenKey.h"

namespace {

using HalftoneOpsTest = ColourTest;

TEST_F(HalftoneOpsTest, MaxScreenStorageIsClampedAndApplied)
{
    EXPECT_EQ(run("<< /MaxScreenStorage 100 >> setsystemparams currentsystemparams /MaxScreenStorage get"),
              ok("400"));
    // Above 100000000 the request is 100000000; what is read back is what
    // memory gave (less 10000 bytes at a time).
    GraphicsRun big = run("<< /MaxScreenStorage 200000000 >> setsystemparams currentsystemparams /MaxScreenStorage get");
    ASSERT_EQ(big.error, "");
    EXPECT_LE(std::stol(big.stack), 100000000L);
    EXPECT_EQ((100000000L - std::stol(big.stack)) % 10000, 0);
    EXPECT_EQ(run("<< /MaxScreenStorage 40000 >> setsystemparams currentsystemparams /MaxScreenStorage get"),
              ok("40000"));
}

TEST_F(HalftoneOpsTest, Operators)
{
    const Case cases[] = {
        {"60 45 {dup mul exch dup mul add 1 exch sub} setscreen currentscreen",
         "60.0 45.0 {dup mul exch dup mul add 1 exch sub}", nullptr},
        {"30 0 {pop} setscreen currentscreen pop pop", "30.0", nullptr},
        {"<< /HalftoneType 5 /Gray << /HalftoneType 1 /Frequency 60 /Angle 0 /SpotFunction {pop} >> >> sethalftone",
         nullptr, "typecheck"},
        {"<< /HalftoneType 3 /Width 4 /Height 2 /Thresholds (1234567) >> sethalftone", nullptr, "rangecheck"},
        {"<< /HalftoneType 3 /Width 4 /Height 2 /Thresholds (12345678) >> sethalftone currenthalftone /Width get",
         "4", nullptr},
        {"10 0 {pop pop 1.2} setscreen", nullptr, "rangecheck"},
        {"10 0 {pop pop 1.05} setscreen currentscreen pop pop", "10.0", nullptr},
        {"60 0 (x) setscreen", nullptr, "typecheck"},
        {"60 0 [{pop}] setscreen", nullptr, "typecheck"},
        {"0 0 {pop} setscreen", nullptr, "rangecheck"},
        {"<< /HalftoneType 7 >> sethalftone", nullptr, "rangecheck"},
        {"<< /HalftoneType 5 /Default << /HalftoneType 2 >> >> sethalftone", nullptr, "rangecheck"},
        {"<< /HalftoneType 1 /Frequency 60 /Angle 0 >> sethalftone", nullptr, "undefined"},
        {"10 0 {10 0 {pop} setscreen pop} setscreen", nullptr, "limitcheck"},
    };
    expectCases(cases);
}

} // namespace

namespace {

TEST_F(HalftoneOpsTest, SpotProceduresCannotPullTheScratchAway)
{
    // A spot procedure that asks for another storage size: the request
    // waits until no screen is being built, and the screen is sound.
    ASSERT_EQ(run("10 0 {<< /MaxScreenStorage 50000 >> setsystemparams pop pop 0} setscreen"), ok(""));
    EXPECT_TRUE(currentScreen()->flags & kScreenBuilt);
    EXPECT_EQ(run("currentsystemparams /MaxScreenStorage get"), ok("50000"));
}

} // namespace

namespace {

TEST_F(HalftoneOpsTest, ThresholdsFromFiles)
{
    const Case cases[] = {
        {"<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (\\000\\002\\003\\004) 0 () /SubFileDecode filter >> "
         "sethalftone currenthalftone /Width get",
         "2", nullptr},
        // A file that ends one byte early.
        {"<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (abc) 0 () /SubFileDecode filter >> sethalftone", nullptr,
         "rangecheck"},
        {"<< /HalftoneType 10 /Xsquare 2 /Ysquare 1 /Thresholds (abcde) 0 () /SubFileDecode filter >> sethalftone 1",
         "1", nullptr},
    };
    expectCases(cases);
    // The bytes went into the tile as they were, a 0 byte made 1.
    ASSERT_EQ(run("<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (\\000\\002\\003\\004) 0 () /SubFileDecode "
                  "filter >> sethalftone"),
              ok(""));
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*screenTileLocate(r, 0, 0, nullptr), 1);
    EXPECT_EQ(*screenTileLocate(r, 1, 1, nullptr), 4);
}

} // namespace
