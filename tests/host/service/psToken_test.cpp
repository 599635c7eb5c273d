// The tokenizer: one PostScript token at a time from a stream, and the type
// of a token.
#include <string>
#include <vector>

#include "host/service/diskFixture.h"
#include "host/service/fileStream.h"
#include "host/service/psReader.h"

namespace psTokenTest {
namespace {

// Collects tokens until the reader returns a negative count. The buffer has one byte more than the
// size it announces, so a write past the end shows as a changed "#".
class PSTokenTest : public DiskTest {
protected:
    std::vector<std::string> tokens(const std::string& bytes, int size = 256)
    {
        put("t.ps", bytes);
        FileStream* s = FileStream::open("/scsi0/t.ps", "r");
        EXPECT_NE(s, nullptr);
        std::vector<std::string> out;
        std::vector<char> buffer(std::size_t(size) + 1, '#');
        // The limit of 100 tokens ends the loop if the reader never reports the end of the file.
        for (int n; s && out.size() < 100 && (n = PSGetToken(s, buffer.data(), size)) >= 0;) {
            // Strictly less, because the terminator needs a byte too: size 5 gives at most 4
            // characters.
            EXPECT_LT(n, size);
            EXPECT_EQ(buffer[std::size_t(n)], '\0');
            EXPECT_EQ(buffer[std::size_t(size)], '#') << "wrote past the buffer";
            out.emplace_back(buffer.data(), std::size_t(n));
        }
        FileStream::close(s);
        return out;
    }
};

using Tokens = std::vector<std::string>;

TEST_F(PSTokenTest, TokensOfTheLevelOneRules)
{
    // A comment is a token without its line end, and a form feed ends it as well. The byte 0x92
    // takes the next byte with it, even a blank. An unterminated string comes back as far as it
    // goes.
    struct Case {
        std::string input;
        Tokens want;
    } cases[] = {
        {"  /Name{", {"/Name", "{"}},
        {"(a(b)c\\)d)", {"(a(b)c\\)d)"}},
        {"<< /A 1 >>", {"<< /A 1 >>"}}, // level 1: one hexadecimal string
        {"<48 65>def", {"<48 65>", "def"}},
        {"[1 2.5]", {"[", "1", "2.5", "]"}},
        {"a>>b>c", {"a", ">>", "b", ">", "c"}},
        {"% comment here\r\nx", {"% comment here", "x"}},
        {"%c\fy", {"%c", "y"}},
        {"//imm /lit name", {"//imm", "/lit", "name"}},
        {"\x92\x20rest", {"\x92\x20", "rest"}},
        {"1 2 add\n", {"1", "2", "add"}},
        {"(unterminated", {"(unterminated"}},
        {"", {}},
        {" \t\r\n", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokens(c.input), c.want) << c.input;
}

TEST_F(PSTokenTest, ATokenStopsWhenTheBufferIsFull)
{
    EXPECT_EQ(tokens("abcdefgh ij", 5), (Tokens{"abcd", "efgh", "ij"}));
    // The rest of a cut string is read as new tokens.
    EXPECT_EQ(tokens("(abcdef)", 4), (Tokens{"(ab", "cde", "f", ")"}));
}

TEST(PSTokenType, TypeCodes)
{
    // A real needs digits on both sides of the point, and an exponent needs the fraction: "1.5E-3"
    // is type 2, but "1.", ".5" and "1e5" fall back to 131, as names do.
    struct Case {
        const char* token;
        int type;
    } cases[] = {
        {"%comment", 69}, {"(str)", 5},   {"<4142>", 5},  {"<<", 10},    {"[", 10},     {"mark", 10},
        {"//imm", 6},     {"/lit", 3},    {"null", 0},    {"true", 4},   {"false", 4},  {"123", 1},
        {"-7", 1},        {"+7", 1},      {"-1.5e3", 2},  {"1.5", 2},    {"1.5E-3", 2}, {"1.5.5", 131},
        {"1.", 131},      {".5", 131},    {"-", 131},     {"add", 131},  {"1e5", 131},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PSTokenType(c.token, int(std::string(c.token).size())), c.type) << c.token;
    std::string longName(128, 'n');
    // The length argument decides, not the terminator: the same text is 71 at 128 characters and
    // 131 at 127.
    EXPECT_EQ(PSTokenType(longName.c_str(), 128), 71);
    EXPECT_EQ(PSTokenType(longName.c_str(), 127), 131);
}

TEST(PSCharacterClasses, EndOfFileAndTheClasses)
{
    // The table is indexed by the character plus one, so that an end-of-file value of -1 lands on
    // entry 0 and byte 255 on entry 256.
    EXPECT_EQ(_pstype[0], 0); // end of file
    EXPECT_EQ(_pstype[' ' + 1], kPSWhite);
    EXPECT_EQ(_pstype[0 + 1], kPSWhite);
    EXPECT_EQ(_pstype['/' + 1], kPSDelimiter);
    EXPECT_EQ(_pstype['7' + 1], kPSDigit);
    EXPECT_EQ(_pstype['a' + 1], 0);
    EXPECT_EQ(_pstype[255 + 1], 0);
}

} // namespace
} // namespace psTokenTest
