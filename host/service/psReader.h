// Reading PostScript and PPD text outside the interpreter: one line at a
// time, whatever the line ends (line feed, carriage return, or both).
#pragma once

class FileStream;

// Reads one line into buffer: bytes up to and including a line feed, or a
// carriage return (with the line feed right after it, if any), or size - 1
// bytes.  The buffer is not terminated.  The number of bytes stored (a line
// ended by CR LF may store size bytes); at the end of the file the number
// stored so far, or -1 when nothing was read.
int dscPSRead(FileStream* stream, char* buffer, int size);

// One line as a NUL-terminated text (dscPSRead with size - 1); null when
// nothing was read.  The line's length goes to PSGetStrLen.
char* PSGetStr(char* buffer, int size, FileStream* stream);
extern int PSGetStrLen;

// ---- Tokens -----------------------------------------------------------------

// Character classes, indexed by character + 1 (end of file is entry 0).
constexpr unsigned char kPSWhite = 1;
constexpr unsigned char kPSDelimiter = 2;
constexpr unsigned char kPSDigit = 4;
extern const unsigned char _pstype[257];

// The language level the tokenizer reads (1: "<<", "<~" and "~>" are read
// by the level 1 rules).
extern int PSLevel;

// Skips white space and reads the next token into buffer, NUL-terminated
// (a token stops early when one byte of the buffer is left).  The token's
// length, or -1 at the end of the file.
int PSGetToken(FileStream* stream, char* buffer, int size);

// Token type codes.
constexpr int kPSTokNull = 0;
constexpr int kPSTokInteger = 1;
constexpr int kPSTokReal = 2;
constexpr int kPSTokLiteralName = 3;
constexpr int kPSTokBoolean = 4;
constexpr int kPSTokString = 5;
constexpr int kPSTokImmediateName = 6;
constexpr int kPSTokMark = 10;
constexpr int kPSTokComment = 69;
constexpr int kPSTokLongName = 71;
constexpr int kPSTokName = 131;
int PSTokenType(const char* token, int length);
