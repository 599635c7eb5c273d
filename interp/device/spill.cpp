/*
 * Keeps display-list blocks in a memory pool under a byte limit and moves them to one spill file
 * per block store when asked. spillModuleInit picks the directories, tries the disk and fills the
 * procedure table through which block stores call in. A store calls spillPrepare for room for one
 * more block, and then spillWriteBlock. Writes collect in a write cache, and reads look there
 * first, then in a read-ahead cache, then in the file; both caches are shared by all stores.
 * Releasing a store drops its cached blocks, deletes its file and releases its source list. The
 * rest serves the system parameters and keeps file names given by jobs away from the spill files.
 */
#include "interp/device/spill.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/params/param.h"
#include "interp/params/sysParams.h"
#include "interp/os/diskBudget.h"
#include "interp/os/osLayer.h"
#include "interp/device/sourceList.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"

namespace {

// blocksUsed counts the blocks promised by spillPrepare and blocksAllocated the slots the file has
// been extended to. After a successful spillPrepare the first is not above the second.
struct SpillEntry {
    StreamRecord* file;
    std::int32_t blocksUsed;
    std::int32_t blocksAllocated;
};

// A run of neighbouring slots, first to last, of one file. It is empty when file is null; last
// below first means that no slot is filled.
struct SlotCache {
    StreamRecord* file = nullptr;
    std::int32_t first = 0;
    std::int32_t last = -1;
    std::int32_t capacity = 0;
    std::vector<std::uint8_t> buffer;
    // A null file is never held, so setting file to null empties the cache whatever range is left
    // in it.
    bool holds(StreamRecord* f, std::int32_t n) const { return f && f == file && n >= first && n <= last; }
    // n must lie within capacity slots from first; with first 40, slot 42 starts two blocks into
    // the buffer.
    std::uint8_t* slot(std::int32_t n) { return buffer.data() + std::size_t(n - first) * kStoreBlockBytes; }
};

struct SpillModule {
    BlockStoreProcs* baseProcs = nullptr;
    bool diskSpill = false;
    std::string dlistDirName;
    std::string slistDirName;
    std::vector<std::string> guarded;  // further directories of the host's own files (screens)
    FileSystemDevice* spillDevice = nullptr;
    std::string dlistPath;
    std::string slistPath;
    SpillEntry fileTable[kSpillFileEntries] = {};
    std::int32_t dlMax = kMaxDisplayListDefault;
    // The limit asked for last. It becomes dlMax once no spill file is open.
    std::int32_t dlMaxWanted = kMaxDisplayListDefault;
    std::int32_t dlUsed = 0;
    PoolRecord* blockPool = nullptr;
    SlotCache wc;
    SlotCache rc;
    bool guardAdded = false;
    // Keeps the text alive that spillFileName points to.
    std::string nameBuffer;
};

SpillModule mod;

void putBE(std::uint8_t* p, std::int32_t v)
{
    // Going through unsigned keeps negative numbers whole: -2 is stored as FF FF FF FE, and getBE
    // gives -2 back.
    auto u = std::uint32_t(v);
    p[0] = std::uint8_t(u >> 24);
    p[1] = std::uint8_t(u >> 16);
    p[2] = std::uint8_t(u >> 8);
    p[3] = std::uint8_t(u);
}

std::int32_t getBE(const std::uint8_t* p)
{
    return std::int32_t(std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]);
}

// A read, write or seek that fails on a file that was already extended: the
// page cannot be completed; it fails with limitcheck (its output reports
// that display-list space ran out), the interpreter goes on.
[[noreturn]] void spillIoFailed()
{
    raisePSError(kErrCodeLimitCheck);
}

std::string fileNameOf(std::int32_t index)
{
    // The index is the place in the file table, so a name is used again once its entry is free.
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s.%d", mod.dlistPath.c_str(), int(index));
    return buf;
}

