// Type 1 encryption: the decryption streams behind eexec ("CryptBin" for
// binary cipher text, "CryptHex" for hexadecimal) and the "Encrypting"
// stream that writes a file in the same cipher.
//
// The cipher: key r (16 bits); a cipher byte c decrypts to c XOR (r >> 8),
// then r = (c + r) × 52845 + 22719 modulo 65536; encryption of a plain byte
// p gives c = p XOR (r >> 8) and the same update with c.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
#include "interp/streams/stream.h"

constexpr std::uint16_t kEexecKey = 55665;
constexpr std::uint32_t kFatalCryptMode = 0x25010401u;  // a decryption mode other than 0 and 1
constexpr std::uint32_t kFatalCryptClass = 0x25010402u; // no decryption stream

// The next key after the cipher byte c.
inline std::uint16_t cryptKeyNext(std::uint16_t key, std::uint8_t c)
{
    return std::uint16_t((c + key) * 52845u + 22719u);
}

// A decryption stream over the data of a file object (resolved at each use,
// so a closed source reads as the invalid stream): mode 0 "CryptHex", mode
// 1 "CryptBin"; key 0.  Null when memory is exhausted.
StreamRecord* cryptStreamCreate(const PSObject& source, int mode);
// 1 for "CryptBin", 0 for "CryptHex".
int cryptStreamIsBinary(StreamRecord* s);
// Whether the stream is a decryption stream, told by its class name (which
// a class standing in while a line end is settled keeps).
bool cryptStreamNamed(StreamRecord* s);
// The file object of a decryption stream's source (which the collector must
// keep while the stream is open: nothing else may hold it), or null for any
// other stream.
PSObject* cryptStreamSource(StreamRecord* s);
void cryptStreamSetKey(StreamRecord* s, std::uint16_t key);
std::uint16_t cryptStreamGetKey(StreamRecord* s);

// eexec with a key: takes a string or file from the operand stack, makes a
// decryption stream over it (hexadecimal when the first 8 bytes after white
// space are hexadecimal digits), begins systemdict when asked (the stream's
// close ends it while it is on top) and pushes the executable file on the
// execution stack.
void eexecBegin(std::uint16_t key, bool beginSystemdict);
void eexecOp();

// The engine's step: closes the current file when it is a decryption stream.
void eexecCurrentFileClose();

// A stream that writes the named file encrypted with the key, after four
// random cipher bytes that are never white space first nor all hexadecimal
// digits; null when the file or memory is missing (nothing is raised).
StreamRecord* encryptingFileOpen(const char* name, std::uint16_t key);
