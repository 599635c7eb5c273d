// Pages of more pattern cells than the cell cache's limit holds, each still
// marked with by the page or by the cell of the pattern made after it (a
// pattern made while another is the current colour paints with it, so a
// page of them is a chain of cells, each nested in the next).  Printed by
// pstool on the copier's page and on a small raster, each job prints the
// page it prints with the cache's limit raised, and the plain job after it
// prints its page alone, byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace manyPatternsPagesTest {
namespace {

using pstoolPages::Page;

struct Row {
    const char* name;
    const char* job;
};

// n patterns made one after the other while the last one is the current
// colour (kept in an array or not), each filled once; the cell is step
// points square.
std::string chain(int n, const std::string& step, const char* paint, bool kept)
{
    return std::string("%!PS\n") + (kept ? "/A " + std::to_string(n) + " array def\n" : "") + "0 1 " +
           std::to_string(n - 1) + " { /i exch def\n  << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 " +
           step + " " + step + "] /XStep " + step + " /YStep " + step + " /PaintProc { pop " + paint +
           " } >>\n  [i 0.001 mul 1 add 0 0 1 0 0] makepattern /P exch def\n" + (kept ? "  A i P put\n" : "") +
           "  [/Pattern] setcolorspace P setcolor i 10 mod 20 mul i 10 idiv 20 mul 15 15 rectfill\n} for\n"
           "(END) = flush showpage\n";
}

const std::vector<Row>& rows()
{
    static const std::string chain48 = chain(48, "5", "0 0 2 2 rectfill", false);
    static const std::string chain100 = chain(100, "5", "0 0 2 2 rectfill", true);
    static const std::string chainOfPoints = chain(48, "1", "0 0 0.5 0.5 rectfill", true);
    // Patterns that do not paint with one another, made first and kept in
    // an array, then each filled once.
    static const std::string apart =
        "%!PS\n"
        "/A [ 0 1 99 { /i exch def\n"
        "  << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 5 5] /XStep 5 /YStep 5 "
        "/PaintProc { pop 0 0 2 2 rectfill } >>\n"
        "  [i 0.001 mul 1 add 0 0 1 0 0] makepattern } for ] def\n"
        "0 1 99 { /i exch def [/Pattern] setcolorspace A i get setcolor "
        "i 10 mod 20 mul i 10 idiv 20 mul 15 15 rectfill } for\n"
        "(END) = flush showpage\n";
    static const std::vector<Row> all = {{"chain48", chain48.c_str()},
                                         {"chain100", chain100.c_str()},
                                         {"chain-of-points", chainOfPoints.c_str()},
                                         {"apart", apart.c_str()}};
    return all;
}

// The job with the cell cache's limit raised first.
std::string raised(const char* job)
{
    return std::string("%!PS\n<< /MaxPatternCache 10000000 >> setsystemparams\n") + job;
}

const char* kPlain = pstoolPages::kPlainJob;

// The job then the plain job, its page beside the one with the limit
// raised and the plain job's page beside its page alone.
void expectAsRaisedAndTheNextAlone(const char* name, const std::vector<std::vector<Page>>& pages,
                                   const std::vector<Page>& withRoom, const std::vector<Page>& alone,
                                   const std::string& log)
{
    SCOPED_TRACE(name);
    EXPECT_NE(log.find("END"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(withRoom.size(), 1u);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(pstoolPages::inked(withRoom[0]));
    ASSERT_EQ(pages[0].size(), 1u) << log;
    EXPECT_EQ(pages[0][0].width, withRoom[0].width);
    EXPECT_EQ(pages[0][0].height, withRoom[0].height);
    EXPECT_TRUE(pages[0][0].cmyk == withRoom[0].cmyk) << "the page differs from the one with the limit raised";
    ASSERT_EQ(pages[1].size(), 1u) << log;
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

// A case a row: a copier's page is large.
class ManyPatternsOnTheCopiersPage : public testing::TestWithParam<std::size_t> {};

TEST_P(ManyPatternsOnTheCopiersPage, PrintsAsWithTheLimitRaised)
{
    const Row& row = rows()[GetParam()];
    const std::string name = std::string("many-patterns-") + row.name;
    auto alone = pstoolPages::printOnCopiersPage(name + "-alone", VZT_DISK, {kPlain})[0];
    auto withRoom = pstoolPages::printOnCopiersPage(name + "-raised", VZT_DISK, {raised(row.job)})[0];
    std::string log;
    auto pages = pstoolPages::printOnCopiersPage(name, VZT_DISK, {row.job, kPlain}, &log);
    expectAsRaisedAndTheNextAlone(row.name, pages, withRoom, alone, log);
}

INSTANTIATE_TEST_SUITE_P(Rows, ManyPatternsOnTheCopiersPage, testing::Range<std::size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             std::string name = rows()[info.param].name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

TEST(ManyPatternsPages, OnASmallRasterAsWithTheLimitRaised)
{
    auto alone = pstoolPages::printJobs("many-patterns-small-alone", {kPlain}, "", 300, 300)[0];
    for (const Row& row : rows()) {
        const std::string name = std::string("many-patterns-small-") + row.name;
        auto withRoom = pstoolPages::printJobs(name + "-raised", {raised(row.job)}, "", 300, 300)[0];
        std::string log;
        auto pages = pstoolPages::printJobs(name, {row.job, kPlain}, "", 300, 300, &log);
        expectAsRaisedAndTheNextAlone(row.name, pages, withRoom, alone, log);
    }
}

} // namespace
} // namespace manyPatternsPagesTest