void flushWriteCache()
{
    SlotCache& wc = mod.wc;
    if (wc.file && wc.last >= wc.first) {
        std::int32_t n = wc.last - wc.first + 1;
        // The slots are neighbours, so one seek and one write store them all.
        if (wc.file->streamClass->setPosition(wc.file, wc.first * kStoreBlockBytes, 0) < 0 ||
            wc.file->streamClass->writeItems(wc.buffer.data(), kStoreBlockBytes, n, wc.file) != n ||
            wc.file->streamClass->flushFile(wc.file) < 0 || (wc.file->flags & kStreamHasError)) {
            // The cache is emptied before the error is raised, because spillIoFailed does not
            // return. Blocks left here would fail again on the next flush, perhaps in the middle
            // of another store's work.
            wc.file = nullptr;
            wc.last = wc.first - 1;
            spillIoFailed();
        }
    }
    wc.file = nullptr;
    wc.last = wc.first - 1;
}

StreamRecord* fileOf(BlockStore* s)
{
    // A store without an open file has nothing to read or write, so this counts as a failed
    // transfer.
    if (s->spillFile < 0 || s->spillFile >= kSpillFileEntries || !mod.fileTable[s->spillFile].file)
        spillIoFailed();
    return mod.fileTable[s->spillFile].file;
}

StoreBlock* spillGetBlock(BlockStore*)
{
    MonitorHeld held;
    // Null at the limit tells the caller to free or spill blocks. The sum is made in 64 bits so
    // that it cannot overflow near the top of the range.
    if (std::int64_t(mod.dlUsed) + kStoreBlockBytes > mod.dlMax)
        return nullptr;
    auto* b = static_cast<StoreBlock*>(poolTryGet(mod.blockPool));
    // Counted after the pool has given the block, so a failed get leaves the count right;
    // spillFreeBlock takes the same amount off.
    if (b)
        mod.dlUsed += kStoreBlockBytes;
    return b;
}

void spillFreeBlock(BlockStore*, StoreBlock* b, std::int32_t)
{
    MonitorHeld held;
    mod.dlUsed -= kStoreBlockBytes;
    poolPut(mod.blockPool, b);
}

void spillWriteBlock(BlockStore* s, std::int32_t id, StoreBlock* b)
{
    MonitorHeld held;
    StreamRecord* f = fileOf(s);
    SlotCache& wc = mod.wc;
    // The cache takes just the next slot of the same file. With first 10, last 12 and capacity 16,
    // block 13 joins, while 12 or 14 flushes first; after block 25 the cache is full, since 26 -
    // 10 is 16.
    if (!(f == wc.file && id == wc.last + 1 && id - wc.first < wc.capacity)) {
        flushWriteCache();
        wc.file = f;
        wc.first = id;
    }
    wc.last = id;
    spillSlotFromBlock(b, wc.slot(id));
    // The read-ahead cache must never serve the old copy.
    if (mod.rc.holds(f, id))
        spillSlotFromBlock(b, mod.rc.slot(id));
}

void spillReadBlock(BlockStore* s, std::int32_t id, StoreBlock* b)
{
    MonitorHeld held;
    StreamRecord* f = fileOf(s);
    SlotCache& rc = mod.rc;
    const std::uint8_t* src;
    // The write cache is asked first because its blocks may not be in the file yet.
    if (mod.wc.holds(f, id)) {
        src = mod.wc.slot(id);
    } else if (rc.holds(f, id)) {
        src = rc.slot(id);
    } else {
        // Emptied before the flush and the read, either of which can raise an error; the old range
        // must not stand over a buffer that is half overwritten.
        rc.file = nullptr;
        // Blocks still in the write cache must be in the file before the
        // read-ahead copies their slots.
        if (mod.wc.file == f)
            flushWriteCache();
        if (f->streamClass->setPosition(f, id * kStoreBlockBytes, 0) < 0)
            spillIoFailed();
        // Reads on from the wanted block as far as the cache holds, so blocks that follow it in
        // the file need no read of their own.
        int n = f->streamClass->readItems(rc.buffer.data(), kStoreBlockBytes, rc.capacity, f);
        // Near the end of the file fewer blocks come, which is no error. With 10 slots in the
        // file, id 6 and capacity 8, n is 4 and the cache then holds 6 to 9.
        if (n > 0 && n < rc.capacity && (f->flags & kStreamAtEof))
            streamClearErr(f);
        if (n <= 0 || (f->flags & kStreamHasError)) {
            streamClearErr(f);
            spillIoFailed();
        }
        rc.file = f;
        rc.first = id;
        rc.last = id + n - 1;
        src = rc.slot(id);
    }
    spillSlotToBlock(src, b);
    // A slot has no room for the link in memory; the order on disk is kept by nextSpillId.
    b->next = 0;
}

