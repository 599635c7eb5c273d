// The Type 1 engine behind the scaler interface: a glyph asked for as a
// bitmap is the run list the interpreter and rasteriser make on their own,
// painted; an outline is the interpreter's own path; composites are their
// base and accent; the request states, the raster limits and the growth of
// the node store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interp/scalers/t1Front.h"
#include "t1FontFile.h"
#include "t1OwnGlyph.h"

namespace t1FrontTest {
namespace {

const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

// The caller's side: blocks from the C heap, work buffers that grow, a
// bitmap buffer that grows, accents by standard code.
struct Caller {
    // Stores handed out by grow. They are kept until the Caller goes, so a pointer into an earlier
    // store stays valid after a later growth.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> grown;
    // One store serves all bitmaps, so a bitmap's buffer has to be read before the next one is
    // asked for.
    std::vector<std::uint8_t> bitmapStore;
    // Growths granted, counted by the buffer's place in the table.
    int grows[kScalerWorkBuffers] = {};
    int refuseGrowth = 0; // buffer index + 1 whose growth is refused
    // Null means no accents, and accentFetch then answers null.
    std::map<int, std::string>* accents = nullptr;
    // The fixture's table, needed by grow to turn a buffer pointer into an index.
    ScalerBuffer** buffers = nullptr;
};

Caller* callerOf(void* c) { return static_cast<Caller*>(c); }

// Adds bytes to the present size rather than growing to that size, and answers 1 when the buffer
// has grown or 0 when growth is refused.
int grow(ScalerBuffer* b, std::uint32_t bytes, int keep, void* c)
{
    Caller* caller = callerOf(c);
    int index = 0;
    while (index < kScalerWorkBuffers && caller->buffers[index] != b)
        ++index;
    // The index is held plus one so that zero can mean no refusal. A refused call returns before
    // the count, so grows holds only those granted.
    if (caller->refuseGrowth == index + 1)
        return 0;
    ++caller->grows[index];
    auto store = std::make_unique<std::vector<std::uint8_t>>(b->size + bytes);
    // The old bytes are copied before data and size are overwritten below, since both are needed
    // for the copy.
    if (keep && b->data)
        std::memcpy(store->data(), b->data, b->size);
    b->data = store->data();
    b->size = std::uint32_t(store->size());
    caller->grown.push_back(std::move(store));
    return 1;
}

int bitmapBuffer(std::uint32_t bytes, GlyphBitmap* bitmap, void* c)
{
    Caller* caller = callerOf(c);
    // The fill is neither blank nor solid ink, so a byte the engine fails to write stands out when
    // the bits are compared.
    caller->bitmapStore.assign(bytes, 0xAA);
    bitmap->buffer = caller->bitmapStore.data();
    bitmap->size = bytes;
    return 1;
}

void* allocate(std::uint32_t bytes, void*) { return std::malloc(bytes); }
void release(void* block, void*) { std::free(block); }

// Answers the accent's bytes as a pointer into the map, with the length put in the descriptor. The
// map must therefore outlive the request. Other kinds of fetch and codes not in the map get null.
void* accentFetch(int kind, void* request, void* c)
{
    auto* d = static_cast<CharStringDescriptor*>(request);
    Caller* caller = callerOf(c);
    if (kind != kFetchCharStringOfCode || !caller->accents)
        return nullptr;
    auto it = caller->accents->find(d->requestedIndex);
    if (it == caller->accents->end())
        return nullptr;
    d->answerLength = std::uint32_t(it->second.size());
    return const_cast<char*>(it->second.data());
}

// The Times-Roman file as a request needs it: one block of Subrs with
// their offsets, and the standard codes of the composites' parts.
struct TimesFont {
    T1FontFile file;
    std::string subrData;
    // Holds one entry more than there are Subrs, so Subr i runs from entry i to entry i + 1:
    // lengths 3 and 5 give 0, 3, 8.
    std::vector<std::uint32_t> offsets;
    std::map<int, std::string> accents; // standard code -> charstring
    std::map<int, std::string> parts;   // standard code -> glyph name
    bool ok = false;
};

// The file is read at the first call and kept in a static, so descriptors may point into it for
// the whole run of the program.
const TimesFont& times()
{
    static TimesFont font = [] {
        TimesFont f;
        // Without the file ok stays false, and the fixture skips its tests.
        if (!std::filesystem::exists(kTimes))
            return f;
        f.file = t1ReadFontFile(kTimes);
        f.offsets.push_back(0);
        for (const std::string& s : f.file.subrs) {
            f.subrData += s;
            f.offsets.push_back(std::uint32_t(f.subrData.size()));
        }
        // The parts of Aacute: A (65) and acute (194).
        f.accents[65] = f.file.charStrings["A"];
        f.accents[194] = f.file.charStrings["acute"];
        f.parts = {{65, "A"}, {194, "acute"}};
        f.ok = f.file.ok;
        return f;
    }();
    return font;
}

// The fixture plays the client: it fills the engine's procedure table, lends work buffers of the
// sizes the engine asks for and describes the font. Each test makes its own instances and destroys
// them.
class Type1Front : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!times().ok)
            GTEST_SKIP() << "fonts-urw-base35 is not installed";
        type1ScalerInterfaceFill(&engine);
        procs = ScalerClientProcs{};
        procs.growWorkBuffer = grow;
        procs.getBitmapBuffer = bitmapBuffer;
        procs.allocateBlock = allocate;
        procs.freeBlock = release;
        procs.fetchGlyphData = accentFetch;
        // The cast only fits the Caller's field; accentFetch looks entries up and changes nothing
        // in the shared map.
        caller.accents = const_cast<std::map<int, std::string>*>(&times().accents);
        std::int32_t sizes[kScalerWorkBuffers];
        engine.workBufferSizes(sizes);
        for (int i = 0; i < kScalerWorkBuffers; ++i) {
            store[i].assign(std::size_t(sizes[i]), 0);
            // The buffer points straight into the vector, so store[i] must not be resized after
            // this.
            buffers[i] = ScalerBuffer{store[i].data(), std::uint32_t(sizes[i])};
            table[i] = &buffers[i];
        }
        caller.buffers = table;
        // One font unit is a thousandth of an em, written with kFracOne as one.
        data.matrix[0] = data.matrix[3] = kFracOne / 1000;
        data.subrCount = std::uint16_t(times().file.subrs.size());
        data.fontBBox[0] = -168 << 16;
        data.fontBBox[1] = -281 << 16;
        data.fontBBox[2] = 1000 << 16;
        data.fontBBox[3] = 924 << 16;
        data.stdHW = 28 << 16;
        data.stdVW = 84 << 16;
        data.blueCount = 2;
        // The upper edge of a zone comes first and the lower second: 0 over -15 for the baseline,
        // 677 over 662 above it.
        data.blues[0][0] = 0;
        data.blues[0][1] = -15 << 16;
        data.blues[1][0] = 677 << 16;
        data.blues[1][1] = 662 << 16;
    }

    // An instance at that many pixels per em, or with that matrix entry
    // (entry: one font unit in pixels).
    void* instance(Fixed pixels, Fixed dx = kFixedOne, Fixed dy = kFixedOne, Fixed entry = 0)
    {
        // Device y runs down the page.
        Fixed e = entry ? entry : pixels / 1000;
        // The division drops the remainder: 20 pixels an em gives 1310720 / 1000 = 1310. A test
        // that needs an exact entry passes it itself, and pixels is then ignored.
        Fixed m[6] = {e, 0, 0, -e, 0, 0};
        void* inst = nullptr;
        EXPECT_EQ(engine.createInstance(&data, m, nullptr, dx, dy, &procs, &inst, &caller), kScalerOk);
        return inst;
    }

    // The descriptor only points into the storage of times() and owns nothing. A name the font
    // lacks makes at() throw.
    CharStringDescriptor request(const char* glyph)
    {
        const TimesFont& f = times();
        const std::string& cs = f.file.charStrings.at(glyph);
        CharStringDescriptor d;
        d.charstring = reinterpret_cast<const std::uint8_t*>(cs.data());
        d.length = std::uint32_t(cs.size());
        d.subrData = reinterpret_cast<const std::uint8_t*>(f.subrData.data());
        d.subrDataLength = std::uint32_t(f.subrData.size());
        d.subrOffsets = f.offsets.data();
        d.subrCount = std::int32_t(f.file.subrs.size());
        return d;
    }

    ScalerGlyphRecord glyphRecord()
    {
        // Results of an earlier request are cleared, so that they cannot pass for those of the
        // next one. The record points at the fixture's own members, so only one set of results
        // exists at a time.
        metrics = ScalerMetrics{};
        std::memset(box, 0, sizeof box);
        return ScalerGlyphRecord{table, &metrics, box};
    }

    // Renders a bitmap; answers the final code.
    int bitmap(void* inst, const char* glyph, GlyphBitmap* out)
    {
        CharStringDescriptor d = request(glyph);
        ScalerGlyphRecord g = glyphRecord();
        *out = GlyphBitmap{};
        int code = engine.renderBitmap(inst, &procs, &d, &g, nullptr, out, &caller);
        // An accepted request has to be collected by wait, or the instance would refuse the next
        // one. Any other code is final at once.
        return code == kScalerAccepted ? engine.wait(inst) : code;
    }

    ScalerInterface engine{};
    ScalerClientProcs procs{};
    Caller caller;
    std::vector<std::uint8_t> store[kScalerWorkBuffers];
    // The table points at these, so a test that changes a size here changes what the engine is
    // lent.
    ScalerBuffer buffers[kScalerWorkBuffers];
    ScalerBuffer* table[kScalerWorkBuffers];
    Type1EngineData data;
    ScalerMetrics metrics{};
    Fixed box[4] = {};
};

