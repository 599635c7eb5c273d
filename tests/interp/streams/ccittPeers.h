// Helpers of the fax filter tests: bit strings written as text, 1-bit
// images with PBM files, and the fax tools of netpbm and libtiff run in a
// scratch folder (TIFF strips cut out of single-strip files).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ccitt_test {

// A bit string as text of '0' and '1'.
struct Bits {
    std::string s;

    Bits& add(const std::string& text)
    {
        s += text;
        return *this;
    }
    Bits& add(std::uint32_t bits, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            s += ((bits >> i) & 1) ? '1' : '0';
        return *this;
    }
    Bits padded() const
    {
        Bits b = *this;
        while (b.s.size() % 8)
            b.s += '0';
        return b;
    }
    std::string text() const { return s; }
    std::string bytes() const
    {
        std::string out;
        Bits b = padded();
        for (std::size_t i = 0; i < b.s.size(); i += 8) {
            int v = 0;
            for (std::size_t j = 0; j < 8; ++j)
                v = (v << 1) | (b.s[i + j] == '1');
            out += char(v);
        }
        return out;
    }
    static Bits of(const std::string& bytes)
    {
        Bits b;
        for (unsigned char c : bytes)
            b.add(c, 8);
        return b;
    }
};

// A 1-bit image, one byte per pixel: 1 black, 0 white.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    int rowBytes() const { return (width + 7) / 8; }

    // Rows packed as the filters take and give them: with blackIs1 a black
    // pixel is a 1-bit, else a 0-bit; unused bits 0.
    std::string packed(bool blackIs1 = false) const
    {
        std::string out(std::size_t(rowBytes() * height), '\0');
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if ((pixels[std::size_t(y * width + x)] != 0) == blackIs1)
                    out[std::size_t(y * rowBytes() + x / 8)] |= char(0x80 >> (x & 7));
        return out;
    }
    static Image unpacked(int width, const std::string& rows, bool blackIs1 = false)
    {
        Image im;
        im.width = width;
        im.height = int(rows.size()) / im.rowBytes();
        im.pixels.assign(std::size_t(width * im.height), 0);
        for (int y = 0; y < im.height; ++y)
            for (int x = 0; x < width; ++x) {
                bool one = (std::uint8_t(rows[std::size_t(y * im.rowBytes() + x / 8)]) >> (7 - (x & 7))) & 1;
                im.pixels[std::size_t(y * width + x)] = one == blackIs1;
            }
        return im;
    }
    Image rows(int first, int count) const
    {
        Image im;
        im.width = width;
        im.height = count;
        im.pixels.assign(pixels.begin() + first * width, pixels.begin() + (first + count) * width);
        return im;
    }
    bool operator==(const Image& o) const = default;

    std::string pbm() const { return "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + packed(true); }
    // A raw PBM (P4) file; an empty image when it is not one.
    static Image fromPbm(const std::string& file)
    {
        std::istringstream in(file);
        std::string magic;
        int w = 0, h = 0;
        in >> magic >> w >> h;
        if (magic != "P4" || w <= 0 || h < 0)
            return {};
        in.get();
        std::string rest(std::istreambuf_iterator<char>(in), {});
        int rb = (w + 7) / 8;
        if (rest.size() < std::size_t(rb * h))
            return {};
        return unpacked(w, rest.substr(0, std::size_t(rb * h)), true);
    }

    // Text-like content: rows repeat for a while, runs of all lengths, bars
    // across the whole width, a few rows of noise, and edges at the row's
    // first and last pixels.
    static Image sample(int width, int height, unsigned seed)
    {
        std::mt19937 gen(seed);
        Image im;
        im.width = width;
        im.height = height;
        im.pixels.assign(std::size_t(width * height), 0);
        std::vector<std::uint8_t> row(std::size_t(width), 0);
        for (int y = 0; y < height; ++y) {
            int kind = int(gen() % 8);
            if (kind == 0) {
                for (auto& p : row)
                    p = gen() % 2;
            } else if (kind == 1) {
                std::fill(row.begin(), row.end(), std::uint8_t(gen() % 2));
            } else if (kind <= 4) {
                // Shift some edges a little, as the next row of a glyph would.
                for (int i = 0; i < 3; ++i) {
                    int x = int(gen() % unsigned(width));
                    int len = 1 + int(gen() % unsigned(std::max(1, width / 4)));
                    std::uint8_t c = std::uint8_t(gen() % 2);
                    for (int j = x; j < std::min(width, x + len); ++j)
                        row[std::size_t(j)] = c;
                }
            } else if (kind == 5) {
                row.front() = 1;
                row.back() = std::uint8_t(gen() % 2);
            }
            std::copy(row.begin(), row.end(), im.pixels.begin() + y * width);
        }
        return im;
    }
};

