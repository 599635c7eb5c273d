// The user-path cache: its limits and parameters, reuse at other
// translations, eviction, and the regions it lends staying valid and
// released on every way out.
#include <string>

#include "graphicsFixture.h"
#include "interp/memory/heap.h"
#include "interp/params/param.h"
#include "interp/graphics/upathCache.h"
#include "rasterDevice.h"

namespace upathCacheTest {
namespace {

using rasterdevice::H;
using rasterdevice::W;

class UpathCacheTest : public RasterDeviceTest {
protected:
    static UpCacheStatus status()
    {
        UpCacheStatus s;
        upCacheStatus(&s);
        return s;
    }

    static std::int32_t param(const char* set, const char* name)
    {
        std::int32_t v = -1;
        EXPECT_EQ(paramGet(set, name, &v), 1) << name;
        return v;
    }

    static void setParam(const char* set, const char* name, std::int32_t value)
    {
        ParamItem item{name, {}};
        item.value.integer = value;
        paramSetOne(set, &item, 1, 0);
    }

    // A distinct small triangle for each n.
    static std::string triangle(int n)
    {
        return "[/ucache cvx 0 0 1000 20 /setbbox cvx " + std::to_string(n) + " 0 /moveto cvx " +
               std::to_string(n + 8) + " 0 /lineto cvx " + std::to_string(n + 4) + " 8 /lineto cvx /closepath cvx] cvx";
    }

