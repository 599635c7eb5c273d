// Type 42 font programs from TrueType font files.
#include "tools/type42/type42File.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace {

// The 258 glyph names of the standard Macintosh glyph order.
const char* const kMacNames[258] = {
    ".notdef", ".null", "nonmarkingreturn", "space", "exclam", "quotedbl", "numbersign", "dollar", "percent",
    "ampersand", "quotesingle", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period", "slash",
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "colon", "semicolon", "less",
    "equal", "greater", "question", "at", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "bracketleft", "backslash", "bracketright",
    "asciicircum", "underscore", "grave", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde",
    "Adieresis", "Aring", "Ccedilla", "Eacute", "Ntilde", "Odieresis", "Udieresis", "aacute", "agrave",
    "acircumflex", "adieresis", "atilde", "aring", "ccedilla", "eacute", "egrave", "ecircumflex", "edieresis",
    "iacute", "igrave", "icircumflex", "idieresis", "ntilde", "oacute", "ograve", "ocircumflex", "odieresis",
    "otilde", "uacute", "ugrave", "ucircumflex", "udieresis", "dagger", "degree", "cent", "sterling", "section",
    "bullet", "paragraph", "germandbls", "registered", "copyright", "trademark", "acute", "dieresis", "notequal",
    "AE", "Oslash", "infinity", "plusminus", "lessequal", "greaterequal", "yen", "mu", "partialdiff", "summation",
    "product", "pi", "integral", "ordfeminine", "ordmasculine", "Omega", "ae", "oslash", "questiondown",
    "exclamdown", "logicalnot", "radical", "florin", "approxequal", "Delta", "guillemotleft", "guillemotright",
    "ellipsis", "nonbreakingspace", "Agrave", "Atilde", "Otilde", "OE", "oe", "endash", "emdash", "quotedblleft",
    "quotedblright", "quoteleft", "quoteright", "divide", "lozenge", "ydieresis", "Ydieresis", "fraction",
    "currency", "guilsinglleft", "guilsinglright", "fi", "fl", "daggerdbl", "periodcentered", "quotesinglbase",
    "quotedblbase", "perthousand", "Acircumflex", "Ecircumflex", "Aacute", "Edieresis", "Egrave", "Iacute",
    "Icircumflex", "Idieresis", "Igrave", "Oacute", "Ocircumflex", "apple", "Ograve", "Uacute", "Ucircumflex",
    "Ugrave", "dotlessi", "circumflex", "tilde", "macron", "breve", "dotaccent", "ring", "cedilla", "hungarumlaut",
    "ogonek", "caron", "Lslash", "lslash", "Scaron", "scaron", "Zcaron", "zcaron", "brokenbar", "Eth", "eth",
    "Yacute", "yacute", "Thorn", "thorn", "minus", "multiply", "onesuperior", "twosuperior", "threesuperior",
    "onehalf", "onequarter", "threequarters", "franc", "Gbreve", "gbreve", "Idotaccent", "Scedilla", "scedilla",
    "Cacute", "cacute", "Ccaron", "ccaron", "dcroat"};

// Carries the reason a font cannot be used. The checks below throw it, and the two functions
// outside this namespace catch it and return an empty result with its text in `error`.
struct Bad : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Checked big-endian reads of the font.
struct Font {
    // Held by reference, so a Font must not outlive the vector it was made from.
    const std::vector<std::uint8_t>& b;

    // The wider readers are built on this one, so its bounds check covers each byte they take.
    std::uint32_t u8(std::uint64_t o) const
    {
        if (o >= b.size()) throw Bad("the font is cut short");
        return b[o];
    }
    std::uint32_t u16(std::uint64_t o) const { return u8(o) << 8 | u8(o + 1); }
    // Values from 0x8000 up become negative: 0xFF38 reads as -200.
    std::int32_t s16(std::uint64_t o) const { return std::int16_t(u16(o)); }
    std::uint32_t u32(std::uint64_t o) const { return u16(o) << 16 | u16(o + 2); }

