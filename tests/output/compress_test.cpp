// The compression task: bands of real pages through the task's queue to
// the engine, jobs, cancels, dropped pages, ink limiting and the black-only
// report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/console.h"
#include "codec/testPages.h"
#include "support/rasterTable.h"
#include "host/service/messages.h"
#include "host/service/taskReady.h"
#include "host/system/startup.h"
#include "output/codec/codecParse.h"
#include "output/codec/pageCodec.h"
#include "output/compress.h"
#include "compressHostDouble.h"
#include "output/compressHost.h"
#include "support/engineDouble.h"
#include "support/kernelFixture.h"

namespace compressTest {
namespace {

class CompressTaskTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        startupInstallHooks(); // the pages reach the engine through them
        compressReset();
        compressSetHost(&kCompressHostDouble);
        compressHostDouble::reset();
        tonerReduction_ = gl_DoTonerReduction; // the task's default
        gl_DoTonerReduction = 0;
        gl_maxToner = 561;
        setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("compress", 105, VX_FP_TASK, 7000, compressMain);
        ASSERT_EQ(semTake(setupDone, 100), OK) << "the compression task did not get ready";
        reply = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    }

    void TearDown() override
    {
        setupDone = 0;
        compressReset();
        compressSetHost(nullptr);
        gl_DoTonerReduction = tonerReduction_;
        startupRemoveHooks();
        KernelTest::TearDown();
    }

    // The next answer on the reply queue (the task runs while we wait).
    std::int32_t answer()
    {
        TaskMsg m;
        if (msgQReceive(reply, &m, sizeof m, 500) == ERROR)
            return -1;
        return m.type;
    }

    // Sends bands of the page, each in a raster buffer of bandHeight lines.
    void sendBands(const RasterPage& page, std::uint32_t bandHeight, std::uint32_t fromBand = 0,
                   std::uint32_t bands = ~0u, int job = 1)
    {
        std::uint32_t b = 0;
        for (std::uint32_t y = 0; y < page.height; y += bandHeight, ++b) {
            if (b < fromBand || b - fromBand >= bands)
                continue;
            std::uint32_t lines = std::min(bandHeight, page.height - y);
            void* raster = compressHostDouble::raster(page.stride() * bandHeight);
            std::memcpy(raster, page.bytes.data() + page.stride() * y, page.stride() * lines);
            DoublePageRecord rec;
            rec.colourModel = page.mono ? 0 : 3;
            rec.bytesPerLine = std::int32_t(page.stride());
            rec.height = std::int32_t(page.height);
            rec.firstLine = std::int32_t(y);
            rec.bandHeight = std::int32_t(bandHeight);
            rec.jobId = job;
            rec.raster = raster;
            compressRender(reinterpret_cast<const PageRecord*>(&rec));
        }
    }

    // A whole job of pages; the console while it ran.
    std::string runJob(const std::vector<RasterPage>& pages, std::uint32_t bandHeight)
    {
        CaptureStdout out;
        compressNewJob(reply);
        EXPECT_EQ(answer(), NotifyNewJob);
        for (const RasterPage& p : pages)
            sendBands(p, bandHeight);
        compressEndOfJob(reply);
        EXPECT_EQ(answer(), NotifyEndOfJob);
        return out.text();
    }

    // The page as the engine got it, expanded.
    static std::vector<std::uint8_t> expanded(const DoublePageRecord& rec, const RasterPage& like)
    {
        std::vector<std::uint8_t> out(like.bytes.size(), 0x5A);
        std::uint32_t lines = expandPage(static_cast<const std::uint8_t*>(rec.raster), rec.length, like.width,
                                         std::uint32_t(rec.height), like.mono ? kColourModelMono : kColourModelColour,
                                         out.data());
        EXPECT_EQ(lines, like.height);
        return out;
    }

    // Lets the task empty its queue.
    static void drain()
    {
        taskPrioritySet(taskIdSelf(), 110);
        taskDelay(0);
        taskPrioritySet(taskIdSelf(), 100);
    }

    MsgQId reply = 0;
    EngineDouble engine_;
    int tonerReduction_ = 0;
};

