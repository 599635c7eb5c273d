// The interpreter's own formatted I/O over streams.
#include "interp/streams/streamFormat.h"

#include <cmath>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/arith/fixed.h"
#include "interp/error/error.h"

// ---- Bytes and lines ------------------------------------------------------------

int streamPuts(const char* text, StreamRecord* s)
{
    int last = 0;
    // The cast keeps bytes above 127 from reaching streamPutc as negative numbers where char is
    // signed.
    for (const char* p = text; *p; ++p)
        last = streamPutc(std::uint8_t(*p), s);
    return last;
}

char* streamGets(char* buffer, int n, StreamRecord* s)
{
    if (n <= 0)
        return buffer;
    int i = 0;
    // Stopping at n - 1 leaves room for the NUL. With n of 1 the loop reads nothing, so the answer
    // is an empty string and not null, even at the end of the data.
    while (i < n - 1) {
        int c = streamGetc(s);
        if (c < 0) {
            // Data that ends after some bytes still gives a last line without a newline. The next
            // call then finds nothing and answers null.
            if (i == 0) {
                buffer[0] = 0;
                return nullptr;
            }
            break;
        }
        buffer[i++] = char(c);
        if (c == '\n')
            break;
    }
    buffer[i] = 0;
    return buffer;
}

// ---- printf -----------------------------------------------------------------------

namespace {

// Must hold the longest body fixedForm builds: 432 whole digits, the point and 60 places, 493
// bytes together.
constexpr int kWorkBytes = 500;
// Digits past this many are output as '0', so a long precision costs no more room in the digit
// buffers.
constexpr int kMaxSignificant = 17;
// Places past this many are not stored in the body but counted as trailing zeros.
constexpr int kMaxFixedPlaces = 60;

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    bool trim = false;
    int width = 0;
    int precision = -1; // -1: unset
};

// One conversion's parts, in the order they are output.
struct Piece {
    const char* prefix = "";
    int prefixLength = 0;
    int leadingZeros = 0;
    const char* body = "";
    int bodyLength = 0;
    int trailingZeros = 0;
    const char* suffix = "";
    int suffixLength = 0;
};

// Carries the stream and the running byte count through one streamVPrintf call. The count also
// includes bytes whose putc failed; failure is read from the stream's flags at the end.
struct Out {
    StreamRecord* s;
    std::int64_t count = 0;

    void put(int c)
    {
        streamPutc(c, s);
        ++count;
    }
    void repeat(int c, std::int64_t n)
    {
        for (; n > 0; --n)
            put(c);
    }
    void bytes(const char* p, int n)
    {
        for (int i = 0; i < n; ++i)
            put(std::uint8_t(p[i]));
    }
};

// Lays out a finished Piece and pads it with spaces to the width. The sum is made in 64 bits
// because two large int counts could overflow. A text wider than the field gives a negative pad,
// which repeat takes as nothing to do, so a field is never cut.
void emit(Out& out, const Spec& spec, const Piece& p)
{
    std::int64_t used = std::int64_t(p.prefixLength) + p.leadingZeros + p.bodyLength + p.trailingZeros +
                        p.suffixLength;
    std::int64_t pad = spec.width - used;
    if (!spec.left)
        out.repeat(' ', pad);
    out.bytes(p.prefix, p.prefixLength);
    out.repeat('0', p.leadingZeros);
    out.bytes(p.body, p.bodyLength);
    out.repeat('0', p.trailingZeros);
    out.bytes(p.suffix, p.suffixLength);
    if (spec.left)
        out.repeat(' ', pad);
}

const char* signOf(bool negative, const Spec& spec)
{
    if (negative)
        return "-";
    if (spec.plus)
        return "+";
    if (spec.space)
        return " ";
    return "";
}

