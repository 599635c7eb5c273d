/*
 * Derives salted password keys with its own SHA-256, HMAC and PBKDF2, and turns them into one line
 * of text and back. Hashing draws a new salt, runs the derivation and prints salt and key;
 * checking parses the text, repeats the derivation with the salt and iteration count found there,
 * and compares the keys. The HMAC state absorbs its key once and is copied for each message, so an
 * iteration costs no new key setup. No changeable state is shared between calls.
 */
#include "interp/params/passwordHash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// One constant for each round of compress(). Changing a word changes the digests, and passwords
// already stored would no longer match.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// An array rather than a pointer, because parse() takes the prefix length from sizeof: 15 bytes
// with the NUL, so 14 characters.
constexpr const char kPrefix[] = "pbkdf2-sha256$";
// In hex the salt takes 32 characters and the key 64. Changing either size makes parse() refuse
// the forms stored before.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A stored form asking for more work than this is refused.
constexpr std::uint32_t kIterationsMax = 100000;

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers here use 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A running hash: any number of add() calls, then one finish(), which uses the state up. Copying
// the struct forks the computation, and Hmac depends on that.
struct Sha256 {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block[64] = {};
    // Bytes waiting in block. Between calls it stays below 64, because add() compresses a full
    // block at once.
    std::size_t used = 0;
    std::uint64_t total = 0;

    // Mixes the 64 bytes of block into h. The block is read as sixteen big-endian words, whatever
    // the byte order of the machine.
    void compress()
    {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
                   std::uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
        // The other 48 words each come from four earlier ones, so the loop has to run upwards.
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            k = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The result is added to the previous state, not stored over it; this chains the blocks
        // together.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
    }

    // Cuts the input at block boundaries. With 60 bytes waiting and 10 new ones, 4 complete the
    // block, it is compressed, and 6 remain.
    void add(const std::uint8_t* data, std::size_t n)
    {
        total += n;
        while (n) {
            std::size_t take = std::min(n, sizeof block - used);
            std::memcpy(block + used, data, take);
            used += take;
            data += take;
            n -= take;
            if (used == sizeof block) {
                compress();
                used = 0;
            }
        }
    }

    void finish(std::uint8_t out[32])
    {
        // Taken before the padding, because add() counts the padding bytes into total as well.
        std::uint64_t bits = total * 8;
        std::uint8_t pad = 0x80;
        add(&pad, 1);
        std::uint8_t zero = 0;
        // Leaves exactly 8 bytes for the length. After a 60-byte message and the 0x80 byte, 61 are
        // used: three zeros complete that block and 56 more go into the next.
        while (used != 56)
            add(&zero, 1);
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = std::uint8_t(bits >> (56 - 8 * i));
        // These 8 bytes fill the block to 64, so add() compresses it and h is final when it is
        // read below.
        add(length, 8);
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                out[4 * i + j] = std::uint8_t(h[i] >> (24 - 8 * j));
    }
};

// HMAC-SHA-256 with the key's inner and outer states made once.
struct Hmac {
    Sha256 inner, outer;

    Hmac(const std::uint8_t* key, std::size_t length)
    {
        // Keys shorter than a block are filled up with zeros, and longer ones are replaced by
        // their 32-byte digest. An empty key skips the copy, so its pointer may be null.
        std::uint8_t k[64] = {};
        if (length > 64)
            sha256(key, length, k);
        else if (length)
            std::memcpy(k, key, length);
        std::uint8_t pad[64];
        for (int i = 0; i < 64; ++i)
            pad[i] = k[i] ^ 0x36;
        inner.add(pad, 64);
        for (int i = 0; i < 64; ++i)
            pad[i] = k[i] ^ 0x5c;
        outer.add(pad, 64);
    }

    // Works on copies of the prepared states, so one object serves many messages. The output is
    // written after both inputs were read, which lets pbkdf2Sha256() pass the same buffer as input
    // and output.
    void mac(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn, std::uint8_t out[32]) const
    {
        Sha256 i = inner;
        i.add(a, an);
        if (bn)
            i.add(b, bn);
        std::uint8_t d[32];
        i.finish(d);
        Sha256 o = outer;
        o.add(d, 32);
        o.finish(out);
    }
};

