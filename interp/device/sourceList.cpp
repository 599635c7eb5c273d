/*
 * Hands out room for bulk data in large memory pages, one list of pages per block store, and moves
 * whole pages to files when memory runs short. A caller gets a word offset from sourceReserve,
 * turns it into an address with sourcePointer, fills or reads the bytes and then drops its lock
 * with sourceRelease. The locks matter because evict may take the memory of an unlocked page for
 * another list. Page size, sharing and paging are settled in reconfigure, which acts while no list
 * exists, so new settings wait for the last sourceListRelease. The lists, the locks, the read page
 * and the byte count lie in one module record, which the entry points that reserve, read or
 * release pages use under the monitor.
 */
#include "interp/device/sourceList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/reservedRegion.h"
#include "interp/device/spill.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"

namespace {

// Page sizes and the limit are rounded down to multiples of this: 20000 / 8192 * 8192 gives 16384.
constexpr std::int32_t kPage = 8192;
// Marks an entry whose bytes have no copy in a file yet; evict must write such a page before it
// gives the memory away.
constexpr std::uint16_t kNeverWritten = 0xFFFF;
// sourceReserve looks at this many of the newest pages, so its search stays short on a long list;
// room left in older pages is not used again.
constexpr std::int32_t kLookBack = 8;
// The reserve file's number: one past the source files'.
constexpr std::int32_t kReserveFileNumber = kSourceFileNumbers;
constexpr std::uint32_t kFatalSourceState = 0xF1001250u;

// The position of an entry in its table is part of the offsets handed out, so entries are not
// removed while the table lives. A null page means that the bytes lie in the list's file at
// fileSlot; such an entry does not get memory of its own again.
struct Entry {
    std::uint8_t* page = nullptr;
    std::int32_t used = 0;
    std::uint16_t fileSlot = kNeverWritten;
};

// The pages of a list; with a small MaxSourceList and no disk every list
// uses the first list's table.
struct PageTable {
    std::vector<Entry> entries;
    // Lists that use this table; the release that brings it to 0 frees the pages.
    std::int32_t users = 0;
};

struct SourceList {
    BlockStore* store = nullptr;
    PageTable* table = nullptr;
    std::uint16_t nextFileSlot = 0;
    // -1 until the first eviction gives the list a file.
    std::int32_t fileNumber = -1;
    StreamRecord* file = nullptr;
};

struct Module {
    std::int32_t sourceMax = kSourceListDefault;
    // Bytes of the pages in use, the read page among them. The reserve pages are not counted until
    // pageGet hands them out.
    std::int32_t sourceUsed = 0;
    std::int32_t pageBytes = kSourceListDefault;
    // Zero makes the next paging configuration choose the page size and take the reserves again.
    std::int32_t pageBytesSet = 0;
    std::int32_t requestedSet = 0; // the request pageBytesSet was made for
    std::int32_t requested = 0;
    std::int32_t minimum = 0;
    void (*callback)(std::int32_t) = nullptr;
    bool paging = false;
    bool shared = false;
    // Two pages kept back while paging, so that a page can always be had
    // to write into and to evict through, however short memory runs.
    std::uint8_t* reserveA = nullptr;
    std::uint8_t* reserveB = nullptr;
    std::vector<SourceList*> chain;
    // The locks hold page addresses, not entries. evict passes over both pages, since their
    // addresses may be in use by a caller.
    std::uint8_t* writeLock = nullptr;
    std::uint8_t* readLock = nullptr;
    // Belongs to no entry, so evict, which walks the entries, cannot find it.
    std::uint8_t* readPage = nullptr;
    // Together with lastReadOffset this tells what the read page holds; null means that its
    // contents count for nothing.
    BlockStore* lastReadStore = nullptr;
    std::int64_t lastReadOffset = -1;
    // A source file opened ahead of need, for the first eviction of a list.
    StreamRecord* spareFile = nullptr;
    std::int32_t spareNumber = -1;
    std::int32_t nextFileNumber = 0;
    // Disk room of one page, given up when a page must be read back and
    // nothing else can make room for it.
    std::int64_t reserveFileSize = 0;
    // What onRenderingThread() answered in spillConfigure. Comparing with it later tells which
    // side is calling.
    int interpreterSide = 0;
};

Module mod;

bool paging() { return mod.paging; }

SourceList* listOf(BlockStore* s)
{
    for (SourceList* l : mod.chain)
        if (l->store == s)
            return l;
    return nullptr;
}

// Lists may share a table, so each table is listed once; otherwise the sums would count its pages
// twice and the reset would delete it twice.
std::vector<PageTable*> tables()
{
    std::vector<PageTable*> out;
    for (SourceList* l : mod.chain)
        if (std::find(out.begin(), out.end(), l->table) == out.end())
            out.push_back(l->table);
    return out;
}

std::string fileName(std::int32_t number)
{
    // directoryStartUp admits paths of up to 240 characters, so the path, the dot and the number
    // fit.
    char buf[300];
    std::snprintf(buf, sizeof buf, "%s.%d", spillSourcePath(), int(number));
    return buf;
}

// A failed read of a page written out: the page cannot be completed; it
// fails with limitcheck and the interpreter goes on.
[[noreturn]] void sourceIoFailed()
{
    raisePSError(kErrCodeLimitCheck);
}

StreamRecord* fileOpen(const std::string& name)
{
    FileSystemDevice* dev = spillFileDevice();
    StreamRecord* f = nullptr;
    if (!dev || !dev->procs->open)
        return nullptr;
    // An error raised by the device ends in this frame and leaves f null, so callers see one kind
    // of failure.
    ErrorFrame frame;
    frame.protect([&] { f = dev->procs->open(dev, name.c_str(), "w+"); });
    return f;
}

void fileRemove(const std::string& name)
{
    FileSystemDevice* dev = spillFileDevice();
    // A delete that fails is dropped here, so that the caller can go on releasing the rest.
    ErrorFrame frame;
    frame.protect([&] {
        if (dev && dev->procs->remove)
            dev->procs->remove(dev, name.c_str());
    });
}

// A source file under the next number no list or the spare uses.
StreamRecord* numberedFileOpen(std::int32_t* number)
{
    for (std::int32_t tries = 0; tries < kSourceFileNumbers; ++tries) {
        std::int32_t n = mod.nextFileNumber;
        // The counter moves on even when the number is taken or does not open, so one call tries
        // every number once. After 998 comes 0; 999 is left to the reserve file.
        mod.nextFileNumber = (mod.nextFileNumber + 1) % kSourceFileNumbers;
        bool taken = n == mod.spareNumber && mod.spareFile;
        for (SourceList* other : mod.chain)
            taken = taken || other->fileNumber == n;
        if (taken)
            continue;
        if (StreamRecord* f = fileOpen(fileName(n))) {
            *number = n;
            return f;
        }
    }
    return nullptr;
}

void spareOpen()
{
    if (!paging() || mod.spareFile)
        return;
    std::int32_t n = -1;
    StreamRecord* f = numberedFileOpen(&n);
    if (!f)
        return;
    // The byte lies at offset 0, where the first page written out will cover it. Its result is not
    // checked, and the error state is cleared, so the file is kept either way.
    const std::uint8_t zero = 0;
    f->streamClass->writeItems(&zero, 1, 1, f);
    f->streamClass->flushFile(f);
    streamClearErr(f);
    mod.spareFile = f;
    mod.spareNumber = n;
}

void reservesFree();

// The reserve file grows or shrinks to `size` bytes of disk room (plus
// the one byte that holds it); a disk that cannot take it turns disk use
// off.
void reserveFileResize(std::int64_t size)
{
    if (!paging() || size == mod.reserveFileSize)
        return;
    std::string name = fileName(kReserveFileNumber);
    // The old file goes first, so its room is free again before the new size is tried. With size 0
    // nothing more happens.
    fileRemove(name);
    if (size > 0) {
        StreamRecord* f = fileOpen(name);
        if (!f) {
            mod.reserveFileSize = 0;
            // Both this flag and the spill module's are turned off; otherwise the next reconfigure
            // would find the disk enabled and start paging again.
            mod.paging = false;
            spillDiskOff();
            reservesFree();
            return;
        }
        const std::uint8_t zero = 0;
        // One byte at position size makes the file size + 1 bytes long, 65537 for a page of 65536.
        // If that fails the file is deleted and the size kept is 0, while paging goes on.
        bool written = f->streamClass->setPosition(f, size, 0) >= 0 &&
                       f->streamClass->writeItems(&zero, 1, 1, f) == 1 && f->streamClass->flushFile(f) >= 0 &&
                       !(f->flags & kStreamHasError);
        f->streamClass->close(f);
        if (!written) {
            fileRemove(name);
            size = 0;
        }
    }
    mod.reserveFileSize = size;
}

bool writeOut(SourceList* l, Entry& e)
{
    if (!l->file) {
        // Taking the spare means that no file has to be opened at the moment memory is short. Its
        // number passes to the list, so the spare's fields are cleared.
        if (mod.spareFile) {
            l->file = mod.spareFile;
            l->fileNumber = mod.spareNumber;
            mod.spareFile = nullptr;
            mod.spareNumber = -1;
        } else {
            l->file = numberedFileOpen(&l->fileNumber);
        }
        if (!l->file)
            return false;
    }
    StreamRecord* f = l->file;
    // The whole page is written, however much of it is used, so slot n starts at n * pageBytes:
    // slot 3 of 65536-byte pages at 196608. The product is made in 64 bits because it can pass
    // 2^31.
    if (f->streamClass->setPosition(f, std::int64_t(l->nextFileSlot) * mod.pageBytes, 0) < 0 ||
        f->streamClass->writeItems(e.page, 1, mod.pageBytes, f) != mod.pageBytes || f->streamClass->flushFile(f) < 0 ||
        (f->flags & kStreamHasError)) {
        // The error flag would otherwise make the next attempt fail too. The slot number has not
        // moved, so a later try writes to the same place.
        streamClearErr(f);
        return false;
    }
    e.fileSlot = l->nextFileSlot++;
    return true;
}

bool evictable(const Entry& e)
{
    return e.page && e.page != mod.readLock && e.page != mod.writeLock;
}

// A page of memory taken from some list's entry (written out first when it
// never was): the memory stays counted.
std::uint8_t* evict(SourceList* asking)
{
    if (!paging())
        return nullptr;
    auto take = [&](SourceList* l, Entry& e) -> std::uint8_t* {
        if (e.fileSlot == kNeverWritten && !writeOut(l, e))
            return nullptr;
        // The page is written by now, so clearing the pointer turns the entry into one on disk. A
        // failed write returns earlier and leaves the page where it was.
        std::uint8_t* p = e.page;
        e.page = nullptr;
        return p;
    };
    // A list of nine or more pages gives up its own first, oldest before newest. With nine
    // entries, entry 0 is already outside the eight that sourceReserve looks at.
    if (asking && asking->table->entries.size() >= 9)
        for (Entry& e : asking->table->entries)
            if (evictable(e))
                if (std::uint8_t* p = take(asking, e))
                    return p;
    // Otherwise the lists are tried in the order they were made, each from its newest page back.
    // The page is written to the file of the list that owns it, not of the one asking.
    for (SourceList* l : mod.chain)
        for (auto it = l->table->entries.rbegin(); it != l->table->entries.rend(); ++it)
            if (evictable(*it))
                if (std::uint8_t* p = take(l, *it))
                    return p;
    return nullptr;
}

std::uint8_t* pageGet(SourceList* asking)
{
    // A reserve page is handed out without a look at the limit, so sourceUsed may pass sourceMax
    // by it.
    if (paging() && (mod.reserveA || mod.reserveB)) {
        std::uint8_t*& slot = mod.reserveA ? mod.reserveA : mod.reserveB;
        std::uint8_t* p = slot;
        slot = nullptr;
        mod.sourceUsed += mod.pageBytes;
        return p;
    }
    BlockStore* s = asking ? asking->store : nullptr;
    for (;;) {
        // A page may fill the limit exactly: with a limit and a page of 65536 the first page is
        // granted, and the second would need 131072 and goes on to evict.
        if (mod.sourceMax >= mod.sourceUsed + mod.pageBytes) {
            if (auto* p = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(mod.pageBytes)))) {
                mod.sourceUsed += mod.pageBytes;
                return p;
            }
        }
        if (std::uint8_t* p = evict(asking))
            return p;
        // Only the interpreter's side waits for memory.
        if (onRenderingThread() != mod.interpreterSide)
            return nullptr;
        // A non-zero answer means that something may have changed, so the limit, the heap and
        // eviction are all tried again.
        if (!s || !s->procs->waitForMemory || !s->procs->waitForMemory(s))
            return nullptr;
    }
}