    std::vector<std::uint8_t> paint(const char* program)
    {
        clear();
        EXPECT_EQ(run(program).error, "") << program;
        return r.px;
    }
};

const char* const kSquare = "{ucache 0 0 50 50 setbbox 10 10 moveto 40 10 lineto 40 40 lineto 10 40 lineto closepath}";

TEST_F(UpathCacheTest, ParametersAreClampedAndALowerLimitEvicts)
{
    EXPECT_EQ(param("system", "MaxUPathCache"), kUpCacheMaxBytes);
    EXPECT_EQ(param("user", "MaxUPathItem"), kUpCacheItemDefault);
    setParam("system", "MaxUPathCache", 400000);
    EXPECT_EQ(param("system", "MaxUPathCache"), 300000);

    ASSERT_EQ(run((std::string(kSquare) + " ufill").c_str()).error, "");
    EXPECT_EQ(status().rsize, 1);
    EXPECT_GT(param("system", "CurUPathCache"), 0);
    EXPECT_EQ(param("system", "CurUPathCache"), status().bsize);
    setParam("system", "MaxUPathCache", -5);
    EXPECT_EQ(param("system", "MaxUPathCache"), 0);
    EXPECT_EQ(status().rsize, 0);
    EXPECT_EQ(status().bsize, 0);

    setParam("system", "MaxUPathCache", 30000);
    setParam("user", "MaxUPathItem", 20000);
    EXPECT_EQ(param("user", "MaxUPathItem"), 10000);
    setParam("user", "MaxUPathItem", -1);
    EXPECT_EQ(param("user", "MaxUPathItem"), 0);
}

TEST_F(UpathCacheTest, SetucacheparamsTakesTheTopmostValue)
{
    const Case cases[] = {
        {"ucachestatus", "-mark- 0 300000 0 900 5000", ""},
        {"mark setucacheparams ucachestatus", "-mark- 0 300000 0 900 5000", ""},
        {"mark 1 2 3 setucacheparams ucachestatus", "-mark- 0 300000 0 900 3", ""},
        {"mark 1 2 3000000 setucacheparams ucachestatus", "-mark- 0 300000 0 900 100000", ""},
        {"mark (x) setucacheparams", nullptr, "typecheck"},
        {"1 setucacheparams", nullptr, "unmatchedmark"},
        // save and restore keep the limit with the save level.
        {"save mark 7 setucacheparams restore ucachestatus", "-mark- 0 300000 0 900 5000", ""},
    };
    for (const Case& c : cases) {
        run("mark 5000 setucacheparams");
        GraphicsRun out = run(c.program);
        if (c.stack)
            EXPECT_EQ(out, ok(c.stack)) << c.program;
        else
            EXPECT_EQ(out.error, c.error) << c.program;
    }
}

// Renderings are made at the rounded translation and moved by whole pixels.
TEST_F(UpathCacheTest, ReusesARenderingAtOtherTranslations)
{
    std::string fill = std::string(kSquare) + " ufill";
    auto at = [&](const char* t) { return paint((std::string("initgraphics ") + t + " translate " + fill).c_str()); };
    auto uncachedAt = [&](const char* t) {
        std::string p = std::string("initgraphics ") + t +
                        " translate {0 0 50 50 setbbox 10 10 moveto 40 10 lineto 40 40 lineto 10 40 lineto closepath} "
                        "ufill";
        return paint(p.c_str());
    };
    std::vector<std::uint8_t> at10 = uncachedAt("10 0"), at11 = uncachedAt("11 0");
    EXPECT_EQ(at("10.2 0"), at10);
    EXPECT_EQ(status().misses, 1u);
    EXPECT_EQ(at("10.4 0"), at10);
    EXPECT_EQ(at("10.6 0"), at11);
    EXPECT_EQ(at("10 0"), at10);
    EXPECT_EQ(status().misses, 1u);
    EXPECT_EQ(status().hits, 3u);
    EXPECT_EQ(status().rsize, 1);
    EXPECT_FALSE(status().inUse);
    // Another scale is another rendering.
    at("2 2 scale 0 0");
    EXPECT_EQ(status().rsize, 2);
}

TEST_F(UpathCacheTest, TheNineHundredAndFirstRenderingEvictsTheOldest)
{
    std::string program = "0 1 900 { /n exch def [/ucache cvx 0 0 1000 20 /setbbox cvx n 0 /moveto cvx n 8 add 0 "
                          "/lineto cvx n 4 add 8 /lineto cvx /closepath cvx] cvx ufill } for";
    ASSERT_EQ(run(program.c_str()).error, "");
    UpCacheStatus s = status();
    EXPECT_EQ(s.misses, 901u);
    EXPECT_EQ(s.rsize, 900);
    EXPECT_LT(s.bsize, s.bmax);
    run((triangle(1) + " ufill").c_str());
    EXPECT_EQ(status().hits, 1u);
    run((triangle(0) + " ufill").c_str());
    EXPECT_EQ(status().misses, 902u);
    EXPECT_EQ(status().rsize, 900);
}

TEST_F(UpathCacheTest, PathsTooLargeForAnEntryArePaintedUncached)
{
    // 2000 elements make a key of more than 10000 bytes.
    std::string big = "[/ucache cvx 0 0 100 100 /setbbox cvx 10 10 /moveto cvx 1 1 664 { pop 0.01 0 /rlineto cvx } "
                      "for 50 50 /lineto cvx /closepath cvx] cvx ufill";
    ASSERT_EQ(run(big.c_str()).error, "");
    EXPECT_EQ(status().rsize, 0);
    EXPECT_EQ(status().bsize, 0);
    EXPECT_GT(r.marks, 0);
    // An entry larger than MaxUPathItem is not kept either.
    run("mark 10 setucacheparams");
    ASSERT_EQ(run((std::string(kSquare) + " ufill").c_str()).error, "");
    EXPECT_EQ(status().rsize, 0);
    EXPECT_EQ(status().bsize, 0);
}

TEST_F(UpathCacheTest, StrokeRenderingsMatchTheirParameters)
{
    const char* path = "{ucache 0 0 100 100 setbbox 10 10 moveto 90 10 lineto 50 80 lineto}";
    auto stroke = [&](const char* setup) { run((std::string("initgraphics ") + setup + " " + path + " ustroke").c_str()); };
    stroke("2 setlinewidth");
    stroke("2 setlinewidth");
    EXPECT_EQ(status().hits, 1u);
    stroke("3 setlinewidth");
    stroke("2 setlinewidth 1 setlinejoin");
    stroke("2 setlinewidth [4 2] 0 setdash");
    stroke("2 setlinewidth [4 2] 1 setdash");
    EXPECT_EQ(status().hits, 1u);
    EXPECT_EQ(status().rsize, 5);
    stroke("2 setlinewidth [4 2] 1 setdash");
    EXPECT_EQ(status().hits, 2u);
    // With a matrix operand only an equal matrix matches.
    run((std::string("initgraphics 2 setlinewidth ") + path + " [2 0 0 1 0 0] ustroke").c_str());
    run((std::string("initgraphics 2 setlinewidth ") + path + " [2 0 0 1 0 0] ustroke").c_str());
    EXPECT_EQ(status().hits, 3u);
    // ustrokepath shares a rendering without dashes, not with dashes and round joins.
    run((std::string("initgraphics 2 setlinewidth newpath ") + path + " ustrokepath").c_str());
    EXPECT_EQ(status().hits, 4u);
    run((std::string("initgraphics 2 setlinewidth 1 setlinejoin [4 2] 0 setdash ") + path + " ustroke").c_str());
    run((std::string("initgraphics 2 setlinewidth 1 setlinejoin [4 2] 0 setdash newpath ") + path + " ustrokepath")
            .c_str());
    EXPECT_EQ(status().hits, 4u);
    EXPECT_FALSE(status().inUse);
}

// An aperture lent by the cache stays valid while the user path under test
// is inserted, even when MaxUPathItem was left above a third of a lowered
// MaxUPathCache; afterwards nothing is lent.
TEST_F(UpathCacheTest, ALentRegionIsNeverEvicted)
{
    const char* aperture = "{ucache 0 0 100 100 setbbox 20 20 moveto 30 20 lineto 30 30 lineto closepath}";
    const char* tested = "{ucache 0 0 100 100 setbbox 10 10 moveto 40 10 lineto 40 40 lineto 10 40 lineto closepath}";
    const char* away = "{ucache 0 0 100 100 setbbox 60 60 moveto 70 60 lineto 70 70 lineto closepath}";
    setParam("system", "MaxUPathCache", 300);
    EXPECT_EQ(param("user", "MaxUPathItem"), kUpCacheItemDefault);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run((std::string(aperture) + " " + tested + " inufill").c_str()), ok("true"));
        EXPECT_EQ(run((std::string(away) + " " + tested + " inufill").c_str()), ok("false"));
        EXPECT_FALSE(status().inUse);
    }
    EXPECT_GT(status().hits + status().misses, 0u);
}

