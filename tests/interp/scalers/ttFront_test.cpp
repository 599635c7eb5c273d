// The TrueType engine behind the scaler interface, reading a DejaVu font
// through fetchGlyphData as the font machinery will: instances, bitmaps
// and their reported widths, runs, outlines, metrics, the matrix checks,
// font switching and the codes of broken fonts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interp/scalers/t1Raster.h"
#include "interp/scalers/ttCore.h"
#include "interp/scalers/ttFront.h"
#include "ttHarness.h"
#include "ttTinyFont.h"

namespace ttFrontTest {
namespace {

const std::string kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Stands in for the font machinery's data side. A pointer to it goes as client data to the scaler
// calls, and fetch lends out ranges of font while outstanding counts the blocks lent and not yet
// given back. The tests expect that count to be 0 once a scaler call has returned, whether it
// succeeded or failed.
struct Client {
    std::vector<std::uint8_t> font;
    int outstanding = 0;
    std::map<std::uint32_t, int> reads; // by table kind
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> blocks;

    static void* fetch(int kind, void* r, void* data)
    {
        auto* c = static_cast<Client*>(data);
        auto* request = static_cast<FontDataRequest*>(r);
        // A release comes through the same procedure as a fetch, so it is told apart by kind
        // first; it must neither count as a read nor go through the range check.
        if (kind == kFetchFontBytesRelease) {
            EXPECT_GT(c->outstanding, 0);
            --c->outstanding;
            return nullptr;
        }
        EXPECT_EQ(kind, kFetchFontBytes);
        // Counted before the range check, so a read that is refused below counts too.
        ++c->reads[request->tableKind];
        // The sum is taken in 64 bits because a 32-bit offset plus length could wrap round and
        // pass as a small number. A refused request returns null without raising outstanding, so
        // nothing is owed back for it.
        if (request->length == 0 || std::uint64_t(request->offset) + request->length > c->font.size()) return nullptr;
        ++c->outstanding;
        // The block is a pointer into font itself, not a copy, so font may be resized only while
        // nothing is outstanding.
        return c->font.data() + request->offset;
    }
};

// The work buffers a glyph record points to. Outgrown blocks stay in storage until this object
// dies, so a pointer taken before a growth still points at live memory.
struct Buffers {
    std::vector<std::unique_ptr<std::vector<std::uint64_t>>> storage;
    ScalerBuffer buffers[kScalerWorkBuffers] = {};
    ScalerBuffer* pointers[kScalerWorkBuffers] = {};

    Buffers()
    {
        // The pointers are addresses inside this same object, so a Buffers has to stay where it
        // was built.
        for (int i = 0; i < kScalerWorkBuffers; ++i) pointers[i] = &buffers[i];
    }
    static int grow(ScalerBuffer* b, std::uint32_t bytes, int keep, void* data)
    {
        auto* self = static_cast<Buffers*>(data);
        // The byte count is added to the present size and rounded up to whole 8-byte words: a
        // buffer of 16 bytes asked for 10 more gets (16 + 10 + 7) / 8 = 4 words, 32 bytes. The new
        // words start as zero.
        auto next = std::make_unique<std::vector<std::uint64_t>>((b->size + bytes + 7) / 8);
        // On the first growth data is still null, so there is nothing to copy even if keep is set.
        if (keep && b->data) std::memcpy(next->data(), b->data, b->size);
        b->data = next->data();
        b->size = std::uint32_t(next->size() * 8);
        self->storage.push_back(std::move(next));
        return 1;
    }
};

// One scaler interface bound to one font. The constructor fills in the client procedures and
// initialises the interface, and the destructor gives back the shared state, so instances are
// destroyed before the Engine goes out of scope.
struct Engine {
    Client client;
    Buffers buffers;
    ScalerClientProcs procs{};
    ScalerInterface scaler{};
    std::vector<void*> blocks;

