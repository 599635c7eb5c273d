// Font descriptors and font instances in their keyed tables: sharing per
// font and per matrix, use counts, idle purges, restore, engine errors, and
// the glyph matrix of an instance.
#include <deque>

#include "fontsFixture.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTables.h"
#include "interp/fonts/readyFont.h"

namespace fontTablesTest {
namespace {

// The tests here run the descriptor and instance tables against a fake scaler engine. Its
// callbacks count their calls in one global record, which SetUp clears, so each test reads totals
// of its own. A lookup takes a font entry and a ready font, calls dataCreate for a new descriptor
// and create for a new instance, and leaves a use on the instance. The test gives that use back
// with fontInstRelease, and only then can a purge or a restore destroy the records and raise the
// destroy counts.
struct Engine {
    std::deque<int> createCodes;
    int creates = 0, destroys = 0, dataMade = 0, dataGone = 0;
    bool dataFails = false;
    Fixed lastMatrix[6] = {};
};
Engine engine;
int engineInstance = 0;

int create(void*, const Fixed m[6], const Fixed*, Fixed, Fixed, ScalerClientProcs* procs, void** out, void*)
{
    // Counted before the result is chosen, so failed attempts count as well.
    ++engine.creates;
    std::memcpy(engine.lastMatrix, m, sizeof engine.lastMatrix);
    procs->substituteScale = 1 << 16;
    int code = kScalerOk;
    // Each call takes one scripted code from the front; once the queue is empty, every further
    // call succeeds.
    if (!engine.createCodes.empty()) {
        code = engine.createCodes.front();
        engine.createCodes.pop_front();
    }
    // A refused instance is still handed out; the other codes leave *out untouched. Every instance
    // gets the same address, so tests tell engine instances apart by the counts alone.
    if (code == kScalerOk || code == kScalerRefused)
        *out = &engineInstance;
    return code;
}
int destroy(void*, ScalerClientProcs*, void*)
{
    ++engine.destroys;
    return 0;
}
std::uint32_t dataCreate(FontTypeHandler*, const PSObject&, std::uint32_t, std::uint32_t, FontDesc*)
{
    // The raise leaves the function here, so dataMade counts only data that was really made.
    if (engine.dataFails)
        raiseInvalidFont();
    ++engine.dataMade;
    return 5000;
}
void dataDestroy(FontTypeHandler*, FontDesc*) { ++engine.dataGone; }

class FontTables : public FontsTest {
protected:
    void SetUp() override
    {
        FontsTest::SetUp();
        engine = Engine{};
        scaler = ScalerInterface{};
        scaler.createInstance = create;
        scaler.destroyInstance = destroy;
        procs = ScalerClientProcs{};
        fontClientProcsFill(&procs);
        handler = fontTypeRegister(77);
        // The handler is given pointers to members of this fixture object, and gtest makes a new
        // object for each test, so they must be set again every time.
        handler->scalerInterface = &scaler;
        handler->clientProcs = &procs;
        handler->fontDataCreate = dataCreate;
        handler->fontDataDestroy = dataDestroy;
        ASSERT_NE(fontDescTable(), nullptr);
        ASSERT_NE(fontInstTable(), nullptr);
    }
    void TearDown() override
    {
        // Runs before the base teardown, while the handler and the callbacks it points to still
        // exist for the records being destroyed.
        fontTablesPurgeIdle();
        FontsTest::TearDown();
    }

    // A font record of its own for the dictionary the text makes.
    MakeFontEntry font(const char* dictText, const Matrix& fontMatrix = Matrix{0.001f, 0, 0, 0.001f, 0, 0})
    {
        FontUniqueKey key{};
        FontHashRecord* record = fontHashFindOrCreate(key, FontBitmapFlags{}, &fontMatrix);
        EXPECT_NE(record, nullptr);
        MakeFontEntry e{};
        e.handler = handler;
        e.key.fid = record->fid;
        e.key.origFont = runText(dictText);
        return e;
    }