void releaseSpillFile(BlockStore* s)
{
    MonitorHeld held;
    if (s->spillFile < 0)
        return;
    SpillEntry& e = mod.fileTable[s->spillFile];
    // Blocks still waiting are thrown away, as the file is about to be deleted. Both caches must
    // let go before the close, or a later flush or lookup would use a closed file.
    if (mod.wc.file == e.file) {
        mod.wc.file = nullptr;
        mod.wc.last = mod.wc.first - 1;
    }
    if (mod.rc.file == e.file)
        mod.rc.file = nullptr;
    if (e.file)
        e.file->streamClass->close(e.file);
    // Frees the index, so the next store to spill can take it and its file name.
    e = SpillEntry{};
    std::string name = fileNameOf(s->spillFile);
    // The file is closed and forgotten by now, so an error from the delete is caught here and the
    // release goes on.
    ErrorFrame frame;
    frame.protect([&] {
        if (mod.spillDevice && mod.spillDevice->procs->remove)
            mod.spillDevice->procs->remove(mod.spillDevice, name.c_str());
    });
    s->spillFile = -1;
    // A new limit waits until no spill file is open.
    bool anyOpen = false;
    for (const SpillEntry& x : mod.fileTable)
        anyOpen = anyOpen || x.file;
    if (!anyOpen)
        mod.dlMax = mod.dlMaxWanted;
}

void spillReleaseStore(BlockStore* s)
{
    releaseSpillFile(s);
    sourceListRelease(s);
}

int askForMemory(BlockStore* s)
{
    // Without a wait procedure the answer is 0, and callers give up instead of trying again.
    return s->procs->waitForMemory ? s->procs->waitForMemory(s) : 0;
}

bool extendFile(StreamRecord* f, std::int32_t slots)
{
    // The last byte of the last slot: 2^31 - 1 at most (kSpillFileSlotsMost).
    if (f->streamClass->setPosition(f, int(std::int64_t(slots) * kStoreBlockBytes - 1), 0) < 0)
        return false;
    std::uint8_t zero = 0;
    if (f->streamClass->writeItems(&zero, 1, 1, f) != 1 || f->streamClass->flushFile(f) < 0)
        return false;
    return !(f->flags & kStreamHasError);
}

// Whether the spill device can take the file's growth to `slots` and still
// keep its margin free.  A device that tells no size (none at all, or 0)
// is not asked.
bool diskKeepsMargin(const SpillEntry& e, std::int32_t slots)
{
    if (!mod.spillDevice->procs->params)
        return true;
    std::int32_t sizes[2] = {0, 0};
    ErrorFrame frame;
    // An error from the device counts as no answer, so the extension itself decides.
    if (frame.protect([&] { mod.spillDevice->procs->params(mod.spillDevice, sizes); }) || sizes[0] <= 0)
        return true;
    // The blocks written so far are on the disk already.
    const std::int64_t growth = (std::int64_t(slots) - e.blocksUsed + 1) * kStoreBlockBytes;
    // The room promised to the jobs the server has taken is not the spill's.
    const std::int64_t margin = std::int64_t(S_DiskRoomKB(kRoomSpill, sizes[0])) * 1024 + S_DiskPromisedBytes();
    // The device gives its sizes in units of 1024 bytes, the whole first and then the free part.
    return std::int64_t(sizes[1]) * 1024 >= growth + margin;
}

