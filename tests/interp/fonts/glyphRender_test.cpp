// Glyph production against a scripted engine: font instances from the
// codes createInstance answers, and the bitmap and outline roads from the
// codes the render requests answer.
#include <deque>
#include <vector>

#include "bootedFixture.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/device/device.h"
#include "interp/device/markCache.h"
#include "interp/device/markOps.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphMetrics.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/glyphRender.h"
#include "interp/graphics/ctm.h"
#include "interp/graphics/gstate.h"
#include "interp/graphics/outlineOffset.h"

namespace glyphRenderTest {
namespace {

// What the engine answers, in order, and what it was asked.
struct Script {
    // Codes are taken from the front, one per create call. Once the queue is empty create answers
    // kScalerOk, so a fresh Script makes ordinary instances.
    std::deque<int> createCodes;
    int bitmapCode = kScalerOk;
    int outlineCode = kScalerOk;
    bool accept = false; // answer -13 and leave the code to wait
    // The code waitProc hands out next. Taking it puts kScalerOk back, so each answer is delivered
    // once.
    int pending = kScalerOk;
    int creates = 0, bitmaps = 0, outlines = 0, destroys = 0;
    // Overwritten by every create call, so after a retry it holds the matrix of the second
    // attempt.
    Fixed lastMatrix[6] = {};
    // -1 stands for no outline request yet, which keeps it apart from the 0 of an unhinted
    // request.
    int lastHinting = -1;
};
// Shared state because the engine entries are plain functions with no fixture to reach. Tests
// assign a fresh Script to clear codes and counters between cases.
Script script;
// Only its address matters: a non-null handle for create to give out.
int engineInstance = 0;

// Stands in for the engine's createInstance: counts the call, records the matrix and answers the
// next scripted code.
int create(void*, const Fixed m[6], const Fixed*, Fixed, Fixed, ScalerClientProcs* procs, void** out, void*)
{
    ++script.creates;
    std::memcpy(script.lastMatrix, m, sizeof script.lastMatrix);
    // 1000.0 in 16.16 fixed point. It is written whatever the code will be, since the caller needs
    // it after a too large or singular matrix to build the retry's matrix.
    procs->substituteScale = 1000 << 16;
    int code = kScalerOk;
    if (!script.createCodes.empty()) {
        code = script.createCodes.front();
        script.createCodes.pop_front();
    }
    // A refusal still yields a handle: the tests expect such an instance to live on with
    // kFontInstNoBitmap set and to be freed like any other.
    if (code == kScalerOk || code == kScalerRefused)
        *out = &engineInstance;
    return code;
}
int destroy(void*, ScalerClientProcs*, void*)
{
    ++script.destroys;
    return 0;
}
// Common ending of both render requests. With accept set, kScalerOk becomes kScalerAccepted and
// the real code waits in pending for waitProc; a failing code is answered at once either way.
int answer(int code)
{
    if (!script.accept)
        return code;
    script.pending = code;
    return code == kScalerOk ? kScalerAccepted : code;
}
int bitmap(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, void*, GlyphBitmap* b, void*)
{
    ++script.bitmaps;
    // The size fields are filled even when there is no buffer or it is too small; only the row
    // marks depend on the buffer. A failing code leaves the record untouched.
    if (script.bitmapCode == kScalerOk) {
        b->width = 20;
        b->rows = 10;
        b->bytesPerRow = glyphBitmapBytesPerRow(20);
        // A mark of its own in each row: row r's first byte is r + 1.
        if (b->buffer && b->size >= 10 * b->bytesPerRow)
            for (int r = 0; r < 10; ++r)
                b->buffer[r * b->bytesPerRow] = std::uint8_t(r + 1);
    }
    return answer(script.bitmapCode);
}
// Draws one square through the client's path procedures, then answers like bitmap does. The path
// is sent only for kScalerOk, so a failing request never calls back into the client.
int outline(void*, ScalerClientProcs*, void*, ScalerGlyphRecord*, const ScalerPathProcs* path, int hinting,
            void* data)
{
    ++script.outlines;
    script.lastHinting = hinting;
    if (script.outlineCode == kScalerOk) {
        // Corners of a square from 10 to 40 on both axes in 16.16 fixed point. The first is the
        // moveTo, the other three are lines, and closePath draws the last side.
        ScalerPoint p[4] = {{10 << 16, 10 << 16}, {40 << 16, 10 << 16}, {40 << 16, 40 << 16}, {10 << 16, 40 << 16}};
        path->beginPath(data, nullptr, 0x7FFFFFFF, std::int32_t(0x80000000));
        path->moveTo(&p[0], data, nullptr);
        for (int i = 1; i < 4; ++i)
            path->lineTo(&p[i], data, nullptr);
        path->closePath(data);
    }
    return answer(script.outlineCode);
}
void sizes(std::int32_t s[kScalerWorkBuffers])
{
    // Every work buffer asks for 1024 bytes, the size the growth test counts from.
    for (int i = 0; i < kScalerWorkBuffers; ++i)
        s[i] = 1024;
}
int waitProc(void*)
{
    int c = script.pending;
    script.pending = kScalerOk;
    return c;
}
int idleProc(void*) { return kScalerIdle; }

class GlyphProduction : public BootedTest {
protected:
    void SetUp() override
    {
        BootedTest::SetUp();
        // The script outlives each fixture, so without this the counters and codes of the previous
        // test would leak into the next.
        script = Script{};
        engine = ScalerInterface{};
        engine.createInstance = create;
        engine.destroyInstance = destroy;
        engine.renderBitmap = bitmap;
        engine.renderOutline = outline;
        engine.workBufferSizes = sizes;
        engine.wait = engine.waitNext = waitProc;
        engine.poll = engine.pollNext = engine.reset = idleProc;
        engine.engineId = 999;
        procs = ScalerClientProcs{};
        fontClientProcsFill(&procs);
        fontTypesReset();
        handler = fontTypeRegister(77);
        // The handler keeps pointers to members of this fixture, so the registration must not
        // outlast it; TearDown resets the font types for that reason.
        handler->scalerInterface = &engine;
        handler->clientProcs = &procs;
        workBuffersInit();
        desc = FontDesc{};
        desc.handler = handler;
        markCacheReset();
        markCacheResize(1 << 20, 200);
    }
    void TearDown() override
    {
        fontTypesReset();
        BootedTest::TearDown();
    }

