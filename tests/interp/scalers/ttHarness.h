// Runs the TrueType core over a font held in memory, as its front will:
// the client fetches from the font's bytes (checking each request) and
// counts the blocks it has handed out and not had back.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interp/scalers/ttCore.h"

struct TtHarness {
    std::vector<std::uint8_t> font;
    int outstanding = 0;
    int gdirFetches = 0;
    // Areas larger than this are not allocated: the open answers kTtNoRequest.
    std::uint32_t areaLimit = 0xFFFFFFFFu;
    // Glyph bytes the client answers for fonts whose glyphs live outside the sfnt.
    std::vector<std::vector<std::uint8_t>> outsideGlyphs;
    std::vector<std::uint64_t> area[8];
    TtRequest request;
    TtAnswer answer;

    static const std::uint8_t* fetch(std::uintptr_t client, std::uint32_t offset, std::uint32_t* length, int kind)
    {
        auto* h = reinterpret_cast<TtHarness*>(client);
        if (kind == kTtGdir) {
            ++h->gdirFetches;
            if (offset >= h->outsideGlyphs.size()) return nullptr;
            *length = std::uint32_t(h->outsideGlyphs[offset].size());
            ++h->outstanding;
            return h->outsideGlyphs[offset].data();
        }
        if (std::uint64_t(offset) + *length > h->font.size()) return nullptr;
        ++h->outstanding;
        return h->font.data() + offset;
    }
    static void release(std::uintptr_t client, const std::uint8_t*)
    {
        --reinterpret_cast<TtHarness*>(client)->outstanding;
    }

    void allocate(int i, std::uint32_t bytes)
    {
        area[i].assign((bytes + 7) / 8 + 1, 0);
        request.areas[i] = area[i].data();
    }

    // Sets up the shared areas and opens the font; answers the open's code.
    std::uint32_t open(std::vector<std::uint8_t> bytes)
    {
        font = std::move(bytes);
        ttWorkAreaSizes(&request, &answer);
        for (int i = 0; i < 3; ++i) allocate(i, answer.sizes[i]);
        request.directory = font.data();
        request.directoryLength = std::uint32_t(font.size());
        request.fetch = fetch;
        request.release = release;
        request.client = reinterpret_cast<std::uintptr_t>(this);
        if (std::uint32_t r = ttCoreInit(&request, &answer)) return r;
        std::uint32_t r = ttFontOpen(&request, &answer);
        if (r == 0 && (answer.sizes[3] > areaLimit || answer.sizes[4] > areaLimit)) return kTtNoRequest;
        if (r == 0) {
            allocate(3, answer.sizes[3]);
            allocate(4, answer.sizes[4]);
        }
        return r;
    }

    // A plain scale of `pixelsPerEm` (16.16) pixels per em.
    std::uint32_t scale(Fixed pixelsPerEm)
    {
        const std::int32_t m[9] = {pixelsPerEm, 0, 0, 0, pixelsPerEm, 0, 0, 0, 0x40000000};
        return transform(m);
    }

    std::uint32_t transform(const std::int32_t* m)
    {
        request.transform.matrix = m;
        request.transform.pointSize = 12 << 16;
        std::uint32_t r = ttTransformSet(&request, &answer);
        request.transform.matrix = nullptr;
        return r;
    }

    std::uint32_t outline(std::uint16_t glyph, bool hinted = false)
    {
        request.select.charCode = 0xFFFF;
        request.select.glyphIndex = glyph;
        if (std::uint32_t r = ttGlyphSelect(&request, &answer)) return r;
        return hinted ? ttGlyphOutlineHinted(&request, &answer) : ttGlyphOutlineUnhinted(&request, &answer);
    }

    int points() const { return answer.contours ? answer.ends[answer.contours - 1] + 1 : 0; }
};

inline std::vector<std::uint8_t> ttReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}