TEST_F(Type1Front, BitmapsAreTheInterpretersAndRasterisersOwn)
{
    // Plain glyphs, a composite, hinted sizes and a small one; work buffer
    // 0 starts small enough to grow on the larger glyphs.
    for (Fixed pixels : {Fixed(100 << 16), Fixed(12 << 16), Fixed(7 << 16)}) {
        void* inst = instance(pixels);
        ASSERT_NE(inst, nullptr);
        auto* t1 = static_cast<Type1ScalerInstance*>(inst);
        // An upright matrix is hinted at all three sizes, so the comparison below covers the
        // hinted road.
        EXPECT_TRUE(t1->flags & kT1HintX);
        for (const char* glyph : {"A", "g", "Aacute", "ampersand", "space"}) {
            SCOPED_TRACE(std::string(glyph) + " at " + std::to_string(pixels >> 16));
            GlyphBitmap b;
            ASSERT_EQ(bitmap(inst, glyph, &b), kScalerOk);
            // The expected glyph is made from the same instance, so both sides work with the same
            // matrix and hint values.
            OwnGlyph expected = t1OwnGlyph(t1, times().file, times().parts, glyph);
            const std::vector<std::uint8_t>& bits = expected.bits;
            EXPECT_EQ(b.rows, expected.rows);
            EXPECT_EQ(b.width, expected.width);
            EXPECT_EQ(b.originX, expected.originX);
            EXPECT_EQ(b.originY, expected.originY);
            // This one is an assertion because the bytes below cannot be compared when the rows
            // differ in length.
            ASSERT_EQ(b.bytesPerRow, expected.bytesPerRow);
            EXPECT_EQ(std::vector<std::uint8_t>(b.buffer, b.buffer + bits.size()), bits);
            // Space has no ink and so no box to compare. For the others the shift floors the box
            // to whole pixels, and the origin is the lower edge negated: a box that starts at -2
            // goes with an originX of 2.
            if (std::strcmp(glyph, "space") != 0) {
                // The box is the bitmap's, in 16.16 pixels.
                EXPECT_EQ(box[0] >> 16, -b.originX);
                EXPECT_EQ(box[1] >> 16, -b.originY);
                EXPECT_GT(metrics.widthX, 0);
            }
        }
        // The answer is kScalerOk only because bitmap() collected each result; an instance with a
        // result waiting is not destroyed.
        EXPECT_EQ(engine.destroyInstance(inst, &procs, &caller), kScalerOk);
    }
}

