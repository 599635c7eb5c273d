/*
 * Splits a byte stream into lines and into PostScript tokens, and sorts finished tokens into
 * types. PSGetToken picks a reader by the token's first character; the readers append to one
 * TokenOut, which bounds the caller's buffer, and put back a character that belongs to the next
 * token. PSTokenType then works from the stored text alone. No read-ahead is kept here between
 * calls, so what one call leaves in the stream is where the next one starts.
 */
#include "host/service/psReader.h"

#include <array>
#include <string_view>

#include "host/service/fileStream.h"

int PSGetStrLen = 0;

int dscPSRead(FileStream* stream, char* buffer, int size)
{
    if (!stream || !buffer || size <= 0)
        return -1;
    int n = 0;
    bool ended = false;
    // Stopping at size - 1 keeps a slot for the line feed of a CR LF pair: with size 4, "ab\r\n"
    // puts the carriage return at index 2 and the line feed at index 3, and 4 is returned.
    while (n < size - 1) {
        int c = stream->getc();
        if (c < 0) {
            ended = true;
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n')
            return n;
        if (c == '\r') {
            // A lone carriage return ends the line too, so any other byte found here goes back for
            // the next call.
            int next = stream->getc();
            if (next == '\n')
                buffer[n++] = '\n';
            else if (next >= 0)
                stream->ungetc(next);
            return n;
        }
    }
    // Bytes cut off by the end of the file still count as a line; the -1 comes from a call that
    // stores nothing.
    return ended && n == 0 ? -1 : n;
}

char* PSGetStr(char* buffer, int size, FileStream* stream)
{
    if (!buffer || size < 2)
        return nullptr;
    // A CR LF line may fill all the bytes offered, so one is held back for the NUL.
    int n = dscPSRead(stream, buffer, size - 1);
    if (n <= 0) {
        PSGetStrLen = 0;
        return nullptr;
    }
    buffer[n] = '\0';
    PSGetStrLen = n;
    return buffer;
}

// ---- Tokens -----------------------------------------------------------------

namespace {

constexpr std::array<unsigned char, 257> makeClasses()
{
    std::array<unsigned char, 257> t{};
    // Entries sit one above their character: a space (32) is entry 33. Entry 0 and ordinary
    // characters keep class 0.
    for (int c : {int('\0'), int('\t'), int('\n'), int('\f'), int('\r'), int(' ')})
        t[std::size_t(c) + 1] = kPSWhite;
    for (int c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'})
        t[std::size_t(c) + 1] = kPSDelimiter;
    for (int c = '0'; c <= '9'; ++c)
        t[std::size_t(c) + 1] = kPSDigit;
    return t;
}

constexpr std::array<unsigned char, 257> kClasses = makeClasses();

// The argument must lie in -1 to 255, or the index leaves the table.
unsigned char classOf(int c) { return _pstype[c + 1]; }

// Stores bytes while room is left (one byte is kept for the NUL).
struct TokenOut {
    char* buffer;
    int size;
    int n = 0;
    bool full() const { return n >= size - 1; }
    void put(int c)
    {
        if (!full())
            buffer[n++] = static_cast<char>(c);
    }
};

// The depth starts at 1 because PSGetToken has already stored the opening parenthesis. "(a(b)c)"
// takes it through 2, 1 and 0, ending at the last character. If the buffer fills first, the rest
// of the string stays in the stream and the next token starts inside it.
void readString(FileStream* s, TokenOut& out)
{
    int depth = 1;
    while (!out.full()) {
        int c = s->getc();
        if (c < 0)
            return;
        out.put(c);
        if (c == '\\') {
            // The escaped character is copied without being counted, so "\)" does not close the
            // string.
            int e = s->getc();
            if (e < 0)
                return;
            out.put(e);
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return;
        }
    }
}

// Nested brackets matter at level 1: for "<<a>>" PSGetToken puts the second "<" back, the loop
// reads it and raises the depth to 2, and the whole text becomes one token.
void readHex(FileStream* s, TokenOut& out)
{
    int depth = 1;
    while (!out.full()) {
        int c = s->getc();
        if (c < 0)
            return;
        out.put(c);
        if (c == '<')
            ++depth;
        else if (c == '>' && --depth == 0)
            return;
    }
}

void readAscii85(FileStream* s, TokenOut& out)
{
    // The tilde of the opening "<~" is not carried in, so the ">" of "<~>" does not end the data.
    int last = 0;
    while (!out.full()) {
        int c = s->getc();
        if (c < 0)
            return;
        out.put(c);
        if (last == '~' && c == '>')
            return;
        last = c;
    }
}

// Consumes the line end without storing it, taking CR LF as one end.
void readComment(FileStream* s, TokenOut& out)
{
    for (;;) {
        int c = s->getc();
        if (c < 0 || c == '\n' || c == '\f')
            return;
        if (c == '\r') {
            int next = s->getc();
            if (next >= 0 && next != '\n')
                s->ungetc(next);
            return;
        }
        if (out.full())
            return;
        out.put(c);
    }
}

void readName(FileStream* s, TokenOut& out, int first)
{
    // A second slash must be taken here, because the loop below would treat it as a delimiter and
    // end the name.
    if (first == '/') {
        int c = s->getc();
        if (c == '/')
            out.put(c);
        else if (c >= 0)
            s->ungetc(c);
    }
    while (!out.full()) {
        int c = s->getc();
        // The white space that ends a name is swallowed, while a delimiter is put back because it
        // starts the next token.
        if (c < 0 || classOf(c) == kPSWhite)
            return;
        if (classOf(c) == kPSDelimiter) {
            s->ungetc(c);
            return;
        }
        out.put(c);
    }
}

bool allDigits(const char* p, const char* end)
{
    // An empty range is refused, so a bare sign is no integer and "1.5e" is no real.
    if (p == end)
        return false;
    for (; p < end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

const char* skipDigits(const char* p, const char* end)
{
    while (p < end && *p >= '0' && *p <= '9')
        ++p;
    return p;
}

bool isReal(const char* p, const char* end)
{
    if (p < end && (*p == '+' || *p == '-'))
        ++p;
    const char* q = skipDigits(p, end);
    if (q == p || q == end || *q != '.')
        return false;
    const char* r = skipDigits(q + 1, end);
    if (r == q + 1)
        return false;
    if (r == end)
        return true;
    if (*r != 'e' && *r != 'E')
        return false;
    ++r;
    if (r < end && (*r == '+' || *r == '-'))
        ++r;
    return allDigits(r, end);
}

} // namespace

// The macros copy kClasses entry by entry: four blocks of 64 and a last one make 257. All are
// constant expressions, so the table is filled before any run-time initialisation.
const unsigned char _pstype[257] = {
#define C(i) kClasses[i]
#define R8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192), C(256)
#undef R64
#undef R8
#undef C
};

int PSLevel = 1;

int PSGetToken(FileStream* stream, char* buffer, int size)
{
    if (!stream || !buffer || size <= 0)
        return -1;
    int c;
    do {
        c = stream->getc();
        if (c < 0) {
            buffer[0] = '\0';
            return -1;
        }
    } while (classOf(c) == kPSWhite);
    TokenOut out{buffer, size};
    out.put(c);
    switch (c) {
    case '[': case ']': case '{': case '}': case ')':
        break;
    case '>': {
        int next = stream->getc();
        if (next == '>')
            out.put(next);
        else if (next >= 0)
            stream->ungetc(next);
        break;
    }
    case '(':
        readString(stream, out);
        break;
    case '<': {
        int next = stream->getc();
        // The level decides whether "<" can open anything but a hex string; at level 1 the next
        // character goes back and readHex sees it.
        if (PSLevel >= 2 && next == '<') {
            out.put(next);
        } else if (PSLevel >= 2 && next == '~') {
            out.put(next);
            readAscii85(stream, out);
        } else {
            if (next >= 0)
                stream->ungetc(next);
            readHex(stream, out);
        }
        break;
    }
    case '%':
        readComment(stream, out);
        break;
    case 146: {
        int next = stream->getc();
        if (next >= 0)
            out.put(next);
        break;
    }
    case '~':
        if (PSLevel >= 2) {
            int next = stream->getc();
            if (next == '>') {
                out.put(next);
                break;
            }
            // Not the closing "~>", so the tilde is read as the start of a name.
            if (next >= 0)
                stream->ungetc(next);
        }
        readName(stream, out, c);
        break;
    default:
        readName(stream, out, c);
        break;
    }
    // TokenOut stops at size - 1 characters, so this index is inside the buffer.
    buffer[out.n] = '\0';
    return out.n;
}

// The order of the tests carries meaning: "<<" must be caught before the "<" of strings, and "//"
// before "/". The text needs no NUL, since length bounds each test.
int PSTokenType(const char* token, int length)
{
    if (!token || length <= 0)
        return kPSTokName;
    const char* end = token + length;
    std::string_view t(token, std::size_t(length));
    if (t[0] == '%')
        return kPSTokComment;
    if (t == "<<" || t[0] == '[' || t == "mark")
        return kPSTokMark;
    if (t[0] == '(' || t[0] == '<')
        return kPSTokString;
    if (t.substr(0, 2) == "//")
        return kPSTokImmediateName;
    if (t[0] == '/')
        return kPSTokLiteralName;
    if (t == "null")
        return kPSTokNull;
    if (t == "true" || t == "false")
        return kPSTokBoolean;
    const char* p = token;
    if (*p == '+' || *p == '-')
        ++p;
    // For "-12" the sign is skipped and the digits make an integer; "-1.5" fails at the point and
    // goes on to isReal, which gets the whole token because it skips the sign itself.
    if (allDigits(p, end))
        return kPSTokInteger;
    if (isReal(token, end))
        return kPSTokReal;
    return length < 128 ? kPSTokName : kPSTokLongName;
}
