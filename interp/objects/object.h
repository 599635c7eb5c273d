// The interpreter's object: an attribute word and a value word, 8 bytes,
// copied by value.
//
// Attribute word, most significant bit first:
//   31      executable (clear: literal)
//   30..28  access: execute, write, read
//   27..24  type code
//   23      global (storage in global VM; set in every simple-type template)
//   22      the collector's colour of a slot stored in VM
//   21      recent reference (value may point into its VM's recent range)
//   19..16  save level at the time the storage was made
//   15..0   length, operator index, file generation, extended subtype, or
//           for dictionaries 0 (direct) / 1 (table-indexed)
//
// The value word holds a signed integer, an IEEE single, a boolean (0 or 1)
// or, for composites, a 32-bit arena offset (0 is null).
#pragma once

#include <bit>
#include <cstdint>

struct PSObject {
    std::uint32_t attr;
    std::uint32_t value;
};
static_assert(sizeof(PSObject) == 8, "objects are two 32-bit words");

// ---- Attribute fields -------------------------------------------------------

constexpr std::uint32_t kAttrExecutable = 0x80000000u;
constexpr std::uint32_t kAttrAccessExecute = 0x40000000u;
constexpr std::uint32_t kAttrAccessWrite = 0x20000000u;
constexpr std::uint32_t kAttrAccessRead = 0x10000000u;
constexpr std::uint32_t kAttrAccessMask = 0x70000000u;
constexpr int kAttrAccessShift = 28;
constexpr std::uint32_t kAttrTypeMask = 0x0F000000u;
constexpr int kAttrTypeShift = 24;
constexpr std::uint32_t kAttrGlobal = 0x00800000u;
constexpr std::uint32_t kAttrColour = 0x00400000u;
constexpr std::uint32_t kAttrRecent = 0x00200000u;
constexpr std::uint32_t kAttrSaveLevelMask = 0x000F0000u;
constexpr int kAttrSaveLevelShift = 16;
constexpr std::uint32_t kAttrLengthMask = 0x0000FFFFu;

// Access field values (bits 30..28 taken as a number).
constexpr int kAccessUnlimited = 7;
constexpr int kAccessReadExecute = 5;
constexpr int kAccessExecuteOnly = 4;
constexpr int kAccessReadWrite = 3;
constexpr int kAccessReadOnly = 1;
constexpr int kAccessNone = 0;

// Type codes.  11, 12 and 14 are never made.
enum ObjectType : int {
    kTypeNull = 0,
    kTypeInteger = 1,
    kTypeReal = 2,
    kTypeName = 3,
    kTypeBoolean = 4,
    kTypeString = 5,
    kTypeFile = 6,
    kTypeOperator = 7,
    kTypeDictionary = 8,
    kTypeArray = 9,
    kTypeFontId = 10,
    kTypePackedArray = 13,
    kTypeExtended = 15,
};

// Subtypes of the extended type.  Wherever types are compared, an extended
// object counts as its subtype, so one full type covers both ranges.
enum ExtendedSubtype : int {
    kSubtypeMark = 16,
    kSubtypeSave = 17,
    kSubtypeGState = 18,
    kSubtypeCondition = 19,
    kSubtypeLock = 20,
    kSubtypeNameArray = 21,
    kSubtypeComputedValue = 22,
};

inline int objectType(const PSObject& o) { return int((o.attr & kAttrTypeMask) >> kAttrTypeShift); }

// The type, with an extended object taken as its subtype.
inline int objectFullType(const PSObject& o)
{
    int t = objectType(o);
    return t == kTypeExtended ? int(o.attr & kAttrLengthMask) : t;
}

inline int objectAccess(const PSObject& o) { return int((o.attr & kAttrAccessMask) >> kAttrAccessShift); }
inline void objectSetAccess(PSObject& o, int access)
{
    o.attr = (o.attr & ~kAttrAccessMask) | ((std::uint32_t(access) << kAttrAccessShift) & kAttrAccessMask);
}
inline bool objectReadable(const PSObject& o) { return (o.attr & kAttrAccessRead) != 0; }
inline bool objectWritable(const PSObject& o) { return (o.attr & kAttrAccessWrite) != 0; }
inline bool objectExecutable(const PSObject& o) { return (o.attr & kAttrExecutable) != 0; }
inline bool objectGlobal(const PSObject& o) { return (o.attr & kAttrGlobal) != 0; }