int spillPrepare(BlockStore* s)
{
    // Without a usable disk the answer is 0 and the store has to keep its blocks in memory.
    if (!mod.diskSpill || !mod.spillDevice || !mod.spillDevice->procs->open)
        return 0;
    MonitorHeld held;
    // Takes the first free table entry and opens its file. When the table is full or the open
    // fails, waiting may let another store go and free an entry, so the search starts again from
    // 0.
    while (s->spillFile == -1) {
        std::int32_t i = 0;
        while (i < kSpillFileEntries && mod.fileTable[i].file)
            ++i;
        StreamRecord* f = nullptr;
        if (i < kSpillFileEntries) {
            std::string name = fileNameOf(i);
            ErrorFrame frame;
            frame.protect([&] { f = mod.spillDevice->procs->open(mod.spillDevice, name.c_str(), "w+"); });
        }
        if (f) {
            mod.fileTable[i] = SpillEntry{f, 0, 0};
            s->spillFile = i;
            break;
        }
        if (!askForMemory(s))
            return 0;
    }
    SpillEntry& e = mod.fileTable[s->spillFile];
    // Block ids run up to the blocks used: the last slot must lie within
    // the file's 32-bit offsets.
    if (e.blocksUsed + 1 >= kSpillFileSlotsMost)
        return 0;
    // Raised first, because the size checks below count the new block; it is taken back if no room
    // can be found.
    e.blocksUsed += 1;
    if (e.blocksUsed > e.blocksAllocated) {
        // The file grows by many slots at a time, so most calls end without touching the disk. The
        // cap keeps the last slot within the offsets a seek can take.
        std::int32_t target = std::min(e.blocksAllocated + kSpillGrowSlots, kSpillFileSlotsMost);
        if (target < e.blocksUsed)
            target = e.blocksUsed;
        // Both tests run again after each wait, since the free room may have changed.
        while (!diskKeepsMargin(e, target) || !extendFile(e.file, target)) {
            // extendFile tests the error flag, so one left from a failed try would spoil the next.
            streamClearErr(e.file);
            if (!askForMemory(s)) {
                e.blocksUsed -= 1;
                return 0;
            }
        }
        e.blocksAllocated = target;
    }
    return 1;
}

int spillPoolMove(int query, void* block, void* newPlace, void*)
{
    switch (query) {
    case kPoolOwnerMayMove:
    case kPoolOwnerMove: {
        // The callback captures nothing, so the question and the two addresses travel through its
        // data pointer.
        struct Ask {
            int query;
            StoreBlock* block;
            StoreBlock* newPlace;
        } ask{query, static_cast<StoreBlock*>(block), static_cast<StoreBlock*>(newPlace)};
        // The pool does not know which store holds a block, so the stores are gone through for it.
        return blockStoresForEach(
            [](BlockStore* s, void* d) {
                auto* a = static_cast<Ask*>(d);
                return blockStoreRelocate(s, a->query, a->block, a->newPlace);
            },
            &ask);
    }
    case kPoolOwnerBegin:
        // The monitor is entered at the begin call and left at the end call, so other threads
        // cannot take or free blocks while the pool moves them. Each begin needs its end.
        FGEnterMonitor();
        return 0;
    case kPoolOwnerEnd:
        FGExitMonitor();
        return 0;
    default:
        CantHappenForExport(0xF1001210u);
    }
}

// The path a directory name gives on its device; null when none resolves.
FileSystemDevice* resolveDirectory(const char* name, std::string* path)
{
    const char* rest = nullptr;
    if (FileSystemDevice* d = deviceForName(name, &rest)) {
        *path = rest;
        return d;
    }
    // A name that gives a device explicitly is not tried on another one.
    if (name[0] == '%')
        return nullptr;
    for (FileSystemDevice* d = deviceNext(nullptr); d; d = deviceNext(d)) {
        // A plain name goes to the first device that has file names and can be written; a
        // removable one must also be mounted.
        if ((d->flags & kDeviceHasNames) && (d->flags & kDeviceWriteable) &&
            (!(d->flags & kDeviceRemovable) || (d->flags & kDeviceMounted))) {
            *path = name;
            return d;
        }
    }
    return nullptr;
}

