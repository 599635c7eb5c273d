// The scanner: turns the bytes of a stream into objects, one token at a time.
//
// It is table-driven.  Every byte maps to a character class; a state table
// gives, for the current state and class, an action and the next state.
// Numbers are accumulated while they are read, so integers and short reals
// need no text conversion.  Procedures under construction live on the
// operand stack above their marks.
//
// With the push flag set (the execution engine's mode) the scanner pushes
// data tokens itself and comes back only with something to execute; with
// the flag clear (the token operator) it comes back with every token.
#pragma once

#include <array>
#include <cstdint>

#include "interp/objects/object.h"

struct StreamRecord;
struct StreamClass;

// ---- Tables -------------------------------------------------------------------

constexpr int kScanClassEntries = 257; // end of data first, then one per byte

// Character classes.  The binary classes are those of the binary-token
// bytes 128..159: a token with a high-order-first or low-order-first
// number, one of plain form, a fixed-point number, an object sequence, and
// the bytes not yet assigned.
enum ScanClass : std::uint8_t {
    kClassEof, kClassCR, kClassLF, kClassSpace, kClassPercent, kClassBackslash, kClassLParen, kClassRParen,
    kClassLess, kClassGreater, kClassTilde, kClassLBrace, kClassRBrace, kClassLBracket, kClassRBracket,
    kClassSlash, kClassSign, kClassPoint, kClassHash, kClassOctal, kClassDigit89, kClassExp, kClassBF,
    kClassNRT, kClassHexLetter, kClassLetter, kClassOther,
    kClassBinHigh, kClassBinLow, kClassBinPlain, kClassBinFixed, kClassBinSequence, kClassBinUnassigned,
};
constexpr int kScanClassCount = kClassBinUnassigned + 1;

// States: where in a token the scanner stands.
enum ScanState : std::uint8_t {
    kStateStart,          // between tokens
    kStateComment,        // after %
    kStateSign,           // a sign: a number or a name
    kStateInteger,        // decimal digits
    kStatePoint,          // a point with no digit yet
    kStateFraction,       // digits after the point
    kStateExponentMark,   // after E
    kStateExponentSign,   // after E and a sign
    kStateExponent,       // exponent digits
    kStateRadixMark,      // after base#
    kStateRadixDigits,    // digits of a radix number
    kStateName,           // an executable name
    kStateSlash,          // after /
    kStateLiteralName,    // a literal name
    kStateImmediateName,  // after //
    kStateString,         // inside ( )
    kStateEscape,         // after a backslash in a string
    kStateOctal1,         // one octal digit of an escape
    kStateOctal2,         // two octal digits of an escape
    kStateLess,           // after <
    kStateHex,            // a hexadecimal string
    kStateAscii85,        // an ASCII85 string
    kStateAscii85Tilde,   // after ~ in an ASCII85 string
    kStateGreater,        // after >
};
constexpr int kScanStateCount = kStateGreater + 1;

