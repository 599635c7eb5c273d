// Where screens keep their threshold data: resident data limited in total
// by MaxScreenStorage, the storage area (one block whose start can hold one
// screen's data and whose rest holds one gray tile), and a disk store with
// one file per screen in a folder of a writable file-system device.  Files
// of keyed screens are kept across jobs and restarts and indexed by the
// screen cache; the others are temporary.
//
// Data read back from a store file is checked: a file of the wrong size or
// one that cannot be read is deleted, its cache entry dropped, and its
// screen is built again instead.
#pragma once

#include <cstdint>

struct ScreenRecord;
struct StreamRecord;

// The folder (ending in a separator), the limit file and the stored-cache
// maximum that holds until the limit file says otherwise.
void screenStoreConfigure(const char* directory, const char* limitFile, std::int32_t maximum);
// Forgets the configuration (tests, a new instance).
void screenStoreUnconfigure();
// Start-up: parameters, pools, regions, pixel tables; then, once the
// file-system devices exist, the disk store.
void screenStoreInit();
void screenStoreDiskStart();
bool screenStoreEnabled();

StreamRecord* screenStoreOpen(const ScreenRecord* r, const char* mode);
// True when the record's file exists with the record's data size (sets the
// stored flag); a file of another size is deleted and its entry evicted.
bool screenStoreProbe(ScreenRecord* r);
void screenStoreRemove(std::uint32_t id, bool kept);
bool screenStoreWrite(ScreenRecord* r);
// Makes the data resident.  When the file cannot give it back the file is
// deleted, the record loses its stored and built flags (it is built again
// when next needed) and the answer is false.
bool screenStoreFetch(ScreenRecord* r);
void screenStoredBytesSub(std::uint32_t bytes);
std::uint32_t screenSequenceNext();

bool screenDataReserve(ScreenRecord* r, bool* tooLarge, int mode);
void screenDataFree(ScreenRecord* r);
bool screenDataEvictOldest();
std::uint32_t screenStoreSizeNeeded(int mode);
void screenStorageResize(std::int32_t size);
std::uint8_t* screenStoreAreaBorrow();
std::int32_t screenStorageSize();

// The storage area as the gray-tile cache sees it.
struct StorageArea {
    std::uint8_t* block;
    std::int32_t size;
    std::int32_t lastApplied;
    std::int32_t pending;
    bool screenFree;
    std::int32_t screenSize;
    ScreenRecord* holder;
    std::uint8_t* tile;
    bool tileFree;
    std::int32_t tileSize;
};
StorageArea& storageArea();

// For tests: the folder and the limit file in force.
const char* screenStoreDirectory();
