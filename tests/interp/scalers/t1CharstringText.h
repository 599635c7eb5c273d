// Charstrings written as text for the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Charstring text: numbers are encoded in their shortest form, names are
// commands ("rlineto", "callothersubr", ...), "#n" a raw byte.
inline std::string cs(const std::vector<std::string>& words)
{
    static const std::map<std::string, std::vector<int>> commands = {
        {"hstem", {1}},        {"vstem", {3}},          {"vmoveto", {4}},       {"rlineto", {5}},
        {"hlineto", {6}},      {"vlineto", {7}},        {"rrcurveto", {8}},     {"closepath", {9}},
        {"callsubr", {10}},    {"return", {11}},        {"hsbw", {13}},         {"endchar", {14}},
        {"rmoveto", {21}},     {"hmoveto", {22}},       {"vhcurveto", {30}},    {"hvcurveto", {31}},
        {"dotsection", {12, 0}}, {"vstem3", {12, 1}},   {"hstem3", {12, 2}},    {"seac", {12, 6}},
        {"sbw", {12, 7}},        {"div", {12, 12}},
        {"callothersubr", {12, 16}}, {"pop", {12, 17}}, {"setcurrentpoint", {12, 33}},
    };
    std::string out;
    for (const std::string& w : words) {
        auto it = commands.find(w);
        if (it != commands.end()) {
            // Escaped commands are two bytes: "div" becomes 12, 12.
            for (int b : it->second)
                out += char(b);
        } else if (w[0] == '#') {
            out += char(std::stoi(w.substr(1)));
        } else {
            // A misspelt command name also lands here, and stol throws on it instead of encoding
            // something wrong.
            long v = std::stol(w);
            if (v >= -107 && v <= 107) {
                // One byte, 32 to 246: -107 gives 32 and 107 gives 246.
                out += char(v + 139);
            } else if (v >= 108 && v <= 1131) {
                // Two bytes, the first 247 to 250: 1131 leaves 1023, which gives 250, 255.
                out += char((v - 108) / 256 + 247);
                out += char((v - 108) % 256);
            } else if (v >= -1131 && v <= -108) {
                // The same with the sign removed and first bytes 251 to 254: -1131 gives 254, 255.
                out += char((-v - 108) / 256 + 251);
                out += char((-v - 108) % 256);
            } else {
                // Byte 255, then four bytes with the highest first: 32000 gives 0, 0, 125, 0. The
                // unsigned cast keeps the two's complement bits of a negative number.
                out += char(255);
                for (int s = 24; s >= 0; s -= 8)
                    out += char((std::uint32_t(v) >> s) & 0xFF);
            }
        }
    }
    return out;
}