// Actions: what a byte does in a state.  Pairs named ...Unget end a token
// on a byte that belongs to the next one and give that byte back.
enum ScanAction : std::uint8_t {
    kActSkip,              // a byte between tokens
    kActShift,             // nothing but the change of state
    kActStringCR,          // CR in a string: a line end, CR LF taken as one
    kActTokenCR,           // CR ending a token: a line end, CR LF taken as one
    kActNumberStart,       // a digit starting a number
    kActSignedStart,       // a sign or point starting a number
    kActNameStart,         // a byte starting a name
    kActBufferStart,       // (, / or <: an empty token buffer
    kActTextChar,          // a byte kept as the token's text
    kActTextTurn,          // a byte kept as text that changes what the token can be
    kActHexDigit,          // a hexadecimal digit
    kActHexFirst,          // the first hexadecimal digit
    kActAscii85Start,      // <~
    kActAscii85Char,       // a byte of an ASCII85 string
    kActAscii85End,        // ~ ending an ASCII85 string
    kActIntegerDigit,      // a digit of an integer
    kActSignedDigit,       // a digit after a sign
    kActFractionDigit,     // a digit after the point
    kActPointDigit,        // the first digit after a bare point
    kActRadixBase,         // # after a base
    kActRadixDigit,        // a digit of a radix number
    kActExponentMark,      // E after digits
    kActStringChar,        // a byte of a string
    kActEscapedChar,       // a byte after a backslash or an octal escape
    kActStringOpen,        // ( inside a string
    kActStringLF,          // a line end in a string
    kActEscape,            // \b \f \n \r \t
    kActEscapedLineEnd,    // a line end after a backslash
    kActOctalFirst,        // the first digit of an octal escape
    kActOctalNext,         // a further digit of an octal escape
    kActNameEndUnget,      // an executable name ends
    kActNameEnd,
    kActLiteralEndUnget,   // a literal name ends
    kActLiteralEnd,
    kActImmediateEndUnget, // an immediately evaluated name ends
    kActImmediateEnd,
    kActStringClose,       // ) inside or ending a string
    kActStringEnd,         // a string token ends
    kActNumberEndUnget,    // a decimal number ends
    kActNumberEnd,
    kActRadixEndUnget,     // a radix number ends
    kActRadixEnd,
    kActRealEndUnget,      // a real number ends
    kActRealEnd,
    kActProcBegin,         // {
    kActProcEnd,           // }
    kActArrayBegin,        // [
    kActArrayEnd,          // ]
    kActDictBegin,         // <<
    kActDictEnd,           // >>
    kActEndOfData,         // end of data between tokens
    kActEndInToken,        // end of data inside a token
    kActBadByte,           // a byte no token starts with
    kActBadGreater,        // > alone
    kActBadHex,            // a byte not allowed in a hexadecimal or ASCII85 string
    kActBinaryHigh,        // binary tokens, one action per binary class
    kActBinaryLow,
    kActBinaryPlain,
    kActBinaryFixed,
    kActBinarySequence,
};

struct ScanCell {
    ScanAction action;
    ScanState next;
};

// Index 0 is end of data (byte -1), index b + 1 the byte b.  The text table
// takes bytes 128..255 as name characters; the binary table, used while the
// object format is nonzero, gives 128..159 the binary-token classes.
using ScanClassTable = std::array<ScanClass, kScanClassEntries>;
using ScanStateTable = std::array<std::array<ScanCell, kScanClassCount>, kScanStateCount>;
extern const ScanClassTable ScannerClassTable;
extern const ScanClassTable ScannerBinaryClassTable;
extern const ScanStateTable ScannerStateTable;

// ---- Token buffer ---------------------------------------------------------------

constexpr std::uint32_t kTokenLocalBytes = 127;   // on the call stack
constexpr std::uint32_t kTokenBlockBytes = 1024;  // a heap block: link word, then data
constexpr std::uint32_t kTokenBlockData = 1020;
constexpr std::uint32_t kTokenMaxBytes = 65535;
constexpr std::uint32_t kTokenRefuseAt = 64515;   // no new block once this much is held

// The bytes of the token being read: 127 bytes of its own, then heap blocks
// chained by arena offset.
struct TokenBuffer {
    std::uint8_t local[kTokenLocalBytes];
    std::uint8_t* start = nullptr; // start of the region being filled
    std::uint8_t* cur = nullptr;   // next free byte
    std::uint8_t* limit = nullptr; // end of the region being filled
    std::uint32_t held = 0;        // bytes in the regions before the current one
    std::uint32_t firstBlock = 0;  // arena offsets of the heap blocks, 0: none
    std::uint32_t lastBlock = 0;

    TokenBuffer() { start = cur = local; limit = local + kTokenLocalBytes; }
    std::uint32_t size() const { return held + std::uint32_t(cur - start); }
    bool extended() const { return firstBlock != 0; }
};

// Adds one heap block; false when it is refused (no heap memory, or the
// token already holds the most it may).
bool tokenBufferExtend(TokenBuffer* b);
// Frees every heap block and empties the buffer.
void tokenBufferFree(TokenBuffer* b);
// A literal string in VM of the whole buffer; the blocks are freed, also
// when making the string raises.
void tokenBufferToString(TokenBuffer* b, PSObject* result);

