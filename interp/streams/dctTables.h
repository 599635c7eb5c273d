// The constant tables of the DCT filters: the zig-zag order, the scale
// tables of the two transforms, the built-in quantisation tables with the
// per-position limits of their scaling, and the built-in Huffman tables.
#pragma once

#include <cstdint>

// A Huffman table as a JPEG file carries it: 16 counts of the codes of each
// length, then the values in code order.
struct DctHuffSpec {
    std::uint8_t counts[16];
    std::uint8_t values[162];
};

constexpr int kDctBuiltinDcTables = 8;
constexpr int kDctBuiltinAcTables = 10;
constexpr int kDctBuiltinQuantTables = 8;

// Zig-zag position -> natural (row-major) index; positions 64..79 all give
// 64, the spare slot a run past the block's end lands in.
extern const std::uint8_t DctZigzag[80];
// Inverse-transform scale per zig-zag position: round(32768 / (a(u) a(v))),
// a(0) = 1, a(n) = sqrt(2) cos(n pi / 16).
extern const std::int32_t DctIdctScale[64];
// Forward-transform scale per natural index (v, u): round(262144 a(u) a(v)).
extern const std::int32_t DctFdctScale[64];
// Built-in quantisers of index 0..7, in zig-zag order.
const std::uint8_t* dctQuantBuiltin(int index);
// The lowest a scaled quantiser may be limited to, per zig-zag position.
extern const std::uint8_t DctThresholdLuminance[64];
extern const std::uint8_t DctThresholdChrominance[64];
extern const DctHuffSpec DctDcBuiltin[kDctBuiltinDcTables];
extern const DctHuffSpec DctAcBuiltin[kDctBuiltinAcTables];

// The magnitude category of v (0..2047): 0 for 0, else the number of bits.
inline int dctCategory(std::uint32_t v)
{
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}
