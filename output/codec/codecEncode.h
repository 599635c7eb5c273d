// The page codec's lossless line encoder: each line as runs of equal
// pixels, each run written in the shortest form against the runs of the
// line above.  The lossy stage writes through the same encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "output/codec/nibble.h"

// One run of a line: its colour, its length and, for the lossy stage, the
// approximate flag (bit 0) and age (bits 1-15).
struct RunEntry {
    std::uint32_t colour = 0;
    std::uint16_t length = 0;
    std::uint16_t flags = 0;
};
constexpr std::uint16_t kRunEndLength = 0x7FFF;

using ColourAdjust = std::uint32_t (*)(std::uint32_t colour, void* ctx);

// The level-0 merging record of the lossy stage.
struct MergeLevel {
    std::int32_t threshold = -1;
    std::uint16_t ageLimit = 0xFFFF;
    std::uint16_t lengthLimit = 0xFFFF;
};
constexpr int kOptionQuantise = 2;
constexpr int kOptionYiq = 4;

struct LineEncoder {
    NibWriter* w = nullptr;
    bool mono = false;
    bool diffAllowed = false;
    ColourAdjust adjust = nullptr; // colour pages only
    void* adjustCtx = nullptr;
    int options = 0;       // kOptionQuantise, kOptionYiq
    long quantised = 0;    // short runs quantised (kOptionQuantise)

    std::vector<RunEntry> cur, above;

    // The line above the first line: colour 0 throughout.
    void startPage();
    // Writes a line losslessly, ending it with EOS on a byte boundary.
    void encodeLine(const std::uint32_t* px, std::uint32_t width);
    // Writes a line at the merging level: short runs of near colours merge
    // and runs inherit near colours from the line above.
    void encodeMergedLine(const std::uint32_t* px, std::uint32_t width, const MergeLevel& level);

    // The writing of single codes.
    void putRL(std::uint32_t n);
    void putCSet(std::uint32_t colour, bool adjusted);
    // n pixels, 2 or more, of the colour above the first: 0xC and n - 2, or
    // 0xCF and RL(n - 17).
    void putDiffLeft(std::uint32_t n);

private:
    std::size_t ci_ = 0;    // cursor: the entry of the line above under the current position
    std::uint32_t rem_ = 0; // pixels of that entry still ahead
    std::uint32_t pending_ = 0;

    void beginLine();
    void endLine();
    void flushDiff();
    void advance(std::uint32_t n);
    void outRun(std::uint32_t a, std::uint32_t n);
    void outMerged(std::uint32_t v, std::uint32_t n, bool approx, const MergeLevel& level);
    bool near(std::uint32_t a, std::uint32_t b, std::int32_t t) const;
    void append(std::uint32_t colour, std::uint32_t n, std::uint16_t flags);
};

// Colour distance: the largest of the four byte differences.
int colourDistance(std::uint32_t a, std::uint32_t b);
