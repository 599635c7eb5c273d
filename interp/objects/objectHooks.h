// What the objects and stacks need of names, arrays, the VM and the
// collector.  Those modules install their procedures at start-up; until
// they do, the defaults below serve plain arrays and strings directly and
// treat anything else as an impossible state.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

struct ObjectHooks {
    // The text of a name object.
    void (*nameText)(const PSObject& name, const std::uint8_t** bytes, std::uint32_t* length) = nullptr;
    // Element index of an array or packed array (index already checked).
    void (*arrayGet)(const PSObject& array, std::uint32_t index, PSObject* out) = nullptr;
    // Stores an element with the array's range, access and VM checks.
    void (*arrayPutRangeChecked)(const PSObject& array, std::uint32_t index, const PSObject& value) = nullptr;
    // Whether the storage an object refers to survives a restore to level.
    bool (*vmSurvivesRestore)(const PSObject& object, int level) = nullptr;
    // The level recorded in a save object.
    int (*saveObjectLevel)(const PSObject& save) = nullptr;
    // Resets the job state's error-information pair.
    void (*errorInfoReset)() = nullptr;
    // Marks what an object refers to (collector roots).
    void (*gcMarkPointer)(PSObject* object) = nullptr;
    // Stores a value into a variable so that restore puts it back.
    void (*saveLevelChangeLog)(std::int32_t* variable, std::int32_t value) = nullptr;
    // The copy operator's composite forms (top operand not an integer).
    void (*copyComposite)() = nullptr;
};

void objectHooksSet(const ObjectHooks& hooks);
const ObjectHooks& objectHooks();

// Through the hooks, or directly for plain arrays.
void objectArrayGet(const PSObject& array, std::uint32_t index, PSObject* out);
void objectArrayPut(const PSObject& array, std::uint32_t index, const PSObject& value);
// The bytes and length of a string's or a name's text.
void objectText(const PSObject& obj, const std::uint8_t** bytes, std::uint32_t* length);
