/*
 * Turns one Type 1 font file on disk into PostScript text that the tests run through an
 * interpreter. The constructor fills the shared Data once: the parsed subroutines and charstrings,
 * and the decrypted Private text. The const methods then read from it. One builds a FontType 1
 * definition with the charstrings encrypted again, the other a CIDFont file that carries them
 * plain behind offset maps. Both copy their hinting values out of the Private text through the
 * same helper. Callers check ok() before asking for a definition.
 */
#include "type1Own.h"

#include <fstream>
#include <map>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/interp/scalers/t1OwnGlyph.h"

struct OwnFont::Data {
    T1FontFile file;
    std::string privateText;      // the decrypted eexec section
    std::map<int, std::string> parts; // standard code -> glyph name
};

OwnFont::OwnFont(const char* path) : data_(std::make_unique<Data>())
{
    data_->file = t1ReadFontFile(path);
    // Read a second time as raw bytes, because the Private values are copied as text. Without an
    // eexec section privateText stays empty and every entry copied from it is left out.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t at = text.find("eexec");
    if (at != std::string::npos) {
        at += 5;
        while (at < text.size() && (text[at] == '\r' || text[at] == '\n' || text[at] == ' '))
            ++at;
        data_->privateText = t1Decrypt(text.substr(at), kEexecKey, 4);
    }
    // The standard codes of the composites' parts the tests draw.
    data_->parts = {{65, "A"}, {194, "acute"}};
}

// Defined here, where Data is complete: the header only declares it, and unique_ptr needs the full
// type to delete it.
OwnFont::~OwnFont() = default;

bool OwnFont::ok() const { return data_->file.ok; }

std::size_t OwnFont::subrCount() const { return data_->file.subrs.size(); }

