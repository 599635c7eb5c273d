// The PPD reader: searches by main and option keyword (exact, prefix, from
// the current position), keyword parsing, and values read whole or in
// pieces, quoted over several lines or not.
#include <string>

#include "host/service/diskFixture.h"
#include "host/service/ppd.h"

namespace ppdTest {
namespace {

const char kPPD[] =
    "*PPD-Adobe: \"4.3\"\r\n"
    "*% A comment: *PageSize Fake: \"no\"\r\n"
    "*Product: \"(Q415)\"\r\n"
    "*DefaultPageSize: Letter\r\n"
    "*PageSize Letter/US Letter: \"<< /PageSize [612 792] >> setpagedevice\"\r\n"
    "*PageSize A4/A4: \"<< /PageSize [595 842] >> setpagedevice\"\r\n"
    "*ColorModel CMYK/CMYK: \"<< /ProcessColorModel /DeviceCMYK >> setpagedevice\"\r\n"
    "*JCLBegin: \"first line\r\n"
    "second line\r\n"
    "3rd\"\r\n"
    "*Odd: \"(a \" b) done\"\r\n"
    "*Slash: \"(a\\\\) \" tail\r\n"
    "*ColorModel RGB.Fast/Colour: \"rgb\"\r\n"
    "*OpenUI *InputSlot/Paper Source: PickOne\r\n"
    "*Spaced   Opt   /Trans Lation :   value here  \r\n"
    "*NoValue:\r\n"
    "*NoColon\r\n";

class PPDTest : public DiskTest {
protected:
    void SetUp() override
    {
        DiskTest::SetUp();
        put("t.ppd", kPPD);
        h = PPDOpen("/scsi0/t.ppd");
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        PPDClose(h);
        DiskTest::TearDown();
    }

    // The whole value through the reader, in pieces of the size.
    std::string value(int size, bool quotes = false)
    {
        std::string all;
        char buffer[512];
        for (int n, calls = 0; (n = quotes ? PPDvread(h, buffer, size) : PPDpsread(h, buffer, size)) >= 0;) {
            EXPECT_LE(n, size);
            all.append(buffer, std::size_t(n));
            if (++calls > 1000) {
                ADD_FAILURE() << "the value never ends";
                break;
            }
        }
        return all;
    }

    PPDHandle* h = nullptr;
};

TEST_F(PPDTest, ExactSearchesByMainAndOptionKeyword)
{
    int len = PPDFindFirst(h, "*PageSize", "A4");
    EXPECT_EQ(len, int(std::string("*PageSize A4/A4: \"<< /PageSize [595 842] >> setpagedevice\"\r\n").size()));
    EXPECT_STREQ(PPDGetMainKey(h), "*PageSize");
    EXPECT_STREQ(PPDGetOptionKey(h), "A4");
    EXPECT_STREQ(PPDGetOptionKey1(h), "A4");
    EXPECT_EQ(value(256), "<< /PageSize [595 842] >> setpagedevice");

    // Without an option: every entry of the keyword in turn.
    ASSERT_GT(PPDFindFirst(h, "*PageSize", nullptr), 0);
    EXPECT_STREQ(PPDGetOptionKey1(h), "US Letter");
    ASSERT_GT(PPDFindNext(h, "*PageSize", nullptr), 0);
    EXPECT_STREQ(PPDGetOptionKey(h), "A4");
    EXPECT_EQ(PPDFindNext(h, "*PageSize", nullptr), -2);
    EXPECT_EQ(PPDpsread(h, nullptr, 0), -1);

    // Exact means exact; comments are not entries; the "*" is part of the key.
    EXPECT_EQ(PPDFindFirst(h, "*PageSiz", nullptr), -2);
    EXPECT_EQ(PPDFindFirst(h, "*PageSize", "A"), -2);
    EXPECT_EQ(PPDFindFirst(h, "*PageSize", "Fake"), -2);
    ASSERT_GT(PPDFindFirst(h, "Product", nullptr), 0);
    EXPECT_EQ(value(256), "(Q415)");
    EXPECT_EQ(PPDOpen("/scsi0/missing.ppd"), nullptr);
    EXPECT_EQ(PPDOpen(nullptr), nullptr);
}

TEST_F(PPDTest, QueryKeysFindTheDefaultEntry)
{
    ASSERT_GT(PPDFindFirst(h, "*?PageSize", nullptr), 0);
    EXPECT_STREQ(PPDGetMainKey(h), "*DefaultPageSize");
    char buffer[64];
    int n = PPDpsread(h, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, std::size_t(n)), "Letter") << "the line end is not counted";
    EXPECT_EQ(PPDpsread(h, buffer, sizeof buffer), -1);
}

TEST_F(PPDTest, AQuotedValueOverLinesComesWholeOrInPieces)
{
    const std::string whole = "first line\r\nsecond line\r\n3rd";
    ASSERT_GT(PPDFindFirst(h, "*JCLBegin", nullptr), 0);
    char buffer[512];
    int n = PPDpsread(h, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, std::size_t(n)), whole);
    EXPECT_EQ(PPDpsread(h, buffer, sizeof buffer), -1);

    // In pieces of 10: 28 characters make three pieces, then -1.
    ASSERT_GT(PPDFindFirst(h, "*JCLBegin", nullptr), 0);
    std::string pieces;
    for (int expect : {10, 10, 8}) {
        n = PPDpsread(h, buffer, 10);
        ASSERT_EQ(n, expect);
        pieces.append(buffer, std::size_t(n));
    }
    EXPECT_EQ(PPDpsread(h, buffer, 10), -1);
    EXPECT_EQ(pieces, whole);

