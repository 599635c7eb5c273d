// Page-device values as the host sees them: chains of key records
// {name, type, handled, value, next} that the host's page-device callbacks
// read and mark, the key-list kind of the dictionary-valued features, the
// copy of the values the host last accepted, and the check of a planar
// device's SeparationOrder against its colour model.
#pragma once

#include <cstdint>

#include "interp/device/deviceRecords.h"
#include "interp/graphics/pageDeviceValues.h"
#include "interp/params/param.h"

constexpr std::int16_t kHostKeyBoolean = 0;
constexpr std::int16_t kHostKeyInteger = 1;
constexpr std::int16_t kHostKeyReal = 2;
constexpr std::int16_t kHostKeyString = 3;
constexpr std::int16_t kHostKeyPair = 4;
constexpr std::int16_t kHostKeyArray = 5;
constexpr std::int16_t kHostKeyDictionary = 6;

// The head is what the host reads (name, type, handled flag, value, next);
// the rest stays with the interpreter.
struct HostKeyRecord {
    HostParamRecord head;
    std::int32_t keyIndex;   // feature index of a top-level record, else -1
    std::int32_t ownsName;
    std::int32_t ownsString; // a type-3 value copied for this record
};

inline HostKeyRecord* keyRecordNext(const HostKeyRecord* r) { return reinterpret_cast<HostKeyRecord*>(r->head.next); }
inline HostKeyRecord* keyRecordChain(const HostKeyRecord* r)
{
    return static_cast<HostKeyRecord*>(r->head.value.pointer);
}
// The two reals of a type-4 record.
void keyRecordPairSet(HostKeyRecord* r, float a, float b);
void keyRecordPair(const HostKeyRecord* r, float out[2]);

// A zeroed record; limitcheck without memory.
HostKeyRecord* keyRecordNew(std::int32_t keyIndex, const char* name, std::int16_t type);
// The record of one set, non-null feature (none for -2 and -1).
void featureToKeyRecord(const FeatureValues* values, std::int32_t index, HostKeyRecord** out);
// The chain of the listed features (ending in -1), or of every feature when
// indices is null, in index order; a failure frees the part built.
HostKeyRecord* featureChainBuild(const FeatureValues* values, const std::int32_t* indices);
HostKeyRecord* keyChainCopy(const HostKeyRecord* chain);
void keyChainFree(HostKeyRecord* chain, bool freeStrings);
// A PostScript value as a chain of one record (typecheck for types a key
// record cannot hold).
HostKeyRecord* keyChainFromObject(const PSObject& object);
void keyChainPush(const HostKeyRecord* chain);

// The kind of the dictionary-valued features: dictionaries become key
// chains and come back as dictionaries.
extern const FeatureType KeyListKind;
// Gives the dictionary-valued features the key-list kind.
void hostValueKindsInit();

// The colorant names of a colour model (0 and 1 gray, 2 RGB, 3 CMYK, 4
// CMY); their count.
std::int32_t colorantNamesOf(std::int32_t colorModel, const char* const** names);
// Whether SeparationOrder (when set) names exactly the model's colorants;
// fills the separation letters (model order, Black as K).  A mismatch is
// reported at level 13 and raises configurationerror.
void separationCheck(const RODADeviceDescription* description, const FeatureValues* values, char letters[5]);

// What the host left unhandled of every set feature (reason 0); calls fail
// for each top-level record but _inSlot and _outSlot.
void hostVerify(RODADeviceRecord* device, const FeatureValues* values, void (*fail)(void*, std::int32_t),
                void* list);
// -1 when the host's confirmation handled every listed feature, else the
// first it left; without a confirmation callback the list's first index.
std::int32_t hostConfirm(RODADeviceRecord* device, const FeatureValues* values, const std::int32_t* indices);

// The values the host last accepted: 60 words, -2 when not kept.
FeatureValues* savedValuesNew();
void savedValuesFree(FeatureValues** values);
void savedValuesCopy(const FeatureValues* from, FeatureValues* to);
void savedValueCopy(const FeatureValues* from, FeatureValues* to, std::int32_t index);
void savedValueFree(std::int32_t word, std::int32_t index);