    struct Table {
        std::uint32_t offset = 0, length = 0;
    };
    // Walks the 16-byte directory records from byte 12 and returns the first with a matching tag.
    // A missing table comes back with length 0, which callers test. `tag` must have four
    // characters.
    Table table(const char* tag) const
    {
        const std::uint32_t count = u16(4);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t r = 12 + 16 * std::uint64_t(i);
            const std::uint32_t t = u32(r);
            if (t == (std::uint32_t(std::uint8_t(tag[0])) << 24 | std::uint32_t(std::uint8_t(tag[1])) << 16 |
                      std::uint32_t(std::uint8_t(tag[2])) << 8 | std::uint8_t(tag[3]))) {
                Table out{u32(r + 8), u32(r + 12)};
                // Summed in 64 bits, because a large offset and length would wrap in 32 bits and
                // pass the test.
                if (std::uint64_t(out.offset) + out.length > b.size()) throw Bad(std::string("table ") + tag + " lies past the end");
                return out;
            }
        }
        return Table{};
    }
    // A table that is listed with length 0 counts as missing too.
    Table need(const char* tag) const
    {
        Table t = table(tag);
        if (!t.length) throw Bad(std::string("no ") + tag + " table");
        return t;
    }
};

// Gives each glyph a "gN" name first and then overwrites the ones `post` names, so the result has
// exactly as many entries as `maxp` has glyphs, whatever `post` holds.
std::vector<std::string> names(const Font& f)
{
    const Font::Table maxp = f.need("maxp"), post = f.table("post");
    const std::uint32_t glyphs = f.u16(maxp.offset + 4);
    std::vector<std::string> out(glyphs);
    for (std::uint32_t i = 0; i < glyphs; ++i) out[i] = "g" + std::to_string(i);
    if (!post.length) return out;
    const std::uint32_t version = f.u32(post.offset);
    if (version == 0x10000) {
        for (std::uint32_t i = 0; i < glyphs && i < 258; ++i) out[i] = kMacNames[i];
    } else if (version == 0x20000) {
        // The count in `post` may exceed the glyph count; the clamp keeps out[i] in range.
        const std::uint32_t n = std::min(f.u16(post.offset + 32), glyphs);
        std::vector<std::string> extra;
        // The strings follow the whole index array, so the unclamped count is used here: with 3
        // entries they start 34 + 6 = 40 bytes into the table.
        std::uint64_t at = post.offset + 34 + 2 * std::uint64_t(f.u16(post.offset + 32));
        const std::uint64_t end = std::uint64_t(post.offset) + post.length;
        while (at < end) {
            const std::uint32_t length = f.u8(at);
            // A string running past the table ends the list, and the names before it are kept. The
            // copy below bypasses u8, and this test with the range check in table() keeps it
            // inside the font.
            if (at + 1 + length > end) break;
            extra.emplace_back(f.b.begin() + std::ptrdiff_t(at + 1), f.b.begin() + std::ptrdiff_t(at + 1 + length));
            at += 1 + length;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t k = f.u16(post.offset + 34 + 2 * std::uint64_t(i));
            // Indices below 258 pick a standard name and the rest a string of `extra`, so 260 is
            // extra[2]. An index beyond the strings leaves the "gN" name.
            if (k < 258) out[i] = kMacNames[k];
            else if (k - 258 < extra.size()) out[i] = extra[k - 258];
        }
    }
    return out;
}

// Whether a glyph name can be written as a PostScript literal name (the
// others are left out of CharStrings).
bool regularName(const std::string& n)
{
    if (n.empty()) return false;
    // Spaces and delimiters would end the name early in the "/name index def" lines, so one such
    // character rejects it.
    for (unsigned char ch : n)
        if (ch <= 32 || ch >= 127 || std::string("()<>[]{}/%").find(char(ch)) != std::string::npos) return false;
    return true;
}

std::string fixedText(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Where the sfnts strings may be cut: table starts and glyph starts.
std::vector<std::uint64_t> cuts(const Font& f)
{
    // The set sorts the positions and drops duplicates; the binary search for a cut needs that
    // order.
    std::set<std::uint64_t> at{0, f.b.size()};
    const std::uint32_t count = f.u16(4);
    for (std::uint32_t i = 0; i < count; ++i) at.insert(f.u32(12 + 16 * std::uint64_t(i) + 8));
    const Font::Table glyf = f.table("glyf"), loca = f.table("loca"), head = f.need("head"), maxp = f.need("maxp");
    if (glyf.length && loca.length) {
        // Nonzero means 4-byte entries holding byte offsets; otherwise entries are 2 bytes and
        // hold half the offset, so 100 stands for byte 200.
        const bool longOffsets = f.s16(head.offset + 50) != 0;
        const std::uint32_t glyphs = f.u16(maxp.offset + 4);
        // Runs to `glyphs` inclusive, since loca has one entry more than there are glyphs: the end
        // of the last one.
        for (std::uint32_t i = 0; i <= glyphs; ++i) {
            const std::uint64_t o = longOffsets ? f.u32(loca.offset + 4 * std::uint64_t(i))
                                                : 2 * std::uint64_t(f.u16(loca.offset + 2 * std::uint64_t(i)));
            if (o <= glyf.length) at.insert(glyf.offset + o);
        }
    }
    std::vector<std::uint64_t> out;
    // Only even positions are kept, so pieces have even length, except perhaps the last.
    for (std::uint64_t c : at)
        if (c % 2 == 0 && c <= f.b.size()) out.push_back(c);
    // A font of odd size lost its end position to the filter above. Position 0 always passes it,
    // so back() has an element.
    if (out.back() != f.b.size()) out.push_back(f.b.size());
    return out;
}

// Even, so a piece of full length from an even start also ends on an even position.
constexpr std::uint64_t kPiece = 65534;

} // namespace

