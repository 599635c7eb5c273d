// A small TrueType font built in memory for the core's tests: glyph 0
// empty, glyph 1 a triangle (0,0) (100,0) (50,100), glyph 2 two triangles,
// the second 200 units right; tables can be replaced or added.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ttTiny {

using Bytes = std::vector<std::uint8_t>;

// Stores the low 16 bits of v big-endian, as sfnt data requires. The buffer grows with zeros when
// the position lies at or past its end, which is what lets add16 append.
inline void put16(Bytes& b, std::uint32_t at, std::uint32_t v)
{
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}

inline void put32(Bytes& b, std::uint32_t at, std::uint32_t v)
{
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}

inline void add16(Bytes& b, std::uint32_t v) { put16(b, std::uint32_t(b.size()), v); }

struct TinyFont {
    std::vector<std::pair<std::string, Bytes>> tables;
    // The index is the glyph number. maxp, hhea and hmtx are fixed at three glyphs in the
    // constructor, so a test that adds a glyph must change them as well.
    std::vector<Bytes> glyphs;

    TinyFont()
    {
        Bytes head(54, 0);
        put32(head, 0, 0x00010000);
        put32(head, 12, 0x5F0F3CF5);
        put16(head, 18, 1024);  // unitsPerEm
        put16(head, 40, 300);   // xMax
        put16(head, 42, 100);   // yMax
        // Must stay 1 while build() writes 32-bit loca offsets.
        put16(head, 50, 1);     // long loca
        Bytes hhea(36, 0);
        put16(hhea, 34, 3);
        Bytes maxp(32, 0);
        // The first two words are the version 1.0, the third the glyph count.
        const std::uint16_t m[16] = {1, 0, 3, 16, 4, 32, 8, 2, 0, 0, 0, 0, 32, 16, 4, 2};
        for (int i = 0; i < 16; ++i) put16(maxp, 2 * i, m[i]);
        Bytes hmtx;
        for (int g = 0; g < 3; ++g) add16(hmtx, 600), add16(hmtx, 0);
        Bytes triangle;
        add16(triangle, 1);
        for (int v : {0, 0, 100, 100}) add16(triangle, std::uint32_t(v));
        add16(triangle, 2); // end point
        add16(triangle, 0); // no instructions
        // Flag 0x01 is on-curve with neither short nor repeated coordinates, so each delta takes a
        // full word: x 0, +100, -50 gives 0, 100, 50.
        for (int i = 0; i < 3; ++i) triangle.push_back(0x01);
        for (int v : {0, 100, -50, 0, 0, 100}) add16(triangle, std::uint16_t(v));
        // 0x0023 is word arguments, x/y offsets and more components to follow; the last component
        // drops the 0x0020 bit.
        glyphs = {Bytes{}, triangle, composite({{1, 0x0023, 0}, {1, 0x0003, 200}})};
        tables = {{"head", head}, {"hhea", hhea}, {"maxp", maxp}, {"hmtx", hmtx}};
    }

    struct Component {
        int glyph;
        std::uint16_t flags;
        int dx;
    };
    // The flags must include word arguments and no scale, since two words and nothing else follow
    // the glyph number. The bounding box is fixed at 0, 0, 300, 100 whatever the parts are.
    static Bytes composite(const std::vector<Component>& parts)
    {
        Bytes b;
        add16(b, 0xFFFF);
        for (int v : {0, 0, 300, 100}) add16(b, std::uint32_t(v));
        for (const auto& p : parts) {
            add16(b, p.flags);
            add16(b, std::uint32_t(p.glyph));
            add16(b, std::uint16_t(p.dx));
            add16(b, 0);
        }
        return b;
    }

    // An unknown tag is added with empty data. The reference lasts only until another table is
    // added, by this method or by build().
    Bytes& table(const std::string& tag)
    {
        for (auto& t : tables)
            if (t.first == tag) return t.second;
        tables.push_back({tag, {}});
        return tables.back().second;
    }

    // The sfnt: `glyf` and `loca` from the glyphs (unless already given),
    // then the directory and the tables in order.
    Bytes build()
    {
        bool haveGlyf = false;
        for (auto& t : tables) haveGlyf |= t.first == "glyf" || t.first == "loca";
        // Giving either glyf or loca suppresses both. The generated pair stays in tables, so
        // changes to glyphs after the first build() have no effect.
        if (!haveGlyf) {
            Bytes glyf, loca;
            for (const auto& g : glyphs) {
                add16(loca, std::uint32_t(glyf.size()) >> 16), add16(loca, std::uint32_t(glyf.size()) & 0xFFFF);
                glyf.insert(glyf.end(), g.begin(), g.end());
            }
            // The extra last offset marks the end of the last glyph. The default glyphs take 0, 29
            // and 26 bytes, so loca holds 0, 0, 29, 55, and the equal first two make glyph 0
            // empty.
            add16(loca, std::uint32_t(glyf.size()) >> 16), add16(loca, std::uint32_t(glyf.size()) & 0xFFFF);
            tables.push_back({"loca", loca});
            tables.push_back({"glyf", glyf});
        }
        // Checksums and the directory's search fields stay zero.
        Bytes out(12 + 16 * tables.size(), 0);
        put32(out, 0, 0x00010000);
        put16(out, 4, std::uint32_t(tables.size()));
        for (std::size_t i = 0; i < tables.size(); ++i) {
            const auto& [tag, data] = tables[i];
            const std::uint32_t r = 12 + 16 * std::uint32_t(i);
            for (int k = 0; k < 4; ++k) out[r + k] = std::uint8_t(tag[k]);
            // Taken before the data is appended, so the current size is the table's offset. With
            // six tables head starts at 12 + 16 * 6 = 108; its 54 bytes are padded to put hhea at
            // 164, while the recorded length remains 54.
            put32(out, r + 8, std::uint32_t(out.size()));
            put32(out, r + 12, std::uint32_t(data.size()));
            out.insert(out.end(), data.begin(), data.end());
            while (out.size() % 4) out.push_back(0);
        }
        return out;
    }
};

} // namespace ttTiny
