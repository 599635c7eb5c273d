// The login hash against the published known answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "net/netware/ncpCrypt.h"

namespace ncpCryptTest {
namespace {

std::string hex(const std::uint8_t* p, int n)
{
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

const std::uint8_t* bytesOf(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

TEST(NcpCrypt, PasswordHashMatchesThePublishedAnswer)
{
    const std::uint8_t id[4] = {0x05, 0x00, 0x00, 0x26};
    std::uint8_t out[16];
    _EncryptPassword(id, bytesOf("HELLO123"), 8, out);
    EXPECT_EQ(hex(out, 16), "A3C2A166476A774D52EDBA3DD1974B56");
    // Trailing zero bytes do not change it.
    const std::uint8_t padded[10] = {'H', 'E', 'L', 'L', 'O', '1', '2', '3', 0, 0};
    _EncryptPassword(id, padded, 10, out);
    EXPECT_EQ(hex(out, 16), "A3C2A166476A774D52EDBA3DD1974B56");
}

// What a keyed login sends, for object 0001002A and login key
// 0123456789ABCDEF; "PW610" hashes to 16 bytes ending in zero, which the
// second fold leaves out.
TEST(NcpCrypt, KeyedLoginBytesMatchTheKnownAnswers)
{
    const std::uint8_t id[4] = {0x00, 0x01, 0x00, 0x2A};
    const std::uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const struct {
        const char* password;
        const char* sent;
    } cases[] = {{"SECRET", "55F6FB98E753DD33"}, {"", "EFFBC565C6F6964C"}, {"PW610", "735054944D9F2304"}};
    for (const auto& c : cases) {
        std::uint8_t hash[16], sent[8];
        _EncryptPassword(id, bytesOf(c.password), int(std::strlen(c.password)), hash);
        _GetPasswordKey(key, hash, sent);
        EXPECT_EQ(hex(sent, 8), c.sent) << c.password;
        if (std::strcmp(c.password, "PW610") == 0) {
            EXPECT_EQ(hash[15], 0);
        }
    }
}

// A password of 32 bytes and more folds whole pieces in first.
TEST(NcpCrypt, LongPasswordsFoldWholePiecesAndTheRest)
{
    const std::uint8_t id[4] = {1, 2, 3, 4};
    std::string a(40, 'A'), b(40, 'A');
    b[35] = 'B';
    std::uint8_t ha[16], hb[16];
    _EncryptPassword(id, bytesOf(a.c_str()), 40, ha);
    _EncryptPassword(id, bytesOf(b.c_str()), 40, hb);
    EXPECT_NE(hex(ha, 16), hex(hb, 16));
}

} // namespace
} // namespace ncpCryptTest
