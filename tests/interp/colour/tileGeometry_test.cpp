// Replicated tile storage and its addressing: every reader of a built
// screen takes thresholds through locate and wrap, so they must give the
// tile model's threshold for every device pixel, in every layout kind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "interp/colour/screen.h"

namespace tileGeometryTest {
namespace {

struct Tile {
    ScreenRecord r{};
    std::vector<std::uint32_t> storage;

    Tile(std::int32_t w, std::int32_t h, std::int32_t s, std::int32_t replicated)
    {
        r.width = w;
        r.height = std::int16_t(h);
        r.rowShift = s;
        r.replicatedWidth = replicated;
        r.layoutSerial = screenNextSerial();
        std::int32_t bytes = screenReplicaBytes(&r);
        storage.assign(std::size_t(bytes + 64) / 4, 0);
        r.data = reinterpret_cast<std::uint8_t*>(storage.data());
        r.flags = std::uint32_t(bytes) | kScreenBuilt;
        // Thresholds of the tile: a different value at every position.
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t x = 0; x < w; ++x)
                *screenTileLocate(&r, x, y, nullptr) = value(x, y);
        screenBuildRowIndex(&r);
        screenReplicate(&r);
    }

    static std::uint8_t value(std::int32_t col, std::int32_t row) { return std::uint8_t(1 + (col * 7 + row * 31) % 251); }

    // The tile model: row y mod H, column (x - k S) mod W, k = floor(y / H).
    std::uint8_t model(std::int64_t x, std::int64_t y) const
    {
        std::int64_t W = r.width, H = r.height;
        std::int64_t row = ((y % H) + H) % H;
        std::int64_t k = (y - row) / H;
        std::int64_t col = (((x - k * r.rowShift) % W) + W) % W;
        return value(std::int32_t(col), std::int32_t(row));
    }
};

TEST(TileGeometry, LocateAndWrapFollowTheTileModelInEveryKind)
{
    struct Shape {
        std::int32_t w, h, s, r;
    };
    const Shape shapes[] = {
        {5, 3, 0, 5},    {5, 3, 0, 40},  {7, 2, 0, 7},   // kind 0
        {5, 2, 2, 160},  {9, 4, 3, 36},  {6, 3, 1, 6},   // kind 1 (R >= 2S)
        {5, 2, 4, 5},    {8, 3, 5, 8},   {13, 5, 12, 13}, // kind 2 (R < 2S)
        {1, 1, 0, 32},   {40, 1, 39, 40}, {3, 7, 2, 9},
    };
    for (const Shape& sh : shapes) {
        Tile t(sh.w, sh.h, sh.s, sh.r);
        for (std::int32_t y = -3 * sh.h - 1; y <= 3 * sh.h + 1; ++y)
            for (std::int32_t x = -2 * sh.w - 3; x <= 2 * sh.w + 3; ++x) {
                std::uint8_t* end;
                std::uint8_t* p = screenTileLocate(&t.r, x, y, &end);
                // A reader takes 32 thresholds from anywhere in a segment,
                // then wraps; a run of 100 pixels crosses several wraps.
                for (std::int32_t i = 0; i < 100; ++i) {
                    if (p >= end && (i % 32) == 0)
                        p = screenTileWrap(&t.r, p, &end);
                    ASSERT_EQ(*p, t.model(std::int64_t(x) + i, y))
                        << "W " << sh.w << " H " << sh.h << " S " << sh.s << " R " << sh.r << " at " << x << ","
                        << y << " + " << i;
                    ++p;
                }
            }
    }
}

TEST(TileGeometry, Layouts)
{
    // x = -1, y = -1: column (W - 1 + S) mod W of row H - 1.
    Tile a(5, 2, 2, 5);
    EXPECT_EQ(*screenTileLocate(&a.r, -1, -1, nullptr), Tile::value((5 - 1 + 2) % 5, 1));

    ReplicaLayout l;
    ScreenRecord r{};
    r.width = 5, r.height = 2, r.rowShift = 2, r.layoutSerial = screenNextSerial();
    screenChooseReplication(&r, 1000000);
    EXPECT_EQ(r.replicatedWidth, 160);
    replicaLayoutCompute(&r, &l);
    EXPECT_EQ(l.kind, 1);
    EXPECT_EQ(l.mainWidth, 2);
    EXPECT_EQ(l.mainRows, 4);
    EXPECT_EQ(l.secondWidth, 156);
    EXPECT_EQ(screenReplicaBytes(&r), 2 * (160 + 126));
    // A smaller budget: W times the budget quotient; below the overhead, W.
    screenChooseReplication(&r, 2 * 126 + 10 * 5 * 2);
    EXPECT_EQ(r.replicatedWidth, 50);
    screenChooseReplication(&r, 10);
    EXPECT_EQ(r.replicatedWidth, 5);

    r.rowShift = 4, r.replicatedWidth = 5, r.layoutSerial = screenNextSerial();
    replicaLayoutCompute(&r, &l);
    EXPECT_EQ(l.kind, 2);
    EXPECT_EQ(l.mainWidth, 3);
    EXPECT_EQ(l.secondWidth, 1);
    EXPECT_EQ(l.secondRows, 4);
}

TEST(TileGeometry, ForEachRowGivesExactlyTheTileRow)
{
    for (auto [w, h, s, rep] : {std::array<int, 4>{5, 2, 2, 160}, {7, 3, 0, 70}, {6, 2, 5, 6}}) {
        Tile t(w, h, s, rep);
        struct Seen {
            std::vector<std::uint8_t> bytes;
        } seen;
        screenForEachRow(
            &t.r,
            [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
                auto* v = static_cast<Seen*>(arg);
                v->bytes.insert(v->bytes.end(), p, end);
                return 0;
            },
            &seen);
        ASSERT_EQ(seen.bytes.size(), std::size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(seen.bytes[std::size_t(y * w + x)], Tile::value(x, y));
    }
}

TEST(TileGeometry, IntegerRoutines)
{
    EXPECT_EQ(screenRowShift(100000, 100000, 7), 4);
    EXPECT_EQ(screenRowShift(-3, 5, 7), 6);
    EXPECT_EQ(screenRowShift(2147483647, 2147483647, 1000003), std::int32_t((2147483647ll * 2147483647ll) % 1000003));
    std::int32_t u, v;
    EXPECT_EQ(extendedGcd(6, 32, &u, &v), 2);
    EXPECT_EQ(u * 6 + v * 32, 2);
    EXPECT_EQ(intGcd(12, 18), 6);
    EXPECT_EQ(intLcm(4, 6), 12);
    EXPECT_EQ(intLcm(65536, 65537), 65536ll * 65537ll);
}

} // namespace
} // namespace tileGeometryTest
