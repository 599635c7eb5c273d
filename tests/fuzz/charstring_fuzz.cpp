// Type 1 charstrings as a font brings them: the input is the glyph's
// decrypted charstring, then its Subrs, each after the marker "SUBR"; the
// first byte chooses the request (measure only, stop at composites, blend
// masters, hints with a font's usual zones and stem widths); with hints a
// second byte chooses global fitting (bit 0, so that counter-control values
// are read) and the counter parameter (the rest, in hundredths).  Composite components are served from the same pieces by code.
// The run must end with one of its results, never read outside the pieces
// or hang; a drawn outline starts with a move.  What is drawn goes through
// the rasteriser into a run list, a bitmap and back, whose results must be
// among the rasteriser's own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "interp/scalers/t1Charstring.h"
#include "interp/scalers/t1Raster.h"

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
    // The box of every point drawn, control points too: the glyph's pixels,
    // those dropout control adds among them, lie within a pixel of it.
    std::int64_t box[4] = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    void see(const T1Point* p)
    {
        box[0] = std::min<std::int64_t>(box[0], p->x);
        box[1] = std::min<std::int64_t>(box[1], p->y);
        box[2] = std::max<std::int64_t>(box[2], p->x);
        box[3] = std::max<std::int64_t>(box[3], p->y);
    }
};
Sink& of(void* c) { return *static_cast<Sink*>(c); }
Type1RasterSetup rasterSetup;
void begin(void* c)
{
    of(c).moved = false;
    type1RasterBegin(&rasterSetup);
}
void moveTo(const T1Point* p, void* c)
{
    of(c).see(p);
    of(c).moved = true;
    ++of(c).calls;
    type1RasterMoveTo(p);
}
void lineTo(const T1Point* p, void* c)
{
    fuzz::check(of(c).moved, "a line before any move");
    of(c).see(p);
    ++of(c).calls;
    type1RasterLineTo(p);
}
void curveTo(const T1Point* p0, const T1Point* p1, const T1Point* p2, const T1Point* p3, void* c)
{
    fuzz::check(of(c).moved, "a curve before any move");
    for (const T1Point* q : {p0, p1, p2, p3})
        of(c).see(q);
    ++of(c).calls;
    type1RasterCurveTo(p0, p1, p2, p3);
}
void closePath(void* c)
{
    ++of(c).calls;
    type1RasterClosePath();
}

std::vector<T1Node> nodeStore(20000);
std::vector<std::int16_t> runData, runData2;
std::vector<std::uint8_t> pixels;

int growRuns(std::int32_t shortfall, GlyphRuns* runs, std::int32_t, void* which)
{
    auto& v = *static_cast<std::vector<std::int16_t>*>(which);
    if (shortfall <= 0 || v.size() + std::size_t(shortfall) / 2 > (1u << 20))
        return 0;
    v.resize(v.size() + std::size_t(shortfall) / 2 + 1);
    runs->data = v.data();
    runs->capacity = std::uint32_t(v.size() * 2);
    return 1;
}
int getBitmap(std::uint32_t bytes, T1Bitmap* b, void*)
{
    if (bytes > (4u << 20))
        return 0;
    pixels.assign(bytes, 0);
    b->buffer = pixels.data();
    b->size = bytes;
    return 1;
}

bool rasterResult(int r)
{
    return r == kRasterOk || r == kRasterRunsFull || r == kRasterNoBitmap || r == kRasterClipped ||
           r == kRasterTooLarge;
}

void rasterTail(const Sink& sink)
{
    runData.clear();
    GlyphRuns runs{};
    T1RasterClient client{growRuns, getBitmap, &runData};
    Fixed box[4];
    int r = type1RasterEnd(&runs, box, &client);
    fuzz::check(rasterResult(r), "an unknown rasteriser result");
    if (r != kRasterOk)
        return;
    if (runs.x0 < runs.x1 && runs.y0 < runs.y1)
        fuzz::check(runs.x0 >= (sink.box[0] >> 16) - 1 && runs.y0 >= (sink.box[1] >> 16) - 1 &&
                        runs.x1 <= (sink.box[2] >> 16) + 2 && runs.y1 <= (sink.box[3] >> 16) + 2,
                    "pixels away from the outline");
    T1Bitmap bitmap{};
    r = type1RunsToBitmap(&runs, &bitmap, &client);
    fuzz::check(r == kRasterOk || r == kRasterNoBitmap, "a laid-out bitmap that clips");
    if (r == kRasterOk && bitmap.rows > 0) {
        runData2.clear();
        GlyphRuns back{};
        T1RasterClient backClient{growRuns, nullptr, &runData2};
        r = glyphBitmapToRuns(&bitmap, &back, &backClient);
        fuzz::check(rasterResult(r), "an unknown result from a bitmap");
        if (r == kRasterOk && back.length == runs.length)
            fuzz::check(std::memcmp(back.data, runs.data, std::size_t(runs.length) * 2) == 0,
                        "a run list and its bitmap differ");
    }
}

