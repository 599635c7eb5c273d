// The VM image writer.
#include "tools/vmimage/vmImageWriter.h"

#include <cstring>

#include "interp/memory/arena.h"
#include "interp/memory/vm.h"
#include "interp/memory/vmImage.h"

namespace {

// Turns the global space into a relocatable image in two steps. vmImageSnapshotTake copies the
// segments out of the live arena, once per build; vmImageWrite then compares two such copies word
// by word, turns each word that moved with its segment into a relocation entry, and puts out
// headers, bytes, relocations and configuration. Numbers put through put32 are big-endian, while
// segment bytes are copied as they lie in memory.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The image pointer of an address of snapshot s, or 0 when it lies in no
// segment.  An address one past a segment's end counts as that segment's
// only when no segment begins there.
std::uint32_t imagePointer(const VMImageSnapshot& s, std::uint32_t address, std::size_t* segment)
{
    // The first pass accepts only addresses inside a segment, the second also an end address. With
    // segments 0x1000-0x2000 and 0x2000-0x3000, 0x2000 is offset 0 of the second, and 0x3000 is
    // offset 0x1000 of it.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < s.segments.size(); ++k) {
            const auto& g = s.segments[k];
            if (address >= g.begin && (address < g.end || (pass == 1 && address == g.end))) {
                *segment = k;
                // The segment index fills the top byte and the offset the lower 24 bits: offset
                // 0x20 of segment 1 gives 0x01000020.
                return std::uint32_t(k << 24) | (address - g.begin);
            }
        }
    }
    return 0;
}

} // namespace

VMImageSnapshot vmImageSnapshotTake()
{
    VMImageSnapshot s;
    VMSpace* space = vm.globalSpace;
    VMSegment* current = vmSegmentAt(space->currentSegment);
    // Allocation advances the space's own pointer, so the segment's top is brought up to date
    // first; the copy below ends at top and would otherwise miss the newest bytes.
    current->top = space->allocPtr;
    for (ArenaOffset o = space->firstSegment; o; o = vmSegmentAt(o)->next) {
        VMSegment* g = vmSegmentAt(o);
        VMImageSnapshot::Segment seg{g->begin, g->end, g->top, g->saveLevel, {}};
        const std::uint8_t* p = arenaAt<std::uint8_t>(g->begin);
        seg.bytes.assign(p, p + (g->top - g->begin));
        s.segments.push_back(std::move(seg));
        if (g == current)
            break;
    }
    s.flags = space->flags;
    s.allocPointer = space->allocPtr;
    s.languageLevel = std::uint8_t(vm.languageLevel);
    s.alignment = std::uint8_t(vm.alignment);
    return s;
}

bool vmImageWrite(const VMImageSnapshot& a, const VMImageSnapshot& b, std::FILE* out, std::string* why)
{
    if (a.segments.size() != b.segments.size() || a.segments.empty() || a.segments.size() > 256) {
        *why = "the two builds have different segments";
        return false;
    }
    std::vector<std::uint8_t> relocations;
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        const auto& sa = a.segments[i];
        const auto& sb = b.segments[i];
        // Equal begins are refused because addresses into an unmoved segment would be the same in
        // both snapshots and go undetected.
        if (sa.bytes.size() != sb.bytes.size() || sa.end - sa.begin != sb.end - sb.begin ||
            sa.begin == sb.begin) {
            *why = "segment " + std::to_string(i) + " differs in size or did not move";
            return false;
        }
        // Offsets, the one past the end included, must fit the 24 bits an image pointer leaves
        // them.
        if (sa.end - sa.begin > 0xffffffu) {
            *why = "segment " + std::to_string(i) + " is too large for the image";
            return false;
        }
        for (std::size_t at = 0; at + 4 <= sa.bytes.size(); at += 4) {
            std::uint32_t wa = word(sa.bytes, at), wb = word(sb.bytes, at);
            if (wa == wb)
                continue;
            std::size_t k = 0;
            std::uint32_t value = imagePointer(a, wa, &k);
            // Both words must have the same offset in the same segment. If it begins at 0x1000 in
            // a and 0x101000 in b, 0x1040 must have become 0x101040.
            bool moved = (value != 0 || wa == a.segments[0].begin) &&
                         wb - b.segments[k].begin == wa - a.segments[k].begin;
            if (!moved || value == 0) {
                *why = "word at offset " + std::to_string(at) + " of segment " + std::to_string(i) +
                       " is no address into global VM and differs between builds";
                return false;
            }
            // An entry is two words: where the address stands, then what it points to, both as
            // image pointers.
            put32(relocations, std::uint32_t(i << 24) | std::uint32_t(at));
            put32(relocations, value);
            ++count;
        }
    }
    std::size_t holder = 0;
    std::uint32_t alloc = imagePointer(a, a.allocPointer, &holder);
    if (holder + 1 != a.segments.size()) {
        *why = "the allocation pointer is not in the last segment";
        return false;
    }

    // The image is assembled in memory, so nothing reaches the output until the checks above have
    // passed.
    std::vector<std::uint8_t> file;
    put32(file, kVMMagic);
    put32(file, a.flags & kSpaceColour);
    put32(file, alloc);
    for (int i = 0; i < 6; ++i)
        put32(file, 0);
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        const auto& s = a.segments[i];
        bool last = i + 1 == a.segments.size();
        std::uint8_t header[kVMImageSegmentHeaderBytes] = {};
        std::vector<std::uint8_t> h;
        put32(h, last ? 0 : 1);
        put32(h, 0);
        put32(h, s.begin);
        put32(h, s.end);
        put32(h, s.top);
        std::memcpy(header, h.data(), h.size());
        header[36] = last ? 0 : std::uint8_t(kSpecialSegmentLevel);
        file.insert(file.end(), header, header + sizeof header);
        file.insert(file.end(), s.bytes.begin(), s.bytes.end());
    }
    put32(file, count);
    file.insert(file.end(), relocations.begin(), relocations.end());
    std::uint8_t config[kVMImageConfigBytes] = {};
    config[3] = a.languageLevel;
    config[4] = vmImageHostOrder();
    config[5] = a.alignment;
    file.insert(file.end(), config, config + sizeof config);
    if (std::fwrite(file.data(), 1, file.size(), out) != file.size()) {
        *why = "the image file could not be written";
        return false;
    }
    return true;
}
