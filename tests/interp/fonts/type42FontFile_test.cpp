// DejaVu fonts as Type 42 font files loaded in a fresh interpreter the way
// findfont loads a font's file (@fontfilerun with global allocation): the
// font-file scanner leaves their sfnts data in the file
// (sfnts a byte count, little VM used) whichever comes first in the file,
// CharStrings or sfnts, and whether the strings are hexadecimal or binary;
// their glyphs show as the same fonts run plainly.
#include <filesystem>

#include "fontFilesFixture.h"
#include "tools/type42/type42File.h"

namespace type42FontFileTest {
namespace {

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Layout {
    const char* name;
    bool sfntsFirst; // sfnts before CharStrings (the tool writes it after)
    bool binary;     // "n RD <n bytes>" strings instead of hexadecimal ones
};

// The tool's program rearranged to the layout.
std::string laidOut(std::string program, const Layout& layout)
{
    const std::size_t open = program.find("/sfnts [");
    const std::size_t close = program.find("] def\n", open) + 6;
    std::string sfnts = program.substr(open, close - open);
    program.erase(open, close - open);
    if (layout.binary) {
        std::string binary = "/RD {string currentfile exch readstring pop} bind def\n/sfnts [\n";
        for (std::size_t at = sfnts.find('<'); at != std::string::npos; at = sfnts.find('<', at + 1)) {
            const std::size_t end = sfnts.find('>', at);
            std::string bytes;
            int high = -1;
            for (std::size_t i = at + 1; i < end; ++i) {
                const char c = sfnts[i];
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    continue;
                const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
                if (high < 0) {
                    high = v;
                } else {
                    bytes += char(high << 4 | v);
                    high = -1;
                }
            }
            binary += std::to_string(bytes.size()) + " RD " + bytes + "\n";
            at = end;
        }
        sfnts = binary + "] def\n";
    }
    program.insert(layout.sfntsFirst ? program.find("/CharStrings") : open, sfnts);
    return program;
}

class Type42FontFile : public FontFilesTest, public testing::WithParamInterface<Layout> {
protected:
    void SetUp() override
    {
        FontFilesTest::SetUp();
        if (!std::filesystem::exists(std::string(kDejaVu) + "DejaVuSans.ttf"))
            GTEST_SKIP() << "fonts-dejavu-core is not installed";
    }
    // The font's file in the font folder; its TrueType bytes.
    std::vector<std::uint8_t> install(const std::string& font)
    {
        std::vector<std::uint8_t> ttf = fileBytes(std::string(kDejaVu) + font + ".ttf");
        std::string error;
        const std::string program = type42FromTrueType(ttf, font, &error);
        EXPECT_FALSE(program.empty()) << error;
        put("fonts/" + font + ".t42", laidOut(program, GetParam()));
        return ttf;
    }
    // The marks of a line of text in the font under the name.
    std::vector<showfixture::Placed> marks(const std::string& font)
    {
        s().placed.clear();
        const std::string show = "/" + font +
                                 " findfont [30 0 0 -30 0 0] makefont setfont 40 100 moveto "
                                 "(Hamburgefonstiv, \\(AVWAy\\) 1234!) show";
        EXPECT_EQ(run(show.c_str()).error, "") << font;
        return s().placed;
    }
    // Bytes of global VM in use.
    static std::int64_t globalUsed()
    {
        return std::stoll(run("currentglobal true setglobal vmstatus pop exch pop exch setglobal").stack);
    }
};

TEST_P(Type42FontFile, TheDataStaysOnDiskAndTheFontsShowAsWhenRunPlainly)
{
    const std::string fonts[] = {"DejaVuSans", "DejaVuSerif", "DejaVuSansMono"};
    std::vector<std::vector<showfixture::Placed>> scanned;
    for (const std::string& font : fonts) {
        const std::vector<std::uint8_t> ttf = install(font);
        const std::int64_t before = globalUsed();
        ASSERT_EQ(run(("true setglobal (fonts/" + font + ".t42) @fontfilerun false setglobal").c_str()), ok(""))
            << font;
        const std::int64_t used = globalUsed() - before;
        // sfnts is the byte count of the TrueType data, which stays in the
        // file behind the font's record; what the font took of VM is its
        // dictionaries and glyph names.
        EXPECT_EQ(run(("/" + font + " findfont /sfnts get").c_str()), ok(std::to_string(ttf.size()).c_str()))
            << font;
        EXPECT_EQ(run(("/" + font + " findfont /CharStoreRecord get type").c_str()), ok("stringtype")) << font;
        EXPECT_LT(used, std::int64_t(ttf.size() / 2)) << font;
        // Shown before the next font is found.
        scanned.push_back(marks(font));
        EXPECT_EQ(scanned.back().size(), 28u) << font; // the two spaces leave no mark
    }
    // The same files run plainly: their sfnts strings in VM.
    for (std::size_t i = 0; i < std::size(fonts); ++i) {
        const std::string& font = fonts[i];
        const std::string plain = "Plain" + font;
        ASSERT_EQ(run(("(fonts/" + font + ".t42) run /" + plain + " FontDirectory /" + font +
                       " get definefont /sfnts get type")
                          .c_str()),
                  ok("arraytype"))
            << font;
        EXPECT_EQ(marks(plain), scanned[i]) << font;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Type42FontFile,
                         testing::Values(Layout{"CharStringsFirstHex", false, false},
                                         Layout{"SfntsFirstHex", true, false},
                                         Layout{"CharStringsFirstBinary", false, true},
                                         Layout{"SfntsFirstBinary", true, true}),
                         [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
} // namespace type42FontFileTest
