// The charstring interpreter on small hand-made charstrings: number forms,
// the commands' drawing, Subrs and OtherSubrs, composites, metrics, and the
// failures that malformed font data must end in.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "interp/scalers/t1Charstring.h"

namespace {

// Charstring text: numbers are encoded in their shortest form, names are
// commands ("rlineto", "callothersubr", ...), "#n" a raw byte.
std::string cs(const std::vector<std::string>& words)
{
    static const std::map<std::string, std::vector<int>> commands = {
        {"hstem", {1}},        {"vstem", {3}},          {"vmoveto", {4}},       {"rlineto", {5}},
        {"hlineto", {6}},      {"vlineto", {7}},        {"rrcurveto", {8}},     {"closepath", {9}},
        {"callsubr", {10}},    {"return", {11}},        {"hsbw", {13}},         {"endchar", {14}},
        {"rmoveto", {21}},     {"hmoveto", {22}},       {"vhcurveto", {30}},    {"hvcurveto", {31}},
        {"dotsection", {12, 0}}, {"seac", {12, 6}},     {"sbw", {12, 7}},       {"div", {12, 12}},
        {"callothersubr", {12, 16}}, {"pop", {12, 17}}, {"setcurrentpoint", {12, 33}},
    };
    std::string out;
    for (const std::string& w : words) {
        auto it = commands.find(w);
        if (it != commands.end()) {
            for (int b : it->second)
                out += char(b);
        } else if (w[0] == '#') {
            out += char(std::stoi(w.substr(1)));
        } else {
            long v = std::stol(w);
            if (v >= -107 && v <= 107) {
                out += char(v + 139);
            } else if (v >= 108 && v <= 1131) {
                out += char((v - 108) / 256 + 247);
                out += char((v - 108) % 256);
            } else if (v >= -1131 && v <= -108) {
                out += char((-v - 108) / 256 + 251);
                out += char((-v - 108) % 256);
            } else {
                out += char(255);
                for (int s = 24; s >= 0; s -= 8)
                    out += char((std::uint32_t(v) >> s) & 0xFF);
            }
        }
    }
    return out;
}

// One drawing call as text, in whole units.
struct Recorder {
    std::vector<std::string> calls;
    static Recorder& of(void* c) { return *static_cast<Recorder*>(c); }
    static std::string pt(const T1Point* p)
    {
        char b[64];
        std::snprintf(b, sizeof b, "%g,%g", p->x / 65536.0, p->y / 65536.0);
        return b;
    }
    static void begin(void* c) { of(c).calls.push_back("begin"); }
    static void moveTo(const T1Point* p, void* c) { of(c).calls.push_back("M" + pt(p)); }
    static void lineTo(const T1Point* p, void* c) { of(c).calls.push_back("L" + pt(p)); }
    static void curveTo(const T1Point*, const T1Point* a, const T1Point* b, const T1Point* e, void* c)
    {
        of(c).calls.push_back("C" + pt(a) + " " + pt(b) + " " + pt(e));
    }
    static void closePath(void* c) { of(c).calls.push_back("Z"); }
};

struct Font {
    std::string glyph;
    std::vector<std::string> subrs;
    std::map<int, std::string> byCode;
    std::vector<std::vector<Fixed>> otherSubrCalls;

    static T1Bytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())}; }
    static T1Bytes fetch(int kind, std::int32_t index, void* data)
    {
        Font& f = *static_cast<Font*>(data);
        if (kind == kT1FetchGlyph)
            return bytes(f.glyph);
        if (kind == kT1FetchSubr)
            return std::size_t(index) < f.subrs.size() ? bytes(f.subrs[std::size_t(index)]) : T1Bytes{};
        auto it = f.byCode.find(index);
        return it == f.byCode.end() ? T1Bytes{} : bytes(it->second);
    }
    static int otherSubr(std::int32_t countPlusOne, Fixed* values, void* data)
    {
        Font& f = *static_cast<Font*>(data);
        f.otherSubrCalls.emplace_back(values, values + countPlusOne + 1);
        for (int i = 0; i + 1 < countPlusOne; ++i)
            values[i] *= 2; // the font's PostScript doubles its arguments
        return 1;
    }
};

struct Outcome {
    int result;
    std::vector<std::string> calls;
    T1Metrics metrics;
    T1Seac seac;
};

