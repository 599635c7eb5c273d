// Banded image pieces: images cut into rows and columns when region
// memory is short, each piece prepared and rendered, the output the same
// as one piece's, the records put back on every exit, and hostile sizes
// ending in a picture or an error.
#include <algorithm>

#include "interp/error/error.h"
#include "interp/error/errorNames.h"
#include "interp/image/imageFetch.h"
#include "interp/image/renderers/bilevelGray.h"
#include "renderFixture.h"

namespace imagePiecesTest {
namespace {

// Region requests that fail above a size (or always), counted.
struct Region {
    std::int64_t largest = -1; // -1: never fails
    int failFirst = 0;         // the first n requests fail whatever their size
    int requests = 0, granted = 0, freed = 0;
};
Region* region = nullptr;

void* regionRequest(std::uint32_t bytes)
{
    region->requests += 1;
    if (region->failFirst > 0) {
        region->failFirst -= 1;
        return nullptr;
    }
    if (region->largest >= 0 && std::int64_t(bytes) > region->largest)
        return nullptr;
    region->granted += 1;
    return memAlloc(bytes);
}
void regionRelease(void* p)
{
    region->freed += 1;
    memFree(p);
}

// A band that notes each renderer call's piece.
struct Piece {
    std::int32_t firstColumn, firstRow, width, rows;
    std::uint16_t flags;
};
struct PieceBand {
    TestBand band;
    ImageRenderContext* ctx = nullptr;
    std::vector<Piece> pieces;
    PieceBand(std::int32_t w, std::int32_t h) : band(w, h) {}
};
std::uint32_t* pieceScanline(void* b, std::int32_t y, std::int32_t x0, std::int32_t x1)
{
    return TestBand::scanline(&static_cast<PieceBand*>(b)->band, y, x0, x1);
}
void pieceBegin(void* b)
{
    auto* p = static_cast<PieceBand*>(b);
    const ImageOpRecord* op = p->ctx->op;
    p->pieces.push_back({op->firstColumn, op->firstRow, op->source->width, op->source->rowCount, op->source->flags});
}
std::int32_t pieceEnd(void*) { return 0; }
const ImageBandProcs pieceProcs = {pieceScanline, pieceScanline, pieceBegin, pieceEnd};

class PiecesTest : public RenderTest {
protected:
    Region counts;
    void SetUp() override
    {
        RenderTest::SetUp();
        region = &counts;
        imagePieceAllocSet(regionRequest, regionRelease);
    }
    void TearDown() override
    {
        region = nullptr;
        RenderTest::TearDown();
    }

    ImageRenderContext* context(TestImage& im, PieceBand& pb, TestScreen& screen)
    {
        ImageRenderContext* ctx = im.context(&pb.band, screen.set);
        ctx->band = &pieceProcs;
        ctx->bandHandle = &pb;
        pb.ctx = ctx;
        return ctx;
    }
};

// R = 100 rows whose block is refused once: pieces of 51 rows at rows 0
// and 50, row 50 fetched by both; the picture is the one-piece picture and
// the oracle's.  A 12-bit image's unpack table lies in the scratch buffer
// the renderer builds its own table in: each piece builds both again.
TEST_F(PiecesTest, RowPiecesWhenTheRegionRefusesOnce)
{
    TestScreen screen(7, 6, 5);
    for (std::int32_t bits : {4, 12}) {
    SCOPED_TRACE(bits);
    auto render = [&](int failFirst, std::vector<Piece>* pieces) {
        TestImage im(120, 100, bits, 31);
        im.src.sourceId = 500;
        if (bits == 12) // the prepass's own 12-bit scale: round(v x 255 / 4096)
            im.valueOf = [](std::uint32_t v) { return std::int32_t((4080 * v + 32768) >> 16); };
        im.place(2, 2, 0, 0, 0);
        counts = Region{};
        counts.failFirst = failFirst;
        PieceBand pb(240, 200);
        ImageRenderContext* ctx = context(im, pb, screen);
        Trapezoid t = rectTrap(0, 240, 0, 200);
        ImageMark(1, &t, nullptr, ctx);
        EXPECT_EQ(counts.freed, counts.granted);
        EXPECT_EQ(oracleMismatches(im, pb.band, screen, [](int, int) { return true; }), 0);
        *pieces = pb.pieces;
        return pb.band.words;
    };
    std::vector<Piece> one, cut;
    std::vector<std::uint32_t> whole = render(0, &one);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].rows, 100);
    std::vector<std::uint32_t> pieces = render(1, &cut);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].firstRow, 0);
    EXPECT_EQ(cut[0].rows, 51);
    EXPECT_TRUE(cut[0].flags & kSrcMoreRows);
    EXPECT_FALSE(cut[0].flags & kSrcRowsPrecede);
    EXPECT_EQ(cut[1].firstRow, 50);
    EXPECT_EQ(cut[1].rows, 50);
    EXPECT_FALSE(cut[1].flags & kSrcMoreRows) << "the source had no more rows";
    EXPECT_TRUE(cut[1].flags & kSrcRowsPrecede);
    EXPECT_EQ(cut[0].width, 120);
    EXPECT_EQ(pieces, whole);
    }
}