    static ReadyFontEntry ready(float scale)
    {
        // The instance link starts out null, so the first lookup with this entry has to go through
        // the table.
        ReadyFontEntry r{};
        r.key.matrix = Matrix{scale, 0, 0, scale, 0, 0};
        return r;
    }

    // Looks up descendant 0. The result carries one use for the caller to release, and r.instances
    // is left pointing at it; a test clears that link before a purge may destroy the instance.
    FontInst* lookup(MakeFontEntry& f, ReadyFontEntry& r)
    {
        return fontInstLookup(&f, &r, 0, f.key.origFont, nullptr);
    }

    ScalerInterface scaler{};
    ScalerClientProcs procs{};
    FontTypeHandler* handler = nullptr;
};

TEST_F(FontTables, InstancesAreSharedPerMatrixAndDescriptorsPerFont)
{
    MakeFontEntry f = font("<< /UniqueID 11 >>");
    ReadyFontEntry at12 = ready(12), again12 = ready(12), at24 = ready(24);
    FontInst* a = lookup(f, at12);
    FontInst* b = lookup(f, again12); // another ready font, the same matrix: the table's record
    FontInst* c = lookup(f, at24);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(at12.instances, a); // linked, so the next glyph skips the table
    // Three lookups but two matrices, scales 12 and 24, so the engine is asked twice, and both
    // instances share one set of font data.
    EXPECT_EQ(engine.creates, 2);
    EXPECT_EQ(engine.dataMade, 1);
    EXPECT_EQ(a->desc, c->desc);
    EXPECT_EQ(a->key.uniqueId, 11u);
    // instanceCount counts records, while useCount sums the uses of those records: two for a,
    // looked up twice, and one for c make 3.
    EXPECT_EQ(a->desc->instanceCount, 2u);
    EXPECT_EQ(a->uses, 2u);
    EXPECT_EQ(a->desc->useCount, 3u);
    // The engine gets the glyph matrix: FontMatrix x the ready font's matrix.
    EXPECT_EQ(engine.lastMatrix[0], pflttofix(0.024f));

    // Another dictionary with another UniqueID is another descriptor.
    MakeFontEntry g = font("<< /UniqueID 12 >>");
    ReadyFontEntry other = ready(12);
    FontInst* d = lookup(g, other);
    EXPECT_NE(d->desc, a->desc);
    EXPECT_EQ(engine.dataMade, 2);

    // a and b are the same pointer, so this list releases it twice, matching its two lookups.
    for (FontInst* i : {a, b, c, d})
        fontInstRelease(i);
    // Records without uses stay in the table until a purge, which is why a can still be read here.
    EXPECT_EQ(a->uses, 0u);
    EXPECT_EQ(a->desc->useCount, 0u);
}

TEST_F(FontTables, CIDFontDescendantsTakeTheirOwnFontMatrixAndLink)
{
    MakeFontEntry f = font("<< /CIDFontType 0 /FDArray [<< /FontMatrix [0.001 0 0 0.001 0 0] >> "
                           "<< /FontMatrix [0.002 0 0 0.002 0 0] >>] >>",
                           Matrix{1, 0, 0, 1, 0, 0});
    ReadyFontEntry r = ready(10);
    // With two instances the field points to an array with one link per descendant; in the
    // single-instance tests it holds the instance itself.
    void* links[2] = {nullptr, nullptr};
    r.keyKind = kReadyFontByCID;
    r.instanceCount = 2;
    r.instances = links;
    // Index 1 goes first, so a link filled by order of arrival would show up as an error. Its
    // matrix is 0.002 x 10 = 0.02, and index 0 then gives 0.001 x 10 = 0.01.
    FontInst* second = fontInstLookup(&f, &r, 1, f.key.origFont, nullptr);
    EXPECT_EQ(engine.lastMatrix[0], pflttofix(0.02f));
    FontInst* first = fontInstLookup(&f, &r, 0, f.key.origFont, nullptr);
    EXPECT_EQ(engine.lastMatrix[0], pflttofix(0.01f));
    EXPECT_NE(first, second);
    EXPECT_NE(first->desc, second->desc); // the descendant index is part of the descriptor
    EXPECT_EQ(links[0], first);
    EXPECT_EQ(links[1], second);
    fontInstRelease(first);
    fontInstRelease(second);
    r.instances = nullptr;
    r.instanceCount = 0;
}

TEST_F(FontTables, IdleRecordsGoOnAPurgeAndHeldOnesStay)
{
    MakeFontEntry f = font("<< >>");
    ReadyFontEntry held = ready(10), idle = ready(20);
    FontInst* h = lookup(f, held);
    fontInstRelease(lookup(f, idle));
    // The purge destroys this instance, so the link to it has to go first or it would dangle.
    idle.instances = nullptr;
    fontTablesPurgeIdle();
    EXPECT_EQ(engine.destroys, 1);
    EXPECT_EQ(engine.dataGone, 0); // the held instance keeps its descriptor
    EXPECT_EQ(h->desc->instanceCount, 1u);
    FontDesc* desc = h->desc;
    // The final false asks for a find without creation, so null below means the descriptor is
    // gone. The find adds no use either, or the second purge could not drop the descriptor.
    EXPECT_EQ(fontDescLookup(&f, 0, 0, f.key.origFont, false), desc);

    fontInstRelease(h);
    held.instances = nullptr;
    fontTablesPurgeIdle();
    EXPECT_EQ(engine.destroys, 2);
    EXPECT_EQ(engine.dataGone, 1);
    EXPECT_EQ(fontDescLookup(&f, 0, 0, f.key.origFont, false), nullptr);
    std::uint32_t limit = 0, total = 0;
    keyedCacheUsage(fontInstTable(), &limit, &total);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(limit, kFontInstLimit);
}

TEST_F(FontTables, UseCountsPassSixteenBits)
{
    MakeFontEntry f = font("<< >>");
    ReadyFontEntry r = ready(10);
    FontInst* inst = lookup(f, r);
    // More than 65535: a 16-bit counter would wrap, and 70001 uses would read as 4465.
    constexpr std::uint32_t kMany = 70000;
    for (std::uint32_t i = 0; i < kMany; ++i)
        fontInstRetain(inst);
    EXPECT_EQ(inst->uses, kMany + 1);
    for (std::uint32_t i = 0; i < kMany; ++i)
        fontInstRelease(inst);
    // Still held once: a purge must leave it and its descriptor alone.
    fontTablesPurgeIdle();
    EXPECT_EQ(engine.destroys, 0);
    EXPECT_EQ(inst->uses, 1u);
    EXPECT_EQ(inst->desc->useCount, 1u);
    fontInstRelease(inst);
}

TEST_F(FontTables, ARestoreDropsTheDescriptorsOfFontsItDiscards)
{
    MakeFontEntry kept = font("<< >>");
    ASSERT_EQ(result("/S save def"), "");
    // Made after the save, so the restore discards this dictionary, while the one made before it
    // survives.
    MakeFontEntry gone = font("<< >>");
    ReadyFontEntry r1 = ready(10), r2 = ready(10);
    fontInstRelease(lookup(kept, r1));
    fontInstRelease(lookup(gone, r2));
    r1.instances = r2.instances = nullptr;
    ASSERT_EQ(engine.dataMade, 2);
    ASSERT_EQ(result("S restore"), "");
    EXPECT_EQ(engine.dataGone, 1);
    EXPECT_EQ(engine.destroys, 1); // the dropped descriptor's idle instance went with it
    EXPECT_NE(fontDescLookup(&kept, 0, 0, kept.key.origFont, false), nullptr);
}

TEST_F(FontTables, FailedInstancesLeaveNothingHeld)
{
    struct Case {
        std::deque<int> codes;
        bool dataFails;
        float scale;
        std::string error;
    };
    const Case cases[] = {
        {{kScalerNoMemory}, false, 10, "limitcheck"},
        {{kScalerMatrixTooLarge, kScalerSingular}, false, 10, "invalidfont"},
        {{kScalerBadArgument}, false, 10, "invalidfont"},
        {{}, true, 10, "invalidfont"},      // the engine's font data
        {{}, false, 0, "undefinedresult"}, // a singular glyph matrix
    };
    for (const Case& c : cases) {
        engine = Engine{};
        engine.createCodes = c.codes;
        engine.dataFails = c.dataFails;
        MakeFontEntry f = font("<< >>");
        ReadyFontEntry r = ready(c.scale);
        EXPECT_EQ(PSHarness::raisedName([&] { lookup(f, r); }), c.error) << c.error;
        EXPECT_EQ(r.instances, nullptr);
        FontDesc* desc = fontDescLookup(&f, 0, 0, f.key.origFont, false);
        // The descriptor comes before the instance. Only failing font data leaves none; after an
        // engine error or a singular matrix it stays in the table, idle and without instances.
        EXPECT_EQ(desc != nullptr, !c.dataFails);
        if (desc) {
            EXPECT_EQ(desc->useCount, 0u);
            EXPECT_EQ(desc->instanceCount, 0u);
        }
    }
}

TEST_F(FontTables, GlyphMatricesTakeWholePixelsOutOfTheTranslation)
{
    struct Case {
        Matrix fontMatrix;
        bool descendant;
        float scale;
        bool taken;
        float dx, dy, tx, ty;
    };
    // Each translation is scaled first, then split. 0.1 x 1000 gives 100 whole pixels and no rest;
    // -0.75 gives floor(-0.25) = -1 and leaves 0.25; 2.5 gives floor(3.0) = 3 and leaves -0.5. In
    // the last case the descendant's offset 1 is scaled by the font matrix to 3.
    const Case cases[] = {
        {{0.001f, 0, 0, 0.001f, 0, 0}, false, 12, false, 0, 0, 0, 0},
        {{0.001f, 0, 0, 0.001f, 0.1f, 0.2f}, false, 1000, true, 100, 200, 0, 0},
        {{1, 0, 0, 1, 0.25f, 0}, false, 1, false, 0, 0, 0.25f, 0},       // below half a pixel stays
        {{1, 0, 0, 1, -0.75f, 2.5f}, false, 1, true, -1, 3, 0.25f, -0.5f}, // floor(x + 0.5)
        {{3, 0, 0, 3, 0, 0}, true, 1, true, 3, 0, 0, 0},                  // [2 0 0 2 1 0] first
    };
    const Matrix descendant{2, 0, 0, 2, 1, 0};
    for (const Case& c : cases) {
        FontHashRecord record{};
        record.fontMatrix = c.fontMatrix;
        Matrix out;
        float d[2];
        Matrix t{c.scale, 0, 0, c.scale, 0, 0};
        EXPECT_EQ(glyphMatrixCompute(&record, c.descendant ? &descendant : nullptr, t, &out, d), c.taken);
        EXPECT_FLOAT_EQ(d[0], c.dx);
        EXPECT_FLOAT_EQ(d[1], c.dy);
        // An absolute tolerance, because EXPECT_FLOAT_EQ compares in units of the last place and
        // allows almost nothing around zero.
        EXPECT_NEAR(out.tx, c.tx, 1e-4);
        EXPECT_NEAR(out.ty, c.ty, 1e-4);
    }

    // An instance keeps the displacement and flags it pending.
    MakeFontEntry f = font("<< >>", Matrix{0.001f, 0, 0, 0.001f, 0.1f, 0});
    ReadyFontEntry r = ready(1000);
    FontInst* inst = lookup(f, r);
    EXPECT_TRUE(inst->flags & kFontInstDisplacement);
    EXPECT_FLOAT_EQ(inst->displacement[0], 100);
    fontInstRelease(inst);
    r.instances = nullptr;
}

} // namespace
} // namespace fontTablesTest
