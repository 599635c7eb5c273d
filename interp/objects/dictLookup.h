// Typed lookups in parameter dictionaries (filter, halftone, pattern, image,
// colour-space, font dictionaries and the like).
//
// Every lookup records the key and the value it found (null when none) in
// the job state's error-information pair, so that an error the caller
// raises right after it reports [key value] as errorinfo.  The lookups
// check the value's type (typecheck), range (rangecheck) and access
// (invalidaccess) themselves.
//
// "Found" lookups answer false for a missing key, "OrUndefined" ones raise
// undefined, "WithDefault" ones answer the default.  A null dictionary holds
// nothing; any other non-dictionary is a typecheck.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"

// The wanted type of dictGetTyped that accepts an array or a packed array.
constexpr int kWantArrayOrPacked = -1;

// Sets the job state's error-information pair to null.
void jobStateSnapshotReset();

bool dictLookup(const PSObject& dict, const PSObject& key, PSObject* value);
void dictGetOrUndefined(const PSObject& dict, const PSObject& key, PSObject* value);

// wanted is a full type (an extended object counts as its subtype) or
// kWantArrayOrPacked.
bool dictGetTyped(const PSObject& dict, const PSObject& key, int wanted, PSObject* value);
void dictGetTypedOrUndefined(const PSObject& dict, const PSObject& key, int wanted, PSObject* value);

// Ranges are [low, high], both ends included.
std::int32_t objectToIntInRange(const PSObject& object, std::int32_t low, std::int32_t high);
bool dictGetIntInRange(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high,
                       std::int32_t* value);
std::int32_t dictGetIntWithDefault(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high,
                                   std::int32_t fallback);
std::int32_t dictGetIntOrUndefined(const PSObject& dict, const PSObject& key, std::int32_t low, std::int32_t high);

float objectToNumberInRange(const PSObject& object, float low, float high);
bool dictGetNumberInRange(const PSObject& dict, const PSObject& key, float low, float high, float* value);
float dictGetNumberWithDefault(const PSObject& dict, const PSObject& key, float low, float high, float fallback);
float dictGetNumberOrUndefined(const PSObject& dict, const PSObject& key, float low, float high);

bool dictGetBool(const PSObject& dict, const PSObject& key, bool* value);
bool dictGetBoolWithDefault(const PSObject& dict, const PSObject& key, bool fallback);
bool dictGetBoolOrUndefined(const PSObject& dict, const PSObject& key);

// A readable string shorter than size, copied into buffer with a
// terminating zero byte; a string of size bytes or more is a rangecheck.
bool dictGetStringInto(const PSObject& dict, const PSObject& key, char* buffer, std::uint32_t size);

// An executable array or packed array with read or execute access.
bool dictGetProc(const PSObject& dict, const PSObject& key, PSObject* value);
void dictGetProcOrUndefined(const PSObject& dict, const PSObject& key, PSObject* value);
