// Fixed text fields of records, files and frames.
#pragma once

#include <cstddef>
#include <cstring>

// Puts text (none: the empty text) in a field of size bytes: at most
// size - 1 characters, the rest of the field zero.  The field always ends
// its text, and keeps nothing of what it held before (a record written
// out whole carries no stale bytes).
inline void setTextField(char* field, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    if (text)
        while (n + 1 < size && text[n])
            ++n;
    if (n)
        std::memcpy(field, text, n);
    std::memset(field + n, 0, size - n);
}

template <std::size_t N>
void setTextField(char (&field)[N], const char* text)
{
    setTextField(field, N, text);
}
