/*
 * Decodes the nibble stream back into raster lines. exp_ParseScan reads code after code and calls
 * the matching handler in the parser's table; the pa handlers work on an ExpLine, whose pixels
 * from x on still show the previous line, so copying only moves x and the DiffLeft and DiffR codes
 * can pick up colours there. The same ExpLine must therefore last from line to line, and paStart
 * clears it before the first. expandPage sets up reader, line and table, then parses and stores
 * line by line.
 */
#include "output/codec/codecParse.h"

#include <algorithm>
#include <cstdio>

namespace {

// An empty slot counts as handled. exp_ParseScan ignores the result, so a handler cannot stop a
// line.
int call(CodecParser& p, CodecSlot s, std::uint32_t code, std::uint32_t arg)
{
    CodecHandler h = p.procs->slot[s];
    return h ? h(p.ctx, code, arg) : 1;
}

} // namespace

int exp_ParseScan(CodecParser& p)
{
    NibReader& r = *p.reader;
    std::uint32_t n = 0;
    // Lines start on a byte boundary; at an odd position the filler nibble that nibAlignByte wrote
    // after EOS is still unread.
    if (r.nibbles() % 2 != 0 && !nibGet(r, n))
        return 0;
    p.lineStart = r.nibbles();
    call(p, kSlotScanStart, 0, 0);
    const int colourNibbles = p.colourModel == kColourModelMono ? 2 : 8;
    for (;;) {
        std::uint32_t c, v;
        if (!nibGet(r, c))
            return 0;
        switch (c) {
        case 0x0: case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case 0x7:
            // Run lengths say nothing about what they repeat: the handler extends the current
            // colour or the copy, whichever the code before has set.
            call(p, kSlotRL, c, c + 1);
            break;
        case 0x8:
            if (!nibGetBits(r, 2, v))
                return 0;
            call(p, kSlotSetXRel, c, v);
            break;
        case 0x9:
            break;
        case 0xA:
            if (!nibGetBits(r, 1, v))
                return 0;
            call(p, kSlotRL, c, v + 9);
            break;
        case 0xB:
            call(p, kSlotDiff, c, 1);
            break;
        case 0xC:
            if (!nibGetBits(r, 1, v))
                return 0;
            // CF needs no case of its own: it gives 17 pixels here, and the run length behind it
            // is read as the next code and extends the same colour.
            call(p, kSlotDiffLeft, c, v + 2);
            break;
        case 0xD:
            if (!nibGetBits(r, 1, v))
                return 0;
            call(p, kSlotDiffR, c, v + 2);
            break;
        case 0xE:
            if (!nibGetBits(r, colourNibbles, v))
                return 0;
            call(p, kSlotCSet, c, v);
            break;
        default: { // 0xF
            std::uint32_t d;
            if (!nibGet(r, d))
                return 0;
            std::uint32_t code = 0xF0 | d;
            if (d <= 7) {
                if (!nibGetBits(r, 3, v))
                    return 0;
                // The second nibble supplies the top three of 15 bits: F2 345 gives 0x2345.
                call(p, kSlotSetX, code, ((d & 7) << 12 | v) & 0x7FFF);
            } else if (d == 8) {
                call(p, kSlotEOS, code, 0);
                call(p, kSlotScanEnd, code, 0);
                return 1;
            } else if (d == 9) {
                // EOP does not end the line; reading goes on until EOS, a reserved code or the end
                // of the data.
                call(p, kSlotEOP, code, 0);
            } else if (d == 0xA) {
                if (!nibGetBits(r, 2, v))
                    return 0;
                call(p, kSlotRL, code, v + 9);
            } else if (d == 0xB) {
                if (!nibGetBits(r, 4, v))
                    return 0;
                call(p, kSlotRL, code, v + 9);
            } else if (d == 0xF) {
                call(p, kSlotNOP, code, 0);
            } else {
                // FC, FD and FE end the line as EOS does, but without a call to the EOS slot. The
                // line still counts as read.
                call(p, kSlotReserved, code, 0);
                call(p, kSlotScanEnd, code, 0);
                return 1;
            }
        }
        }
    }
}

// ---- The pixel handlers ----------------------------------------------------

