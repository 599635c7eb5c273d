// Number and string conversions of the configuration readers, and a few
// string routines.  A cursor is a pointer to a string pointer that the
// routine advances.  "Blank" is a white-space or control character (NUL too).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

// 0, or 1 when no digit follows the blanks and an optional "-".
int S_ReadLongFromString(const char** cursor, std::int32_t* value);
int S_StringToLong(const char* text, std::int32_t* value);
int S_ReadDoubleFromString(const char** cursor, double* value);
int S_StringToDouble(const char* text, double* value);
// Skips blanks and copies the next word into buffer (at most size - 1
// characters and the NUL; the rest of a longer word is skipped), or skips
// the word when buffer is null.  1 when the text ended before a word.
int S_ReadStringFromString(const char** cursor, char* buffer, std::size_t size = 256);

char* S_LongToString(char* buffer, long value);              // at least 21 bytes
char* S_LongToStringBase(char* buffer, long value, int base); // at least 66 bytes; base 2 to 36
char* S_DoubleToString(char* buffer, double value, int decimals); // at least 64 bytes

int S_StrncmpNoCase(const char* a, const char* b, int n);
// Length first: a shorter string is less whatever its characters; equal
// lengths compare without regard to case.  (The C library's strcasecmp
// orders differently, hence the own name.)
int S_strcasecmp(const char* a, const char* b);
const char* memstr(const char* buffer, const char* pattern, std::size_t length);

void S_ConvertTo8Bit(const char* source, char* destination);
void S_ConvertTo8BitInPlace(char* text);

// Receives every waiting 16-byte task message without waiting.
void msgQFlush(MsgQId queue);
