// Tar archives on the disk: extraction (used for software updates at
// start-up) and listing, with the byte-order helpers of the font reader.
//
// Archives are the classic 512-byte-block format with octal text fields.
// Entry names are confined to the extraction folder: an absolute name, a
// drive name or a ".." component is skipped with a message, never written.
#pragma once

#include <cstdint>

constexpr int kTarBlock = 512;
constexpr int kTarNameLength = 100;

// The header's checksum: every byte as unsigned, the 8 checksum bytes as
// blanks.
unsigned tarCheckSum(const unsigned char* header);

// Extracts the archive at path into the folder root (default the disk's
// top): 0, or -1 when the archive cannot be opened, a header's checksum is
// wrong or a copy fails.  Entries before a bad one stay extracted.
int xtar(const char* path, const char* root = "/scsi0");

// Lists the archive on the console: 0, or -1 on a bad checksum or a cut
// archive.
int ttar(const char* path);

// Copies blocks * 512 bytes from the archive descriptor, writing only the
// first size bytes to the output descriptor; 0 or -1.
int tarToFile(int archive, int output, int blockSize, long blocks, long size);

// Creates every missing directory of path's folder, then opens path with
// the flags when open is set: the descriptor, 0 when open is not set and
// the directories exist, -1 on failure.
int sure_fopen(const char* path, int flags, bool open);
// Creates path and every missing directory above it: 0 or -1.
int mkdir_recursive(const char* path);
// True when path is a directory ("." and "./" always are).
bool dir_exist(const char* path);

// The name of a header within its 100 bytes, confined: the joined path
// root + "/" + name in out (size bytes), or false when the name is empty,
// absolute, a drive name, holds a ".." component or does not fit.
bool tarConfinedName(const unsigned char* header, const char* root, char* out, int size);

// The value with its four bytes in reverse order; the controller is
// big-endian (Is68K is 1).
constexpr std::uint32_t fliplong(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
constexpr int Is68K() { return 1; }
