// Stored passwords: the hash functions against published vectors, and the
// stored form that never gives the password back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interp/params/passwordHash.h"

namespace passwordHashTest {
namespace {

std::string hex(const std::uint8_t* b, std::size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

const std::uint8_t* bytes(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

} // namespace

TEST(PasswordHash, Sha256AndPbkdf2MatchPublishedVectors)
{
    std::uint8_t d[64];
    sha256(bytes(""), 0, d);
    EXPECT_EQ(hex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha256(bytes("abc"), 3, d);
    EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks of padding.
    const char* twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha256(bytes(twoBlocks), std::strlen(twoBlocks), d);
    EXPECT_EQ(hex(d, 32), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Two blocks of key.
    pbkdf2Sha256(bytes("passwd"), 6, bytes("salt"), 4, 1, d, 64);
    EXPECT_EQ(hex(d, 64), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                          "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(PasswordHash, TheStoredFormChecksCandidatesWithoutHoldingThePassword)
{
    char stored[kPasswordStoredBytes];
    passwordHash(bytes("1234"), 4, stored);
    EXPECT_TRUE(passwordIsStoredForm(stored));
    // The password is not in the clear.  Its letters are no hex digits: a
    // password of digits may turn up in the random salt's hex by chance.
    char plain[kPasswordStoredBytes];
    passwordHash(bytes("swordfish"), 9, plain);
    EXPECT_EQ(std::strstr(plain, "swordfish"), nullptr);
    EXPECT_TRUE(passwordCheck(stored, bytes("1234"), 4));
    EXPECT_FALSE(passwordCheck(stored, bytes("1235"), 4));
    EXPECT_FALSE(passwordCheck(stored, bytes("123"), 3));
    EXPECT_FALSE(passwordCheck(stored, bytes(""), 0));

    // Each hash has its own salt.
    char again[kPasswordStoredBytes];
    passwordHash(bytes("1234"), 4, again);
    EXPECT_STRNE(stored, again);
    EXPECT_TRUE(passwordCheck(again, bytes("1234"), 4));

    // No password: the empty text, which matches anything.
    passwordHash(bytes(""), 0, again);
    EXPECT_STREQ(again, "");
    EXPECT_TRUE(passwordCheck("", bytes("x"), 1));

    // A text that is no stored form matches nothing, its own text included;
    // so does a form that asks for unbounded work.
    for (const char* bad : {"1234", "pbkdf2-sha256$$", "pbkdf2-sha256$0$00$00",
                            "pbkdf2-sha256$9999999$00000000000000000000000000000000$"
                            "0000000000000000000000000000000000000000000000000000000000000000"}) {
        EXPECT_FALSE(passwordIsStoredForm(bad)) << bad;
        EXPECT_FALSE(passwordCheck(bad, bytes(bad), std::strlen(bad))) << bad;
    }
}

} // namespace passwordHashTest
