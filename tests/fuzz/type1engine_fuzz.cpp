// The Type 1 engine as the font machinery drives it, with hostile font
// values: the input's first 64 bytes give the digested font values (zone
// and stem counts past their tables, zones, stem widths, BlueScale,
// ExpansionFactor, the Subr number offset, the FontBBox) and the glyph
// matrix; the rest is the glyph's charstring, then its Subrs, each after
// the marker "SUBR", laid out as the font machinery lays them out (one
// block and an offset table, whose entries the input may also disorder).
// An instance is made and the glyph rendered as a bitmap, as an outline
// and measured: every request ends with a code of the scaler interface,
// never reads outside the pieces, and leaves the instance idle.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "interp/scalers/t1Front.h"

namespace {

std::vector<std::uint8_t> grownStore[kScalerWorkBuffers];
std::vector<std::uint8_t> bitmapStore;
ScalerBuffer* buffersOf[kScalerWorkBuffers];

int grow(ScalerBuffer* b, std::uint32_t bytes, int keep, void*)
{
    int i = 0;
    while (i < kScalerWorkBuffers && buffersOf[i] != b)
        ++i;
    if (i == kScalerWorkBuffers || std::uint64_t(b->size) + bytes > (1u << 20))
        return 0;
    std::vector<std::uint8_t> next(b->size + bytes);
    if (keep && b->data)
        std::memcpy(next.data(), b->data, b->size);
    grownStore[i].swap(next);
    b->data = grownStore[i].data();
    b->size = std::uint32_t(grownStore[i].size());
    return 1;
}

int bitmapBuffer(std::uint32_t bytes, GlyphBitmap* bitmap, void*)
{
    if (bytes > (4u << 20))
        return 0;
    bitmapStore.assign(bytes, 0);
    bitmap->buffer = bitmapStore.data();
    bitmap->size = bytes;
    return 1;
}

void* allocate(std::uint32_t bytes, void*) { return bytes > (1u << 20) ? nullptr : std::malloc(bytes); }
void release(void* block, void*) { std::free(block); }

struct Parts {
    std::string glyph;
    std::vector<std::string> subrs;
};
Parts parts;

void* accent(int kind, void* request, void*)
{
    auto* d = static_cast<CharStringDescriptor*>(request);
    if (kind != kFetchCharStringOfCode)
        return nullptr;
    // Components are the glyph itself or a Subr, by code.
    const std::string& s = d->requestedIndex % 2 || parts.subrs.empty()
                               ? parts.glyph
                               : parts.subrs[std::size_t(d->requestedIndex) % parts.subrs.size()];
    d->answerLength = std::uint32_t(s.size());
    return const_cast<char*>(s.data());
}

void moveTo(const ScalerPoint*, void*, void*) {}
void lineTo(const ScalerPoint*, void*, void*) {}
void curveTo(const ScalerPoint*, const ScalerPoint*, const ScalerPoint*, const ScalerPoint*, void*) {}
void closePath(void*) {}
const ScalerPathProcs kPath{nullptr, moveTo, lineTo, curveTo, closePath, nullptr};

bool known(int code)
{
    return code == kScalerOk || (code <= kScalerBadArgument && code >= kScalerTooLarge);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t kHead = 64;
    if (size < kHead)
        return 0;
    const std::uint8_t* h = data;
    Type1EngineData font;
    font.matrix[0] = font.matrix[3] = kFracOne / 1000;
    font.stemSnapHCount = std::uint16_t(h[0] % 20); // past the table of 12 too
    font.stemSnapVCount = std::uint16_t(h[1] % 20);
    font.blueCount = std::uint16_t(h[2] % 16);
    font.familyCount = std::uint16_t(h[3] % 16);
    for (int i = 0; i < kType1StemSnapMax; ++i) {
        font.stemSnapH[i] = Fixed(h[4 + i]) << 14;
        font.stemSnapV[i] = Fixed(h[16 + i]) << 14;
    }
    for (int j = 0; j < kType1ZonesMax; ++j) {
        font.blues[j][0] = Fixed(std::int8_t(h[28 + j])) << 19;
        font.blues[j][1] = font.blues[j][0] - (Fixed(h[40 + j] & 15) << 16);
        font.family[j][0] = font.blues[j][0] + (Fixed(std::int8_t(h[40 + j]) >> 4) << 16);
        font.family[j][1] = font.blues[j][1];
    }
    font.blueBottomMask = std::uint32_t(h[52]) | std::uint32_t(h[53]) << 8;
    font.familyBottomMask = font.blueBottomMask ^ 0x5;
    font.stdHW = Fixed(h[54]) << 16;
    font.stdVW = Fixed(h[55]) << 16;
    font.blueScale = Fixed(h[56]) << 8;
    font.expansionFactor = Fixed(std::int8_t(h[57])) << 10;
    font.privateInts[0] = std::int16_t(std::int8_t(h[58]));
    font.languageGroup = h[59] & 1;
    font.paintType = h[59] & 2 ? 2 : 0;
    font.strokeWidth = Fixed(h[59] >> 2) << 16;
    for (int i = 0; i < 4; ++i)
        font.fontBBox[i] = Fixed(std::int8_t(h[60 + i])) << 20;
    // The matrix: 4 to 300 pixels an em, its shape from the low bits.
    Fixed scale = Fixed((h[0] >> 5 | (h[1] >> 5) << 3) + 4) * kFixedOne / 1000 * 4;
    Fixed m[6] = {scale, 0, 0, -scale, 0, 0};
    switch (h[2] >> 4) {
    case 1: m[0] = m[3] = 0; m[1] = scale; m[2] = scale; break;         // axes exchanged
    case 2: m[1] = scale / 3; m[2] = -scale / 4; break;                 // general
    case 3: m[4] = 0x8001; break;                                       // translation too large
    case 4: m[0] = m[3] = 0x7FFFFFFF; break;                            // entries too large
    default: break;
    }
    // The glyph and its Subrs.
    std::string rest(reinterpret_cast<const char*>(data + kHead), size - kHead);
    parts = Parts{};
    std::size_t at = 0;
    bool first = true;
    while (at <= rest.size()) {
        std::size_t next = rest.find("SUBR", at);
        std::string piece = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (first)
            parts.glyph = piece;
        else
            parts.subrs.push_back(piece);
        first = false;
        if (next == std::string::npos)
            break;
        at = next + 4;
    }
    std::string block;
    std::vector<std::uint32_t> offsets{0};
    for (const std::string& s : parts.subrs) {
        block += s;
        offsets.push_back(std::uint32_t(block.size()));
    }
    // Disordered or overlong offsets from the input, as a hostile table.
    if ((h[3] & 0x80) && offsets.size() > 2) {
        std::swap(offsets[1], offsets[offsets.size() - 1]);
        offsets.back() += std::uint32_t(h[3]);
    }
    font.subrCount = std::uint16_t(parts.subrs.size());

    ScalerInterface engine;
    type1ScalerInterfaceFill(&engine);
    ScalerClientProcs procs{};
    procs.growWorkBuffer = grow;
    procs.getBitmapBuffer = bitmapBuffer;
    procs.allocateBlock = allocate;
    procs.freeBlock = release;
    procs.fetchGlyphData = accent;
    std::int32_t sizes[kScalerWorkBuffers];
    engine.workBufferSizes(sizes);
    static std::vector<std::uint8_t> installed[kScalerWorkBuffers];
    ScalerBuffer buffers[kScalerWorkBuffers];
    for (int i = 0; i < kScalerWorkBuffers; ++i) {
        installed[i].assign(std::size_t(sizes[i]), 0);
        buffers[i] = ScalerBuffer{installed[i].data(), std::uint32_t(sizes[i])};
        buffersOf[i] = &buffers[i];
    }

    void* inst = nullptr;
    int code = engine.createInstance(&font, m, nullptr, kFixedOne, kFixedOne, &procs, &inst, nullptr);
    fuzz::check(known(code), "create answered " + std::to_string(code));
    if (code != kScalerOk) {
        fuzz::check(inst == nullptr, "a refused instance was stored");
        return 0;
    }
    CharStringDescriptor request;
    request.charstring = reinterpret_cast<const std::uint8_t*>(parts.glyph.data());
    request.length = std::uint32_t(parts.glyph.size());
    request.subrData = reinterpret_cast<const std::uint8_t*>(block.data());
    request.subrDataLength = std::uint32_t(block.size());
    request.subrOffsets = offsets.data();
    request.subrCount = std::int32_t(parts.subrs.size());
    ScalerMetrics metrics{};
    Fixed box[4];
    ScalerGlyphRecord glyph{buffersOf, &metrics, box};
    auto collect = [&](int c, const char* what) {
        if (c == kScalerAccepted)
            c = engine.wait(inst);
        fuzz::check(known(c), std::string(what) + " answered " + std::to_string(c));
        fuzz::check(engine.poll(inst) == kScalerIdle, std::string(what) + " left the instance busy");
    };
    GlyphBitmap bitmap{};
    collect(engine.renderBitmap(inst, &procs, &request, &glyph, nullptr, &bitmap, nullptr), "bitmap");
    collect(engine.renderOutline(inst, &procs, &request, &glyph, &kPath, h[63] & 1, nullptr), "outline");
    collect(engine.measureGlyph(inst, &procs, &request, &glyph, nullptr), "metrics");
    fuzz::check(engine.destroyInstance(inst, &procs, nullptr) == kScalerOk, "destroy refused");
    return 0;
}