// A device whose marking fails: painting from the cache raises.
int failingMark(Device*, regionRecord*, regionRecord*, MarkColour*) { raiseLimitCheck(); }

TEST_F(UpathCacheTest, ErrorsEndTheLoan)
{
    ASSERT_EQ(run((std::string(kSquare) + " ufill").c_str()).error, "");
    procs.mark = failingMark;
    EXPECT_EQ(run((std::string(kSquare) + " ufill").c_str()).error, "limitcheck");
    EXPECT_FALSE(status().inUse);
    procs.mark = rasterdevice::mark;
    // A user path whose segments fail is not cached and the error comes
    // from painting it without the cache.
    EXPECT_EQ(run("{ucache 0 0 10 10 setbbox 1 1 moveto 20 20 lineto} ufill").error, "rangecheck");
    EXPECT_FALSE(status().inUse);
    EXPECT_EQ(status().rsize, 1);
    // A failing aperture leaves nothing lent and nothing allocated.
    const char* failing = "{ {ucache 0 0 100 100 setbbox 20 20 moveto 30 20 lineto 30 30 lineto closepath} "
                          "{0 0 10 10 setbbox 1 1 moveto 20 20 lineto} inufill } stopped pop clear";
    // The first runs may grow pools and caches once (a cache can take one
    // more block after twenty runs); a loan left behind would grow the heap
    // on every run of the measured twenty.
    for (int i = 0; i < 60; ++i)
        run(failing);
    HeapStats before;
    heapStats(&before);
    for (int i = 0; i < 20; ++i)
        run(failing);
    HeapStats after;
    heapStats(&after);
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
    EXPECT_FALSE(status().inUse);
}

// uappend of a ucache path onto an empty current path gives it the cached
// fill region; onto a non-empty one it does not.
TEST_F(UpathCacheTest, UappendAttachesTheFillRegionToAnEmptyPath)
{
    ASSERT_EQ(run((std::string("newpath ") + kSquare + " uappend").c_str()).error, "");
    EXPECT_NE(gstate->path.region, 0u);
    EXPECT_FALSE(status().inUse);
    std::vector<std::uint8_t> attached = paint("fill");
    std::vector<std::uint8_t> plain =
        paint("newpath 10 10 moveto 40 10 lineto 40 40 lineto 10 40 lineto closepath fill");
    EXPECT_EQ(attached, plain);
    ASSERT_EQ(run((std::string("newpath 0 0 moveto ") + kSquare + " uappend").c_str()).error, "");
    EXPECT_EQ(gstate->path.region, 0u);
}

} // namespace
} // namespace upathCacheTest