void deleteLeftovers(const std::string& path)
{
    if (!mod.spillDevice->procs->enumerate)
        return;
    std::string pattern = path + ".*";
    // The names are gathered first and deleted afterwards, so the device's listing is not changed
    // while it runs.
    std::vector<std::string> names;
    mod.spillDevice->procs->enumerate(
        mod.spillDevice, pattern.c_str(),
        [](const char* n, void* d) {
            static_cast<std::vector<std::string>*>(d)->push_back(n);
            return 0;
        },
        &names);
    for (const std::string& n : names) {
        // Each delete has its own frame, so one file that will not go does not keep the others.
        ErrorFrame frame;
        frame.protect([&] {
            if (mod.spillDevice->procs->remove)
                mod.spillDevice->procs->remove(mod.spillDevice, n.c_str());
        });
    }
}

void directoryStartUp()
{
    // Stays false unless the very last step below is reached, so an early return or an error
    // raised by the device leaves spilling off.
    mod.diskSpill = false;
    const char* dl = mod.dlistDirName.empty() ? "DB/PSdlist" : mod.dlistDirName.c_str();
    const char* sl = mod.slistDirName.empty() ? "DB/PSslist" : mod.slistDirName.c_str();
    ErrorFrame frame;
    frame.protect([&] {
        std::string dp, sp;
        if (!resolveDirectory(dl, &dp))
            return;
        FileSystemDevice* d = resolveDirectory(sl, &sp);
        if (!d)
            return;
        // The names built later add a dot and a number in fixed buffers, the smaller of 256
        // characters; 240 leaves room for both.
        if (dp.size() > 240 || sp.size() > 240)
            CantHappenForExport(0xF1001211u);
        mod.spillDevice = d;
        mod.dlistPath = dp;
        mod.slistPath = sp;
        // If RamSize is not known this stays 0, which gives the smallest caches: 16 blocks for
        // writing and 8 for reading.
        std::int32_t ram = 0;
        ParamValue v{};
        if (paramGet("system", "RamSize", &v))
            ram = v.integer;
        // A machine with 16777216 bytes is below 17000000 and gets 32 blocks for writing and 16
        // for reading.
        mod.wc.capacity = ram < 9000000 ? 16 : ram < 17000000 ? 32 : ram < 34000000 ? 64 : 128;
        mod.rc.capacity = ram < 9000000 ? 8 : 16;
        mod.wc.buffer.assign(std::size_t(mod.wc.capacity) * kStoreBlockBytes, 0);
        mod.rc.buffer.assign(std::size_t(mod.rc.capacity) * kStoreBlockBytes, 0);
        deleteLeftovers(mod.slistPath);
        deleteLeftovers(mod.dlistPath);
        // The directory must take a file: try one.
        if (!d->procs->open)
            return;
        std::string probe = mod.slistPath + ".probe";
        StreamRecord* f = d->procs->open(d, probe.c_str(), "w+");
        if (!f)
            return;
        f->streamClass->close(f);
        if (d->procs->remove)
            d->procs->remove(d, probe.c_str());
        mod.diskSpill = true;
    });
}

// A name made comparable: lower case, no "." elements, no empty elements,
// ".." taken back.
std::string normalised(const char* name)
{
    // For example "/DB/./Sub//../PSdlist.3" gives the parts db and sub, loses sub at "..", and
    // ends as "db/psdlist.3". The leading slash is lost too, so absolute and relative names
    // compare alike.
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        if (cur == "..") {
            // A ".." with nothing left to take back is dropped.
            if (!parts.empty())
                parts.pop_back();
        } else if (!cur.empty() && cur != ".") {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || *p == '\\')
            flush();
        else
            cur += char(std::tolower(static_cast<unsigned char>(*p)));
    }
    flush();
    std::string out;
    for (const std::string& s : parts) {
        if (!out.empty())
            out += '/';
        out += s;
    }
    return out;
}