// While paging, the last two pages refill the reserve.
void pageFree(std::uint8_t* p)
{
    // With pages of 65536 and 196608 in use, 131072 is less and the page goes back to the heap. At
    // 131072 and then 65536 in use it is kept, which fills reserveA and reserveB.
    if (!paging() || 2 * std::int64_t(mod.pageBytes) < mod.sourceUsed)
        memFree(p);
    else if (!mod.reserveA)
        mod.reserveA = p;
    else if (!mod.reserveB)
        mod.reserveB = p;
    else
        CantHappenForExport(kFatalSourceState);
    mod.sourceUsed -= mod.pageBytes;
}

void reservesFree()
{
    // These pages are not part of sourceUsed, so the count stays as it is.
    memFree(mod.reserveA);
    memFree(mod.reserveB);
    mod.reserveA = mod.reserveB = nullptr;
}

void callbackOnce(std::int32_t bytes)
{
    if (auto cb = mod.callback) {
        // Cleared before the call, so a callback that leads back here is not called a second time.
        mod.callback = nullptr;
        cb(bytes);
    }
}

// Page size, reserves and paging change only while no list exists.
void reconfigure()
{
    // An offset is divided by the page size to find its page, so another size would send the
    // offsets of a living list to wrong places.
    if (!mod.chain.empty())
        return;
    bool wanted = spillDiskEnabled() && spillFileDevice() != nullptr;
    bool changed = wanted != mod.paging;
    mod.paging = wanted;
    if (changed && !wanted)
        reservesFree();
    if (mod.requested == 0)
        return;
    // A request of 100000 becomes 98304.
    std::int32_t r = mod.requested / kPage * kPage;
    if (!paging()) {
        // Without a disk the page must fit the limit: a request of 65536 under a limit of 32768
        // gives 32768. It is 8192 at least, even when the limit is lower.
        mod.pageBytes = std::max(kPage, r < mod.sourceMax ? r : mod.sourceMax / kPage * kPage);
        // With a request of 65536, a limit of 98304 is below 131072, so the lists share one table.
        mod.shared = mod.sourceMax < 2 * std::int64_t(r);
        mod.sourceUsed = 0;
        mod.pageBytesSet = r;
        callbackOnce(r);
        return;
    }
    mod.shared = false;
    // Numbering goes on after the spare's number. With the spare at 998 that would be 999, the
    // reserve file's, so the spare is closed and numbering starts at 0.
    mod.nextFileNumber = mod.spareFile ? mod.spareNumber + 1 : 0;
    if (mod.nextFileNumber >= kSourceFileNumbers) {
        mod.spareFile->streamClass->close(mod.spareFile);
        mod.spareFile = nullptr;
        mod.spareNumber = -1;
        mod.nextFileNumber = 0;
    }
    // A page size that MaxSourceList holds below the same request stays
    // while MaxSourceList does.
    bool bounded = mod.requestedSet == mod.requested && mod.pageBytesSet / kPage == mod.sourceMax / kPage &&
                   (mod.reserveA || mod.reserveB);
    // A request of 65536 under a limit of 32768 settles at 32768, which differs from the request
    // for good. The bounded test keeps that from freeing and taking the reserves again each time
    // the last list goes.
    if ((mod.pageBytesSet != mod.requested || changed) && !bounded) {
        reservesFree();
        std::int32_t most = std::max(1, std::min(r / kPage, mod.sourceMax / kPage));
        std::int32_t n = most;
        // Both reserves must be had at the same size, so the size falls by 8192 until two such
        // pages fit. If none do, the largest size is used without reserves.
        for (; n >= 1; --n) {
            void* a = memAlloc(std::uint32_t(n) * kPage);
            void* b = a ? memAlloc(std::uint32_t(n) * kPage) : nullptr;
            if (a && b) {
                mod.reserveA = static_cast<std::uint8_t*>(a);
                mod.reserveB = static_cast<std::uint8_t*>(b);
                break;
            }
            memFree(a);
        }
        if (n < 1)
            n = most;
        mod.pageBytes = mod.pageBytesSet = n * kPage;
        mod.requestedSet = mod.requested;
    }
    callbackOnce(mod.pageBytes);
    // When this turns paging off, spareOpen below returns at once.
    reserveFileResize(mod.pageBytes);
    // The first list of the next page can then send a page to disk
    // however short memory is by then.
    spareOpen();
}

}  // namespace

