// The PPD reader: entries of a PostScript Printer Description file (or of
// any file in its syntax, such as the engine's EPD file and the
// interpreter's configuration file) found by main keyword and option
// keyword, and their values read in pieces.
//
// An entry line is a main keyword beginning with '*', optionally blanks and
// an option keyword, optionally '/' and a translation string, then ':' and
// the value; a quoted value may span lines.  Lines beginning "*%" are
// comments.  Every failure is a result value: null from PPDOpen, -2 from the
// searches, -1 from the value readers.
#pragma once

#include <cstdint>

class FileStream;

constexpr int kPPDLineMax = 256;     // bytes of one line read at a time
constexpr int kPPDLineBuffer = 260;
constexpr int kPPDKeySize = 64;      // keyword buffers: at most 63 characters

// Value-state flags.
constexpr std::uint32_t kPPDValueBegun = 1;
constexpr std::uint32_t kPPDHasValue = 2;
constexpr std::uint32_t kPPDQuoted = 4;
constexpr std::uint32_t kPPDValueDone = 8;
constexpr std::uint32_t kPPDStripQuotes = 16;

struct PPDHandle {
    std::int32_t lineStart;          // file offset of the current line
    std::int32_t lineEnd;            // and of its end
    FileStream* stream;
    char line[kPPDLineBuffer];       // the current line, NUL-terminated
    std::int32_t lineLength;
    char mainKey[kPPDKeySize];       // with its '*'
    char optionKey[kPPDKeySize];     // empty when the entry has none
    char translation[kPPDKeySize];   // the text after '/'
    char* colon;                     // the ':' in line, or null
    std::uint32_t flags;
    std::int32_t prevChar;           // the value's last character read
    std::int32_t openQuotes;
    std::int32_t parenDepth;
    std::int32_t valueStart;         // file offset of the value's first character
};

// Null when the path is null, the file is missing or can't be opened, or
// memory is short.
PPDHandle* PPDOpen(const char* path);
void PPDClose(PPDHandle* handle);

// From the start of the file (FindFirst) or the current position
// (FindNext): the next entry whose main keyword equals key and, when option
// is not null, whose option keyword equals option.  A key beginning "*?"
// searches "*Default" + the rest.  The length of the entry's line, or -2.
int PPDFindFirst(PPDHandle* handle, const char* key, const char* option);
int PPDFindNext(PPDHandle* handle, const char* key, const char* option);
// The search behind them, from the current position; with prefix non-zero
// the keywords need only begin with key and option.  A key without '*' is
// matched against the main keyword after its '*'.
int PPDSearch(PPDHandle* handle, const char* key, const char* option, int prefix);

const char* PPDGetMainKey(PPDHandle* handle);
const char* PPDGetOptionKey(PPDHandle* handle);
const char* PPDGetOptionKey1(PPDHandle* handle);   // the translation string

// The next piece of the current entry's value (at most size characters,
// not terminated): PPDpsread without the quotes of a quoted value, PPDvread
// with them.  The number of characters counted, or -1 when the entry has no
// value or its value has been read to its end.
int PPDpsread(PPDHandle* handle, char* buffer, int size);
int PPDvread(PPDHandle* handle, char* buffer, int size);

// The next line (at most size - 1 bytes, see dscPSRead) with its offsets
// recorded; its length or -1.
int PPDRead(PPDHandle* handle, char* buffer, int size);
// Positions the file (whence 0 start, 1 current, 2 end); 0 or -1.
int PPDSeek(PPDHandle* handle, long offset, int whence);
int PPDRewind(PPDHandle* handle);
long PPDTell(PPDHandle* handle);
long PPDSize(PPDHandle* handle);
