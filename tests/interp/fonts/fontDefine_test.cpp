// definefont and undefinefont: the checks a font must pass, the keys
// definition adds, font identities, composite fonts.
#include "fontsFixture.h"

namespace fontDefineTest {
namespace {

using FontDefine = FontsTest;

// A FontType 3 font with the given extra entries.
std::string type3(const std::string& extra = "")
{
    // Each use of this text in a program builds a new dictionary, so two uses are two distinct
    // fonts even when their entries match. The identity tests below depend on that.
    return "<< /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
           "/Encoding [/a /b /c] /BuildChar {pop pop} " +
           extra + " >>";
}

// Each font goes through definefont by itself, and both the error name and the operator blamed for
// it are compared.
TEST_F(FontDefine, ChecksAFontMustPass)
{
    struct Case {
        std::string font;
        std::string expected;
    };
    // The numeric rows sit just outside what is accepted: 16777216 is 2 to the 24th, one past the
    // largest UniqueID, and the XUID with 17 elements is too long while the empty one is out of
    // range. The remaining rows leave out a required key, give a wrong element type or name an
    // unusable font type.
    const Case cases[] = {
        {"<< /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] >>", "error undefined"},
        {type3("/UniqueID 16777216"), "error rangecheck"},
        {type3("/UniqueID -1"), "error rangecheck"},
        {type3("/XUID [1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17]"), "error limitcheck"},
        {type3("/XUID []"), "error rangecheck"},
        {type3("/XUID [1 (x)]"), "error typecheck"},
        {type3("/ExactSize 3"), "error rangecheck"},
        {type3("/WMode 2"), "error rangecheck"},
        {"<< /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] >>", "error undefined"},
        {"<< /FontType 3 /FontMatrix [1 0 0 1 0 0] /Encoding [] /BuildChar {} >>", "error undefined"},
        {"<< /FontType 7 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] >>", "error invalidfont"},
        // The Type 1 family refuses fonts until its engine exists.
        {"<< /FontType 1 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] >>", "error invalidfont"},
        {"<< /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [1] /BuildChar {} >>",
         "error typecheck"},
        {"<< /CIDFontType 5 >>", "error invalidfont"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(result("/F " + c.font + " definefont"), c.expected) << c.font;
        // Shows that definefont itself raised the error. A mistake in the dictionary text would
        // fail earlier, under another operator's name.
        EXPECT_EQ(command(), "definefont") << c.font;
    }
}

TEST_F(FontDefine, DefinitionAddsItsKeysAndEntersTheDirectory)
{
    // OrigFont must be the defined dictionary itself: eq on dictionaries compares identity, not
    // contents.
    EXPECT_EQ(result("/F " + type3() + " definefont dup /FID known exch dup /OrigFont get eq"), "true true");
    // Empties the stack so that the object popped below can only be the FID.
    stackClear(operandStack);
    ASSERT_EQ(run("FontDirectory /F get /FID get").error, "");
    PSObject fid;
    opStackPop(&fid);
    EXPECT_EQ(objectType(fid), kTypeFontId);
    // Defining the same dictionary again only enters it again.
    EXPECT_EQ(result("FontDirectory /F get dup /FID get exch /G exch definefont /FID get eq"), "true");
    // A full dictionary still receives FID and OrigFont.
    EXPECT_EQ(result("/H 5 dict dup begin /FontType 3 def /FontMatrix [1 0 0 1 0 0] def /FontBBox [0 0 1 1] def "
                     "/Encoding [] def /BuildChar {pop pop} def end definefont dup /FID known exch length"),
              "true 7");
    // A defined font refuses writes from programs. Definition still got its own two keys into the
    // full dictionary above, 5 + 2 = 7 entries.
    EXPECT_EQ(result("/K " + type3() + " definefont /Extra 1 put"), "error invalidaccess");
}

TEST_F(FontDefine, UniqueIDsShareIdentitiesUnlessBitmapFlagsDiffer)
{
    // Leaves the first font's FID on the stack, so each line below only has to push a second FID
    // and compare the two.
    std::string a = "/A " + type3("/UniqueID 77") + " definefont /FID get ";
    EXPECT_EQ(result(a + "/B " + type3("/UniqueID 77") + " definefont /FID get eq"), "true");
    // ExactSize is a bitmap flag, so giving it keeps the fonts apart although their UniqueIDs are
    // equal.
    EXPECT_EQ(result(a + "/C " + type3("/UniqueID 77 /ExactSize 0") + " definefont /FID get eq"), "false");
    EXPECT_EQ(result(a + "/D " + type3("/UniqueID 78") + " definefont /FID get eq"), "false");
    // An XUID ending in 77 does not match a UniqueID of 77; the two kinds of identifier are kept
    // apart.
    EXPECT_EQ(result(a + "/E " + type3("/XUID [1 77]") + " definefont /FID get eq"), "false");
    // The two XUID arrays are separate objects, so they must be matched by their elements.
    EXPECT_EQ(result("/X1 " + type3("/XUID [9 8 7]") + " definefont /FID get /X2 " + type3("/XUID [9 8 7]") +
                     " definefont /FID get eq"),
              "true");
    // Fonts without a unique ID never share.
    EXPECT_EQ(result("/N1 " + type3() + " definefont /FID get /N2 " + type3() + " definefont /FID get eq"), "false");
}

TEST_F(FontDefine, CompositeFonts)
{
    ASSERT_EQ(result("/Base " + type3() + " definefont pop"), "");
    // Left open after FMapType: each use below appends the mapping number, its FDepVector and the
    // closing brackets.
    std::string composite = "<< /FontType 0 /FontMatrix [1 0 0 1 0 0] /Encoding [0] /FMapType ";
    // Nesting: the fourth composite level is the deepest accepted.
    std::string below = "Base";
    // C1 holds Base, C2 holds C1 and so on. C4 is the fourth level and is accepted; C5 would be
    // the fifth and gets limitcheck.
    for (int level = 1; level <= 5; ++level) {
        std::string name = "C" + std::to_string(level);
        std::string text = "/" + name + " " + composite + "2 /FDepVector [FontDirectory /" + below +
                           " get] >> definefont pop";
        EXPECT_EQ(result(text), level < 5 ? "" : "error limitcheck") << level;
        below = name;
    }
    // Keys definition adds, and descendants of forbidden mapping types.
    EXPECT_EQ(result("/E " + composite + "3 /FDepVector [FontDirectory /Base get] >> definefont /EscChar get"),
              "255");
    // The dictionary gives neither key, so 14 and 15 are values that definition filled in.
    EXPECT_EQ(result("/S " + composite +
                     "8 /FDepVector [FontDirectory /Base get] >> definefont dup /ShiftOut get exch /ShiftIn get"),
              "14 15");
    // E uses mapping type 3, which may not stand below a font of type 2. The next line shows that
    // it may stand below another of type 3.
    EXPECT_EQ(result("/P " + composite + "2 /FDepVector [FontDirectory /E get] >> definefont"), "error invalidfont");
    EXPECT_EQ(result("/Q " + composite + "3 /FDepVector [FontDirectory /E get] >> definefont /FMapType get"), "3");
    EXPECT_EQ(result("/R " + composite + "2 /FDepVector [FontDirectory /S get] >> definefont"), "error invalidfont");
    EXPECT_EQ(result("/T " + composite + "12 /FDepVector [FontDirectory /Base get] >> definefont"),
              "error rangecheck");
    // A descendant has to be a font; an empty dictionary is refused.
    EXPECT_EQ(result("/U " + composite + "2 /FDepVector [<< >>] >> definefont"), "error invalidfont");
    // SubsVector: (b + 1) x (Encoding length - 1) + 1 bytes.
    std::string sv = "<< /FontType 0 /FontMatrix [1 0 0 1 0 0] /FMapType 6 /FDepVector [FontDirectory /Base get "
                     "FontDirectory /Base get] ";
    // The first byte is b = 1, so with two Encoding entries the length is (1 + 1) x (2 - 1) + 1 =
    // 3 bytes, just what is given.
    EXPECT_EQ(result("/V1 " + sv + "/Encoding [0 1] /SubsVector <0100ff> >> definefont /FMapType get"), "6");
    // One byte short of the 3 needed.
    EXPECT_EQ(result("/V2 " + sv + "/Encoding [0 1] /SubsVector <0100> >> definefont"), "error rangecheck");
    // With a single Encoding entry no ranges follow, (1 + 1) x 0 + 1 = 1, so the leading byte
    // alone is enough.
    EXPECT_EQ(result("/V3 " + sv + "/Encoding [0] /SubsVector <01> >> definefont /FMapType get"), "6");
    // A first byte of 4 asks for ranges of 5 bytes. That width gets limitcheck, not the rangecheck
    // of a short string.
    EXPECT_EQ(result("/V4 " + sv + "/Encoding [0 1] /SubsVector <04000000000000> >> definefont"), "error limitcheck");
}

TEST_F(FontDefine, NumbersToFixed)
{
    struct Case {
        PSObject number;
        Fixed expected;
    };
    // Fixed has 16 fraction bits: 3 becomes 3 x 65536, and 1.5 becomes 0x18000. Its whole part
    // ends at 32767, so 40000 and -40000 are held at the largest and smallest values instead of
    // wrapping round.
    for (const Case& c : {Case{makeInteger(40000), 0x7FFFFFFF}, Case{makeInteger(-40000), Fixed(0x80000000)},
                          Case{makeInteger(3), 3 << 16}, Case{makeInteger(-2), -(2 << 16)},
                          Case{makeReal(1.5f), 0x18000}})
        EXPECT_EQ(numberToFixed(c.number), c.expected) << objectInt(c.number);
    EXPECT_EQ(raisedName([] { numberToFixed(NullObject); }), "typecheck");
}

// The contexts package learns of every PostScript run made for a glyph.
TEST_F(FontDefine, GlyphRunsAreBracketedByTheExecHook)
{
    // Static so that the hook, a lambda without captures, can reach it. It therefore outlives the
    // test body and is cleared first.
    static std::vector<std::pair<int, std::int32_t>> calls;
    calls.clear();
    // The value is kept only for the closing call, phase -1; opening calls are recorded with 0.
    fontExecHookSet([](int phase, std::int32_t value) { calls.push_back({phase, phase < 0 ? value : 0}); });
    EXPECT_EQ(fontProcedureRun(runText("{1 2 add}")), 0);
    EXPECT_NE(fontProcedureRun(runText("{undefinedname}")), 0);
    // Resets the error state after the run that failed on purpose.
    interpSetError(0);
    // Without this the hook would go on recording later runs.
    fontExecHookSet(nullptr);
    // Two runs with two calls each. The failed run must be closed as well, and its closing value
    // is nonzero where the successful one passes 0.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], std::make_pair(1, 0));
    EXPECT_EQ(calls[1], std::make_pair(-1, 0));
    EXPECT_EQ(calls[2].first, 1);
    EXPECT_EQ(calls[3].first, -1);
    EXPECT_NE(calls[3].second, 0);
}

} // namespace
} // namespace fontDefineTest