// What an outline request hands over.
std::vector<std::string> pathCalls;
// The two numbers are the ends of the 32-bit range. The callbacks write to one shared list, so a
// test must clear it before each request.
void pBegin(void*, void*, std::int32_t big, std::int32_t small)
{
    EXPECT_EQ(big, 0x7FFFFFFF);
    EXPECT_EQ(small, std::int32_t(0x80000000u));
    pathCalls.push_back("begin");
}
// The raw integers are written out, so two paths compare equal only when their coordinates match
// exactly.
std::string pt(const ScalerPoint* p) { return std::to_string(p->x) + "," + std::to_string(p->y); }
void pMove(const ScalerPoint* p, void*, void*) { pathCalls.push_back("m" + pt(p)); }
void pLine(const ScalerPoint* p, void*, void*) { pathCalls.push_back("l" + pt(p)); }
// The first point is left out of the text: it is the current point, which the call before it has
// already recorded.
void pCurve(const ScalerPoint*, const ScalerPoint* a, const ScalerPoint* b, const ScalerPoint* c, void*)
{
    pathCalls.push_back("c" + pt(a) + " " + pt(b) + " " + pt(c));
}
void pClose(void*) { pathCalls.push_back("h"); }
const ScalerPathProcs kPath{pBegin, pMove, pLine, pCurve, pClose, nullptr};