// Builds the digits from the low end, reverses them, and expresses both precision and the zero
// flag as one minimum digit count. "%05d" with -42 has width 5 less one for the sign, so a minimum
// of 4: two digits and two zeros give "-0042".
void integerConversion(Out& out, const Spec& spec, int conv, std::uint32_t word)
{
    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    std::uint32_t base = conv == 'o' || conv == 'O' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
    const char* sign = "";
    std::uint32_t magnitude = word;
    if (conv == 'd' || conv == 'D') {
        bool negative = std::int32_t(word) < 0;
        // Unsigned subtraction also works for the lowest int: -2147483648 gives the magnitude
        // 2147483648, which a signed negation could not hold.
        if (negative)
            magnitude = 0u - word;
        sign = signOf(negative, spec);
    }
    char text[16];
    int n = 0;
    int precision = spec.precision < 0 ? 1 : spec.precision;
    // A zero with an explicit precision of 0 has no digits at all. Otherwise the do loop makes at
    // least one, and at most 11, for a 32-bit word in octal.
    if (!(magnitude == 0 && precision == 0)) {
        char reversed[16];
        do {
            reversed[n++] = digits[magnitude % base];
            magnitude /= base;
        } while (magnitude);
        for (int i = 0; i < n; ++i)
            text[i] = reversed[n - 1 - i];
    }
    Piece p;
    p.prefix = sign;
    p.prefixLength = int(std::strlen(sign));
    std::int64_t minimum = precision;
    if (spec.zero && std::int64_t(spec.width) - p.prefixLength > minimum)
        minimum = std::int64_t(spec.width) - p.prefixLength;
    if (spec.alt && word != 0) {
        if (conv == 'x' || conv == 'X') {
            p.prefix = conv == 'x' ? "0x" : "0X";
            p.prefixLength = 2;
        } else if (conv == 'o' && minimum <= n) {
            minimum = n + 1;
        }
    }
    p.leadingZeros = minimum > n ? int(std::min<std::int64_t>(minimum - n, 0x7FFFFFFF)) : 0;
    p.body = text;
    p.bodyLength = n;
    emit(out, spec, p);
}

// Copies the digits a conversion gave, at most kMaxSignificant of them.
int takeDigits(const char* from, char* digits)
{
    int n = 0;
    // A null text gives no digits, and so does one that starts with something else. The copy has
    // no NUL, so callers must go by the returned count.
    while (n < kMaxSignificant && from && from[n] >= '0' && from[n] <= '9') {
        digits[n] = from[n];
        ++n;
    }
    return n;
}

// Writes d.ddde+dd. For 1234.5 with precision 2, three digits are asked for: "123" with point 4.
// The body becomes "1.23", the exponent 4 - 1, and the output "1.23e+03".
void exponentForm(Out& out, const Spec& spec, double value, int precision, bool upper)
{
    char digits[kMaxSignificant];
    int point = 0, negative = 0;
    int n = precision + 1 < kMaxSignificant ? precision + 1 : kMaxSignificant;
    int have = takeDigits(os_ecvt(value, n, &point, &negative), digits);
    char body[kWorkBytes];
    int length = 0;
    body[length++] = have > 0 ? digits[0] : '0';
    if (precision > 0 || spec.alt)
        body[length++] = '.';
    // The places that real digits can fill; the rest become trailing zeros, which emit puts
    // between body and suffix. With precision 20 and 17 digits, 16 are supplied and 4 zeros
    // follow.
    int supplied = have - 1 < precision ? (have > 1 ? have - 1 : 0) : precision;
    for (int i = 0; i < supplied; ++i)
        body[length++] = digits[1 + i];
    // Zero has no first significant digit to take an exponent from, so it is fixed at 0 whatever
    // point was given.
    int exponent = value == 0.0 ? 0 : point - 1;
    char suffix[8];
    int s = 0;
    suffix[s++] = upper ? 'E' : 'e';
    suffix[s++] = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has two digits at least and a third only when needed. Three are enough for a
    // double, whose decimal exponent stays within 324 either way.
    if (magnitude >= 100)
        suffix[s++] = char('0' + magnitude / 100);
    suffix[s++] = char('0' + magnitude / 10 % 10);
    suffix[s++] = char('0' + magnitude % 10);
    Piece p;
    p.prefix = signOf(negative != 0, spec);
    p.prefixLength = int(std::strlen(p.prefix));
    p.body = body;
    p.bodyLength = length;
    p.trailingZeros = precision - supplied;
    p.suffix = suffix;
    p.suffixLength = s;
    emit(out, spec, p);
}

