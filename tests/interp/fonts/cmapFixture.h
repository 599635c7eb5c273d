// CMaps compiled by the booted interpreter's CIDInit procedure set, and
// their compiled code maps read back: entries per table, and codes decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/objects/arrayOps.h"
#include "interp/fonts/cmapCodeMap.h"
#include "interp/fonts/cmapCompile.h"

namespace cmapfixture {

// One 12-byte record of a table, unpacked into plain integers so that a test can compare and print
// whole entries.
struct Entry {
    std::uint32_t high, value;
    std::uint32_t count, font, bytes, destination, kind;
    bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    // Switching back to decimal after the first two fields also keeps later output on the same
    // stream from turning hexadecimal.
    return os << std::hex << "{" << e.high << " -> " << e.value << std::dec << " count " << e.count << " font "
              << e.font << " bytes " << e.bytes << " dest " << e.destination << " kind " << e.kind << "}";
}

inline std::uint32_t word(const std::uint8_t* p)
{
    // Big-endian; each byte is widened before its shift, since a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline const std::uint8_t* stringAt(const PSObject& map, std::uint32_t i, std::uint32_t* length)
{
    PSObject s;
    arrayGetNoAccessCheck(map, i, &s);
    *length = objectLength(s);
    // Points into the arena rather than at a copy, so the result is good only while the map's
    // string stays there.
    return arenaAt<const std::uint8_t>(s.value);
}

// The header words of a compiled map.
inline std::vector<std::uint32_t> header(const PSObject& map)
{
    std::uint32_t length;
    const std::uint8_t* h = stringAt(map, 0, &length);
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < 8; ++i)
        words.push_back(word(h + 4 * i));
    return words;
}

// A table's entries, end markers left out; entries per string in strings.
inline std::vector<Entry> entries(const PSObject& map, int table, std::vector<std::uint32_t>* strings = nullptr)
{
    std::vector<std::uint32_t> h = header(map);
    std::vector<Entry> out;
    // Words 2 + 2 * table and 3 + 2 * table give the table's first string and its number of
    // strings; with eight header words, table must be 0 to 2.
    for (std::uint32_t s = 0; s < h[3 + 2 * table]; ++s) {
        std::uint32_t length;
        const std::uint8_t* p = stringAt(map, h[2 + 2 * table] + s, &length);
        std::uint32_t n = word(p + 4);
        if (strings)
            strings->push_back(n - 1);
        // The count in the string includes the end marker: a count of 5 yields four entries, at
        // offsets 8, 20, 32 and 44.
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            const std::uint8_t* e = p + 8 + 12 * i;
            // Byte 10 packs three fields: 0x35 gives bytes 1, destination 5 and kind 1.
            out.push_back(Entry{word(e), word(e + 4), e[8], e[9], std::uint32_t(e[10] >> 5),
                                std::uint32_t((e[10] >> 2) & 7), std::uint32_t(e[10] & 3)});
        }
    }
    return out;
}

struct Decoded {
    std::uint32_t code, bytes, font, value, kind;
    bool operator==(const Decoded&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Decoded& d)
{
    return os << std::hex << "{code " << d.code << std::dec << " bytes " << d.bytes << " font " << d.font
              << " value " << d.value << " kind " << d.kind << "}";
}

inline Decoded decode(const PSObject& map, const std::vector<std::uint8_t>& bytes, bool notdefOnly = false)
{
    CodeMapResult r{};
    // The first byte goes separately from the rest, so bytes must not be empty; a one-byte code
    // passes a remaining length of 0.
    int answer = cmapCodeDecode(map, bytes[0], bytes.data() + 1, std::uint32_t(bytes.size() - 1), notdefOnly, &r);
    EXPECT_EQ(answer, 0);
    return Decoded{r.code, r.bytes, r.font, r.value, r.kind};
}

// A CMap text around the ranges given, defined as the CMap resource name.
inline std::string cmapText(const std::string& name, const std::string& body)
{
    // The body runs with the CMap's dictionary current; the last two ends close that dictionary
    // and then the procedure set.
    return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /" + name +
           " def /CIDSystemInfo 3 dict dup begin /Registry (T) def /Ordering (T) def /Supplement 0 def end def " +
           body + " endcmap CMapName currentdict /CMap defineresource pop end end";
}

} // namespace cmapfixture
