// Large glyphs on the page: every glyph of a Type 1 font, shown by pstool
// one glyph a page at sizes that take the outline road, must have ink where
// FreeType's rendering of the same glyph has it (a tolerant oracle: at least
// 90% of FreeType's ink pixels covered, at the best shift within two
// pixels, and no more than twice its ink).  A period shown first at the
// page's left edge puts a cached glyph into the same bands.
//
// glyphInk PSTOOL DISK WORK POINTS NAME=FONTFILE ...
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

bool readPam(const std::string& path, Page* page)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::vector<char> data;
    char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    const std::string head(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 128));
    std::size_t end = head.find("ENDHDR\n");
    if (end == std::string::npos ||
        std::sscanf(head.c_str(), "P7\nWIDTH %d\nHEIGHT %d", &page->width, &page->height) != 2)
        return false;
    std::size_t at = end + 7, pixels = std::size_t(page->width) * std::size_t(page->height);
    if (data.size() < at + 4 * pixels)
        return false;
    page->k.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        page->k[i] = static_cast<unsigned char>(data[at + 4 * i + 3]);
    return true;
}

struct Glyph {
    std::string name;
    std::vector<std::pair<int, int>> ink; // FreeType's pixels, page x and row
};

constexpr int kBatch = 24;

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: glyphInk PSTOOL DISK WORK POINTS NAME=FONTFILE ...\n");
        return 2;
    }
    const std::string pstool = argv[1], disk = argv[2], work = argv[3];
    const double points = std::atof(argv[4]);
    const int em = int(points * 600.0 / 72.0 + 0.5);
    std::system(("mkdir -p '" + work + "'").c_str());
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
            // Ink relative to the pen: x right, rows down.
            Glyph g{name, {}};
            for (unsigned r = 0; r < b.rows; ++r)
                for (unsigned c = 0; c < b.width; ++c)
                    if (b.buffer[r * unsigned(b.pitch) + c / 8] & (0x80 >> (c % 8)))
                        g.ink.push_back({face->glyph->bitmap_left + int(c), int(r) - face->glyph->bitmap_top});
            if (!g.ink.empty())
                glyphs.push_back(std::move(g));
        }
        FT_Done_Face(face);
        // One glyph a page, the page as small as the font's glyphs allow
        // (pixels are most of the time), the pen right of a margin for the
        // period; a portrait page, taller than wide.
        int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
        for (const Glyph& g : glyphs)
            for (auto [x, y] : g.ink) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        const int pad = 8, margin = em * 2 / 5 + 60, penX = margin + pad - x0, penRow = pad - y0;
        const int width = penX + x1 + pad, size = std::max(penRow + y1 + pad, width + 8);
        for (Glyph& g : glyphs)
            for (auto& [x, y] : g.ink)
                x += penX, y += penRow;
        for (std::size_t first = 0; first < glyphs.size(); first += kBatch) {
            std::size_t last = std::min(glyphs.size(), first + kBatch);
            const std::string job = work + "/glyphs.ps", out = work + "/pages";
            std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "'").c_str());
            {
                std::ofstream ps(job);
                ps << "/" << fontName << " findfont " << points << " scalefont setfont\n";
                for (std::size_t i = first; i < last; ++i)
                    ps << "2 " << (size - penRow) * 72.0 / 600.0 << " moveto (.) show " << penX * 72.0 / 600.0 << " "
                       << (size - penRow) * 72.0 / 600.0 << " moveto /" << glyphs[i].name << " glyphshow showpage\n";
            }
            std::string command = "'" + pstool + "' -d '" + disk + "' -r pesko/ -g " + std::to_string(width) + "x" +
                                  std::to_string(size) + " -o '" + out + "' '" + job + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "%s: pstool failed on glyphs %zu to %zu\n", fontName.c_str(), first, last);
                return 1;
            }
            for (std::size_t i = first; i < last; ++i) {
                Page page;
                std::string path = out + "/job1-page" + std::to_string(i - first + 1) + ".pam";
                if (!readPam(path, &page) || page.width != width || page.height != size) {
                    std::fprintf(stderr, "%s %s: no page %s\n", fontName.c_str(), glyphs[i].name.c_str(), path.c_str());
                    ++failures;
                    continue;
                }
                // Ink right of the margin (the period's is left of it).
                long ours = 0;
                for (int y = 0; y < size; ++y)
                    for (int x = margin - 30; x < width; ++x)
                        ours += page.k[std::size_t(y) * width + x] != 0;
                const Glyph& g = glyphs[i];
                auto covered = [&](int dx, int dy) {
                    std::size_t hit = 0;
                    for (auto [x, y] : g.ink) {
                        int px = x + dx, py = y + dy;
                        if (px >= 0 && py >= 0 && px < width && py < size && page.k[std::size_t(py) * width + px])
                            ++hit;
                    }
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
        }
    }
    FT_Done_FreeType(ft);
    std::printf("%d glyphs checked, %d without the ink FreeType has\n", checked, failures);
    return failures == 0 && checked > 0 ? 0 : 1;
}