// These numbers stand in the variable field of the table below and choose the case in
// spillParamHandler.
constexpr std::intptr_t kParamMaxDisplayList = 0;
constexpr std::intptr_t kParamCurDisplayList = 1;
constexpr std::intptr_t kParamMaxSourceList = 2;
constexpr std::intptr_t kParamCurSourceList = 3;

// A job may not ask for a display list that holds no page: below the least
// its request is rangecheck.  The parameters file of an earlier run that
// stored less is raised to the least as the start-up reads it.
void displayListRequestCheck(std::int32_t* bytes, std::intptr_t argument)
{
    // Values that come in another way than through the operator are left as they are, as are
    // requests that are large enough.
    if (argument != kParamByOperator || *bytes >= kMaxDisplayListLeast)
        return;
    if (!paramStartup())
        raiseRangeCheck();
    *bytes = kMaxDisplayListLeast;
}

void spillParamHandler(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t argument)
{
    auto* v = static_cast<std::int32_t*>(value);
    // Done before the monitor is entered, because the check can raise rangecheck.
    if (spec->variable == kParamMaxDisplayList && mode == kParamWrite)
        displayListRequestCheck(v, argument);
    MonitorHeld held;
    switch (spec->variable) {
    case kParamMaxDisplayList:
        // Reads give the limit in force, which can differ from the one written last while a spill
        // file is open.
        if (mode == kParamRead)
            *v = mod.dlMax;
        else
            spillSetMaxDisplayList(*v);
        return;
    case kParamCurDisplayList:
        // A write to this or to CurSourceList is accepted and changes nothing.
        if (mode == kParamRead)
            *v = mod.dlUsed;
        return;
    case kParamMaxSourceList:
        if (mode == kParamRead)
            *v = sourceMax();
        else
            sourceMaxSet(*v);
        return;
    case kParamCurSourceList:
        if (mode == kParamRead)
            *v = sourceCurrent();
        return;
    default:
        CantHappenForExport(0xF1001212u);
    }
}

// The entry with the null name ends the table.
const ParamSpec spillParams[] = {
    {"MaxDisplayList", kParamInteger, kMaxDisplayListDefault, spillParamHandler, kParamMaxDisplayList},
    {"CurDisplayList", kParamInteger, 0, spillParamHandler, kParamCurDisplayList},
    {"MaxSourceList", kParamInteger, kSourceListDefault, spillParamHandler, kParamMaxSourceList},
    {"CurSourceList", kParamInteger, 0, spillParamHandler, kParamCurSourceList},
    {nullptr, 0, 0, nullptr, 0},
};

}  // namespace

void spillSlotFromBlock(const StoreBlock* b, std::uint8_t* slot)
{
    // A slot is three 4-byte numbers, at 0, 4 and 8, and the data from byte 12 on;
    // spillSlotToBlock must read the same layout.
    putBE(slot, b->serial);
    // The sign stays behind: a block with id -7 is stored as 7 and comes back from disk as 7.
    putBE(slot + 4, b->spillId < 0 ? -b->spillId : b->spillId);
    putBE(slot + 8, b->nextSpillId);
    std::memcpy(slot + 12, b->data, sizeof b->data);
}

void spillSlotToBlock(const std::uint8_t* slot, StoreBlock* b)
{
    b->serial = getBE(slot);
    b->spillId = getBE(slot + 4);
    b->nextSpillId = getBE(slot + 8);
    std::memcpy(b->data, slot + 12, sizeof b->data);
}

