// The binary encoding of the language: binary tokens, binary object
// sequences read by the scanner and written by printobject and writeobject,
// homogeneous number arrays, the object format and its operators, and the
// parameters RealFormat, ByteOrder and BuildTime.
//
// Object format (a word of the job state, restored by restore): 0 off; 1
// high-order byte first, IEEE reals; 2 low-order first, IEEE reals; 3 and 4
// the same with native reals, which on this machine are IEEE singles.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct StreamRecord;

// The longest body (after the header) a binary object sequence may have.
constexpr std::uint32_t kBinarySequenceMaxBody = 4718592;
// The deepest level below the top at which printobject writes a non-empty
// array.
constexpr int kBinaryWriteMaxDepth = 10;

constexpr std::uint32_t kFatalBinarySequenceType = 0x24000E01u; // a sequence token other than 128..131
constexpr std::uint32_t kFatalBinaryRealFormat = 0x24000E02u;   // statusdict's real format is no string
constexpr std::uint32_t kFatalBinaryBuildTime = 0x24000E03u;    // internaldict's build time is no integer

// The scanner's binary-token hook: decodes the token whose type byte (128 to
// 159) has been read, taking its operand bytes from the stream.  -1 with the
// object in result, or the index of the error name with the offending text
// in errorText (at most kScanBinaryErrorText bytes with the NUL).
int binaryTokenDecode(StreamRecord* s, int typeByte, bool lowOrderFirst, PSObject* result, char* errorText);

// Reads and checks a binary object sequence whose 4 header bytes have been
// read: the result is an executable array of its top-level objects.
void readBinaryObjectSequence(StreamRecord* s, const std::uint8_t header[4], PSObject* result);
// Reads a homogeneous number array whose 4 header bytes have been read into
// a literal array.
void readNumberArray(StreamRecord* s, const std::uint8_t header[4], PSObject* result);

// Records syntaxerror and raises it; the decoder adds the message to the
// offending text.
[[noreturn]] void raiseSyntaxErrorMessage(const char* message);

// The attributes a sequence's type code gives a literal and an executable
// object: the template's, without and with the executable bit.
void bosTypeTableSet(int code, const PSObject& objectTemplate);

// The body of printobject (file null: the standard output) and writeobject:
// pops the tag and the object and writes them as a sequence of one object.
void writeBinaryObjectSequence(const PSObject* file);

// The current object format.
std::int32_t objectFormatGet();

void printobjectOp();        // obj tag printobject
void writeobjectOp();        // file obj tag writeobject
void setobjectformatOp();    // int setobjectformat
void currentobjectformatOp(); // currentobjectformat int

// Stage 0: the type tables and the parameters RealFormat and ByteOrder;
// stage 2: RealFormat's text, statusdict's byte-order flag and BuildTime.
void binaryPackageInit(int stage);

// An entry of the system name table of binary tokens (the name array record
// of the shared root): the name record, or null when the index is unbound or
// outside the table.
std::uint32_t binarySystemNameAt(std::uint32_t index);
