// A Type 1 font downloaded by a job, carrying the Flex and hint-replacement
// OtherSubrs that almost every Type 1 font has: their set-up keeps a
// dictionary of its own in the internal dictionary, which the job makes in
// whatever VM it allocates in.  The font must define and show in local and
// in global allocation, twice in a job (the second finds the dictionary the
// first made) and in jobs one after another.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "interp/image/pages/pstoolPages.h"
#include "interp/scalers/t1CharstringText.h"

namespace flexFontTest {
namespace {

using namespace pstoolPages;

// ---- The font program -------------------------------------------------------------

std::string encrypt(const std::string& plain, std::uint16_t r, const std::string& lead)
{
    std::string out;
    for (unsigned char p : lead + plain) {
        auto c = std::uint8_t(p ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

std::string binaryEntry(const std::string& prefix, const std::vector<std::string>& tokens, const char* end)
{
    std::string bytes = encrypt(cs(tokens), 4330, std::string(4, '\0'));
    return prefix + " " + std::to_string(bytes.size()) + " RD " + bytes + " " + end + "\n";
}

// The OtherSubrs as fonts carry them: the Flex procedure's dictionary is
// made in the internal dictionary (in userdict only when that is full) as
// the font is defined, and found there by the Flex procedure; entry 3 is
// hint replacement.
const char* kOtherSubrs = R"(/OtherSubrs
systemdict /internaldict known {
1183615869 systemdict /internaldict get exec
dup /$FlxDict known not {
dup dup length exch maxlength eq
{ pop userdict dup /$FlxDict known not
{ 100 dict begin /mtx matrix def
dup /$FlxDict currentdict put end } if }
{ 100 dict begin /mtx matrix def
dup /$FlxDict currentdict put end }
ifelse
} if
/$FlxDict get begin /exdef {exch def} def end
} if
[ {systemdict /internaldict known {
1183615869 systemdict /internaldict get exec /$FlxDict get begin } { 100 dict begin /mtx matrix def } ifelse
/epY exdef /epX exdef /dmin exch abs 100 div def
epX epY end pop pop } executeonly
{gsave currentpoint newpath moveto} executeonly
{currentpoint grestore gsave currentpoint newpath moveto} executeonly
{systemdict /internaldict known not
{pop 3}
{1183615869 systemdict /internaldict get exec
dup /startlock known
{/startlock get exec}
{dup /strtlck known
{/strtlck get exec}
{pop 3}
ifelse}
ifelse}
ifelse} executeonly
] noaccess def
)";

// The font FontName: "a" a box whose top is a Flex (with hint replacement
// before it), 600 wide; "b" a plain box, 500 wide.
std::string fontProgram(const std::string& name)
{
    std::string priv = "dup /Private 9 dict dup begin\n"
                       "/RD {string currentfile exch readstring pop} executeonly def\n"
                       "/ND {noaccess def} executeonly def\n"
                       "/NP {noaccess put} executeonly def\n"
                       "/BlueValues [-10 0 690 700] def\n/MinFeature {16 16} def\n/password 5839 def\n"
                       "/lenIV 4 def\n";
    priv += kOtherSubrs;
    priv += "/Subrs 5 array\n";
    priv += binaryEntry("dup 0", {"3", "0", "callothersubr", "pop", "pop", "setcurrentpoint", "return"}, "NP");
    priv += binaryEntry("dup 1", {"0", "1", "callothersubr", "return"}, "NP");
    priv += binaryEntry("dup 2", {"0", "2", "callothersubr", "return"}, "NP");
    priv += binaryEntry("dup 3", {"1", "3", "callothersubr", "pop", "callsubr", "return"}, "NP");
    priv += binaryEntry("dup 4", {"0", "690", "hstem", "100", "400", "vstem", "return"}, "NP");
    priv += "ND\n2 index /CharStrings 3 dict dup begin\n";
    priv += binaryEntry("/.notdef", {"0", "500", "hsbw", "endchar"}, "ND");
    priv += binaryEntry("/a",
                        {"0",   "600",      "hsbw",    "0",       "700",     "hstem",    "100",     "400",
                         "vstem", "100",    "0",       "rmoveto", "400",     "0",        "rlineto", "0",
                         "690", "rlineto",  "4",       "3",       "callsubr", "1",       "callsubr", "-200",
                         "0",   "rmoveto",  "2",       "callsubr", "150",    "10",       "rmoveto", "2",
                         "callsubr", "-100", "0",      "rmoveto", "2",       "callsubr", "-50",     "0",
                         "rmoveto", "2",    "callsubr", "-50",    "0",       "rmoveto",  "2",       "callsubr",
                         "-100", "0",       "rmoveto", "2",       "callsubr", "-50",     "-10",     "rmoveto",
                         "2",   "callsubr", "50",      "100",     "690",     "0",        "callsubr", "closepath",
                         "endchar"},
                        "ND");
    priv += binaryEntry("/b",
                        {"50", "500", "hsbw", "0", "0", "rmoveto", "400", "0", "rlineto", "0", "500", "rlineto",
                         "-400", "0", "rlineto", "closepath", "endchar"},
                        "ND");
    priv += "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\n"
            "mark currentfile closefile\n";
    std::string cipher = encrypt(priv, 55665, "\x5a\x17\x3c\x99");
    std::string text = hex(std::vector<std::uint8_t>(cipher.begin(), cipher.end()));
    text = text.substr(1, text.size() - 2); // without the brackets
    std::string zeros;
    for (int i = 0; i < 8; ++i)
        zeros += std::string(64, '0') + "\n";
    return "%!PS-AdobeFont-1.0: " + name +
           " 001\n11 dict begin\n"
           "/FontInfo 1 dict dup begin /version (001) readonly def end readonly def\n"
           "/FontName /" + name + " def\n"
           "/Encoding 256 array 0 1 255 {1 index exch /.notdef put} for dup 97 /a put dup 98 /b put readonly def\n"
           "/PaintType 0 def\n/FontType 1 def\n/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n"
           "/FontBBox {0 0 600 700} readonly def\ncurrentdict end\ncurrentfile eexec\n" +
           text + "\n" + zeros + "cleartomark\n";
}

// ---- The jobs -----------------------------------------------------------------------

// Defines the font twice under two names, each shown on a page of its own,
// and says whether the second found the first one's Flex dictionary.
std::string job(bool global)
{
    std::string text = global ? "true setglobal\n" : "";
    text += fontProgram("FlexOne");
    // Collections between the fonts keep what the first left.
    text += "false setglobal 1183615869 internaldict /$FlxDict get /first exch def 1 vmreclaim 2 vmreclaim\n";
    text += global ? "true setglobal\n" : "";
    text += fontProgram("FlexTwo");
    text += "false setglobal\n"
            "1183615869 internaldict /$FlxDict get first eq (same ) print\n"
            "first gcheck == flush\n"
            "[/FlexOne /FlexTwo] { findfont 24 scalefont setfont 4 4 moveto (ab) show showpage } forall\n";
    return text;
}

// The share of inked pixels in the box (raster columns x0..x1, rows
// counted from the bottom y0..y1).
double inked(const Page& p, int x0, int x1, int y0, int y1)
{
    int ink = 0, all = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            ++all;
            ink += p.at(x, p.height - 1 - y)[3] != 0;
        }
    return double(ink) / all;
}

TEST(FlexFont, DefinedAndShownInLocalAndGlobalVMInJobsOneAfterAnother)
{
    fs::path dir = fs::temp_directory_path() / ("vzt-flex-font-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::ofstream(dir / "local.ps") << job(false);
    std::ofstream(dir / "global.ps") << job(true);
    // 600 x 300 pixels: 72 x 36 points.
    std::string command = std::string(PSTOOL_PATH) + " -g 600x300 -o " + (dir / "out").string() + " " +
                          (dir / "local.ps").string() + " " + (dir / "local.ps").string() + " " +
                          (dir / "global.ps").string() + " " + (dir / "global.ps").string() + " " +
                          (dir / "local.ps").string() + " > " + (dir / "log").string() + " 2>&1";
    int status = std::system(command.c_str());
    std::ifstream log(dir / "log");
    std::string printed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "same false\nsame false\nsame true\nsame true\nsame false\n");
    // 24 points: 200 pixels an em, 0.2 a unit; the text at 4 points
    // (33.3 pixels) from the lower left.  a: 100..500 by 0..700 units,
    // advancing 600; b: 50..450 by 0..500 from there.
    for (int j = 1; j <= 5; ++j)
        for (int pageNumber = 1; pageNumber <= 2; ++pageNumber) {
            Page p;
            std::string name = "job" + std::to_string(j) + "-page" + std::to_string(pageNumber) + ".pam";
            ASSERT_TRUE(readPam(dir / "out" / name, &p)) << name;
            EXPECT_GT(inked(p, 57, 130, 37, 169), 0.99) << name << ": a";
            EXPECT_GT(inked(p, 167, 240, 37, 130), 0.99) << name << ": b";
            EXPECT_LT(inked(p, 137, 160, 40, 170), 0.01) << name << ": between";
            EXPECT_LT(inked(p, 167, 240, 137, 170), 0.01) << name << ": above b";
        }
    fs::remove_all(dir);
}

} // namespace
} // namespace flexFontTest
