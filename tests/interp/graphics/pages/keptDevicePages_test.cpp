// A page device kept in a gstate object after the graphics state has moved
// on to another device, then let go and collected: the device's settings
// belong to it until it goes.  Printed by pstool on a small raster and on
// the copier's page, the job ends as it should and the plain job after it
// prints the page it prints alone, byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace keptDevicePagesTest {
namespace {

const char* kJob = "%!PS\n"
                   "gsave << /PageSize [595 842] >> setpagedevice /kept gstate def grestore\n"
                   "<< /PageSize [612 792] >> setpagedevice /kept null def 2 vmreclaim\n"
                   "(KEPT DEVICE GONE) = flush\n";

const char* kPlain = pstoolPages::kPlainJob;

void expectTheNextPageAlone(const std::vector<std::vector<pstoolPages::Page>>& pages,
                            const std::vector<pstoolPages::Page>& alone, const std::string& log)
{
    EXPECT_NE(log.find("KEPT DEVICE GONE"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    ASSERT_EQ(pages.size(), 2u);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(pstoolPages::inked(alone[0])) << "the plain job alone printed a blank page";
    ASSERT_EQ(pages[1].size(), 1u) << log;
    EXPECT_EQ(pages[1][0].width, alone[0].width);
    EXPECT_EQ(pages[1][0].height, alone[0].height);
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

TEST(KeptDevicePages, TheNextJobPrintsAsAloneOnASmallRaster)
{
    auto alone = pstoolPages::printJobs("kept-device-alone", {kPlain}, "", 300, 300)[0];
    std::string log;
    auto pages = pstoolPages::printJobs("kept-device", {kJob, kPlain}, "", 300, 300, &log);
    expectTheNextPageAlone(pages, alone, log);
}

TEST(KeptDevicePages, TheNextJobPrintsAsAloneOnTheCopiersPage)
{
    auto alone = pstoolPages::printOnCopiersPage("kept-device-copier-alone", VZT_DISK, {kPlain})[0];
    std::string log;
    auto pages = pstoolPages::printOnCopiersPage("kept-device-copier", VZT_DISK, {kJob, kPlain}, &log);
    expectTheNextPageAlone(pages, alone, log);
}

} // namespace
} // namespace keptDevicePagesTest