void setSpillDirectories(const char* dlistDirName, const char* slistDirName)
{
    // An empty name makes directoryStartUp use its default. The names are read when
    // spillModuleInit runs, so a later change does not move files already placed.
    mod.dlistDirName = dlistDirName ? dlistDirName : "";
    mod.slistDirName = slistDirName ? slistDirName : "";
}

void spillScratchSet(const char* deviceName, const char* scratch, const char* screens)
{
    // The reset comes first because it also clears the directory names set below.
    spillModuleReset();
    // Device "d" with scratch "job/" gives "%d%job/PSdlist" and "%d%job/PSslist"; without a device
    // the names stay plain.
    std::string device = deviceName && *deviceName ? std::string("%") + deviceName + "%" : std::string();
    std::string prefix = scratch ? scratch : "";
    setSpillDirectories((device + prefix + "PSdlist").c_str(), (device + prefix + "PSslist").c_str());
    if (screens && *screens)
        mod.guarded.emplace_back(screens);
}

const BlockStoreProcs* spillModuleInit()
{
    // Later calls get the same table, so the pool, the directories and the parameters are set up
    // once.
    if (mod.baseProcs)
        return mod.baseProcs;
    mod.blockPool = poolCreatePaged(spillPoolMove, nullptr, kStoreBlockBytes, 0, 0, 0);
    directoryStartUp();
    if (!mod.guardAdded) {
        fileNameHookAdd(spillNameGuard);
        mod.guardAdded = true;
    }
    paramRegister("system", 0, spillParams, nullptr);
    auto* procs = static_cast<BlockStoreProcs*>(memAlloc(sizeof(BlockStoreProcs)));
    if (!procs)
        return nullptr;
    *procs = BlockStoreProcs{};
    procs->getBlock = spillGetBlock;
    procs->freeBlock = spillFreeBlock;
    procs->releaseStore = spillReleaseStore;
    procs->sourceReserve = sourceReserve;
    procs->sourcePointer = sourcePointer;
    procs->sourceRelease = sourceRelease;
    procs->readBlock = spillReadBlock;
    procs->writeBlock = spillWriteBlock;
    procs->prepareSpill = spillPrepare;
    // Set once the table is complete; until then a call does not take the short way out above.
    mod.baseProcs = procs;
    return procs;
}

void spillModuleReset()
{
    // The records are simply replaced: no file is closed and no block is given back, so stores
    // that are still in use must not outlive this call.
    mod = SpillModule{};
    sourceListReset();
}

FileSystemDevice* spillFileDevice()
{
    // The source list opens its files through this, so once spilling is off it opens no more and
    // stops paging when its last list goes.
    return mod.diskSpill ? mod.spillDevice : nullptr;
}

const char* spillSourcePath()
{
    return mod.slistPath.c_str();
}

