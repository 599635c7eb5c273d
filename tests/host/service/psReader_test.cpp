// The line reader: the three line-end conventions, lines longer than the
// buffer, and the end of the file.
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "host/service/psReader.h"

namespace psReaderTest {
namespace {

class PSReadTest : public DiskTest {
protected:
    // Every line of the file as dscPSRead gives it with the buffer size.
    std::vector<std::string> lines(const std::string& bytes, int size)
    {
        put("f.ps", bytes);
        FileStream* s = FileStream::open("/scsi0/f.ps", "r");
        EXPECT_NE(s, nullptr);
        std::vector<std::string> out;
        std::vector<char> buffer(std::size_t(size) + 1, '#');
        for (int n; s && (n = dscPSRead(s, buffer.data(), size)) >= 0;) {
            EXPECT_LE(n, size);
            EXPECT_EQ(buffer[std::size_t(size)], '#') << "wrote past the buffer";
            out.emplace_back(buffer.data(), std::size_t(n));
        }
        FileStream::close(s);
        return out;
    }
};

TEST_F(PSReadTest, EveryLineEndGivesTheSameLinesWithTheirOwnEnds)
{
    using L = std::vector<std::string>;
    EXPECT_EQ(lines("%!PS\n/a 1 def\nshowpage\n", 256), (L{"%!PS\n", "/a 1 def\n", "showpage\n"}));
    EXPECT_EQ(lines("%!PS\r/a 1 def\rshowpage\r", 256), (L{"%!PS\r", "/a 1 def\r", "showpage\r"}));
    EXPECT_EQ(lines("%!PS\r\n/a 1 def\r\nshowpage\r\n", 256), (L{"%!PS\r\n", "/a 1 def\r\n", "showpage\r\n"}));
    // Mixed, empty lines, and a last line without an end.
    EXPECT_EQ(lines("a\r\rb\n\nc", 256), (L{"a\r", "\r", "b\n", "\n", "c"}));
    EXPECT_TRUE(lines("", 256).empty());
}

TEST_F(PSReadTest, LongLinesComeInPieces)
{
    std::string line(300, 'x');
    auto got = lines(line + "\n" + "next\n", 256);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(255, 'x'));
    EXPECT_EQ(got[1], std::string(45, 'x') + "\n");
    EXPECT_EQ(got[2], "next\n");
    // A CR LF right at the limit: the line feed still belongs to the line,
    // which then fills the whole buffer.
    got = lines("abc\r\nd", 5);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "abc\r\n");
    EXPECT_EQ(got[1], "d");
}

TEST_F(PSReadTest, GetStrTerminatesAndRecordsTheLength)
{
    put("g.ps", "first\r\nsecond");
    FileStream* s = FileStream::open("/scsi0/g.ps", "r");
    ASSERT_NE(s, nullptr);
    char buffer[8];
    ASSERT_NE(PSGetStr(buffer, sizeof buffer, s), nullptr);
    EXPECT_STREQ(buffer, "first\r\n");
    EXPECT_EQ(PSGetStrLen, 7);
    ASSERT_NE(PSGetStr(buffer, sizeof buffer, s), nullptr);
    EXPECT_STREQ(buffer, "second");
    EXPECT_EQ(PSGetStr(buffer, sizeof buffer, s), nullptr);
    FileStream::close(s);
    EXPECT_EQ(dscPSRead(nullptr, buffer, 8), -1);
}

} // namespace
} // namespace psReaderTest