// `error` is written only on failure. A font with zero glyphs also gives an empty list, but leaves
// `error` alone.
std::vector<std::string> trueTypeGlyphNames(const std::vector<std::uint8_t>& font, std::string* error)
{
    try {
        return names(Font{font});
    } catch (const Bad& e) {
        if (error) *error = e.what();
        return {};
    }
}

std::string type42FromTrueType(const std::vector<std::uint8_t>& bytes, const std::string& fontName,
                               std::string* error)
{
    try {
        const Font f{bytes};
        if (f.u32(0) != 0x10000 && f.u32(0) != 0x74727565) throw Bad("not a TrueType font");
        const Font::Table head = f.need("head");
        const double em = f.u16(head.offset + 18);
        if (em <= 0) throw Bad("unitsPerEm is 0");
        std::string out = "%!PS-TrueTypeFont-1.0-" + fixedText(double(f.u32(head.offset + 4)) / 65536.0) + "\n";
        out += "%%Title: " + fontName + "\n";
        out += "11 dict begin\n/FontName /" + fontName + " def\n/FontType 42 def\n/PaintType 0 def\n";
        out += "/FontMatrix [1 0 0 1 0 0] def\n/FontBBox [";
        // FontMatrix is the identity, so the box is given in ems: -200 with 1000 units per em
        // becomes -0.2.
        for (int i = 0; i < 4; ++i) out += fixedText(f.s16(head.offset + 36 + 2 * std::uint64_t(i)) / em) + (i < 3 ? " " : "");
        out += "] def\n/Encoding StandardEncoding def\n";
        const std::vector<std::string> glyphNames = names(f);
        std::map<std::string, std::size_t> charStrings;
        // Entered first so that .notdef stays glyph 0 even if `post` gives that name to another
        // glyph.
        charStrings[".notdef"] = 0;
        // When a name repeats, the lowest glyph index keeps it and later glyphs get no entry.
        for (std::size_t i = 0; i < glyphNames.size(); ++i)
            if (regularName(glyphNames[i]) && !charStrings.count(glyphNames[i])) charStrings[glyphNames[i]] = i;
        out += "/CharStrings " + std::to_string(charStrings.size()) + " dict dup begin\n";
        for (const auto& [name, index] : charStrings) out += "/" + name + " " + std::to_string(index) + " def\n";
        out += "end readonly def\n/sfnts [\n";
        const std::vector<std::uint64_t> at = cuts(f);
        static const char digits[] = "0123456789ABCDEF";
        for (std::uint64_t start = 0; start < bytes.size();) {
            // The farthest cut within a piece's reach, else a piece's length.
            std::uint64_t end = start + std::min<std::uint64_t>(kPiece, bytes.size() - start);
            // Steps back from the first cut out of reach. With cuts at 0, 60000 and 70000 the
            // first piece ends at 60000; if no cut lies between, the full-length end stands and
            // may split a table or glyph.
            auto next = std::upper_bound(at.begin(), at.end(), start + kPiece);
            if (next != at.begin() && *(next - 1) > start) end = *(next - 1);
            out += "<";
            for (std::uint64_t i = start; i < end; ++i) {
                out += digits[bytes[i] >> 4];
                out += digits[bytes[i] & 15];
                // Breaks the line after 36 bytes, or 72 digits; PostScript ignores white space
                // inside hex strings.
                if ((i - start) % 36 == 35) out += "\n";
            }
            out += ">\n";
            start = end;
        }
        // FontName is looked up while the dictionary is still open, then `end` closes it and
        // definefont takes name and dictionary. `pop` drops the font it returns.
        out += "] def\nFontName currentdict end definefont pop\n";
        return out;
    } catch (const Bad& e) {
        if (error) *error = e.what();
        return {};
    }
}
