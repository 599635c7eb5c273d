// Planning screens: tiles of threshold arrays and spot cells, the fitting
// rounds and the accurate-screen search.
#include "colourFixture.h"

#include <cmath>

#include "interp/colour/screenPlan.h"

namespace screenPlanTest {
namespace {

using ScreenPlanTest = ColourTest;

// Checks how a screen plan turns a wanted cell into integer matrices and a tile geometry. A plan
// is made from a threshold array or a spot cell; the caller passes screenPlanOne or screenPlanFit
// a float matrix of its own, which they may rewrite, and a callback that says whether the tiles
// fit. This one accepts whatever it is offered, so a refusal seen with it comes from the planner
// itself. The last test needs no plan and reduces integer matrices directly.
int anyFits(std::int32_t, const TileGeometry*) { return 1; }

TEST_F(ScreenPlanTest, ThresholdArraysAndTwoSquares)
{
    ScreenPlan* p = thresholdPlanNew(16, 8, 0, 0, nullptr);
    float m[4];
    std::memcpy(m, p->cell, sizeof m);
    TileGeometry g;
    ASSERT_EQ(screenPlanOne(p, m, &g, anyFits), 1);
    EXPECT_EQ(p->A[0], 16);
    EXPECT_EQ(p->A[3], 8);
    EXPECT_EQ(p->A[1], 0);
    EXPECT_EQ(g.width, 16);
    EXPECT_EQ(g.height, 8);
    EXPECT_EQ(g.shift, 0);
    screenPlanFree(p);

    // Two squares of sides 4 and 3 make a cell of 16 + 9 = 25 pixels. As 3 and 4 have no common
    // factor, the tile comes out as a single row, 25 wide and 1 high.
    p = thresholdPlanNew(4, 3, 0, 1, nullptr);
    std::memcpy(m, p->cell, sizeof m);
    EXPECT_EQ(m[0], 3.0f);
    EXPECT_EQ(m[1], 4.0f);
    EXPECT_EQ(m[2], -4.0f);
    ASSERT_EQ(screenPlanOne(p, m, &g, anyFits), 1);
    EXPECT_EQ(g.height, 1);
    EXPECT_EQ(g.width, 25);
    screenPlanFree(p);
}

TEST_F(ScreenPlanTest, SpotCells)
{
    struct Case {
        float m[4];
        int ok;
        std::int32_t w, h;
    };
    const Case cases[] = {
        {{10, 0, 0, 10}, 1, 10, 10},
        {{32767, 0, 0, 4}, 0, 0, 0},       // an entry too large
        {{0.5f, 0.2f, -0.2f, 0.5f}, 1, 1, 1}, // smaller than a pixel: the unit cell
    };
    for (const Case& c : cases) {
        ScreenPlan* p = spotPlanNew(nullptr, 0, 0, c.m, nullptr);
        float m[4];
        std::memcpy(m, c.m, sizeof m);
        TileGeometry g{};
        EXPECT_EQ(screenPlanOne(p, m, &g, anyFits), c.ok) << c.m[0];
        // A refused plan leaves no geometry worth comparing, but it is still freed below.
        if (c.ok) {
            EXPECT_EQ(g.width, c.w);
            EXPECT_EQ(g.height, c.h);
        }
        screenPlanFree(p);
    }
}

TEST_F(ScreenPlanTest, SecondRoundSnapsCellsAndDropsTheSearch)
{
    float cell[4] = {7.3f, 2.6f, -2.6f, 7.3f};
    ScreenPlan* plans[2] = {spotPlanNew(nullptr, 0, 1, cell, nullptr), spotPlanNew(nullptr, 0, 1, cell, nullptr)};
    TileGeometry g[2];
    float m[2][4];
    // Refuse every combination of the first round.
    static int calls;
    // The counter is static so that the lambda reaches it without a capture, and so it has to be
    // set back by hand.
    calls = 0;
    // A question about a single plan is answered yes at once. Those about both plans are counted:
    // the first is refused, the later ones accepted.
    auto secondRound = [](std::int32_t count, const TileGeometry*) -> int { return count == 2 ? ++calls > 1 : 1; };
    ASSERT_EQ(screenPlanFit(2, plans, g, m, secondRound), 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(plans[i]->flags & kPlanAccurate);
        for (float v : m[i])
            EXPECT_EQ(std::fmod(std::fabs(v), 2.0f), 0.0f) << v;
    }
    screenPlanFree(plans[0]);
    screenPlanFree(plans[1]);
}

TEST_F(ScreenPlanTest, AccurateSearchApproximatesTheRotatedCell)
{
    // A square cell of side 10 at 45 degrees.  With the default storage
    // the first convergent, N = (7, 7) and D = 1, is the best that fits;
    // with more the next one, N = (99, 0) and D = (7, -7), 98 cells.
    struct Case {
        std::int32_t storage;
        double detB, cells;
    };
    // detA / detB is the area of one cell in pixels. The cell asked for has 2 * 7.071 * 7.071 =
    // 99.998; the small storage reaches 98 / 1, the larger one 9801 / 98 = 100.01.
    for (const Case& c : {Case{40000, 1, 98}, Case{200000, 98, 9801.0 / 98}}) {
        screenStorageResize(c.storage);
        float cell[4] = {7.071f, 7.071f, -7.071f, 7.071f};
        ScreenPlan* p = spotPlanNew(nullptr, 0, 1, cell, nullptr);
        float m[4];
        std::memcpy(m, cell, sizeof m);
        TileGeometry g;
        ASSERT_EQ(screenPlanOne(p, m, &g, anyFits), 1);
        double detA = double(p->A[0]) * p->A[3] - double(p->A[1]) * p->A[2];
        double detB = double(p->B[0]) * p->B[3] - double(p->B[1]) * p->B[2];
        EXPECT_EQ(p->A[0], p->A[3]);
        EXPECT_EQ(p->A[1], -p->A[2]);
        EXPECT_EQ(detB, c.detB);
        EXPECT_NEAR(detA / detB, c.cells, 1e-9);
        // The tile covers det A pixels: 98 in the first case, 99 * 99 = 9801 in the second.
        EXPECT_EQ(g.width * g.height, std::int32_t(detA));
        // The planner has written the approximated cell back into m. The cell is square, so its
        // squared side equals its area.
        EXPECT_NEAR(m[0] * m[0] + m[1] * m[1], detA / detB, 1e-3);
        screenPlanFree(p);
    }
}

TEST_F(ScreenPlanTest, BasisReductionKeepsTheLattice)
{
    const std::int32_t bases[][4] = {{3, 4, -4, 3}, {7, 7, -7, 7}, {5, 1, 2, 3}, {-4, -3, 3, -4}, {1, 0, 0, 1},
                                     {10, 3, 7, 2}, {-6, 5, -11, 9}};
    for (const auto& b : bases) {
        std::int32_t M[4] = {b[0], b[1], b[2], b[3]};
        cellBasisReduce(M);
        // Widened before multiplying, so the products cannot overflow 32 bits. Some bases have a
        // negative determinant, such as 10 * 2 - 3 * 7 = -1, hence the comparison by size alone.
        std::int64_t d0 = std::int64_t(b[0]) * b[3] - std::int64_t(b[1]) * b[2];
        std::int64_t d1 = std::int64_t(M[0]) * M[3] - std::int64_t(M[1]) * M[2];
        EXPECT_EQ(std::llabs(d0), std::llabs(d1)) << b[0] << " " << b[1] << " " << b[2] << " " << b[3];
        EXPECT_GE(M[0], 0);
        EXPECT_LE(M[2], 0);
        EXPECT_GE(M[1], 0);
        EXPECT_GE(M[3], 0);
        // The enumeration of cells counts det M of them.
        EXPECT_EQ(std::int64_t(M[0]) * M[3] + std::int64_t(-M[2]) * M[1], std::llabs(d0));
    }
}

} // namespace
} // namespace screenPlanTest