namespace {

// A name without its "%device%" prefix.
const char* devicePathOf(const std::string& name)
{
    if (name[0] != '%')
        return name.c_str();
    // "%d%job/x" gives "job/x"; a name without a second percent sign is kept whole.
    std::size_t close = name.find('%', 1);
    return close == std::string::npos ? name.c_str() : name.c_str() + close + 1;
}

// The name as the host's disk devices take it: relative names lie under
// the host's prefix, absolute ones are themselves; empty when refused.
std::string hostForm(const char* name)
{
    char buffer[kOsPathBuffer];
    if (!*name || prepend_resource_path(buffer, name) < 0)
        return std::string();
    return normalised(buffer);
}

// The name lies at or under the prefix: equal to it, or going on with a
// "." (a spill file of that prefix) or a "/" (a file inside it).
bool under(const std::string& name, const std::string& prefix)
{
    if (prefix.empty() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    // The prefix "db/psdlist" covers "db/psdlist.3" and "db/psdlist/x" but not "db/psdlist2".
    char next = name.size() > prefix.size() ? name[prefix.size()] : '\0';
    return next == '\0' || next == '.' || next == '/';
}

}  // namespace

int spillNameGuard(const char* name)
{
    // 0 lets a name pass and 2 refuses it; a null name passes.
    if (!name)
        return 0;
    std::string n = normalised(name);
    // The name as given, with a leading device element skipped, and as it
    // lies on the host's disk.
    std::string candidates[3] = {n, "", hostForm(name)};
    if (name[0] == '/') {
        // The first element may name a device: "/disk/job/psdlist.0" also gives the candidate
        // "job/psdlist.0". A single element leaves this candidate empty.
        std::size_t slash = n.find('/');
        candidates[1] = slash == std::string::npos ? "" : n.substr(slash + 1);
    }
    std::vector<std::string> prefixes;
    auto guard = [&](const std::string& path) {
        if (path.empty())
            return;
        // Each guarded path is kept in two forms, as named and as it lies on the host, to match
        // the forms of the candidates.
        prefixes.push_back(normalised(path.c_str()));
        prefixes.push_back(hostForm(path.c_str()));
    };
    // Where no path has been resolved, the configured or default name is guarded instead, so the
    // names are covered even when the disk could not be used.
    const std::string dl = mod.dlistPath.empty()
                               ? devicePathOf(mod.dlistDirName.empty() ? "DB/PSdlist" : mod.dlistDirName)
                               : mod.dlistPath;
    const std::string sl = mod.slistPath.empty()
                               ? devicePathOf(mod.slistDirName.empty() ? "DB/PSslist" : mod.slistDirName)
                               : mod.slistPath;
    guard(dl);
    guard(sl);
    // Screens may lie beside the spill files, under the same prefix.
    if (dl.size() >= 7 && normalised(dl.c_str()).size() >= 7) {
        std::string n = normalised(dl.c_str());
        // "psdlist" has 7 letters; "job/PSdlist" loses them and gives "job/PSscreen". Directories
        // with another ending add no such name.
        if (n.compare(n.size() - 7, 7, "psdlist") == 0)
            guard(dl.substr(0, dl.size() - 7) + "PSscreen");
    }
    for (const std::string& g : mod.guarded)
        guard(devicePathOf(g));
    for (const std::string& c : candidates) {
        if (c.empty())
            continue;
        // Everything inside db is refused, whatever the configured directories are. The candidates
        // are lower case with forward slashes, so "DB\x" is caught too.
        if (c.compare(0, 3, "db/") == 0)
            return 2;
        for (const std::string& p : prefixes)
            if (under(c, p))
                return 2;
    }
    return 0;
}

std::int32_t spillMaxDisplayList()
{
    return mod.dlMax;
}

void spillSetMaxDisplayList(std::int32_t bytes)
{
    MonitorHeld held;
    // Values outside 0 to kMaxDisplayListBound are moved to the nearer end rather than refused.
    if (bytes < 0)
        bytes = 0;
    if (bytes > kMaxDisplayListBound)
        bytes = kMaxDisplayListBound;
    mod.dlMaxWanted = bytes;
    // With a spill file open the limit in force stays; releaseSpillFile puts the wanted one in
    // place when the last file closes.
    for (const SpillEntry& e : mod.fileTable)
        if (e.file)
            return;
    mod.dlMax = bytes;
}

std::int32_t spillCurDisplayList()
{
    return mod.dlUsed;
}

void spillDiskOff()
{
    // Stops spillPrepare from giving out more room. Blocks already spilled can still be written
    // and read, because those paths do not look at this flag.
    mod.diskSpill = false;
}

bool spillDiskEnabled()
{
    return mod.diskSpill;
}

std::int32_t spillFileSlots(const BlockStore* s)
{
    if (s->spillFile < 0)
        return 0;
    // The slots the file was extended to, which can be more than the blocks in it.
    return mod.fileTable[s->spillFile].blocksAllocated;
}

const char* spillFileName(const BlockStore* s)
{
    if (s->spillFile < 0)
        return "";
    // The pointer returned holds until the next call, which overwrites the buffer.
    mod.nameBuffer = fileNameOf(s->spillFile);
    return mod.nameBuffer.c_str();
}
