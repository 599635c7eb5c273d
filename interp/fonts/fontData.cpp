// FontFileRecords and font data references.
#include "interp/fonts/fontData.h"

#include <cstring>
#include <unordered_map>

#include "interp/core/arena.h"
#include "interp/core/error.h"
#include "interp/core/heap.h"
#include "interp/core/vm.h"

namespace {

// Serial -> checksum of every record made.
std::unordered_map<std::uint32_t, std::uint32_t> made;
std::uint32_t nextSerial = 1;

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

std::uint32_t checksum(const std::uint8_t* p, std::uint32_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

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
    if (nameAt != kFontFileRecordHead + kFontFileEntryBytes * n || nameAt >= size)
        return false;
    const void* end = std::memchr(p + nameAt, 0, size - std::size_t(nameAt));
    if (!end)
        return false;
    std::string name(reinterpret_cast<const char*>(p + nameAt));
    return !name.empty() && fontFileNameConfined(name);
}

} // namespace

bool fontFileNameConfined(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name[0] == '%')
        return false;
    if (name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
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

void fontFileRecordMake(std::uint8_t fontType, std::uint8_t dataMode, std::uint8_t flags,
                        const FontFileEntry* entries, std::uint16_t count, const char* fileName, PSObject* out)
{
    std::string name = fileName ? fileName : "";
    if (!fontFileNameConfined(name))
        raiseInvalidFont();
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
    made[serial] = checksum(p, std::uint32_t(size));
}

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

std::string fontFileRecordName(const PSObject& record)
{
    const std::uint8_t* p = bytesOf(record);
    return std::string(reinterpret_cast<const char*>(p + get16(p + 4)));
}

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
        s.length = get16(entries + 8 * index + 4);
        s.key = get16(entries + 8 * index + 6);
        s.available = s.length;
        return s;
    }
    // Byte ranges: pieces 0 .. n-2, the last entry holds the total.
    if (n < 2)
        raiseInvalidFont();
    std::uint64_t total = get32(entries + 8 * (n - 1) + 4);
    if (std::uint64_t(index) + length > total)
        raiseInvalidFont();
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
    s.available = std::uint32_t(next - index);
    return s;
}

FontDataRef* fontDataRefMake(std::uint32_t length, const std::uint8_t* data)
{
    auto* ref = static_cast<FontDataRef*>(memAlloc(sizeof(FontDataRef)));
    if (!ref)
        raiseLimitCheck();
    ref->length = length;
    ref->owned = false;
    ref->data = data;
    if (!data && length) {
        void* block = memAlloc(length);
        if (!block) {
            memFree(ref);
            raiseLimitCheck();
        }
        ref->data = static_cast<const std::uint8_t*>(block);
        ref->owned = true;
    }
    return ref;
}

void fontDataRelease(FontDataRef* ref)
{
    if (!ref)
        return;
    if (ref->owned)
        memFree(const_cast<std::uint8_t*>(ref->data));
    memFree(ref);
}

void fontFileRecordsReset()
{
    made.clear();
}