TEST_F(Type1Front, OutlinesAreTheInterpretersOwnPath)
{
    void* inst = instance(50 << 16);
    auto* t1 = static_cast<Type1ScalerInstance*>(inst);
    for (int hint : {0, 1})
        for (const char* glyph : {"B", "Aacute"}) {
            SCOPED_TRACE(std::string(glyph) + (hint ? " hinted" : ""));
            pathCalls.clear();
            CharStringDescriptor d = request(glyph);
            ScalerGlyphRecord g = glyphRecord();
            ASSERT_EQ(engine.renderOutline(inst, &procs, &d, &g, &kPath, hint, &caller), kScalerAccepted);
            EXPECT_EQ(engine.waitNext(inst), kScalerOk);

            // The interpreter is run directly with the same hint choice, so the two lists of calls
            // should match one for one.
            OwnGlyph own = t1OwnGlyph(t1, times().file, times().parts, glyph, hint ? kT1Hint : 0);
            // The interpreter's own list has no opening call, so it is added here to match the one
            // that pBegin records.
            own.calls.insert(own.calls.begin(), "begin");
            T1Metrics m;
            T1Client client;
            client.fetch = t1own::fetch;
            // A run for the metrics alone, with no path passed; its width is the one the engine's
            // answer is held against.
            T1Request r{kT1MetricsOnly, nullptr};
            ASSERT_EQ(type1CharstringRun(&t1->core, &client, &m, nullptr, &r), kT1Done);
            EXPECT_EQ(pathCalls, own.calls);
            // The composite keeps its own metrics, not the accent's.
            EXPECT_EQ(metrics.widthX, m.widthX);
            EXPECT_LT(box[0], box[2]);
        }
    engine.destroyInstance(inst, &procs, &caller);
}

