// What a page's marks paint through stays with the page until it prints:
// a mark recorded under a graphics state whose values (transfer, colour
// transfer, black generation, screens and halftones, colour-space lookups
// and tint transforms, pattern cells, a Type 3 font's glyphs) are let go by
// a restore or a grestore before showpage prints exactly as it does when
// showpage comes first, and a job that ends without showpage leaves the
// next job's page as it would be alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"

namespace heldPagesTest {
namespace {

using namespace pstoolPages;

const char* kGrayImage = "gsave 10 10 translate 60 40 scale 8 4 8 [8 0 0 4 0 0]"
                         " <00081018202830384048505860687078808890989fa0a8b0b8c0c8d0d8e0e8f0f8> image grestore\n";
const char* kRgbImage = "gsave 10 10 translate 60 40 scale 4 2 8 [4 0 0 2 0 0]"
                        " <00254a6f94b9de03284d7297bce1062b50759abfe4092e53> false 3 colorimage grestore\n";
const char* kMask = "gsave 0 0 1 0 setcmykcolor 10 10 translate 60 40 scale 8 4 true [8 0 0 4 0 0] <a5c33c5a>"
                    " imagemask grestore\n";
const char* kFill = "0.3 setgray 10 10 60 40 rectfill\n";
const char* kSpot = "{dup mul exch dup mul add 1 exch sub}";

struct Case {
    const char* name;
    std::string state;
    std::string drawing;
};

std::vector<Case> cases()
{
    std::string spot = kSpot;
    return {
        {"transfer, image", "{1 exch sub} settransfer", kGrayImage},
        {"transfer, fill", "{1 exch sub} settransfer", kFill},
        {"transfer, mask", "{0.5 mul} settransfer", kMask},
        {"colour transfer", "{0.5 mul} {1 exch sub} {dup mul} {} setcolortransfer", kRgbImage},
        {"black generation and undercolour removal",
         "{0.8 mul} setblackgeneration {0.5 mul} setundercolorremoval", kRgbImage},
        {"setscreen", "37 15 " + spot + " setscreen", kGrayImage},
        {"halftone type 1",
         "<< /HalftoneType 1 /Frequency 47 /Angle 30 /SpotFunction " + spot + " >> sethalftone", kGrayImage},
        {"halftone type 1, fill",
         "<< /HalftoneType 1 /Frequency 47 /Angle 30 /SpotFunction " + spot + " >> sethalftone", kFill},
        {"halftone type 3",
         "<< /HalftoneType 3 /Width 4 /Height 4 /Thresholds <00102030405060708090a0b0c0d0e0f0> >> sethalftone",
         kGrayImage},
        {"halftone type 5",
         "<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 30 /Angle 45 /SpotFunction " + spot +
             " >> /Cyan << /HalftoneType 3 /Width 2 /Height 2 /Thresholds <10408020> >> >> sethalftone",
         kRgbImage},
        {"indexed lookup", "[/Indexed /DeviceRGB 3 <ff000000ff000000ff808080>] setcolorspace",
         "gsave 10 10 translate 60 40 scale << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8"
         " /Decode [0 255] /ImageMatrix [4 0 0 1 0 0] /DataSource <00010203> >> image grestore\n"},
        {"separation tint transform",
         "[/Separation /Spot /DeviceCMYK {dup 0.5 mul exch 0 exch 0}] setcolorspace",
         "gsave 10 10 translate 60 40 scale << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8"
         " /Decode [0 1] /ImageMatrix [4 0 0 1 0 0] /DataSource <206080ff> >> image grestore\n"},
        {"pattern cell",
         "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 8 8] /XStep 8 /YStep 8 /PaintProc { pop"
         " 0 1 0 0 setcmykcolor 0 0 4 4 rectfill 1 0 0 0 setcmykcolor 4 4 4 4 rectfill } >> matrix makepattern"
         " setpattern",
         "10 10 60 40 rectfill\n"},
        {"type 3 glyphs",
         "/T3 << /FontType 3 /FontMatrix [0.01 0 0 0.01 0 0] /FontBBox [0 0 100 100] /Encoding [256 {/g} repeat]"
         " /BuildChar { pop pop 100 0 0 0 100 100 setcachedevice 10 10 80 80 rectfill } >> definefont"
         " 20 scalefont setfont",
         "0 0 1 0 setcmykcolor 10 10 moveto (ABAB) show\n"},
    };
}

// VM taken again after a restore: whatever was given back is written over
// before the page prints.
const char* kOverwrite =
    "0 1 400 { [ exch {dup mul} {0.5 exp} 1 2 3 ] pop (xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx) pop } for\n";

TEST(HeldPages, RestoreOrGrestoreBeforeShowpageChangesNothing)
{
    // Page by page: printed before the restore, after the restore, after a
    // grestore.  The page after showpage is erased under the state it leaves
    // (white through an inverting transfer is black), so the first one
    // erases again after its restore.
    std::string job;
    for (const Case& c : cases()) {
        job += "save\n" + c.state + "\n" + c.drawing + "showpage restore erasepage\n";
        job += "save\n" + c.state + "\n" + c.drawing + "restore\n" + kOverwrite + "showpage\n";
        job += "gsave\n" + c.state + "\n" + c.drawing + "grestore\n" + kOverwrite + "showpage\n";
    }
    std::vector<Page> pages = printJob("held", job);
    ASSERT_EQ(pages.size(), 3 * cases().size());
    for (std::size_t i = 0; i < cases().size(); ++i) {
        SCOPED_TRACE(cases()[i].name);
        EXPECT_TRUE(inked(pages[3 * i]));
        EXPECT_TRUE(pages[3 * i + 1].cmyk == pages[3 * i].cmyk) << "after restore";
        EXPECT_TRUE(pages[3 * i + 2].cmyk == pages[3 * i].cmyk) << "after grestore";
    }
}

TEST(HeldPages, AJobEndingWithoutShowpageLeavesTheNextJobsPage)
{
    const char* plain = "0 0 1 0 setcmykcolor 20 20 50 30 rectfill showpage\n";
    std::vector<Page> alone = printJob("alone", plain);
    ASSERT_EQ(alone.size(), 1u);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Page>> pages = printJobs("unfinished", {c.state + "\n" + c.drawing, plain});
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_TRUE(pages[0].empty());
        ASSERT_EQ(pages[1].size(), 1u);
        EXPECT_TRUE(pages[1][0].cmyk == alone[0].cmyk);
    }
}

} // namespace
} // namespace heldPagesTest
