// A pattern whose PaintProc (run for every tile: its box is too large for
// a cell) defines a Type 3 font whose BuildGlyph makes and fills with a
// pattern of its own and leaves the font's dictionary begun, then shows a
// glyph: each run leaves one more font held by a pattern's state until the
// collector takes it, far more than the font cache's buckets were made
// for.  Printed by pstool on a 300 x 300 raster and on the copier's page,
// the job ends in an ordinary error, not the interpreter's internal error,
// and the plain job after it prints the page it prints alone, byte for
// byte.
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"
#include "plainPage.h"

namespace heldFontsPagesTest {
namespace {

const char* kJob =
    "%!PS\n"
    "gsave\n"
    "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1e5 1e5] /XStep 10 /YStep 1e5 /PaintProc { pop {\n"
    "  /F1 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} "
    "repeat]\n"
    "    /BuildGlyph { exch begin pop\n"
    "      << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 3 /YStep 20 /PaintProc { pop 0 0 "
    "1 1 rectfill } >>\n"
    "      [1 0 0 1 0 0] makepattern [/Pattern] setcolorspace setcolor 0 0 40 40 rectfill } >> definefont pop\n"
    "  /F1 findfont 30 scalefont setfont 0 0 moveto (a) show } stopped pop } >> matrix makepattern [/Pattern] "
    "setcolorspace setcolor\n"
    "0 0 300 300 rectfill grestore\n"
    "(END) = flush\n";

using fontPages::kPlain;

// The job, then the plain job: no internal error, the job's own error, and
// the plain job's page as it prints alone.
void expectOrdinaryErrorAndTheNextPageAlone(const std::vector<std::vector<pstoolPages::Page>>& pages,
                                            const std::vector<pstoolPages::Page>& alone, const std::string& log)
{
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Fatal System Error"), std::string::npos) << log;
    EXPECT_NE(log.find("Error: limitcheck"), std::string::npos) << log;
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_TRUE(pages[0].empty());
    ASSERT_EQ(alone.size(), 1u);
    bool inked = false;
    for (std::uint8_t b : alone[0].cmyk)
        inked = inked || b != 0;
    EXPECT_TRUE(inked) << "the plain job alone printed a blank page";
    ASSERT_EQ(pages[1].size(), 1u);
    EXPECT_EQ(pages[1][0].width, alone[0].width);
    EXPECT_EQ(pages[1][0].height, alone[0].height);
    EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk) << "the plain job's page differs from its page alone";
}

TEST(HeldFontsPages, TheJobEndsInAnErrorAndTheNextPrintsAsAloneOnASmallRaster)
{
    std::vector<pstoolPages::Page> alone = pstoolPages::printJobs("held-fonts-alone", {kPlain}, "", 300, 300)[0];
    std::string log;
    auto pages = pstoolPages::printJobs("held-fonts", {kJob, kPlain}, "", 300, 300, &log);
    expectOrdinaryErrorAndTheNextPageAlone(pages, alone, log);
}

TEST(HeldFontsPages, TheJobEndsInAnErrorAndTheNextPrintsAsAloneOnTheCopiersPage)
{
    std::vector<pstoolPages::Page> alone =
        pstoolPages::printOnCopiersPage("held-fonts-copier-alone", VZT_DISK, {kPlain})[0];
    std::string log;
    auto pages = pstoolPages::printOnCopiersPage("held-fonts-copier", VZT_DISK, {kJob, kPlain}, &log);
    expectOrdinaryErrorAndTheNextPageAlone(pages, alone, log);
}

// The nests a glyph procedure can hold, each setting fonts and keeping
// the states in gstate objects, far more than the font cache's buckets
// hold: each runs to its end (a font with no room in the cache is made
// outside it), and the plain job after it prints its page alone.  G, a
// plain font; pin makes G at translation i current and keeps the state;
// T3 (name procedure) defines a Type 3 font of that BuildGlyph; pat
// (procedure) a pattern of that PaintProc; H a font whose glyphs pin;
// showEach (name) shows a glyph of the font at 300 sizes.
const char* kHelpers =
    "%!PS\n"
    "/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat]\n"
    "  /BuildGlyph { pop pop 1000 0 0 0 1000 1000 setcachedevice 0 0 1000 1000 rectfill } >> definefont pop\n"
    "/keep 1000 dict def /i 0 def\n"
    "/pin { /G findfont [10 0 0 10 i 0] makefont setfont keep i gstate put /i i 1 add def } def\n"
    "/T3 { 1 dict begin /bg exch def << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000]\n"
    "  /Encoding [256 {/g} repeat] /BuildGlyph /bg load >> end definefont } def\n"
    "/pat { 1 dict begin /pp exch def << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10\n"
    "  /YStep 10 /PaintProc /pp load >> end [100 0 0 100 0 0] makepattern } def\n"
    "/H { pop pop 1000 0 setcharwidth pin } T3 pop\n"
    "/showEach { 0 1 299 { 1 add exch dup findfont 3 -1 roll scalefont setfont 0 0 moveto (a) show } for pop } "
    "def\n";

TEST(HeldFontsPages, NestsOfHeldFontsRunToTheirEndAndTheNextPrintsAsAlone)
{
    const char* nests[] = {
        // The fonts at 1000 sizes: more held entries than the buckets hold.
        "/k 1000 array def 0 1 999 { dup /G findfont exch 1 add scalefont setfont gstate k 3 1 roll put } for",
        "/O { pop pop 1000 0 setcharwidth { pop pin } pat setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
        "/O { pop pop 1000 0 setcharwidth { pop /H findfont i 1 add scalefont setfont 0 0 moveto (a) show } pat "
        "setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
        "/O { pop pop 1000 0 setcharwidth { pop << /FormType 1 /BBox [0 0 10 10] /Matrix matrix /PaintProc { pop "
        "pin } >> execform } pat setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
        "/O { pop pop 1000 0 setcharwidth { pop pin i 100 gt { stop } if } pat setpattern 0 0 1000 1000 rectfill "
        "} T3 pop { /O showEach } stopped pop 300 { pin } repeat",
        "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont { pop pop pop pin } (a) cshow } T3 "
        "pop /O showEach",
    };
    std::vector<pstoolPages::Page> alone = pstoolPages::printJobs("held-nests-alone", {kPlain}, "", 300, 300)[0];
    std::vector<std::string> jobs;
    for (const char* nest : nests) {
        jobs.push_back(std::string(kHelpers) + nest + "\n(END) = flush\n");
        jobs.push_back(kPlain);
    }
    std::string log;
    auto pages = pstoolPages::printJobs("held-nests", jobs, "", 300, 300, &log);
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error:"), std::string::npos) << log;
    std::size_t ends = 0;
    for (std::size_t at = log.find("END"); at != std::string::npos; at = log.find("END", at + 1))
        ++ends;
    EXPECT_EQ(ends, std::size(nests)) << log;
    ASSERT_EQ(pages.size(), jobs.size());
    ASSERT_EQ(alone.size(), 1u);
    for (std::size_t j = 1; j < jobs.size(); j += 2) {
        ASSERT_EQ(pages[j].size(), 1u) << "the plain job after nest " << j / 2;
        EXPECT_TRUE(pages[j][0].cmyk == alone[0].cmyk) << "the plain job's page after nest " << j / 2;
    }
}

} // namespace
} // namespace heldFontsPagesTest
