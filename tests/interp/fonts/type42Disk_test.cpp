// The DejaVu fonts as the default disk has them: wrapped as Type 42 font
// files by the build's tool, loaded through the font-file scanner with
// their sfnts data left in the file, shown as the same font run plainly.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "fontFilesFixture.h"
#include "interp/memory/pageManager.h"
#include "interp/fonts/glyphCache.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/type42Font.h"
#include "tools/type42/type42File.h"

namespace type42DiskTest {
namespace {

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

std::vector<std::uint8_t> fileBytes(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Type42Disk : public FontFilesTest {
protected:
    void SetUp() override
    {
        FontFilesTest::SetUp();
        if (!std::filesystem::exists(kSans))
            GTEST_SKIP() << "fonts-dejavu-core is not installed";
        std::string error;
        program = type42FromTrueType(fileBytes(kSans), "DejaVuSans", &error);
        ASSERT_FALSE(program.empty()) << error;
        put("fonts/DejaVuSans.t42", program);
    }
    // The marks of a line of text in the font under the name.
    std::vector<showfixture::Placed> marks(const char* font)
    {
        s().placed.clear();
        const std::string show = std::string("/") + font +
                                 " findfont [40 0 0 -40 0 0] makefont setfont 50 100 moveto "
                                 "(Hamburgefonstiv, \\(AVWAy\\) 1234!) show";
        EXPECT_EQ(run(show.c_str()).error, "") << font;
        return s().placed;
    }
    std::string program;
};

TEST_F(Type42Disk, TheScannerKeepsTheDataInTheFileAndTheFontShowsAsWhenRunPlainly)
{
    // Run plainly: the sfnts strings in VM; kept as /Plain.
    ASSERT_EQ(run("(fonts/DejaVuSans.t42) run FontDirectory /DejaVuSans get /sfnts get type"), ok("arraytype"));
    ASSERT_EQ(run("/Plain FontDirectory /DejaVuSans get definefont pop").error, "");
    const std::vector<showfixture::Placed> plain = marks("Plain");
    ASSERT_EQ(plain.size(), 28u); // the two spaces leave no mark
    // Through the scanner: sfnts is the byte count of the font, which
    // stays in the file.
    ASSERT_EQ(run("(fonts/DejaVuSans.t42) @fontfilerun FontDirectory /DejaVuSans get /sfnts get"),
              ok(std::to_string(fileBytes(kSans).size()).c_str()));
    EXPECT_EQ(marks("DejaVuSans"), plain);
}

// Glyph masks cached before the page manager compacts memory (as a global
// garbage collection does, e.g. while a font file is scanned) move with
// their slots: glyphs shown afterwards and the purge that lets go of all of
// them free each mask once.
TEST_F(Type42Disk, CachedGlyphMasksSurviveACompactionOfMemory)
{
    ASSERT_EQ(run("(fonts/DejaVuSans.t42) run").error, "");
    const std::vector<showfixture::Placed> before = marks("DejaVuSans");
    ASSERT_EQ(before.size(), 28u);
    pagesCompactAll();
    EXPECT_EQ(run("/DejaVuSans findfont [30 0 0 -30 0 0] makefont setfont 50 100 moveto "
                  "(Hamburgefonstiv) show")
                  .error,
              "");
    EXPECT_EQ(marks("DejaVuSans"), before);
    glyphCachePurgeAll();
    EXPECT_EQ(marks("DejaVuSans"), before);
}

TEST_F(Type42Disk, GlyphNamesComeFromThePostTable)
{
    std::string error;
    const std::vector<std::string> names = trueTypeGlyphNames(fileBytes(kSans), &error);
    ASSERT_GT(names.size(), 5000u) << error;
    EXPECT_EQ(names[0], ".notdef");
    EXPECT_EQ(names[36], "A");
    EXPECT_EQ(names[74], "g");
    // Every name of CharStrings maps to the glyph of that name.
    EXPECT_NE(program.find("/A 36 def"), std::string::npos);
    // sfnts strings hold at most 65534 bytes each.
    std::size_t open = program.find("/sfnts [");
    ASSERT_NE(open, std::string::npos);
    for (std::size_t at = program.find('<', open); at != std::string::npos; at = program.find('<', at + 1)) {
        const std::size_t end = program.find('>', at);
        std::size_t digits = 0;
        for (std::size_t i = at + 1; i < end; ++i) digits += std::isxdigit(static_cast<unsigned char>(program[i])) != 0;
        EXPECT_LE(digits, 2u * 65534u);
        EXPECT_EQ(digits % 4, 0u);
        at = end;
    }
    // Not a TrueType font: no program.
    EXPECT_EQ(type42FromTrueType(std::vector<std::uint8_t>(100, 7), "X", &error), "");
    EXPECT_FALSE(error.empty());
}

// The engine's reads of the data left in the file, long ones included
// (the outline cache reads at most 65535 bytes at a time), each given back.
TEST_F(Type42Disk, LongReadsOfDataInTheFileComeInPieces)
{
    // (The first load in the interpreter: the scanner keeps its sfnts name
    // through the collections the long CharStrings causes.)
    ASSERT_EQ(run("(fonts/DejaVuSans.t42) @fontfilerun FontDirectory /DejaVuSans get /sfnts get type"),
              ok("integertype"));
    const PSObject record = top("FontDirectory /DejaVuSans get /CharStoreRecord get");
    const std::vector<std::uint8_t> bytes = fileBytes(kSans);
    TrueTypeFontInstance font{};
    font.totalLength = bytes.size();
    font.fontFileRecord = record;
    font.glyphDirectory = font.charStrings = NullObject;
    FontDesc desc{};
    desc.fontData = &font;
    FontInst inst{};
    inst.desc = &desc;
    TrueTypeGlyphState glyph{};
    glyph.link = &inst;
    for (std::uint32_t length : {12u, 65535u, 65536u, 200001u}) {
        FontDataRequest r{0, 0, 1001, length, nullptr};
        const auto* data = static_cast<const std::uint8_t*>(trueTypeFontDataFetch(kFetchFontBytes, &r, &glyph));
        ASSERT_NE(data, nullptr) << length;
        EXPECT_TRUE(std::equal(data, data + length, bytes.begin() + 1001)) << length;
        trueTypeFontDataFetch(kFetchFontBytesRelease, &r, &glyph);
        EXPECT_EQ(glyph.outstanding, 0);
    }
    // Past the end: none.
    FontDataRequest past{0, 0, std::uint32_t(bytes.size() - 4), 5, nullptr};
    EXPECT_EQ(trueTypeFontDataFetch(kFetchFontBytes, &past, &glyph), nullptr);
    for (FontDataRef* ref : glyph.refs)
        EXPECT_EQ(ref, nullptr);
}

} // namespace
} // namespace type42DiskTest
