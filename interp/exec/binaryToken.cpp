// Binary tokens and binary object sequences: the scanner's decoder, the
// sequence and number-array readers, the writer behind printobject and
// writeobject, the object-format operators and the binary parameters.
#include "interp/exec/binaryToken.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/arith/fixed.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/exec/language.h"
#include "interp/exec/scanner.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"
#include "interp/objects/objectStack.h"
#include "interp/params/param.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/stream.h"

namespace {

// Bounds both attribute tables and the type check in convertSequence. Codes 7 and 8 have no
// constant here and no entry set by binaryPackageInit, so their table words stay 0 and a sequence
// that uses them fails with "bad type".
constexpr int kTypeCodes = 11;
constexpr int kCodeNull = 0;
constexpr int kCodeInteger = 1;
constexpr int kCodeReal = 2;
constexpr int kCodeName = 3;
constexpr int kCodeBoolean = 4;
constexpr int kCodeString = 5;
constexpr int kCodeEvalName = 6;
constexpr int kCodeArray = 9;
constexpr int kCodeMark = 10;

// Attribute words by sequence type code; 0 marks a code that is no type.
std::uint32_t literalAttr[kTypeCodes];
// Same index as literalAttr, with the executable bit set. convertSequence chooses between the two
// tables by the top bit of an object's first byte.
std::uint32_t executableAttr[kTypeCodes];

// The message of the syntax error being raised, or null.
const char* syntaxMessage = nullptr;

// What the offending text of a failed sequence names.
struct SequenceInfo {
    int type = 0;
    std::uint32_t count = 0;
    std::uint32_t size = 0;
};
// Kept outside the readers because a raise unwinds their locals. decodeBlock fills it from the raw
// header, readBinaryObjectSequence corrects it once the header form is known, and decodeBlock
// prints it after the unwind.
SequenceInfo sequenceInfo;

// With low true the first byte is the low-order one: bytes 01 02 give 513, otherwise 258.
std::uint32_t get16(const std::uint8_t* p, bool low)
{
    return low ? std::uint32_t(p[0] | p[1] << 8) : std::uint32_t(p[0] << 8 | p[1]);
}

// The bytes are widened to unsigned before the shift, because a byte of 128 or more shifted by 24
// would not fit a signed int.
std::uint32_t get32(const std::uint8_t* p, bool low)
{
    if (low)
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void put16(std::uint8_t* p, std::uint32_t v, bool low)
{
    p[low ? 0 : 1] = std::uint8_t(v);
    p[low ? 1 : 0] = std::uint8_t(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v, bool low)
{
    for (int i = 0; i < 4; ++i)
        p[low ? i : 3 - i] = std::uint8_t(v >> (8 * i));
}

// n operand bytes with getc; false at end of data.
bool readOperand(StreamRecord* s, std::uint8_t* out, int n)
{
    for (int i = 0; i < n; ++i) {
        int c = streamGetc(s);
        if (c < 0)
            return false;
        out[i] = std::uint8_t(c);
    }
    return true;
}

// n bytes through the stream's read items; false when fewer arrived.
bool readBlock(StreamRecord* s, std::uint8_t* out, std::uint32_t n)
{
    std::uint32_t got = 0;
    // One readItems call may deliver less than was asked for, so the loop goes on until n bytes
    // are there. A count of 0 or below ends it, and out then holds only a part.
    while (got < n) {
        int k = s->streamClass->readItems(out + got, 1, int(n - got), s);
        if (k <= 0)
            return false;
        got += std::uint32_t(k);
    }
    return true;
}

// An exponent field of all ones is an infinity or a NaN, which raises undefinedresult. For example
// 0x3F800000 (1.0) passes through unchanged and 0x7F800000 raises.
std::uint32_t realBits(std::uint32_t bits)
{
    if ((bits & 0x7F800000u) == 0x7F800000u)
        raiseUndefinedResult();
    return bits;
}

// value × 2^-bits, rounded to single precision.
std::uint32_t scaledBits(std::int32_t value, int bits)
{
    // A double holds any 32-bit integer exactly, so the only rounding is the one to float. Value 3
    // with 1 fraction bit gives 1.5, whose bits are 0x3FC00000.
    float f = float(os_ldexp(double(value), -bits));
    return std::bit_cast<std::uint32_t>(f);
}

// An object made in the current space: its save level and global bit, and
// the recent bit when its storage lies in the space's recent range.
void stampHere(PSObject* o)
{
    // Meant for the finished string or array that a reader hands back, not for array elements,
    // which take slotStamp. The object's value must already be set, since the recent bit is
    // decided from it; a value of 0 means no storage and never gets the bit.
    VMSpace* space = vm.currentSpace;
    objectSetSaveLevel(*o, vmSpaceLevel(space));
    if (vmSpaceIsGlobal(space))
        o->attr |= kAttrGlobal;
    else
        o->attr &= ~kAttrGlobal;
    RecentAllocRange* r = vmRangeOf(space);
    if (o->value && o->value >= r->begin && o->value < r->end)
        o->attr |= kAttrRecent;
}

// An element as a slot of an array of the current space holds it.
void slotStamp(PSObject* o)
{
    // Colour and save level are replaced rather than merged, so nothing of the place the element
    // came from survives. The recent bit is left as it was; convertSequence handles that one
    // itself.
    VMSpace* space = vm.currentSpace;
    o->attr = (o->attr & ~(kAttrColour | kAttrSaveLevelMask)) | vmSlotColour(space);
    objectSetSaveLevel(*o, vmSpaceLevel(space));
}

PSObject nameObject(std::uint32_t record, bool executable)
{
    PSObject n = ObjectTemplates[executable ? kTemplateExecutableName : kTemplateLiteralName];
    n.value = record;
    return n;
}

// The name of a system or user index; an unbound one raises undefined.
PSObject indexedName(bool system, std::uint32_t index, bool executable)
{
    std::uint32_t record = 0;
    if (system) {
        // A record of 0 stands for "not bound" on both paths. It also stays 0 when there is no
        // user name table at all, so that case ends in the same undefined error.
        record = binarySystemNameAt(index);
    } else if (PSObject* table = userNameTableObject()) {
        record = arenaOff(userNameAt(*table, index));
    }
    if (!record)
        binaryNameUndefined(system ? "system" : "user", int(index));
    return nameObject(record, executable);
}

// The error-name index of a raised code, or -1 when it is no error.
int errorIndexOf(std::int32_t code)
{
    PSObject name;
    // codeToErrorName answers -2 when it has stored a name. A code such as the stack overflow one
    // answers itself, gives -1 here, and makes the callers reraise instead of reporting a token
    // error.
    if (codeToErrorName(code, &name) != kErrCodeRecorded || objectType(name) != kTypeName)
        return -1;
    // Names are the same when their record offsets are the same, so no text is compared. Table
    // entries not yet installed are null objects and are passed over by the type test.
    for (int i = 0; i < kErrorNameCount; ++i)
        if (objectType(ErrorNameTable[i]) == kTypeName && ErrorNameTable[i].value == name.value)
            return i;
    return -1;
}

// ---- Reading sequences --------------------------------------------------------------------

void convertSequence(std::uint8_t* base, std::uint32_t body, std::uint32_t count, bool low)
{
    bool global = vmSpaceIsGlobal(vm.currentSpace);
    // Objects fill the block from the front up to objectEnd and texts lie from textStart to body;
    // both limits tighten as objects are read. With count 1 and body 27, a top-level array of
    // length 2 at offset 8 moves objectEnd to 24. The loop then visits offsets 8 and 16, and a
    // 3-byte string at 24 just fits. Offsets count from the first object, not from the sequence
    // header.
    std::uint64_t objectEnd = 8ull * count;
    std::uint64_t textStart = body;
    // Stays at the end of the top-level objects while objectEnd grows, so that the tag test below
    // can tell the two kinds apart.
    std::uint64_t topEnd = 8ull * count;
    for (std::uint64_t off = 0; off < objectEnd; off += 8) {
        std::uint8_t* p = base + off;
        // printobject puts its tag into the second byte of the top-level
        // object: there it is taken (and dropped); elsewhere it must be 0.
        if (p[1] != 0 && off >= topEnd)
            raiseSyntaxErrorMessage("non-zero unused field");
        // The low seven bits are the type and the top bit is the executable flag: 0x89 is code 9,
        // an array, and executable.
        int code = p[0] & 0x7F;
        bool executable = (p[0] & 0x80) != 0;
        if (code >= kTypeCodes || literalAttr[code] == 0)
            raiseSyntaxErrorMessage("bad type");
        std::uint32_t length = get16(p + 2, low);
        std::uint32_t value = get32(p + 4, low);
        PSObject o{executable ? executableAttr[code] : literalAttr[code], 0};
        switch (code) {
        case kCodeNull:
        case kCodeMark:
            if (length || value)
                raiseSyntaxErrorMessage("non-zero unused field");
            break;
        case kCodeInteger:
            if (length)
                raiseSyntaxErrorMessage("non-zero unused field");
            o.value = value;
            break;
        case kCodeBoolean:
            if (length)
                raiseSyntaxErrorMessage("non-zero unused field");
            if (value > 1)
                raiseSyntaxErrorMessage("bad boolean value");
            o.value = value;
            break;
        case kCodeReal:
            // For a real the length field is a scale. 0 means value holds IEEE bits, and 1 to 31
            // means a signed integer with that many fraction bits: value 5 with length 2 is 1.25.
            if (length == 0)
                o.value = realBits(value);
            else if (length < 32)
                o.value = scaledBits(std::int32_t(value), int(length));
            else
                raiseSyntaxErrorMessage("bad fixed scale");
            break;
        case kCodeString:
            if (length) {
                // The text must start behind the objects known so far and end inside the block.
                // The sum is taken in 64 bits because a 32-bit offset near its maximum would wrap
                // and pass. For an empty string the offset is ignored and the value stays 0.
                if (value < objectEnd || std::uint64_t(value) + length > body)
                    raiseSyntaxErrorMessage("string out of bounds");
                textStart = std::min<std::uint64_t>(textStart, value);
                o.value = arenaOff(base + value);
            }
            objectSetLength(o, length);
            o.attr = global ? o.attr | kAttrGlobal : o.attr & ~kAttrGlobal;
            break;
        case kCodeArray:
            if (length) {
                if (value % 8)
                    raiseSyntaxErrorMessage("bad array offset");
                std::uint64_t end = std::uint64_t(value) + 8ull * length;
                // An array may not reach into a text already accepted, because its elements are
                // rewritten in place and would overwrite that text.
                if (end > textStart)
                    raiseSyntaxErrorMessage("array out of bounds");
                // Raising the loop's limit is what gets nested elements converted; there is no
                // recursion.
                objectEnd = std::max(objectEnd, end);
                o.value = arenaOff(base + value);
            }
            objectSetLength(o, length);
            o.attr = global ? o.attr | kAttrGlobal : o.attr & ~kAttrGlobal;
            break;
        default: { // names, immediately evaluated names
            // Read as signed, the length selects the form of the name. A positive one is the
            // length of a text in the block, 0 takes value as a user name index, and -1 (0xFFFF)
            // takes it as a system name index. Other negative lengths are errors.
            std::int16_t n = std::int16_t(length);
            if (n > 0) {
                if (value < objectEnd || std::uint64_t(value) + length > body)
                    raiseSyntaxErrorMessage("name string out of bounds");
                // Has to come before the copy, since the local buffer holds exactly kMaxNameLength
                // bytes.
                if (length > kMaxNameLength)
                    raiseLimitCheck();
                textStart = std::min<std::uint64_t>(textStart, value);
                std::uint8_t text[kMaxNameLength];
                std::memcpy(text, base + value, length);
                PSObject name;
                nameLookup(text, length, &name, true);
                o = nameObject(name.value, executable);
            } else if (n == 0 || n == -1) {
                o = indexedName(n == -1, value, executable);
            } else {
                raiseSyntaxErrorMessage("bad name length");
            }
            // The name is looked up on the dictionary stack now, while the sequence is read, and
            // its value takes the name's place in the array. Later changes to the definition do
            // not reach the array.
            if (code == kCodeEvalName) {
                PSObject found;
                if (!dictStackLookup(nameRecordOf(o), &found)) {
                    // The name itself is pushed, in literal form, as the offending operand, and
                    // the job word is cleared before the raise.
                    opStackPush(nameObject(o.value, false));
                    *scannerJobWord(ScannerJobWord::PushOffending) = 0;
                    raiseUndefined();
                }
                // A global array may not refer to a local composite object, because a restore can
                // discard local storage while the global array lives on.
                if (global && localComposite(found))
                    raiseInvalidAccessAlways();
                o = found;
                // These bits described the dictionary slot the value was copied from. The new slot
                // gets its own colour from slotStamp below; the recent bit stays off for a value
                // found this way.
                o.attr &= ~(kAttrColour | kAttrRecent);
            }
            break;
        }
        }
        slotStamp(&o);
        // Only strings and arrays are tested, as only their value is an offset into this block.
        // The number in an integer could fall inside the range by chance and must not mark it
        // recent.
        if (code == kCodeString || code == kCodeArray) {
            RecentAllocRange* r = vmRangeOf(vm.currentSpace);
            if (o.value && o.value >= r->begin && o.value < r->end)
                o.attr |= kAttrRecent;
        }
        // The finished object replaces the 8 bytes it was decoded from. All fields were read from
        // p before this point, so nothing still needed is lost.
        std::memcpy(p, &o, sizeof o);
    }
}

// ---- Writing sequences --------------------------------------------------------------------

struct Writer {
    StreamRecord* s;
    bool low;
    bool global;
};

// Expects a name or a string. A name's length comes from its text, while a string carries its own
// length in the object.
std::uint32_t textBytesOf(const PSObject& o)
{
    const std::uint8_t* b = nullptr;
    std::uint32_t n = 0;
    if (objectType(o) == kTypeName)
        nameText(o, &b, &n);
    else
        n = objectLength(o);
    return n;
}

// The objects below an array and the bytes of their texts, with the
// checks of the writer; total counts every byte of the sequence so far.
void arraySubtree(const PSObject& a, int depth, std::uint32_t* objects, std::uint32_t* texts, std::uint64_t* total);

// The extra bytes one element adds below its 8-byte object.
void elementSize(const PSObject& o, int depth, std::uint32_t* objects, std::uint32_t* texts, std::uint64_t* total)
{
    // Counts only what lies below the element; its own 8 bytes are counted by the caller. For [1
    // (ab)] the total grows from 12 by 16 for the two elements and 2 for the text, to 30.
    switch (objectFullType(o)) {
    case kTypeNull:
    case kTypeInteger:
    case kTypeReal:
    case kTypeBoolean:
    case kSubtypeMark:
        break;
    case kTypeName: {
        std::uint32_t n = textBytesOf(o);
        *texts += n;
        *total += n;
        break;
    }
    case kTypeString:
        // raiseInvalidAccess returns while superexec runs, so the string is then counted and later
        // written like a readable one.
        if (!objectReadable(o))
            raiseInvalidAccess();
        *texts += objectLength(o);
        *total += objectLength(o);
        break;
    case kTypeArray:
        if (!objectReadable(o))
            raiseInvalidAccess();
        arraySubtree(o, depth, objects, texts, total);
        break;
    default:
        // This is the only type check of the writer. writeBinaryObject treats whatever type it
        // does not name as an array and relies on this refusal.
        raiseTypeCheck();
    }
    // The writer uses the short header, whose length field has 16 bits, so the largest sequence is
    // 65535 bytes.
    if (*total >= 65536)
        raiseLimitCheck();
}

void arraySubtree(const PSObject& a, int depth, std::uint32_t* objects, std::uint32_t* texts, std::uint64_t* total)
{
    std::uint32_t n = objectLength(a);
    // An empty array adds nothing and returns before the depth test, so it is accepted even one
    // level too deep.
    if (n == 0)
        return;
    // Also ends the walk of an array that contains itself, unless the byte total reaches its limit
    // first; both raise limitcheck.
    if (depth > kBinaryWriteMaxDepth)
        raiseLimitCheck();
    *objects += n;
    *total += 8ull * n;
    if (*total >= 65536)
        raiseLimitCheck();
    const PSObject* e = arenaAt<PSObject>(a.value);
    for (std::uint32_t i = 0; i < n; ++i)
        elementSize(e[i], depth + 1, objects, texts, total);
}

void putBytes(Writer& w, const std::uint8_t* bytes, std::uint32_t n)
{
    StreamRecord* s = w.s;
    // The buffer is used directly when all n bytes fit in the room left. Otherwise the whole piece
    // goes to the stream class, and nothing is split here.
    if (s->count >= std::int32_t(n)) {
        std::memcpy(s->ptr, bytes, n);
        s->ptr += n;
        s->count -= std::int32_t(n);
        return;
    }
    s->streamClass->writeItems(bytes, 1, int(n), s);
}

void writeBinaryObject(Writer& w, const PSObject& o, int tag, std::uint32_t offset)
{
    std::uint8_t b[8] = {};
    int code = 0;
    std::uint32_t length = 0;
    std::uint32_t value = 0;
    switch (objectFullType(o)) {
    case kTypeNull:
        code = kCodeNull;
        break;
    case kTypeInteger:
        code = kCodeInteger;
        value = o.value;
        break;
    case kTypeReal:
        code = kCodeReal;
        value = o.value;
        break;
    case kTypeBoolean:
        code = kCodeBoolean;
        // Reduced to exactly 0 or 1, because convertSequence refuses a larger boolean.
        value = o.value ? 1 : 0;
        break;
    case kSubtypeMark:
        code = kCodeMark;
        break;
    case kTypeName:
        code = kCodeName;
        length = textBytesOf(o);
        value = offset;
        break;
    case kTypeString:
        code = kCodeString;
        length = objectLength(o);
        value = offset;
        break;
    default: // arrays
        code = kCodeArray;
        length = objectLength(o);
        value = offset;
        break;
    }
    b[0] = std::uint8_t(code | (objectExecutable(o) ? 0x80 : 0));
    // Only the top-level object gets a tag. writeArrayObjects passes 0, since the reader takes a
    // non-zero second byte in a nested object for an error.
    b[1] = std::uint8_t(tag);
    put16(b + 2, length, w.low);
    put32(b + 4, value, w.low);
    putBytes(w, b, 8);
}

// Writes the elements of an array at objectOffset whose texts begin at
// textOffset, then the elements of its nested arrays.
void writeArrayObjects(Writer& w, const PSObject& a, std::uint32_t objectOffset, std::uint32_t textOffset)
{
    std::uint32_t n = objectLength(a);
    const PSObject* e = arenaAt<PSObject>(a.value);
    // Nested arrays follow this array's own elements, each with its whole subtree, in element
    // order. For [[1 2] (ab) [3]] at offset 8 the three elements end at 32: the first nested array
    // is placed at 32, and its 16 bytes put the second at 48. The six objects end at 56, where the
    // text of (ab) begins.
    std::uint32_t nextObject = objectOffset + 8 * n;
    std::uint32_t nextText = textOffset;
    for (std::uint32_t i = 0; i < n; ++i) {
        const PSObject& o = e[i];
        switch (objectFullType(o)) {
        case kTypeArray: {
            std::uint32_t objects = 0, texts = 0;
            std::uint64_t total = 0;
            // Counts again from depth 0 just to learn the size of the subtree. It meets no new
            // limit, because writeBinaryObjectSequence has already walked the whole object with
            // larger depths and totals.
            arraySubtree(o, 0, &objects, &texts, &total);
            writeBinaryObject(w, o, 0, objectLength(o) ? nextObject : 0);
            nextObject += 8 * objects;
            nextText += texts;
            break;
        }
        case kTypeName:
        case kTypeString:
            writeBinaryObject(w, o, 0, nextText);
            nextText += textBytesOf(o);
            break;
        default:
            writeBinaryObject(w, o, 0, 0);
            break;
        }
    }
    // The second pass must advance both offsets exactly as the first did, or the nested elements
    // would not land where the objects already written point.
    nextObject = objectOffset + 8 * n;
    nextText = textOffset;
    for (std::uint32_t i = 0; i < n; ++i) {
        const PSObject& o = e[i];
        if (objectFullType(o) == kTypeArray) {
            std::uint32_t objects = 0, texts = 0;
            std::uint64_t total = 0;
            arraySubtree(o, 0, &objects, &texts, &total);
            if (objectLength(o))
                writeArrayObjects(w, o, nextObject, nextText);
            nextObject += 8 * objects;
            nextText += texts;
        } else if (objectFullType(o) == kTypeName || objectFullType(o) == kTypeString) {
            // The array's own names and strings write nothing in this pass, but their texts lie
            // between those of nested arrays and must be stepped over.
            nextText += textBytesOf(o);
        }
    }
}

// The texts below an array, depth first in element order.
void writeArrayTexts(Writer& w, const PSObject& a)
{
    // The order has to match the way writeArrayObjects hands out text offsets, with a nested
    // array's texts placed where that array stands among the elements. Texts follow each other
    // without padding.
    std::uint32_t n = objectLength(a);
    const PSObject* e = arenaAt<PSObject>(a.value);
    for (std::uint32_t i = 0; i < n; ++i) {
        const PSObject& o = e[i];
        const std::uint8_t* b = nullptr;
        std::uint32_t length = 0;
        switch (objectFullType(o)) {
        case kTypeArray:
            writeArrayTexts(w, o);
            continue;
        case kTypeName:
            nameText(o, &b, &length);
            break;
        case kTypeString:
            length = objectLength(o);
            b = arenaAt<std::uint8_t>(o.value);
            break;
        default:
            continue;
        }
        if (length)
            putBytes(w, b, length);
    }
}

// ---- Parameters --------------------------------------------------------------------------

char* realFormatText = nullptr;
bool buildTimeSet = false;
std::int32_t buildTime = 0;

void binaryParamHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    switch (spec->variable) {
    case 0: // RealFormat, read only
        if (mode == kParamRead)
            *static_cast<const char**>(value) = realFormatText ? realFormatText : "";
        return;
    case 1: // ByteOrder, read only
        if (mode == kParamRead)
            *static_cast<std::int32_t*>(value) = vmImageHostOrder() == kVMImageLittleEndian ? 1 : 0;
        return;
    default: // BuildTime: the first write takes effect
        if (mode == kParamRead) {
            *static_cast<std::int32_t*>(value) = buildTime;
        } else if (!buildTimeSet) {
            buildTime = *static_cast<std::int32_t*>(value);
            buildTimeSet = true;
        }
        return;
    }
}

const ParamSpec BinaryParamTable[] = {
    {"RealFormat", kParamString, "IEEE", binaryParamHandler, 0},
    {"ByteOrder", kParamBoolean, 0, binaryParamHandler, 1},
    {nullptr, 0, 0, nullptr, 0},
};

// Not const like the table above, because binaryPackageInit fills in the default value before it
// registers the table.
ParamSpec BuildTimeParamTable[] = {
    {"BuildTime", kParamInteger, 0, binaryParamHandler, 2},
    {nullptr, 0, 0, nullptr, 0},
};

PSObject systemNameObject(int entry)
{
    return internalArrayGet(kInternalSystemNames, kSystemNameCount)[entry];
}

} // namespace

// ---- Decoding -----------------------------------------------------------------------------

std::uint32_t binarySystemNameAt(std::uint32_t index)
{
    ArenaOffset table = vm.sharedRoot ? vm.sharedRoot->systemNameTable : 0;
    if (!table)
        return 0;
    // The table has a 16-bit entry count at byte 4 and 4-byte name offsets from byte 8, so index 3
    // is read at byte 20. A missing table or an index past the count answers 0, which indexedName
    // turns into undefined.
    const std::uint8_t* head = arenaAt<std::uint8_t>(table);
    std::uint16_t count = 0;
    std::memcpy(&count, head + 4, 2);
    if (index >= count)
        return 0;
    ArenaOffset entry = 0;
    std::memcpy(&entry, head + 8 + 4 * index, 4);
    return entry;
}

void raiseSyntaxErrorMessage(const char* message)
{
    // Only the pointer is kept, and decodeBlock reads it after the unwind, so the message must
    // outlive the caller's frame. The callers here pass string literals.
    syntaxMessage = message;
    raiseErrorIndex(kErrNameSyntaxError);
}

namespace {

// Reads the rest of a sequence's or number array's header and the data
// under a frame that turns its error into the offending text.
int decodeBlock(StreamRecord* s, int type, PSObject* result, char* errorText)
{
    std::uint8_t header[4] = {std::uint8_t(type), 0, 0, 0};
    bool sequence = type != 149;
    // Nothing has been allocated or held yet, so an end of data here returns directly, without the
    // frame.
    if (!readOperand(s, header + 1, 3)) {
        std::snprintf(errorText, kScanBinaryErrorText, "binary token, type=%d", type);
        return kErrNameSyntaxError;
    }
    if (sequence) {
        bool low = (type & 1) != 0;
        sequenceInfo = SequenceInfo{type, header[1], get16(header + 2, low)};
    }
    // Drops a message left by an earlier raise that did not end in decodeBlock, which would
    // otherwise be added to this error's text.
    syntaxMessage = nullptr;
    ErrorFrame frame;
    if (!frame.protect([&] {
            if (sequence)
                readBinaryObjectSequence(s, header, result);
            else
                readNumberArray(s, header, result);
        }))
        return -1;
    // A reader that raises between hold and release, as on a premature end, leaves its record
    // held. This call also runs when the raise came before the hold or after the release.
    languageSequenceRelease();
    int index = errorIndexOf(frame.code());
    if (index < 0)
        frame.reraise();
    int n;
    if (sequence) {
        n = std::snprintf(errorText, kScanBinaryErrorText, "bin obj seq, type=%d, elements=%u, size=%u",
                          sequenceInfo.type, sequenceInfo.count, sequenceInfo.size);
    } else {
        bool low = header[1] >= 128;
        n = std::snprintf(errorText, kScanBinaryErrorText, "bin num array, rep=%d, length=%u", header[1],
                          get16(header + 2, low));
    }
    // snprintf answers the length it wanted to write, which may exceed the buffer. Without the
    // test, errorText + n could point past its end.
    if (syntaxMessage && n > 0 && n < kScanBinaryErrorText)
        std::snprintf(errorText + n, std::size_t(kScanBinaryErrorText - n), ", %s", syntaxMessage);
    syntaxMessage = nullptr;
    return index;
}

// Answers -1 with the object in result, or an error-name index with errorText filled; some errors
// are raised instead and are caught by binaryTokenDecode. The argument low applies to the plain
// numbers, strings of two-byte length and reals. Sequences, number arrays and type 137 take the
// byte order from their own bytes.
int decode(StreamRecord* s, int type, bool low, PSObject* result, char* errorText)
{
    auto fail = [&] {
        std::snprintf(errorText, kScanBinaryErrorText, "binary token, type=%d", type);
        return kErrNameSyntaxError;
    };
    std::uint8_t b[4];
    switch (type) {
    case 128:
    case 129:
    case 130:
    case 131:
    case 149:
        return decodeBlock(s, type, result, errorText);
    case 132:
    case 133:
        if (!readOperand(s, b, 4))
            return fail();
        *result = makeInteger(std::int32_t(get32(b, low)));
        return -1;
    case 134:
    case 135:
        if (!readOperand(s, b, 2))
            return fail();
        *result = makeInteger(std::int16_t(get16(b, low)));
        return -1;
    case 136:
        if (!readOperand(s, b, 1))
            return fail();
        *result = makeInteger(std::int8_t(b[0]));
        return -1;
    case 137: {
        if (!readOperand(s, b, 1))
            return fail();
        // One byte holds both order and scale: 128 is added for low-order first, 0 to 31 means a
        // 4-byte number with that many fraction bits, and 32 to 47 a 2-byte number with r - 32.
        // For 162, r becomes 34, so bytes 06 00 are 6 with 2 fraction bits, or 1.5. Without
        // fraction bits the result is an integer.
        int r = b[0];
        bool lowFirst = r >= 128;
        if (lowFirst)
            r -= 128;
        if (r >= 48)
            return fail();
        std::int32_t v;
        int bits;
        if (r < 32) {
            if (!readOperand(s, b, 4))
                return fail();
            v = std::int32_t(get32(b, lowFirst));
            bits = r;
        } else {
            if (!readOperand(s, b, 2))
                return fail();
            v = std::int16_t(get16(b, lowFirst));
            bits = r - 32;
        }
        if (bits == 0) {
            *result = makeInteger(v);
        } else {
            *result = makeReal(0.0f);
            // The bits are set directly into an object that makeReal gave its type, so they are
            // stored exactly as scaledBits computed them.
            result->value = scaledBits(v, bits);
        }
        return -1;
    }
    case 138:
    case 139:
    case 140:
        if (!readOperand(s, b, 4))
            return fail();
        *result = makeReal(0.0f);
        result->value = realBits(get32(b, low));
        return -1;
    case 141:
        if (!readOperand(s, b, 1) || b[0] > 1)
            return fail();
        *result = makeBoolean(b[0] != 0);
        return -1;
    case 142:
    case 143:
    case 144: {
        std::uint32_t n;
        if (type == 142) {
            if (!readOperand(s, b, 1))
                return fail();
            n = b[0];
        } else {
            if (!readOperand(s, b, 2))
                return fail();
            n = get16(b, low);
        }
        PSObject str = ObjectTemplates[kTemplateLiteralString];
        objectSetLength(str, n);
        // An empty string allocates nothing and keeps the template's value.
        if (n) {
            // Kept by the job state while the bytes are read.
            ArenaOffset record = vmAllocBytes(8 + n);
            languageSequenceHold(record, n);
            bool whole = readBlock(s, arenaAt<std::uint8_t>(record) + 8, n);
            // Comes before the test of the result, so a short read does not leave the record held.
            languageSequenceRelease();
            if (!whole)
                return fail();
            str.value = record + 8;
        }
        stampHere(&str);
        *result = str;
        return -1;
    }
    case 145:
    case 146:
    case 147:
    case 148:
        // 145 and 146 index the system names, 147 and 148 the user names; the even type of each
        // pair makes the name executable.
        if (!readOperand(s, b, 1))
            return fail();
        *result = indexedName(type <= 146, b[0], type == 146 || type == 148);
        return -1;
    default:
        return fail();
    }
}

} // namespace

int binaryTokenDecode(StreamRecord* s, int typeByte, bool lowOrderFirst, PSObject* result, char* errorText)
{
    // Emptied first, so that after a raise it shows whether decodeBlock has already written a more
    // exact text.
    errorText[0] = 0;
    int error = -1;
    ErrorFrame frame;
    if (frame.protect([&] { error = decode(s, typeByte, lowOrderFirst, result, errorText); })) {
        // Errors raised during decoding, such as undefined from a name index or undefinedresult
        // from a real, become a returned index here. Anything that is not a known error name goes
        // on to the next frame.
        error = errorIndexOf(frame.code());
        if (error < 0)
            frame.reraise();
        if (!errorText[0])
            std::snprintf(errorText, kScanBinaryErrorText, "binary token, type=%d", typeByte);
    }
    return error;
}

void readBinaryObjectSequence(StreamRecord* s, const std::uint8_t header[4], PSObject* result)
{
    int type = header[0];
    if (type < 128 || type > 131)
        CantHappenForExport(kFatalBinarySequenceType);
    bool low = (type & 1) != 0;
    std::uint32_t field = get16(header + 2, low);
    std::uint32_t count, length, headerSize;
    // A count byte of 0 marks the long header: the 16-bit field is then the count, and a 32-bit
    // length follows. Otherwise the byte is the count and the field is the length. Both lengths
    // include the header.
    if (header[1] == 0) {
        count = field;
        headerSize = 8;
        // Recorded before the length is read, so an end of data there still reports the right
        // count, with size 0.
        sequenceInfo = SequenceInfo{type, count, 0};
        std::uint8_t b[4];
        if (!readOperand(s, b, 4))
            raiseSyntaxErrorMessage("premature end");
        length = get32(b, low);
        sequenceInfo.size = length;
    } else {
        count = header[1];
        length = field;
        headerSize = 4;
        sequenceInfo = SequenceInfo{type, count, length};
    }
    // Asks for the header and at least one object: 12 bytes with the short header, 16 with the
    // long one. It also keeps the subtraction below from wrapping.
    if (length < headerSize + 8)
        raiseSyntaxErrorMessage("sequence too short");
    std::uint32_t body = length - headerSize;
    if (body < 8ull * count)
        raiseSyntaxErrorMessage("array too long");
    // Tested before the allocation, so that a length field alone cannot ask for an unlimited
    // block.
    if (body > kBinarySequenceMaxBody)
        raiseSyntaxErrorMessage("bin obj seq length too long");
    ArenaOffset record = vmAllocBytes(8 + body);
    languageSequenceHold(record, body);
    std::uint8_t* base = arenaAt<std::uint8_t>(record) + 8;
    if (!readBlock(s, base, body))
        raiseSyntaxErrorMessage("premature end");
    languageSequenceRelease();
    convertSequence(base, body, count, low);
    PSObject r = ObjectTemplates[kTemplateExecutableArray];
    // Only the top-level objects belong to the resulting array. Nested elements and texts lie
    // behind them in the same block and are reached through the offsets convertSequence stored.
    objectSetLength(r, count);
    r.value = count ? arenaOff(base) : 0;
    stampHere(&r);
    *result = r;
}

void readNumberArray(StreamRecord* s, const std::uint8_t header[4], PSObject* result)
{
    int r = header[1];
    bool low = r >= 128;
    if (low)
        r -= 128;
    std::uint32_t count = get16(header + 2, low);
    int size = 4;
    int bits = 0;
    bool ieee = false;
    if (r < 32) {
        bits = r;
    } else if (r < 48) {
        size = 2;
        bits = r - 32;
    } else if (r == 48 || r == 49) {
        // 48 and 49 both mean IEEE reals, with the byte order given by the 128 bit as for the
        // scaled forms. The single-number token 137 does not accept them.
        ieee = true;
    } else {
        raiseSyntaxErrorMessage("bad representation");
    }
    ArenaOffset record = vmAllocBytes(8 + 8 * count);
    languageSequenceHold(record, 8 * count);
    std::uint8_t* block = arenaAt<std::uint8_t>(record) + 8;
    // The packed numbers are read into the end of the block and expanded from the front in place.
    // With 3 numbers of 2 bytes the block has 24 bytes and the data starts at 18; the last object
    // fills 16 to 23 only after its number at 22 was read. A write never reaches a number not yet
    // read, so the loop must run upwards.
    std::uint8_t* data = block + 8 * count - std::uint32_t(size) * count;
    if (!readBlock(s, data, std::uint32_t(size) * count))
        raiseSyntaxErrorMessage("premature end");
    languageSequenceRelease();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + i * std::uint32_t(size);
        PSObject o;
        if (ieee) {
            o = makeReal(0.0f);
            o.value = realBits(get32(p, low));
        } else {
            // The casts to signed types extend the sign: the 2-byte pattern 0xFFFE becomes -2, not
            // 65534.
            std::int32_t v = size == 4 ? std::int32_t(get32(p, low)) : std::int16_t(get16(p, low));
            if (bits == 0) {
                o = makeInteger(v);
            } else {
                o = makeReal(0.0f);
                o.value = scaledBits(v, bits);
            }
        }
        slotStamp(&o);
        std::memcpy(block + 8 * i, &o, sizeof o);
    }
    PSObject a = ObjectTemplates[kTemplateLiteralArray];
    objectSetLength(a, count);
    a.value = count ? arenaOff(block) : 0;
    stampHere(&a);
    *result = a;
}