TEST_F(CompressTaskTest, PagesReachTheEngineBeforeEndOfJobIsAnswered)
{
    RasterPage colour = testPage(PageKind::Text, 1200, 1000, false);
    RasterPage mono = testPage(PageKind::Photo, 1200, 1000, true);
    for (std::uint32_t band : {128u, 256u}) {
        compressHostDouble::reset();
        engine_.reset();
        std::string console = runJob({colour, mono}, band);
        std::vector<DoublePageRecord> pages = compressHostDouble::pages();
        ASSERT_EQ(pages.size(), 2u) << console;
        EXPECT_EQ(engine_.record().pages.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const RasterPage& like = i == 0 ? colour : mono;
            const DoublePageRecord& rec = pages[i];
            EXPECT_EQ(rec.bitsPerColour, 0);
            EXPECT_EQ(rec.height, std::int32_t(like.height));
            EXPECT_EQ(rec.length % 16, 0u);
            const auto* bytes = static_cast<const std::uint8_t*>(rec.raster);
            EXPECT_EQ(bytes[rec.length - 1], 0xFF);
            EXPECT_EQ(bytes[rec.length - 4], 0xFF) << "at least 4 NOP bytes";
            EXPECT_TRUE(expanded(rec, like) == like.bytes) << "page " << i << ", bands of " << band;
        }
        EXPECT_NE(console.find("[Non-Lossy compression only.]\n"), std::string::npos);
        EXPECT_NE(console.find("Setting black only mode.\n"), std::string::npos);
        // Every raster buffer is back; the engine holds the two pages.
        EXPECT_EQ(compressHostDouble::blocks(), 2);
        for (const DoublePageRecord& rec : pages)
            EXPECT_EQ(compressHostDouble::freeFrameBuffer(rec.raster), 0);
    }
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CompressTaskTest, PagesReachTheEngineWithTheInkLimitOfEachPixel)
{
    // With the task's settings as it starts (toner reduction on), every
    // page of the table that fits its buffer is reported lossless and
    // reaches the engine as drawn with the shared ink limit applied to
    // each pixel, byte for byte: what pstool writes of the copier's page.
    // The console says so of the pages the limit changed, of no other;
    // a colour page of black ink only stays black-only.
    EXPECT_EQ(tonerReduction_, 1) << "toner reduction is on as the task starts";
    gl_DoTonerReduction = tonerReduction_;
    const std::uint8_t material[] = {0x17, 0x9F, 0x4A, 0x23, 0xC5, 0x60, 0x3E, 0x81, 0x52, 0x0B, 0xEF, 0x76};
    int changedPages = 0;
    for (int k = 0; k < kRasterKinds; ++k) {
        for (bool mono : {false, true}) {
            RasterKind kind = RasterKind(k);
            RasterPage page = rasterPage(kind, 700, 240, mono, 7, material, sizeof material);
            std::string what = std::string(rasterKindName(kind)) + (mono ? ", black-only" : ", colour");
            RasterPage limited = page;
            bool changed = !mono && tonerReducePixels(limited.bytes.data(), limited.bytes.size() / 4);
            bool blackInkOnly = !mono;
            for (std::size_t i = 0; !mono && i < page.bytes.size(); i += 4)
                blackInkOnly = blackInkOnly && (loadWordBE(page.bytes.data() + i) & 0xFFFFFF00u) == 0;
            changedPages += changed;
            compressHostDouble::reset();
            std::string console = runJob({page}, 64);
            std::vector<DoublePageRecord> pages = compressHostDouble::pages();
            ASSERT_EQ(pages.size(), 1u) << what << console;
            EXPECT_NE(console.find("[Non-Lossy compression only.]\n"), std::string::npos) << what << console;
            EXPECT_EQ(console.find("[Toner reduction changed the page's colours.]\n") != std::string::npos, changed)
                << what << console;
            EXPECT_EQ(pages[0].blackOnly, blackInkOnly ? 1 : 0) << what;
            EXPECT_TRUE(expanded(pages[0], page) == limited.bytes) << what;
            compressHostDouble::freeFrameBuffer(pages[0].raster);
        }
    }
    EXPECT_GT(changedPages, 0) << "the table has heavy ink";
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CompressTaskTest, SmallGrantGrowsAndShrinksToThePage)
{
    // The allocator grants 600000 bytes of the 4 MB asked; the page needs
    // more, and ends shrunk to its padded length.
    compressHostDouble::reset(4 << 20, 600000);
    RasterPage page = testPage(PageKind::Photo, 1000, 600, false);
    std::string console = runJob({page}, 128);
    std::vector<DoublePageRecord> pages = compressHostDouble::pages();
    ASSERT_EQ(pages.size(), 1u) << console;
    EXPECT_GT(pages[0].length, 600000u);
    EXPECT_TRUE(expanded(pages[0], page) == page.bytes);
    EXPECT_NE(console.find("Realloc Buffer\n"), std::string::npos);
    EXPECT_EQ(compressHostDouble::blocks(), 1);
}

