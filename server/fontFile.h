// Type 1 font files as jobs deliver them: the segmented (binary) form with
// its 6-byte segment headers, and the text form.  Finds the font's name in
// either, for the resource library that enters spooled fonts.
#pragma once

#include <cstdint>

class FileStream;

constexpr int kFontNameMax = 255; // a name buffer holds this many characters and a NUL
constexpr int kFontSegHeader = 6;

struct FontFileInfo {
    std::int32_t kind = 0;  // the job classification's kind; 0 when no usable font
    std::int32_t major = -1;
    std::int32_t minor = -1;
    long size = 0;
    std::int32_t segStart = 0;     // the current segment's header
    std::int32_t nextSegStart = 0; // the next segment's header
    std::int32_t segLength = 0;    // the current segment's data length
    char* name = nullptr;          // a heap copy, or null
    unsigned char segMark = 0;     // the current segment's first byte (0x80)
    unsigned char segType = 3;     // 1 text, 2 binary, 3 end (or no segment header)
    std::uint32_t segStoredLength = 0;
};

// Opens the font file's record: 0 with *info filled (free it with
// psfont_free), or -1 when it cannot be had or a segmented font's text does
// not begin "%!PS-AdobeFont-".  The stream is left at the start (text) or at
// the first segment's data (segmented).
int psfont_fopen(FileStream* file, FontFileInfo** info);
void psfont_free(FontFileInfo* info);

// The segment headers: the first one (offset 0), then each following one.
// Both answer the segment's type byte (3 when there is no further segment).
int FirstFontSeg(FileStream* file, FontFileInfo* info);
int NextFontSeg(FileStream* file, FontFileInfo* info);

// The font's name into name (kFontNameMax + 1 bytes): name, or null when
// the file holds no name found by its form (name is then empty).
char* psfont_name(FileStream* file, char* name);