void bosTypeTableSet(int code, const PSObject& objectTemplate)
{
    // A code outside the tables is ignored. Both forms are derived from one template, whatever its
    // own executable bit says.
    if (code < 0 || code >= kTypeCodes)
        return;
    literalAttr[code] = objectTemplate.attr & ~kAttrExecutable;
    executableAttr[code] = objectTemplate.attr | kAttrExecutable;
}

// ---- Writing ------------------------------------------------------------------------------

std::int32_t objectFormatGet() { return *scannerJobWord(ScannerJobWord::ObjectFormat); }

// Expects the tag on top of the operand stack, the object below it and, for writeobject, the file
// below that. fileOperand only tells whether there is a file to pop; what it points to is not
// read.
void writeBinaryObjectSequence(const PSObject* fileOperand)
{
    std::int32_t format = objectFormatGet();
    if (format == 0)
        raiseUndefined();
    // Formats 1 to 4 become the type bytes 128 to 131, so the low-order-first formats 2 and 4 give
    // the odd types, which is the bit the reader tests.
    bool low = format == 2 || format == 4;
    std::uint16_t tag = opStackPopCardinal();
    // The tag travels in a single byte, the second one of the top-level object.
    if (tag > 255)
        raiseRangeCheck();
    PSObject o;
    opStackPop(&o);
    StreamRecord* s;
    if (fileOperand) {
        PSObject f;
        opStackPopFile(&f);
        if (!objectWritable(f))
            raiseInvalidAccess();
        s = fileObjectStream(f);
    } else {
        s = stdoutStream ? stdoutStream : invalidFileStream();
    }
    o.attr &= ~kAttrColour;

    std::uint32_t objects = 0, texts = 0;
    // Starts with the 4-byte header and the 8-byte top-level object, which elementSize does not
    // count.
    std::uint64_t total = 12;
    // Must run before the first byte is written. The header needs the total, and an object that
    // cannot be written raises here instead of leaving half a sequence on the stream.
    elementSize(o, 0, &objects, &texts, &total);

    Writer w{s, low, false};
    std::uint8_t head[4] = {std::uint8_t(128 + format - 1), 1, 0, 0};
    put16(head + 2, std::uint32_t(total), low);
    putBytes(w, head, 4);
    // Whatever belongs to the top-level object starts right behind it, at offset 8. For simple
    // types writeBinaryObject ignores the offset.
    writeBinaryObject(w, o, tag, 8);
    switch (objectFullType(o)) {
    case kTypeArray:
        if (objectLength(o)) {
            // Texts start after all nested objects. For [1 (ab)] there are 2 of them, so the text
            // lies at offset 24.
            writeArrayObjects(w, o, 8, 8 + 8 * objects);
            writeArrayTexts(w, o);
        }
        break;
    case kTypeName:
    case kTypeString: {
        const std::uint8_t* b = nullptr;
        std::uint32_t n = 0;
        if (objectType(o) == kTypeName)
            nameText(o, &b, &n);
        else {
            n = objectLength(o);
            b = arenaAt<std::uint8_t>(o.value);
        }
        if (n)
            putBytes(w, b, n);
        break;
    }
    default:
        break;
    }
    // The writes above report nothing themselves, so failures are picked up once from the stream's
    // flags after the last byte.
    if (s->flags & (kStreamHasError | kStreamAtEof))
        fileRaiseIoError(s);
}

