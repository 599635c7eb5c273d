// Strings.
#include "interp/objects/stringOps.h"

#include <cstdio>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"

namespace {

// Implements the string operators on objects that hold an arena offset and a length, so a
// substring is made by adjusting those two and shares the bytes of its source. The operators pop
// their operands, cut them with stringAdvance and stringTruncate, and push the pieces. Enumeration
// keeps its state on the execution stack: stringForall sets it up and stringForallStep takes one
// byte a time. The internal operator must be set, by stringPackageInit or
// stringInternalOperatorSet, before stringForall pushes it.
PSObject forallOperator = NullObject;

const std::uint8_t* bytesOf(const PSObject& s) { return arenaAt<std::uint8_t>(s.value); }

constexpr const char* kNoStringValue = "--nostringval--";

std::uint32_t copyText(char* buffer, const char* text)
{
    std::size_t n = std::strlen(text);
    // The extra byte is the terminating NUL; the returned count leaves it out.
    std::memcpy(buffer, text, n + 1);
    return std::uint32_t(n);
}

void pushThree(const PSObject& a, const PSObject& b, const PSObject& c)
{
    opStackPush(a);
    opStackPush(b);
    opStackPush(c);
}

} // namespace

void stringTruncate(const PSObject& s, std::uint32_t n, PSObject* result)
{
    *result = s;
    // A count past the end keeps the whole string, so callers need not clamp. An empty result gets
    // offset 0 and so keeps no position inside its source.
    std::uint32_t len = objectLength(s) < n ? objectLength(s) : n;
    objectSetLength(*result, len);
    if (len == 0)
        result->value = 0;
}

void stringAdvance(const PSObject& s, std::uint32_t n, PSObject* result)
{
    *result = s;
    // Advancing exactly to the end, or past it, gives the empty string with offset 0 and raises no
    // error; range checks are the caller's.
    if (n >= objectLength(s)) {
        objectSetLength(*result, 0);
        result->value = 0;
        return;
    }
    result->value = s.value + n;
    objectSetLength(*result, objectLength(s) - n);
}

void stringGetInterval(const PSObject& s, std::uint32_t index, std::uint32_t count, PSObject* result)
{
    // Subtracting, rather than adding index and count, keeps huge operands from wrapping round.
    // With length 10, index 8 and count 3, 10 - 8 = 2 is less than 3 and raises rangecheck; index
    // 10 with count 0 passes and gives an empty string.
    if (index > objectLength(s) || objectLength(s) - index < count)
        raiseRangeCheck();
    PSObject advanced;
    stringAdvance(s, index, &advanced);
    stringTruncate(advanced, count, result);
}

void stringPutInterval(const PSObject& destination, std::uint32_t index, const PSObject& source)
{
    if (index > objectLength(destination) || objectLength(destination) - index < objectLength(source))
        raiseRangeCheck();
    if (!objectReadable(source) || !objectWritable(destination))
        raiseInvalidAccess();
    // Both operands may be intervals of one string and overlap, which memmove allows and memcpy
    // does not.
    if (objectLength(source))
        std::memmove(arenaAt<std::uint8_t>(destination.value) + index, bytesOf(source), objectLength(source));
}

int stringCompare(const PSObject& a, const PSObject& b)
{
    std::uint32_t la = objectLength(a);
    std::uint32_t lb = objectLength(b);
    std::uint32_t n = la < lb ? la : lb;
    // Bytes compare as unsigned values over the common length; when either string is empty no byte
    // is read.
    int c = n ? std::memcmp(bytesOf(a), bytesOf(b), n) : 0;
    if (c != 0)
        return c < 0 ? -1 : 1;
    // With equal common parts the shorter string sorts first: (ab) against (abc) gives -1.
    return la == lb ? 0 : (la < lb ? -1 : 1);
}

bool bytesEqual(std::uint32_t n, const std::uint8_t* a, const std::uint8_t* b)
{
    return n == 0 || std::memcmp(a, b, n) == 0;
}

void stringFromCString(std::uint32_t accessAttr, const char* text, PSObject* result)
{
    // A string holds at most 65535 bytes: longer text is refused, never cut.
    std::size_t length = std::strlen(text);
    if (length > kStringMaxLength)
        raiseLimitCheck();
    std::uint32_t n = std::uint32_t(length);
    vmAllocString(n, result);
    if (n)
        std::memcpy(arenaAt<std::uint8_t>(result->value), text, n);
    // Of accessAttr only the executable bit is used; the access bits stay as vmAllocString set
    // them.
    if (accessAttr & kAttrExecutable)
        result->attr |= kAttrExecutable;
}

