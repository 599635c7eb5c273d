// Font data access: the FontFileRecord that the font-file scanner leaves in
// a font whose glyph data stayed in its file (where each glyph program or
// byte range lies), references to pieces of font data, and the checks that
// keep a record from reading past itself or naming a file outside the font
// folders.
//
// A record is a string in VM, laid out in the machine's byte order:
//   0-3    serial (one per record the scanner made)
//   4-5    offset of the file name, 12 + 8n
//   6-7    n, the number of entries
//   8      FontType of the kind (1, 42 or 0)
//   9      reserved, 0
//   10     data mode: 0 binary, 1 hexadecimal, 2 eexec binary, 3 eexec hexadecimal
//   11     flags: bit 7 in-place data may be used
//   12..   n entries of 8 bytes: glyph programs (file position 32, length
//          16, decryption key 16) or byte ranges (file position 32, offset
//          of the piece in the concatenation 32; the last entry {-1, total})
//   ..     the file name, NUL-terminated
// Only records the scanner made are accepted: their serials and checksums
// are kept here, so a string forged by a job, or a record changed after it
// was made, is invalidfont.
#pragma once

#include <cstdint>
#include <string>

#include "interp/objects/object.h"

constexpr std::uint32_t kFontFileRecordHead = 12;
constexpr std::uint32_t kFontFileEntryBytes = 8;
constexpr std::uint8_t kFontFileInPlace = 0x80;
// The most bytes one fontDataGet of a byte range reads.
constexpr std::uint32_t kFontDataReadMax = 65535;

struct FontFileEntry {
    std::uint32_t position;
    std::uint32_t second; // length (16) and key (16), or the piece's offset
};

// Makes a record in the current VM (what the scanner calls); the entries
// in order, the file name confined to the font folders (invalidfont
// otherwise).
void fontFileRecordMake(std::uint8_t fontType, std::uint8_t dataMode, std::uint8_t flags,
                        const FontFileEntry* entries, std::uint16_t count, const char* fileName, PSObject* out);
// Whether the object is a record the scanner made, unchanged, with its
// counts and offsets inside it and a confined file name.
bool fontFileRecordValid(const PSObject& record);
// The name is relative and stays in its folder: no absolute path, no
// device or drive, no "..".
bool fontFileNameConfined(const std::string& name);

// Where a request lies in a record (invalidfont outside it): length 0 asks
// for glyph program `index`; a positive length for that many bytes at byte
// `index` of the concatenated pieces.  Counts and sums are 64-bit.
struct FontFileSegment {
    std::uint32_t entry;     // the entry holding the first byte
    std::uint32_t offset;    // of the first byte within that entry's piece
    std::uint32_t length;    // bytes asked for
    std::uint32_t available; // bytes of the piece from the first one on
    std::uint16_t key;       // the glyph program's decryption key
};
FontFileSegment fontFileSegmentLocate(const PSObject& record, std::uint32_t index, std::uint32_t length);
// The record's file name (after fontFileRecordValid).
std::string fontFileRecordName(const PSObject& record);

// A counted reference to a piece of font data.
struct FontDataRef {
    const std::uint8_t* data;
    std::uint32_t length;
    bool owned;  // data is a heap block the reference frees
    void* entry; // the outline cache entry holding the data, or null
};
// A reference over data (not owned), or over a new block of length bytes
// when data is none (limitcheck when it cannot be had).
FontDataRef* fontDataRefMake(std::uint32_t length, const std::uint8_t* data);
void fontDataRelease(FontDataRef* ref);

// The bytes of a piece left in its font file: length 0 asks for the whole
// glyph program of entry `index` (decrypted from eexec, still in the
// charstring cipher); a positive length (at most 65535) for that many bytes
// at byte `index` of the concatenated pieces.  Pieces are read through the
// kept-open files and kept in the "outline" cache (MaxOutlineCache bytes)
// while the byte total allows; the reference holds its entry until it is
// released.  invalidfont for a request outside the record, ioerror when
// the file cannot be opened or read.
struct StreamRecord;
// A font file through the kept-open files, opened on the resource device;
// null when it cannot be had (nothing is raised).
StreamRecord* fontFileOpen(const char* name);
FontDataRef* fontDataGet(const PSObject& record, std::uint32_t index, std::uint32_t length);
// The outline cache's byte limit (clamped to 0..65536; idle entries over
// it are dropped at once) and the bytes it holds.
void outlineCacheLimitSet(std::int32_t limit);
std::uint32_t outlineCacheLimit();
std::uint32_t outlineCacheBytes();
// The package's start: stage 0 registers the system parameters
// MaxOutlineCache and CurOutlineCache.
void fontDataStart(int stage);

// Forgets every record made (a new interpreter memory).
void fontFileRecordsReset();