// Places the digits around point, the number of them before the decimal point. 123.456 with
// precision 2 has the digits "12346" and point 3, giving "123.46". A point of 0 or less means a
// lone '0' before the decimal point.
void fixedForm(Out& out, const Spec& spec, double value, int precision)
{
    char digits[kMaxSignificant];
    int point = 0, negative = 0;
    int places = precision < kMaxFixedPlaces ? precision : kMaxFixedPlaces;
    const char* text = os_fcvt(value, places, &point, &negative);
    int have = takeDigits(text, digits);
    // Positions outside the digits read as '0'. That fills the zeros after the point of a small
    // number: 0.05 with precision 3 has point -1, so positions -1, 0 and 1 give "050". It also
    // fills what lies past the 17th digit of a large one.
    auto digitAt = [&](int i) { return i >= 0 && i < have ? digits[i] : '0'; };
    char body[kWorkBytes];
    int length = 0;
    if (point <= 0) {
        body[length++] = '0';
    } else {
        // The bound of 432 keeps the body within kWorkBytes. The largest double has 309 whole
        // digits, so it does not shorten a real value.
        int whole = point < kWorkBytes - kMaxFixedPlaces - 8 ? point : kWorkBytes - kMaxFixedPlaces - 8;
        for (int i = 0; i < whole; ++i)
            body[length++] = digitAt(i);
    }
    int dot = -1;
    if (precision > 0 || spec.alt) {
        dot = length;
        body[length++] = '.';
    }
    for (int k = 0; k < places; ++k)
        body[length++] = digitAt(point + k);
    int trailing = precision > kMaxFixedPlaces ? precision - kMaxFixedPlaces : 0;
    // Strips zeros back to the decimal point, and then the point itself if nothing is left after
    // it: "2.500" becomes "2.5" and "3.000" becomes "3". The search stops at dot, so zeros of the
    // whole part stay.
    if (spec.trim && dot >= 0) {
        trailing = 0;
        while (length > dot + 1 && body[length - 1] == '0')
            --length;
        if (length == dot + 1)
            --length;
    }
    Piece p;
    // A minus is shown only if the first digit falls within the precision. With precision 2, point
    // -1 puts it in the second place, as in "-0.01"; point -2 puts it in the third, which is not
    // shown, so the number appears as an unsigned zero.
    p.prefix = signOf(negative != 0 && point > -precision, spec);
    p.prefixLength = int(std::strlen(p.prefix));
    p.body = body;
    p.bodyLength = length;
    p.trailingZeros = trailing;
    emit(out, spec, p);
}

// Converts once to learn the rounded digits and their point, then lets exponentForm or fixedForm
// convert again with just the places that are kept.
void generalForm(Out& out, const Spec& spec, double value, int precision, bool upper)
{
    if (precision == 0)
        precision = 1;
    char digits[kMaxSignificant];
    int point = 0, negative = 0;
    int n = precision < kMaxSignificant ? precision : kMaxSignificant;
    int have = takeDigits(os_ecvt(value, n, &point, &negative), digits);
    // Makes zero count as having one whole digit, so that it takes the fixed form below.
    if (value == 0.0)
        point = 1;
    int kept;
    if (spec.alt) {
        kept = precision;
    } else {
        // Without the # flag trailing zeros are dropped: 0.5 gives "500000" at precision 6, of
        // which one digit is kept. For zero nothing is kept, and both forms below clamp their
        // places to 0.
        kept = have < precision ? have : precision;
        while (kept > 0 && digits[kept - 1] == '0')
            --kept;
    }
    // The exponent is point - 1, so this picks the exponent form below -4 or from precision
    // upwards. At precision 6, 0.0001 (point -3) and 123456 (point 6) stay fixed. 999999.9 rounds
    // up to point 7 and becomes "1e+06", which is why the test uses the rounded digits.
    if (point < -3 || point > precision) {
        exponentForm(out, spec, value, kept > 1 ? kept - 1 : 0, upper);
        return;
    }
    // Digits kept less those before the point. 100000 keeps one digit with point 6, so the result
    // is negative and is taken as no places.
    int places = kept - point;
    fixedForm(out, spec, value, places > 0 ? places : 0);
}

