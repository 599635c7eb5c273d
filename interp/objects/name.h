// Names: every name is interned once in a hashed table in global VM, so two
// name objects of one text are the same record and compare by pointer.  A
// record carries a one-entry lookup cache (where the name was last found on
// the dictionary stack) and a signature mask of the dictionaries it was
// stored into.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct NameRecord {            // 28 bytes, global VM
    ArenaOffset next;          // bucket chain
    ArenaOffset text;          // 0 for the empty name
    std::uint32_t signature;   // OR of the signatures of dictionaries holding it
    std::uint32_t generation;  // cache valid while equal to dictStackGeneration
    ArenaOffset cachedEntry;   // 16-byte dictionary entry
    ArenaOffset cachedDict;    // DictBody
    std::uint16_t id;
    std::uint8_t length;
    std::uint8_t flags;        // bit 7 the collector's colour at creation
};
static_assert(sizeof(NameRecord) == 28);

constexpr std::uint32_t kMaxNameLength = 127;
constexpr int kPermanentBlockNames = 20;
constexpr std::uint32_t kUserNameMinSlots = 64;
constexpr std::uint32_t kUserNameMaxSlots = 1024;

constexpr std::uint32_t kFatalNameUnknownId = 0x24000301u;
constexpr std::uint32_t kFatalNameContext = 0x24000302u;

inline NameRecord* nameRecordOf(const PSObject& name) { return arenaAt<NameRecord>(name.value); }

// Makes an empty name table of `buckets` buckets (a power of two, at most
// 32768) in global VM and records it in the shared root.  The VM image
// brings its own; this serves the image builder and tests.
void nameTableCreate(std::uint32_t buckets);
// Forgets the permanent-name list and the generation word.
void nameReset();

std::uint32_t nameHash(const std::uint8_t* bytes, std::uint32_t length);
void nameLookup(const std::uint8_t* bytes, std::uint32_t length, PSObject* result, bool create);
void nameInsert(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t bucket, PSObject* result);
void nameFromString(const PSObject& string, PSObject* result);
bool nameFromStringTry(PSObject* object, bool create);
bool nameExists(const char* text, PSObject* result);
void nameFromCString(const char* text, PSObject* result);
void nameFromCStringPermanent(const char* text, PSObject* result);
void nameFromId(std::uint16_t id, PSObject* result);
void nameArrayAlloc(std::uint32_t n, PSObject* result);
void nameToString(const PSObject& name, PSObject* result);
void popNameOrString(PSObject* result);
// The text of a name.
void nameText(const PSObject& name, const std::uint8_t** bytes, std::uint32_t* length);

void nameCacheClear(NameRecord* n);
// Over every name: 0 forgets the cached lookups' generation, 1 clears the
// caches, 2 clears the signatures (a full collection rebuilds them), 3
// forgets the current context's cached lookups, 4 lets every dictionary
// hold every name (until a full collection rebuilds the signatures).
void nameCacheReset(int mode);

extern std::uint32_t dictStackGeneration;
void dictStackGenerationBump();
void dictStackGenerationSetContext(std::uint32_t context);
inline std::uint32_t dictStackGenerationGet() { return dictStackGeneration; }

void namePermanentAdd(const PSObject& name);
void namePermanentMark(void (*mark)(PSObject* object));
// Unlinks every record the collector reports dead (kind 2 only).
void nameTableSweep(int kind, bool (*dead)(NameRecord* record));
void namePackageInit(int stage);

// The selected local VM's user name table (an extended object of subtype 21
// over a heap block, or null).
PSObject* userNameTableObject();
void userNameDefine(PSObject* table, std::uint32_t index, NameRecord* record, bool grow);
void userNameTableReset();
// The record in a slot of the table, or null.
NameRecord* userNameAt(const PSObject& table, std::uint32_t index);

void cvnOp();
void defineusernameOp();

// Routes the objects' name-text hook to this module.
void nameObjectHooksInstall();