TEST_F(CompressTaskTest, SqueezedPageIsLossyAndUnfittablePageIsDropped)
{
    RasterPage photo = testPage(PageKind::Photo, 1400, 900, false);
    RasterPage text = testPage(PageKind::Text, 1400, 900, false);
    // Room for about 40% of the photo's lossless stream.
    compressHostDouble::reset(72000 + 900000);
    std::string console = runJob({photo}, 128);
    std::vector<DoublePageRecord> pages = compressHostDouble::pages();
    ASSERT_EQ(pages.size(), 1u) << console;
    EXPECT_NE(console.find("[Lossy compression applied, level = "), std::string::npos) << console;
    std::vector<std::uint8_t> back = expanded(pages[0], photo);
    EXPECT_EQ(back.size(), photo.bytes.size());
    compressHostDouble::freeFrameBuffer(pages[0].raster);

    // A buffer no page of this photo fits into: the page is dropped with
    // its buffers, the text page after it reaches the engine.
    compressHostDouble::reset(72000 + 40000);
    engine_.reset();
    console = runJob({photo, text}, 128);
    pages = compressHostDouble::pages();
    ASSERT_EQ(pages.size(), 1u) << console;
    EXPECT_TRUE(expanded(pages[0], text) == text.bytes);
    EXPECT_NE(console.find("acs_CompPageBand error, -11\n"), std::string::npos) << console;
    EXPECT_NE(console.find("<COMPRESS> page 1 of job 1 dropped\n"), std::string::npos) << console;
    EXPECT_EQ(compressHostDouble::blocks(), 1) << "only the text page's compressed buffer is held";
    EXPECT_EQ(engine_.record().pages.size(), 1u);
    EXPECT_TRUE(fatals().empty()) << "the task must not suspend";
}

TEST_F(CompressTaskTest, CancelMidPageFreesEverythingAndTellsTheEngine)
{
    RasterPage page = testPage(PageKind::Photo, 1000, 1000, false);
    compressNewJob(reply);
    ASSERT_EQ(answer(), NotifyNewJob);
    sendBands(page, 128, 0, 3);
    drain(); // the Cancel would overtake the bands
    EXPECT_EQ(compressHostDouble::blocks(), 1) << "three bands compressed, their raster buffers back";
    compressCancel(7, reply);
    ASSERT_EQ(answer(), NotifyCancel);
    EXPECT_EQ(compressHostDouble::blocks(), 0) << "raster and compressed buffers back";
    ASSERT_EQ(engine_.record().cancels.size(), 1u);
    EXPECT_EQ(engine_.record().cancels[0], 7);
    EXPECT_TRUE(compressHostDouble::pages().empty());
    // The codec's page is released: all 16 page records are free.
    std::vector<std::uint8_t> buf(1024);
    CodecPageParams p;
    p.pixelsPerLine = 8;
    p.lines = 1;
    p.buffer = buf.data();
    p.sizeWords = p.maxSizeWords = 256;
    int handles[16];
    for (int& h : handles)
        ASSERT_EQ(acs_CompPageInit(&p, &h), kAcsOk);
    for (int h : handles)
        acs_CompPageDelete(h);

    // The rest of the cancelled page comes outside a job: freed, no output;
    // a Cancel outside a job only answers.
    sendBands(page, 128, 3);
    drain();
    compressCancel(8, reply);
    ASSERT_EQ(answer(), NotifyCancel);
    EXPECT_EQ(compressHostDouble::blocks(), 0);
    EXPECT_EQ(engine_.record().cancels.size(), 1u);

    // The next job's page prints.
    RasterPage text = testPage(PageKind::Text, 1000, 300, false);
    runJob({text}, 128);
    ASSERT_EQ(compressHostDouble::pages().size(), 1u);
    EXPECT_TRUE(expanded(compressHostDouble::pages()[0], text) == text.bytes);
}

