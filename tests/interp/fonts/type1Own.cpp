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

OwnFont::~OwnFont() = default;

bool OwnFont::ok() const { return data_->file.ok; }

std::size_t OwnFont::subrCount() const { return data_->file.subrs.size(); }

namespace {

std::string encryptedHex(const std::string& plain)
{
    static const char* digits = "0123456789ABCDEF";
    std::string hex = "<";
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

// The text of a Private entry: its key and value up to the end of an
// array or of the value's word.
std::string privateEntry(const std::string& text, const std::string& key)
{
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
    ps += "/Subrs [ ";
    for (const std::string& subr : d.file.subrs)
        ps += encryptedHex(subr) + " ";
    ps += "] >> /CharStrings << ";
    std::vector<std::string> names = glyphs;
    names.push_back(".notdef");
    for (const std::string& g : names)
        ps += "/" + g + " " + encryptedHex(d.file.charStrings.at(g)) + " ";
    return ps + ">> >> definefont pop";
}

OwnGlyph OwnFont::run(void* engineInstance, const char* glyph) const
{
    return t1OwnGlyph(static_cast<Type1ScalerInstance*>(engineInstance), data_->file, data_->parts, glyph);
}
