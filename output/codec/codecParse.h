// Reading the page codec's stream: the line parser, which dispatches every
// code of a line to a table of 16 handlers, and the expander's pixel
// handlers, which rebuild the raster lines.
#pragma once

#include <cstdint>
#include <vector>

#include "output/codec/nibble.h"

enum CodecSlot {
    kSlotStart,
    kSlotEnd,
    kSlotScanStart,
    kSlotScanEnd,
    kSlotCSet,
    kSlotDiff,
    kSlotDiffLeft,
    kSlotDiffR,
    kSlotRL,
    kSlotSetX,
    kSlotSetXRel,
    kSlotEOS,
    kSlotEOP,
    kSlotNOP,
    kSlotCOP,
    kSlotReserved,
    kSlotCount
};

// A handler gets the code and its argument and returns 1.
using CodecHandler = int (*)(void* ctx, std::uint32_t code, std::uint32_t arg);
struct CodecProcs {
    CodecHandler slot[kSlotCount];
};

constexpr std::uint32_t kMaxPageWidth = 7000;
constexpr std::uint32_t kMaxPageHeight = 10800;

// Colour models of the stream: 1 colour (32-bit pixels), 2 black-only
// (8-bit pixels).
constexpr int kColourModelColour = 1;
constexpr int kColourModelMono = 2;

struct CodecParser {
    NibReader* reader = nullptr;
    const CodecProcs* procs = nullptr;
    void* ctx = nullptr;
    int colourModel = kColourModelColour;
    std::uint64_t lineStart = 0; // the line's first nibble
};

// Reads one line: 1, or 0 when the data ran out.
int exp_ParseScan(CodecParser& p);

// The expander's line: the pixels of the line being rebuilt, which hold
// the line above until they are overwritten.  Pixels are 32-bit words
// (CMYK from the high byte down) or, on a black-only page, bytes held in
// the low 8 bits.
struct ExpLine {
    std::vector<std::uint32_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t x = 0;
    std::uint32_t colour = 0;
    bool copy = false;
    bool overflow = false;
    bool mono = false;

    void reset(std::uint32_t w, bool isMono)
    {
        width = w;
        mono = isMono;
        pixels.assign(w, 0);
    }
};

// The pixel handlers (exp_PAProcs and exp_PAMonoProcs behave alike on
// 32-bit pixels held in an ExpLine): ctx is the ExpLine.
extern const CodecProcs exp_PAProcs;
extern const CodecProcs exp_PAMonoProcs;

// Expands a whole compressed page of the given size.  Lines are written to
// out one after the other (width × 4 bytes per line for colour, big-endian
// CMYK, width bytes for black-only).  Answers the lines rebuilt; fewer
// than height when the stream ran out.
std::uint32_t expandPage(const std::uint8_t* data, std::uint64_t bytes, std::uint32_t width, std::uint32_t height,
                         int colourModel, std::uint8_t* out);

// Writes one line of pixels as raster bytes.
void expStoreLine(const ExpLine& line, std::uint8_t* out);