std::int32_t sourceReserve(BlockStore* s, std::int32_t words, std::int32_t alignment)
{
    std::int64_t bytes = std::int64_t(words) * 2;
    // A piece lies inside one page, so one larger than a page is refused. A limit of 0 refuses
    // everything.
    if (words < 0 || bytes > mod.pageBytes || mod.sourceMax == 0)
        return -1;
    MonitorHeld held;
    SourceList* l = listOf(s);
    if (!l) {
        // A disk found or lost since the last list shows now.
        reconfigure();
        l = new SourceList;
        l->store = s;
        if (mod.shared && !mod.chain.empty()) {
            l->table = mod.chain.front()->table;
        } else {
            l->table = new PageTable;
        }
        l->table->users += 1;
        mod.chain.push_back(l);
        spareOpen();
    }
    std::vector<Entry>& entries = l->table->entries;
    auto aligned = [&](const Entry& e) {
        // Rounds up from the start of the page: 10 bytes used with alignment 8 gives (10 + 7) / 8
        // * 8 = 16.
        return alignment ? (e.used + alignment - 1) / alignment * alignment : e.used;
    };
    std::int32_t n = std::int32_t(entries.size());
    for (std::int32_t i = std::max(0, n - kLookBack); i < n; ++i) {
        Entry& e = entries[std::size_t(i)];
        std::int32_t at = aligned(e);
        // The test is strict, so a piece that would end exactly at the page's end goes to another
        // page; just a fresh page can be filled whole by one piece.
        if (e.page && at + bytes < mod.pageBytes) {
            e.used = at + std::int32_t(bytes);
            // Pins the page until sourceRelease. sourcePointer accepts a write to no other page.
            mod.writeLock = e.page;
            // The offset counts 16-bit words over the whole list: byte 100 of page 2, with pages
            // of 65536, is (131072 + 100) / 2 = 65586.
            return std::int32_t((std::int64_t(i) * mod.pageBytes + at) / 2);
        }
    }
    // A shared table has its one page.
    if (mod.shared && n > 0)
        return -1;
    std::uint8_t* page = pageGet(l);
    if (!page)
        return -1;
    entries.push_back(Entry{page, std::int32_t(bytes), kNeverWritten});
    mod.writeLock = page;
    return std::int32_t(std::int64_t(n) * mod.pageBytes / 2);
}

