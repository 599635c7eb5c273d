// Formatted output into a buffer, input from a string, and number-to-digit
// conversion.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interp/os/osLayer.h"

namespace {

char buf[112]; // digits of os_ecvt and os_fcvt; each call overwrites them

// The host's printf has no "%D" (a decimal integer): it becomes "%d".
// Null when the format needs no change.
bool translateFormat(const char* format, std::string& out)
{
    bool changed = false;
    for (const char* p = format; *p; ++p) {
        out += *p;
        if (*p != '%')
            continue;
        // The '%' is already copied; what follows runs up to the conversion letter, so "%-5D"
        // becomes "%-5d". In "%%" the second '%' is taken here as the conversion letter and so
        // cannot start a new one.
        ++p;
        // flags, width, precision and length modifiers
        while (*p && std::strchr("-+ #0123456789.*hlLqjzt'", *p))
            out += *p++;
        // A format that ends inside a conversion stops here, because the loop's own increment
        // would step past the terminator.
        if (!*p)
            break;
        if (*p == 'D') {
            out += 'd';
            changed = true;
        } else {
            out += *p;
        }
    }
    return changed;
}

} // namespace

// A size of 0 means that the caller gives no limit, so the buffer must hold the whole result. With
// a limit, the return value is the full length wanted, which can exceed what was stored.
int os_vformat(char* buffer, std::size_t size, const char* format, va_list ap)
{
    std::string translated;
    // The translated string has to live until the print call is done, since f may point into it.
    const char* f = translateFormat(format, translated) ? translated.c_str() : format;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (size == 0)
        return std::vsprintf(buffer, f, ap);
    return std::vsnprintf(buffer, size, f, ap);
#pragma GCC diagnostic pop
}

namespace {

// Copies up to sizeof buf - 1 characters of digits into buf.
void setDigits(const char* digits)
{
    std::snprintf(buf, sizeof buf, "%s", digits);
}

// On true the digits are already in buf and the point is 0, which is why the callers' branches for
// this case are empty.
bool nonFinite(double value, int* point)
{
    if (std::isnan(value)) {
        setDigits("nan");
    } else if (std::isinf(value)) {
        setDigits("inf");
    } else {
        return false;
    }
    *point = 0;
    return true;
}

} // namespace

// "%g" text with a fraction and no exponent: at most six fraction digits,
// no trailing zeros, no lone point.
void adjust_buffer_for_g_format_bug(char* text)
{
    char* point = std::strchr(text, '.');
    // Text without a point must stay as it is: trimming the zeros of "100" would leave "1".
    if (!point || std::strpbrk(point, "eE"))
        return;
    // The seventh fraction digit and the rest are cut off, not rounded: "0.1234567" becomes
    // "0.123456". The trimming below then turns "1.500" into "1.5" and "2.000" into "2".
    if (std::strlen(point + 1) > 6)
        point[7] = '\0';
    std::size_t len = std::strlen(text);
    while (len > 0 && text[len - 1] == '0')
        text[--len] = '\0';
    if (len > 0 && text[len - 1] == '.')
        text[--len] = '\0';
}

int os_sprintf(char* buffer, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = os_vformat(buffer, 0, format, ap);
    va_end(ap);
    if (n >= 0 && std::strcmp(format, "%g") == 0)
        adjust_buffer_for_g_format_bug(buffer);
    return n;
}

int os_getbuf(const char** text)
{
    if (!text || !*text || **text == '\0')
        return -1;
    // Going through unsigned char keeps a 0xFF byte at 255, distinct from the -1 that marks the
    // end.
    unsigned char c = static_cast<unsigned char>(**text);
    ++*text;
    return c;
}

int os_sscanf(const char* text, const char* format, ...)
{
    if (!text)
        return -1;
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsscanf(text, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    return n;
}

// The digits carry no point; the value reads as 0.DIGITS times ten to the power *point. For
// 123.456 and n = 4 the text is "1.235e+02", giving "1235" and point 3.
char* os_ecvt(double value, int n, int* point, int* negative)
{
    int pt = 0;
    if (negative)
        *negative = std::signbit(value) ? 1 : 0;
    double mag = std::fabs(value);
    if (n > 99)
        n = 99;
    if (nonFinite(value, &pt)) {
    } else if (mag == 0.0) {
        std::string zeros(n > 0 ? n : 0, '0');
        setDigits(zeros.c_str());
        pt = 1;
    } else {
        // "d.ddde+X": n significant digits, rounded.
        char text[160];
        // The precision counts digits after the point, hence n - 1. A carry shows up in the
        // exponent: 9.99 with n = 2 prints "1.0e+01", so the point is 2. With n at 0 or below only
        // the exponent is used.
        std::snprintf(text, sizeof text, "%.*e", n > 0 ? n - 1 : 16, mag);
        char* e = std::strchr(text, 'e');
        pt = std::atoi(e + 1) + 1;
        std::string digits;
        if (n > 0) {
            for (char* p = text; p < e; ++p)
                if (*p != '.')
                    digits += *p;
        }
        setDigits(digits.c_str());
    }
    if (point)
        *point = pt;
    return buf;
}

char* os_fcvt(double value, int n, int* point, int* negative)
{
    int pt = 0;
    if (negative)
        *negative = std::signbit(value) ? 1 : 0;
    double mag = std::fabs(value);
    if (n < 0)
        n = 0;
    if (n > 99)
        n = 99;
    if (nonFinite(value, &pt)) {
    } else if (mag == 0.0) {
        std::string zeros(n + 1, '0');
        setDigits(zeros.c_str());
        pt = 1;
    } else {
        // "III.FFF" rounded to n places.
        std::string text(400, '\0');
        int len = std::snprintf(text.data(), text.size(), "%.*f", n, mag);
        // The length excludes the terminator, so a length equal to the size is also too long. The
        // largest doubles have 309 whole digits, and with 99 places they need this second pass.
        if (len >= static_cast<int>(text.size())) {
            text.assign(len + 1, '\0');
            std::snprintf(text.data(), text.size(), "%.*f", n, mag);
        }
        text.resize(len);
        std::size_t dot = text.find('.');
        std::string whole = text.substr(0, dot);
        std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
        std::string digits;
        if (whole != "0") {
            pt = static_cast<int>(whole.size());
            digits = whole + fraction;
        } else if (n == 0) {
            digits = "0";
            pt = 1;
        } else {
            std::size_t first = fraction.find_first_not_of('0');
            if (first == std::string::npos) {
                // No digits are left: 0.001 with n = 2 prints "0.00" and gives an empty string
                // with point -2.
                pt = -n; // rounds to zero at this precision
            } else {
                // Leading zeros of the fraction move into the point: 0.00123 with n = 4 prints
                // "0.0012", giving "12" and point -2.
                pt = -static_cast<int>(first);
                digits = fraction.substr(first);
            }
        }
        setDigits(digits.c_str());
    }
    if (point)
        *point = pt;
    return buf;
}

void shift_chars_left(char* text, int n, int k)
{
    if (!text || k <= 0 || n <= k)
        return;
    // The ranges may overlap, so memmove is needed. The last k bytes keep their old content, and a
    // terminator moves along only if n counts it.
    std::memmove(text, text + k, static_cast<std::size_t>(n - k));
}