TEST_F(Type1Front, AMoveAloneEmitsNothingAndAnEmptyBox)
{
    // hsbw 0 500, rmoveto 10 10, endchar: unencrypted bytes.
    const std::uint8_t cs[] = {139, 248, 136, 13, 149, 149, 21, 14};
    void* inst = instance(20 << 16);
    CharStringDescriptor d = request("A");
    // The descriptor keeps the Subrs of the real font, and only the charstring is swapped.
    d.charstring = cs;
    d.length = sizeof cs;
    ScalerGlyphRecord g = glyphRecord();
    // Set after glyphRecord() has cleared the box, so the zeros expected below must have been
    // written by the engine.
    box[0] = box[1] = box[2] = box[3] = 99;
    pathCalls.clear();
    ASSERT_EQ(engine.renderOutline(inst, &procs, &d, &g, &kPath, 1, &caller), kScalerAccepted);
    EXPECT_EQ(engine.wait(inst), kScalerOk);
    // Neither the move nor a close is passed on, since nothing was drawn after the move.
    EXPECT_EQ(pathCalls, std::vector<std::string>{"begin"});
    for (Fixed v : box)
        EXPECT_EQ(v, 0);
    engine.destroyInstance(inst, &procs, &caller);
}

TEST_F(Type1Front, RasterLimitsSendGlyphsToTheOutlineRoad)
{
    struct Case {
        // A nonzero entry overrides pixels, which is why the last two cases leave pixels at zero.
        Fixed pixels, dx, dy, entry;
        int code;
    };
    // The limit lies at 400 pixels an em, which would be an entry of 26214.4. So 26214 is still
    // drawn and 26215 is refused. The other refusals come from a dx or dy just under one.
    const Case cases[] = {
        {20 << 16, 0xFD70, kFixedOne, 0, kScalerRefused}, // dx 0.99
        {20 << 16, kFixedOne, 0xFD70, 0, kScalerRefused},
        {20 << 16, kFixedOne, kFixedOne, 0, kScalerOk},
        {0, kFixedOne, kFixedOne, 26215, kScalerRefused}, // 400.0015 pixels an em
        {0, kFixedOne, kFixedOne, 26214, kScalerOk},      // 399.99
    };
    for (const Case& c : cases) {
        void* inst = instance(c.pixels, c.dx, c.dy, c.entry);
        auto* t1 = static_cast<Type1ScalerInstance*>(inst);
        GlyphBitmap b;
        EXPECT_EQ(bitmap(inst, "period", &b), c.code) << (c.pixels >> 16) << " " << c.entry << " " << c.dx;
        // A refusal leaves nothing to collect, so the instance can be destroyed straight away.
        EXPECT_EQ(t1->state, kScalerIdle);
        engine.destroyInstance(inst, &procs, &caller);
    }
}

TEST_F(Type1Front, RequestsFollowTheInstanceState)
{
    void* inst = instance(20 << 16);
    auto* t1 = static_cast<Type1ScalerInstance*>(inst);
    EXPECT_EQ(t1->state, kScalerIdle);
    EXPECT_EQ(procs.substituteScale, kFixedOne);
    CharStringDescriptor d = request("A");
    ScalerGlyphRecord g = glyphRecord();
    ASSERT_EQ(engine.measureGlyph(inst, &procs, &d, &g, &caller), kScalerAccepted);
    // This width is in font units and does not depend on the 20 pixels of the instance; the scaled
    // one is deviceWidthX.
    EXPECT_EQ(metrics.widthX, 722 << 16);
    // Done until collected: refused, and not destroyed.
    EXPECT_EQ(engine.measureGlyph(inst, &procs, &d, &g, &caller), kScalerNotIdle);
    // Accepted here does not mean destroyed: the instance still holds its result, and the calls
    // below go on using it.
    EXPECT_EQ(engine.destroyInstance(inst, &procs, &caller), kScalerAccepted);
    // The first poll hands over the result and frees the instance for new work; the second finds
    // it idle.
    EXPECT_EQ(engine.poll(inst), kScalerOk);
    EXPECT_EQ(engine.poll(inst), kScalerIdle);
    EXPECT_EQ(engine.reset(inst), kScalerIdle);
    // A glyph the font cannot draw leaves the instance idle at once.
    const std::uint8_t bad[] = {139, 248, 136, 13, 5}; // rlineto without operands
    d.charstring = bad;
    d.length = sizeof bad;
    // The error comes from the render call itself and not from wait, so there is nothing left to
    // collect.
    EXPECT_EQ(engine.renderOutline(inst, &procs, &d, &g, &kPath, 0, &caller), kScalerBadArgument);
    EXPECT_EQ(t1->state, kScalerIdle);
    EXPECT_EQ(engine.destroyInstance(nullptr, &procs, &caller), kScalerBadArgument);
    EXPECT_EQ(engine.destroyInstance(inst, &procs, &caller), kScalerOk);
}