std::string charstringHex(const std::string& plain)
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex = "<";
    // The cipher state feeds on each encrypted byte, so the bytes must go through in order, and
    // the cast keeps it to 16 bits. The four leading zero bytes come out as 10BF3170, so every
    // result starts with those digits.
    std::uint16_t r = 4330;
    std::string bytes = std::string(4, '\0') + plain;
    for (unsigned char p : bytes) {
        std::uint8_t c = std::uint8_t(p ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex + ">";
}

namespace {

// The text of a Private entry: its key and value up to the end of an
// array or of the value's word.
std::string privateEntry(const std::string& text, const std::string& key)
{
    // The slash and the following space or bracket keep a key from matching inside a longer one,
    // such as OtherBlues in FamilyOtherBlues.
    std::size_t at = text.find("/" + key + " ");
    if (at == std::string::npos)
        at = text.find("/" + key + "[");
    if (at == std::string::npos)
        return "";
    std::size_t v = at + key.size() + 1;
    while (v < text.size() && text[v] == ' ')
        ++v;
    std::size_t end;
    if (text[v] == '[' || text[v] == '{')
        end = text.find(text[v] == '[' ? ']' : '}', v) + 1;
    else
        end = text.find_first_of(" \r\n", v);
    // The key is written anew with one space on either side of the value and no def, so the result
    // fits straight between << and >>. An entry "/BlueShift 7 def" gives "/BlueShift 7 ".
    return "/" + key + " " + text.substr(v, end - v) + " ";
}

} // namespace

std::string OwnFont::definition(const std::string& fontName, const std::vector<std::string>& glyphs) const
{
    const Data& d = *data_;
    std::string ps = "/" + fontName +
                     " << /FontType 1 /FontName /" + fontName + " /PaintType 0 /FontMatrix [0.001 0 0 0.001 0 0] "
                     "/FontBBox [-168 -281 1000 924] /Encoding StandardEncoding /Private << ";
    for (const char* key : {"BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues", "StdHW", "StdVW",
                            "StemSnapH", "StemSnapV", "BlueScale", "BlueShift", "BlueFuzz", "ForceBold",
                            "LanguageGroup", "UniqueID"})
        ps += privateEntry(d.privateText, key);
    // Private names no lenIV, so the default of 4 applies, which matches the four bytes
    // charstringHex puts in front.
    ps += "/Subrs [ ";
    for (const std::string& subr : d.file.subrs)
        ps += charstringHex(subr) + " ";
    ps += "] >> /CharStrings << ";
    std::vector<std::string> names = glyphs;
    names.push_back(".notdef");
    for (const std::string& g : names)
        ps += "/" + g + " " + charstringHex(d.file.charStrings.at(g)) + " ";
    return ps + ">> >> definefont pop";
}

std::string OwnFont::cidFontFile(const std::string& cidFontName, const std::vector<std::string>& glyphs,
                                 bool hex) const
{
    const Data& d = *data_;
    std::vector<std::string> names{".notdef"};
    names.insert(names.end(), glyphs.begin(), glyphs.end());
    // Appends v in the given number of bytes, highest first: 50 in 4 bytes is 00 00 00 32.
    auto put = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out += char(v >> (8 * i));
    };
    // The CID map (FD index 1 byte, offset 4), the subroutine map (4-byte
    // offsets), the subroutines, the charstrings.
    const std::uint32_t cidMapBytes = std::uint32_t(names.size() + 1) * 5;
    // Both maps have one entry more than they have items, since an item ends where the next
    // entry's offset begins. Eight glyphs and .notdef make a CID map of 10 * 5 = 50 bytes.
    const std::uint32_t subrMapBytes = std::uint32_t(d.file.subrs.size() + 1) * 4;
    std::string data, subrMap, bodies;
    // Offsets count from the start of the glyph data, so the bodies begin after both maps.
    std::uint32_t at = cidMapBytes + subrMapBytes;
    for (const std::string& subr : d.file.subrs) {
        put(subrMap, at + std::uint32_t(bodies.size()), 4);
        bodies += subr;
    }
    put(subrMap, at + std::uint32_t(bodies.size()), 4);
    for (const std::string& g : names) {
        data += '\0';
        put(data, at + std::uint32_t(bodies.size()), 4);
        bodies += d.file.charStrings.at(g);
    }
    data += '\0';
    put(data, at + std::uint32_t(bodies.size()), 4);
    data += subrMap + bodies;
    std::string text = "%!PS-Adobe-3.0 Resource-CIDFont\n%%BeginResource: CIDFont (" + cidFontName +
                       ")\n/CIDInit /ProcSet findresource begin\n20 dict begin\n/CIDFontName /" + cidFontName +
                       " def\n/CIDFontType 0 def\n/CIDSystemInfo 3 dict dup begin /Registry (T) def /Ordering (T) def "
                       "/Supplement 0 def end def\n/FontMatrix [0.001 0 0 0.001 0 0] def\n"
                       "/FontBBox [-168 -281 1000 924] def\n/CIDMapOffset 0 def /FDBytes 1 def /GDBytes 4 def "
                       "/CIDCount " +
                       std::to_string(names.size()) +
                       " def\n/FDArray 1 array dup 0\n14 dict begin /FontName /" + cidFontName +
                       "-FD def /FontType 1 def /FontMatrix [1 0 0 1 0 0] def /PaintType 0 def\n"
                       "/Private 20 dict dup begin ";
    for (const char* key : {"BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues", "StdHW", "StdVW",
                            "StemSnapH", "StemSnapV", "BlueScale", "BlueShift", "BlueFuzz", "ForceBold",
                            "LanguageGroup"}) {
        std::string entry = privateEntry(d.privateText, key);
        if (!entry.empty())
            text += entry + "def ";
    }
    // The subroutine map follows the CID map directly, so its offset is the CID map's size. lenIV
    // -1 says the charstrings are not encrypted.
    text += "/lenIV -1 def /SubrMapOffset " + std::to_string(cidMapBytes) + " def /SDBytes 4 def /SubrCount " +
            std::to_string(d.file.subrs.size()) + " def end def\ncurrentdict end put def\n";
    if (!hex)
        return text + "%%BeginData: " + std::to_string(data.size() + 23) + " Binary Bytes\n(Binary) " +
               std::to_string(data.size()) + " StartData " + data + "\n%%EndData\n%%EndResource\n%%EOF\n";
    static const char* digits = "0123456789abcdef";
    text += "(Hex) " + std::to_string(data.size()) + " StartData\n<";
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The cast comes before the shift because a signed char of 128 or more would give a
        // negative index.
        text += digits[std::uint8_t(data[i]) >> 4];
        text += digits[std::uint8_t(data[i]) & 15];
        if (i % 32 == 31)
            text += '\n';
    }
    return text + ">\n%%EndResource\n%%EOF\n";
}

OwnGlyph OwnFont::run(void* engineInstance, const char* glyph) const
{
    return t1OwnGlyph(static_cast<Type1ScalerInstance*>(engineInstance), data_->file, data_->parts, glyph);
}
