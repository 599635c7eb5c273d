// Type 1 charstrings as a font brings them: the input is the glyph's
// decrypted charstring, then its Subrs, each after the marker "SUBR"; the
// first byte chooses the request (measure only, stop at composites, blend
// masters).  Composite components are served from the same pieces by code.
// The run must end with one of its results, never read outside the pieces
// or hang; a drawn outline starts with a move.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "interp/scalers/t1Charstring.h"

namespace {

struct Pieces {
    std::vector<std::string> parts; // 0 the glyph, then the Subrs
};

T1Bytes bytesOf(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())}; }

T1Bytes fetch(int kind, std::int32_t index, void* data)
{
    const Pieces& p = *static_cast<const Pieces*>(data);
    if (kind == kT1FetchGlyph)
        return bytesOf(p.parts[0]);
    if (kind == kT1FetchSubr)
        return index >= 0 && std::size_t(index) + 1 < p.parts.size() ? bytesOf(p.parts[std::size_t(index) + 1])
                                                                      : T1Bytes{};
    if (index < 0 || index > 255)
        return {};
    return bytesOf(p.parts[std::size_t(index) % p.parts.size()]);
}

struct Sink {
    bool moved = false;
    int calls = 0;
};
Sink& of(void* c) { return *static_cast<Sink*>(c); }
void begin(void* c) { of(c).moved = false; }
void moveTo(const T1Point*, void* c)
{
    of(c).moved = true;
    ++of(c).calls;
}
void lineTo(const T1Point*, void* c)
{
    fuzz::check(of(c).moved, "a line before any move");
    ++of(c).calls;
}
void curveTo(const T1Point*, const T1Point*, const T1Point*, const T1Point*, void* c)
{
    fuzz::check(of(c).moved, "a curve before any move");
    ++of(c).calls;
}
void closePath(void* c) { ++of(c).calls; }

int otherSubr(std::int32_t countPlusOne, Fixed* values, void*)
{
    fuzz::check(countPlusOne >= 1 && countPlusOne <= kT1ArgumentStack + 1, "an OtherSubr count out of range");
    for (int i = 0; i + 1 < countPlusOne; ++i)
        values[i] ^= 0x5555;
    return 1;
}

std::vector<std::vector<Fixed>> blocks;
void* allocate(std::uint32_t bytes, void*)
{
    blocks.emplace_back(bytes / 4 + 1);
    return blocks.back().data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Pieces pieces;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = text.find("SUBR", at);
        pieces.parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            break;
        at = next + 4;
    }
    T1Instance instance;
    instance.subrCount = std::int32_t(pieces.parts.size() - 1);
    instance.masters = mode >> 4;
    for (int i = 0; i < kT1MaxMasters; ++i)
        instance.weights[i] = kFixedOne / (i + 1);
    if (mode & 8)
        instance.flags |= kT1AxisExchange;
    T1Client client;
    client.fetch = fetch;
    client.runOtherSubr = otherSubr;
    client.allocateBlock = allocate;
    client.clientData = &pieces;
    Sink sink;
    T1PathProcs paths{begin, moveTo, lineTo, curveTo, closePath, &sink};
    T1Metrics metrics;
    metrics.supplyMode = mode & 4 ? kT1SupplyAll : 0;
    T1Seac seac;
    T1Request request{std::uint32_t(mode & 3) == 1 ? kT1MetricsOnly : std::uint32_t(mode & 3) == 2 ? kT1StopAtSeac : 0,
                      &seac};
    int r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
    fuzz::check(r == kT1Done || r == kT1SeacMet || r == kT1Malformed || r == kT1NoGlyphData || r == kT1InvalidFont,
                "an unknown result");
    if (request.flags & kT1MetricsOnly)
        fuzz::check(sink.calls == 0, "drawing while measuring");
    blocks.clear();
    return 0;
}
