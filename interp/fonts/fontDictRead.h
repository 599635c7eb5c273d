// Reading font dictionaries from C++: entries by a literal key, array
// elements and string bytes without access checks (the font machinery
// reads what the font holds, whatever its access).
#pragma once

#include <cstdint>
#include <cstring>

#include "interp/memory/arena.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/object.h"

// The literal name of a C string.
inline PSObject fontKey(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

// The entry under a literal key; false when absent or not a dictionary.
inline bool fontLookup(const PSObject& dict, const char* text, PSObject* out)
{
    return objectType(dict) == kTypeDictionary && dictGetNoCheck(dict, fontKey(text), out);
}

inline bool fontIsArray(const PSObject& o)
{
    return objectType(o) == kTypeArray || objectType(o) == kTypePackedArray;
}

inline PSObject fontElement(const PSObject& array, std::uint32_t i)
{
    PSObject e;
    arrayGetNoAccessCheck(array, i, &e);
    return e;
}

// A string's bytes (none for an empty string).
inline const std::uint8_t* fontStringBytes(const PSObject& s)
{
    return objectLength(s) ? static_cast<const std::uint8_t*>(arenaPtr(s.value)) : nullptr;
}