void printobjectOp() { writeBinaryObjectSequence(nullptr); }

void writeobjectOp()
{
    // Serves only as a non-null marker that selects the file form; the real file comes from the
    // operand stack.
    static const PSObject file = NullObject;
    writeBinaryObjectSequence(&file);
}

void setobjectformatOp()
{
    std::int32_t format = opStackPopCardinal();
    // 0 is accepted and turns printobject and writeobject off, since they then raise undefined.
    if (format > 4)
        raiseRangeCheck();
    saveLevelChangeLog(scannerJobWord(ScannerJobWord::ObjectFormat), &format, sizeof format, nullptr);
}

void currentobjectformatOp() { opStackPushInt(objectFormatGet()); }

// ---- Package --------------------------------------------------------------------------------

void binaryPackageInit(int stage)
{
    if (stage == 0) {
        // Clearing comes first, because a word left at 0 is how convertSequence recognizes a code
        // that is no type.
        std::memset(literalAttr, 0, sizeof literalAttr);
        std::memset(executableAttr, 0, sizeof executableAttr);
        bosTypeTableSet(kCodeNull, ObjectTemplates[kTemplateNull]);
        bosTypeTableSet(kCodeInteger, ObjectTemplates[kTemplateInteger]);
        bosTypeTableSet(kCodeReal, ObjectTemplates[kTemplateReal]);
        bosTypeTableSet(kCodeName, ObjectTemplates[kTemplateLiteralName]);
        // Shares the name template, because an immediately evaluated name is built as a name first
        // and replaced by its value afterwards.
        bosTypeTableSet(kCodeEvalName, ObjectTemplates[kTemplateLiteralName]);
        bosTypeTableSet(kCodeBoolean, ObjectTemplates[kTemplateBoolean]);
        bosTypeTableSet(kCodeString, ObjectTemplates[kTemplateLiteralString]);
        bosTypeTableSet(kCodeArray, ObjectTemplates[kTemplateLiteralArray]);
        bosTypeTableSet(kCodeMark, ObjectTemplates[kTemplateMark]);
        // A new interpreter memory: the previous copy went with it.
        realFormatText = nullptr;
        buildTimeSet = false;
        buildTime = 0;
        paramRegister("system", 0, BinaryParamTable, nullptr);
        return;
    }
    // Stage 0 needs only the object templates, while the rest reads dictionaries and waits for
    // stage 2. Other stages do nothing.
    if (stage != 2)
        return;
    // statusdict's real format and byte order; while the image is being
    // built its start-up text has not put the real format yet.
    PSObject statusdict = indexedDictObject(false, kLocalRootStatusdict);
    PSObject text;
    if (dictGetNoCheck(statusdict, systemNameObject(kSysNameRealFormat), &text)) {
        if (objectType(text) != kTypeString)
            CantHappenForExport(kFatalBinaryRealFormat);
        std::uint32_t n = objectLength(text);
        // The copy gets a closing zero, since the parameter is handed out as a C string while the
        // string object only has a length. Without an entry the pointer stays null and RealFormat
        // reads as empty.
        realFormatText = static_cast<char*>(memAllocOrReport(n + 1));
        if (n)
            std::memcpy(realFormatText, arenaAt<std::uint8_t>(text.value), n);
        realFormatText[n] = 0;
    }
    dictPut(statusdict, systemNameObject(kSysNameByteOrder), makeBoolean(vmImageHostOrder() == kVMImageLittleEndian));
    PSObject stamp;
    if (dictGetNoCheck(indexedDictObject(true, kGlobalRootInternaldict), systemNameObject(kSysNameBuildTime), &stamp)) {
        if (objectType(stamp) != kTypeInteger)
            CantHappenForExport(kFatalBinaryBuildTime);
        // The default has to be in the table before it is registered. When internaldict has no
        // stamp, BuildTime is not registered at all.
        BuildTimeParamTable[0].defaultValue = ParamDefault(objectInt(stamp));
        paramRegister("system", 0, BuildTimeParamTable, nullptr);
    }
}
