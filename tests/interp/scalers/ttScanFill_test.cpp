// The scan converter's fill: pixel centres inside or on the outline under
// the non-zero winding rule, vertices on pixel centres, the degenerate
// widths and heights, and dropout control with and without stubs; every
// DejaVu Sans glyph against FreeType's monochrome rasteriser given the
// same points.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/scalers/ttContext.h"
#include "ttHarness.h"

namespace ttScanFillTest {
namespace {

struct Outline {
    std::vector<std::int32_t> x, y;
    std::vector<std::uint8_t> on;
    std::vector<std::int16_t> starts, ends;

    // Points in 26.6; `off` lists the indices (within the contour) that are
    // off-curve.
    void contour(const std::vector<std::pair<int, int>>& points, std::vector<int> off = {})
    {
        starts.push_back(std::int16_t(x.size()));
        for (auto [px, py] : points) {
            x.push_back(px);
            y.push_back(py);
            on.push_back(1);
        }
        for (int i : off) on[std::size_t(starts.back() + i)] = 0;
        ends.push_back(std::int16_t(x.size() - 1));
    }
    // A rectangle drawn clockwise (the TrueType direction), or
    // counter-clockwise when `reverse`.
    void box(int x0, int y0, int x1, int y1, bool reverse = false)
    {
        if (reverse) contour({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}});
        else contour({{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
    }
    TtScanOutline view()
    {
        return TtScanOutline{x.data(), y.data(), std::int16_t(starts.size()), starts.data(), ends.data(), on.data()};
    }
};

// A rendered bitmap: its bounds and rows of '#' and '.', top row first.
struct Rendered {
    std::uint32_t code = 0;
    TtScanRecord record{};
    std::vector<std::string> rows;
};

Rendered scan(Outline o, std::uint32_t dropout = 0)
{
    Rendered out;
    TtScanOutline v = o.view();
    TtScanRecord& r = out.record;
    if ((out.code = ttScanBounds(v, r))) return out;
    const int rows = r.rows ? r.rows : 1;
    const int columns = r.xMax - r.xMin > 0 ? r.xMax - r.xMin : 1;
    std::vector<std::uint8_t> bitmap(std::size_t(rows) * r.rowWidth / 8, 0xA5);
    std::vector<std::int16_t> rowLists(std::size_t(rows) * (r.maxRowCrossings + 4));
    std::vector<std::int16_t> columnLists(std::size_t(columns) * (r.maxColumnCrossings + 4));
    r.bitmap = bitmap.data();
    r.rowLists = rowLists.data();
    r.columnLists = dropout ? columnLists.data() : nullptr;
    if ((out.code = ttScanConvert(v, r, r.yMin, r.yMax, dropout))) return out;
    for (int i = 0; i < rows; ++i) {
        std::string line;
        for (int c = 0; c < r.rowWidth; ++c)
            line += (bitmap[std::size_t(i) * r.rowWidth / 8 + std::size_t(c / 8)] >> (7 - c % 8)) & 1 ? '#' : '.';
        out.rows.push_back(line.substr(0, std::size_t(columns)));
        // Every word of the row is written: nothing beyond the bounds.
        EXPECT_EQ(line.find('#', std::size_t(columns)), std::string::npos) << "row " << i;
    }
    return out;
}

constexpr int P = 64; // one pixel in 26.6

TEST(TrueTypeScanFill, PixelCentresInsideOrOnTheOutlineAreSet)
{
    const struct {
        const char* what;
        Outline outline;
        std::vector<std::string> rows;
    } cases[] = {
        // Edges exactly through pixel centres: the centres count as inside.
        {"centres on the left and right edges",
         [] { Outline o; o.box(P / 2, 0, 3 * P + P / 2, 2 * P); return o; }(),
         {"####", "####"}},
        {"edges between centres",
         [] { Outline o; o.box(P / 2 + 1, 0, 3 * P + P / 2 - 1, 2 * P); return o; }(),
         {"##", "##"}},
        // A diamond whose corners lie on pixel centres: the top and bottom
        // corners' pixels are set, as are the side corners'.
        {"diamond with corners on centres",
         [] { Outline o; o.contour({{P / 2, 2 * P + P / 2}, {2 * P + P / 2, 4 * P + P / 2},
                                    {4 * P + P / 2, 2 * P + P / 2}, {2 * P + P / 2, P / 2}}); return o; }(),
         {"..#..", ".###.", "#####", ".###.", "..#.."}},
        // Same-direction overlap fills once; the inner reversed box is a hole.
        {"overlap filled once",
         [] { Outline o; o.box(0, 0, 3 * P, P); o.box(2 * P, 0, 5 * P, P); return o; }(),
         {"#####"}},
        {"reversed inner contour leaves a hole",
         [] { Outline o; o.box(0, 0, 3 * P, 3 * P); o.box(P, P, 2 * P, 2 * P, true); return o; }(),
         {"###", "#.#", "###"}},
        // A concave notch whose bottom lies on a pixel centre adds nothing there.
        {"notch bottom on a centre",
         [] { Outline o; o.contour({{0, 0}, {0, 3 * P}, {P + P / 2, P + P / 2}, {3 * P, 3 * P}, {3 * P, 0}});
                          return o; }(),
         {"#.#", "###", "###"}},
        // A quadratic arc: a half disc of radius 3 pixels.
        {"curve",
         [] { Outline o; o.contour({{0, 0}, {0, 3 * P}, {6 * P, 3 * P}, {6 * P, 0}}, {1, 2}); return o; }(),
         {".####.", "######", "######"}},
        // Zero width: one pixel a row at xMin; zero height: one run.
        {"thinner than a centre",
         [] { Outline o; o.box(P + 10, 0, P + 20, 3 * P); return o; }(),
         {"#", "#", "#"}},
        {"all points on one line",
         [] { Outline o; o.contour({{0, 100}, {3 * P, 100}, {P, 100}}); return o; }(),
         {"###"}},
        // A single point alone contributes nothing.
        {"single point left out",
         [] { Outline o; o.box(0, 0, 2 * P, P); o.contour({{40 * P, 40 * P}}); return o; }(),
         {"##"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rendered r = scan(c.outline);
        ASSERT_EQ(r.code, 0u);
        EXPECT_EQ(r.rows, c.rows);
    }
}

TEST(TrueTypeScanFill, ThirtyTwoPixelRowsGetASpareWord)
{
    Outline o;
    o.box(0, 0, 32 * P, P);
    Rendered r = scan(o);
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.record.rowWidth, 64);
    EXPECT_EQ(r.rows, std::vector<std::string>{std::string(32, '#')});
}

TEST(TrueTypeScanFill, DropoutControlJoinsThinStrokesAndCanLeaveOutStubs)
{
    // A horizontal stroke between the centres of rows 0 and 1, beside a
    // box: nothing without dropout control, the lower pixel of each column
    // with it; its two ends are stubs.
    Outline thin;
    thin.box(0, P / 2 + 8, 4 * P, P / 2 + 28);
    thin.box(5 * P, -P, 7 * P, 2 * P);
    // The stroke joins the box.
    Outline joined;
    joined.box(0, P / 2 + 8, 5 * P, P / 2 + 28);
    joined.box(5 * P, -P, 7 * P, 2 * P);
    // A vertical spur, thinner than a column, out of the top of a box: its
    // top end neither continues up nor has a neighbour.
    Outline spur;
    spur.box(0, 0, 5 * P, 2 * P);
    spur.box(2 * P + 40, 2 * P, 2 * P + 60, 4 * P);

    const struct {
        const char* what;
        Outline* outline;
        std::uint32_t dropout;
        std::vector<std::string> rows;
    } cases[] = {
        {"thin stroke, off", &thin, 0, {".....##", ".....##", ".....##"}},
        {"thin stroke, on", &thin, 0x1FF, {".....##", "####.##", ".....##"}},
        {"thin stroke, stubs excluded: its ends go", &thin, 0x101FF, {".....##", ".##..##", ".....##"}},
        {"joined stroke, stubs excluded: its free end goes", &joined, 0x101FF,
         {".....##", ".######", ".....##"}},
        {"spur, off", &spur, 0, {".....", ".....", "#####", "#####"}},
        {"spur, on", &spur, 0x1FF, {"..#..", "..#..", "#####", "#####"}},
        {"spur, stubs excluded", &spur, 0x101FF, {".....", "..#..", "#####", "#####"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rendered r = scan(*c.outline, c.dropout);
        ASSERT_EQ(r.code, 0u);
        EXPECT_EQ(r.rows, c.rows);
    }
}

// FreeType's monochrome rasteriser over the same points, in the same bounds.
std::vector<std::string> freeTypeScan(FT_Library library, const Outline& o, const TtScanRecord& r, int mode)
{
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> ends;
    for (std::size_t i = 0; i < o.x.size(); ++i) {
        points.push_back(FT_Vector{o.x[i] - r.xMin * 64, o.y[i] - r.yMin * 64});
        tags.push_back(o.on[i] & 1 ? FT_CURVE_TAG_ON : FT_CURVE_TAG_CONIC);
    }
    for (auto e : o.ends) ends.push_back(e);
    FT_Outline ft{};
    ft.n_points = short(points.size());
    ft.n_contours = short(ends.size());
    ft.points = points.data();
    ft.tags = tags.data();
    ft.contours = ends.data();
    ft.flags = FT_OUTLINE_HIGH_PRECISION |
               (mode == 0 ? FT_OUTLINE_IGNORE_DROPOUTS : mode == 1 ? FT_OUTLINE_INCLUDE_STUBS : 0);
    const int rows = r.rows, columns = r.xMax - r.xMin;
    const int pitch = (columns + 7) / 8;
    std::vector<unsigned char> bits(std::size_t(rows * pitch) + 1, 0);
    FT_Bitmap bitmap{};
    bitmap.rows = unsigned(rows);
    bitmap.width = unsigned(columns);
    bitmap.pitch = pitch;
    bitmap.buffer = bits.data();
    bitmap.num_grays = 2;
    bitmap.pixel_mode = FT_PIXEL_MODE_MONO;
    std::vector<std::string> out;
    if (rows <= 0 || columns <= 0 || FT_Outline_Get_Bitmap(library, &ft, &bitmap)) return out;
    for (int i = 0; i < rows; ++i) {
        std::string line;
        for (int c = 0; c < columns; ++c) line += (bits[std::size_t(i * pitch + c / 8)] >> (7 - c % 8)) & 1 ? '#' : '.';
        out.push_back(line);
    }
    return out;
}

// The outline as fine line segments (each quadratic in 64 pieces), for
// telling pixels decided by how finely curves are flattened from others.
std::vector<std::array<double, 4>> fineSegments(const Outline& o)
{
    std::vector<std::array<double, 4>> out;
    for (std::size_t k = 0; k < o.ends.size(); ++k) {
        const int s = o.starts[k], e = o.ends[k], n = e - s + 1;
        auto px = [&](int i) { return double(o.x[std::size_t(s + (i % n + n) % n)]); };
        auto py = [&](int i) { return double(o.y[std::size_t(s + (i % n + n) % n)]); };
        auto on = [&](int i) { return (o.on[std::size_t(s + (i % n + n) % n)] & 1) != 0; };
        for (int i = 0; i < n; ++i) {
            // The piece that starts at point i (on-curve, or a midpoint).
            if (on(i)) {
                if (on(i + 1)) out.push_back({px(i), py(i), px(i + 1), py(i + 1)});
                continue;
            }
            const double x0 = on(i - 1) ? px(i - 1) : (px(i - 1) + px(i)) / 2, y0 = on(i - 1) ? py(i - 1) : (py(i - 1) + py(i)) / 2;
            const double x2 = on(i + 1) ? px(i + 1) : (px(i) + px(i + 1)) / 2, y2 = on(i + 1) ? py(i + 1) : (py(i) + py(i + 1)) / 2;
            double lx = x0, ly = y0;
            for (int t = 1; t <= 64; ++t) {
                const double u = t / 64.0;
                const double x = (1 - u) * (1 - u) * x0 + 2 * u * (1 - u) * px(i) + u * u * x2;
                const double y = (1 - u) * (1 - u) * y0 + 2 * u * (1 - u) * py(i) + u * u * y2;
                out.push_back({lx, ly, x, y});
                lx = x, ly = y;
            }
        }
    }
    return out;
}

double distance(const std::vector<std::array<double, 4>>& segments, double x, double y)
{
    double best = 1e30;
    for (const auto& s : segments) {
        const double dx = s[2] - s[0], dy = s[3] - s[1], len = dx * dx + dy * dy;
        double t = len > 0 ? ((x - s[0]) * dx + (y - s[1]) * dy) / len : 0;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        best = std::min(best, std::hypot(x - s[0] - t * dx, y - s[1] - t * dy));
    }
    return best;
}

struct Difference {
    int near = 0, far = 0; // pixels whose centres lie within 3/16 pixel of the outline, or not
};

Difference differing(const Outline& o, const TtScanRecord& r, const std::vector<std::string>& a,
                     const std::vector<std::string>& b)
{
    Difference d;
    if (a.size() != b.size()) return Difference{0, 1 << 20};
    std::vector<std::array<double, 4>> segments;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t c = 0; c < a[i].size() && c < b[i].size(); ++c) {
            if (a[i][c] == b[i][c]) continue;
            if (segments.empty()) segments = fineSegments(o);
            const double x = 64.0 * (r.xMin + int(c)) + 32, y = 64.0 * (r.yMax - 1 - int(i)) + 32;
            ++(distance(segments, x, y) <= 12 ? d.near : d.far);
        }
    return d;
}

bool neighbourSet(const std::vector<std::string>& rows, std::size_t i, std::size_t c)
{
    for (std::size_t r = i ? i - 1 : 0; r <= i + 1 && r < rows.size(); ++r)
        for (std::size_t k = c ? c - 1 : 0; k <= c + 1 && k < rows[r].size(); ++k)
            if (rows[r][k] == '#') return true;
    return false;
}

// Without dropout control every pixel agrees with FreeType's but where the
// outline passes within 3/16 pixel of the centre (FreeType flattens curves
// more finely).  With it (FreeType's simple dropout mode including stubs),
// a pixel only one side sets lies next to one the other side sets; dropout
// control with or without stubs only adds pixels.
TEST(TrueTypeScanFill, DejaVuSansAgreesWithFreeTypesMonochromeRasteriser)
{
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    TtHarness h;
    ASSERT_EQ(h.open(ttReadFile(path)), 0u);
    int glyphs = 0;
    for (int ppem : {9, 13, 24, 60}) {
        ASSERT_EQ(h.scale(Fixed(ppem) << 16), 0u);
        int failures = 0;
        for (int gid = 0; failures < 3; ++gid) {
            if (h.outline(std::uint16_t(gid))) break;
            if (!h.answer.outlinePresent || h.answer.contours == 0) continue;
            ++glyphs;
            SCOPED_TRACE("glyph " + std::to_string(gid) + " at " + std::to_string(ppem));
            Outline o;
            const int n = h.points();
            o.x.assign(h.answer.x, h.answer.x + n);
            o.y.assign(h.answer.y, h.answer.y + n);
            o.on.assign(h.answer.onCurve, h.answer.onCurve + n);
            o.starts.assign(h.answer.starts, h.answer.starts + h.answer.contours);
            o.ends.assign(h.answer.ends, h.answer.ends + h.answer.contours);
            const Rendered plain = scan(o), dropout = scan(o, 0x1FF), noStubs = scan(o, 0x101FF);
            ASSERT_EQ(plain.code | dropout.code | noStubs.code, 0u);
            if (plain.record.rows == 0 || plain.record.xMax == plain.record.xMin) continue;
            const int far = differing(o, plain.record, plain.rows, freeTypeScan(library, o, plain.record, 0)).far;
            const auto theirs = freeTypeScan(library, o, plain.record, 1);
            int apart = 0, outside = 0;
            for (std::size_t i = 0; i < plain.rows.size(); ++i)
                for (std::size_t c = 0; c < plain.rows[i].size(); ++c) {
                    const char d = dropout.rows[i][c], f = theirs[i][c], p = plain.rows[i][c], q = noStubs.rows[i][c];
                    if (d != f && !neighbourSet(d == '#' ? theirs : dropout.rows, i, c)) ++apart;
                    if (p == '#' && (q != '#' || d != '#')) ++outside;
                }
            EXPECT_EQ(far, 0);
            EXPECT_EQ(apart, 0);
            EXPECT_EQ(outside, 0);
            failures += far || apart || outside;
        }
    }
    EXPECT_GT(glyphs, 4 * 5000);
    FT_Done_FreeType(library);
}

// Through the core: the bitmap call fills area 5 for the whole glyph or a
// band of it, after the bounds call and only then.
TEST(TrueTypeScanFill, BitmapCallFillsTheWholeGlyphOrABand)
{
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
    TtHarness h;
    ASSERT_EQ(h.open(ttReadFile(path)), 0u);
    ASSERT_EQ(h.scale(Fixed(40) << 16), 0u);
    ASSERT_EQ(h.outline(36), 0u); // 'A'
    EXPECT_EQ(ttBitmapScan(&h.request, &h.answer), 0x1005u);
    ASSERT_EQ(ttBitmapBounds(&h.request, &h.answer), 0u);
    for (int i = 5; i < 8; ++i) h.allocate(i, h.answer.sizes[i]);
    const int rowBytes = h.answer.rowBytes, low = h.answer.lowRow, high = h.answer.highRow;
    ASSERT_EQ(ttBitmapScan(&h.request, &h.answer), 0u);
    ASSERT_EQ(h.answer.bitmap, static_cast<std::uint8_t*>(h.request.areas[5]));
    EXPECT_EQ(h.answer.highRow - h.answer.lowRow, high - low);
    const std::vector<std::uint8_t> whole(h.answer.bitmap, h.answer.bitmap + (high - low) * rowBytes);
    int set = 0;
    for (auto b : whole) set += __builtin_popcount(b);
    EXPECT_GT(set, 200);
    // Rows low + 5 .. low + 9 (the band's top row first) are those rows of the whole.
    h.request.scan.lowRow = std::int16_t(low + 5);
    h.request.scan.highRow = std::int16_t(low + 10);
    ASSERT_EQ(ttBitmapScan(&h.request, &h.answer), 0u);
    EXPECT_EQ(h.answer.highRow - h.answer.lowRow, 5);
    const std::size_t topOfBand = std::size_t(high - (low + 10)) * std::size_t(rowBytes);
    EXPECT_TRUE(std::equal(h.answer.bitmap, h.answer.bitmap + 5 * rowBytes, whole.begin() + std::ptrdiff_t(topOfBand)));
    EXPECT_EQ(h.outstanding, 0);
}

} // namespace
} // namespace ttScanFillTest