// Takes its own copy of the spec so that the zero flag can be cleared: reals are padded with
// spaces.
void floatConversion(Out& out, Spec spec, int conv, double value)
{
    spec.zero = false;
    if (os_isinf(value) || os_isnan(value)) {
        Piece p;
        p.body = os_isnan(value) ? "NaN" : "Infinity";
        p.bodyLength = int(std::strlen(p.body));
        emit(out, spec, p);
        return;
    }
    int precision = spec.precision < 0 ? 6 : spec.precision;
    switch (conv) {
    case 'e':
    case 'E':
        exponentForm(out, spec, value, precision, conv == 'E');
        break;
    case 'f':
        fixedForm(out, spec, value, precision);
        break;
    default:
        generalForm(out, spec, value, precision, conv == 'G');
        break;
    }
}

} // namespace

// Reads each conversion in the fixed order flags, width, precision, length, character. Each *
// takes its int from args before the value itself, so the caller's arguments must stand in that
// order.
int streamVPrintf(StreamRecord* s, const char* format, va_list args)
{
    Out out{s};
    const char* f = format;
    while (*f) {
        if (*f != '%') {
            out.put(std::uint8_t(*f++));
            continue;
        }
        ++f;
        Spec spec;
        for (;; ++f) {
            if (*f == '-')
                spec.left = true;
            else if (*f == '+')
                spec.plus = true;
            else if (*f == ' ')
                spec.space = true;
            else if (*f == '#')
                spec.alt = true;
            else if (*f == '0')
                spec.zero = true;
            else if (*f == '^')
                spec.trim = true;
            else
                break;
        }
        if (*f == '*') {
            int w = va_arg(args, int);
            // A negative width argument means left-justified. The lowest int has no positive
            // counterpart, so it becomes the largest int instead of overflowing.
            if (w < 0) {
                spec.left = true;
                w = w == -2147483647 - 1 ? 2147483647 : -w;
            }
            spec.width = w;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                // Once the width has reached 100000000 further digits are skipped. The largest
                // value that can result is 999999999, which fits an int; the precision below is
                // held in the same way.
                spec.width = spec.width < 100000000 ? spec.width * 10 + (*f - '0') : spec.width;
                ++f;
            }
        }
        if (*f == '.') {
            ++f;
            spec.precision = 0;
            if (*f == '*') {
                int p = va_arg(args, int);
                spec.precision = p < 0 ? -1 : p;
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') {
                    spec.precision = spec.precision < 100000000 ? spec.precision * 10 + (*f - '0') : spec.precision;
                    ++f;
                }
            }
        }
        while (*f == 'h' || *f == 'l')
            ++f;
        int conv = std::uint8_t(*f);
        // A format that ends inside a conversion stops here without output for it, and without
        // stepping past the NUL.
        if (conv == 0)
            break;
        ++f;
        switch (conv) {
        case 'd':
        case 'D':
        case 'u':
        case 'U':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
            integerConversion(out, spec, conv, va_arg(args, unsigned int));
            break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            floatConversion(out, spec, conv, va_arg(args, double));
            break;
        case 'c': {
            char c = char(va_arg(args, int));
            Piece p;
            p.body = &c;
            p.bodyLength = 1;
            emit(out, spec, p);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (!text)
                text = "(null)";
            // With a precision strnlen looks at no more bytes than that, so the text then needs no
            // NUL. Without one the text is cut at kStreamSprintfMax bytes.
            std::size_t limit = spec.precision < 0 ? std::size_t(kStreamSprintfMax) : std::size_t(spec.precision);
            Piece p;
            p.body = text;
            p.bodyLength = int(strnlen(text, limit));
            emit(out, spec, p);
            break;
        }
        // "%%" comes through here too, giving one '%'. No argument is taken, but the width still
        // applies.
        default: {
            char c = char(conv);
            Piece p;
            p.body = &c;
            p.bodyLength = 1;
            emit(out, spec, p);
            break;
        }
        }
    }
    // The error bit is tested once, after everything has been tried. A bit that was already set
    // before the call also gives -1 if nothing cleared it.
    if (s->flags & kStreamHasError)
        return -1;
    return out.count > 0x7FFFFFFF ? 0x7FFFFFFF : int(out.count);
}

int streamFprintf(StreamRecord* s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = streamVPrintf(s, format, args);
    va_end(args);
    return r;
}