void* sourcePointer(BlockStore* s, std::int32_t offset, std::int32_t count, int forWriting)
{
    MonitorHeld held;
    std::int64_t byte = std::int64_t(offset) * 2;
    // Undoes the sum of sourceReserve: offset 65586 is byte 131172, which is page 2, byte 100.
    std::size_t index = std::size_t(byte / mod.pageBytes);
    std::int32_t rest = std::int32_t(byte % mod.pageBytes);
    SourceList* l = listOf(s);
    if (!l || index >= l->table->entries.size())
        sourceIoFailed();
    Entry& e = l->table->entries[index];
    if (forWriting) {
        // Writing needs the page that was reserved last and is still locked; a page on disk is not
        // brought back for it.
        if (e.page != mod.writeLock || !e.page)
            sourceIoFailed();
        return e.page + rest;
    }
    if (e.page) {
        mod.readLock = e.page;
        return e.page + rest;
    }
    // On disk: just the bytes asked for, into the read page.
    std::int32_t bytes = count * 2;
    if (!l->file || bytes > mod.pageBytes)
        sourceIoFailed();
    if (!mod.readPage) {
        mod.readPage = pageGet(l);
        if (!mod.readPage) {
            // The reserve file's room lets a page be written out for it.
            reserveFileResize(0);
            mod.readPage = pageGet(l);
        }
        mod.lastReadStore = nullptr;
        if (!mod.readPage)
            sourceIoFailed();
    }
    mod.readLock = mod.readPage;
    if (mod.lastReadStore == s && mod.lastReadOffset == byte)
        return mod.readPage;
    // A drawing engine may still be reading the read page.
    syncHookRun();
    StreamRecord* f = l->file;
    // Cleared before the read, so a read that fails midway does not leave the page passing for the
    // earlier data.
    mod.lastReadStore = nullptr;
    if (f->streamClass->setPosition(f, std::int64_t(e.fileSlot) * mod.pageBytes + rest, 0) < 0 ||
        f->streamClass->readItems(mod.readPage, 1, bytes, f) != bytes || (f->flags & kStreamHasError)) {
        streamClearErr(f);
        sourceIoFailed();
    }
    mod.lastReadStore = s;
    mod.lastReadOffset = byte;
    return mod.readPage;
}

