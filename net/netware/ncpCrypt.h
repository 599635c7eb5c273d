// The NetWare encrypted-password login's hash (bindery login).
#pragma once

#include <cstdint>

// The password (trailing zero bytes left out) hashed with the object's
// 4-byte bindery ID: 16 bytes.
void _EncryptPassword(const std::uint8_t id[4], const std::uint8_t* password, int length, std::uint8_t out[16]);
// The 16-byte hash encrypted with the server's 8-byte login key: the 8
// bytes a keyed login sends.
void _GetPasswordKey(const std::uint8_t key[8], const std::uint8_t hash[16], std::uint8_t out[8]);