inline std::uint32_t objectLength(const PSObject& o) { return o.attr & kAttrLengthMask; }
inline void objectSetLength(PSObject& o, std::uint32_t length)
{
    o.attr = (o.attr & ~kAttrLengthMask) | (length & kAttrLengthMask);
}
inline int objectSaveLevel(const PSObject& o) { return int((o.attr & kAttrSaveLevelMask) >> kAttrSaveLevelShift); }
inline void objectSetSaveLevel(PSObject& o, int level)
{
    o.attr = (o.attr & ~kAttrSaveLevelMask) | ((std::uint32_t(level) << kAttrSaveLevelShift) & kAttrSaveLevelMask);
}

// ---- Values -------------------------------------------------------------------

inline std::int32_t objectInt(const PSObject& o) { return std::bit_cast<std::int32_t>(o.value); }
inline float objectReal(const PSObject& o) { return std::bit_cast<float>(o.value); }
inline bool objectBool(const PSObject& o) { return o.value != 0; }

// ---- Templates ------------------------------------------------------------------

enum ObjectTemplateIndex : int {
    kTemplateNull = 0,
    kTemplateInteger,
    kTemplateReal,
    kTemplateLiteralName,
    kTemplateExecutableName,
    kTemplateBoolean,
    kTemplateLiteralString,
    kTemplateExecutableString,
    kTemplateFile,
    kTemplateOperator,
    kTemplateDictionary,
    kTemplateLiteralArray,
    kTemplateExecutableArray,
    kTemplateLiteralPackedArray,
    kTemplateExecutablePackedArray,
    kTemplateMark,
    kTemplateSave,
    kTemplateFontId,
    kTemplateGState,
    kTemplateLock,
    kTemplateCondition,
    kTemplateExtended,
    kObjectTemplateCount
};

// The constant objects every constructor copies and then fills.  All value
// words are 0.
inline constexpr PSObject ObjectTemplates[kObjectTemplateCount] = {
    {0x00800000u, 0}, // null
    {0x01800000u, 0}, // integer
    {0x02800000u, 0}, // real
    {0x03800000u, 0}, // literal name
    {0x83800000u, 0}, // executable name
    {0x04800000u, 0}, // boolean
    {0x75000000u, 0}, // literal string
    {0xf5000000u, 0}, // executable string
    {0x76000000u, 0}, // file
    {0x87800000u, 0}, // operator
    {0x08000000u, 0}, // dictionary
    {0x79000000u, 0}, // literal array
    {0xf9000000u, 0}, // executable array
    {0x5d000000u, 0}, // literal packed array
    {0xdd000000u, 0}, // executable packed array
    {0x0f800010u, 0}, // mark
    {0x0f000011u, 0}, // save
    {0x0a800000u, 0}, // font identifier
    {0x3f000012u, 0}, // graphics state
    {0x0f000014u, 0}, // lock
    {0x0f000013u, 0}, // condition
    {0x3f000000u, 0}, // extended, subtype filled in
};

// The one null object that stands for "no object" throughout the interpreter.
inline constexpr PSObject NullObject = ObjectTemplates[kTemplateNull];

inline PSObject makeInteger(std::int32_t v)
{
    PSObject o = ObjectTemplates[kTemplateInteger];
    o.value = std::bit_cast<std::uint32_t>(v);
    return o;
}

inline PSObject makeReal(float v)
{
    PSObject o = ObjectTemplates[kTemplateReal];
    o.value = std::bit_cast<std::uint32_t>(v);
    return o;
}

inline PSObject makeBoolean(bool v)
{
    PSObject o = ObjectTemplates[kTemplateBoolean];
    o.value = v ? 1u : 0u;
    return o;
}

inline PSObject makeMark() { return ObjectTemplates[kTemplateMark]; }

inline bool objectIsNull(const PSObject& o) { return objectType(o) == kTypeNull; }
inline bool objectIsMark(const PSObject& o) { return objectFullType(o) == kSubtypeMark; }