// ---- What the scanner needs of the rest of the interpreter --------------------

// Words of the current job state that the scanner reads or changes.
enum class ScannerJobWord : int {
    PushOffending, // 1: the error path pushes the offending object
    Packing,       // setpacking
    ObjectFormat,  // nonzero: bytes 128..159 start binary tokens
};

constexpr int kScanBinaryErrorText = 256;

struct ScannerHooks {
    // The address of a word of the current job state.  Absent: words of
    // the scanner's own (push-offending 1, packing 0, object format 0).
    std::int32_t* (*jobWord)(ScannerJobWord which) = nullptr;
    // Decodes a binary token whose type byte has been read (lowOrderFirst
    // for the byte-reversed forms) into result: -1, or on failure the
    // error-name index with the offending text (at most
    // kScanBinaryErrorText - 1 bytes and a NUL) in errorText, which the
    // scanner's error exit then reports.  Absent: such a byte is a syntax
    // error.
    int (*binaryToken)(StreamRecord* s, int typeByte, bool lowOrderFirst, PSObject* result, char* errorText) = nullptr;
    // After a CR that ends a token with nothing more buffered: arranges for
    // a following LF to be dropped without waiting for it.  Absent: the LF
    // is left to be read as white space.
    void (*skipLF)(StreamRecord* s) = nullptr;
    // The token operator's file form: the stream of a file object (access
    // checked; a stale object answers the invalid stream), and the check of
    // the file's stream state afterwards.  Absent: a file is a typecheck.
    StreamRecord* (*fileStream)(const PSObject& file) = nullptr;
    void (*fileCheck)(const PSObject& file) = nullptr;
};
void scannerHooksSet(const ScannerHooks& hooks);
const ScannerHooks& scannerHooks();
// The word of the current job state (through the hook), or the scanner's own.
std::int32_t* scannerJobWord(ScannerJobWord which);

// ---- Scanning ---------------------------------------------------------------------

// Reads tokens until one is returned (see the top of this file); false at
// end of data with no token returned.
bool scanToken(StreamRecord* s, PSObject* result, bool pushFlag);

// Scans one token from the bytes of a string object; remainder is the
// string advanced past the bytes consumed.
bool scanTokenFromString(const PSObject& string, PSObject* remainder, PSObject* result, bool pushFlag);

// Scans one token from host memory; *consumed is the number of bytes read.
bool scanTokenFromBytes(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t* consumed, PSObject* result,
                        bool pushFlag);

// The "String" class: a read-only stream over host memory, made on the
// caller's storage (the bytes must stay in place while it is used).  Close
// marks it closed; a record made on the heap (stringStreamOpen) is freed.
void scanMemoryStreamInit(StreamRecord* s, const std::uint8_t* bytes, std::uint32_t length);
extern const StreamClass scanMemoryStreamClass;

// Runs the state table over the stream without building tokens: whether
// the text read forms a complete statement.
bool scannerStateLoop(StreamRecord* s);

// Makes an array of the operands above the topmost mark (none:
// unmatchedmark) and pops the mark.  With packing on and literal clear the
// result is a packed array; with literal clear it is executable.
void buildArrayFromMark(PSObject* result, bool literal);

// Pushes the name "system<index>" or "user<index>" (prefix "system" or
// "user"), clears the push-offending flag and raises undefined: a binary
// token named an entry its name table does not have.
[[noreturn]] void binaryNameUndefined(const char* prefix, int index);

// ---- Package and operators ----------------------------------------------------------

// Stage 0 sets the number limits; stage 1 registers the operators "[" and
// "]" in the current dictionary and makes the names the scanner returns for
// "[", "]", "<<" and ">>" permanent.
void scannerPackageInit(int stage);

void ScannerTokenOp();   // token
void arrayFromMarkOp();  // ]
void setpackingOp();     // setpacking
void currentpackingOp(); // currentpacking
