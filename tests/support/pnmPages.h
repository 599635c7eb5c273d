// Pages made with netpbm for the page codec's tests and benchmark: text,
// line art, photo-like images and ramps turned into 600 dpi raster pages of
// CMYK pixels (4 bytes each) or of black-only bytes, as the interpreter
// renders them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct RasterPage {
    std::uint32_t width = 0, height = 0;
    bool mono = false;
    std::vector<std::uint8_t> bytes; // height lines of width × (mono ? 1 : 4)

    std::size_t stride() const { return mono ? width : std::size_t(width) * 4; }
    std::uint8_t* line(std::uint32_t y) { return bytes.data() + stride() * y; }
};

// A netpbm image: width, height, maximum 1 (bitmap), and 1 or 3 samples
// per pixel (0 black for bitmaps).
struct Pnm {
    std::uint32_t width = 0, height = 0, channels = 1;
    std::vector<std::uint8_t> samples; // 0..255, 255 white
};

inline Pnm runPnm(const std::string& command)
{
    Pnm img;
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(command.c_str(), "r"), pclose);
    if (!f)
        return img;
    char magic[3] = {};
    if (std::fscanf(f.get(), "%2s", magic) != 1)
        return img;
    std::string m = magic;
    unsigned w = 0, h = 0, maxv = 1;
    if (std::fscanf(f.get(), "%u %u", &w, &h) != 2)
        return img;
    if (m != "P4" && std::fscanf(f.get(), "%u", &maxv) != 1)
        return img;
    std::fgetc(f.get());
    img.width = w;
    img.height = h;
    if (m == "P4") {
        std::size_t rowBytes = (w + 7) / 8;
        std::vector<std::uint8_t> row(rowBytes);
        img.samples.resize(std::size_t(w) * h);
        for (unsigned y = 0; y < h; ++y) {
            if (std::fread(row.data(), 1, rowBytes, f.get()) != rowBytes)
                return Pnm{};
            for (unsigned x = 0; x < w; ++x)
                img.samples[std::size_t(y) * w + x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
        return img;
    }
    img.channels = m == "P6" ? 3 : 1;
    if ((m != "P5" && m != "P6") || maxv != 255)
        return Pnm{};
    img.samples.resize(std::size_t(w) * h * img.channels);
    if (std::fread(img.samples.data(), 1, img.samples.size(), f.get()) != img.samples.size())
        return Pnm{};
    return img;
}

// The image as a page: colour pages get C, M, Y = 255 - R, G, B with the
// common part as black; black-only pages the ink of the gray value.
inline RasterPage pageOf(const Pnm& img, bool mono)
{
    RasterPage p;
    p.width = img.width;
    p.height = img.height;
    p.mono = mono;
    p.bytes.resize(p.stride() * p.height);
    std::size_t n = std::size_t(img.width) * img.height;
    for (std::size_t i = 0; i < n; ++i) {
        int r, g, b;
        if (img.channels == 3) {
            r = img.samples[3 * i];
            g = img.samples[3 * i + 1];
            b = img.samples[3 * i + 2];
        } else {
            r = g = b = img.samples[i];
        }
        if (mono) {
            p.bytes[i] = std::uint8_t(255 - (r * 299 + g * 587 + b * 114) / 1000);
        } else {
            int c = 255 - r, m = 255 - g, y = 255 - b;
            int k = std::min({c, m, y});
            p.bytes[4 * i] = std::uint8_t(c - k);
            p.bytes[4 * i + 1] = std::uint8_t(m - k);
            p.bytes[4 * i + 2] = std::uint8_t(y - k);
            p.bytes[4 * i + 3] = std::uint8_t(k);
        }
    }
    return p;
}

// The pages of the tests, each at most the size given.
enum class PageKind { Text, LineArt, Photo, Ramp };

inline std::string pageCommand(PageKind kind, std::uint32_t width, std::uint32_t height)
{
    std::string size = std::to_string(width) + " " + std::to_string(height);
    std::string fit = "pnmpad -white -right " + std::to_string(width) + " -bottom " + std::to_string(height) +
                      " | pamcut -width " + std::to_string(width) + " -height " + std::to_string(height);
    switch (kind) {
    case PageKind::Text:
        // Lines of text at 600 dpi: the built-in font enlarged four times.
        return "for i in $(seq 30); do printf 'The quick brown fox jumps over the lazy dog 0123456789\\n"
               "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS; (the printer) [page 1]\\n"
               "Sphinx of black quartz, judge my vow: 42 %% 7 = 0 & @ # $\\n'; done | "
               "pbmtext -builtin fixed | pnmenlarge 4 | " + fit + " 2>/dev/null";
    case PageKind::LineArt:
        // Rules, boxes and diagonals: glyph outlines stretched unevenly.
        return "pbmtext -builtin bdf '|| == ## ++ [] <> // XX' | pamenlarge -xscale 6 -yscale 3 | " + fit +
               " 2>/dev/null";
    case PageKind::Photo:
        // ppmforge makes a square of the height when that is the larger.
        return "ppmforge -clouds -seed 7 -width " + std::to_string(width) + " -height " + std::to_string(height) +
               " 2>/dev/null | " + fit + " 2>/dev/null";
    case PageKind::Ramp:
        return "pgmramp -diagonal " + size + " 2>/dev/null";
    }
    return "";
}

// The page; empty (width 0) when netpbm failed.
inline RasterPage pnmPage(PageKind kind, std::uint32_t width, std::uint32_t height, bool mono)
{
    return pageOf(runPnm(pageCommand(kind, width, height)), mono);
}