    // PPDvread keeps the quotes.
    ASSERT_GT(PPDFindFirst(h, "*JCLBegin", nullptr), 0);
    EXPECT_EQ(value(7, true), "\"" + whole + "\"");
    // The search goes on after the value read.
    ASSERT_GT(PPDFindNext(h, "*Odd", nullptr), 0);
}

TEST_F(PPDTest, QuotesInsideStringsAndEscapedParentheses)
{
    ASSERT_GT(PPDFindFirst(h, "*Odd", nullptr), 0);
    EXPECT_EQ(value(256), "(a \" b) done");
    // An escaped backslash escapes nothing: the ")" closes the string and
    // the quote ends the value.
    ASSERT_GT(PPDFindFirst(h, "*Slash", nullptr), 0);
    EXPECT_EQ(value(256), "(a\\\\) ");
}

TEST_F(PPDTest, PrefixSearchesGoOnFromTheCurrentPosition)
{
    // After *Product: the RGB colour model lies ahead.
    ASSERT_GT(PPDFindFirst(h, "*Product", nullptr), 0);
    ASSERT_GE(PPDSearch(h, "ColorMode", "RGB", 1), 0);
    EXPECT_STREQ(PPDGetMainKey(h), "*ColorModel");
    EXPECT_STREQ(PPDGetOptionKey(h), "RGB.Fast");
    EXPECT_STREQ(PPDGetOptionKey1(h), "Colour");
    // From there on there is none.
    EXPECT_LT(PPDSearch(h, "ColorMode", "RGB", 1), 0);
    // Nor from an entry after it.
    ASSERT_GT(PPDFindFirst(h, "*OpenUI", nullptr), 0);
    EXPECT_LT(PPDSearch(h, "ColorMode", "RGB", 1), 0);
    // An exact search for the prefix finds nothing.
    EXPECT_EQ(PPDFindFirst(h, "*ColorMode", nullptr), -2);
}

TEST_F(PPDTest, KeywordsAndValuesOfOddLines)
{
    // A keyword as option, with a translation holding a blank.
    ASSERT_GT(PPDFindFirst(h, "*OpenUI", "*InputSlot"), 0);
    EXPECT_STREQ(PPDGetOptionKey1(h), "Paper Source");
    EXPECT_EQ(value(256), "PickOne");
    // Blanks around the option and before the colon; an unquoted value
    // keeps its blanks up to the line end.
    ASSERT_GT(PPDFindFirst(h, "*Spaced", "Opt"), 0);
    EXPECT_STREQ(PPDGetOptionKey1(h), "Trans Lation ");
    EXPECT_EQ(value(256), "value here  ");
    // No value, no colon.
    ASSERT_GT(PPDFindFirst(h, "*NoValue", nullptr), 0);
    EXPECT_EQ(value(256), "");
    char buffer[8];
    EXPECT_EQ(PPDpsread(h, buffer, 8), -1);
    ASSERT_GT(PPDFindFirst(h, "*NoColon", nullptr), 0);
    EXPECT_EQ(PPDpsread(h, buffer, 8), -1);
}

class PPDFileTest : public DiskTest {};

TEST_F(PPDFileTest, LongLinesLongKeywordsAndCutOffValues)
{
    std::string longKey = "*" + std::string(80, 'K');
    std::string longLine = "*Long: \"" + std::string(300, 'v') + "\"\n";
    const std::string file = longKey + " Opt: 1\n" + longLine + "*Next: 2\n*Cut: \"never closed (\n*Fake: 3\n";
    put("u.ppd", file);
    PPDHandle* p = PPDOpen("/scsi0/u.ppd");
    ASSERT_NE(p, nullptr);
    // A keyword is kept to 63 characters.
    ASSERT_GT(PPDFindFirst(p, longKey.substr(0, 63).c_str(), "Opt"), 0);
    EXPECT_EQ(std::string(PPDGetMainKey(p)), longKey.substr(0, 63));
    // A line of more than 256 bytes is read as several; the value is whole.
    ASSERT_GT(PPDFindFirst(p, "*Long", nullptr), 0);
    char buffer[400];
    int n = PPDpsread(p, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, std::size_t(n)), std::string(300, 'v'));
    ASSERT_GT(PPDFindNext(p, "*Next", nullptr), 0);
    // A quoted value that the file ends inside (its "(" hides the next
    // entry's quotes) ends with the file.
    ASSERT_GT(PPDFindFirst(p, "*Cut", nullptr), 0);
    int total = 0, calls = 0;
    while ((n = PPDpsread(p, buffer, 5)) >= 0 && ++calls < 100)
        total += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(total, int(std::string("never closed (\n*Fake: 3\n").size()));

    EXPECT_EQ(PPDSize(p), long(file.size()));
    EXPECT_EQ(PPDSeek(p, 0, 2), 0);
    EXPECT_EQ(PPDTell(p), PPDSize(p));
    EXPECT_EQ(PPDFindNext(p, "*Next", nullptr), -2);
    EXPECT_EQ(PPDRewind(p), 0);
    EXPECT_GT(PPDFindNext(p, "*Next", nullptr), 0);
    PPDClose(p);
}

} // namespace
} // namespace ppdTest
