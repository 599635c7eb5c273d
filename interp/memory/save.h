// Save and restore.  Nothing is copied at save time: every write into VM
// storage older than the current save level records the old contents once
// per level, allocation after a save happens above a save mark, C variables
// that must follow restore change only through a logging store, and
// packages are told of saves and restores through registered procedures.
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"
#include "interp/objects/object.h"

struct VMSpace;
struct VMContext;
struct DictBody;

constexpr int kMaxSaveLevel = 15;
constexpr int kRecordTypeCount = 23;

// Record hook phases.
enum SavePhase : int {
    kPhaseRestore = 0,
    kPhaseLocalDied = 1,
    kPhaseGlobalDied = 2,
    kPhaseGroupEnds = 3,
    kPhaseOverwrite = 4,
    kPhaseCopiedInto = 5,
    kPhaseSurvivedLocal = 6,
    kPhaseSurvivedFull = 7,
    kPhaseSave = 8,
    kPhaseRestoreBegins = 9,
    kPhaseRestoreEnds = 10,
};

constexpr std::uint32_t kFatalSaveLevels = 0x24000201u;   // save-level records out of order
constexpr std::uint32_t kFatalSaveGlobal = 0x24000202u;   // global record not level 1 or not last

struct SaveLevelRecord {     // 24 bytes, in the space it belongs to
    ArenaOffset next;        // the level below
    ArenaOffset saveMark;    // allocation pointer at save (0 for global)
    ArenaOffset elements;
    ArenaOffset headers;
    ArenaOffset records;
    std::uint8_t level;
    std::uint8_t flags;      // bit 7: a global collection ran at this level
    std::uint16_t reserved;
};
static_assert(sizeof(SaveLevelRecord) == 24);
constexpr std::uint8_t kSaveLevelGlobalCollected = 0x80;
// A save a procedure frame's procedure made and left open when it ended.
constexpr std::uint8_t kSaveLevelFrameLeft = 0x01;

struct ElementSaveRecord {   // 16 bytes
    ArenaOffset next;
    ArenaOffset slot;
    std::uint32_t attr;
    std::uint32_t value;
};

struct HeaderSaveRecord {    // 40 bytes
    ArenaOffset next;
    ArenaOffset header;
    std::uint32_t words[6];
    std::uint32_t dictAttr;
    ArenaOffset saved;
};
static_assert(sizeof(HeaderSaveRecord) == 40);

struct RecordSaveRecord {    // 8 + size bytes
    ArenaOffset next;
    ArenaOffset record;
};

// The notice given to notification procedures.
struct RestoreNotice {
    std::int32_t phase;
    ArenaOffset collection;
    std::int32_t level;
};

using RecordHook = void (*)(std::uint32_t attr, ArenaOffset record, int phase);
using RestoreNotifyProc = void (*)(int phase, const RestoreNotice* notice);
// Called after a change-log entry's bytes are back.
using ChangeRestoreProc = void (*)(void* variable, std::uint32_t size);

// Forgets the change log, notification list and per-type table.
void saveReset();

void saveOp();
// The saves a procedure the interpreter runs in a frame of its own (a
// PaintProc, a BuildChar, a spot function, ...) makes are its own: while
// it runs no restore goes below the level it began at, and a save it leaves
// open when it ends can never be restored (restoring an older save still
// discards it).  Begin answers what end is given back.
int vmFrameSavesBegin();
void vmFrameSavesEnd(int previous);
// How many of the local saves up to level (their levels 1 .. level) a frame
// left open.
int vmFrameSavesLeft(int level);
void restoreOp();
void vmSave();
void vmRestore(int level);
// The level a save object records (its value: the level before the save).
int saveObjectLevel(const PSObject& save);

// Whether the object is a composite in local VM (a global composite may not
// refer to it).
bool localComposite(const PSObject& o);
void arrayPutChecked(std::uint32_t arrayAttr, ArenaOffset arrayValue, std::uint32_t index, PSObject object);
void arrayCopyChecked(const PSObject& source, const PSObject& destination);
void dictEntryStore(DictBody* body, PSObject* entry, const PSObject& key, const PSObject& value);
void dictValueStore(DictBody* body, PSObject* entry, const PSObject& value);
void saveRecordComposite(std::uint32_t dictAttr, DictBody* body, const std::uint32_t newWords[6]);
void vmRecordUpdate(std::uint32_t attr, ArenaOffset record, const void* contents);
void vmRecordCopy(const PSObject& source, const PSObject& destination);

// Copies size bytes of value into variable, first logging the variable's
// old bytes (once per save level) so that restore puts them back.
void saveLevelChangeLog(void* variable, const void* value, std::uint32_t size, ChangeRestoreProc proc);

// The change log belongs to the running context: a context switch takes the
// head off (answering it) and puts the next context's head on.
ArenaOffset changeLogDetach();
void changeLogAttach(ArenaOffset head);

void vmRecordTypeRegister(int type, RecordHook hook, std::uint16_t mask);
void restoreNotifyRegister(RestoreNotifyProc proc, std::uint16_t mask);
// Pushes a typed-record node when the object's type has a mask.
void typedRecordListAdd(const PSObject& object, ArenaOffset record);
void vmForEachRootOfType(int type, void (*proc)(const PSObject& object, void* data1, void* data2), void* data1,
                         void* data2);
// Whether local storage at p outlives a restore to level.
bool vmSurvivesRestore(ArenaOffset p, int level, SaveLevelRecord** above = nullptr);
int compositeVisit(PSObject* object, const RestoreNotice* request);
// owner: the list head of a VM context or the shared root (both at byte 20).
void restoreNotify(void* owner, int phase, std::int32_t data);

// Routes the stacks' hooks (restore check, change log) to this module.
void saveObjectHooksInstall();