    static void* allocate(std::uint32_t bytes, void*) { return std::calloc(1, bytes); }
    static void release(void* p, void*) { std::free(p); }
    static int bitmapBuffer(std::uint32_t bytes, GlyphBitmap* bitmap, void*)
    {
        // A single block shared by all Engines: the next bitmap asked for overwrites this one, so
        // a test has to look at a glyph's pixels before it renders another.
        static std::vector<std::uint8_t> storage;
        storage.assign(bytes, 0);
        bitmap->buffer = storage.data();
        bitmap->size = bytes;
        return 1;
    }

    explicit Engine(std::vector<std::uint8_t> font)
    {
        client.font = std::move(font);
        // The lambda captures nothing and ignores its client argument, so it finds the storage
        // through the static currentBuffers.
        procs.growWorkBuffer = [](ScalerBuffer* b, std::uint32_t n, int keep, void*) {
            return Buffers::grow(b, n, keep, currentBuffers);
        };
        procs.getBitmapBuffer = bitmapBuffer;
        procs.allocateBlock = allocate;
        procs.freeBlock = release;
        procs.fetchGlyphData = Client::fetch;
        // Set before the interface is initialised, so that a growth requested from there on finds
        // this Engine's storage.
        currentBuffers = &buffers;
        scaler.releaseShared = nullptr;
        EXPECT_EQ(trueTypeScalerInterfaceInit(&scaler, &procs, nullptr), 0);
    }
    ~Engine() { scaler.releaseShared(&procs, nullptr); }

    // An instance at `ppem` pixels an em on a device with y down.
    int create(Fixed ppem, void** out, Fixed tx = 0)
    {
        // All entries are 16.16. The y scale is negated because device y runs down, so at 12
        // pixels an em the matrix is 12, 0, 0, -12. The offset tx is taken raw: 32768 means half a
        // pixel.
        const Fixed m[6] = {ppem, 0, 0, -ppem, tx, 0};
        return scaler.createInstance(nullptr, m, nullptr, 300 * kFixedOne, 300 * kFixedOne, &procs, out, &client);
    }

    // Holds the buffers of the Engine built last, so the tests keep one Engine alive at a time.
    static inline Buffers* currentBuffers = nullptr;
};

// A request together with the places its results go. The record points at this object's own
// metrics and box, so a Glyph is used where it was built and not copied, and the Buffers it was
// given must outlive it.
struct Glyph {
    TrueTypeGlyphRequest request{1, 0};
    ScalerMetrics metrics{};
    Fixed box[4] = {};
    ScalerGlyphRecord record{};
    GlyphBitmap bitmap{};

