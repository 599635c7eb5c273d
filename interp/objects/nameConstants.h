// The names the dictionaries, strings and arrays spell, and the entries of
// the system name table they use.  The VM image carries the name objects;
// these texts are the only place the interpreter spells them.
#pragma once

#include <cstdint>

// Internal operators that continue enumerations from the execution stack.
inline constexpr const char* kNameDictForall = "@dictforall";
inline constexpr const char* kNameStringForall = "@stringforall";
inline constexpr const char* kNameArrayForall = "@arrayforall";

// Keys under which def of the outermost save object restores it instead.
inline constexpr const char* kNameRestoreOnDefA = "msorigstate";
inline constexpr const char* kNameRestoreOnDefB = "ViDivedIV";

// The dictionary and procedure that limit where's search.
inline constexpr const char* kNameWhereDict = "FreeHandDict";
inline constexpr const char* kNameWhereProc = "ndf";

// System name table entry 4: the key that carries a callback dictionary's
// procedures; entry 20: the key whose where is limited to the current
// dictionary.
constexpr int kSysNameCallbackKey = 4;
constexpr int kSysNameWhereLimited = 20;
inline constexpr const char* kSysNameCallbackKeyText = "@callbackdict";
inline constexpr const char* kSysNameWhereLimitedText = "@wherelimited";

// The other entries of the system name table that modules look up by
// number (the type names are entries 24 to 46).
constexpr int kSysNameCategory = 0;          // the category of categories
constexpr int kSysNameDictMarkOpen = 3;      // "<<"
constexpr int kSysNameDictMarkClose = 6;     // ">>"
constexpr int kSysNameResourceFileName = 7;  // a category dictionary's key
constexpr int kSysNameByteOrder = 10;        // statusdict: the image's byte order
constexpr int kSysNameDefineResource = 11;   // internaldict: the resource procedures
constexpr int kSysNameFindResource = 14;
constexpr int kSysNameResourceCategory = 15;
constexpr int kSysNameInterrupt = 16;        // the errordict keys of the two signals
constexpr int kSysNameTimeout = 21;
constexpr int kSysNameRealFormat = 17;       // statusdict: the real number format
constexpr int kSysNameResourceForAll = 18;
constexpr int kSysNameResourceStatus = 19;
constexpr int kSysNameUndefineResource = 22;
constexpr int kSysNameBuildTime = 23;        // internaldict: the initial BuildTime

// The operand that opens internaldict.  It fits a 32-bit integer, so the
// scanner reads it as one.
constexpr std::int32_t kInternalDictPassword = 1183615869;