// A page whose job stopped part-way through its bands (its interpreter
// failed) never gets its last band: the next page, of the next job or of
// the same one, comes out whole, and the half page's buffers go.
TEST_F(CompressTaskTest, APageLeftHalfDoneLeavesTheNextPageWhole)
{
    RasterPage half = testPage(PageKind::Photo, 1000, 1000, false);
    RasterPage next = testPage(PageKind::Text, 1000, 600, false);
    for (bool jobEnds : {true, false}) {
        SCOPED_TRACE(jobEnds ? "the half page's job ends first" : "the next page follows in the same job");
        compressHostDouble::reset();
        engine_.reset();
        CaptureStdout out;
        compressNewJob(reply);
        ASSERT_EQ(answer(), NotifyNewJob);
        sendBands(half, 128, 0, 3);
        if (jobEnds) {
            compressEndOfJob(reply);
            ASSERT_EQ(answer(), NotifyEndOfJob);
            EXPECT_EQ(compressHostDouble::blocks(), 0) << "the half page's buffers are back at its job's end";
            compressNewJob(reply);
            ASSERT_EQ(answer(), NotifyNewJob);
        }
        sendBands(next, 128, 0, ~0u, 2);
        compressEndOfJob(reply);
        ASSERT_EQ(answer(), NotifyEndOfJob);
        std::string console = out.text();
        ASSERT_EQ(compressHostDouble::pages().size(), 1u) << console;
        EXPECT_TRUE(expanded(compressHostDouble::pages()[0], next) == next.bytes) << console;
        EXPECT_EQ(console.find("dropped"), std::string::npos) << console;
        EXPECT_EQ(console.find("acs_CompPageBand error"), std::string::npos) << console;
        EXPECT_EQ(compressHostDouble::blocks(), 1) << "only the printed page's buffer is held";
        EXPECT_EQ(compressHostDouble::freeFrameBuffer(compressHostDouble::pages()[0].raster), 0);
    }
    EXPECT_TRUE(fatals().empty());
}

TEST_F(CompressTaskTest, BandOutsideAJobIsFreed)
{
    RasterPage page = testPage(PageKind::Ramp, 800, 200, false);
    sendBands(page, 128);
    compressEndOfJob(reply);
    ASSERT_EQ(answer(), NotifyEndOfJob);
    EXPECT_EQ(compressHostDouble::blocks(), 0);
    EXPECT_TRUE(compressHostDouble::pages().empty());
    EXPECT_TRUE(engine_.record().pages.empty());
}

TEST_F(CompressTaskTest, UncompressedPageGoesStraightToTheEngine)
{
    DoublePageRecord rec;
    rec.compress = 0;
    rec.height = 100;
    rec.bandHeight = 100;
    rec.bytesPerLine = 400;
    compressRender(reinterpret_cast<const PageRecord*>(&rec));
    ASSERT_EQ(compressHostDouble::pages().size(), 1u);
    EXPECT_EQ(compressHostDouble::pages()[0].bitsPerColour, 8) << "not compressed";
}

