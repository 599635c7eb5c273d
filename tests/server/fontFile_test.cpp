// Font files: the name of a Type 1 font in each of its forms, and the
// segment structure of the binary form.
#include <gtest/gtest.h>

#include <string>

#include "host/service/fileStream.h"
#include "server/fontFile.h"
#include "support/osDiskFixture.h"

namespace fontFileTest {
namespace {

// A segment: 0x80, its type, and for text and binary data the length least
// significant byte first.
std::string segment(int type, const std::string& data)
{
    // The braces make a string of exactly these two characters. A segment of a type other than 1
    // or 2, such as the end marker 3, gets no length field after them.
    std::string s = {'\x80', char(type)};
    if (type == 1 || type == 2) {
        auto n = std::uint32_t(data.size());
        // Shifting by 8 * i puts the lowest byte first: 300 bytes of data, 0x12C, give 2C 01 00
        // 00.
        for (int i = 0; i < 4; ++i)
            s.push_back(char((n >> (8 * i)) & 0xFF));
    }
    return s + data;
}

// The lines end in a carriage return alone, so a font built from this text has no line feed to
// rely on. The 1.0 in the first line is what the segment test expects back as major 1 and minor 0.
const std::string kCleartext = "%!PS-AdobeFont-1.0: Foo-Bold 001.000\r"
                               "11 dict begin\r"
                               "/FontInfo 8 dict dup begin end readonly def\r"
                               "  /FontName /Foo-Bold def\r"
                               "currentfile eexec\r";

class FontFileTest : public OsDiskFixture {
protected:
    // The name psfont_name finds in a file of the text, "(none)" for none.
    std::string nameOf(const std::string& text)
    {
        put("f/font", text);
        FileStream* s = FileStream::open("/scsi0/f/font", "rb");
        EXPECT_NE(s, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so a failed open is
        // recorded above and left here, before the null stream is used.
        if (!s)
            return "(no file)";
        char name[kFontNameMax + 1];
        // Filled without a terminator, so the checks below hold only if psfont_name itself ends
        // the name, or empties the buffer when it finds none.
        std::fill(std::begin(name), std::end(name), 'x');
        const char* r = psfont_name(s, name);
        FileStream::close(s);
        if (!r) {
            EXPECT_STREQ(name, "") << "no name leaves the buffer empty";
            return "(none)";
        }
        EXPECT_EQ(r, name);
        return name;
    }
};

TEST_F(FontFileTest, NamesAreFoundInEveryFormOfFontFile)
{
    const std::string longName(300, 'N');
    struct Case {
        const char* what;
        std::string text;
        std::string name;
    };
    // The first case holds two names, and the header's wins over /Other. The cleartext that gives
    // Foo-Bold in a text segment gives nothing in a binary one, and a FontName line that counts in
    // a plain job does not count in a segment whose text has no font header.
    const Case cases[] = {
        {"text font, from the header line", "%!PS-AdobeFont-1.0: Foo-Bold 001.000\n/FontName /Other def\n", "Foo-Bold"},
        {"FontType1 header", "%!FontType1-1.1: Bar-Roman 002.000\n", "Bar-Roman"},
        {"header without a name: the FontName line", "%!PS-AdobeFont-1.0\n/FontName /Baz def\n", "Baz"},
        {"segmented font, FontName in its cleartext",
         segment(1, kCleartext) + segment(2, "\x01\x02\x03") + segment(3, ""), "Foo-Bold"},
        {"segmented font whose first segment is binary", segment(2, kCleartext) + segment(3, ""), "(none)"},
        {"segmented font whose text is no font", segment(1, "%!PS-Adobe-3.0\n/FontName /X def\n"), "(none)"},
        {"BeginResource for a font after other comments",
         "%!PS-Adobe-3.0\n%%Title: fonts\n%%Creator: me\n%%BeginResource: font Foo\n/x 1 def\n", "Foo"},
        {"BeginResource of another category is no name",
         "%!PS-Adobe-3.0\n%%BeginResource: procset Foo\n%%EndResource\n", "(none)"},
        {"BeginFont comment", "%!PS-Adobe-2.0\n%%BeginFont: Old-Font\n", "Old-Font"},
        {"FontName line in a plain job", "%!\n/FontName /Plain def\n", "Plain"},
        {"a job without any name", "%!PS-Adobe-3.0\nshowpage\n", "(none)"},
        {"an empty file", "", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nameOf(c.text), c.name);
    }
    // A name longer than the buffer comes out cut, never past it.
    std::string cut = nameOf("%!\n/FontName /" + longName + " def\n");
    EXPECT_LE(cut.size(), std::size_t(kFontNameMax));
    // A search limited to position 0 matches only at the start, so this checks that cut is a
    // prefix of the long name; "(none)" would fail it.
    EXPECT_EQ(longName.rfind(cut, 0), 0u);
}

TEST_F(FontFileTest, SegmentsAreWalkedByTheirLittleEndianLengths)
{
    // Sixteen tells the byte orders apart: read most significant byte first, its length field
    // would be 0x10000000.
    std::string sixteen(16, 'b');
    put("f/font", segment(1, kCleartext) + segment(2, sixteen) + segment(3, ""));
    FileStream* s = FileStream::open("/scsi0/f/font", "rb");
    ASSERT_NE(s, nullptr);
    FontFileInfo* info = nullptr;
    ASSERT_EQ(psfont_fopen(s, &info), 0);
    EXPECT_EQ(info->kind & 0xFF00, 0x700);
    EXPECT_EQ(info->major, 1);
    EXPECT_EQ(info->minor, 0);
    EXPECT_EQ(s->tell(), kFontSegHeader) << "left at the first segment's data";
    // Three headers less 4, because the end marker is a header without the four length bytes.
    EXPECT_EQ(info->size, long(3 * kFontSegHeader - 4 + kCleartext.size() + 16));

    EXPECT_EQ(FirstFontSeg(s, info), 1);
    EXPECT_EQ(info->segLength, int(kCleartext.size()));
    EXPECT_EQ(NextFontSeg(s, info), 2);
    // The start is the offset of the segment's own header, just behind the first segment's header
    // and text, not the offset of its data.
    EXPECT_EQ(info->segStart, int(kFontSegHeader + kCleartext.size()));
    EXPECT_EQ(info->segLength, 16) << "the bytes 0x10 0 0 0 are 16";
    EXPECT_EQ(NextFontSeg(s, info), 3);
    EXPECT_EQ(NextFontSeg(s, info), 3) << "past the end there is no segment";
    psfont_free(info);

    // A segmented font whose text is not a font's refuses to open.
    put("f/bad", segment(1, "%!PS-Adobe-3.0\n"));
    FileStream* b = FileStream::open("/scsi0/f/bad", "rb");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(psfont_fopen(b, &info), -1);
    FileStream::close(b);
    FileStream::close(s);
}

} // namespace
} // namespace fontFileTest