int streamPrintf(const char* format, ...)
{
    if (!stdoutStream)
        return -1;
    va_list args;
    va_start(args, format);
    int r = streamVPrintf(stdoutStream, format, args);
    va_end(args);
    return r;
}

int stderrPrintf(const char* format, ...)
{
    StreamRecord* s = stderrStream;
    if (!s)
        return -1;
    va_list args;
    va_start(args, format);
    int r = streamVPrintf(s, format, args);
    va_end(args);
    // The flush comes after r was determined, so its outcome does not show in the result.
    s->streamClass->flushFile(s);
    return r;
}

namespace {

// A "Closed" stream over a caller's buffer: what does not fit is dropped.
void formattingStream(StreamRecord* s, char* buffer, std::int32_t room)
{
    std::memset(s, 0, sizeof *s);
    s->base = s->ptr = reinterpret_cast<std::uint8_t*>(buffer);
    s->count = room;
    s->streamClass = &streamClosedClass;
}

} // namespace

char* streamSprintf(char* buffer, const char* format, ...)
{
    StreamRecord s;
    // The room does not include the NUL stored at ptr afterwards. The buffer must therefore hold
    // the whole text and one byte more.
    formattingStream(&s, buffer, kStreamSprintfMax);
    va_list args;
    va_start(args, format);
    streamVPrintf(&s, format, args);
    va_end(args);
    *s.ptr = 0;
    return buffer;
}

void* streamVFormatNew(StreamFormatAlloc allocate, void* argument, const char* format, va_list args)
{
    char work[kStreamFormatNewMax];
    const char* text = work;
    std::int32_t length;
    // Taking the text directly keeps it free of the kStreamFormatNewMax limit and of the copy
    // through work. A format that merely contains "%s" is still limited.
    if (std::strcmp(format, "%s") == 0) {
        text = va_arg(args, const char*);
        if (!text)
            text = "(null)";
        length = std::int32_t(std::strlen(text));
    } else {
        StreamRecord s;
        formattingStream(&s, work, kStreamFormatNewMax);
        streamVPrintf(&s, format, args);
        length = std::int32_t(s.ptr - s.base);
    }
    // Called even for length 0, where nothing is then copied. The text in work has no NUL; its
    // length came from how far ptr moved.
    void* block = allocate(length, argument);
    if (length)
        std::memcpy(block, text, std::size_t(length));
    return block;
}

void* streamFormatNew(StreamFormatAlloc allocate, void* argument, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    void* r = streamVFormatNew(allocate, argument, format, args);
    va_end(args);
    return r;
}

// ---- scanf ------------------------------------------------------------------------

namespace {

// Stands for "no width", and also stops the width's digits from growing without bound.
constexpr int kScanDefaultWidth = 30000;

bool scanSpace(int c) { return c == ' ' || c == '\t' || c == '\n'; }

struct In {
    StreamRecord* s;
    int get() { return streamGetc(s); }
    void unget(int c)
    {
        // Negative values are ignored, so callers can hand back whatever get or skipSpace gave
        // without testing for the end of the data.
        if (c >= 0)
            s->streamClass->ungetc(c, s);
    }
    // The first byte that is no space, tab or newline.
    int skipSpace()
    {
        int c;
        do
            c = get();
        while (scanSpace(c));
        return c;
    }
};

int digitIn(int c, int base)
{
    // 99 is above every base used here, so other characters fail the same test as a digit too
    // large for the base, such as '8' in octal.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return d < base ? d : -1;
}

} // namespace

