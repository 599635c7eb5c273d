// The encoding cache and the ready-font cache: shared vectors, element
// checks, codes of glyphs; ready fonts per linear CTM and device kind.
#include "fontsFixture.h"
#include "interp/fonts/encodingCache.h"
#include "interp/fonts/readyFont.h"
#include "interp/graphics/gstate.h"

namespace encodingReadyFontTest {
namespace {

using EncodingCache = FontsTest;
using ReadyFonts = FontsTest;

TEST_F(EncodingCache, ArraysShareVectorsAndElementsAreChecked)
{
    PSObject shared = runText("[/A /B null /A]");
    EncodingEntry* e = encodingCacheLookup(shared, true);
    EXPECT_EQ(encodingCacheLookup(shared, true), e);
    // A copy is another array: another vector.
    PSObject copy = runText("[/A /B null /A]");
    EXPECT_NE(encodingCacheLookup(copy, true), e);
    std::uint16_t a = glyphNameIntern(1, "A", false);
    EXPECT_EQ(e->vector[0], a);
    EXPECT_EQ(e->vector[2], kGlyphNameNotdef); // null is .notdef
    EXPECT_EQ(encodingCodeOfGlyph(a, e), 3);     // the highest code
    EXPECT_EQ(encodingCodeOfGlyph(glyphNameIntern(1, "Z", true), e), -1);
    struct Case {
        const char* array;
        bool names;
        std::string error;
    };
    for (const Case& c : {Case{"[0 1 /A]", false, "typecheck"}, Case{"[/A 1]", true, "typecheck"},
                          Case{"[null]", false, "typecheck"}, Case{"[(s)]", true, "typecheck"},
                          Case{"[0 1 1]", false, ""}}) {
        PSObject array = runText(c.array);
        std::uint32_t count = encodingCache()->count;
        EXPECT_EQ(raisedName([&] { encodingCacheLookup(array, c.names); }), c.error) << c.array;
        EXPECT_EQ(encodingCache()->count, count + (c.error.empty() ? 1 : 0)) << c.array;
    }
}

TEST_F(EncodingCache, AFontsEncodingIsConvertedOnceAtDefinition)
{
    std::uint32_t before = encodingCache()->count;
    ASSERT_EQ(result("/E [/a /b] def /F1 << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] "
                     "/Encoding E /BuildChar {pop pop} >> definefont pop /F2 << /FontType 3 /FontMatrix "
                     "[1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding E /BuildChar {pop pop} >> definefont pop"),
              "");
    EXPECT_EQ(encodingCache()->count, before + 1);
}

TEST_F(ReadyFonts, OnePerLinearCTMAndDeviceKind)
{
    ASSERT_EQ(result("/F << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1 1] /Encoding [] "
                     "/BuildChar {pop pop} >> definefont pop"),
              "");
    PSObject font;
    opStackPush(runText("FontDirectory /F get"));
    opStackPop(&font);
    Matrix two{2, 0, 0, 2, 0, 0}, twenty{20, 0, 0, 20, 0, 0};
    PSObject out;
    MakeFontEntry* small = makeFontCacheLookup(font, two, &out);
    MakeFontEntry* large = makeFontCacheLookup(font, twenty, &out);
    GraphicsState gs{};
    gs.ctm = Matrix{1, 0, 0, 1, 100, 200};
    ReadyFontEntry* r = readyFontFind(small, &gs);
    gs.ctm.tx = -50;
    EXPECT_EQ(readyFontFind(small, &gs), r); // translation does not count
    EXPECT_NE(readyFontFind(large, &gs), r);
    gs.ctm = Matrix{1, 0, 0, -1, 0, 0};
    EXPECT_NE(readyFontFind(small, &gs), r);
    EXPECT_EQ(r->keyKind, kReadyFontByName);
    EXPECT_EQ(r->instanceCount, 1);
    // The graphics state's ready font is set only for its current font.
    EXPECT_EQ(gs.fontInstance, 0u);
    std::uint32_t count = 0, size = 0;
    readyFontCacheStatus(&count, &size);
    EXPECT_EQ(count, 3u);
    // Nothing uses them: a purge in either mode removes them, and their
    // font records lose the uses they held.
    readyFontPurgeAll(kReadyFontNormal);
    readyFontCacheStatus(&count, &size);
    EXPECT_EQ(count, 0u);
}

TEST_F(ReadyFonts, CacheSizesFollowMaxFontCache)
{
    FontCacheFigures f{140, 10, 1600, 120, 600, 600};
    FontCacheSizes s = fontCacheSizesFor(285000, 6000, f);
    EXPECT_EQ(s.glyphs, 1329u);
    EXPECT_EQ(s.readyFonts, 83u);
    EXPECT_EQ(s.makeFonts, 69u);
    EXPECT_EQ(s.selectFonts, 11u);
    EXPECT_EQ(s.encodings, 11u);
    s = fontCacheSizesFor(100000000, 6000, f);
    EXPECT_EQ(s.glyphs, 65535u);
    EXPECT_EQ(s.readyFonts, 4095u);
    EXPECT_EQ(s.makeFonts, 3412u);
    EXPECT_EQ(s.selectFonts, 568u);
    // The glyph cache made for the largest budget keeps its size: the
    // capacity is 16 bits and is never wrapped by the rounding to chunks.
    fontCachesSize(100000000);
    std::uint32_t count = 0, limit = 0;
    glyphCacheStatus(&count, &limit);
    EXPECT_GT(limit, 65000u);
}

} // namespace
} // namespace encodingReadyFontTest
