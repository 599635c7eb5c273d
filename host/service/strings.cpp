/*
 * Turns configuration text into numbers and words, and numbers back into text, with comparison,
 * search and unescaping routines beside them. The readers share one pattern: pass the blanks,
 * consume a value, then move the caller's cursor behind it, so calls in a row walk through a line.
 * A number reader that fails leaves cursor and value untouched, while the word reader moves the
 * cursor to the end of the text. The whole-string variants run the same readers on a cursor of
 * their own and ignore what follows the number. Nothing here keeps state between calls.
 */
#include "host/service/strings.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/service/messages.h"

namespace {

// White space or a control character, but never past the terminating NUL.
bool blank(char c)
{
    // The character classifiers take only unsigned char values or EOF, so a byte above 127 must
    // not arrive as a negative char.
    unsigned char u = static_cast<unsigned char>(c);
    return c != '\0' && (std::isspace(u) || std::iscntrl(u));
}

const char* skipBlanks(const char* p)
{
    while (blank(*p))
        ++p;
    return p;
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// After blanks and an optional "-": the first digit, or null when no digit
// follows.
const char* numberStart(const char* cursor, bool* negative)
{
    const char* p = skipBlanks(cursor);
    *negative = *p == '-';
    if (*negative)
        ++p;
    return digit(*p) ? p : nullptr;
}

int fold(char c)
{
    return std::toupper(static_cast<unsigned char>(c));
}

} // namespace

int S_ReadLongFromString(const char** cursor, std::int32_t* value)
{
    bool negative = false;
    const char* p = cursor && *cursor && value ? numberStart(*cursor, &negative) : nullptr;
    if (!p)
        return 1;
    long long v = 0;
    for (; digit(*p); ++p) {
        // Growth stops once v passes 2147483648, so it cannot overflow, yet the loop still
        // consumes the remaining digits: "99999999999" gives 2147483647 with the cursor behind the
        // last 9.
        if (v <= static_cast<long long>(INT32_MAX) + 1)
            v = v * 10 + (*p - '0');
    }
    if (negative)
        v = -v;
    // Out of range: the nearest value the word holds.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < INT32_MIN)
        v = INT32_MIN;
    *value = static_cast<std::int32_t>(v);
    *cursor = p;
    return 0;
}

int S_StringToLong(const char* text, std::int32_t* value)
{
    const char* p = text;
    return S_ReadLongFromString(&p, value);
}

// Needs a digit before the point, so ".5" fails while "5." reads as 5. Only a capital E starts an
// exponent, and one without a number after it fails the whole read.
int S_ReadDoubleFromString(const char** cursor, double* value)
{
    bool negative = false;
    const char* p = cursor && *cursor && value ? numberStart(*cursor, &negative) : nullptr;
    if (!p)
        return 1;
    double v = 0;
    for (; digit(*p); ++p)
        v = v * 10 + (*p - '0');
    if (*p == '.') {
        double scale = 0.1;
        for (++p; digit(*p); ++p, scale /= 10)
            v += (*p - '0') * scale;
    }
    if (negative)
        v = -v;
    if (*p == 'E') {
        const char* q = p + 1;
        std::int32_t e;
        if (S_ReadLongFromString(&q, &e) != 0)
            return 1;
        p = q;
        // Beyond a few hundred steps the value is infinite or zero anyway.
        long steps = e < 0 ? -static_cast<long>(e) : e;
        if (steps > 400)
            steps = 400;
        for (long i = 0; i < steps; ++i)
            v = e < 0 ? v / 10 : v * 10;
    }
    *value = v;
    *cursor = p;
    return 0;
}

int S_StringToDouble(const char* text, double* value)
{
    const char* p = text;
    return S_ReadDoubleFromString(&p, value);
}

int S_ReadStringFromString(const char** cursor, char* buffer, std::size_t size)
{
    if (buffer && size)
        buffer[0] = '\0';
    if (!cursor || !*cursor)
        return 1;
    const char* p = skipBlanks(*cursor);
    if (*p == '\0') {
        *cursor = p;
        return 1;
    }
    std::size_t n = 0;
    for (; *p && !blank(*p); ++p) {
        // One byte stays free for the NUL: with size 4, "ABCDEF" is stored as "ABC" and the cursor
        // still passes the F.
        if (buffer && n + 1 < size)
            buffer[n++] = *p;
    }
    if (buffer && size)
        buffer[n] = '\0';
    *cursor = p;
    return 0;
}

char* S_LongToString(char* buffer, long value)
{
    if (buffer)
        std::snprintf(buffer, 21, "%ld", value);
    return buffer;
}

char* S_LongToStringBase(char* buffer, long value, int base)
{
    if (!buffer)
        return buffer;
    buffer[0] = '\0';
    if (base < 2 || base > 36)
        return buffer;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive counterpart
    // a long cannot hold.
    unsigned long u = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char digits[66];
    int n = 0;
    do {
        unsigned d = static_cast<unsigned>(u % static_cast<unsigned>(base));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        u /= static_cast<unsigned>(base);
    } while (u);
    char* out = buffer;
    if (value < 0)
        *out++ = '-';
    // The digits were produced lowest first, so they are copied out backwards.
    while (n)
        *out++ = digits[--n];
    *out = '\0';
    return buffer;
}

char* S_DoubleToString(char* buffer, double value, int decimals)
{
    if (!buffer)
        return buffer;
    if (!std::isfinite(value)) {
        std::snprintf(buffer, 64, "%g", value);
        return buffer;
    }
    // Sign, up to 39 characters of integer part, point, 20 decimals and NUL make 62 bytes, within
    // the 64 the caller provides.
    if (decimals > 20)
        decimals = 20;
    char* out = buffer;
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    // Adds half a unit of the last decimal, so that cutting digits off below rounds: with 2
    // decimals, 1.239 becomes 1.244 and prints as "1.24". With no decimals the fraction is simply
    // dropped.
    if (decimals > 0)
        value += 0.05 / std::pow(10.0, decimals - 1);
    // Beyond what a long holds the integer part is written from the double.
    double whole = std::floor(value);
    if (whole < 9.2e18) {
        S_LongToString(out, static_cast<long>(whole));
    } else {
        std::snprintf(out, 40, "%.0f", whole);
    }
    out += std::strlen(out);
    if (decimals > 0) {
        double frac = value - whole;
        *out++ = '.';
        for (int i = 0; i < decimals; ++i) {
            frac *= 10;
            int d = static_cast<int>(frac);
            if (d > 9)
                d = 9;
            *out++ = static_cast<char>('0' + d);
            frac -= d;
        }
        *out = '\0';
        // The point ends this loop at the latest, so zeros of the integer part survive: "100.00"
        // shrinks to "100." and then to "100".
        while (out[-1] == '0')
            *--out = '\0';
        if (out[-1] == '.')
            *--out = '\0';
    }
    return buffer;
}

// A null sorts before any string and equals another null. The count is tested after each step, so
// one character is compared even when n is 0 or less.
int S_StrncmpNoCase(const char* a, const char* b, int n)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    int i = 0;
    do {
        int ca = fold(a[i]), cb = fold(b[i]);
        if (ca != cb)
            return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
        if (a[i] == '\0')
            return 0;
        ++i;
    } while (i < n);
    return 0;
}