Outcome run(Font& font, std::uint32_t flags = 0, T1Metrics metrics = {}, T1Instance* instance = nullptr)
{
    static std::vector<std::vector<Fixed>> blocks;
    T1Instance own;
    if (!instance)
        instance = &own;
    if (instance->subrCount == 0)
        instance->subrCount = std::int32_t(font.subrs.size());
    T1Client client;
    client.fetch = Font::fetch;
    client.runOtherSubr = Font::otherSubr;
    client.allocateBlock = [](std::uint32_t bytes, void*) -> void* {
        blocks.emplace_back(bytes / 4 + 1);
        return blocks.back().data();
    };
    client.clientData = &font;
    Recorder rec;
    T1PathProcs paths;
    paths.begin = Recorder::begin;
    paths.moveTo = Recorder::moveTo;
    paths.lineTo = Recorder::lineTo;
    paths.curveTo = Recorder::curveTo;
    paths.closePath = Recorder::closePath;
    paths.context = &rec;
    Outcome o;
    o.metrics = metrics;
    T1Request request{flags, &o.seac};
    o.result = type1CharstringRun(instance, &client, &o.metrics, &paths, &request);
    EXPECT_EQ(request.flags, flags) << "the component flags are the run's own";
    o.calls = rec.calls;
    return o;
}

double units(Fixed v) { return v / 65536.0; }

TEST(Type1Charstrings, NumbersInEveryForm)
{
    struct Case {
        std::string bytes; // pushed before "0 hsbw"
        double value;
    };
    auto raw = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b)
            s += char(v);
        return s;
    };
    const Case cases[] = {
        {raw({246}), 107},
        {raw({32}), -107},
        {raw({247, 0}), 108},
        {raw({250, 255}), 1131},
        {raw({251, 0}), -108},
        {raw({254, 255}), -1131},
        {cs({"32000"}), 32000},
        {cs({"-32000"}), -32000},
        {cs({"32001", "2", "div"}), 16000.5}, // kept as an integer until div
        {cs({"7", "2", "div"}), 3.5},
    };
    for (const Case& c : cases) {
        Font f;
        f.glyph = c.bytes + cs({"0", "hsbw", "endchar"});
        Outcome o = run(f, kT1MetricsOnly);
        EXPECT_EQ(o.result, kT1Done);
        EXPECT_EQ(units(o.metrics.sideBearingX), c.value);
        EXPECT_TRUE(o.calls.empty()) << "no drawing while measuring";
    }
}

TEST(Type1Charstrings, DrawingCommandsAndSubpaths)
{
    struct Case {
        const char* name;
        std::vector<std::string> program;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"lines and a close",
         {"10", "500", "hsbw", "0", "20", "rmoveto", "100", "0", "rlineto", "50", "vlineto", "-30", "hlineto",
          "closepath", "endchar"},
         {"begin", "M10,0", "M10,20", "L110,20", "L110,70", "L80,70", "Z"}},
        {"a move after an open subpath closes it first; a close then a move does not close twice",
         {"0", "500", "hsbw", "10", "hmoveto", "5", "vlineto", "10", "vmoveto", "5", "hlineto", "closepath",
          "10", "10", "rmoveto", "1", "1", "rlineto", "endchar"},
         {"begin", "M0,0", "M10,0", "L10,5", "Z", "M10,15", "L15,15", "Z", "M25,25", "L26,26", "Z"}},
        {"curves in their short forms",
         {"0", "500", "hsbw", "1", "2", "3", "4", "5", "6", "rrcurveto", "1", "2", "3", "4", "vhcurveto", "1", "2",
          "3", "4", "hvcurveto", "endchar"},
         {"begin", "M0,0", "C1,2 4,6 9,12", "C9,13 11,16 15,16", "C16,16 18,19 18,23", "Z"}},
        {"sbw, absolute moves and curves from the side bearing, setcurrentpoint",
         {"5", "7", "500", "0", "sbw", "10", "20", "#15", "1", "2", "3", "4", "5", "6", "#17", "100", "100",
          "setcurrentpoint", "1", "1", "rlineto", "endchar"},
         {"begin", "M5,7", "M15,20", "C6,2 8,4 10,6", "L101,101", "Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Font f;
        f.glyph = cs(c.program);
        Outcome o = run(f);
        EXPECT_EQ(o.result, kT1Done);
        EXPECT_EQ(o.calls, c.calls);
    }
}

} // namespace
