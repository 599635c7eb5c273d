// Large glyphs on the page: every glyph of a Type 1 font, shown by pstool
// at sizes that take the outline road, many to a page each in a place of
// its own, must have ink where FreeType's rendering of the same glyph has
// it (a tolerant oracle: at least 90% of FreeType's ink pixels covered, at
// the best shift within two pixels, and no more than twice its ink in its
// place), and no ink may lie outside every glyph's place.  A period shown
// first at the page's left edge of each row puts a cached glyph into the
// same bands.
//
// glyphInk PSTOOL DISK WORK POINTS NAME=FONTFILE ...  (runs on a copy of
// DISK's pesko folder in WORK)
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Page {
    std::int32_t width = 0, height = 0;
    std::vector<unsigned char> k; // the K byte of each pixel
};

// Reads the K byte of each pixel of a CMYK PAM, a slice at a time (a page
// is tens of megabytes: it is never held whole).
bool readPam(const std::string& path, Page* page)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char head[129] = {};
    std::size_t got = std::fread(head, 1, sizeof head - 1, f);
    const std::string text(head, got);
    std::size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos ||
        std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d", &page->width, &page->height) != 2 ||
        std::fseek(f, long(end + 7), SEEK_SET) != 0) {
        std::fclose(f);
        return false;
    }
    const std::size_t pixels = std::size_t(page->width) * std::size_t(page->height);
    page->k.resize(pixels);
    std::vector<unsigned char> slice(std::size_t(1) << 18); // whole pixels of 4 bytes
    std::size_t done = 0;
    while (done < pixels) {
        std::size_t want = std::min(slice.size() / 4, pixels - done);
        if (std::fread(slice.data(), 4, want, f) != want)
            break;
        for (std::size_t i = 0; i < want; ++i)
            page->k[done + i] = slice[4 * i + 3];
        done += want;
    }
    std::fclose(f);
    return done == pixels;
}

struct Glyph {
    std::string name;
    std::vector<std::pair<int, int>> ink; // FreeType's pixels: x right of the pen, rows below the baseline
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;   // their bounds
    int page = 0, penX = 0, penRow = 0;  // where it is shown
};

// The place of a glyph on its page: FreeType's bounds with a pad around.
struct Cell {
    int left, top, right, bottom; // right and bottom exclusive
};

constexpr int kPad = 12;

Cell cellOf(const Glyph& g)
{
    return {g.penX + g.x0 - kPad, g.penRow + g.y0 - kPad, g.penX + g.x1 + 1 + kPad, g.penRow + g.y1 + 1 + kPad};
}

