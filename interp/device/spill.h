// Display-list memory and disk: the pool of 1024-byte blocks that block
// stores are built from (within MaxDisplayList), one spill file per store
// with a write-behind and a read-ahead cache in front of the files, the base
// procedure table of the stores and the start-up that finds the spill
// directories and clears out files of an earlier run.
//
// A spill file is an array of 1024-byte slots; the block with spill id n
// lies at n * 1024: serial, spill id, next spill id (big-endian 32-bit
// words), then the 504 data words (the bytes as they lie in memory).
#pragma once

#include <cstdint>

#include "interp/device/blockStore.h"
#include "interp/os/diskBudget.h"

constexpr std::int32_t kSpillFileEntries = 20;
constexpr std::int32_t kSpillGrowSlots = 1024;
constexpr std::int32_t kMaxDisplayListBound = 2147467263;  // 2^31 - 1 - 2 pages
constexpr std::int32_t kMaxDisplayListDefault = 80000;
// A spill file's offsets are 32-bit: it grows to 2^21 slots (2 GB) at most,
// so a store spills fewer than that many blocks.
constexpr std::int32_t kSpillFileSlotsMost = 1 << 21;
// What spilling leaves free on its disk (for jobs being received, fonts and
// every other file): the disk's kRoomSpill (interp/os/diskBudget.h), 64 MB
// or an eighth of a smaller disk.  A file grows only while that much stays
// free after the growth.  Past either bound the store can take no more
// blocks and its page fails with limitcheck; the file goes with the page.
constexpr std::int64_t kSpillDiskMarginBytes = std::int64_t(kRoomSpillMostKB) * 1024;
// The least MaxDisplayList a job may set: a page of ordinary marks fits.
constexpr std::int32_t kMaxDisplayListLeast = 65536;

// Records (copies) the two directory names; in force only when given
// before spillModuleInit.  Defaults: "DB/PSdlist" and "DB/PSslist".
void setSpillDirectories(const char* dlistDirName, const char* slistDirName);
// The interpreter's start-up in a new memory: the module starts afresh
// with its files under the host's scratch prefix ("PSdlist" and "PSslist"
// after it) on the named device, and the name guard also keeps jobs out of
// the screens directory.
void spillScratchSet(const char* deviceName, const char* scratch, const char* screens);
// The base procedure table, made by the first call (which also runs the
// start-up); null when the table could not be allocated.
const BlockStoreProcs* spillModuleInit();
// Forgets every file, cache and count (a new instance, tests).
void spillModuleReset();

// The name guard registered with the file-system devices: 2 (the
// system-parameters password is needed) for every name that resolves into
// a spill or screen directory, 0 otherwise: names beginning "DB/", and any
// spelling ("./", doubled "/", case, relative or as the host's absolute
// name) of a name at or under those directories.  Hooks get the name after
// its device prefix.
int spillNameGuard(const char* name);

// MaxDisplayList as in force, the wanted value and what is in use now.
std::int32_t spillMaxDisplayList();
void spillSetMaxDisplayList(std::int32_t bytes);
std::int32_t spillCurDisplayList();
// Whether disk spilling is possible (directories found and writable).
bool spillDiskEnabled();
// Disk spilling goes off (the source list's reserve file could not be made).
void spillDiskOff();
// The device the spill directories lie on (none until found) and the source
// files' name prefix on it.
struct FileSystemDevice;
FileSystemDevice* spillFileDevice();
const char* spillSourcePath();
// The slots a store's spill file has been extended to (0: no file).
std::int32_t spillFileSlots(const BlockStore* store);
// The host-side name of a store's spill file ("" when it has none).
const char* spillFileName(const BlockStore* store);

// Big-endian slot image of a block (1020 bytes: all but `next`) and back.
void spillSlotFromBlock(const StoreBlock* block, std::uint8_t* slot);
void spillSlotToBlock(const std::uint8_t* slot, StoreBlock* block);
