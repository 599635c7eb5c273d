// Stored passwords: a password is never kept as its text but as a salted
// hash (PBKDF2 with HMAC-SHA-256), so that neither the interpreter's memory
// nor the parameters file on the disk gives the password back.  A stored
// form is "pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<key, 64 hex
// digits>"; the empty text stands for "no password".
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a stored form and its NUL.
constexpr std::size_t kPasswordStoredBytes = 128;
constexpr std::uint32_t kPasswordHashIterations = 4096;

// SHA-256 of the bytes into out (32 bytes).
void sha256(const std::uint8_t* data, std::size_t length, std::uint8_t out[32]);
// PBKDF2-HMAC-SHA-256 of password and salt, length bytes of key.
void pbkdf2Sha256(const std::uint8_t* password, std::size_t passwordLength, const std::uint8_t* salt,
                  std::size_t saltLength, std::uint32_t iterations, std::uint8_t* key, std::size_t length);

// Whether the text is a stored form.
bool passwordIsStoredForm(const char* text);
// Writes the stored form of the password (with a new random salt) into out
// (kPasswordStoredBytes); an empty password gives the empty text.
void passwordHash(const std::uint8_t* password, std::size_t length, char* out);
// Whether the candidate is the password whose stored form is given; the
// empty stored text matches anything, a text that is no stored form
// matches nothing.
bool passwordCheck(const char* stored, const std::uint8_t* candidate, std::size_t length);