char digitChar(std::uint32_t d) { return d < 10 ? char('0' + d) : char('A' + d - 10); }

void unsignedToText(std::uint32_t radix, std::uint32_t value, char* buffer)
{
    // Radix 2 needs the most room, 32 digits. The radix must be at least 2: with 1 the loop below
    // would never end, and 0 would divide by zero.
    char reversed[33];
    int n = 0;
    // Digits come out lowest first and are turned round afterwards. For 254 in radix 16, 254 % 16
    // gives E, then the remaining 15 gives F, and the buffer receives "FE". Zero skips the loop
    // and still gives one digit.
    while (value >= radix) {
        reversed[n++] = digitChar(value % radix);
        value /= radix;
    }
    reversed[n++] = digitChar(value);
    for (int i = 0; i < n; ++i)
        buffer[i] = reversed[n - 1 - i];
    buffer[n] = 0;
}

// The text is in buffer when *direct stays null, otherwise at *direct, where it is not a copy and
// need not end in NUL. Callers must therefore go by the returned length.
std::uint32_t objectToText(const PSObject& o, char* buffer, const std::uint8_t** direct)
{
    *direct = nullptr;
    switch (objectType(o)) {
    case kTypeInteger:
        return std::uint32_t(os_sprintf(buffer, "%d", objectInt(o)));
    case kTypeReal: {
        os_sprintf(buffer, "%g", double(objectReal(o)));
        // "%g" prints 3.0 as "3", which would read back as an integer; the suffix makes it "3.0".
        // Text with an exponent, such as "1e+10", already reads as a real.
        if (!std::strchr(buffer, '.') && !std::strchr(buffer, 'e'))
            std::strcat(buffer, ".0");
        return std::uint32_t(std::strlen(buffer));
    }
    case kTypeBoolean:
        return copyText(buffer, objectBool(o) ? "true" : "false");
    case kTypeString:
        if (!objectReadable(o))
            raiseInvalidAccess();
        *direct = bytesOf(o);
        return objectLength(o);
    case kTypeName: {
        const std::uint8_t* t;
        std::uint32_t n;
        nameText(o, &t, &n);
        *direct = t;
        return n;
    }
    case kTypeOperator: {
        // Operators registered one at a time after the image was made
        // (the page-device and ProcSet operators at every start) lie past
        // the image's count but inside the live table.
        std::uint32_t index = objectLength(o);
        bool registered = vm.sharedRoot && o.value &&
                          (index < vm.sharedRoot->operatorCount || index < operatorTable.count);
        if (registered) {
            const std::uint8_t* t;
            std::uint32_t n;
            // An operator's value refers to its name, so a name object made from the template with
            // that value leads to the text.
            PSObject name = ObjectTemplates[kTemplateLiteralName];
            name.value = o.value;
            nameText(name, &t, &n);
            *direct = t;
            return n;
        }
        return copyText(buffer, ErrorNameTexts[kErrNameUnregistered]);
    }
    default:
        return copyText(buffer, kNoStringValue);
    }
}

// ---- Enumeration ----------------------------------------------------------------------------

void stringForall(const PSObject& s, const PSObject& proc)
{
    if (!objectReadable(s))
        raiseInvalidAccess();
    // The order matters: stringForallStep runs with the operator gone and expects the string on
    // top and the procedure beneath it.
    execStackPush(proc);
    execStackPush(s);
    execStackPush(forallOperator);
}

void stringForallStep()
{
    PSObject s;
    execStackPop(&s);
    if (objectType(s) != kTypeString)
        raiseTypeCheck();
    // The string is used up. The procedure still lies on the execution stack and must be popped,
    // or it would be left there to run once more.
    if (objectLength(s) == 0) {
        PSObject proc;
        execStackPop(&proc);
        return;
    }
    std::uint8_t first = bytesOf(s)[0];
    PSObject rest;
    stringAdvance(s, 1, &rest);
    // What remains of the string carries the position to the next round, and the byte goes along
    // as an integer: (AB) gives 65, then 66.
    forallStepContinue(rest, forallOperator, makeInteger(first));
}

void stringInternalOperatorSet(const PSObject& op) { forallOperator = op; }

void stringPackageInit(int stage)
{
    // Without the register hook, or at another stage, the operator keeps its earlier value.
    if (stage == 1 && vmHooks().operatorRegister)
        forallOperator = vmHooks().operatorRegister(kNameStringForall, stringForallStep);
}

// ---- Operators ------------------------------------------------------------------------------

