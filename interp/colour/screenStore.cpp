/*
 * Holds the data of built screens in one shared memory block or in heap blocks and, once a device
 * accepts the configured folder, in files there as well. screenStoreConfigure and screenStoreInit
 * must both run before screenStoreDiskStart, which picks the device, reads the limit file and
 * sorts out the files already present. screenStoreWrite saves a record's data and screenStoreFetch
 * reads it back, with screenDataReserve evicting the longest unused stored data to make room. The
 * record's flags tell whether a file copy exists, while the storage area tells whether a screen or
 * the gray tile occupies the block. Opening, probing and deleting run under an error frame, so a
 * raised error becomes a plain failure.
 */
#include "interp/colour/screenStore.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/colour/colourSupport.h"
#include "interp/colour/grayTile.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenKey.h"
#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/params/param.h"
#include "interp/params/sysParams.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"
#include "interp/os/osLayer.h"

namespace {

// These settings outlive screenStoreInit, which leaves them alone. The directory ends in a slash
// unless empty, so file names are made by plain concatenation.
struct StoreConfig {
    bool configured = false;
    std::string directory;
    std::string limitFile;
    std::int32_t maximum = 0;
};
StoreConfig config;

// Can be set while enabled is false, namely when starting the store raised an error after the
// device was found.
FileSystemDevice* storeDevice = nullptr;
// True only after screenStoreDiskInit ran through without an error. While it is false, memory
// holds the only copy of a screen.
bool enabled = false;
std::uint32_t storedBytes = 0;
// Source of the records' lruStamp values. It may wrap, so stamps are compared by signed
// difference.
std::uint32_t sequence = 0;
StorageArea area{};

// Makes eight lower-case hexadecimal digits, a dot and a letter: id 0x1a2b gives 00001a2b.C when
// kept. C files are taken up again at the next start, T files are deleted then.
std::string fileName(std::uint32_t id, bool kept)
{
    char tail[16];
    std::snprintf(tail, sizeof tail, "%08x.%c", id, kept ? 'C' : 'T');
    return config.directory + tail;
}

std::string fileNameOf(const ScreenRecord* r) { return fileName(r->screenId, (r->flags & kScreenKeyed) != 0); }

// Runs body under an error frame; false when it raised.
template <typename Body>
bool guarded(Body&& body)
{
    ErrorFrame frame;
    return !frame.protect(body);
}

// The answer of exists is ignored, because the probe file need not be there. What counts is that
// the device takes the path without raising an error.
bool acceptsDirectory(FileSystemDevice* d)
{
    std::string probe = config.directory + "x";
    return guarded([&] { d->procs->exists(d, probe.c_str()); });
}

FileSystemDevice* screenStoreDeviceFind()
{
    for (FileSystemDevice* d = deviceNext(nullptr); d; d = deviceNext(d)) {
        bool named = (d->flags & kDeviceHasNames) && (d->flags & kDeviceWriteable);
        // A removable device counts only while mounted, a fixed one without that test.
        bool present = !(d->flags & kDeviceRemovable) || (d->flags & kDeviceMounted);
        if (named && present && d->procs && d->procs->open && acceptsDirectory(d))
            return d;
    }
    return nullptr;
}

std::int32_t fileSize(const std::string& name)
{
    // The result -1 means the size is unknown, which keeps it apart from an empty file's 0.
    FileDeviceStatus st{};
    bool ok = storeDevice->procs->status &&
              guarded([&] { storeDevice->procs->status(storeDevice, name.c_str(), &st); });
    return ok ? st.size : -1;
}

// The eight hexadecimal digits, the dot and the letter of a store file
// name after the folder; anything else is not a store file.
bool parseStoreName(const char* name, std::uint32_t* id, char* letter)
{
    const std::string& dir = config.directory;
    if (std::strncmp(name, dir.c_str(), dir.size()) != 0)
        return false;
    const char* p = name + dir.size();
    std::uint32_t v = 0;
    // A name that is too short stops here at its terminator, which is no digit, so nothing is read
    // beyond the end.
    for (int i = 0; i < 8; ++i) {
        char c = p[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return false;
        // Each digit shifts the earlier ones up four bits, so 0000001f gives 1 * 16 + 15 = 31.
        v = (v << 4) | std::uint32_t(digit);
    }
    // The tests run left to right, so each character is read only after the one before it proved
    // not to be the terminator.
    if (p[8] != '.' || !p[9] || p[10])
        return false;
    *id = v;
    *letter = p[9];
    return true;
}

// Takes stock of files left by an earlier run. T files are deleted, and C files enter the cache
// with a null record, since no screen has asked for them yet.
void screenStoreList()
{
    std::string pattern = config.directory + "*";
    if (!storeDevice->procs->enumerate)
        return;
    guarded([&] {
        storeDevice->procs->enumerate(
            storeDevice, pattern.c_str(),
            [](const char* name, void*) {
                std::uint32_t id;
                char letter;
                if (!parseStoreName(name, &id, &letter))
                    return 0;
                if (letter == 'T') {
                    screenStoreRemove(id, false);
                } else if (letter == 'C') {
                    std::int32_t size = fileSize(name);
                    if (size >= 0)
                        screenCacheInsert(id, nullptr, size);
                }
                return 0;
            },
            nullptr);
    });
}

// Raises a limit check when the file cannot be opened or fully written, so callers must change
// their own state only afterwards.
void writeLimitFile(std::int32_t value)
{
    StreamRecord* s = nullptr;
    guarded([&] { s = storeDevice->procs->open(storeDevice, config.limitFile.c_str(), "w"); });
    if (!s)
        raiseLimitCheck();
    // The most significant byte goes first, as screenStoreDiskInit reads it: 40000 is stored as 00
    // 00 9c 40.
    std::uint8_t b[4] = {std::uint8_t(std::uint32_t(value) >> 24), std::uint8_t(std::uint32_t(value) >> 16),
                         std::uint8_t(std::uint32_t(value) >> 8), std::uint8_t(value)};
    int n = s->streamClass->writeItems(b, 1, 4, s);
    // The outcome is noted before the close and raised after it, so a failed write does not leave
    // the stream open.
    bool failed = n != 4 || (s->flags & kStreamHasError);
    s->streamClass->close(s);
    if (failed)
        raiseLimitCheck();
}

void screenStoreDiskInit()
{
    storeDevice = nullptr;
    if (!config.configured)
        return;
    storeDevice = screenStoreDeviceFind();
    if (!storeDevice)
        return;
    // The inner guard turns an open that raises into a null stream, which is no failure. An error
    // anywhere else in the body reaches the outer guard and leaves the store disabled.
    enabled = guarded([&] {
        StreamRecord* s = nullptr;
        guarded([&] { s = storeDevice->procs->open(storeDevice, config.limitFile.c_str(), "r"); });
        std::uint8_t b[4];
        bool read = false;
        if (s) {
            // Fewer than four bytes count as no limit file at all, and the configured maximum
            // stands.
            read = s->streamClass->readItems(b, 1, 4, s) == 4;
            s->streamClass->close(s);
        }
        if (read) {
            config.maximum = std::int32_t((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                          (std::uint32_t(b[2]) << 8) | b[3]);
        } else if (config.maximum == 0 && storeDevice->procs->params) {
            // With neither a limit file nor a configured maximum, a fifth of the device's first
            // figure times 1024 is used: 10000 gives 2048000.
            std::int32_t p[2] = {0, 0};
            storeDevice->procs->params(storeDevice, p);
            config.maximum = std::int32_t(std::uint32_t(double(p[0]) * 1024.0 * 0.2));
        }
    });
    if (!enabled)
        return;
    // The limit is set before the listing, so files found there are entered with the right limit
    // in force.
    screenCacheSetLimit(config.maximum);
    screenStoreList();
}

// Serves two parameters, told apart by spec->variable. The current usage can only be read, and
// setting it is silently ignored.
void screenStorageParam(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (spec->variable == 1) { // CurScreenStorage
        if (mode == kParamRead)
            *v = std::int32_t(screenStoreSizeNeeded(0));
        return;
    }
    if (mode == kParamRead) {
        // A postponed request is tried again first, so the size reported is the one really in
        // effect.
        if (enabled && area.pending)
            screenStorageResize(area.pending);
        *v = area.size;
        return;
    }
    // The request is brought into the range kMaxScreenStorageLeast to 100000000, and the caller
    // gets the adjusted value back.
    std::int32_t n = *v < kMaxScreenStorageLeast ? kMaxScreenStorageLeast : *v > 100000000 ? 100000000 : *v;
    *v = n;
    // Stays set when screenStorageResize has to put the request off, and is cleared there once the
    // new block exists.
    area.pending = n;
    if (enabled || !area.block)
        screenStorageResize(n);
}

void storedScreenCacheParam(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<std::int32_t*>(value);
    if (spec->variable == 1) { // CurStoredScreenCache
        if (mode == kParamRead)
            *v = screenCacheUsed();
        return;
    }
    if (mode == kParamRead) {
        *v = config.maximum;
        return;
    }
    MonitorHold m;
    if (!storeDevice || !enabled)
        return;
    // A negative value asks for the largest limit a signed 32-bit number can hold.
    std::int32_t n = *v < 0 ? 2147483647 : *v;
    // The file is written first because this can raise. In that case the limit in force and the
    // cached files stay as they were.
    writeLimitFile(n);
    config.maximum = n;
    screenCacheTrim(n);
}

const ParamSpec ScreenStoreParamTable[] = {
    {"MaxScreenStorage", kParamInteger, 40000, screenStorageParam, 0},
    {"CurScreenStorage", kParamInteger, 0, screenStorageParam, 1},
    {"MaxStoredScreenCache", kParamInteger, 0, storedScreenCacheParam, 0},
    {"CurStoredScreenCache", kParamInteger, 0, storedScreenCacheParam, 1},
    {nullptr, 0, 0, nullptr, 0},
};

// Deletes a record's file that cannot give its data back and makes the
// record one to build again.
void storedCopyLost(ScreenRecord* r)
{
    if (r->flags & kScreenKeyed)
        screenCacheEvict(r->screenId); // deletes the kept file
    else
        screenStoreRemove(r->screenId, false);
    screenStoredBytesSub(r->flags & kScreenSizeMask);
    // Without the stored flag screenStoreFetch no longer looks for the file, and without the built
    // flag the screen counts as not yet made.
    r->flags &= ~(kScreenStored | kScreenBuilt);
    if (!r->data)
        return;
    screenDataFree(r);
}

} // namespace

StorageArea& storageArea() { return area; }
const char* screenStoreDirectory() { return config.directory.c_str(); }

void screenStoreConfigure(const char* directory, const char* limitFile, std::int32_t maximum)
{
    config.configured = true;
    config.directory = directory ? directory : "";
    // The folder screens becomes screens/, while an empty one stays empty and yields bare file
    // names.
    if (!config.directory.empty() && config.directory.back() != '/')
        config.directory += '/';
    config.limitFile = limitFile ? limitFile : "";
    config.maximum = maximum;
}

void screenStoreUnconfigure() { config = StoreConfig{}; }

void screenStoreInit()
{
    // The old block is forgotten, not freed, so this belongs at start-up, before a block is
    // allocated.
    area = StorageArea{};
    area.screenFree = true;
    area.tileFree = true;
    enabled = false;
    storedBytes = 0;
    sequence = 0;
    screenRecordsReset();
    screenCacheReset();
    screenCacheCrcInit();
    pixelTablesInit();
    grayTileInit();
    paramRegister("system", 0, ScreenStoreParamTable, nullptr);
    screenTileCacheReset();
}

void screenStoreDiskStart()
{
    screenStoreDiskInit();
    // Gives the store a small block to begin with. Because lastApplied is 1000 too, a later
    // request for exactly 1000 bytes does nothing.
    if (enabled && !area.block) {
        area.block = static_cast<std::uint8_t*>(memAllocOrReport(1000));
        area.size = area.screenSize = area.lastApplied = 1000;
    }
}

bool screenStoreEnabled() { return enabled; }
std::uint32_t screenSequenceNext() { return sequence++; }
// Stops at zero instead of wrapping: taking 500 from 300 leaves 0.
void screenStoredBytesSub(std::uint32_t bytes) { storedBytes -= bytes < storedBytes ? bytes : storedBytes; }

// ---- Files --------------------------------------------------------------------------------

StreamRecord* screenStoreOpen(const ScreenRecord* r, const char* mode)
{
    if (!storeDevice)
        return nullptr;
    std::string name = fileNameOf(r);
    // Callers get null alike for a missing device, a name of 256 characters or more, and an open
    // that raised.
    if (name.size() >= 256)
        return nullptr;
    StreamRecord* s = nullptr;
    guarded([&] { s = storeDevice->procs->open(storeDevice, name.c_str(), mode); });
    return s;
}

// Looks for a file that already holds this screen, and sets the stored flag if its size is exactly
// right, so the data can be fetched instead of built.
bool screenStoreProbe(ScreenRecord* r)
{
    if (!enabled)
        return false;
    std::string name = fileNameOf(r);
    int exists = 0;
    if (!guarded([&] { exists = storeDevice->procs->exists(storeDevice, name.c_str()); }) || !exists)
        return false;
    std::int32_t size = fileSize(name);
    if (size == std::int32_t(r->flags & kScreenSizeMask)) {
        r->flags |= kScreenStored;
        return true;
    }
    // A kept file that is not this screen's whole data (cut short, say):
    // it goes, and the screen is built and stored again.
    bool keyed = (r->flags & kScreenKeyed) != 0;
    if (keyed) {
        screenCacheEvict(r->screenId);
        // Set after the eviction, so the record is keyed when it enters the cache again, whatever
        // evicting did to its flags.
        r->flags |= kScreenKeyed;
        screenCacheInsert(r->screenId, r, std::int32_t(r->flags & kScreenSizeMask));
    } else {
        screenStoreRemove(r->screenId, false);
    }
    return false;
}

void screenStoreRemove(std::uint32_t id, bool kept)
{
    if (!storeDevice || !storeDevice->procs->remove)
        return;
    std::string name = fileName(id, kept);
    guarded([&] { storeDevice->procs->remove(storeDevice, name.c_str()); });
}

bool screenStoreWrite(ScreenRecord* r)
{
    // Without a store there is nothing to save, which counts as success, and the data stays in
    // memory.
    if (!enabled)
        return true;
    // The file already has the data, so the memory copy is released. After such a call r->data is
    // null and must be fetched again.
    if (r->flags & kScreenStored) {
        screenDataFree(r);
        return true;
    }
    if (!r->data)
        CantHappenForExport(kFatalScreenFetch);
    StreamRecord* s = screenStoreOpen(r, "w");
    if (!s)
        return false;
    std::uint32_t size = r->flags & kScreenSizeMask;
    bool failed;
    {
        MonitorHold m;
        int n = s->streamClass->writeItems(r->data, 1, int(size), s);
        failed = std::uint32_t(n) != size || (s->flags & kStreamHasError);
        // Closing may push out the last buffered bytes, so a failed close counts as a failed
        // write.
        if (s->streamClass->close(s) != 0)
            failed = true;
    }
    if (failed) {
        if (!(r->flags & kScreenKeyed))
            screenStoreRemove(r->screenId, false);
        return false;
    }
    r->flags |= kScreenStored;
    storedBytes += size;
    return true;
}

bool screenStoreFetch(ScreenRecord* r)
{
    // Stamped even when the data is already in memory, so that screenDataEvictOldest sees every
    // use.
    r->lruStamp = screenSequenceNext();
    if (r->data)
        return true;
    if (!(r->flags & kScreenStored))
        return false;
    std::uint32_t size = r->flags & kScreenSizeMask;
    // Separates a bad file from a lack of memory. Only a bad file is deleted, while after a failed
    // reservation the record stays stored and can be fetched later.
    bool fileBad = false;
    bool ok = false;
    guarded([&] {
        StreamRecord* s = screenStoreOpen(r, "r");
        if (!s) {
            fileBad = true;
            return;
        }
        bool tooLarge = false;
        if (!screenDataReserve(r, &tooLarge, 1)) {
            s->streamClass->close(s);
            return;
        }
        int n = s->streamClass->readItems(r->data, 1, int(size), s);
        bool shortRead = std::uint32_t(n) != size || (s->flags & kStreamHasError);
        // A file longer than the data is not this screen's either.
        if (!shortRead && streamGetc(s) != -1)
            shortRead = true;
        streamClearErr(s);
        s->streamClass->close(s);
        if (shortRead) {
            fileBad = true;
            return;
        }
        screenBuildRowIndex(r);
        ok = true;
    });
    // An error raised midway also ends here with fileBad false, so half-read data is freed but the
    // file is kept.
    if (!ok) {
        if (r->data)
            screenDataFree(r);
        if (fileBad)
            storedCopyLost(r);
    }
    return ok;
}

// ---- Resident data ----------------------------------------------------------------------------

namespace {

std::uint8_t* screenDataAlloc(ScreenRecord* r, bool regionAllowed)
{
    std::uint32_t size = screenDataBytes(r);
    if (enabled && regionAllowed && area.screenFree && std::uint32_t(area.screenSize) >= size) {
        // A screen of at most half the region tries the heap first, which leaves the block for
        // larger ones. With a region of 1000 bytes, 500 goes to the heap and 501 takes the block.
        if (size <= std::uint32_t(area.screenSize) / 2)
            if (auto* p = static_cast<std::uint8_t*>(memAlloc(size)))
                return p;
        area.screenFree = false;
        area.holder = r;
        // The gray tile may lie in the same block and must let go before screen data overwrites
        // it.
        if (!area.tileFree && area.tile) {
            grayTileFreeByMemory(area.tile);
            area.tileFree = true;
        }
        return area.block;
    }
    // At least 4 bytes are asked for, so an empty screen does not depend on what a zero-byte
    // request returns.
    auto* p = static_cast<std::uint8_t*>(memAlloc(size ? size : 4));
    if (p || !regionAllowed || !area.block || std::uint32_t(area.size) < size)
        return p;
    // The heap is exhausted, so the block is taken even from another screen, which loses its
    // memory copy.
    if (area.holder)
        screenDataFree(area.holder);
    if (!area.tileFree && area.tile) {
        grayTileFreeByMemory(area.tile);
        area.tileFree = true;
    }
    // Must follow screenDataFree, which marks the block free and clears the holder.
    area.screenFree = false;
    area.holder = r;
    return area.block;
}

} // namespace

bool screenDataReserve(ScreenRecord* r, bool* tooLarge, int mode)
{
    std::uint32_t size = screenDataBytes(r);
    if (mode == 0) {
        // Evicting cannot help a screen larger than the whole block, so this case is reported
        // separately through tooLarge.
        if (std::uint32_t(area.size) < size) {
            *tooLarge = true;
            return false;
        }
        if (!enabled && !grayTileRegionEnsure(ScreenReplicatedSize(r, grayTilePixelsPerWord()), false))
            return false;
    }
    // Evicts until the data in use and the new data fit together: with 1000 bytes, 700 in use and
    // 400 wanted come to 1100, so something must go. Fails when nothing more can be evicted.
    while (screenStoreSizeNeeded(0) + size > std::uint32_t(area.size))
        if (!screenDataEvictOldest())
            return false;
    // The shared block is open to mode 1, and to every mode when there is no store.
    r->data = screenDataAlloc(r, mode == 1 || !enabled);
    return r->data != nullptr;
}

void screenDataFree(ScreenRecord* r)
{
    if (!r->data)
        return;
    // Data in the shared block is only marked free, since the block itself belongs to the area.
    // Other data came from the heap and goes back there.
    if (r->data == area.block && area.holder == r) {
        area.screenFree = true;
        area.holder = nullptr;
        area.screenSize = area.size;
    } else {
        memFree(r->data);
    }
    r->data = nullptr;
    // Without a store no file can bring the data back, so the screen has to be built again.
    if (!enabled)
        r->flags &= ~kScreenBuilt;
}

bool screenDataEvictOldest()
{
    if (!enabled)
        return false;
    ScreenRecord* oldest = nullptr;
    // Only data that also has a file may go. The signed difference keeps the order right when the
    // counter wraps: stamp 0xFFFFFFFE is older than 1, as the difference is -3.
    for (ScreenRecord* r = screenListHead(); r; r = r->next)
        if (r->data && (r->flags & kScreenStored) &&
            (!oldest || std::int32_t(r->lruStamp - oldest->lruStamp) < 0))
            oldest = r;
    if (!oldest)
        return false;
    screenDataFree(oldest);
    return true;
}

// Mode 1 gives the largest need of a single screen, its data plus its replicated form, which is
// the smallest block screenStorageResize accepts. Otherwise it adds up the resident data that
// marking is using.
std::uint32_t screenStoreSizeNeeded(int mode)
{
    std::uint32_t total = 0;
    for (ScreenRecord* r = screenListHead(); r; r = r->next) {
        if (mode == 1) {
            std::uint32_t need = screenDataBytes(r) + ScreenReplicatedSize(r, grayTilePixelsPerWord());
            if (need > total)
                total = need;
        } else if (r->data && r->markingUses) {
            total += screenDataBytes(r);
        }
    }
    return total;
}

void screenStorageResize(std::int32_t size)
{
    if (size == area.lastApplied)
        return;
    // The block is the scratch of a build in progress: the request waits.
    if (std::uint32_t(size) < screenStoreSizeNeeded(1) || screenBuildActive())
        return;
    {
        MonitorHold m;
        // Both users of the block must give it up before it is freed, or they would keep pointers
        // into released memory.
        if (area.holder)
            screenDataFree(area.holder);
        if (!area.tileFree && area.tile)
            grayTileFreeByMemory(area.tile);
        area.tileFree = true;
        if (enabled)
            area.tile = nullptr;
        area.screenFree = true;
        if (area.block)
            memFree(area.block);
        area.block = nullptr;
        std::int32_t want = size;
        // Settles for less when memory is short: a request for 25000 goes on to 15000, 5000 and
        // then 400.
        while (!(area.block = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(want))))) {
            want -= 10000;
            if (want < 400)
                want = 400;
        }
        area.size = want;
    }
    // Records the size obtained, not the size asked for, so repeating a request that was cut down
    // tries again.
    area.lastApplied = area.size;
    area.screenSize = area.size;
    area.pending = 0;
    // The gray tile budget is at least twice the block: 50000 with a block of 40000 becomes 80000.
    // A zero is replaced by 100000000.
    std::uint32_t g = std::uint32_t(os_maxgraytilestorage());
    if (g == 0)
        g = 100000000;
    else if (g < 2u * std::uint32_t(area.size))
        g = 2u * std::uint32_t(area.size);
    grayTileBudgetSet(g);
}

// Clears the block of screen data and gray tile and lends it as scratch. The loan is not recorded
// in the area, and screenStorageResize relies on screenBuildActive to leave the block alone
// meanwhile. The result is null if no block was allocated.
std::uint8_t* screenStoreAreaBorrow()
{
    if (area.holder)
        screenDataFree(area.holder);
    if (!area.tileFree && area.tile)
        grayTileFreeByMemory(area.tile);
    area.tileFree = true;
    area.screenFree = true;
    return area.block;
}

std::int32_t screenStorageSize() { return area.size; }