TEST_F(Type1Front, TheNodeStoreGrowsSixTimesAtMost)
{
    void* inst = instance(300 << 16);
    // A store of 256 bytes: full at once; six growths of 8 KB reach what
    // the ampersand needs at 300 pixels only when the steps are allowed.
    buffers[0].size = 256;
    GlyphBitmap b;
    EXPECT_EQ(bitmap(inst, "ampersand", &b), kScalerOk);
    // A store of 256 bytes cannot hold the glyph, so at least one growth must have taken place;
    // otherwise the test would prove nothing about growing.
    EXPECT_GE(caller.grows[0], 1);
    EXPECT_LE(caller.grows[0], 6);
    // Growth refused: out of memory, the instance idle again.
    buffers[0] = ScalerBuffer{store[0].data(), 256};
    // One stands for buffer 0. The buffer was set back to its small size first, because the render
    // above left it grown.
    caller.refuseGrowth = 1;
    EXPECT_EQ(bitmap(inst, "ampersand", &b), kScalerNoMemory);
    // A store that never holds the glyph: -4 after six growths.
    caller.refuseGrowth = 0;
    caller.grows[0] = 0;
    buffers[0] = ScalerBuffer{store[0].data(), 16};
    procs.growWorkBuffer = [](ScalerBuffer* buf, std::uint32_t, int, void* c) {
        ++callerOf(c)->grows[0];
        buf->size += 16; // grows, but never enough
        return 1;
    };
    EXPECT_EQ(bitmap(inst, "ampersand", &b), kScalerNoMemory);
    // Exactly six: fewer would mean giving up early, more would mean that the limit is not kept.
    EXPECT_EQ(caller.grows[0], 6);
    engine.destroyInstance(inst, &procs, &caller);
}

