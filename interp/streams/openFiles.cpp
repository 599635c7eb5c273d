// The kept-open files table over a keyed cache.
#include "interp/streams/openFiles.h"

#include <cstring>

#include "interp/memory/heap.h"
#include "interp/memory/keyedCache.h"
#include "interp/memory/pageManager.h"

namespace {

// Keeps closed read-only files open in a keyed cache and hands them out again rewound.
// openFileCacheGet looks a file up with a Probe; on a miss the create callback opens it and
// entryAdopt swaps the stream's class for the entry's own copy, whose close merely parks the
// stream under streamClosedClass. The stream's class pointer is thus the whole state: the entry's
// copy means in use, the closed class means parked. Purges go through the release callback, which
// puts the saved class back first. Until openFilesCreate has made the table, files are simply
// opened and not kept.
struct OpenFileEntry {
    char* name;                // name, NUL, access, NUL in one heap block
    char* access;
    OpenFileProc openProc;
    StreamClass entryClass;    // the stream's class with close parking it
    const StreamClass* savedClass;
    StreamRecord* stream;
};

// A key: the same layout, made on the caller's stack; its stream receives a
// file that was opened but not kept.
using Probe = OpenFileEntry;

KeyedCacheRecord* table = nullptr;

OpenFileEntry* entryOf(CacheWord w) { return reinterpret_cast<OpenFileEntry*>(w); }

bool parked(const OpenFileEntry* e) { return e->stream && e->stream->streamClass == &streamClosedClass; }

bool inUse(const OpenFileEntry* e) { return e->stream && e->stream->streamClass == &e->entryClass; }

// Stands in for the close of an adopted stream: only the class pointer changes, so the record and
// its entry stay for a later lookup. A second close finds the closed class and answers -1.
int openFileParkClose(StreamRecord* s)
{
    if (!(s->flags & (kStreamReadable | kStreamWritable | kStreamUpdate)))
        return -1;
    if (s->streamClass == &streamClosedClass)
        return -1;
    int result = 0;
    if (s->flags & (kStreamWritable | kStreamUpdate))
        result = s->streamClass->flushFile(s);
    s->streamClass = &streamClosedClass;
    return result;
}

// Points the stream at the entry's copy of its class.
void entryAdopt(OpenFileEntry* e, StreamRecord* s)
{
    // The original class pointer must be saved before the stream is pointed at the copy; release
    // and a failed rewind need it to reach the real close.
    e->savedClass = s->streamClass;
    e->entryClass = *s->streamClass;
    e->entryClass.close = openFileParkClose;
    e->stream = s;
    s->streamClass = &e->entryClass;
}

// Hashes the name alone, so the same file with another access string shares a bucket and
// openFileMatch tells them apart. "ab" gives 97 * 31 + 98 = 3105.
std::uint32_t openFileHash(CacheWord key)
{
    std::uint32_t h = 0;
    for (const char* p = entryOf(key)->name; *p; ++p)
        h = h * 31 + std::uint8_t(*p);
    return h;
}

int openFileMatch(CacheWord key, CacheWord entryKey)
{
    // Identity must match whatever the entry's state, because openFileCacheGet removes an entry by
    // its own address when its stream is already null.
    if (key == entryKey)
        return 1;
    const Probe* probe = entryOf(key);
    const OpenFileEntry* e = entryOf(entryKey);
    // Only parked entries match, so a file that is still in use is opened a second time instead of
    // being shared.
    return parked(e) && e->openProc == probe->openProc && std::strcmp(e->name, probe->name) == 0 &&
           std::strcmp(e->access, probe->access) == 0;
}

bool keepable(const StreamRecord* s)
{
    return (s->flags & kStreamReadable) && !(s->flags & (kStreamWritable | kStreamUpdate)) &&
           (s->flags & kStreamPositionable);
}

int openFileCreate(CacheWord* key, CacheWord* value, std::uint32_t* cost, void**)
{
    Probe* probe = entryOf(*key);
    StreamRecord* s = probe->openProc(probe->name, probe->access);
    // Stored before any return of 0, since the caller reads probe.stream to tell a failed open
    // from a file opened but not kept.
    probe->stream = s;
    if (!s || !keepable(s))
        return 0;
    auto* e = static_cast<OpenFileEntry*>(memCalloc(1, sizeof(OpenFileEntry)));
    std::size_t nameLength = std::strlen(probe->name);
    // One block holds both texts and their two NULs: "a.pfb" with "r" takes 5 + 1 + 2 = 8 bytes
    // and access starts at offset 6. Freeing name therefore frees access too.
    char* texts = e ? static_cast<char*>(memAlloc(std::uint32_t(nameLength + std::strlen(probe->access) + 2)))
                    : nullptr;
    if (!texts) {
        if (e)
            memFree(e);
        return 0; // the stream goes back uncached
    }
    std::strcpy(texts, probe->name);
    std::strcpy(texts + nameLength + 1, probe->access);
    e->name = texts;
    e->access = texts + nameLength + 1;
    e->openProc = probe->openProc;
    entryAdopt(e, s);
    *key = *value = reinterpret_cast<CacheWord>(e);
    *cost = 1;
    return 1;
}

void openFileRelease(CacheWord value, int freeRecord)
{
    OpenFileEntry* e = entryOf(value);
    if (StreamRecord* s = e->stream) {
        bool wasParked = parked(e);
        // The stream must leave entryClass before the entry's memory goes. A parked stream is then
        // closed for real; one in use lives on and its user's close reaches the original class.
        s->streamClass = e->savedClass;
        if (wasParked)
            s->streamClass->close(s);
    }
    e->stream = nullptr;
    if (e->name)
        memFree(e->name);
    e->name = e->access = nullptr;
    if (freeRecord)
        memFree(e);
}

// argument 0: every entry; otherwise the parked ones.
int openFileWalkTest(CacheWord argument, CacheWord, CacheWord, CacheWord value)
{
    return argument == 0 || parked(entryOf(value));
}

int openFileInUse(CacheWord value) { return inUse(entryOf(value)); }

const KeyedCacheClass openFilesClass = {
    openFileHash, openFileMatch, openFileCreate, openFileRelease, openFileWalkTest, openFileInUse,
};

} // namespace