// out needs room for 2 * n + 1 characters. The high half of a byte comes first: 0xaf gives "af".
void toHex(const std::uint8_t* bytes, std::size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

// Reads exactly 2 * n characters and takes lower-case digits only, as toHex() writes them. On
// failure the bytes decoded so far stay in out.
bool fromHex(const char* text, std::size_t n, std::uint8_t* out)
{
    for (std::size_t i = 0; i < 2 * n; ++i) {
        char c = text[i];
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        out[i / 2] = std::uint8_t((i % 2 ? out[i / 2] : 0) | (i % 2 ? v : v << 4));
    }
    return true;
}

struct StoredForm {
    std::uint32_t iterations = 0;
    std::uint8_t salt[kSaltBytes] = {};
    std::uint8_t key[kKeyBytes] = {};
};

// Accepts precisely the layout passwordHash() prints. After a failure the form may be partly
// filled and must not be used.
bool parse(const char* text, StoredForm* form)
{
    std::size_t p = sizeof kPrefix - 1;
    if (!text || std::strncmp(text, kPrefix, p) != 0)
        return false;
    std::uint32_t iterations = 0;
    std::size_t digits = 0;
    // The limit of 7 digits keeps the number far from overflow; an eighth digit then fails the
    // test for '$'.
    for (; text[p] >= '0' && text[p] <= '9' && digits < 7; ++p, ++digits)
        iterations = iterations * 10 + std::uint32_t(text[p] - '0');
    if (digits == 0 || iterations == 0 || iterations > kIterationsMax || text[p] != '$')
        return false;
    ++p;
    // The length test comes first: 32 + 1 + 64 = 97 characters must follow, which keeps the later
    // indexing inside the text.
    if (std::strlen(text + p) != 2 * kSaltBytes + 1 + 2 * kKeyBytes || text[p + 2 * kSaltBytes] != '$')
        return false;
    if (!fromHex(text + p, kSaltBytes, form->salt) || !fromHex(text + p + 2 * kSaltBytes + 1, kKeyBytes, form->key))
        return false;
    form->iterations = iterations;
    return true;
}

} // namespace

void sha256(const std::uint8_t* data, std::size_t length, std::uint8_t out[32])
{
    Sha256 s;
    s.add(data, length);
    s.finish(out);
}

void pbkdf2Sha256(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                  std::size_t saltLength, std::uint32_t iterations, std::uint8_t* key, std::size_t length)
{
    Hmac hmac(password, passwordLength);
    // Each pass yields up to 32 bytes of key, numbered from 1 in big-endian form. For a length of
    // 40 the second pass supplies the last 8 bytes.
    for (std::uint32_t blockIndex = 1; length; ++blockIndex) {
        std::uint8_t count[4] = {std::uint8_t(blockIndex >> 24), std::uint8_t(blockIndex >> 16),
                                 std::uint8_t(blockIndex >> 8), std::uint8_t(blockIndex)};
        std::uint8_t u[32], t[32];
        hmac.mac(salt, saltLength, count, 4, u);
        std::memcpy(t, u, 32);
        // The first iteration was done above, so the loop starts at 1; a count of 0 gives the same
        // key as 1.
        for (std::uint32_t i = 1; i < iterations; ++i) {
            hmac.mac(u, 32, nullptr, 0, u);
            for (int j = 0; j < 32; ++j)
                t[j] ^= u[j];
        }
        std::size_t take = std::min<std::size_t>(length, 32);
        std::memcpy(key, t, take);
        key += take;
        length -= take;
    }
}

bool passwordIsStoredForm(const char* text)
{
    StoredForm form;
    return parse(text, &form);
}

void passwordHash(const std::uint8_t* password, std::size_t length, char* out)
{
    if (length == 0) {
        out[0] = 0;
        return;
    }
    StoredForm form;
    form.iterations = kPasswordHashIterations;
    // The salt makes two hashes of one password differ, so stored forms cannot be compared with
    // each other to find equal passwords.
    std::random_device random;
    for (std::size_t i = 0; i < kSaltBytes; i += 4) {
        std::uint32_t r = random();
        std::memcpy(form.salt + i, &r, 4);
    }
    pbkdf2Sha256(password, length, form.salt, kSaltBytes, form.iterations, form.key, kKeyBytes);
    char salt[2 * kSaltBytes + 1], key[2 * kKeyBytes + 1];
    toHex(form.salt, kSaltBytes, salt);
    toHex(form.key, kKeyBytes, key);
    // With 4096 iterations this is 14 + 4 + 1 + 32 + 1 + 64 = 116 characters and the NUL, which
    // fits kPasswordStoredBytes.
    std::snprintf(out, kPasswordStoredBytes, "%s%u$%s$%s", kPrefix, unsigned(form.iterations), salt, key);
}

bool passwordCheck(const char* stored, const std::uint8_t* candidate, std::size_t length)
{
    if (!stored || !stored[0])
        return true;
    StoredForm form;
    if (!parse(stored, &form))
        return false;
    std::uint8_t key[kKeyBytes];
    pbkdf2Sha256(candidate, length, form.salt, kSaltBytes, form.iterations, key, kKeyBytes);
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how much of the key agreed.
    std::uint8_t differ = 0;
    for (std::size_t i = 0; i < kKeyBytes; ++i)
        differ |= std::uint8_t(key[i] ^ form.key[i]);
    return differ == 0;
}