// Works one byte ahead: a conversion reads until a byte does not fit and puts that byte back for
// the next one. The first failure ends the scan, leaving earlier assignments in place.
int streamVScanf(StreamRecord* s, const char* format, va_list args)
{
    In in{s};
    int count = 0;
    auto ended = [&] { return count ? count : -1; };
    const unsigned char* f = reinterpret_cast<const unsigned char*>(format);
    while (*f) {
        if (scanSpace(*f)) {
            ++f;
            // White space in the format matches any amount in the data, including none.
            in.unget(in.skipSpace());
            continue;
        }
        if (*f != '%' || f[1] == '%') {
            int want = *f;
            f += *f == '%' ? 2 : 1;
            int c = in.get();
            if (c < 0)
                return -1;
            if (c != want) {
                in.unget(c);
                return count;
            }
            continue;
        }
        ++f;
        bool suppress = false;
        if (*f == '*') {
            suppress = true;
            ++f;
        }
        int width = 0;
        bool widthGiven = false;
        while (*f >= '0' && *f <= '9') {
            width = width < kScanDefaultWidth ? width * 10 + (*f - '0') : width;
            widthGiven = true;
            ++f;
        }
        // A width of 0 counts as none given. This matters to 'c', which then reads one byte and
        // not the default width.
        if (width == 0) {
            width = kScanDefaultWidth;
            widthGiven = false;
        }
        bool isLong = false, isShort = false;
        if (*f == 'l') {
            isLong = true;
            ++f;
        } else if (*f == 'h') {
            isShort = true;
            ++f;
        }
        int conv = *f;
        if (conv == 0)
            return -1;
        ++f;
        // ASCII upper case folds to the lower-case conversion with l set, so "%F" stores a double
        // just as "%lf" does.
        if (conv >= 'A' && conv <= 'Z') {
            conv += 'a' - 'A';
            isLong = true;
        }
        switch (conv) {
        // Spaces are data here and no NUL is added. If the data ends early, bytes already stored
        // stay but the conversion is not counted.
        case 'c': {
            int n = widthGiven ? width : 1;
            char* to = suppress ? nullptr : va_arg(args, char*);
            for (int i = 0; i < n; ++i) {
                int c = in.get();
                if (c < 0)
                    return ended();
                if (to)
                    to[i] = char(c);
            }
            if (!suppress)
                ++count;
            break;
        }
        // Both are one loop over a byte set: 's' is the negated set of the three space characters,
        // after skipping leading ones. In a set '-' stands for itself. Bytes from 128 up are never
        // members, so they match just the negated sets.
        case 's':
        case '[': {
            bool member[128] = {};
            bool negate = false;
            if (conv == '[') {
                if (*f == '^') {
                    negate = true;
                    ++f;
                }
                if (*f == ']') {
                    ++f; // an empty set
                } else {
                    for (; *f && *f != ']'; ++f) {
                        auto byte = static_cast<unsigned char>(*f);
                        if (byte < 128)
                            member[byte] = true;
                    }
                    if (*f == ']')
                        ++f;
                }
            } else {
                member[unsigned(' ')] = member[unsigned('\t')] = member[unsigned('\n')] = true;
                negate = true;
            }
            char* to = suppress ? nullptr : va_arg(args, char*);
            int c = conv == 's' ? in.skipSpace() : in.get();
            if (c < 0)
                return ended();
            int n = 0;
            // When the width is reached no further byte is read, so c is still the last one stored
            // and must not be put back; hence the test after the loop. "%3s" on "abcdef" stores
            // "abc" and leaves 'd' as the next byte.
            while (c >= 0 && n < width && ((c < 128 && member[c]) != negate)) {
                if (to)
                    to[n] = char(c);
                ++n;
                if (n < width)
                    c = in.get();
            }
            if (n < width)
                in.unget(c);
            // Nothing matched: the target is left untouched, without even a NUL.
            if (n == 0)
                return count;
            if (to)
                to[n] = 0;
            if (!suppress)
                ++count;
            break;
        }
        case 'd':
        case 'u':
        case 'o':
        case 'x': {
            int base = conv == 'o' ? 8 : conv == 'x' ? 16 : 10;
            int c = in.skipSpace();
            if (c < 0)
                return ended();
            int used = 0;
            bool negative = false;
            if (c == '-' || c == '+') {
                negative = c == '-';
                ++used;
                // -2 means the width is used up and no byte is pending, as distinct from -1 for
                // the end of the data. The sign counts towards the width.
                c = used < width ? in.get() : -2;
            }
            std::uint32_t value = 0;
            int digits = 0;
            for (int d; used < width && c >= 0 && (d = digitIn(c, base)) >= 0;) {
                // Unsigned arithmetic, so a number too large wraps modulo 2^32 and does not
                // overflow.
                value = value * std::uint32_t(base) + std::uint32_t(d);
                ++digits;
                if (++used < width)
                    c = in.get();
                else
                    c = -2;
            }
            if (c >= 0)
                in.unget(c);
            // A lone sign at the end of the data counts as ended; one followed by another
            // character is a mismatch. The sign itself stays consumed.
            if (digits == 0)
                return c == -1 ? ended() : count;
            if (negative)
                value = 0u - value;
            if (!suppress) {
                // h keeps the low 16 bits. The l length makes no difference to integers.
                if (isShort)
                    *va_arg(args, std::int16_t*) = std::int16_t(value);
                else
                    *va_arg(args, std::int32_t*) = std::int32_t(value);
                ++count;
            }
            break;
        }
        case 'e':
        case 'f': {
            int c = in.skipSpace();
            if (c < 0)
                return ended();
            char text[kStreamScanNumberMax + 1];
            int n = 0;
            // One byte of text beyond the limit is kept for the NUL.
            int limit = width < kStreamScanNumberMax ? width : kStreamScanNumberMax;
            bool digit = false, point = false, exponent = false, exponentSign = false;
            bool exponentStart = false;
            // Stores c and fetches the next byte, or -2 once the limit is reached. It may be
            // called only while n is below limit.
            auto take = [&] {
                text[n++] = char(c);
                c = n < limit ? in.get() : -2;
            };
            if (c == '-' || c == '+')
                take();
            // Accepts digits, one point before any exponent, one 'e' after a digit, and a sign
            // directly after that 'e'. "12.5e-3" is taken whole; in "1.2.3" the second point ends
            // the number and is put back.
            while (c >= 0 && n < limit) {
                if (c >= '0' && c <= '9') {
                    digit = true;
                    exponentStart = false;
                } else if (c == '.' && !point && !exponent) {
                    point = true;
                } else if ((c == 'e' || c == 'E') && digit && !exponent) {
                    exponent = true;
                    exponentStart = true;
                } else if ((c == '-' || c == '+') && exponentStart && !exponentSign) {
                    exponentSign = true;
                    exponentStart = false;
                } else {
                    break;
                }
                take();
            }
            if (c >= 0)
                in.unget(c);
            text[n] = 0;
            if (!digit)
                return c == -1 ? ended() : count;
            double v = 0.0;
            ErrorFrame frame;
            // The gathered text can still be malformed, such as "1e". If the conversion raises an
            // error, the scan ends like a mismatch: nothing is stored, though the bytes stay
            // consumed.
            if (frame.protect([&] { v = os_atof(text); }))
                return count;
            if (!suppress) {
                if (isLong)
                    *va_arg(args, double*) = v;
                else
                    *va_arg(args, float*) = float(v);
                ++count;
            }
            break;
        }
        default:
            return count;
        }
    }
    return count;
}