void sourceRelease(BlockStore*)
{
    MonitorHeld held;
    // The locks belong to the module, not to a store. When both are set each side drops its own;
    // when one is missing, a release from either side clears both.
    if (!mod.writeLock || !mod.readLock) {
        mod.writeLock = nullptr;
        mod.readLock = nullptr;
    } else if (onRenderingThread() == mod.interpreterSide) {
        mod.writeLock = nullptr;
    } else {
        mod.readLock = nullptr;
    }
}

void sourceListRelease(BlockStore* s)
{
    MonitorHeld held;
    SourceList* l = listOf(s);
    if (!l)
        return;
    // Comes before the file is closed and the pages are freed, as work still running may use them.
    syncHookRun();
    if (l->file) {
        l->file->streamClass->close(l->file);
        fileRemove(fileName(l->fileNumber));
    }
    // The list must leave the chain first, since reconfigure does nothing while the chain holds
    // one.
    mod.chain.erase(std::find(mod.chain.begin(), mod.chain.end(), l));
    if (--l->table->users == 0) {
        for (Entry& e : l->table->entries)
            if (e.page) {
                // A lock left on a freed address would pin whatever page gets that address next.
                if (e.page == mod.writeLock)
                    mod.writeLock = nullptr;
                if (e.page == mod.readLock)
                    mod.readLock = nullptr;
                pageFree(e.page);
            }
        delete l->table;
    }
    // The read page also goes with the last list, whichever store it was read for, so that it can
    // refill the reserve.
    if (mod.lastReadStore == s || mod.chain.empty()) {
        if (mod.readLock == mod.readPage)
            mod.readLock = nullptr;
        if (mod.readPage)
            pageFree(mod.readPage);
        mod.readPage = nullptr;
        mod.lastReadStore = nullptr;
    }
    delete l;
    // If this was the last list, settings that had to wait take effect now.
    reconfigure();
}

