// FontFileRecords and font data references.
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontFileScanner.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/keyedCache.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/vm.h"
#include "interp/params/param.h"
#include "interp/streams/cryptStream.h"
#include "interp/streams/fileObject.h"
#include "interp/streams/openFiles.h"
#include "interp/streams/resourceDevice.h"

namespace {

// Serial -> checksum of every record made.
std::unordered_map<std::uint32_t, std::uint32_t> made;
// Goes up with each record and is not set back by fontFileRecordsReset, so a record from before a
// reset does not share its serial with a new one unless the 32 bits wrap.
std::uint32_t nextSerial = 1;

// Record fields are big-endian whatever the host, and are read bytewise because they need not be
// aligned.
std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// The 32-bit FNV-1a hash; the product wraps modulo 2^32 by design. It detects a record whose bytes
// were changed after it was made.
std::uint32_t checksum(const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// Null for an empty string, so callers test the pointer or the length before reading.
const std::uint8_t* bytesOf(const PSObject& s)
{
    return objectLength(s) ? static_cast<const std::uint8_t*>(arenaPtr(s.value)) : nullptr;
}

// The record's layout holds together: the entries and the name inside the
// string, the name terminated and confined.
bool layoutValid(const std::uint8_t* p, std::uint32_t size)
{
    if (size < kFontFileRecordHead)
        return false;
    std::uint64_t n = get16(p + 6);
    std::uint64_t nameAt = get16(p + 4);
    // The name must begin exactly where the entry table ends, so a count that disagrees with the
    // offset is refused along with a name outside the string.
    if (nameAt != kFontFileRecordHead + kFontFileEntryBytes * n || nameAt >= size)
        return false;
    // The terminator is looked for within the string first; only then can the name be read as a C
    // string without running past the end.
    const void* end = std::memchr(p + nameAt, 0, size - std::size_t(nameAt));
    if (!end)
        return false;
    std::string name(reinterpret_cast<const char*>(p + nameAt));
    return !name.empty() && fontFileNameConfined(name);
}

// ---- The outline cache -------------------------------------------------------------------

constexpr std::int32_t kOutlineCacheMax = 65536;
constexpr std::uint32_t kOutlineCacheBuckets = 127;
constexpr std::uint32_t kReadPiece = 128;

// A request, and the key of an entry: {record, serial, index, length}; an
// entry answers a request of no more bytes than it holds.
struct OutlineKey {
    std::uint32_t record;
    std::uint32_t serial;
    std::uint32_t index;
    std::uint32_t length;
    const PSObject* recordObject;   // while the entry is made
    const FontFileSegment* segment; // while the entry is made
    std::int32_t error;             // why an entry could not be made
};

struct OutlineEntry {
    // Has to stay the first member: outlineEqual gets the address of this key and casts it back to
    // the entry.
    OutlineKey key;
    // Number of FontDataRefs pointing into the bytes; while it is not 0, outlineBusy reports the
    // entry as busy.
    std::uint32_t uses;
    // Bytes really held. For a glyph program the key's length is 0, and only this field tells the
    // size.
    std::uint32_t length;
    // The bytes follow the struct in the same allocation, so one memFree releases the header, the
    // key and the data.
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

OutlineKey* keyOf(CacheWord w) { return reinterpret_cast<OutlineKey*>(w); }

// Only the index is hashed. Requests of different lengths can match the same entry, so the length
// must not influence the bucket.
std::uint32_t outlineHash(CacheWord key) { return keyOf(key)->index; }

int outlineEqual(CacheWord key, CacheWord entryKey)
{
    const OutlineKey* a = keyOf(key);
    const OutlineKey* b = keyOf(entryKey);
    // The start must be the same, the length may be shorter: 500 bytes kept for index 1000 answer
    // a request for 200 bytes at 1000, but not one for 200 bytes at 1100.
    return a->record == b->record && a->serial == b->serial && a->index == b->index &&
           reinterpret_cast<const OutlineEntry*>(b)->length >= a->length;
}

// Reads n bytes from the stream as the record's data mode stores them:
// binary, hexadecimal, eexec-encrypted binary or hexadecimal (key: the
// running key at the first byte).  False when the data ends first.
bool piecesRead(StreamRecord* s, std::uint8_t mode, std::uint16_t key, std::uint8_t* out, std::uint32_t n)
{
    std::uint32_t done = 0;
    while (done < n) {
        // One call asks for at most 32767 bytes; the loop goes on until n bytes have come or the
        // stream gives nothing more.
        std::int32_t want = std::int32_t(std::min<std::uint32_t>(n - done, 0x7FFF));
        std::int32_t got = (mode == 1 || mode == 3) ? streamReadHex(s, out + done, want, false)
                                                     : s->streamClass->readItems(out + done, 1, want, s);
        if (got <= 0)
            return false;
        done += std::uint32_t(got);
    }
    if (mode >= 2)
        for (std::uint32_t i = 0; i < n; ++i) {
            // The key advances with the encrypted byte, so that byte is saved before it is
            // overwritten. With key 0xD971 the high byte is 0xD9, and an encrypted 0xD9 decodes to
            // 0.
            std::uint8_t c = out[i];
            out[i] = std::uint8_t(c ^ (key >> 8));
            key = cryptKeyNext(key, c);
        }
    return true;
}

// Fills the entry from the record's file; an error code, or 0.
std::int32_t outlineLoad(const std::uint8_t* rec, const FontFileSegment& where, OutlineEntry* e)
{
    std::string name(reinterpret_cast<const char*>(rec + get16(rec + 4)));
    const std::uint8_t mode = rec[10];
    const std::uint32_t n = get16(rec + 6);
    const std::uint8_t* entries = rec + kFontFileRecordHead;
    StreamRecord* s = fontFileOpen(name.c_str());
    if (!s)
        return kErrCodeIoError;
    std::int32_t code = 0;
    // Clears an earlier stream error, then moves. A position above 0x7FFFFFFF does not fit the int
    // argument and counts as a failure.
    auto seek = [&](std::uint32_t position) {
        streamClearErr(s);
        return s->streamClass->setPosition(s, int(position), 0) >= 0 && position <= 0x7FFFFFFF;
    };
    if (e->key.length == 0) {
        // A glyph program.
        if (!seek(get32(entries + 8 * where.entry)) || !piecesRead(s, mode, where.key, e->data(), e->length))
            code = kErrCodeIoError;
    } else {
        // A byte range, across pieces.
        std::uint32_t entry = where.entry, offset = where.offset, done = 0;
        // Each round takes what one piece can give and goes on at the start of the next. With
        // pieces starting at 0 and 1000 and a total of 2500, 300 bytes from index 900 are 100
        // bytes of piece 0 at offset 900, then 200 of piece 1 at offset 0.
        while (!code && done < e->length) {
            std::uint32_t position = get32(entries + 8 * entry);
            std::uint64_t pieceEnd = entry + 1 < n ? get32(entries + 8 * (entry + 1) + 4) : 0;
            std::uint64_t pieceStart = get32(entries + 8 * entry + 4);
            std::uint64_t available = pieceEnd > pieceStart + offset ? pieceEnd - pieceStart - offset : 0;
            std::uint32_t take = std::uint32_t(std::min<std::uint64_t>(available, e->length - done));
            // The last entry holds only the total and has no data of its own. A piece with nothing
            // to give also fails here, so offsets that do not increase cannot keep the loop
            // running.
            bool ok = take > 0 && entry + 1 < n;
            if (ok && mode == 0) {
                ok = seek(position + offset);
            } else if (ok) {
                // Hexadecimal data cannot be entered by a byte offset, so reading starts at the
                // piece and the leading bytes are thrown away: an offset of 300 is skipped as 128,
                // 128 and 44.
                std::uint8_t skip[kReadPiece];
                ok = seek(position);
                for (std::uint32_t left = offset; ok && left;) {
                    std::uint32_t step = std::min(left, kReadPiece);
                    ok = piecesRead(s, mode, 0, skip, step);
                    left -= step;
                }
            }
            if (!ok || !piecesRead(s, mode, 0, e->data() + done, take))
                code = kErrCodeIoError;
            done += take;
            ++entry;
            offset = 0;
        }
    }
    // Reached on success and failure alike, so an opened stream is closed in either case.
    s->streamClass->close(s);
    return code;
}

// Called by the keyed cache when no entry matches. It answers 0 on failure and leaves the reason
// in the requester's key, where fontDataGet picks it up to raise the error.
int outlineCreate(CacheWord* key, CacheWord* value, std::uint32_t* cost, void**)
{
    OutlineKey* k = keyOf(*key);
    const std::uint32_t length = k->length ? k->length : k->segment->length;
    // At least one data byte is allocated, even for an empty glyph program.
    auto* e = static_cast<OutlineEntry*>(memAlloc(sizeof(OutlineEntry) + std::max(length, 1u)));
    if (!e) {
        k->error = kErrCodeLimitCheck;
        return 0;
    }
    e->key = *k;
    // Both pointers refer to objects of the requesting call and would dangle once it returns, so
    // the kept key drops them.
    e->key.recordObject = nullptr;
    e->key.segment = nullptr;
    e->uses = 0;
    e->length = length;
    if (std::int32_t code = outlineLoad(bytesOf(*k->recordObject), *k->segment, e)) {
        memFree(e);
        k->error = code;
        return 0;
    }
    *key = reinterpret_cast<CacheWord>(&e->key);
    *value = reinterpret_cast<CacheWord>(e);
    *cost = length;
    // The cache now holds the key inside the entry instead of the requester's temporary one. The
    // cost counts the data bytes only, not the header.
    return 1;
}

void outlineRelease(CacheWord value, int) { memFree(reinterpret_cast<OutlineEntry*>(value)); }

int outlineBusy(CacheWord value) { return reinterpret_cast<OutlineEntry*>(value)->uses > 0; }

const KeyedCacheClass outlineClass = {outlineHash, outlineEqual, outlineCreate, outlineRelease, nullptr, outlineBusy};

// MaxOutlineCache.
std::uint32_t outlineLimit = kOutlineCacheMax;

// Found by name: a new interpreter memory makes it anew on first use.
KeyedCacheRecord* outlineCache()
{
    KeyedCacheRecord* c = keyedCacheByName("outline");
    if (!c)
        c = keyedCacheCreate("outline", &outlineClass, outlineLimit, kOutlineCacheBuckets);
    if (!c)
        raiseLimitCheck();
    return c;
}

// Gives back one use and frees nothing: the bytes stay cached for the next request until the cache
// drops them.
void outlineEntryRelease(void* entry)
{
    auto* e = static_cast<OutlineEntry*>(entry);
    if (e->uses)
        --e->uses;
}

} // namespace

StreamRecord* fontFileOpen(const char* name)
{
    // An ordinary open that raises nothing: null when the file cannot be had.
    auto openQuietly = [](const char* file, const char* access) -> StreamRecord* {
        StreamRecord* s = nullptr;
        // An error raised by the open is caught here and becomes a null stream, so the flag set
        // around the cache call below is still cleared.
        ErrorFrame frame;
        if (frame.protect([&] { s = fileOpenByName(file, access); }))
            return nullptr;
        return s;
    };
    resourceDeviceFlagSet(1);
    StreamRecord* s = openFileCacheGet(name, "r", openQuietly);
    resourceDeviceFlagSet(0);
    return s;
}

bool fontFileNameConfined(const std::string& full)
{
    // The generic resource device confines its own keys to the resource
    // folders; what follows it must stay there too.
    static const std::string kResourceDevice = "%genericresource%";
    std::string name = full.compare(0, kResourceDevice.size(), kResourceDevice) == 0
                           ? full.substr(kResourceDevice.size())
                           : full;
    // Refuses absolute paths and names that select another device, including a second device
    // prefix after the generic resource one.
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name[0] == '%')
        return false;
    if (name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    // Checks component by component for an exact "..": "a/../b" is refused, "a..b" is accepted.
    // Both slash kinds separate on every platform, and a trailing slash only yields an empty last
    // component.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// Builds the record as one string: serial, name offset, count, type and mode bytes, the entries,
// then the terminated file name. Raises invalidfont for a name that is not confined, a null or
// empty one included, and limitcheck when the record would not fit.
void fontFileRecordMake(std::uint8_t fontType, std::uint8_t dataMode, std::uint8_t flags,
                        const FontFileEntry* entries, std::uint16_t count, const char* fileName, PSObject* out)
{
    std::string name = fileName ? fileName : "";
    if (!fontFileNameConfined(name))
        raiseInvalidFont();
    // Worked out in 64 bits, since the offset is stored in 16 bits and must be checked before it
    // is narrowed.
    std::uint64_t nameAt = kFontFileRecordHead + std::uint64_t(kFontFileEntryBytes) * count;
    std::uint64_t size = nameAt + name.size() + 1;
    if (nameAt > 0xFFFF || size > 65535)
        raiseLimitCheck();
    vmAllocString(std::uint32_t(size), out);
    auto* p = static_cast<std::uint8_t*>(arenaPtr(out->value));
    std::uint32_t serial = nextSerial++;
    put32(p, serial);
    put16(p + 4, std::uint16_t(nameAt));
    put16(p + 6, count);
    p[8] = fontType;
    p[9] = 0;
    p[10] = dataMode;
    p[11] = flags;
    for (std::uint16_t i = 0; i < count; ++i) {
        put32(p + kFontFileRecordHead + 8 * i, entries[i].position);
        put32(p + kFontFileRecordHead + 8 * i + 4, entries[i].second);
    }
    std::memcpy(p + nameAt, name.c_str(), name.size() + 1);
    // Taken last, over the complete record. Any later change to its bytes makes
    // fontFileRecordValid refuse it.
    made[serial] = checksum(p, std::uint32_t(size));
}

// A string counts as a record only if its serial is known, its bytes still match the checksum
// noted then, and its layout holds. The size is checked before the serial is read, so short
// strings are refused without reading past them.
bool fontFileRecordValid(const PSObject& record)
{
    if (objectType(record) != kTypeString)
        return false;
    const std::uint8_t* p = bytesOf(record);
    std::uint32_t size = objectLength(record);
    if (!p || size < kFontFileRecordHead)
        return false;
    auto it = made.find(get32(p));
    if (it == made.end() || it->second != checksum(p, size))
        return false;
    return layoutValid(p, size);
}

// Checks nothing itself: call it only for a record that fontFileRecordValid accepts.
std::string fontFileRecordName(const PSObject& record)
{
    const std::uint8_t* p = bytesOf(record);
    return std::string(reinterpret_cast<const char*>(p + get16(p + 4)));
}

// Turns a request into an entry and an offset. Length 0 asks for the glyph program numbered index;
// any other length asks for a range that starts at byte index of the joined pieces. The record is
// validated first, so the reads below stay inside it.
FontFileSegment fontFileSegmentLocate(const PSObject& record, std::uint32_t index, std::uint32_t length)
{
    if (!fontFileRecordValid(record))
        raiseInvalidFont();
    const std::uint8_t* p = bytesOf(record);
    std::uint32_t n = get16(p + 6);
    const std::uint8_t* entries = p + kFontFileRecordHead;
    FontFileSegment s{};
    if (length == 0) {
        if (index >= n)
            raiseInvalidFont();
        s.entry = index;
        // For a glyph program the second word packs two values: 0x01F4D971 means 500 bytes, with
        // 0xD971 as the running key at the first one.
        s.length = get16(entries + 8 * index + 4);
        s.key = get16(entries + 8 * index + 6);
        s.available = s.length;
        return s;
    }
    // Byte ranges: pieces 0 .. n-2, the last entry holds the total.
    if (n < 2)
        raiseInvalidFont();
    std::uint64_t total = get32(entries + 8 * (n - 1) + 4);
    // Added in 64 bits, so a large index cannot wrap around and pass the test.
    if (std::uint64_t(index) + length > total)
        raiseInvalidFont();
    // Binary search for the last piece that starts at or before index. The middle is rounded up
    // because lo moves to mid itself; rounded down, lo 0 and hi 1 would repeat forever.
    std::uint32_t lo = 0, hi = n - 2;
    while (lo < hi) {
        std::uint32_t mid = (lo + hi + 1) / 2;
        if (get32(entries + 8 * mid + 4) <= index)
            lo = mid;
        else
            hi = mid - 1;
    }
    std::uint64_t start = get32(entries + 8 * lo + 4), next = get32(entries + 8 * (lo + 1) + 4);
    if (start > index || next < start || next <= index)
        raiseInvalidFont(); // offsets out of order
    s.entry = lo;
    s.offset = std::uint32_t(index - start);
    s.length = length;
    // What this piece holds from index on. It may be less than length, and outlineLoad then
    // continues into the following pieces.
    s.available = std::uint32_t(next - index);
    return s;
}

// With data given, the reference borrows it and the bytes must outlive the reference. With null
// data and a nonzero length it allocates a block of its own, whose content is not initialised.
FontDataRef* fontDataRefMake(std::uint32_t length, const std::uint8_t* data)
{
    auto* ref = static_cast<FontDataRef*>(memAlloc(sizeof(FontDataRef)));
    if (!ref)
        raiseLimitCheck();
    ref->length = length;
    ref->owned = false;
    ref->data = data;
    ref->entry = nullptr;
    if (!data && length) {
        void* block = memAlloc(length);
        if (!block) {
            // Freed before raising, since control does not come back here afterwards.
            memFree(ref);
            raiseLimitCheck();
        }
        ref->data = static_cast<const std::uint8_t*>(block);
        ref->owned = true;
    }
    return ref;
}

// Accepts null. An owned block is freed, a cached one only loses a use, so a reference must be
// released exactly once.
void fontDataRelease(FontDataRef* ref)
{
    if (!ref)
        return;
    if (ref->owned)
        memFree(const_cast<std::uint8_t*>(ref->data));
    if (ref->entry)
        outlineEntryRelease(ref->entry);
    memFree(ref);
}

FontDataRef* fontDataGet(const PSObject& record, std::uint32_t index, std::uint32_t length)
{
    FontFileSegment where = fontFileSegmentLocate(record, index, length);
    // Lives on this stack frame and points at the locals; outlineCreate uses those pointers during
    // the lookup and does not keep them.
    OutlineKey key{record.value, get32(bytesOf(record)), index, length, &record, &where, 0};
    KeyedCacheRecord* cache = outlineCache();
    CacheWord value = 0;
    if (!keyedCacheLookup(cache, reinterpret_cast<CacheWord>(&key), &value)) {
        if (key.error)
            raisePSError(key.error);
        raiseLimitCheck();
    }
    auto* e = reinterpret_cast<OutlineEntry*>(value);
    // Counted before the reference is allocated, so that a purge in between finds the entry busy
    // and leaves its bytes alone.
    ++e->uses;
    FontDataRef* ref = nullptr;
    ErrorFrame frame;
    // If the reference cannot be made, the use is taken back before the error goes on; otherwise
    // the entry would stay busy for good.
    if (frame.protect([&] { ref = fontDataRefMake(length ? length : e->length, e->data()); })) {
        --e->uses;
        frame.reraise();
    }
    ref->entry = e;
    return ref;
}

// Clamps to 0 through 65536 and remembers the limit, so that a cache created anew later starts
// with it as well.
void outlineCacheLimitSet(std::int32_t limit)
{
    outlineLimit = std::uint32_t(std::clamp<std::int32_t>(limit, 0, kOutlineCacheMax));
    keyedCacheSetLimit(outlineCache(), outlineLimit);
}

namespace {

// MaxOutlineCache (variable 0) and CurOutlineCache (1, read only).
void outlineParam(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    auto* v = static_cast<ParamValue*>(value);
    if (spec->variable == 0) {
        if (mode == kParamWrite)
            outlineCacheLimitSet(v->integer);
        // After a write this returns the limit the cache reports, so the caller sees the clamped
        // value: 100000 is cut to 65536.
        v->integer = std::int32_t(outlineCacheLimit());
    } else if (mode == kParamRead) {
        v->integer = std::int32_t(outlineCacheBytes());
    }
}

const ParamSpec OutlineParams[] = {
    {"MaxOutlineCache", kParamInteger, kOutlineCacheMax, outlineParam, 0},
    {"CurOutlineCache", kParamInteger, 0, outlineParam, 1},
    {nullptr, 0, 0, nullptr, 0},
};

// Memory is short: every piece no reference holds goes from the outline
// cache (the kept-open font files give back their idle entries through
// their own notice).
void fontFilesMemNotify(int kind, void*)
{
    if (kind != kPageReqRelease && kind != kPageReqReleaseHard)
        return;
    // Looked up by name and not through outlineCache(), which would create the cache, and so ask
    // for memory just when it is short.
    KeyedCacheRecord* cache = keyedCacheByName("outline");
    if (cache && pagesAllowed(cache, 1))
        keyedCachePurge(cache, 0, 0);
}

} // namespace

void fontDataStart(int stage)
{
    if (stage != 0)
        return;
    // Set back before registration, since the parameter's handler may already create the cache
    // with it.
    outlineLimit = kOutlineCacheMax;
    paramRegister("system", 0, OutlineParams, nullptr);
    memNotifyAdd(fontFilesMemNotify, nullptr);
    fontFileScannerStart(stage);
}

std::uint32_t outlineCacheLimit()
{
    std::uint32_t limit = 0, total = 0;
    // Asks the cache itself, creating it if there is none yet.
    keyedCacheUsage(outlineCache(), &limit, &total);
    return limit;
}

std::uint32_t outlineCacheBytes()
{
    std::uint32_t limit = 0, total = 0;
    keyedCacheUsage(outlineCache(), &limit, &total);
    return total;
}

// Forgets every record made so far: their serials are no longer found, so strings that survive are
// refused as invalid.
void fontFileRecordsReset()
{
    made.clear();
}
