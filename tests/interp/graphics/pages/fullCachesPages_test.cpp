// Jobs that fill one of the interpreter's caches with entries they still
// hold and then ask for one more: pattern cells marked with by the page or
// by the cell of the pattern made after them (a pattern made while another
// is the current colour paints with it), form cells held by the page, the
// user-path cache, the screen cache (screens in gstate objects), sampled
// transfer tables and colour renderings.  Each job NAME.ps has beside it
// NAME-room.ps, the same job with the cache's limit raised or the same
// page painted without the cache.  Printed by pstool on the copier's page,
// each job prints that page; the plain job after it prints its page alone,
// byte for byte; and the disk's screen store keeps no more screens than
// its cache counts.  The pattern jobs print so on a small raster too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace fullCachesPagesTest {
namespace {

namespace fs = std::filesystem;
using pstoolPages::Page;

const char* const kRows[] = {"patternChain48",   "patternChain100", "patternChainOfPoints",
                             "patternsApart",    "forms",           "userPaths",
                             "screens",          "transfers",       "colourRenderings"};
const char* const kPatternRows[] = {"patternChain48", "patternChain100", "patternChainOfPoints", "patternsApart"};

std::string job(const std::string& name) { return pstoolPages::fileText(fs::path(VZT_FULL_CACHES_JOBS) / (name + ".ps")); }
std::string room(const std::string& name) { return job(name + "-room"); }

// The store's files: kept (screens under their keys) and temporary.
struct StoreFiles {
    int kept = 0, temporary = 0;
};

StoreFiles storeFiles(const fs::path& disk)
{
    StoreFiles n;
    for (const auto& e : fs::recursive_directory_iterator(disk)) {
        const std::string name = e.path().filename().string();
        if (e.path().parent_path().filename() != "PSscreen" || name.size() != 10)
            continue;
        if (name.compare(8, 2, ".C") == 0)
            n.kept += 1;
        else if (name.compare(8, 2, ".T") == 0)
            n.temporary += 1;
    }
    return n;
}

// Jobs through one pstool on the copier's page of a copy of the default
// disk; answers their pages, and what the disk's screen store then holds.
std::vector<std::vector<Page>> printOnTheCopiersPage(const std::string& name, const std::vector<std::string>& jobs,
                                                     std::string* log, StoreFiles* files)
{
    const fs::path disk = fs::temp_directory_path() / ("vzt-full-caches-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(disk);
    fs::create_directories(disk);
    fs::copy(fs::path(VZT_DISK) / "pesko", disk / "pesko", fs::copy_options::recursive);
    auto pages = pstoolPages::printJobs(name, jobs, "-d " + disk.string(), 0, 0, log);
    if (files)
        *files = storeFiles(disk);
    fs::remove_all(disk);
    return pages;
}

// The job's page beside the one with room, and the plain job's after it
// beside its page alone.
void expectAsWithRoomAndTheNextAlone(const std::vector<std::vector<Page>>& pages, const std::vector<Page>& withRoom,
                                     const std::vector<Page>& alone, const std::string& log,
                                     const std::string& roomLog)
{
    EXPECT_NE(roomLog.find("END"), std::string::npos) << roomLog;
    EXPECT_NE(log.find("END"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    ASSERT_EQ(withRoom.size(), 1u);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(pstoolPages::inked(withRoom[0]));
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(pages[0].size(), 1u) << log;
    EXPECT_EQ(pages[0][0].width, withRoom[0].width);
    EXPECT_EQ(pages[0][0].height, withRoom[0].height);
    EXPECT_TRUE(pages[0][0].cmyk == withRoom[0].cmyk) << "the page differs from the one with room";
    ASSERT_EQ(pages[1].size(), 1u) << log;
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

// A case a row: a copier's page is large.
class FullCachesOnTheCopiersPage : public testing::TestWithParam<const char*> {};

TEST_P(FullCachesOnTheCopiersPage, PrintsAsWithRoomAndTheNextJobAsAlone)
{
    const std::string row = GetParam();
    const std::string name = "full-caches-" + row;
    StoreFiles plainFiles, files;
    auto alone = printOnTheCopiersPage(name + "-alone", {pstoolPages::kPlainJob}, nullptr, &plainFiles)[0];
    std::string roomLog, log;
    auto withRoom = printOnTheCopiersPage(name + "-room", {room(row)}, &roomLog, nullptr)[0];
    auto pages = printOnTheCopiersPage(name, {job(row), pstoolPages::kPlainJob}, &log, &files);
    expectAsWithRoomAndTheNextAlone(pages, withRoom, alone, log, roomLog);
    // Screens the cache could not take went with their jobs: the store
    // keeps what its cache counts (1000 entries at most), and no more
    // temporary screens than the plain job leaves (the default screen's).
    EXPECT_LE(files.kept, 1000);
    EXPECT_LE(files.temporary, plainFiles.temporary);
}

INSTANTIATE_TEST_SUITE_P(Rows, FullCachesOnTheCopiersPage, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Cells nested deeper than their player may recurse: the job ends in an
// error (or prints its page), and the plain job after it prints its page
// alone.
TEST(FullCachesPages, CellsNestedTooDeepEndTheJobAndTheNextPrintsAsAlone)
{
    auto alone = printOnTheCopiersPage("full-caches-deep-alone", {pstoolPages::kPlainJob}, nullptr, nullptr)[0];
    std::string log;
    auto pages = printOnTheCopiersPage("full-caches-deep", {job("patternsNestedDeep"), pstoolPages::kPlainJob}, &log,
                                       nullptr);
    ASSERT_EQ(pages.size(), 2u);
    const bool printed = log.find("END") != std::string::npos;
    EXPECT_EQ(pages[0].size(), printed ? 1u : 0u) << log;
    EXPECT_NE(log.find(printed ? "END" : "Error"), std::string::npos) << log;
    ASSERT_EQ(pages[1].size(), 1u) << log;
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

TEST(FullCachesPages, PatternJobsOnASmallRasterPrintAsWithRoom)
{
    auto alone = pstoolPages::printJobs("full-caches-small-alone", {pstoolPages::kPlainJob}, "", 300, 300)[0];
    for (const char* row : kPatternRows) {
        SCOPED_TRACE(row);
        const std::string name = std::string("full-caches-small-") + row;
        std::string roomLog, log;
        auto withRoom = pstoolPages::printJobs(name + "-room", {room(row)}, "", 300, 300, &roomLog)[0];
        auto pages = pstoolPages::printJobs(name, {job(row), pstoolPages::kPlainJob}, "", 300, 300, &log);
        expectAsWithRoomAndTheNextAlone(pages, withRoom, alone, log, roomLog);
    }
}

} // namespace
} // namespace fullCachesPagesTest