namespace {

ExpLine& L(void* ctx) { return *static_cast<ExpLine*>(ctx); }

std::uint32_t pixelOf(const ExpLine& l, std::uint32_t v) { return l.mono ? (v & 0xFF) : v; }

// n more pixels: the current colour, or the line above in copy mode.
void runOn(ExpLine& l, std::uint32_t n)
{
    // The min keeps the subtraction from wrapping should x lie beyond the width.
    std::uint32_t room = l.width - std::min(l.x, l.width);
    if (n > room) {
        l.overflow = true;
        n = room;
    }
    // In copy mode the pixels already hold the line above, so moving x is enough.
    if (!l.copy)
        std::fill(l.pixels.begin() + l.x, l.pixels.begin() + l.x + n, l.colour);
    l.x += n;
}

int paStart(void* ctx, std::uint32_t, std::uint32_t)
{
    // The encoder's startPage assumes the same colour 0 above the first line.
    std::fill(L(ctx).pixels.begin(), L(ctx).pixels.end(), 0);
    return 1;
}

int paScanStart(void* ctx, std::uint32_t, std::uint32_t)
{
    ExpLine& l = L(ctx);
    l.x = 0;
    l.colour = 0;
    l.copy = false;
    l.overflow = false;
    return 1;
}

int paScanEnd(void* ctx, std::uint32_t, std::uint32_t)
{
    ExpLine& l = L(ctx);
    // Without this the tail of a line that ended early would keep the pixels of the line above.
    if (l.x < l.width)
        std::fill(l.pixels.begin() + l.x, l.pixels.end(), 0);
    l.x = l.width;
    return 1;
}

// Sets one pixel itself, so CSet followed by RL(4) makes 5 pixels.
int paCSet(void* ctx, std::uint32_t, std::uint32_t v)
{
    ExpLine& l = L(ctx);
    l.colour = pixelOf(l, v);
    l.copy = false;
    if (l.x < l.width)
        l.pixels[l.x++] = l.colour;
    else
        l.overflow = true;
    return 1;
}

int paRL(void* ctx, std::uint32_t, std::uint32_t n)
{
    runOn(L(ctx), n);
    return 1;
}

int paDiff(void* ctx, std::uint32_t, std::uint32_t)
{
    ExpLine& l = L(ctx);
    // Copy mode outlasts this one pixel, so the run lengths that follow extend the copy until a
    // CSet, DiffLeft or DiffR, or the next line, ends it.
    l.copy = true;
    runOn(l, 1);
    return 1;
}

int paDiffLeft(void* ctx, std::uint32_t, std::uint32_t n)
{
    ExpLine& l = L(ctx);
    l.copy = false;
    if (l.x >= l.width) {
        l.overflow = true;
        return 1;
    }
    // The pixel at x already has the wanted colour and is only stepped over, which leaves n - 1 to
    // fill.
    l.colour = l.pixels[l.x];
    ++l.x;
    runOn(l, n - 1);
    return 1;
}

int paDiffR(void* ctx, std::uint32_t, std::uint32_t n)
{
    ExpLine& l = L(ctx);
    l.copy = false;
    if (l.x >= l.width || n > l.width - l.x) {
        l.overflow = true;
        l.x = l.width;
        return 1;
    }
    // Has to be read before runOn overwrites it. With x = 20 and n = 7 the colour comes from pixel
    // 26 of the line above.
    l.colour = l.pixels[l.x + n - 1];
    runOn(l, n);
    return 1;
}

int paSetX(void*, std::uint32_t, std::uint32_t)
{
    std::printf("exp_PA: SetX unsupported for SDSO\n");
    return 1;
}

int paReserved(void*, std::uint32_t code, std::uint32_t)
{
    std::printf("exp_PA: Unsupported opcode: %x\n", unsigned(code));
    return 1;
}

int paNothing(void*, std::uint32_t, std::uint32_t) { return 1; }

} // namespace

// The entries stand in the order of CodecSlot, so a change to that enum has to be matched here.
const CodecProcs exp_PAProcs = {{paStart, paNothing, paScanStart, paScanEnd, paCSet, paDiff, paDiffLeft, paDiffR, paRL,
                                 paSetX, paSetX, paNothing, paNothing, paNothing, paNothing, paReserved}};
// One set of handlers serves both models, because pixelOf cuts colours to 8 bits when the line is
// mono.
const CodecProcs exp_PAMonoProcs = exp_PAProcs;

void expStoreLine(const ExpLine& line, std::uint8_t* out)
{
    if (line.mono) {
        for (std::uint32_t i = 0; i < line.width; ++i)
            out[i] = std::uint8_t(line.pixels[i]);
    } else {
        for (std::uint32_t i = 0; i < line.width; ++i)
            storeWordBE(out + std::size_t(i) * 4, line.pixels[i]);
    }
}

std::uint32_t expandPage(const std::uint8_t* data, std::uint64_t bytes, std::uint32_t width, std::uint32_t height,
                         int colourModel, std::uint8_t* out)
{
    NibReader r;
    // Only whole 32-bit words are read; one to three bytes left over at the end are ignored.
    std::uint64_t words = bytes / 4;
    nibReaderOnMemory(r, data, std::uint32_t(std::min<std::uint64_t>(words, 0xFFFFFFFFu)), 0, words);
    bool mono = colourModel == kColourModelMono;
    ExpLine line;
    line.reset(width, mono);
    CodecParser p;
    p.reader = &r;
    p.procs = mono ? &exp_PAMonoProcs : &exp_PAProcs;
    p.ctx = &line;
    p.colourModel = colourModel;
    // Called without the null test in call, so both tables must fill the Start and End slots.
    p.procs->slot[kSlotStart](&line, 0, 0);
    std::size_t stride = mono ? width : std::size_t(width) * 4;
    std::uint32_t y = 0;
    for (; y < height; ++y) {
        // A line cut off by the end of the data is neither stored nor counted. With a null out the
        // lines are still decoded and counted.
        if (!exp_ParseScan(p))
            break;
        if (out)
            expStoreLine(line, out + stride * y);
    }
    p.procs->slot[kSlotEnd](&line, 0, 0);
    return y;
}