// A scratch folder for the tools, removed at the end.
class Peer {
public:
    Peer()
    {
        char tmpl[] = "/tmp/vzt-ccitt-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Peer() { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& data) const
    {
        std::ofstream(path(name), std::ios::binary) << data;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs a shell command in the folder; its exit status.
    int run(const std::string& command) const
    {
        std::string full = "cd '" + dir_ + "' && " + command + " 2>>tool.log";
        return std::system(full.c_str());
    }
    std::string log() const { return read("tool.log"); }

private:
    std::string dir_;
};

// The data of a single-strip TIFF file's strip; empty when the file cannot
// be read or has more strips (each would be data of its own).
inline std::string tiffStrip(const std::string& tiff)
{
    if (tiff.size() < 8)
        return {};
    bool little = tiff[0] == 'I';
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        if (at + 2 > tiff.size())
            return 0;
        std::uint8_t a = std::uint8_t(tiff[at]), b = std::uint8_t(tiff[at + 1]);
        return little ? std::uint32_t(a | b << 8) : std::uint32_t(a << 8 | b);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    std::size_t ifd = u32(4);
    std::uint32_t entries = u16(ifd);
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::size_t e = ifd + 2 + 12 * i;
        std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
        if (tag != 273 && tag != 279)
            continue;
        std::vector<std::uint32_t>& list = tag == 273 ? offsets : counts;
        std::size_t size = type == 3 ? 2 : 4;
        std::size_t at = n * size <= 4 ? e + 8 : u32(e + 8);
        for (std::uint32_t j = 0; j < n; ++j)
            list.push_back(type == 3 ? u16(at + j * 2) : u32(at + j * 4));
    }
    if (offsets.size() != 1 || counts.size() != 1 || std::size_t(offsets[0]) + counts[0] > tiff.size())
        return {};
    return tiff.substr(offsets[0], counts[0]);
}

// A single-strip TIFF file around fax data: little-endian, 1 bit per
// pixel, min-is-white, the given compression (2: modified Huffman rows
// without EOLs, each starting on a byte).
inline std::string tiffAround(const std::string& strip, int width, int height, int compression)
{
    std::string out = "II*";
    out += '\0';
    auto put16 = [&](std::uint32_t v) { out += char(v & 0xFF); out += char(v >> 8 & 0xFF); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    const std::uint32_t entries = 9;
    const std::uint32_t dataAt = 8 + 2 + 12 * entries + 4;
    put32(8);
    put16(entries);
    auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
        put16(tag);
        put16(type);
        put32(1);
        if (type == 3) {
            put16(value);
            put16(0);
        } else {
            put32(value);
        }
    };
    entry(256, 4, std::uint32_t(width));
    entry(257, 4, std::uint32_t(height));
    entry(258, 3, 1);
    entry(259, 3, std::uint32_t(compression));
    entry(262, 3, 0);
    entry(273, 4, dataAt);
    entry(277, 3, 1);
    entry(278, 4, std::uint32_t(height));
    entry(279, 4, std::uint32_t(strip.size()));
    put32(0);
    return out + strip;
}

} // namespace ccitt_test