// Whatever the prepass does is left to a fetch procedure; these pieces are
// sized by the state alone.
void fetchNothing(ImageFetchState*) {}

ImageFetchState sizedState(TestImage& im, float sizeFactor)
{
    ImageFetchState st{};
    st.op = &im.op;
    st.sizeFactor = sizeFactor;
    st.bufferCount = 1;
    st.device = &im.device;
    st.mode = 1;
    return st;
}

// Column pieces step by whole bytes of samples: with piece width 100 a
// 1-bit image steps 96 columns, an 8-bit one 99 and a 12-bit one 98; the
// pieces' picture is the one-piece picture.
TEST_F(PiecesTest, ColumnPiecesStepByWholeBytes)
{
    TestScreen screen(5, 4, 17);
    struct {
        std::int32_t bits, step;
        float g; // makes 3 rows of 200 columns too large for the pool
    } cases[] = {{1, 96, 80}, {8, 99, 10}, {12, 98, 7}};
    for (auto c : cases) {
        SCOPED_TRACE(c.bits);
        auto render = [&](float g, std::vector<Piece>* pieces) {
            TestImage im(200, 4, c.bits, 3);
            im.src.sourceId = 900 + std::uint32_t(c.bits);
            im.place(1.5f, 3, 0, 0, 0);
            counts = Region{};
            counts.largest = 0; // the region never gives a block
            PieceBand pb(320, 16);
            ImageRenderContext* ctx = context(im, pb, screen);
            Trapezoid t = rectTrap(0, 320, 0, 16);
            ImageFetchState st = sizedState(im, g);
            imageRenderBanded(1, &t, nullptr, ctx, fetchNothing, &st);
            *pieces = pb.pieces;
            return pb.band.words;
        };
        std::vector<Piece> one, cut;
        std::vector<std::uint32_t> whole = render(1.0f, &one);
        ASSERT_EQ(one.size(), 1u);
        std::vector<std::uint32_t> pieced = render(c.g, &cut);
        // Rows 0-2 and 2-3, each in columns 0, S and 2S.
        ASSERT_EQ(cut.size(), 6u);
        for (std::size_t i = 0; i < cut.size(); ++i) {
            EXPECT_EQ(cut[i].firstColumn, std::int32_t(i % 3) * c.step) << i;
            EXPECT_EQ(cut[i].firstRow, i < 3 ? 0 : 2) << i;
            EXPECT_EQ(cut[i].width, std::min(100, 200 - cut[i].firstColumn)) << i;
        }
        EXPECT_EQ(pieced, whole);
        if (c.bits != 1) {
            EXPECT_NE(std::count(whole.begin(), whole.end(), 0u), std::ptrdiff_t(whole.size())) << "nothing drawn";
        }
    }
}

