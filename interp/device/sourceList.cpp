#include "interp/device/sourceList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/core/monitor.h"
#include "interp/device/spill.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/stream.h"

namespace {

constexpr std::int32_t kPage = 8192;
constexpr std::uint16_t kNeverWritten = 0xFFFF;
constexpr std::int32_t kLookBack = 8;

struct Entry {
    std::uint8_t* page = nullptr;
    std::int32_t used = 0;
    std::uint16_t fileSlot = kNeverWritten;
};

struct SourceList {
    BlockStore* store = nullptr;
    std::vector<Entry> entries;
    std::uint16_t nextFileSlot = 0;
    std::int32_t fileNumber = -1;
    StreamRecord* file = nullptr;
};

struct Module {
    std::int32_t sourceMax = kSourceListDefault;
    std::int32_t sourceUsed = 0;
    std::int32_t pageBytes = kSourceListDefault;
    std::int32_t requested = 0;
    std::int32_t minimum = 0;
    void (*callback)(std::int32_t) = nullptr;
    std::vector<SourceList*> chain;
    std::uint8_t* writeLock = nullptr;
    std::uint8_t* readLock = nullptr;
    std::uint8_t* readPage = nullptr;
    std::int32_t readPageBytes = 0;
    BlockStore* lastReadStore = nullptr;
    std::int64_t lastReadOffset = -1;
    std::int32_t nextFileNumber = 0;
};

Module mod;

bool paging()
{
    return spillDiskEnabled() && spillFileDevice() != nullptr;
}

SourceList* listOf(BlockStore* s)
{
    for (SourceList* l : mod.chain)
        if (l->store == s)
            return l;
    return nullptr;
}

std::string fileName(std::int32_t number)
{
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

bool writeOut(SourceList* l, Entry& e)
{
    FileSystemDevice* dev = spillFileDevice();
    if (!l->file) {
        for (std::int32_t tries = 0; tries < kSourceFileNumbers && !l->file; ++tries) {
            std::int32_t n = mod.nextFileNumber;
            mod.nextFileNumber = (mod.nextFileNumber + 1) % kSourceFileNumbers;
            bool taken = false;
            for (SourceList* other : mod.chain)
                taken = taken || other->fileNumber == n;
            if (taken)
                continue;
            std::string name = fileName(n);
            ErrorFrame frame;
            frame.protect([&] { l->file = dev->procs->open(dev, name.c_str(), "w+"); });
            if (l->file)
                l->fileNumber = n;
        }
        if (!l->file)
            return false;
    }
    StreamRecord* f = l->file;
    if (f->streamClass->setPosition(f, std::int64_t(l->nextFileSlot) * mod.pageBytes, 0) < 0 ||
        streamWriteItems(e.page, 1, mod.pageBytes, f) != mod.pageBytes || streamFlushFile(f) < 0 ||
        (f->flags & kStreamHasError)) {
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
        std::uint8_t* p = e.page;
        e.page = nullptr;
        return p;
    };
    if (asking && asking->entries.size() >= 9)
        for (Entry& e : asking->entries)
            if (evictable(e))
                if (std::uint8_t* p = take(asking, e))
                    return p;
    for (SourceList* l : mod.chain)
        for (auto it = l->entries.rbegin(); it != l->entries.rend(); ++it)
            if (evictable(*it))
                if (std::uint8_t* p = take(l, *it))
                    return p;
    return nullptr;
}

std::uint8_t* pageGet(SourceList* asking)
{
    BlockStore* s = asking ? asking->store : nullptr;
    for (;;) {
        if (mod.sourceMax >= mod.sourceUsed + mod.pageBytes) {
            if (auto* p = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(mod.pageBytes)))) {
                mod.sourceUsed += mod.pageBytes;
                return p;
            }
        }
        if (std::uint8_t* p = evict(asking))
            return p;
        if (!s || !s->procs->waitForMemory || !s->procs->waitForMemory(s))
            return nullptr;
    }
}

void pageFree(std::uint8_t* p)
{
    memFree(p);
    mod.sourceUsed -= mod.pageBytes;
}

void reconfigure()
{
    if (!mod.chain.empty() || mod.requested == 0)
        return;
    std::int32_t r = mod.requested / kPage * kPage;
    if (paging())
        mod.pageBytes = std::max(kPage, std::min(r, std::max(kPage, mod.sourceMax / kPage * kPage)));
    else
        mod.pageBytes = std::max(kPage, r < mod.sourceMax ? r : mod.sourceMax / kPage * kPage);
    if (mod.callback) {
        auto cb = mod.callback;
        mod.callback = nullptr;
        cb(mod.pageBytes);
    }
}

}  // namespace

