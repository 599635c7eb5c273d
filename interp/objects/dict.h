// Dictionaries: open-addressed hash tables of 16-byte entries (key, value)
// in VM behind a 24-byte body header, and the dictionary stack with its
// name lookup caches.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct NameRecord;

struct DictBody {               // 24 bytes
    std::uint32_t signature;    // one bit; all ones for a callback dictionary
    ArenaOffset begin;          // first entry
    ArenaOffset end;            // past the last entry
    std::uint16_t count;
    std::uint16_t maxlength;
    std::uint32_t slots;
    std::uint8_t flagsA;        // byte 20
    std::uint8_t flagsB;        // byte 21: callback, save level (3..6), access (0..2)
    std::uint8_t index;         // byte 22: position in the root array
    std::uint8_t flagsC;        // byte 23: bit 7 tombstones
};
static_assert(sizeof(DictBody) == 24);

// Flag byte A.
constexpr std::uint8_t kDictGlobal = 0x80;
constexpr std::uint8_t kDictColour = 0x40;
constexpr std::uint8_t kDictHookConsulted = 0x20;
constexpr std::uint8_t kDictShared = 0x10;
constexpr std::uint8_t kDictGlobalRoot = 0x08;
constexpr std::uint8_t kDictTracedKey = 0x04;
constexpr std::uint8_t kDictComputed = 0x01;
// Flag byte B.
constexpr std::uint8_t kDictCallback = 0x80;
constexpr std::uint8_t kDictAccessRead = 0x01;
constexpr std::uint8_t kDictAccessWrite = 0x02;
constexpr std::uint8_t kDictAccessExecute = 0x04;
// Flag byte C.
constexpr std::uint8_t kDictTombstones = 0x80;

constexpr std::uint32_t kDictMaxLength = 65535;
constexpr std::uint32_t kDictComputedRecordBytes = 32;

constexpr std::uint32_t kFatalDictStringKey = 0x24000401u;
constexpr std::uint32_t kFatalDictReinsert = 0x24000402u;
constexpr std::uint32_t kFatalDictClearComputed = 0x24000403u;
constexpr std::uint32_t kFatalDictCallbackWalk = 0x24000404u;
constexpr std::uint32_t kFatalDictHookPhase = 0x24000405u;
constexpr std::uint32_t kFatalDictCallbackEntry = 0x24000406u;

// Procedures of a computed value (and of a callback dictionary).  VM
// records refer to a registered set by its index.
struct ComputedValueProcs {
    void (*get)(const PSObject& dict, const PSObject& key, PSObject* result, std::uint32_t data) = nullptr;
    void (*put)(const PSObject& dict, const PSObject& key, const PSObject& value, std::uint32_t data) = nullptr;
    int (*known)(const PSObject& dict, const PSObject& key, std::uint32_t data) = nullptr;
    std::uint32_t (*length)(const PSObject& dict, int which, std::uint32_t data) = nullptr;
    void (*forall)(const PSObject& dict, const PSObject& proc, std::uint32_t data) = nullptr;
    void (*undef)(const PSObject& dict, const PSObject& key, std::uint32_t data) = nullptr;
    // A callback dictionary's entries as an ordinary local dictionary, which
    // copy reads (none: copy reads the callback dictionary's own body).
    void (*entries)(const PSObject& dict, PSObject* result, std::uint32_t data) = nullptr;
};
// Registers a set of procedures; answers its index (from 1).
std::uint32_t computedProcsRegister(const ComputedValueProcs& procs);

extern std::uint32_t dictPrivateCopyMode;
extern std::int32_t dictForallDepth;

// Forgets the dictionary module's state (hooks, counts, registry).
void dictReset();
void dictPackageInit(int stage);

DictBody* dictBodyOf(const PSObject& dict);
inline PSObject* dictEntries(const DictBody* b) { return arenaAt<PSObject>(b->begin); }

void dictCreate(std::uint32_t maxlength, PSObject* result);
bool dictFindSlot(DictBody* body, const PSObject& key, PSObject** entry);
std::uint32_t keyHash(const PSObject& key, std::uint32_t slots);
PSObject* dictStackFind(const PSObject& key, DictBody** bodyOut);
bool dictStackLoad(const PSObject& key, PSObject* result);
bool dictStackLookup(NameRecord* name, PSObject* result);
void dictGet(const PSObject& dict, const PSObject& key, PSObject* result);
// The quick road of dictGet: a name key whose cache names an ordinary entry
// of a readable direct dictionary.  False (nothing done) for anything else.
bool dictGetCached(const PSObject& dict, const PSObject& key, PSObject* result);
void dictGetRaw(const PSObject& dict, const PSObject& key, PSObject* result);
bool dictKnown(const PSObject& dict, const PSObject& key);
bool dictKnownRaw(const PSObject& dict, const PSObject& key);
bool dictTryGet(const PSObject& dict, const PSObject& key, PSObject* result);
bool dictGetNoCheck(const PSObject& dict, const PSObject& key, PSObject* result);
void dictPutCore(const PSObject& key, const PSObject& value, PSObject dict, bool cache, bool check);
void dictPut(const PSObject& dict, const PSObject& key, const PSObject& value);
void dictPutNoCheck(const PSObject& dict, const PSObject& key, const PSObject& value);
void dictDef(const PSObject& key, const PSObject& value);
void dictUndefCore(PSObject dict, bool check, const PSObject& key);
void dictUndef(const PSObject& dict, const PSObject& key);
void dictUndefNoCheck(const PSObject& dict, const PSObject& key);
std::uint32_t dictLength(const PSObject& dict);
std::uint32_t dictMaxLength(const PSObject& dict);
void dictClear(DictBody* body);
void dictCopyCommon(bool create, const PSObject& source, bool check, PSObject* destination,
                    std::uint32_t maxlength);
void dictCopyChecked(const PSObject& source, PSObject* destination);
void dictCopyNoCheck(const PSObject& source, PSObject* destination);
void dictDuplicate(const PSObject& source, std::uint32_t extra, PSObject* result);
void dictSetAccess(PSObject dict, int mask);
PSObject* dictForEachEntry(const PSObject& dict, int (*proc)(void* data, PSObject* entry), void* data);
void dictForall(const PSObject& dict, const PSObject& proc);
void dictForallStep();
void dictDefineComputed(PSObject dict, PSObject key, std::uint32_t data, std::uint32_t procs);
void dictSpecialHookSet(void (*hook)(const PSObject& dict, DictBody* body, int phase));
void dictRecordHook(std::uint32_t attr, ArenaOffset record, int phase);
void dictBodyGrow(std::uint32_t dictAttr, DictBody* body);
// Clears the caches of names cached to this body.
void dictNameCachesClear(DictBody* body);
// Makes a private copy of a shared body; answers the new object.
PSObject dictCopyOnWrite(const PSObject& dict);
void dictContextEnd();

void dictStackBegin(const PSObject& dict);
void dictStackEnd();
void dictStackClear();
void dictStackPermanentRecord();
std::int32_t dictStackPermanentDepth();

// The internal dictionary that internaldict hands out.
void internalDictSet(const PSObject& dict);
// That dictionary (null before it is set).
PSObject internalDictGet();
// The internal operator objects the enumerations push (set at stage 1).
void dictInternalOperatorSet(const PSObject& op);

void dictOp();
void beginOp();
void endOp();
void defOp();
void loadOp();
void storeOp();
void knownOp();
void whereOp();
void undefOp();
void maxlengthOp();
void currentdictOp();
void cleardictstackOp();
void internaldictOp();
void dictMarkToDictOp(); // >>