void spillConfigure(std::int32_t requestedPageBytes, std::int32_t minimumPageBytes,
                    void (*callback)(std::int32_t pageBytes))
{
    MonitorHeld held;
    mod.requested = requestedPageBytes;
    mod.minimum = minimumPageBytes;
    mod.callback = callback;
    // The caller must be on the interpreter's side: pageGet and sourceRelease compare later calls
    // with this answer.
    mod.interpreterSide = onRenderingThread();
    reconfigure();
}

void sourceMaxSet(std::int32_t bytes)
{
    MonitorHeld held;
    // With a minimum of 32768, a request of 40000 is raised to 65536 while paging; without paging
    // it is rounded down to 32768.
    if (paging() && bytes < 2 * mod.minimum)
        bytes = 2 * mod.minimum;
    if (bytes < 0)
        bytes = 0;
    mod.sourceMax = bytes / kPage * kPage;
    reconfigure();
}

std::int32_t sourceMax()
{
    return mod.sourceMax;
}

std::int32_t sourceCurrent()
{
    MonitorHeld held;
    std::int32_t n = 0;
    for (PageTable* t : tables())
        for (const Entry& e : t->entries)
            if (e.page)
                n += e.used;
    return n;
}

std::int32_t sourcePageBytes()
{
    return mod.pageBytes;
}

std::int32_t sourcePagesInMemory()
{
    std::int32_t n = 0;
    for (PageTable* t : tables())
        for (const Entry& e : t->entries)
            n += e.page ? 1 : 0;
    return n;
}

std::int32_t sourcePagesOnDisk()
{
    std::int32_t n = 0;
    for (PageTable* t : tables())
        for (const Entry& e : t->entries)
            n += e.page ? 0 : 1;
    return n;
}

std::int32_t sourceReservePages()
{
    return (mod.reserveA ? 1 : 0) + (mod.reserveB ? 1 : 0);
}

std::int64_t sourceReserveFileBytes()
{
    return mod.reserveFileSize;
}

void sourceListStop()
{
    MonitorHeld held;
    // With a list left nothing is touched, since its pages and file are still in use.
    if (!mod.chain.empty())
        return;
    if (mod.spareFile) {
        mod.spareFile->streamClass->close(mod.spareFile);
        fileRemove(fileName(mod.spareNumber));
        mod.spareFile = nullptr;
        mod.spareNumber = -1;
    }
    if (mod.reserveFileSize > 0)
        fileRemove(fileName(kReserveFileNumber));
    mod.reserveFileSize = 0;
    reservesFree();
    // The next configuration takes the reserves again.
    mod.pageBytesSet = 0;
    // If the disk is still enabled, the next reconfigure sees this as a change and sets up paging
    // anew.
    mod.paging = false;
}

void sourceListReset()
{
    // Tables go before lists because tables() finds them through the lists.
    for (PageTable* t : tables())
        delete t;
    for (SourceList* l : mod.chain)
        delete l;
    mod = Module{};
}