void stringOp()
{
    std::uint32_t n = vmPopCount();
    recentRangeReclaim();
    PSObject s;
    vmAllocString(n, &s);
    // A new PostScript string reads as zero bytes, so the storage is cleared explicitly.
    if (n)
        std::memset(arenaAt<std::uint8_t>(s.value), 0, n);
    opStackPush(s);
}

void searchOp()
{
    PSObject seek;
    PSObject s;
    opStackPopReadableString(&seek);
    opStackPopReadableString(&s);
    std::uint32_t ls = objectLength(s);
    std::uint32_t lk = objectLength(seek);
    // Testing i < ls first keeps ls - i from wrapping, and the second test stops where seek no
    // longer fits.
    for (std::uint32_t i = 0; i < ls && lk <= ls - i; ++i) {
        if (bytesEqual(lk, bytesOf(s) + i, bytesOf(seek))) {
            PSObject post;
            PSObject at;
            PSObject match;
            PSObject pre;
            // Searching (abcdef) for (cd) matches at i = 2: post is (ef), match (cd) and pre (ab).
            // All three share the bytes of s, so a later write to one shows in s.
            stringAdvance(s, i + lk, &post);
            stringAdvance(s, i, &at);
            stringTruncate(at, lk, &match);
            stringTruncate(s, i, &pre);
            pushThree(post, match, pre);
            opStackPushBool(1);
            return;
        }
    }
    opStackPush(s);
    opStackPushBool(0);
}

void anchorsearchOp()
{
    PSObject seek;
    PSObject s;
    opStackPopReadableString(&seek);
    opStackPopReadableString(&s);
    std::uint32_t lk = objectLength(seek);
    // The length test must come first, or the comparison could read past the end of s.
    if (lk <= objectLength(s) && bytesEqual(lk, bytesOf(s), bytesOf(seek))) {
        PSObject post;
        PSObject match;
        stringAdvance(s, lk, &post);
        stringTruncate(s, lk, &match);
        opStackPush(post);
        opStackPush(match);
        opStackPushBool(1);
        return;
    }
    opStackPush(s);
    opStackPushBool(0);
}

void cvsOp()
{
    PSObject dest;
    opStackPopString(&dest);
    PSObject o;
    opStackPop(&o);
    char buffer[160];
    const std::uint8_t* direct = nullptr;
    std::uint32_t n = objectToText(o, buffer, &direct);
    // Strings, names and registered operators arrive through direct, everything else in buffer.
    stringSetBytes(&dest, direct ? direct : reinterpret_cast<const std::uint8_t*>(buffer), n);
    opStackPush(dest);
}

void cvrsOp()
{
    PSObject dest;
    opStackPopString(&dest);
    std::int32_t radix = opStackPopInt();
    if (radix < 0 || radix > 65535)
        raiseRangeCheck();
    PSObject num;
    opStackPop(&num);
    int t = objectType(num);
    char buffer[160];
    const std::uint8_t* direct = nullptr;
    std::uint32_t n;
    // Radix 10 gives signed text as cvs does, so -5 gives "-5" and reals keep their fraction.
    // Other radixes print the 32-bit pattern: -1 in radix 16 gives "FFFFFFFF".
    if (radix == 10 && (t == kTypeInteger || t == kTypeReal)) {
        n = objectToText(num, buffer, &direct);
    } else {
        if (radix < 2 || radix > 36)
            raiseRangeCheck();
        if (t == kTypeInteger) {
            unsignedToText(std::uint32_t(radix), num.value, buffer);
        } else if (t == kTypeReal) {
            float x = objectReal(num);
            // The test is written as a negation so that NaN, which fails both comparisons, is
            // refused too.
            if (!(x >= -2147483648.0f && x <= 2147483648.0f))
                raiseRangeCheck();
            // Going through 64 bits drops the fraction and makes the step to unsigned well defined
            // for negatives: -1.5 becomes -1, then FFFFFFFF in radix 16.
            std::int64_t v = std::int64_t(x);
            unsignedToText(std::uint32_t(radix), std::uint32_t(v), buffer);
        } else {
            std::strcpy(buffer, "--nostringval--");
        }
        n = std::uint32_t(std::strlen(buffer));
    }
    stringSetBytes(&dest, direct ? direct : reinterpret_cast<const std::uint8_t*>(buffer), n);
    opStackPush(dest);
}

std::string postScriptStringEscape(const std::string& bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and format
    // wrongly.
    for (unsigned char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Room for the backslash, three digits and NUL. The fixed width keeps a digit that
            // follows from being read as part of the escape: a newline before "7" gives \0127.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += char(c);
        }
    }
    return out;
}
