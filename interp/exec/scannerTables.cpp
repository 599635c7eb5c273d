// The scanner's character classes and state table.
#include <array>
#include <initializer_list>

#include "interp/exec/scanner.h"

namespace {

// Maps the end of data and the 256 byte values to the classes that pick a cell within a state's
// row. The first matching test wins, so the specific tests must stand before the general ones: 'E'
// and 'b' have to be caught as kClassExp and kClassBF before the final letter range, which would
// otherwise claim them. A byte that matches nothing keeps kClassOther, which the name rows accept
// as an ordinary name character.
constexpr ScanClassTable buildClasses(bool binary)
{
    ScanClassTable t{};
    // Index 0 belongs to the end of data, so each byte sits one place above its value: '(' is byte
    // 40 and its class is at index 41. A lookup without that shift gets the class of the byte
    // before.
    t[0] = kClassEof;
    for (int b = 0; b < 256; ++b) {
        ScanClass c = kClassOther;
        // Carriage return is kept apart from 10 and 12 because the token and string rows treat it
        // differently from a line feed. Byte 12 shares the line feed's class, so it ends a comment
        // just as a line feed does.
        if (b == 13)
            c = kClassCR;
        else if (b == 10 || b == 12)
            c = kClassLF;
        else if (b == 0 || b == 9 || b == 32)
            c = kClassSpace;
        else if (b == '%')
            c = kClassPercent;
        else if (b == '\\')
            c = kClassBackslash;
        else if (b == '(')
            c = kClassLParen;
        else if (b == ')')
            c = kClassRParen;
        else if (b == '<')
            c = kClassLess;
        else if (b == '>')
            c = kClassGreater;
        else if (b == '~')
            c = kClassTilde;
        else if (b == '{')
            c = kClassLBrace;
        else if (b == '}')
            c = kClassRBrace;
        else if (b == '[')
            c = kClassLBracket;
        else if (b == ']')
            c = kClassRBracket;
        else if (b == '/')
            c = kClassSlash;
        else if (b == '+' || b == '-')
            c = kClassSign;
        else if (b == '.')
            c = kClassPoint;
        else if (b == '#')
            c = kClassHash;
        else if (b >= '0' && b <= '7')
            c = kClassOctal;
        else if (b == '8' || b == '9')
            c = kClassDigit89;
        else if (b == 'E' || b == 'e')
            c = kClassExp;
        else if (b == 'b' || b == 'f')
            c = kClassBF;
        else if (b == 'n' || b == 'r' || b == 't')
            c = kClassNRT;
        else if ((b >= 'A' && b <= 'D') || b == 'F' || b == 'a' || b == 'c' || b == 'd')
            c = kClassHexLetter;
        else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            c = kClassLetter;
        // Runs after the chain above and overrides it. That chain can only give kClassOther for
        // bytes 128 to 159, so without the flag they are name characters. With it they get cells
        // of their own in the start row; in the name and number rows they fall to the default
        // cell, which ends the token, and inside a string they are still plain characters.
        if (binary && b >= 128 && b <= 159) {
            // The outer test has already cut off the lower values, so `b <= 131` means 128 to 131
            // here. The last branch is left with 150 to 159, which the start row answers with
            // kActBadByte.
            if (b == 132 || b == 134 || b == 138 || b == 143)
                c = kClassBinHigh;
            else if (b == 133 || b == 135 || b == 139 || b == 144)
                c = kClassBinLow;
            else if (b == 136 || (b >= 140 && b <= 142) || (b >= 145 && b <= 148))
                c = kClassBinPlain;
            else if (b == 137)
                c = kClassBinFixed;
            else if (b <= 131 || b == 149)
                c = kClassBinSequence;
            else
                c = kClassBinUnassigned;
        }
        t[std::size_t(b) + 1] = c;
    }
    return t;
}

// One row of the state table: cells for listed classes, one cell for the
// rest.
struct RowCell {
    // An initializer_list only refers to its elements, so a RowCell is good for passing straight
    // to row() but must not be kept after that call.
    std::initializer_list<ScanClass> classes;
    ScanAction action;
    ScanState next;
};

using Row = ScanStateTable::value_type;

// Builds a row by giving each class the default cell and then overwriting the listed ones. The
// name row, for instance, defaults to kActNameEndUnget and does not list '(', so in "abc(" the
// parenthesis ends the name. A class added to ScanClass later takes the default in each row that
// does not mention it, without any complaint from the build.
constexpr Row row(ScanAction otherAction, ScanState otherNext, std::initializer_list<RowCell> cells)
{
    Row r{};
    // The default has to go in first, since filling afterwards would wipe out the listed cells. It
    // is also what covers the binary classes, which the start row alone lists.
    for (auto& c : r)
        c = ScanCell{otherAction, otherNext};
    // Cells are applied in the order written, so a class listed twice in a row ends up with the
    // later cell. Since kStates is evaluated at compile time, a class beyond the end of the row
    // stops the build.
    for (const RowCell& cell : cells)
        for (ScanClass k : cell.classes)
            r[std::size_t(k)] = ScanCell{cell.action, cell.next};
    return r;
}

// Class groups that recur across the rows.
#define NAME_CHARS_NO_POINT_DIGITS                                                                             \
    kClassBackslash, kClassTilde, kClassSign, kClassHash, kClassExp, kClassBF, kClassNRT, kClassHexLetter,      \
        kClassLetter, kClassOther
// The group above plus the point and both digit classes. The number rows cannot take this group
// whole, because a point or a digit may continue the number there: after "12" a '.' leads to
// kStateFraction, while an 'x' turns the token into a name.
#define NAME_CHARS                                                                                             \
    kClassBackslash, kClassTilde, kClassSign, kClassPoint, kClassHash, kClassOctal, kClassDigit89, kClassExp,   \
        kClassBF, kClassNRT, kClassHexLetter, kClassLetter, kClassOther
// kClassCR is left out: each row that uses ENDS gives it a kActTokenCR cell whose next state is
// the row's own, so a carriage return does not by itself move the table out of the token.
#define ENDS kClassEof, kClassLF, kClassSpace
// Together these classes are exactly 0-9, A-F and a-f: 'E' and 'e' come from kClassExp, 'b' and
// 'f' from kClassBF and the other letters from kClassHexLetter. If one were dropped, its digits
// would fall to kActBadHex in the hex rows.
#define HEX kClassOctal, kClassDigit89, kClassExp, kClassBF, kClassHexLetter
// All digits and letters, whatever the base: in 8#9 the '9' takes kActRadixBase just as a '7'
// would, so the table cannot tell a digit that is too large.
#define ALNUM kClassOctal, kClassDigit89, kClassExp, kClassBF, kClassNRT, kClassHexLetter, kClassLetter

// A row is tied to its state by position alone, so the rows must keep the order of the ScanState
// values. Numbers change state as their shape becomes clear: 1.5e3 passes through kStateInteger,
// kStateFraction, kStateExponentMark and kStateExponent, and a space then gives kActRealEnd. Text
// that stops looking like a number goes on as a name through kActTextTurn, as 12ab does at the
// 'a'. In (a\053) the digits lead through kStateOctal1 and kStateOctal2, and the third returns to
// kStateString, so an escape takes three octal digits at most.
constexpr ScanStateTable kStates = {
    // start
    row(kActNameStart, kStateName,
        {{{kClassEof}, kActEndOfData, kStateStart},
         {{kClassCR, kClassLF, kClassSpace}, kActSkip, kStateStart},
         {{kClassPercent}, kActShift, kStateComment},
         {{kClassLParen}, kActBufferStart, kStateString},
         {{kClassRParen, kClassBinUnassigned}, kActBadByte, kStateStart},
         {{kClassLess}, kActBufferStart, kStateLess},
         {{kClassGreater}, kActNameStart, kStateGreater},
         {{kClassLBrace}, kActProcBegin, kStateStart},
         {{kClassRBrace}, kActProcEnd, kStateStart},
         {{kClassLBracket}, kActArrayBegin, kStateStart},
         {{kClassRBracket}, kActArrayEnd, kStateStart},
         {{kClassSlash}, kActBufferStart, kStateSlash},
         {{kClassSign}, kActSignedStart, kStateSign},
         {{kClassPoint}, kActSignedStart, kStatePoint},
         {{kClassOctal, kClassDigit89}, kActNumberStart, kStateInteger},
         {{kClassBinHigh}, kActBinaryHigh, kStateStart},
         {{kClassBinLow}, kActBinaryLow, kStateStart},
         {{kClassBinPlain}, kActBinaryPlain, kStateStart},
         {{kClassBinFixed}, kActBinaryFixed, kStateStart},
         {{kClassBinSequence}, kActBinarySequence, kStateStart}}),
    // comment
    row(kActSkip, kStateComment,
        {{{kClassEof}, kActEndOfData, kStateStart},
         {{kClassCR, kClassLF}, kActShift, kStateStart}}),
    // after sign
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateSign},
         {{NAME_CHARS_NO_POINT_DIGITS}, kActTextTurn, kStateName},
         {{kClassPoint}, kActTextTurn, kStatePoint},
         {{kClassOctal, kClassDigit89}, kActSignedDigit, kStateInteger}}),
    // integer
    row(kActNumberEndUnget, kStateStart,
        {{{ENDS}, kActNumberEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateInteger},
         {{kClassBackslash, kClassTilde, kClassSign, kClassBF, kClassNRT, 
           kClassHexLetter, kClassLetter, kClassOther}, kActTextTurn, kStateName},
         {{kClassPoint}, kActTextTurn, kStateFraction},
         {{kClassHash}, kActTextTurn, kStateRadixMark},
         {{kClassOctal, kClassDigit89}, kActIntegerDigit, kStateInteger},
         {{kClassExp}, kActExponentMark, kStateExponentMark}}),
    // point without digits
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStatePoint},
         {{NAME_CHARS_NO_POINT_DIGITS, kClassPoint}, kActTextTurn, kStateName},
         {{kClassOctal, kClassDigit89}, kActPointDigit, kStateFraction}}),
    // fraction
    row(kActRealEndUnget, kStateStart,
        {{{ENDS}, kActRealEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateFraction},
         {{kClassBackslash, kClassTilde, kClassSign, kClassPoint, kClassHash, kClassBF, kClassNRT, 
           kClassHexLetter, kClassLetter, kClassOther}, kActTextTurn, kStateName},
         {{kClassOctal, kClassDigit89}, kActFractionDigit, kStateFraction},
         {{kClassExp}, kActExponentMark, kStateExponentMark}}),
    // after E
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateExponentMark},
         {{kClassBackslash, kClassTilde, kClassPoint, kClassHash, kClassExp, kClassBF, kClassNRT, 
           kClassHexLetter, kClassLetter, kClassOther}, kActTextTurn, kStateName},
         {{kClassSign}, kActTextTurn, kStateExponentSign},
         {{kClassOctal, kClassDigit89}, kActTextTurn, kStateExponent}}),
    // after E and sign
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateExponentSign},
         {{NAME_CHARS_NO_POINT_DIGITS, kClassPoint}, kActTextTurn, kStateName},
         {{kClassOctal, kClassDigit89}, kActTextTurn, kStateExponent}}),
    // exponent
    row(kActRealEndUnget, kStateStart,
        {{{ENDS}, kActRealEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateExponent},
         {{NAME_CHARS_NO_POINT_DIGITS, kClassPoint}, kActTextTurn, kStateName},
         {{kClassOctal, kClassDigit89}, kActTextChar, kStateExponent}}),
    // after #
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateRadixMark},
         {{kClassBackslash, kClassTilde, kClassSign, kClassPoint, kClassHash, kClassOther}, kActTextTurn, kStateName},
         {{ALNUM}, kActRadixBase, kStateRadixDigits}}),
    // radix digits
    row(kActRadixEndUnget, kStateStart,
        {{{ENDS}, kActRadixEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateRadixDigits},
         {{kClassBackslash, kClassTilde, kClassSign, kClassPoint, kClassHash, kClassOther}, kActTextTurn, kStateName},
         {{ALNUM}, kActRadixDigit, kStateRadixDigits}}),
    // name
    row(kActNameEndUnget, kStateStart,
        {{{ENDS}, kActNameEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateName},
         {{NAME_CHARS}, kActTextChar, kStateName}}),
    // after /
    row(kActLiteralEndUnget, kStateStart,
        {{{ENDS}, kActLiteralEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateSlash},
         {{NAME_CHARS}, kActTextTurn, kStateLiteralName},
         {{kClassSlash}, kActShift, kStateImmediateName}}),
    // literal name
    row(kActLiteralEndUnget, kStateStart,
        {{{ENDS}, kActLiteralEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateLiteralName},
         {{NAME_CHARS}, kActTextChar, kStateLiteralName}}),
    // after //
    row(kActImmediateEndUnget, kStateStart,
        {{{ENDS}, kActImmediateEnd, kStateStart},
         {{kClassCR}, kActTokenCR, kStateImmediateName},
         {{NAME_CHARS}, kActTextChar, kStateImmediateName}}),
    // string
    row(kActStringChar, kStateString,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR}, kActStringCR, kStateString},
         {{kClassLF}, kActStringLF, kStateString},
         {{kClassBackslash}, kActShift, kStateEscape},
         {{kClassLParen}, kActStringOpen, kStateString},
         {{kClassRParen}, kActStringClose, kStateStart}}),
    // after backslash
    row(kActEscapedChar, kStateString,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR, kClassLF}, kActEscapedLineEnd, kStateString},
         {{kClassOctal}, kActOctalFirst, kStateOctal1},
         {{kClassBF, kClassNRT}, kActEscape, kStateString}}),
    // one octal digit
    row(kActEscapedChar, kStateString,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR}, kActStringCR, kStateOctal1},
         {{kClassLF}, kActStringLF, kStateString},
         {{kClassBackslash}, kActShift, kStateEscape},
         {{kClassLParen}, kActStringOpen, kStateString},
         {{kClassRParen}, kActStringClose, kStateStart},
         {{kClassOctal}, kActOctalNext, kStateOctal2}}),
    // two octal digits
    row(kActEscapedChar, kStateString,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR}, kActStringCR, kStateOctal2},
         {{kClassLF}, kActStringLF, kStateString},
         {{kClassBackslash}, kActShift, kStateEscape},
         {{kClassLParen}, kActStringOpen, kStateString},
         {{kClassRParen}, kActStringClose, kStateStart},
         {{kClassOctal}, kActOctalNext, kStateString}}),
    // after <
    row(kActBadHex, kStateStart,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR, kClassLF, kClassSpace}, kActShift, kStateHex},
         {{kClassLess}, kActDictBegin, kStateStart},
         {{kClassGreater}, kActStringEnd, kStateStart},
         {{kClassTilde}, kActAscii85Start, kStateAscii85},
         {{HEX}, kActHexFirst, kStateHex}}),
    // hex string
    row(kActBadHex, kStateStart,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR, kClassLF, kClassSpace}, kActSkip, kStateHex},
         {{kClassGreater}, kActStringEnd, kStateStart},
         {{HEX}, kActHexDigit, kStateHex}}),
    // ASCII85 string
    row(kActAscii85Char, kStateAscii85,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassCR, kClassLF, kClassSpace}, kActSkip, kStateAscii85},
         {{kClassTilde}, kActAscii85End, kStateAscii85Tilde}}),
    // after ~ in ASCII85
    row(kActBadHex, kStateStart,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassGreater}, kActStringEnd, kStateStart}}),
    // after >
    row(kActBadGreater, kStateStart,
        {{{kClassEof}, kActEndInToken, kStateStart},
         {{kClassGreater}, kActDictEnd, kStateStart}}),
};

#undef NAME_CHARS_NO_POINT_DIGITS
#undef NAME_CHARS
#undef ENDS
#undef HEX
#undef ALNUM

} // namespace

// constinit makes the compiler reject these tables if they needed code at startup, so they can be
// read even by initializers that run before main.
constinit const ScanClassTable ScannerClassTable = buildClasses(false);
// Differs from the table above only at indexes 129 to 160, the bytes 128 to 159. Both work with
// the same state table, so choosing a class table is all it takes to turn the binary tokens on or
// off.
constinit const ScanClassTable ScannerBinaryClassTable = buildClasses(true);
constinit const ScanStateTable ScannerStateTable = kStates;