    Glyph(Buffers& b, int index)
    {
        // The code serves as a glyph index here: the bitmap test hands the same 43 to the core's
        // outline call and compares the results.
        request.code = index;
        record = ScalerGlyphRecord{b.pointers, &metrics, box};
    }
};

class TrueTypeFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running. The range test further down builds
        // its own font, so it does without this fixture.
        if (!std::filesystem::exists(kSans)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    }
};

// The core's own bitmap of a glyph, for comparison.
std::vector<std::uint8_t> coreBitmap(int ppem, int glyph, TtAnswer* out)
{
    TtHarness h;
    EXPECT_EQ(h.open(ttReadFile(kSans)), 0u);
    EXPECT_EQ(h.scale(Fixed(ppem) << 16), 0u);
    EXPECT_EQ(h.outline(std::uint16_t(glyph), true), 0u);
    EXPECT_EQ(ttBitmapBounds(&h.request, &h.answer), 0u);
    // The bounds call works out how large areas 5 to 7 must be for this glyph, so they can be
    // allocated only after it and must be in place before the scan.
    for (int i = 5; i < 8; ++i) h.allocate(i, h.answer.sizes[i]);
    EXPECT_EQ(ttBitmapScan(&h.request, &h.answer), 0u);
    *out = h.answer;
    // The bytes are copied because the harness ends with this function. For the same reason the
    // caller uses just the numbers in the answer, not its pointers.
    return std::vector<std::uint8_t>(h.answer.bitmap,
                                     h.answer.bitmap + (h.answer.highRow - h.answer.lowRow) * h.answer.rowBytes);
}

TEST_F(TrueTypeFront, BitmapsAreTheCoresAndAWholeWordWidthReportsOneMore)
{
    Engine e(ttReadFile(kSans));
    bool saw64 = false, saw63 = false;
    // 'H' (glyph 43) at growing sizes until its bitmap is 63 and 64 pixels wide.
    for (int ppem = 60; ppem < 120 && !(saw64 && saw63); ++ppem) {
        SCOPED_TRACE("ppem " + std::to_string(ppem));
        void* instance = nullptr;
        ASSERT_EQ(e.create(Fixed(ppem) << 16, &instance), 0);
        Glyph g(e.buffers, 43);
        ASSERT_EQ(e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client), 0);
        TtAnswer core;
        const std::vector<std::uint8_t> expected = coreBitmap(ppem, 43, &core);
        const int columns = core.rightColumn - core.leftColumn;
        EXPECT_EQ(g.bitmap.rows, core.highRow - core.lowRow);
        EXPECT_EQ(g.bitmap.bytesPerRow, std::uint32_t(core.rowBytes));
        EXPECT_EQ(std::vector<std::uint8_t>(g.bitmap.buffer, g.bitmap.buffer + expected.size()), expected);
        // 64 columns are reported as 65, while 63 stay 63. The row stride and the bytes compared
        // above are the core's in both cases, so the extra column exists in the reported width
        // alone.
        const int width = columns % 32 == 0 ? columns + 1 : columns;
        EXPECT_EQ(g.bitmap.width, width);
        // The box grows by one unit of 16.16, 1/65536 of a pixel, and not by a whole pixel.
        EXPECT_EQ(g.box[2] - g.box[0], Fixed(columns << 16) + (columns % 32 == 0 ? 1 : 0));
        EXPECT_EQ(g.box[3] - g.box[1], Fixed(g.bitmap.rows << 16));
        EXPECT_EQ(g.bitmap.originX, -(g.box[0] >> 16));
        saw64 |= columns == 64;
        saw63 |= columns == 63;
        EXPECT_EQ(e.client.outstanding, 0);
        e.scaler.destroyInstance(instance, &e.procs, &e.client);
    }
    // Without these two checks the loop could end without having met a whole-word width, and the
    // rule would go untested.
    EXPECT_TRUE(saw64);
    EXPECT_TRUE(saw63);
}

TEST_F(TrueTypeFront, MetricsRunsAndOutlines)
{
    Engine e(ttReadFile(kSans));
    void* instance = nullptr;
    ASSERT_EQ(e.create(Fixed(20) << 16, &instance), 0);
    Glyph g(e.buffers, 43); // 'H': advance 1540 of 2048 units
    ASSERT_EQ(e.scaler.measureGlyph(instance, &e.procs, &g.request, &g.record, &e.client), 0);
    // The expected width is about 15.04 pixels; the tolerance of 0.01 would reject a width rounded
    // to 15.
    EXPECT_NEAR(g.metrics.deviceWidthX / 65536.0, 20 * 1540 / 2048.0, 0.01);
    EXPECT_EQ(g.metrics.deviceWidthY, 0);
    // A supplied width goes through the matrix.
    g.metrics.supplyMode = kMetricsWidthX;
    // Half an em at 20 pixels an em must come out as 10 pixels, in place of the font's own 15.04.
    g.metrics.widthX = kFixedOne / 2;
    ASSERT_EQ(e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client), 0);
    EXPECT_EQ(g.metrics.deviceWidthX, 10 * kFixedOne);
    // Runs: the bitmap's rows as runs.
    Glyph r(e.buffers, 43);
    GlyphRuns runs{};
    ASSERT_EQ(e.scaler.renderRuns(instance, &e.procs, &r.request, &r.record, nullptr, &runs, &e.client), 0);
    EXPECT_GT(runs.y1 - runs.y0, 10);
    EXPECT_GT(runs.length, 0);
    // Outlines: moves, lines and curves in the box.
    Glyph o(e.buffers, 36); // 'A'
    // The path procedures get the request's client data (here the font client).
    static struct Count {
        // The counters are static so that the path lambdas can reach them without capturing
        // anything.
        int moves = 0, lines = 0, curves = 0, closes = 0;
    } count;
    ScalerPathProcs path{};
    path.moveTo = [](const ScalerPoint*, void*, void*) { ++count.moves; };
    path.lineTo = [](const ScalerPoint*, void*, void*) { ++count.lines; };
    path.curveTo = [](const ScalerPoint*, const ScalerPoint*, const ScalerPoint*, const ScalerPoint*, void*) {
        ++count.curves;
    };
    path.closePath = [](void*) { ++count.closes; };
    ASSERT_EQ(e.scaler.renderOutline(instance, &e.procs, &o.request, &o.record, &path, 0, &e.client), 0);
    // The letter has two contours, its outside and the triangle within, so two moves and two
    // closes.
    EXPECT_EQ(count.moves, 2) << count.lines << " " << count.curves << " " << count.closes;
    EXPECT_EQ(count.closes, 2);
    EXPECT_GE(count.lines, 6);
    EXPECT_LT(o.box[0], o.box[2]);
    EXPECT_EQ(e.client.outstanding, 0);
    e.scaler.destroyInstance(instance, &e.procs, &e.client);
}