int otherSubr(std::int32_t countPlusOne, Fixed* values, void*)
{
    fuzz::check(countPlusOne >= 1 && countPlusOne <= kT1ArgumentStack + 1, "an OtherSubr count out of range");
    for (int i = 0; i + 1 < countPlusOne; ++i)
        values[i] ^= 0x5555;
    return 1;
}

T1HintParameters hintParameters()
{
    T1HintParameters p;
    const Fixed scale = 0x28F; // 0.01 pixel per unit
    const Fixed zones[4][2] = {{0, -15 << 16}, {450 << 16, 435 << 16}, {680 << 16, 665 << 16}, {-200 << 16, -215 << 16}};
    p.blues.count = 4;
    p.blues.bottomMask = 0x8;
    for (int k = 0; k < 4; ++k) {
        p.blues.zone[k][0] = zones[k][0];
        p.blues.zone[k][1] = zones[k][1];
        p.blues.zone[k][2] = fixmul(zones[k][0], scale);
        p.blues.zone[k][3] = fixmul(zones[k][1], scale);
    }
    p.blues.fuzz = 1 << 16;
    p.blues.shiftThreshold = 7 << 16;
    p.blues.overshootScale = scale;
    for (T1SnapTable* t : {&p.vertical, &p.horizontal}) {
        t->count = 2;
        t->character[0] = 80 << 16;
        t->device[0] = 0x10000;
        t->character[1] = 90 << 16;
        t->device[1] = -0xE666;
        t->alternative[1] = 0xE666;
        t->preference[1] = 1;
    }
    return p;
}
const T1HintParameters hints = hintParameters();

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
    std::size_t head = 1;
    std::uint8_t hintMode = 0;
    if (mode & 0x80) {
        if (size < 2)
            return 0;
        hintMode = data[1];
        head = 2;
    }
    std::string text(reinterpret_cast<const char*>(data + head), size - head);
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
    if (mode & 0x80) {
        instance.flags |= kT1HintX | kT1HintY | (mode & 0x20 ? kT1SmallSizeSpacing : 0);
        instance.hints = &hints;
        instance.outlineMode = mode & 0x10 ? 2 : 0;
        instance.referenceWidth = 40 << 16;
        if (hintMode & 1)
            instance.flags |= kT1TwoPassHinting;
        instance.counterParameter = Fixed((hintMode >> 1) * 655);
        const Fixed m = mode & 0x40 ? 0x28F : 0x1000;
        instance.matrix[0] = m;
        instance.matrix[3] = m;
    }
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
    T1Request request{(std::uint32_t(mode & 3) == 1   ? kT1MetricsOnly
                       : std::uint32_t(mode & 3) == 2 ? kT1StopAtSeac
                                                      : 0) |
                          (mode & 0x80 ? kT1Hint : 0),
                      &seac};
    T1WorkBuffer work{nodeStore.data(), std::uint32_t(nodeStore.size() * kT1NodeBytes)};
    type1RasterSetWorkBuffer(&work);
    // Small glyphs with hints: dropout control works hard and corner repair
    // is on (16 pixels); large ones at 64 pixels.
    rasterSetup.glyphScale = (mode & 0x40) ? 0x100000 : 0x400000;
    rasterSetup.smallSize = rasterSetup.hinted = (mode & 0xC0) == 0xC0;
    type1RasterBegin(&rasterSetup);
    int r;
    bool full = false;
    try {
        r = type1CharstringRun(&instance, &client, &metrics, &paths, &request);
        if (!(request.flags & kT1MetricsOnly))
            rasterTail(sink);
    } catch (const T1NodeStoreFull&) {
        full = true;
        r = kT1Done;
    }
    (void)full;
    fuzz::check(r == kT1Done || r == kT1SeacMet || r == kT1Malformed || r == kT1NoGlyphData || r == kT1InvalidFont,
                "an unknown result");
    if (request.flags & kT1MetricsOnly)
        fuzz::check(sink.calls == 0, "drawing while measuring");
    blocks.clear();
    return 0;
}