// Pages a job at most (its pages are read and removed before the next).
constexpr int kPagesAJob = 4;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: glyphInk PSTOOL DISK WORK POINTS NAME=FONTFILE ...\n");
        return 2;
    }
    const std::string pstool = argv[1], work = argv[3], disk = work + "/disk";
    const double points = std::atof(argv[4]);
    const int em = int(points * 600.0 / 72.0 + 0.5);
    // A disk of its own (the default disk's font folder): the interpreter
    // clears its disk's spill files when it starts, so runs on one disk
    // would have to take turns.
    if (std::system(("rm -rf '" + disk + "' && mkdir -p '" + disk + "' && cp -r '" + std::string(argv[2]) +
                     "/pesko' '" + disk + "/'")
                        .c_str()) != 0) {
        std::fprintf(stderr, "cannot copy the disk %s\n", argv[2]);
        return 2;
    }
    FT_Library ft;
    if (FT_Init_FreeType(&ft))
        return 2;
    int failures = 0, checked = 0;
    for (int a = 5; a < argc; ++a) {
        std::string arg = argv[a];
        std::size_t eq = arg.find('=');
        const std::string fontName = arg.substr(0, eq), file = arg.substr(eq + 1);
        FT_Face face;
        if (FT_New_Face(ft, file.c_str(), 0, &face) || FT_Set_Pixel_Sizes(face, 0, FT_UInt(em))) {
            std::fprintf(stderr, "%s: FreeType cannot read it\n", file.c_str());
            return 2;
        }
        std::vector<Glyph> glyphs;
        for (FT_Long i = 0; i < face->num_glyphs; ++i) {
            char name[128];
            if (FT_Get_Glyph_Name(face, FT_UInt(i), name, sizeof name) || std::string(name) == ".notdef")
                continue;
            if (FT_Load_Glyph(face, FT_UInt(i), FT_LOAD_NO_HINTING | FT_LOAD_RENDER | FT_LOAD_TARGET_MONO))
                continue;
            const FT_Bitmap& b = face->glyph->bitmap;
            Glyph g;
            g.name = name;
            for (unsigned r = 0; r < b.rows; ++r)
                for (unsigned c = 0; c < b.width; ++c)
                    if (b.buffer[r * unsigned(b.pitch) + c / 8] & (0x80 >> (c % 8)))
                        g.ink.push_back({face->glyph->bitmap_left + int(c), int(r) - face->glyph->bitmap_top});
            if (g.ink.empty())
                continue;
            g.x0 = g.x1 = g.ink[0].first;
            g.y0 = g.y1 = g.ink[0].second;
            for (auto [x, y] : g.ink) {
                g.x0 = std::min(g.x0, x), g.x1 = std::max(g.x1, x);
                g.y0 = std::min(g.y0, y), g.y1 = std::max(g.y1, y);
            }
            glyphs.push_back(std::move(g));
        }
        FT_Done_Face(face);

        // Many glyphs a page, in rows, each glyph in a cell of its own ink's
        // size and a pad; each row starts with a period at the page's left
        // edge, a cached glyph in the same bands as the large ones.  The
        // pages are portrait (taller than wide), as wide as a few glyphs.
        const int margin = em * 2 / 5 + 60;
        int widest = 0;
        for (const Glyph& g : glyphs)
            widest = std::max(widest, g.x1 - g.x0 + 1 + 2 * kPad);
        const int width = margin + std::max(widest, 3 * em), height = width + 8;
        int pages = 1, x = margin, rowTop = 0, rowAscent = 0, rowDescent = 0;
        std::vector<std::size_t> row; // the glyphs of the row being laid out
        std::vector<std::pair<int, int>> periods; // page and baseline row of each row's period
        auto closeRow = [&] {
            if (row.empty())
                return;
            int baseline = rowTop + rowAscent;
            if (baseline + rowDescent > height) { // onto a new page
                ++pages;
                rowTop = 0;
                baseline = rowAscent;
            }
            for (std::size_t i : row)
                glyphs[i].page = pages, glyphs[i].penRow = baseline;
            periods.push_back({pages, baseline});
            rowTop = baseline + rowDescent;
            row.clear();
            x = margin, rowAscent = 0, rowDescent = 0;
        };
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            Glyph& g = glyphs[i];
            const int w = g.x1 - g.x0 + 1 + 2 * kPad;
            if (x + w > width)
                closeRow();
            g.penX = x + kPad - g.x0;
            x += w;
            // The period's ink lies within a few pixels of the baseline.
            rowAscent = std::max({rowAscent, kPad - g.y0, em / 8});
            rowDescent = std::max({rowDescent, g.y1 + 1 + kPad, em / 8});
            row.push_back(i);
        }
        closeRow();

        // Jobs of a few pages each; every page is read, then removed.
        const std::string out = work + "/pages";
        for (int first = 1; first <= pages; first += kPagesAJob) {
            const int last = std::min(pages, first + kPagesAJob - 1);
            const std::string job = work + "/glyphs.ps";
            std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str());
            {
                std::ofstream ps(job);
                ps << "/" << fontName << " findfont " << points << " scalefont setfont\n";
                auto y = [&](int row) { return (height - row) * 72.0 / 600.0; };
                for (int page = first; page <= last; ++page) {
                    for (auto [p, baseline] : periods)
                        if (p == page)
                            ps << "2 " << y(baseline) << " moveto (.) show\n";
                    for (const Glyph& g : glyphs)
                        if (g.page == page)
                            ps << g.penX * 72.0 / 600.0 << " " << y(g.penRow) << " moveto /" << g.name
                               << " glyphshow\n";
                    ps << "showpage\n";
                }
            }
            std::string command = "'" + pstool + "' -d '" + disk + "' -r pesko/ -g " + std::to_string(width) + "x" +
                                  std::to_string(height) + " -o '" + out + "' '" + job + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "%s: pstool failed on pages %d to %d\n", fontName.c_str(), first, last);
                return 1;
            }
            for (int pageNumber = first; pageNumber <= last; ++pageNumber) {
                Page page;
                std::string path = out + "/job1-page" + std::to_string(pageNumber - first + 1) + ".pam";
                if (!readPam(path, &page) || page.width != width || page.height != height) {
                    std::fprintf(stderr, "%s: no page %s\n", fontName.c_str(), path.c_str());
                    ++failures;
                    continue;
                }
                std::remove(path.c_str());
                auto inked = [&](int px, int py) {
                    return px >= 0 && py >= 0 && px < width && py < height &&
                           page.k[std::size_t(py) * std::size_t(width) + std::size_t(px)] != 0;
                };
                // Ink right of the margin (the periods' is left of it) that
                // lies in no glyph's cell.
                std::vector<bool> inCell(std::size_t(width) * std::size_t(height));
                for (Glyph& g : glyphs) {
                    if (g.page != pageNumber)
                        continue;
                    const Cell c = cellOf(g);
                    long ours = 0;
                    for (int py = std::max(0, c.top); py < std::min(height, c.bottom); ++py)
                        for (int px = std::max(0, c.left); px < std::min(width, c.right); ++px) {
                            inCell[std::size_t(py) * std::size_t(width) + std::size_t(px)] = true;
                            ours += inked(px, py);
                        }
                    auto covered = [&](int dx, int dy) {
                        std::size_t hit = 0;
                        for (auto [ix, iy] : g.ink)
                            hit += inked(g.penX + ix + dx, g.penRow + iy + dy);
                        return hit;
                    };
                    // Unshifted first; the other shifts only when that falls short.
                    std::size_t best = covered(0, 0);
                    for (int dy = -2; dy <= 2 && best * 10 < g.ink.size() * 9; ++dy)
                        for (int dx = -2; dx <= 2; ++dx)
                            best = std::max(best, covered(dx, dy));
                    ++checked;
                    if (best * 10 < g.ink.size() * 9 || std::size_t(ours) > 2 * g.ink.size()) {
                        std::fprintf(stderr, "%s %s at %g points: %zu of FreeType's %zu ink pixels covered, %ld ours\n",
                                     fontName.c_str(), g.name.c_str(), points, best, g.ink.size(), ours);
                        ++failures;
                    }
                }
                long stray = 0;
                for (int py = 0; py < height; ++py)
                    for (int px = margin - 30; px < width; ++px)
                        stray += inked(px, py) && !inCell[std::size_t(py) * std::size_t(width) + std::size_t(px)];
                if (stray > 0) {
                    std::fprintf(stderr, "%s at %g points: page %d has %ld ink pixels outside every glyph's place\n",
                                 fontName.c_str(), points, pageNumber, stray);
                    ++failures;
                }
            }
        }
    }
    FT_Done_FreeType(ft);
    std::printf("%d glyphs checked, %d without the ink FreeType has\n", checked, failures);
    return failures == 0 && checked > 0 ? 0 : 1;
}