TEST_F(Type1Front, InstanceSetUpFollowsTheMatrixAndSize)
{
    struct Case {
        Fixed m[6];
        int code;
        // All bits of the first mask must be set and all bits of the second clear. A flag in
        // neither mask is left unchecked.
        std::uint32_t flagsSet, flagsClear;
        // A negative value means that the flatness is not checked.
        Fixed flatness;
    };
    // An entry of n << 6 is n / 1024 pixel a font unit, so 8 << 6 is about 7.8 pixels an em. The
    // singular matrix has rows in proportion: 12 x 12 - 24 x 6 = 0. A translation of half a pixel,
    // 0x8000, still passes, and one unit more does not.
    const Case cases[] = {
        {{8 << 6, 0, 0, 8 << 6, 0, 0}, 0, kT1HintX | kT1HintY | kT1SmallSizeSpacing, kT1AxisExchange, 0x9000},
        {{29 << 6, 0, 0, 29 << 6, 0, 0}, 0, kT1HintX | kT1HintY, kT1SmallSizeSpacing, -1},
        {{60 << 6, 0, 0, 60 << 6, 0, 0}, 0, kT1HintX | kT1HintY, 0, 0x19000},
        {{0, 12 << 6, 12 << 6, 0, 0, 0}, 0, kT1AxisExchange | kT1HintX | kT1HintY | kT1SmallSizeSpacing, 0, -1},
        {{12 << 6, 12 << 6, -(12 << 6), 12 << 6, 0, 0}, 0, 0, kT1HintX | kT1HintY | kT1SmallSizeSpacing, -1},
        {{3 << 6, 0, 0, 3 << 6, 0, 0}, 0, 0, kT1HintX | kT1HintY, -1},
        {{12 << 6, 0, 0, 12 << 6, 0x8001, 0}, kScalerTranslation, 0, 0, -1},
        {{12 << 6, 0, 0, 12 << 6, 0x8000, 0}, 0, 0, 0, -1},
        {{12 << 6, 24 << 6, 6 << 6, 12 << 6, 0, 0}, kScalerSingular, 0, 0, -1},
        {{0x10000000, 0, 0, 0x10000000, 0, 0}, kScalerMatrixTooLarge, 0, 0, -1},
    };
    for (const Case& c : cases) {
        void* inst = nullptr;
        int code = engine.createInstance(&data, c.m, nullptr, kFixedOne, kFixedOne, &procs, &inst, &caller);
        EXPECT_EQ(code, c.code) << c.m[0] << " " << c.m[1];
        if (code != kScalerOk) {
            // A failed set-up must hand back no instance, as the loop then moves on without
            // destroying anything.
            EXPECT_EQ(inst, nullptr);
            continue;
        }
        auto* t1 = static_cast<Type1ScalerInstance*>(inst);
        EXPECT_EQ(t1->flags & c.flagsSet, c.flagsSet) << c.m[0] << " " << c.m[1];
        EXPECT_EQ(t1->flags & c.flagsClear, 0u) << c.m[0] << " " << c.m[1];
        if (c.flatness >= 0) {
            EXPECT_EQ(t1->flatness, c.flatness) << c.m[0];
        }
        engine.destroyInstance(inst, &procs, &caller);
    }
    // Weights: 1 to 16.
    void* inst = instance(12 << 16);
    // Seventeen entries, so the array really holds as many weights as the refused call claims.
    Fixed w[17] = {};
    EXPECT_EQ(engine.setWeights(w, 17, inst), kScalerBadArgument);
    EXPECT_EQ(engine.setWeights(w, 4, inst), kScalerOk);
    EXPECT_EQ(static_cast<Type1ScalerInstance*>(inst)->core.masters, 4);
    EXPECT_EQ(engine.setWeights(nullptr, 4, inst), kScalerBadArgument);
    engine.destroyInstance(inst, &procs, &caller);
}