    // Makes an instance with a uniform scale and no translation. The caller frees it with
    // fontInstFree; a scripted failure raises instead of returning.
    FontInst* instance(float scale = 12)
    {
        Matrix m{scale, 0, 0, scale, 0, 0};
        return fontInstCreate(&desc, m, 0, 0, nullptr);
    }

    // Renders one glyph with a new instance; answers the road or the error.
    std::string render(FontInst* inst)
    {
        GlyphState g{};
        g.handler = handler;
        g.inst = inst;
        // One use is taken here for glyphRender to give back. The check for zero uses below holds
        // on success and after a raised error alike.
        fontInstRetain(inst);
        std::string error = PSHarness::raisedName([&] { glyphRender(handler, &g); });
        EXPECT_FALSE(workBuffersBusy());
        EXPECT_EQ(inst->uses, 0u);
        if (!error.empty())
            return error;
        // A pending mark has to be the engine's 20 by 10 bitmap.
        if (g.pendingMark) {
            EXPECT_EQ(g.pendingMark->width, 20);
            EXPECT_EQ(g.pendingMark->height, 10);
        }
        return g.road == kGlyphRoadBitmap ? "bitmap" : g.road == kGlyphRoadOutline ? "outline" : "none";
    }

    ScalerInterface engine{};
    ScalerClientProcs procs{};
    FontTypeHandler* handler = nullptr;
    FontDesc desc{};
};

TEST_F(GlyphProduction, InstancesFollowTheCreateCodes)
{
    struct Case {
        std::deque<int> codes;
        std::string error;
        std::uint8_t flags;
        int creates;
    };
    // A too large or singular matrix gets one retry with the substitute matrix, and a second
    // failure is invalidfont. The other failing codes raise on the first call, so creates stays 1.
    const Case cases[] = {
        {{kScalerOk}, "", 0, 1},
        {{kScalerRefused}, "", kFontInstNoBitmap, 1},
        {{kScalerMatrixTooLarge, kScalerOk}, "", kFontInstNoBitmap | kFontInstSubstitute, 2},
        {{kScalerSingular, kScalerOk}, "", kFontInstNoBitmap | kFontInstSubstitute, 2},
        {{kScalerMatrixTooLarge, kScalerMatrixTooLarge}, "invalidfont", 0, 2},
        {{kScalerNoMemory}, "limitcheck", 0, 1},
        {{kScalerTranslation}, "invalidfont", 0, 1},
        {{kScalerBadArgument}, "invalidfont", 0, 1},
    };
    for (const Case& c : cases) {
        script = Script{};
        script.createCodes = c.codes;
        FontInst* inst = nullptr;
        std::string error = PSHarness::raisedName([&] { inst = instance(); });
        EXPECT_EQ(error, c.error) << c.codes.front();
        EXPECT_EQ(script.creates, c.creates) << c.codes.front();
        EXPECT_EQ(desc.useCount, 0u);
        // After an error inst is still null and there is nothing to free.
        if (!inst)
            continue;
        EXPECT_EQ(inst->flags, c.flags) << c.codes.front();
        if (inst->flags & kFontInstSubstitute) {
            // The retry takes the engine's substitute matrix [s 0 0 s 0 0].
            EXPECT_EQ(script.lastMatrix[0], 1000 << 16);
            EXPECT_EQ(script.lastMatrix[3], 1000 << 16);
            EXPECT_EQ(inst->substituteScale, 1000 << 16);
        }
        fontInstFree(inst, nullptr);
    }
    // Every instance made was freed, and the failed creations must not have left themselves
    // counted on the descriptor.
    EXPECT_EQ(desc.instanceCount, 0u);
}

TEST_F(GlyphProduction, WorkBuffersGrowByWholePagesForOneRendering)
{
    PagesStats before{};
    pagesStats(&before);
    workBuffersTake();
    ScalerBuffer* b = workBufferTable()[0];
    void* installed = b->data;
    ASSERT_EQ(b->size, 1024u);
    // Four bytes take in the terminating zero, so the string comparison after the growth can read
    // the block as text.
    std::memcpy(b->data, "abc", 4);
    // Asking for nothing more succeeds and must leave the installed buffer in place.
    EXPECT_EQ(procs.growWorkBuffer(b, 0, 1, nullptr), 1);
    EXPECT_EQ(b->data, installed);
    // Pages for what is needed on top of what it holds, contents kept.
    ASSERT_EQ(procs.growWorkBuffer(b, 10000, 1, nullptr), 1);
    EXPECT_NE(b->data, installed);
    // 1024 held plus 10000 needed is 11024 bytes, which takes two pages of 8192.
    EXPECT_EQ(b->size, 2u * 8192);
    EXPECT_STREQ(static_cast<const char*>(b->data), "abc");
    // Without keep-contents the grown block goes first.
    ASSERT_EQ(procs.growWorkBuffer(b, 20000, 0, nullptr), 1);
    // 16384 held plus 20000 needed is 36384 bytes; four pages give 32768, so it takes five.
    EXPECT_EQ(b->size, 5u * 8192);
    // More than the pages can ever hold: refused, nothing lost.
    void* held = b->data;
    // In 32-bit arithmetic 40960 plus this request wraps to 40944, less than the block already
    // holds, so a careless sum would look like success.
    EXPECT_EQ(procs.growWorkBuffer(b, 0xFFFFFFF0u, 1, nullptr), 0);
    EXPECT_EQ(b->data, held);
    workBuffersGive();
    EXPECT_FALSE(workBuffersBusy());
    PagesStats after{};
    pagesStats(&after);
    // Giving the buffers back returns the grown pages, so the free count is what it was before the
    // rendering.
    EXPECT_EQ(after.free, before.free);
    // The next rendering starts from the installed buffer again.
    workBuffersTake();
    EXPECT_EQ(workBufferTable()[0]->data, installed);
    workBuffersGive();
}

TEST_F(GlyphProduction, RoadsFollowTheRenderCodes)
{
    struct Case {
        int bitmapCode;
        int outlineCode;
        bool accept;
        std::string result;
        int bitmaps, outlines;
    };
    // Refused, no bitmap and no memory on the bitmap road fall through to the outline; other
    // bitmap failures raise without asking for one. On the outline road there is nothing left to
    // try, so no memory and refused become limitcheck.
    const Case cases[] = {
        {kScalerOk, kScalerOk, false, "bitmap", 1, 0},
        {kScalerOk, kScalerOk, true, "bitmap", 1, 0},
        {kScalerRefused, kScalerOk, false, "outline", 1, 1},
        {kScalerNoBitmap, kScalerOk, false, "outline", 1, 1},
        {kScalerNoMemory, kScalerOk, false, "outline", 1, 1},
        {kScalerRefused, kScalerNoMemory, false, "limitcheck", 1, 1},
        {kScalerRefused, kScalerRefused, false, "limitcheck", 1, 1},
        {kScalerRefused, kScalerProgramFailed, false, "invalidfont", 1, 1},
        {kScalerNoGlyphData, kScalerOk, false, "invalidfont", 1, 0},
        {kScalerTranslation, kScalerOk, true, "invalidfont", 1, 0},
    };
    for (const Case& c : cases) {
        script = Script{};
        // Made while createCodes is empty, so it carries no kFontInstNoBitmap and the bitmap road
        // is tried first.
        FontInst* inst = instance();
        script.bitmapCode = c.bitmapCode;
        script.outlineCode = c.outlineCode;
        script.accept = c.accept;
        EXPECT_EQ(render(inst), c.result) << c.bitmapCode << "/" << c.outlineCode;
        EXPECT_EQ(script.bitmaps, c.bitmaps) << c.bitmapCode;
        EXPECT_EQ(script.outlines, c.outlines) << c.bitmapCode;
        if (c.outlines) {
            EXPECT_EQ(script.lastHinting, 1);
        }
        fontInstFree(inst, nullptr);
    }
}

TEST_F(GlyphProduction, ABitmapGlyphIsAPlainMarkCacheBitmap)
{
    // What marking reads of a cached glyph: the all-ones format word, then
    // the engine's rows as it wrote them.
    script = Script{};
    FontInst* inst = instance();
    GlyphState g{};
    g.handler = handler;
    g.inst = inst;
    fontInstRetain(inst);
    ASSERT_EQ(PSHarness::raisedName([&] { glyphRender(handler, &g); }), "");
    ASSERT_NE(g.pendingMark, nullptr);
    const auto* data = arenaAt<const std::uint8_t>(g.pendingMark->data);
    EXPECT_EQ(data[0] & data[1] & data[2] & data[3], 0xFF);
    // Row r starts after the 4-byte format word, at 4 plus r strides, and must begin with the r +
    // 1 that bitmap wrote.
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ(data[4 + r * glyphBitmapBytesPerRow(20)], r + 1) << r;
    MaskBitmap mask{g.pendingMark->width, g.pendingMark->height, arenaAt<const std::uint32_t>(g.pendingMark->data),
                    0, kMaskMarkCache};
    EXPECT_EQ(maskBitmapBytes(&mask), 4 + 10 * std::int32_t(glyphBitmapBytesPerRow(20)));
    // The pending mark is still held by the glyph state, so the test gives it back itself.
    markCacheRelease(g.pendingMark, nullptr);
    fontInstFree(inst, nullptr);
}

TEST_F(GlyphProduction, OutlineOnlyInstancesSkipTheBitmapRoad)
{
    script.createCodes = {kScalerMatrixTooLarge, kScalerOk};
    FontInst* inst = instance();
    EXPECT_EQ(render(inst), "outline");
    EXPECT_EQ(script.bitmaps, 0);
    EXPECT_EQ(script.lastHinting, 0); // substitute outlines are never hinted
    fontInstFree(inst, nullptr);
    // Clears the counters and the leftover hinting value, so the stroked half is judged on its own
    // requests with an ordinary, non-substitute instance.
    script = Script{};
    desc.flags |= kFontDescStroked;
    inst = instance();
    EXPECT_EQ(render(inst), "outline");
    EXPECT_EQ(script.bitmaps, 0);
    fontInstFree(inst, nullptr);
}

// Outlines are filled with the plain fill outside a 4 to 2000 pixel em,
// else with the offset fill, at flatness 0.1875 below a 34-pixel em and 0.5
// from it (divided by 1.9 for the 0.45-pixel edge offset).
std::vector<float> attempts;

TEST_F(GlyphProduction, OutlinesAreFlattenedAndFilledByTheirEmSize)
{
    // With an em of 1000 units, a scale of em / 1000 gives the em in device pixels: 33 pixels is a
    // scale of 0.033.
    handler->emSize = 1000.0f;
    // A page that takes every mark, its clip the whole page.
    DeviceProcs page{};
    page.mark = [](Device*, regionRecord*, regionRecord*, MarkColour*) { return 1; };
    page.getBounds = page.getPageBounds = [](Device*, DeviceBounds* out) {
        *out = DeviceBounds{-30000, 30000, -30000, 30000};
    };
    auto* device = static_cast<Device*>(memCalloc(1, sizeof(Device)));
    device->procs = &page;
    // The high count keeps reference drops from bringing it to zero while its procs point at a
    // local of this test.
    device->useCount = 1000;
    Device* held = gsDevice();
    gstate->device = arenaOff(device);
    // The clip has to be rebuilt from the new device's bounds; it is rebuilt again once the old
    // device is back.
    initClip();
    // The lambda captures nothing, hence the file-level attempts. Only attempt 0 is recorded, so
    // one entry means one offset fill, however often it retried.
    outlineOffsetAttemptHookSet([](int n, float flatness) {
        if (n == 0)
            attempts.push_back(flatness);
    });
    struct Case {
        float em;         // device pixels
        float flatness;   // 0: the plain fill
    };
    // 33 and 34 sit on either side of the flatness step, while 3 and 2500 fall outside the range
    // of the offset fill.
    for (const Case& c : {Case{3, 0}, Case{33, 0.1875f}, Case{34, 0.5f}, Case{40, 0.5f}, Case{2500, 0}}) {
        script = Script{};
        attempts.clear();
        FontInst* inst = instance(c.em / 1000.0f);
        // Set by hand to force the outline road while keeping the instance's own matrix; a
        // scripted refusal at creation would set the same flag.
        inst->flags |= kFontInstNoBitmap;
        EXPECT_EQ(render(inst), "outline") << c.em;
        if (c.flatness == 0) {
            EXPECT_TRUE(attempts.empty()) << c.em;
        } else {
            ASSERT_EQ(attempts.size(), 1u) << c.em;
            // 0.1875 / 1.9 is about 0.0987 and 0.5 / 1.9 about 0.263.
            EXPECT_NEAR(attempts[0], c.flatness / 1.9f, 1e-5f) << c.em;
        }
        fontInstFree(inst, nullptr);
    }
    outlineOffsetAttemptHookSet(nullptr);
    gstate->device = arenaOff(held);
    initClip();
}

// A stroke of a glyph covers whole device pixels: its width is scaled to
// the rounded device width (one pixel less when rounding down).
TEST_F(GlyphProduction, GlyphStrokesCoverWholePixels)
{
    struct Case {
        float w, scale;
        bool down;
        float lineWidth, pixels;
    };
    // Width 1 at scale 2.6 is 2.6 pixels, rounded to 3, so the line width becomes 3 / 2.6;
    // rounding down takes one off, giving 2 / 2.6. At 0.6 the rounded 1 drops to 0. At 40000 the
    // width stays as given and the answer is -1.
    const Case cases[] = {
        {0, 3, false, 0, 0},            {1, 2.6f, false, 3 / 2.6f, 3}, {1, 2.6f, true, 2 / 2.6f, 2},
        {1, 0.6f, true, 0, 0},          {1, 40000, false, 1, -1},     {0.5f, 4, false, 0.5f, 2},
    };
    for (const Case& c : cases) {
        Matrix m{c.scale, 0, 0, c.scale, 0, 0};
        ctmSet(m);
        float pixels = glyphStrokeWidthSet(Fixed(c.w * 65536.0f), c.down);
        EXPECT_NEAR(gstate->lineWidth, c.lineWidth, 1e-3f) << c.w << " at " << c.scale;
        EXPECT_EQ(pixels, c.pixels) << c.w << " at " << c.scale;
        EXPECT_EQ(gstate->strokeScale, 0.0f);
    }
}

// Metrics and Metrics2 entries replace what the engine would say of a
// glyph's side bearing, advance and vertical metrics; a wrong shape is
// invalidfont.
TEST_F(GlyphProduction, MetricsEntriesOverrideTheEngines)
{
    GraphicsRun r = run("<< /Metrics << /A [10 20 30 40] /B 7 /C [1 2 3] /D [5 6] >> "
                        "/Metrics2 << /A [0 -1000 250 880] /D [1 2 3] >> >>");
    ASSERT_EQ(r.error, "");
    // The dictionary the run left on the operand stack becomes the descriptor's font, where the
    // entries are looked up.
    opStackPop(&desc.font);
    desc.flags |= kFontDescMetrics;
    struct Case {
        const char* name;
        std::string error;
        std::int32_t mode;
        Fixed side[2], width[2];
        bool metrics2;
    };
    // C fails on its three-number Metrics entry before anything is stored. D's Metrics entry is
    // good, so its mode and values stand when the three-number Metrics2 entry raises afterwards.
    const Case cases[] = {
        {"A", "", 4, {10 << 16, 20 << 16}, {30 << 16, 40 << 16}, true},
        {"B", "", 1, {0, 0}, {7 << 16, 0}, false},
        {"C", "invalidfont", 0, {0, 0}, {0, 0}, false},
        {"D", "invalidfont", 2, {5 << 16, 0}, {6 << 16, 0}, false},
        {"E", "", 0, {0, 0}, {0, 0}, false}, // no entry: the engine's
    };
    for (const Case& c : cases) {
        FontInst* inst = instance();
        GlyphState g{};
        g.handler = handler;
        g.inst = inst;
        g.key = glyphNameIntern(1, c.name, true);
        fontInstRetain(inst);
        EXPECT_EQ(PSHarness::raisedName([&] { glyphRender(handler, &g); }), c.error) << c.name;
        EXPECT_EQ(inst->uses, 0u) << c.name;
        EXPECT_EQ(g.metrics.supplyMode, c.mode) << c.name;
        EXPECT_EQ(g.metrics.sideBearingX, c.side[0]) << c.name;
        EXPECT_EQ(g.metrics.sideBearingY, c.side[1]) << c.name;
        EXPECT_EQ(g.metrics.widthX, c.width[0]) << c.name;
        EXPECT_EQ(g.metrics.widthY, c.width[1]) << c.name;
        EXPECT_EQ((g.glyphFlags & kGlyphHasMetrics2) != 0, c.metrics2) << c.name;
        if (c.metrics2) {
            // Multiplied rather than shifted, because shifting a negative value left is undefined
            // before C++20.
            EXPECT_EQ(g.vertical[1], -1000 * 65536);
            EXPECT_EQ(g.vertical[2], 250 << 16);
        }
        fontInstFree(inst, nullptr);
    }
}

// Vertical metrics: the defaults when the descriptor asks for them, else
// CDevProc run on the ordered box under the given matrix, its answer
// swapped back.
TEST_F(GlyphProduction, VerticalMetricsComeFromCDevProcOrTheDefaults)
{
    // The procedure takes the key off the top, packs the ten numbers into got, notes the current
    // matrix, changes element 7 to -900 and leaves all ten as its answer.
    ASSERT_EQ(run("/ctm null def << /CDevProc { /k exch def 10 array astore /got exch def "
                  "/ctm matrix currentmatrix def got 7 -900 put got aload pop } >>")
                  .error,
              "");
    opStackPop(&desc.font);
    FontInst* inst = instance();
    GlyphState g{};
    g.handler = handler;
    g.inst = inst;
    g.key = glyphNameIntern(1, "A", true);
    // The box is given with llx 50 right of urx 10, so the procedure must see 10 before 50 and the
    // record must get them back in its own order.
    GlyphMetricsRecord m{600, 0, 600, 0, 50, -20, 10, 700, 300, 880};
    Matrix at{0.5f, 0, 0, 0.5f, 0, 0};
    glyphVerticalMetrics(&g, &m, at);
    // The procedure's order puts the box before the vertical advance, unlike the record. -900
    // prints without a fraction because the procedure stored an integer, and 0.5 shows that the
    // given matrix was current.
    EXPECT_EQ(run("got k ctm 0 get").stack, "[600.0 0.0 10.0 -20.0 50.0 700.0 600.0 -900 300.0 880.0] /A 0.5");
    EXPECT_EQ(m.llx, 50.0f);
    EXPECT_EQ(m.urx, 10.0f);
    EXPECT_EQ(m.w1y, -900.0f);
    EXPECT_EQ(m.vx, 300.0f);

    // The font still has its CDevProc, so this also shows that the flag wins over the procedure:
    // w1y comes out as -1000, not -900.
    desc.flags |= kFontDescDefaultVertical;
    m = GlyphMetricsRecord{600, 0, 600, 0, 0, 0, 10, 10, 0, 0};
    glyphVerticalMetrics(&g, &m, at);
    EXPECT_EQ(m.w1x, 0.0f);
    EXPECT_EQ(m.w1y, -1000.0f);
    // Half of the 600 advance.
    EXPECT_EQ(m.vx, 300.0f);
    EXPECT_EQ(m.vy, 880.0f);
    fontInstFree(inst, nullptr);
}

} // namespace
} // namespace glyphRenderTest