// An error in the second piece frees the region block and reaches the
// caller with its own code; the op record, its source and its matrix are
// as they were before the call.
TEST_F(PiecesTest, AnErrorInALaterPieceLeavesTheRecordsAsTheyWere)
{
    TestScreen screen(5, 4, 17);
    TestImage im(200, 100, 8, 3);
    im.place(1, 1, 0, 0, 0);
    im.withDecode(0.1f, 0.9f);
    counts.largest = 12000; // 100 rows refused, 51 rows granted
    PieceBand pb(200, 100);
    ImageRenderContext* ctx = context(im, pb, screen);
    ImageOpRecord opBefore = im.op;
    ImageSampleRecord srcBefore = im.src;
    float matrixBefore[6];
    std::memcpy(matrixBefore, im.matrix, sizeof matrixBefore);
    static int calls;
    calls = 0;
    ImageFetchState st = sizedState(im, 1.0f);
    Trapezoid t = rectTrap(0, 200, 0, 100);
    ErrorFrame frame;
    EXPECT_TRUE(frame.protect([&] {
        imageRenderBanded(1, &t, nullptr, ctx, [](ImageFetchState* s) {
            if (++calls == 2)
                raisePSError(kErrorRangeCheck);
            s->op->source->rows[0][0] ^= 0; // the piece is read
        }, &st);
    }));
    EXPECT_EQ(frame.code(), kErrorRangeCheck);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(counts.granted, 1);
    EXPECT_EQ(counts.freed, 1);
    EXPECT_EQ(std::memcmp(&im.op, &opBefore, sizeof opBefore), 0);
    EXPECT_EQ(std::memcmp(&im.src, &srcBefore, sizeof srcBefore), 0);
    EXPECT_EQ(std::memcmp(im.matrix, matrixBefore, sizeof matrixBefore), 0);
}

// Memory that never comes, even for the narrowest piece of 3 rows, is a
// VMerror the job sees.
TEST_F(PiecesTest, MemoryThatNeverComesIsAVMerror)
{
    TestScreen screen(5, 4, 17);
    for (std::int32_t bits : {1, 2, 8}) {
        TestImage im(64, 64, bits, 3);
        counts = Region{};
        counts.largest = 0;
        PieceBand pb(64, 64);
        ImageRenderContext* ctx = context(im, pb, screen);
        ImageFetchState st = sizedState(im, 1.0e6f);
        Trapezoid t = rectTrap(0, 64, 0, 64);
        ErrorFrame frame;
        EXPECT_TRUE(frame.protect([&] { imageRenderBanded(1, &t, nullptr, ctx, fetchNothing, &st); }));
        EXPECT_NE(frame.code(), 0);
        EXPECT_TRUE(pb.pieces.empty());
        EXPECT_EQ(im.src.width, 64);
    }
}

// A smoothed image with the largest filter (255 by 255) is cut until each
// enlarged piece fits its block, and paints.
TEST_F(PiecesTest, TheLargestFilterEndsInAPicture)
{
    TestScreen screen(5, 4, 17);
    TestImage im(8, 8, 8, 3);
    im.src.flags |= kSrcInterpolate;
    im.place(65025, 65025, 0, -1000, -1000);
    counts.largest = 1 << 20;
    PieceBand pb(64, 64);
    ImageRenderContext* ctx = context(im, pb, screen);
    Trapezoid t = rectTrap(0, 64, 0, 64);
    ImageMark(1, &t, nullptr, ctx);
    EXPECT_GT(pb.pieces.size(), 1u);
    EXPECT_EQ(counts.granted, counts.freed);
    EXPECT_EQ(im.src.width, 8);
    EXPECT_EQ(im.src.rowCount, 8);
    EXPECT_TRUE(im.src.flags & kSrcInterpolate);
    std::int32_t set = 0;
    for (std::int32_t y = 0; y < 64; ++y)
        for (std::int32_t x = 0; x < 64; ++x)
            set += pb.band.bit(x, y);
    EXPECT_GT(set, 0);
}

} // namespace
} // namespace imagePiecesTest