int S_strcasecmp(const char* a, const char* b)
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la != lb)
        return la < lb ? -1 : 1;
    for (std::size_t i = 0; i < la; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return 0;
}

const char* memstr(const char* buffer, const char* pattern, std::size_t length)
{
    if (!buffer || !pattern)
        return nullptr;
    std::size_t m = std::strlen(pattern);
    if (m == 0)
        return buffer;
    // The buffer is counted and may contain NULs; only the pattern must end in one. Adding m to i,
    // rather than subtracting it from length, avoids unsigned wrap-around when the pattern is the
    // longer.
    for (std::size_t i = 0; i + m <= length; ++i) {
        if (std::memcmp(buffer + i, pattern, m) == 0)
            return buffer + i;
    }
    return nullptr;
}

void S_ConvertTo8Bit(const char* source, char* destination)
{
    if (!source || !destination)
        return;
    const char* s = source;
    char* d = destination;
    while (*s) {
        if (s[0] == '\\' && s[1] == '\\') {
            *d++ = '\\';
            // Limiting the first octal digit to 3 keeps the value in a byte: \101 gives 65 and
            // \377 gives 255. Any other backslash is copied as it stands.
            s += 2;
        } else if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
            *d++ = static_cast<char>(((s[1] - '0') << 6) | ((s[2] - '0') << 3) | (s[3] - '0'));
            s += 4;
        } else {
            *d++ = *s++;
        }
    }
    *d = '\0';
}

void S_ConvertTo8BitInPlace(char* text)
{
    // The result is never longer than the source, so writing behind the
    // reader is safe.
    S_ConvertTo8Bit(text, text);
}

void msgQFlush(MsgQId queue)
{
    TaskMsg msg;
    while (msgQNumMsgs(queue) > 0) {
        // Another task may take the message after the count was read, so the receive must not
        // wait, and an error ends the loop.
        if (msgQReceive(queue, &msg, sizeof msg, NO_WAIT) == ERROR)
            break;
    }
}
