// Patterns painted with other patterns.  A pattern's cell is painted once
// in its pattern space and repeated, so every repetition of an outer cell is
// alike: the patterns its PaintProc paints with keep their place in the
// cell, whichever way each level is painted (a cached cell or tiling
// directly, the outer cells, the inner ones or both), at any depth, with
// either tiling type, uncoloured inner patterns and a halftone phase.  The
// page must repeat with the outer step, and every way of painting the same
// job must give the same page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace nestedPatternPagesTest {
namespace {

using pstoolPages::Page;

// Inked box of a page: x0..x1, y0..y1 inclusive; empty when x1 < x0.
struct Box {
    std::int32_t x0, x1, y0, y1;
};

Box inkBox(const Page& p)
{
    Box b{p.width, -1, p.height, -1};
    for (std::int32_t y = 0; y < p.height; ++y)
        for (std::int32_t x = 0; x < p.width; ++x) {
            const std::uint8_t* px = p.at(x, y);
            if (px[0] | px[1] | px[2] | px[3]) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
            }
        }
    return b;
}

bool sameTile(const Page& p, std::int32_t ax, std::int32_t ay, std::int32_t bx, std::int32_t by, std::int32_t size)
{
    for (std::int32_t r = 0; r < size; ++r)
        if (std::memcmp(p.at(ax, ay + r), p.at(bx, by + r), std::size_t(size) * 4) != 0)
            return false;
    return true;
}

struct Tiles {
    int count = 0, unlike = 0;
};

// The page cut into tiles of the outer step from its ink's corner (tiles
// wholly within the ink): how many there are and how many differ from the
// first.  A page that repeats with the step has none unlike.
Tiles tiles(const Page& p, std::int32_t step)
{
    Tiles t;
    const Box b = inkBox(p);
    for (std::int32_t y = b.y0; y + step - 1 <= b.y1; y += step)
        for (std::int32_t x = b.x0; x + step - 1 <= b.x1; x += step) {
            t.count += 1;
            if (!sameTile(p, b.x0, b.y0, x, y, step))
                t.unlike += 1;
        }
    return t;
}

// Three levels: discs (step 10, made in default space), a cell of 20 with a
// step of 24 filled with the discs and framed, and a cell of 60 with a step
// of 70 filled with those and framed.  A level marked direct also paints,
// in its PaintProc, with a pattern too large for a cell, so that it is
// never cached and is tiled directly.
struct Levels {
    int tiling = 1;
    bool middleDirect = false, outerDirect = false;
    bool uncolouredDiscs = false;
    const char* before = "";
};

const char* kDirect = "gsave direct setpattern 0 0 1 1 rectfill grestore ";

std::string patterns(const Levels& l)
{
    const std::string t = std::to_string(l.tiling);
    std::string discs =
        l.uncolouredDiscs
            ? "[/Pattern /DeviceRGB] setcolorspace 1 0 0 discs setcolor "
            : "discs setpattern ";
    return std::string(l.before) + "\n" +
           "/direct << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1 1] /XStep 1e5 /YStep 1e5 "
           "/PaintProc { pop } >> matrix makepattern def\n"
           "/discs << /PatternType 1 /PaintType " + (l.uncolouredDiscs ? "2" : "1") + " /TilingType " + t +
           " /BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc { pop " +
           (l.uncolouredDiscs ? "" : "1 0 0 setrgbcolor ") + "5 5 3 0 360 arc fill } >> matrix makepattern def\n"
           "/cell << /PatternType 1 /PaintType 1 /TilingType " + t +
           " /BBox [0 0 20 20] /XStep 24 /YStep 24 /PaintProc { pop " + (l.middleDirect ? kDirect : "") + discs +
           "0 0 20 20 rectfill 0 0 1 setrgbcolor 1 setlinewidth 0.5 0.5 19 19 rectstroke } >> matrix makepattern def\n"
           "/outer << /PatternType 1 /PaintType 1 /TilingType " + t +
           " /BBox [0 0 60 60] /XStep 70 /YStep 70 /PaintProc { pop " + (l.outerDirect ? kDirect : "") +
           "cell setpattern 3 3 54 54 rectfill 0 1 0 setrgbcolor 2 setlinewidth 1 1 58 58 rectstroke } >> "
           "matrix makepattern def\n";
}