// The advance of every glyph of the 35 standard fonts at 12 pixels an em,
// measured through the engine, is the font's AFM width x 12 / 1000.
TEST(Type1FrontWidths, EveryGlyphOfTheStandardFontsHasItsAfmWidth)
{
    std::vector<std::string> files = t1StandardFontFiles();
    if (files.empty())
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    ScalerInterface engine;
    type1ScalerInterfaceFill(&engine);
    ScalerClientProcs procs{};
    // Only the block procedures are given. Measuring has to manage without work buffers, bitmaps
    // or accent fetches, for composites as well.
    procs.allocateBlock = allocate;
    procs.freeBlock = release;
    int measured = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        T1FontFile font = t1ReadFontFile(path);
        ASSERT_TRUE(font.ok);
        std::string subrData;
        std::vector<std::uint32_t> offsets{0};
        for (const std::string& s : font.subrs) {
            subrData += s;
            offsets.push_back(std::uint32_t(subrData.size()));
        }
        Type1EngineData data;
        data.matrix[0] = data.matrix[3] = kFracOne / 1000;
        data.subrCount = std::uint16_t(font.subrs.size());
        // 12 pixels an em: one unit is 12/1000 pixel, 786/65536 in 16.16.
        Fixed m[6] = {786, 0, 0, 786, 0, 0};
        void* inst = nullptr;
        ASSERT_EQ(engine.createInstance(&data, m, nullptr, kFixedOne, kFixedOne, &procs, &inst, nullptr), kScalerOk);
        // The metrics file lies beside the font under the same name; the three characters of ".t1"
        // are cut off to form it.
        std::ifstream afm(path.substr(0, path.size() - 3) + ".afm");
        ASSERT_TRUE(afm.good());
        std::string line;
        int failures = 0;
        // Stops after three wrong widths in a font, so that one general error does not flood the
        // output.
        while (std::getline(afm, line) && failures < 3) {
            if (line.rfind("C ", 0) != 0)
                continue;
            double wx = 0;
            std::string name;
            std::istringstream fields(line);
            // Goes through the line word by word and takes the value that follows each key, so the
            // order of the fields and the semicolons between them do not matter.
            for (std::string word; fields >> word;) {
                if (word == "WX")
                    fields >> wx;
                else if (word == "N")
                    fields >> name;
            }
            auto it = font.charStrings.find(name);
            // A glyph listed in the metrics but absent from the font ends the test, since the
            // iterator is used just below.
            ASSERT_NE(it, font.charStrings.end()) << name;
            CharStringDescriptor d;
            d.charstring = reinterpret_cast<const std::uint8_t*>(it->second.data());
            d.length = std::uint32_t(it->second.size());
            d.subrData = reinterpret_cast<const std::uint8_t*>(subrData.data());
            d.subrDataLength = std::uint32_t(subrData.size());
            d.subrOffsets = offsets.data();
            d.subrCount = std::int32_t(font.subrs.size());
            ScalerMetrics metrics{};
            Fixed box[4];
            ScalerGlyphRecord glyph{nullptr, &metrics, box};
            ASSERT_EQ(engine.measureGlyph(inst, &procs, &d, &glyph, nullptr), kScalerAccepted) << name;
            // Collecting the result makes the instance idle again; without it the next glyph would
            // be refused.
            EXPECT_EQ(engine.wait(inst), kScalerOk);
            double width = metrics.deviceWidthX / 65536.0;
            // The tolerance leaves room for the rounded matrix entry: with 786 in place of
            // 786.432, a width of 1000 comes to 11.993 instead of 12.
            if (std::fabs(width - wx * 12 / 1000) > 0.01) {
                ++failures;
                ADD_FAILURE() << name << ": " << width << " for AFM width " << wx;
            }
            ++measured;
        }
        engine.destroyInstance(inst, &procs, nullptr);
    }
    // Guards against passing on metrics files in which no glyph lines were found: it asks for more
    // than 100 glyphs a font on average.
    EXPECT_GT(measured, 35 * 100);
}

TEST(Type1SnapTables, EqualDeviceWidthsSettleEveryEntry)
{
    // Twelve equal widths and a dominant width apart from them at 92 pixels
    // an em: the last entry's gap is nothing, its alternative width
    // saturated and looked unset, which sent the settling loop past the
    // table (found by the engine's fuzz target).
    Fixed m[6] = {6029, 0, 0, 6029, 0, 0};
    Fixed out[6];
    bool x, y, exchanged;
    ASSERT_EQ(instanceMatrixSetup(m, 1000 << 16, out, &x, &y, &exchanged), 0);
    // Three entries try a table that is only partly filled, beside the twelve that caused the
    // trouble.
    for (int n : {3, 12}) {
        Fixed widths[kSnapEntries];
        for (Fixed& w : widths)
            w = Fixed(46.5 * 65536);
        for (bool hinting : {false, true}) {
            T1SnapTable table;
            type1SnapTableBuild(widths, n, 186 << 16, true, hinting, &table);
            // Equal widths may be merged, so the count may fall below n but must not exceed it.
            EXPECT_LE(table.count, n);
            for (int i = 0; i < table.count; ++i)
                EXPECT_NE(table.alternative[i], 0x7FFFFFFF) << n << " " << i;
        }
    }
}

} // namespace
} // namespace t1FrontTest
