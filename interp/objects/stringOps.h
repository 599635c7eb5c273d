// Strings: intervals, comparison, search, conversion to text, and the
// string enumeration step.
#pragma once

#include <cstdint>
#include <string>

#include "interp/objects/object.h"

void stringTruncate(const PSObject& s, std::uint32_t n, PSObject* result);
void stringAdvance(const PSObject& s, std::uint32_t n, PSObject* result);
void stringGetInterval(const PSObject& s, std::uint32_t index, std::uint32_t count, PSObject* result);
void stringPutInterval(const PSObject& destination, std::uint32_t index, const PSObject& source);
int stringCompare(const PSObject& a, const PSObject& b);
bool bytesEqual(std::uint32_t n, const std::uint8_t* a, const std::uint8_t* b);
// The longest string: its length is a 16-bit field.
constexpr std::uint32_t kStringMaxLength = 65535;
// A new string in the current VM holding a copy of the text; text longer
// than a string can hold raises limitcheck.
void stringFromCString(std::uint32_t accessAttr, const char* text, PSObject* result);
char digitChar(std::uint32_t d);
void unsignedToText(std::uint32_t radix, std::uint32_t value, char* buffer);
// The text cvs gives for an object (at most 128 bytes plus NUL, or a
// string's own bytes through *direct).
std::uint32_t objectToText(const PSObject& o, char* buffer, const std::uint8_t** direct);

void stringForall(const PSObject& s, const PSObject& proc);
void stringForallStep();
void stringInternalOperatorSet(const PSObject& op);
void stringPackageInit(int stage);

void stringOp();
void searchOp();
void anchorsearchOp();
void cvsOp();
void cvrsOp();

// The text of a PostScript string literal's body that reads back as the
// given bytes: backslash and both parentheses escaped, bytes outside
// printable ASCII as three octal digits.
std::string postScriptStringEscape(const std::string& bytes);