TEST_F(TrueTypeFront, TranslationAndFontSwitching)
{
    Engine e(ttReadFile(kSans));
    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(e.create(Fixed(12) << 16, &a, 32768), 0);
    // Half a pixel, 32768, is still accepted; one unit more is refused, and the instance pointer
    // stays null.
    EXPECT_EQ(e.create(Fixed(12) << 16, &b, 32769), kScalerTranslation);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(e.create(Fixed(30) << 16, &b), 0);
    // b was opened last; a glyph of a opens a's font again, a second glyph of a does not.
    const std::uint32_t head = kTtHead;
    Glyph g(e.buffers, 43);
    auto draw = [&](void* instance) {
        return e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client);
    };
    // Reads of the head table serve as a count of font opens. Both instances share one client and
    // one font, so the count shows that opening follows the instance, not the bytes behind it.
    int before = e.client.reads[head];
    ASSERT_EQ(draw(a), 0);
    EXPECT_EQ(e.client.reads[head], before + 1);
    ASSERT_EQ(draw(a), 0);
    EXPECT_EQ(e.client.reads[head], before + 1);
    ASSERT_EQ(draw(b), 0);
    EXPECT_EQ(e.client.reads[head], before + 2);
    EXPECT_EQ(e.client.outstanding, 0);
    e.scaler.destroyInstance(a, &e.procs, &e.client);
    e.scaler.destroyInstance(b, &e.procs, &e.client);
}

// A glyph 48000 pixels tall (a triangle from -16000 to 16000 units at 1.5
// pixels a unit) has a box past the 16.16 range: its corners wrap as the
// core's positions do, keeping the box's height the bitmap's rows, and the
// bitmap is made without an arithmetic trap.
TEST(TrueTypeFrontRange, AGlyphTallerThanTheFixedRangeWrapsItsBox)
{
    ttTiny::TinyFont f;
    ttTiny::Bytes tall;
    ttTiny::add16(tall, 1);
    for (int v : {0, -16000, 100, 16000}) ttTiny::add16(tall, std::uint16_t(v));
    ttTiny::add16(tall, 2); // end point
    ttTiny::add16(tall, 0); // no instructions
    // Each flag byte marks an on-curve point whose x and y both follow as 16-bit differences from
    // the point before.
    for (int i = 0; i < 3; ++i) tall.push_back(0x01);
    // The differences add up to x 0, 100, 50 and y -16000, -16000, 16000.
    for (int v : {0, 100, -50, -16000, 0, 32000}) ttTiny::add16(tall, std::uint16_t(v));
    f.glyphs[1] = tall;
    Engine e(f.build());
    void* instance = nullptr;
    ASSERT_EQ(e.create(Fixed(1536) << 16, &instance), 0);
    Glyph g(e.buffers, 1);
    ASSERT_EQ(e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client), 0);
    EXPECT_GT(g.bitmap.rows, 47990);
    // 48000 rows in 16.16 are 3145728000, more than a signed 32-bit number holds, so both sides
    // are taken modulo 2^32 and compare equal as the same negative value.
    EXPECT_EQ(wrapSub(g.box[3], g.box[1]), Fixed(std::uint32_t(g.bitmap.rows) << 16));
    EXPECT_EQ(e.client.outstanding, 0);
    e.scaler.destroyInstance(instance, &e.procs, &e.client);
}