// A page the engine does not take stays the task's: its buffer goes back,
// compressed or not, and the next page still gets through.
TEST_F(CompressTaskTest, APageTheEngineRefusesGivesItsBufferBack)
{
    RasterPage text = testPage(PageKind::Text, 800, 300, false);
    engine_.setRefusing(true);
    runJob({text, text}, 128);
    EXPECT_EQ(compressHostDouble::pages().size(), 2u) << "both pages were offered";
    EXPECT_EQ(compressHostDouble::blocks(), 0) << "no compressed page is left held";

    DoublePageRecord rec;
    rec.compress = 0;
    rec.height = 100;
    rec.bandHeight = 100;
    rec.bytesPerLine = 400;
    rec.raster = compressHostDouble::raster(400 * 100);
    compressRender(reinterpret_cast<const PageRecord*>(&rec));
    EXPECT_EQ(compressHostDouble::blocks(), 0) << "the uncompressed page's buffer is back";

    engine_.setRefusing(false);
    compressHostDouble::reset();
    runJob({text}, 128);
    EXPECT_EQ(engine_.record().pages.size(), 1u);
    EXPECT_EQ(compressHostDouble::blocks(), 1) << "the engine holds the page";
    EXPECT_TRUE(fatals().empty());
}

// A colour page of one colour, 64 by 16 pixels, with one pixel of another.
RasterPage oneColourPage(std::uint32_t colour, std::uint32_t other)
{
    RasterPage p;
    p.width = 64;
    p.height = 16;
    p.bytes.resize(p.stride() * p.height);
    for (std::size_t i = 0; i < p.bytes.size(); i += 4)
        storeWordBE(p.bytes.data() + i, colour);
    storeWordBE(p.bytes.data() + 4 * (5 * 64 + 9), other);
    return p;
}

TEST_F(CompressTaskTest, InkLimitAndBlackOnlyReport)
{
    gl_DoTonerReduction = 1;
    struct Case {
        std::uint32_t colour, other;
        std::uint32_t limited; // the colour as printed
        std::int32_t blackOnly;
    } cases[] = {
        {0xFFFFFF00, 0xFFFFFF00, 0xBABABA00, 0}, // 255 each: 186 each
        {0x000000FF, 0x00000080, 0x000000FF, 1}, // black ink only
        {0x00000040, 0x00010000, 0x00000040, 0}, // one pixel of magenta
        {0x20406000, 0x20406000, 0x20406000, 0}, // under the limit
    };
    for (const Case& c : cases) {
        compressHostDouble::reset();
        RasterPage page = oneColourPage(c.colour, c.other);
        std::string console = runJob({page}, 8);
        // The page's colours changed: the console says so beside the
        // compression's report.
        EXPECT_EQ(console.find("[Toner reduction changed the page's colours.]\n") != std::string::npos,
                  c.limited != c.colour)
            << std::hex << c.colour << console;
        std::vector<DoublePageRecord> pages = compressHostDouble::pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].blackOnly, c.blackOnly) << std::hex << c.colour;
        std::vector<std::uint8_t> back = expanded(pages[0], page);
        EXPECT_EQ(loadWordBE(back.data()), c.limited) << std::hex << c.colour;
    }
}

TEST(InkLimit, MirelAndQbxLimits)
{
    struct Case {
        std::uint32_t colour, mirel;
    } cases[] = {
        {0xFFFFFF00, 0xBABABA00}, // s = 48059: 186 each; no component then above its threshold
        {0x00000000, 0x00000000},
        {0xFFFF0000, 0xD8D80000}, // 510 is under 561; cy + mg over ye + 255: u = 55591
        {0x10F0F000, 0x10E5E500}, // mg + ye over cy + 255: u = 62668
        {0x808080FF, 0x666666FF}, // limit 306 with full black: s = 52224
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirelCompColorAdjust(c.colour), c.mirel) << std::hex << c.colour;
    EXPECT_EQ(qbxCompColorAdjust(0xFFFFFF00, 600), 0xC7C7C700u); // s = 784313
    EXPECT_EQ(qbxCompColorAdjust(0x10101010, 600), 0x10101010u);
    EXPECT_EQ(qbxCompColorAdjust(0x808080FF, 300), 0x0E0E0EFFu); // s = 117187
    // Black ink alone over a limit below it: nothing to lower.
    EXPECT_EQ(qbxCompColorAdjust(0x000000FF, 200), 0x000000FFu);
    EXPECT_EQ(qbxCompColorAdjust(0x010000FF, 200), 0x000000FFu);
}

} // namespace
} // namespace compressTest
