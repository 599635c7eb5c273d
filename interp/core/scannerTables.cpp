// The scanner's character classes and state table.
#include <array>
#include <initializer_list>

#include "interp/core/scanner.h"

namespace {

// Character classes.
enum : int {
    // The values are column numbers in each state row. Letters are split by their uses: E is both
    // a hex digit and an exponent mark, b and f are hex digits and escape letters, and n, r and t
    // are escape letters only.
    cEof, cCR, cLF, cSpace, cPercent, cBackslash, cLParen, cRParen, cLess, cGreater, cTilde,
    cLBrace, cRBrace, cLBracket, cRBracket, cSlash, cSign, cPoint, cHash, cOctal, cDigit89,
    cExp, cBF, cNRT, cHexLetter, cLetter, cOther,
    cBinHigh, cBinLow, cBinPlain, cBinFixed, cBinSequence, cBinUnassigned,
};
// Catches a class added here without widening the rows, as long as cBinUnassigned stays last.
static_assert(cBinUnassigned + 1 == kScanClassCount);

// Builds the byte-to-class map at compile time. Tests run in order and the first match wins, so E,
// b and f must be picked out before the general letter ranges.
constexpr ScanClassTable buildClasses(bool binary)
{
    ScanClassTable t{};
    t[0] = cEof;
    for (int b = 0; b < 256; ++b) {
        // Bytes that match no test, such as most control codes and everything above 127 in the
        // plain table, stay cOther and can form names.
        int c = cOther;
        if (b == 13)
            c = cCR;
        else if (b == 10 || b == 12)
            c = cLF;
        else if (b == 0 || b == 9 || b == 32)
            c = cSpace;
        else if (b == '%')
            c = cPercent;
        else if (b == '\\')
            c = cBackslash;
        else if (b == '(')
            c = cLParen;
        else if (b == ')')
            c = cRParen;
        else if (b == '<')
            c = cLess;
        else if (b == '>')
            c = cGreater;
        else if (b == '~')
            c = cTilde;
        else if (b == '{')
            c = cLBrace;
        else if (b == '}')
            c = cRBrace;
        else if (b == '[')
            c = cLBracket;
        else if (b == ']')
            c = cRBracket;
        else if (b == '/')
            c = cSlash;
        else if (b == '+' || b == '-')
            c = cSign;
        else if (b == '.')
            c = cPoint;
        else if (b == '#')
            c = cHash;
        else if (b >= '0' && b <= '7')
            c = cOctal;
        else if (b == '8' || b == '9')
            c = cDigit89;
        else if (b == 'E' || b == 'e')
            c = cExp;
        else if (b == 'b' || b == 'f')
            c = cBF;
        else if (b == 'n' || b == 'r' || b == 't')
            c = cNRT;
        else if ((b >= 'A' && b <= 'D') || b == 'F' || b == 'a' || b == 'c' || b == 'd')
            c = cHexLetter;
        else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
            c = cLetter;
        // In the binary table these 32 bytes lose their cOther class. For example, 132 becomes
        // cBinHigh, 133 cBinLow, 128 to 131 and 149 cBinSequence, and 150 to 159 cBinUnassigned.
        if (binary && b >= 128 && b <= 159) {
            if (b == 132 || b == 134 || b == 138 || b == 143)
                c = cBinHigh;
            else if (b == 133 || b == 135 || b == 139 || b == 144)
                c = cBinLow;
            else if (b == 136 || (b >= 140 && b <= 142) || (b >= 145 && b <= 148))
                c = cBinPlain;
            else if (b == 137)
                c = cBinFixed;
            else if (b <= 131 || b == 149)
                c = cBinSequence;
            else
                c = cBinUnassigned;
        }
        // Entries are shifted by one because slot 0 belongs to end of file: the letter A, byte 65,
        // is found at index 66.
        t[std::size_t(b) + 1] = std::uint8_t(c);
    }
    return t;
}

// One row of the state table: cells for listed classes, one cell for the
// rest.
struct RowCell {
    std::initializer_list<int> classes;
    int action;
    int next;
};

using Row = ScanStateTable::value_type;

// Fills the whole row with the default cell, then overwrites the listed classes. If a class is
// listed twice, the later cell wins. Actions and states are narrowed to 8 bits, so both must stay
// below 256.
constexpr Row row(int otherAction, int otherNext, std::initializer_list<RowCell> cells)
{
    Row r{};
    for (auto& c : r)
        c = ScanCell{std::uint8_t(otherAction), std::uint8_t(otherNext)};
    for (const RowCell& cell : cells)
        for (int k : cell.classes)
            r[std::size_t(k)] = ScanCell{std::uint8_t(cell.action), std::uint8_t(cell.next)};
    return r;
}

// Class groups that recur across the rows.
#define NAME_CHARS_NO_POINT_DIGITS cBackslash, cTilde, cSign, cHash, cExp, cBF, cNRT, cHexLetter, cLetter, cOther
#define NAME_CHARS cBackslash, cTilde, cSign, cPoint, cHash, cOctal, cDigit89, cExp, cBF, cNRT, cHexLetter, cLetter, cOther
// CR is left out because the token rows give it a cell of its own that keeps the current state.
// Other delimiters, such as a parenthesis, use the row's default cell and so end the token with a
// different action.
#define ENDS cEof, cLF, cSpace
// cNRT is absent because n, r and t are not hex digits, while E, b and f come in through cExp and
// cBF.
#define HEX cOctal, cDigit89, cExp, cBF, cHexLetter
// Radix numbers accept any letter at this stage; the table does not compare digits with the base.
#define ALNUM cOctal, cDigit89, cExp, cBF, cNRT, cHexLetter, cLetter

// A row's position is its state number, so inserting a row renumbers every next state after it.
// The text -12.5E3 and a space passes through states 2, 3, 3, 5, 5, 6, 8 and back to 0, with
// actions 5, 16, 15, 9, 17, 21, 9 and 43. A number that stops looking like one turns into a name:
// in 12a the letter leads from state 3 to 11. Parenthesis nesting is not held in the states, so
// the code performing actions 24 and 36 has to track it.
constexpr ScanStateTable kStates = {
    // 0 start
    row(6, 11, {{{cEof}, 50, 0}, {{cCR, cLF, cSpace}, 0, 0}, {{cPercent}, 1, 1}, {{cLParen}, 7, 15},
                {{cRParen, cBinUnassigned}, 52, 0}, {{cLess}, 7, 19}, {{cGreater}, 6, 23}, {{cLBrace}, 44, 0},
                {{cRBrace}, 45, 0}, {{cLBracket}, 46, 0}, {{cRBracket}, 47, 0}, {{cSlash}, 7, 12},
                {{cSign}, 5, 2}, {{cPoint}, 5, 4}, {{cOctal, cDigit89}, 4, 3}, {{cBinHigh}, 55, 0},
                {{cBinLow}, 56, 0}, {{cBinPlain}, 57, 0}, {{cBinFixed}, 58, 0}, {{cBinSequence}, 59, 0}}),
    // 1 comment
    row(0, 1, {{{cEof}, 50, 0}, {{cCR, cLF}, 1, 0}}),
    // 2 after sign
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 2}, {{NAME_CHARS_NO_POINT_DIGITS}, 9, 11}, {{cPoint}, 9, 4},
                {{cOctal, cDigit89}, 16, 3}}),
    // 3 integer
    row(38, 0, {{{ENDS}, 39, 0}, {{cCR}, 3, 3},
                {{cBackslash, cTilde, cSign, cBF, cNRT, cHexLetter, cLetter, cOther}, 9, 11}, {{cPoint}, 9, 5},
                {{cHash}, 9, 9}, {{cOctal, cDigit89}, 15, 3}, {{cExp}, 21, 6}}),
    // 4 point without digits
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 4}, {{NAME_CHARS_NO_POINT_DIGITS, cPoint}, 9, 11},
                {{cOctal, cDigit89}, 18, 5}}),
    // 5 fraction
    row(42, 0, {{{ENDS}, 43, 0}, {{cCR}, 3, 5},
                {{cBackslash, cTilde, cSign, cPoint, cHash, cBF, cNRT, cHexLetter, cLetter, cOther}, 9, 11},
                {{cOctal, cDigit89}, 17, 5}, {{cExp}, 21, 6}}),
    // 6 after E
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 6},
                {{cBackslash, cTilde, cPoint, cHash, cExp, cBF, cNRT, cHexLetter, cLetter, cOther}, 9, 11},
                {{cSign}, 9, 7}, {{cOctal, cDigit89}, 9, 8}}),
    // 7 after E and sign
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 7}, {{NAME_CHARS_NO_POINT_DIGITS, cPoint}, 9, 11},
                {{cOctal, cDigit89}, 9, 8}}),
    // 8 exponent
    row(42, 0, {{{ENDS}, 43, 0}, {{cCR}, 3, 8}, {{NAME_CHARS_NO_POINT_DIGITS, cPoint}, 9, 11},
                {{cOctal, cDigit89}, 8, 8}}),
    // 9 after #
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 9}, {{cBackslash, cTilde, cSign, cPoint, cHash, cOther}, 9, 11},
                {{ALNUM}, 19, 10}}),
    // 10 radix digits
    row(40, 0, {{{ENDS}, 41, 0}, {{cCR}, 3, 10}, {{cBackslash, cTilde, cSign, cPoint, cHash, cOther}, 9, 11},
                {{ALNUM}, 20, 10}}),
    // 11 name
    row(30, 0, {{{ENDS}, 31, 0}, {{cCR}, 3, 11}, {{NAME_CHARS}, 8, 11}}),
    // 12 after /
    row(32, 0, {{{ENDS}, 33, 0}, {{cCR}, 3, 12}, {{NAME_CHARS}, 9, 13}, {{cSlash}, 1, 14}}),
    // 13 literal name
    row(32, 0, {{{ENDS}, 33, 0}, {{cCR}, 3, 13}, {{NAME_CHARS}, 8, 13}}),
    // 14 after //
    row(34, 0, {{{ENDS}, 35, 0}, {{cCR}, 3, 14}, {{NAME_CHARS}, 8, 14}}),
    // 15 string
    row(22, 15, {{{cEof}, 51, 0}, {{cCR}, 2, 15}, {{cLF}, 25, 15}, {{cBackslash}, 1, 16}, {{cLParen}, 24, 15},
                 {{cRParen}, 36, 0}}),
    // 16 after backslash
    row(23, 15, {{{cEof}, 51, 0}, {{cCR, cLF}, 27, 15}, {{cOctal}, 28, 17}, {{cBF, cNRT}, 26, 15}}),
    // 17 one octal digit
    row(23, 15, {{{cEof}, 51, 0}, {{cCR}, 2, 17}, {{cLF}, 25, 15}, {{cBackslash}, 1, 16}, {{cLParen}, 24, 15},
                 {{cRParen}, 36, 0}, {{cOctal}, 29, 18}}),
    // 18 two octal digits
    row(23, 15, {{{cEof}, 51, 0}, {{cCR}, 2, 18}, {{cLF}, 25, 15}, {{cBackslash}, 1, 16}, {{cLParen}, 24, 15},
                 {{cRParen}, 36, 0}, {{cOctal}, 29, 15}}),
    // 19 after <
    row(54, 0, {{{cEof}, 51, 0}, {{cCR, cLF, cSpace}, 1, 20}, {{cLess}, 48, 0}, {{cGreater}, 37, 0},
                {{cTilde}, 12, 21}, {{HEX}, 11, 20}}),
    // 20 hex string
    row(54, 0, {{{cEof}, 51, 0}, {{cCR, cLF, cSpace}, 0, 20}, {{cGreater}, 37, 0}, {{HEX}, 10, 20}}),
    // 21 ASCII85 string
    row(13, 21, {{{cEof}, 51, 0}, {{cCR, cLF, cSpace}, 0, 21}, {{cTilde}, 14, 22}}),
    // 22 after ~ in ASCII85
    row(54, 0, {{{cEof}, 51, 0}, {{cGreater}, 37, 0}}),
    // 23 after >
    row(53, 0, {{{cEof}, 51, 0}, {{cGreater}, 49, 0}}),
};

#undef NAME_CHARS_NO_POINT_DIGITS
#undef NAME_CHARS
#undef ENDS
#undef HEX
#undef ALNUM

} // namespace

constinit const ScanClassTable ScannerClassTable = buildClasses(false);
// Differs from the plain table only for bytes 128 to 159. The state table serves both: in state 0
// the binary classes select actions 52 and 55 to 59, while inside a string they take the default
// cell like ordinary characters.
constinit const ScanClassTable ScannerBinaryClassTable = buildClasses(true);
// constinit makes the compiler reject any initialiser that needs run-time work, so the tables are
// ready before other static objects are constructed.
constinit const ScanStateTable ScannerStateTable = kStates;