std::int32_t sourceReserve(BlockStore* s, std::int32_t words, std::int32_t alignment)
{
    std::int64_t bytes = std::int64_t(words) * 2;
    if (words < 0 || bytes > mod.pageBytes || mod.sourceMax == 0)
        return -1;
    MonitorHeld held;
    SourceList* l = listOf(s);
    if (!l) {
        l = new SourceList;
        l->store = s;
        mod.chain.push_back(l);
    }
    auto aligned = [&](const Entry& e) {
        return alignment ? (e.used + alignment - 1) / alignment * alignment : e.used;
    };
    std::int32_t n = std::int32_t(l->entries.size());
    for (std::int32_t i = std::max(0, n - kLookBack); i < n; ++i) {
        Entry& e = l->entries[std::size_t(i)];
        std::int32_t at = aligned(e);
        if (e.page && at + bytes < mod.pageBytes) {
            e.used = at + std::int32_t(bytes);
            mod.writeLock = e.page;
            return std::int32_t((std::int64_t(i) * mod.pageBytes + at) / 2);
        }
    }
    std::uint8_t* page = pageGet(l);
    if (!page)
        return -1;
    l->entries.push_back(Entry{page, std::int32_t(bytes), kNeverWritten});
    mod.writeLock = page;
    return std::int32_t(std::int64_t(n) * mod.pageBytes / 2);
}

void* sourcePointer(BlockStore* s, std::int32_t offset, std::int32_t count, int forWriting)
{
    MonitorHeld held;
    std::int64_t byte = std::int64_t(offset) * 2;
    std::size_t index = std::size_t(byte / mod.pageBytes);
    std::int32_t rest = std::int32_t(byte % mod.pageBytes);
    SourceList* l = listOf(s);
    if (!l || index >= l->entries.size())
        sourceIoFailed();
    Entry& e = l->entries[index];
    if (forWriting) {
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
    if (!mod.readPage || mod.readPageBytes != mod.pageBytes) {
        if (mod.readPage)
            memFree(mod.readPage);
        mod.readPage = static_cast<std::uint8_t*>(memAlloc(std::uint32_t(mod.pageBytes)));
        mod.readPageBytes = mod.readPage ? mod.pageBytes : 0;
        mod.lastReadStore = nullptr;
        if (!mod.readPage)
            sourceIoFailed();
    }
    mod.readLock = mod.readPage;
    if (mod.lastReadStore == s && mod.lastReadOffset == byte)
        return mod.readPage;
    StreamRecord* f = l->file;
    mod.lastReadStore = nullptr;
    if (f->streamClass->setPosition(f, std::int64_t(e.fileSlot) * mod.pageBytes + rest, 0) < 0 ||
        streamReadItems(mod.readPage, 1, bytes, f) != bytes || (f->flags & kStreamHasError)) {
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
    mod.writeLock = nullptr;
    mod.readLock = nullptr;
}

void sourceListRelease(BlockStore* s)
{
    MonitorHeld held;
    SourceList* l = listOf(s);
    if (!l)
        return;
    if (l->file) {
        l->file->streamClass->close(l->file);
        FileSystemDevice* dev = spillFileDevice();
        std::string name = fileName(l->fileNumber);
        ErrorFrame frame;
        frame.protect([&] {
            if (dev && dev->procs->remove)
                dev->procs->remove(dev, name.c_str());
        });
    }
    for (Entry& e : l->entries)
        if (e.page) {
            if (e.page == mod.writeLock)
                mod.writeLock = nullptr;
            if (e.page == mod.readLock)
                mod.readLock = nullptr;
            pageFree(e.page);
        }
    mod.chain.erase(std::find(mod.chain.begin(), mod.chain.end(), l));
    if (mod.lastReadStore == s)
        mod.lastReadStore = nullptr;
    delete l;
    if (mod.chain.empty() && mod.readPage) {
        memFree(mod.readPage);
        mod.readPage = nullptr;
        mod.readPageBytes = 0;
    }
    reconfigure();
}

void spillConfigure(std::int32_t requestedPageBytes, std::int32_t minimumPageBytes,
                    void (*callback)(std::int32_t pageBytes))
{
    MonitorHeld held;
    mod.requested = requestedPageBytes;
    mod.minimum = minimumPageBytes;
    mod.callback = callback;
    reconfigure();
}

void sourceMaxSet(std::int32_t bytes)
{
    MonitorHeld held;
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
    for (SourceList* l : mod.chain)
        for (const Entry& e : l->entries)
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
    for (SourceList* l : mod.chain)
        for (const Entry& e : l->entries)
            n += e.page ? 1 : 0;
    return n;
}

std::int32_t sourcePagesOnDisk()
{
    std::int32_t n = 0;
    for (SourceList* l : mod.chain)
        for (const Entry& e : l->entries)
            n += e.page ? 0 : 1;
    return n;
}

void sourceListReset()
{
    for (SourceList* l : mod.chain)
        delete l;
    mod = Module{};
}