std::string twoLevelJob(const Levels& l) { return patterns(l) + "cell setpattern 0 0 192 192 rectfill showpage\n"; }
std::string threeLevelJob(const Levels& l) { return patterns(l) + "outer setpattern 0 0 165 165 rectfill showpage\n"; }

void expectAlikeAndSame(const char* what, const std::vector<std::vector<Page>>& pages,
                        const std::vector<std::string>& names, std::int32_t step)
{
    ASSERT_EQ(pages.size(), names.size()) << what;
    for (std::size_t j = 0; j < pages.size(); ++j) {
        ASSERT_EQ(pages[j].size(), 1u) << what << ", " << names[j];
        const Tiles t = tiles(pages[j][0], step);
        EXPECT_GE(t.count, 4) << what << ", " << names[j];
        EXPECT_EQ(t.unlike, 0) << what << ", " << names[j] << ": " << t.unlike << " of " << t.count
                               << " outer cells unlike the first";
        if (j > 0) {
            EXPECT_TRUE(pages[j][0].cmyk == pages[0][0].cmyk)
                << what << ": " << names[j] << " prints another page than " << names[0];
        }
    }
}

TEST(NestedPatternPages, TwoLevelsEveryOuterCellAlikeCachedOrDirect)
{
    // 24 points at 600 dpi: 200 pixels.
    Levels cached, outerDirect, allDirect;
    outerDirect.middleDirect = true;
    allDirect.before = "<< /MaxPatternItem 0 >> setuserparams";
    const std::vector<std::string> names = {"cached", "outer cells tiled directly", "every level tiled directly"};
    expectAlikeAndSame("two levels",
                       pstoolPages::printJobs("nested-two", {twoLevelJob(cached), twoLevelJob(outerDirect),
                                                             twoLevelJob(allDirect)},
                                              "", 1700, 1700),
                       names, 200);
}

TEST(NestedPatternPages, ThreeLevelsEveryOuterCellAlikeWhicheverLevelsAreCached)
{
    // 70 points at 600 dpi: 583 pixels, TilingType 2 rounds them up.
    for (int tiling : {1, 2}) {
        std::vector<std::string> jobs, names;
        for (int mask = 0; mask < 4; ++mask) {
            Levels l;
            l.tiling = tiling;
            l.uncolouredDiscs = true;
            l.middleDirect = (mask & 1) != 0;
            l.outerDirect = (mask & 2) != 0;
            jobs.push_back(threeLevelJob(l));
            names.push_back(std::string(l.outerDirect ? "outer direct" : "outer cached") +
                            (l.middleDirect ? ", middle direct" : ", middle cached"));
        }
        const std::string what = "three levels, TilingType " + std::to_string(tiling);
        expectAlikeAndSame(what.c_str(), pstoolPages::printJobs("nested-three", jobs, "", 1400, 1400), names,
                           tiling == 1 ? 583 : 584);
    }
}

TEST(NestedPatternPages, AHalftonePhaseMovesTheWholePatternAlike)
{
    std::vector<std::string> jobs, names;
    for (int mask : {0, 2, 3}) {
        Levels l;
        l.middleDirect = (mask & 1) != 0;
        l.outerDirect = (mask & 2) != 0;
        jobs.push_back("7 3 sethalftonephase\n" + threeLevelJob(l));
        names.push_back(std::to_string(mask));
    }
    expectAlikeAndSame("halftone phase 7 3", pstoolPages::printJobs("nested-phase", jobs, "", 1400, 1400), names,
                       583);
}

// The copier's page of the default disk.
TEST(NestedPatternPages, OnTheCopiersPage)
{
    Levels cached, outerDirect;
    outerDirect.middleDirect = true;
    const auto pages =
        pstoolPages::printOnCopiersPage("nested-copier", VZT_DISK, {twoLevelJob(cached), twoLevelJob(outerDirect)});
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].size(), 1u);
    EXPECT_EQ(pages[0][0].width, 4925);
    expectAlikeAndSame("the copier's page", pages, {"cached", "outer cells tiled directly"}, 200);
}

} // namespace
} // namespace nestedPatternPagesTest
