// Writing a VM image from the global VM of a running interpreter core.
//
// Which words of global VM hold addresses is found by building the world
// twice, the second time with every address moved: a word that differs
// between the two snapshots by exactly its segment's move is an address
// and gets a relocation entry; a word that differs in any other way means
// the build is not repeatable, and no image is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct VMImageSnapshot {
    struct Segment {
        std::uint32_t begin, end, top;
        std::uint8_t saveLevel;
        std::vector<std::uint8_t> bytes; // begin .. top
    };
    std::vector<Segment> segments;
    std::uint32_t flags = 0;
    std::uint32_t allocPointer = 0;
    std::uint8_t languageLevel = 0;
    std::uint8_t alignment = 0;
};

// The global space as it stands now.
VMImageSnapshot vmImageSnapshotTake();

// Writes the image of snapshot a, with the relocations found against b.
// Every segment but the last (the one allocation continues in) is written
// as image-resident storage.  False with the reason on a failure.
bool vmImageWrite(const VMImageSnapshot& a, const VMImageSnapshot& b, std::FILE* out, std::string* why);
