// A Type 1 font file as the tests read it: the eexec section decrypted, the
// Subrs and CharStrings taken out and their charstrings decrypted.  Only
// for the well-formed fonts of the tests; the interpreter's own font
// machinery reads fonts for real.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "interp/scalers/t1HintSetup.h"
#include "interp/streams/cryptStream.h"

struct T1FontFile {
    std::vector<std::string> subrs;
    std::map<std::string, std::string> charStrings;
    std::string privateText; // the decrypted section before the charstrings
    bool ok = false;
};

inline std::string t1Decrypt(const std::string& cipher, std::uint16_t key, int skip)
{
    std::string plain;
    plain.reserve(cipher.size());
    for (unsigned char c : cipher) {
        plain += char(c ^ (key >> 8));
        key = cryptKeyNext(key, c);
    }
    return skip < 0 ? cipher : plain.substr(std::min<std::size_t>(plain.size(), std::size_t(skip)));
}

// Reads "len RD <len bytes>" at pos (pos at the length); the bytes, pos
// after them.
inline bool t1ReadBinary(const std::string& text, std::size_t* pos, std::string* out)
{
    char* end = nullptr;
    long length = std::strtol(text.c_str() + *pos, &end, 10);
    std::size_t p = std::size_t(end - text.c_str());
    while (p < text.size() && text[p] == ' ')
        ++p;
    while (p < text.size() && text[p] != ' ') // RD or -|
        ++p;
    ++p;
    if (length < 0 || p + std::size_t(length) > text.size())
        return false;
    *out = text.substr(p, std::size_t(length));
    *pos = p + std::size_t(length);
    return true;
}

inline T1FontFile t1ReadFontFile(const std::string& path)
{
    T1FontFile font;
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string file = s.str();
    std::size_t at = file.find("eexec");
    if (at == std::string::npos)
        return font;
    at += 5;
    while (at < file.size() && (file[at] == '\r' || file[at] == '\n' || file[at] == ' '))
        ++at;
    std::string priv = t1Decrypt(file.substr(at), kEexecKey, 4);
    int lenIV = 4;
    std::size_t iv = priv.find("/lenIV");
    if (iv != std::string::npos)
        lenIV = std::atoi(priv.c_str() + iv + 6);
    std::size_t subrs = priv.find("/Subrs");
    std::size_t chars = priv.find("/CharStrings");
    if (chars == std::string::npos)
        return font;
    font.privateText = priv.substr(0, subrs != std::string::npos && subrs < chars ? subrs : chars);
    if (subrs != std::string::npos && subrs < chars) {
        int count = std::atoi(priv.c_str() + subrs + 6);
        font.subrs.resize(std::size_t(count));
        std::size_t p = subrs;
        for (int i = 0; i < count; ++i) {
            p = priv.find("dup ", p);
            if (p == std::string::npos || p > chars)
                break;
            char* end = nullptr;
            long index = std::strtol(priv.c_str() + p + 4, &end, 10);
            p = std::size_t(end - priv.c_str());
            std::string bytes;
            if (!t1ReadBinary(priv, &p, &bytes) || index < 0 || index >= count)
                return font;
            font.subrs[std::size_t(index)] = t1Decrypt(bytes, 4330, lenIV);
        }
    }
    std::size_t p = priv.find("begin", chars);
    if (p != std::string::npos)
        p += 5;
    while (p != std::string::npos) {
        std::size_t slash = priv.find_first_of("/e", p);
        if (slash == std::string::npos || priv[slash] == 'e')
            break;
        std::size_t nameEnd = priv.find(' ', slash);
        std::string name = priv.substr(slash + 1, nameEnd - slash - 1);
        p = nameEnd + 1;
        std::string bytes;
        if (!t1ReadBinary(priv, &p, &bytes))
            return font;
        font.charStrings[name] = t1Decrypt(bytes, 4330, lenIV);
    }
    font.ok = !font.charStrings.empty();
    return font;
}

// The numbers of the array (or the one number) after "/key" in the
// Private text, at most max of them; the first array only.
inline int t1PrivateNumbers(const std::string& text, const char* key, double* out, int max)
{
    std::size_t at = text.find(std::string("/") + key + " ");
    if (at == std::string::npos)
        at = text.find(std::string("/") + key + "[");
    if (at == std::string::npos)
        return 0;
    at += std::char_traits<char>::length(key) + 1;
    while (at < text.size() && (text[at] == ' ' || text[at] == '[' || text[at] == '{'))
        ++at;
    int n = 0;
    for (;;) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str() + at, &end);
        if (end == text.c_str() + at || n == max)
            return n;
        out[n++] = v;
        at = std::size_t(end - text.c_str());
        while (at < text.size() && text[at] == ' ')
            ++at;
    }
}

// The font's hinting values as the instance set-up reads them: the
// standard stem widths, the blue zones (BlueValues then OtherBlues, the
// latter bottom zones), BlueScale, BlueShift and BlueFuzz.
inline T1FontHintValues t1ReadHintValues(const T1FontFile& font)
{
    auto fixed = [](double v) { return Fixed(v * 65536.0); };
    T1FontHintValues h;
    double v[24];
    const std::string& t = font.privateText;
    if (t1PrivateNumbers(t, "StdHW", v, 1) == 1)
        h.stdHW = fixed(v[0]);
    if (t1PrivateNumbers(t, "StdVW", v, 1) == 1)
        h.stdVW = fixed(v[0]);
    h.stemSnapHCount = t1PrivateNumbers(t, "StemSnapH", v, kSnapEntries);
    for (int i = 0; i < h.stemSnapHCount; ++i)
        h.stemSnapH[i] = fixed(v[i]);
    h.stemSnapVCount = t1PrivateNumbers(t, "StemSnapV", v, kSnapEntries);
    for (int i = 0; i < h.stemSnapVCount; ++i)
        h.stemSnapV[i] = fixed(v[i]);
    const int blues = t1PrivateNumbers(t, "BlueValues", v, 14) / 2;
    for (int k = 0; k < blues && h.blueCount < kFontZonesMax; ++k, ++h.blueCount) {
        h.blues[h.blueCount][0] = fixed(v[2 * k + 1]);
        h.blues[h.blueCount][1] = fixed(v[2 * k]);
    }
    const int others = t1PrivateNumbers(t, "OtherBlues", v, 10) / 2;
    for (int k = 0; k < others && h.blueCount < kFontZonesMax; ++k, ++h.blueCount) {
        h.blues[h.blueCount][0] = fixed(v[2 * k + 1]);
        h.blues[h.blueCount][1] = fixed(v[2 * k]);
        h.blueBottomMask |= 1u << h.blueCount;
    }
    h.blueBottomMask |= 1; // the baseline zone
    h.blueScale = t1PrivateNumbers(t, "BlueScale", v, 1) == 1 ? fixed(v[0]) : 2597;
    h.blueShift = t1PrivateNumbers(t, "BlueShift", v, 1) == 1 ? fixed(v[0]) : 7 * kFixedOne;
    h.blueFuzz = t1PrivateNumbers(t, "BlueFuzz", v, 1) == 1 ? fixed(v[0]) : kFixedOne;
    return h;
}

// The .t1 files of the 35 standard fonts (fonts-urw-base35), sorted; none
// when the package is not installed.
inline std::vector<std::string> t1StandardFontFiles()
{
    std::vector<std::string> files;
    for (const char* dir : {"/usr/share/fonts/type1/urw-base35", "/usr/share/fonts/X11/Type1"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".t1")
                files.push_back(e.path().string());
        if (!files.empty())
            break;
    }
    std::sort(files.begin(), files.end());
    return files;
}