// Broken font data is -1 at the instance or -8 at the glyph, never -2 or -7.
TEST_F(TrueTypeFront, BrokenFontsFailWithDataCodes)
{
    const std::vector<std::uint8_t> sans = ttReadFile(kSans);
    // Gives the position of the table's 16-byte directory record, not of the table. Within the
    // record the table's offset is at +8 and its length at +12, which is what the cases below read
    // or overwrite.
    auto tableOffset = [&](const char* tag) -> std::uint32_t {
        const int count = sans[4] << 8 | sans[5];
        for (int i = 0; i < count; ++i)
            if (std::memcmp(&sans[12 + 16 * i], tag, 4) == 0) return 12 + 16 * std::uint32_t(i);
        return 0;
    };
    auto put32 = [](std::vector<std::uint8_t>& f, std::uint32_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    {
        // 100 bytes hold the 12-byte header, five whole records and half of a sixth.
        std::vector<std::uint8_t> cut(sans.begin(), sans.begin() + 100); // directory cut short
        Engine e(cut);
        void* instance = nullptr;
        EXPECT_EQ(e.create(Fixed(12) << 16, &instance), kScalerBadArgument);
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(e.client.outstanding, 0);
    }
    {
        std::vector<std::uint8_t> f = sans; // maxp 0.5: six bytes
        // Just the length in the directory changes; the table's bytes are left as they were.
        put32(f, tableOffset("maxp") + 12, 6);
        Engine e(f);
        void* instance = nullptr;
        EXPECT_EQ(e.create(Fixed(12) << 16, &instance), kScalerBadArgument);
        EXPECT_EQ(e.client.outstanding, 0);
    }
    {
        std::vector<std::uint8_t> f = sans; // glyf cut to 100 bytes: glyphs past it are bad data
        put32(f, tableOffset("glyf") + 12, 100);
        Engine e(f);
        void* instance = nullptr;
        ASSERT_EQ(e.create(Fixed(12) << 16, &instance), 0);
        Glyph g(e.buffers, 43);
        EXPECT_EQ(e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client),
                  kScalerProgramFailed);
        // The same glyph can still be measured, as its width does not depend on the outline data
        // that was cut off.
        EXPECT_EQ(e.scaler.measureGlyph(instance, &e.procs, &g.request, &g.record, &e.client), 0);
        EXPECT_EQ(e.client.outstanding, 0);
        e.scaler.destroyInstance(instance, &e.procs, &e.client);
    }
    {
        // The directory says glyf is longer than the bytes the client has:
        // the glyph's data cannot be had.
        std::vector<std::uint8_t> f = sans;
        const std::uint32_t glyf = tableOffset("glyf");
        const std::uint32_t start = std::uint32_t(f[glyf + 8] << 24 | f[glyf + 9] << 16 | f[glyf + 10] << 8 | f[glyf + 11]);
        Engine e(f);
        void* instance = nullptr;
        ASSERT_EQ(e.create(Fixed(12) << 16, &instance), 0);
        // The bytes are cut after the instance is made, so that opening still finds its tables.
        // From here on fetch answers null for whatever lies past the first 64 bytes of glyf.
        e.client.font.resize(start + 64);
        Glyph g(e.buffers, 43);
        EXPECT_EQ(e.scaler.renderBitmap(instance, &e.procs, &g.request, &g.record, nullptr, &g.bitmap, &e.client),
                  kScalerProgramFailed);
        EXPECT_EQ(e.client.outstanding, 0);
        e.scaler.destroyInstance(instance, &e.procs, &e.client);
    }
}

} // namespace
} // namespace ttFrontTest
