// The font cache parameters in the booted interpreter: MaxFontCache sizes
// every font cache, the ratios it divides by refuse 0, the user parameters
// and the cache operators.
#include "bootedFixture.h"
#include "interp/params/param.h"
#include "interp/device/markCache.h"
#include "interp/fonts/fontCacheParams.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/fonts/selectFont.h"
#include "interp/fonts/encodingCache.h"

namespace fontCacheParamsTest {
namespace {

class FontCacheParams : public BootedTest {
protected:
    static std::int32_t param(const char* set, const char* name)
    {
        ParamValue v{};
        EXPECT_EQ(paramGet(set, name, &v), 1) << name;
        return v.integer;
    }
    static std::string setParam(const char* set, const char* name, std::int32_t value)
    {
        return PSHarness::raisedName([&] {
            ParamItem item{name, {}};
            item.value.integer = value;
            paramSetOne(set, &item, 1, 0);
        });
    }
    static std::uint32_t capacity(const CacheControl* c) { return c->capacity; }
};

TEST_F(FontCacheParams, TheDefaultBudgetSizesEveryCache)
{
    EXPECT_EQ(param("system", "MaxFontCache"), 285000);
    // Glyphs 1329, ready fonts 83, make-font entries 69, select-font and
    // encoding entries 11 each, before the pools round up to whole chunks.
    struct Case {
        const char* name;
        const CacheControl* cache;
        std::uint32_t least;
    };
    const Case cases[] = {
        {"glyphs", glyphCacheControl(), 1329}, {"ready fonts", readyFontCache(), 83},
        {"make-font", makeFontCache(), 69},    {"select-font", selectFontCache(), 11},
        {"encodings", encodingCache(), 11},
    };
    for (const Case& c : cases) {
        EXPECT_GE(capacity(c.cache), c.least) << c.name;
        EXPECT_LT(capacity(c.cache), c.least + c.least / 2 + 64) << c.name;
    }
    // What the font structures do not take goes to the mark cache: more of
    // it for a larger MaxFontCache.
    std::uint32_t used = 0, bytes = 0, larger = 0;
    markCacheStats(&used, &bytes);
    ASSERT_EQ(run("<< /MaxFontCache 20000000 >> setsystemparams"), ok(""));
    markCacheStats(&used, &larger);
    EXPECT_GT(larger, bytes + 10000000u);
}

TEST_F(FontCacheParams, MaxFontCacheIsClampedAndSizesTheCaches)
{
    EXPECT_EQ(run("<< /MaxFontCache 50000 >> setsystemparams currentsystemparams /MaxFontCache get"),
              ok("100000"));
    // The largest budget: a glyph cache near 65535 entries, not a wrapped one.
    ASSERT_EQ(run("<< /MaxFontCache 100000000 >> setsystemparams"), ok(""));
    EXPECT_EQ(param("system", "MaxFontCache"), 100000000);
    GraphicsRun r = run("cachestatus pop exch pop");
    ASSERT_EQ(r.error, "");
    std::uint32_t glyphs = 0, size = 0;
    glyphCacheStatus(&glyphs, &size);
    EXPECT_GT(size, 65000u);
    EXPECT_LE(size, 65535u);
    EXPECT_GE(capacity(readyFontCache()), 4095u);
    EXPECT_GE(capacity(selectFontCache()), 568u);
    // Writing CurFontCache changes nothing.
    std::int32_t before = param("system", "CurFontCache");
    EXPECT_EQ(setParam("system", "CurFontCache", 5), "");
    EXPECT_EQ(param("system", "CurFontCache"), before);
}

TEST_F(FontCacheParams, RatiosRefuseZeroAndLess)
{
    const char* names[] = {"AvgFontItem",  "GlyphsPerRFE", "RFEsPerMFEs",     "MFEsPerSFEs",     "MFEsPerEncs",
                           "GlyphsReleasable", "MaxNameCacheSize", "MinMaxFontCache", "MaxMaxFontCache"};
    for (const char* n : names) {
        std::int32_t old = param("internal", n);
        EXPECT_EQ(setParam("internal", n, 0), "rangecheck") << n;
        EXPECT_EQ(setParam("internal", n, -5), "rangecheck") << n;
        EXPECT_EQ(param("internal", n), old) << n;
    }
    // A new ratio takes effect with the next budget.
    EXPECT_EQ(setParam("internal", "AvgFontItem", 280), "");
    ASSERT_EQ(run("<< /MaxFontCache 285000 >> setsystemparams"), ok(""));
    EXPECT_LT(capacity(glyphCacheControl()), 1000u);
}

TEST_F(FontCacheParams, CacheOperatorsAndUserParameters)
{
    struct Case {
        const char* program;
        const char* stack;
    };
    const Case cases[] = {
        {"currentcacheparams", "-mark- 285000 1250 12500"},
        {"mark setcacheparams count", "0"},
        {"mark 100 2000 setcacheparams currentcacheparams", "-mark- 285000 100 2000"},
        {"mark -3 2000 setcacheparams currentcacheparams", "-mark- 285000 0 2000"},
        {"mark 150000 100 2000 setcacheparams currentcacheparams", "-mark- 150000 100 2000"},
        {"3000 setcachelimit cachestatus", nullptr},
        {"save mark 7 8 setcacheparams restore currentcacheparams", "-mark- 285000 1250 12500"},
    };
    for (const Case& c : cases) {
        run("mark 1250 12500 setcacheparams << /MaxFontCache 285000 >> setsystemparams");
        GraphicsRun r = run(c.program);
        if (c.stack)
            EXPECT_EQ(r, ok(c.stack)) << c.program;
        else
            EXPECT_EQ(r.error, "") << c.program;
    }
    // cachestatus ends with MaxFontItem.
    GraphicsRun r = run("3000 setcachelimit cachestatus 7 1 roll 6 {pop} repeat");
    EXPECT_EQ(r, ok("3000"));
    // MaxFontItem above a fifth of the mark cache is that fifth.
    std::uint32_t used = 0, bytes = 0;
    markCacheStats(&used, &bytes);
    run("1000000000 setcachelimit");
    EXPECT_EQ(param("user", "MaxFontItem"), std::int32_t(bytes / 5));
    EXPECT_EQ(run("mark (x) 1 setcacheparams").error, "typecheck");
}

TEST_F(FontCacheParams, FontResourceDirReadsBackNull)
{
    ParamValue v{};
    ParamItem item{"FontResourceDir", {}};
    item.value.text = "myfonts/";
    paramSetOne("system", &item, 1, 0);
    ASSERT_EQ(paramGet("system", "FontResourceDir", &v), 1);
    EXPECT_STREQ(v.text, "myfonts/");
    item.value.text = "%null";
    paramSetOne("system", &item, 1, 0);
    ASSERT_EQ(paramGet("system", "FontResourceDir", &v), 1);
    EXPECT_STREQ(v.text, "%null");
}

} // namespace
} // namespace fontCacheParamsTest