int streamFscanf(StreamRecord* s, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = streamVScanf(s, format, args);
    va_end(args);
    return r;
}

int streamScanf(const char* format, ...)
{
    if (!stdinStream)
        return -1;
    va_list args;
    va_start(args, format);
    int r = streamVScanf(stdinStream, format, args);
    va_end(args);
    return r;
}

namespace {

// Steps back over the byte just read without storing it: the text is never
// written.
int textUngetc(int byte, StreamRecord* s)
{
    // Refuses to step back before the start of the text or for a negative byte.
    if (byte < 0 || s->ptr <= s->base)
        return -1;
    // ptr and count move together, so the bytes left always end at the same place in the text.
    --s->ptr;
    ++s->count;
    return byte & 0xFF;
}

// Made on first use: the "Closed" class it copies lies in another file.
const StreamClass* textScanClass()
{
    static const StreamClass c = [] {
        StreamClass k = streamClosedClass;
        // The text may be a constant, so the class's own ungetc is replaced by one that does not
        // write.
        k.ungetc = textUngetc;
        return k;
    }();
    return &c;
}

} // namespace

int streamSscanf(const char* text, const char* format, ...)
{
    StreamRecord s;
    std::memset(&s, 0, sizeof s);
    s.base = s.ptr = reinterpret_cast<std::uint8_t*>(const_cast<char*>(text));
    // The count leaves out the NUL, so the scan sees the end of the data there and not a zero
    // byte.
    s.count = std::int32_t(strnlen(text, 0x7FFFFFFF));
    s.flags = kStreamReadable;
    s.streamClass = textScanClass();
    va_list args;
    va_start(args, format);
    int r = streamVScanf(&s, format, args);
    va_end(args);
    return r;
}