void openFilesCreate()
{
    table = keyedCacheByName(kOpenFilesName);
    if (table)
        return;
    table = keyedCacheCreate(kOpenFilesName, &openFilesClass, kOpenFilesBudget, kOpenFilesBuckets);
    if (table)
        memNotifyAdd(openFilesReclaim, nullptr);
}

void openFilesCloseAll()
{
    // The name lookup guards against a stale pointer: a table no longer registered under its name
    // is not touched.
    if (table && keyedCacheByName(kOpenFilesName) == table)
        keyedCachePurge(table, 0, 0);
}

void openFilesReclaim(int kind, void*)
{
    if ((kind != 3 && kind != 4) || !table || keyedCacheByName(kOpenFilesName) != table)
        return;
    if (pagesAllowed(table, 1))
        keyedCachePurge(table, 1, 0);
}

bool openFilesCloseParked()
{
    std::uint32_t before = openFilesHeld();
    // Zero also covers a missing or stale table, so the purge below is reached only with a live
    // one.
    if (before == 0)
        return false;
    keyedCachePurge(table, 1, 0);
    return openFilesHeld() < before;
}

std::uint32_t openFilesHeld()
{
    if (!table || keyedCacheByName(kOpenFilesName) != table)
        return 0;
    std::uint32_t limit = 0, total = 0;
    keyedCacheUsage(table, &limit, &total);
    return total;
}

StreamRecord* openFileCacheGet(const char* name, const char* access, OpenFileProc openProc)
{
    if (!table || keyedCacheByName(kOpenFilesName) != table)
        return openProc(name, access);
    Probe probe{};
    probe.name = const_cast<char*>(name);
    probe.access = const_cast<char*>(access);
    probe.openProc = openProc;
    CacheWord value = 0;
    if (!keyedCacheLookup(table, reinterpret_cast<CacheWord>(&probe), &value))
        return probe.stream; // not opened, or opened but not kept
    OpenFileEntry* e = entryOf(value);
    // A hit is always parked, because openFileMatch accepts nothing else, so a stream that is not
    // parked was made by this very lookup and already stands at its start.
    if (!parked(e))
        return e->stream; // just opened and kept
    StreamRecord* s = e->stream;
    streamClearErr(s);
    // Back to the entry's copy before the rewind: the closed class is not the one to position
    // with, and the next close must park again.
    s->streamClass = &e->entryClass;
    if (s->streamClass->setPosition(s, 0, 0) >= 0)
        return s;
    // Not rewound: close it for good and open the file again.
    s->streamClass = e->savedClass;
    s->streamClass->close(s);
    e->stream = nullptr;
    StreamRecord* again = openProc(e->name, e->access);
    if (!again) {
        // The entry's stream is null here, so the release only frees the texts and the record.
        keyedCacheRemove(table, value);
        return nullptr;
    }
    entryAdopt(e, again);
    return again;
}
