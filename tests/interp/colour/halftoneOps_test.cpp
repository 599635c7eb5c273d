// The halftone operators and dictionaries, over a booted image.
#include "colourFixture.h"

#include "interp/colour/screenKey.h"
#include "interp/colour/screenPlan.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/streams/fileObject.h"

namespace halftoneOpsTest {
namespace {

using HalftoneOpsTest = ColourTest;

TEST_F(HalftoneOpsTest, MaxScreenStorageIsClampedAndApplied)
{
    // Below the least the default screen of any device needs, the least.
    EXPECT_EQ(run("<< /MaxScreenStorage 100 >> setsystemparams currentsystemparams /MaxScreenStorage get"),
              ok("65536"));
    // Above 100000000 the request is 100000000; what is read back is what
    // memory gave (less 10000 bytes at a time).
    GraphicsRun big = run("<< /MaxScreenStorage 200000000 >> setsystemparams currentsystemparams /MaxScreenStorage get");
    ASSERT_EQ(big.error, "");
    EXPECT_LE(std::stol(big.stack), 100000000L);
    EXPECT_EQ((100000000L - std::stol(big.stack)) % 10000, 0);
    EXPECT_EQ(run("<< /MaxScreenStorage 70000 >> setsystemparams currentsystemparams /MaxScreenStorage get"),
              ok("70000"));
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
    ASSERT_EQ(run("10 0 {<< /MaxScreenStorage 70000 >> setsystemparams pop pop 0} setscreen"), ok(""));
    EXPECT_TRUE(currentScreen()->flags & kScreenBuilt);
    EXPECT_EQ(run("currentsystemparams /MaxScreenStorage get"), ok("70000"));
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

namespace {

// Counts the tiles filled, to tell a screen found again from one built anew.
int tilesFilled = 0;
ScreenProcs defaultProcs;
ScreenProcs countingProcs;

int countingFill(ScreenPlan* plan, const TileGeometry* geometry, std::intptr_t resource, ScreenLocateProc locate)
{
    ++tilesFilled;
    return defaultProcs.fill(plan, geometry, resource, locate);
}

// The next n bytes of the installed halftone's Thresholds file (in its
// colorant dictionary when one is named).
std::string thresholdsRead(const char* colorant, int n)
{
    auto literalName = [](const char* text) {
        PSObject o;
        nameFromCString(text, &o);
        o.attr &= ~kAttrExecutable;
        return o;
    };
    PSObject dict = halftoneAt(gstate->halftone)->dictionary, file;
    if (colorant)
        dictGetNoCheck(dict, literalName(colorant), &dict);
    if (!dictGetNoCheck(dict, literalName("Thresholds"), &file))
        return "no Thresholds";
    StreamRecord* s = fileObjectStream(file);
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::uint8_t b = 0;
        if (streamReadItems(&b, 1, 1, s) != 1)
            break;
        out += (out.empty() ? "" : " ") + std::to_string(b);
    }
    return out;
}

class ThresholdStreamTest : public HalftoneOpsTest {
protected:
    void SetUp() override
    {
        HalftoneOpsTest::SetUp();
        screenProcsGetDefault(&defaultProcs);
        countingProcs = defaultProcs;
        countingProcs.fill = countingFill;
        screenProcsInstall(&countingProcs);
        tilesFilled = 0;
    }
    void TearDown() override
    {
        screenProcsInstall(&defaultProcs);
        HalftoneOpsTest::TearDown();
    }
};

TEST_F(ThresholdStreamTest, HalftonesGivenBackFindTheirScreenAgain)
{
    struct Form {
        const char* install;
        int slot;
        const char* colorant; // the dictionary with the Thresholds file
        const char* bytes;    // what the file reads, twice round
    };
    const Form forms[] = {
        {"<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (\\001\\002\\003\\004) 0 () /SubFileDecode filter >>", 4,
         nullptr, "1 2 3 4 1 2 3 4"},
        {"<< /HalftoneType 10 /Xsquare 2 /Ysquare 1 /Thresholds (\\011\\012\\013\\014\\015) 0 () /SubFileDecode "
         "filter >>",
         4, nullptr, "9 10 11 12 13 9 10 11"},
        {"<< /HalftoneType 5 /Default << /HalftoneType 6 /Width 1 /Height 2 /Thresholds (\\100\\200) 0 () "
         "/SubFileDecode filter >> >>",
         0, "Default", "64 128 64 128 64 128 64 128"},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.install);
        tilesFilled = 0;
        ASSERT_EQ(run((std::string(f.install) + " sethalftone").c_str()), ok(""));
        ASSERT_EQ(tilesFilled, 1);
        ScreenRecord* built = currentScreen(f.slot);
        ASSERT_NE(built, nullptr);
        // Given straight back: the same screen, nothing filled.
        ASSERT_EQ(run("currenthalftone sethalftone"), ok(""));
        EXPECT_EQ(tilesFilled, 1);
        EXPECT_EQ(currentScreen(f.slot), built);
        // Each currenthalftone gives an unread file over the screen, which
        // repeats its thresholds without end.
        ASSERT_EQ(run("currenthalftone pop"), ok(""));
        EXPECT_EQ(thresholdsRead(f.colorant, 8), f.bytes);
        ASSERT_EQ(run("currenthalftone pop"), ok(""));
        EXPECT_EQ(thresholdsRead(f.colorant, 8), f.bytes);
    }
}

TEST_F(ThresholdStreamTest, AThresholdFileOnceReadIsReadAgain)
{
    ASSERT_EQ(run("<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds (\\001\\002\\003\\004) 0 () /SubFileDecode "
                  "filter >> sethalftone"),
              ok(""));
    ScreenRecord* first = currentScreen();
    ASSERT_EQ(tilesFilled, 1);
    // One byte read: the build reads on from there, so the tile starts
    // one threshold later and wraps round.
    ASSERT_EQ(run("currenthalftone /given exch def"), ok(""));
    ASSERT_EQ(thresholdsRead(nullptr, 1), "1");
    ASSERT_EQ(run("given sethalftone"), ok(""));
    EXPECT_EQ(tilesFilled, 2);
    ScreenRecord* r = currentScreen();
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, first);
    EXPECT_EQ(*screenTileLocate(r, 0, 0, nullptr), 2);
    EXPECT_EQ(*screenTileLocate(r, 1, 1, nullptr), 1);
    // A threshold file of another shape than the dictionary says is read,
    // not taken for the screen it comes from.
    ASSERT_EQ(run("currenthalftone /Thresholds get /t exch def "
                  "<< /HalftoneType 6 /Width 4 /Height 1 /Thresholds t >> sethalftone"),
              ok(""));
    EXPECT_EQ(tilesFilled, 3);
    EXPECT_EQ(*screenTileLocate(currentScreen(), 3, 0, nullptr), 1);
}

} // namespace
} // namespace halftoneOpsTest
