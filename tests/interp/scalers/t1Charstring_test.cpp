// The charstring interpreter on small hand-made charstrings: number forms,
// the commands' drawing, Subrs and OtherSubrs, composites, metrics, and the
// failures that malformed font data must end in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "interp/scalers/t1Charstring.h"
#include "t1CharstringText.h"

namespace t1CharstringTest {
namespace {

// One drawing call as text, in whole units.
struct Recorder {
    std::vector<std::string> calls;
    // Each drawing procedure gets the context pointer back untyped; run() sets it to its own
    // Recorder.
    static Recorder& of(void* c) { return *static_cast<Recorder*>(c); }
    static std::string pt(const T1Point* p)
    {
        char b[64];
        // Coordinates are 16.16 fixed point, and %g drops trailing zeros, so 10 units print as
        // "10" and a half stays visible as ".5".
        std::snprintf(b, sizeof b, "%g,%g", p->x / 65536.0, p->y / 65536.0);
        return b;
    }
    static void begin(void* c) { of(c).calls.push_back("begin"); }
    static void moveTo(const T1Point* p, void* c) { of(c).calls.push_back("M" + pt(p)); }
    static void lineTo(const T1Point* p, void* c) { of(c).calls.push_back("L" + pt(p)); }
    // The first point is left out of the text, so a curve reads as its two control points and its
    // end point.
    static void curveTo(const T1Point*, const T1Point* a, const T1Point* b, const T1Point* e, void* c)
    {
        of(c).calls.push_back("C" + pt(a) + " " + pt(b) + " " + pt(e));
    }
    static void closePath(void* c) { of(c).calls.push_back("Z"); }
};

// A font held in memory, together with the client callbacks that serve it. The client data pointer
// must be the Font itself, since fetch and otherSubr cast it back.
struct Font {
    std::string glyph;
    std::vector<std::string> subrs;
    std::map<int, std::string> byCode;
    std::vector<std::vector<Fixed>> otherSubrCalls;

    // The result points into the string and copies nothing, so the Font must outlive the run and
    // its strings must not change meanwhile.
    static T1Bytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), std::uint32_t(s.size())}; }
    static T1Bytes fetch(int kind, std::int32_t index, void* data)
    {
        Font& f = *static_cast<Font*>(data);
        if (kind == kT1FetchGlyph)
            return bytes(f.glyph);
        // The cast turns a negative index into a huge one, so a single comparison rejects both
        // ends. Empty bytes stand for a missing Subr.
        if (kind == kT1FetchSubr)
            return std::size_t(index) < f.subrs.size() ? bytes(f.subrs[std::size_t(index)]) : T1Bytes{};
        // Every other kind is looked up by character code, which is how the components of a
        // composite are found.
        auto it = f.byCode.find(index);
        return it == f.byCode.end() ? T1Bytes{} : bytes(it->second);
    }
    static int otherSubr(std::int32_t countPlusOne, Fixed* values, void* data)
    {
        Font& f = *static_cast<Font*>(data);
        // The values are copied before the loop below doubles them. With countPlusOne 2, three
        // values are copied and only values[0] is doubled.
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

// Runs the font's glyph once with a fresh client and recorder. Without an instance from the caller
// it uses a new one, so nothing carries over between runs; a test that needs state to continue
// must pass its own.
Outcome run(Font& font, std::uint32_t flags = 0, T1Metrics metrics = {}, T1Instance* instance = nullptr)
{
    // Static, so that blocks outlive the run: a caller's instance can be used again in a later
    // one. When the outer vector grows it moves the inner vectors, which keep their storage, so
    // addresses already handed out stay valid.
    static std::vector<std::vector<Fixed>> blocks;
    T1Instance own;
    if (!instance)
        instance = &own;
    // Only a count of zero is filled in. An instance that is used again keeps its first nonzero
    // count, even with another font.
    if (instance->subrCount == 0)
        instance->subrCount = std::int32_t(font.subrs.size());
    T1Client client;
    client.fetch = Font::fetch;
    client.runOtherSubr = Font::otherSubr;
    client.allocateBlock = [](std::uint32_t bytes, void*) -> void* {
        // The extra element covers the remainder when the size is not a multiple of four.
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
    // The metrics go in as well as out: with a supply mode set, the values given here replace
    // those of the charstring.
    o.metrics = metrics;
    T1Request request{flags, &o.seac};
    o.result = type1CharstringRun(instance, &client, &o.metrics, &paths, &request);
    EXPECT_EQ(request.flags, flags) << "the component flags are the run's own";
    o.calls = rec.calls;
    return o;
}

// Dividing by a power of two is exact in a double, so the tests can compare the results with
// EXPECT_EQ.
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
    // The raw bytes are the ends of each short form. For 250, 255 the value is (250 - 247) * 256 +
    // 255 + 108 = 1131. The numbers beyond that range go through cs(), which writes them in the
    // five-byte form.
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
        // The number under test becomes the first operand of hsbw and the 0 after it the width, so
        // the decoded value can be read back as the side bearing.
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
    // The side bearing command itself gives "begin" and a move: a bearing of 10 gives M10,0 before
    // the first rmoveto. Where no closepath comes last, endchar closes the open subpath, hence the
    // final Z. Commands 15 and 17 add the side bearing's x but not its y: with bearing 5,7 the
    // move 10,20 lands on 15,20 and the control point 1,2 on 6,2. The setcurrentpoint draws
    // nothing and takes its point as it is, so the next line ends at 101,101.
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

// Malformed charstrings end the glyph; nothing reads past the data or
// beyond a store.
TEST(Type1Charstrings, MalformedProgramsEndTheGlyph)
{
    // Builds a chain in which the glyph calls Subr 0, each Subr calls the next and the last only
    // returns, so depth is the number of Subr calls open at once.
    auto nest = [](int depth) {
        Font f;
        f.glyph = cs({"0", "500", "hsbw", "0", "callsubr", "endchar"});
        for (int i = 0; i < depth; ++i)
            f.subrs.push_back(i + 1 < depth ? cs({std::to_string(i + 1), "callsubr", "return"}) : cs({"return"}));
        return f;
    };
    Font ten = nest(10), eleven = nest(11);
    EXPECT_EQ(run(ten).result, kT1Done) << "ten nested Subrs";
    EXPECT_EQ(run(eleven).result, kT1Malformed) << "eleven";

    std::vector<std::string> pushes(25, "1");
    struct Case {
        const char* name;
        std::string glyph;
        int result;
    };
    // Most cases end as malformed, but two results must stay distinct: OtherSubr 4 with a wrong
    // operand count is an invalid font, and a composite whose component cannot be fetched reports
    // missing glyph data.
    const Case cases[] = {
        {"command byte 0", cs({"0", "500", "hsbw", "#0"}), kT1Malformed},
        {"a line before the side bearing and width", cs({"-37", "vlineto", "0", "500", "hsbw", "endchar"}),
         kT1Malformed},
        {"a close before them", cs({"closepath", "0", "500", "hsbw", "endchar"}), kT1Malformed},
        {"command byte 16", cs({"0", "500", "hsbw", "#16"}), kT1Malformed},
        {"an escape not in the table", cs({"0", "500", "hsbw", "#12", "#3"}), kT1Malformed},
        {"no endchar", cs({"0", "500", "hsbw", "1", "1", "rlineto"}), kT1Malformed},
        {"a cut number", cs({"0", "500", "hsbw"}) + char(255) + char(0), kT1Malformed},
        {"a cut escape", cs({"0", "500", "hsbw", "#12"}), kT1Malformed},
        {"return from the glyph", cs({"0", "500", "hsbw", "return"}), kT1Malformed},
        {"a Subr number out of range", cs({"0", "500", "hsbw", "5", "callsubr", "endchar"}), kT1Malformed},
        {"a negative Subr number", cs({"0", "500", "hsbw", "-1", "callsubr", "endchar"}), kT1Malformed},
        {"missing operands", cs({"0", "500", "hsbw", "1", "rlineto", "endchar"}), kT1Malformed},
        {"25 numbers", cs(pushes), kT1Malformed},
        {"pop with nothing to give", cs({"0", "500", "hsbw", "pop", "endchar"}), kT1Malformed},
        {"hint replacement with no operand", cs({"0", "500", "hsbw", "0", "3", "callothersubr", "endchar"}),
         kT1Malformed},
        {"flex end without flex points", cs({"0", "500", "hsbw", "50", "1", "1", "3", "0", "callothersubr", "endchar"}),
         kT1Malformed},
        {"global hinting with an operand", cs({"0", "500", "hsbw", "1", "1", "6", "callothersubr", "endchar"}),
         kT1Malformed},
        {"counter control with 23 values", cs({"0", "500", "hsbw", "23", "12", "callothersubr", "endchar"}),
         kT1Malformed},
        {"an OtherSubr asking for more operands than there are",
         cs({"0", "500", "hsbw", "1", "3", "40", "callothersubr", "endchar"}), kT1Malformed},
        {"a transient index outside the array", cs({"0", "500", "hsbw", "5", "99", "2", "24", "callothersubr",
                                                    "endchar"}),
         kT1Malformed},
        {"OtherSubr 4 with two operands", cs({"0", "500", "hsbw", "1", "1", "2", "4", "callothersubr", "endchar"}),
         kT1InvalidFont},
        {"a composite glyph the client lacks", cs({"0", "0", "0", "66", "67", "seac"}), kT1NoGlyphData},
        {"more flex points than a flex has",
         cs({"0", "500", "hsbw", "0", "1", "callothersubr", "1", "1", "rmoveto", "1", "1", "rmoveto", "1", "1",
             "rmoveto", "1", "1", "rmoveto", "1", "1", "rmoveto", "1", "1", "rmoveto", "1", "1", "rmoveto", "1", "1",
             "rmoveto", "1", "1", "rmoveto", "endchar"}),
         kT1Malformed},
    };
    for (const Case& c : cases) {
        Font f;
        f.glyph = c.glyph;
        // Subr 0 is the only one, so the cases calling Subr 5 and Subr -1 are out of range. No
        // byCode entries are set, so the seac case finds no component.
        f.subrs = {cs({"return"})};
        EXPECT_EQ(run(f).result, c.result) << c.name;
    }

    // Subrs that call each other many times over (8 to the 9th calls, within
    // the nesting limit) run out of their budget rather than for ever.
    Font f;
    f.glyph = cs({"0", "500", "hsbw", "0", "callsubr", "endchar"});
    // Subrs 0 to 8 each call the next one eight times, and Subr 9 only returns. That is ten
    // levels, the depth accepted above, so the nesting limit cannot be what stops the run. Left
    // alone, Subr 9 would be entered 8^9 = 134217728 times.
    for (int i = 0; i < 9; ++i) {
        std::vector<std::string> calls;
        for (int k = 0; k < 8; ++k) {
            calls.push_back(std::to_string(i + 1));
            calls.push_back("callsubr");
        }
        calls.push_back("return");
        f.subrs.push_back(cs(calls));
    }
    f.subrs.push_back(cs({"return"}));
    EXPECT_EQ(run(f).result, kT1Malformed);
}

TEST(Type1Charstrings, OtherSubrsAndTheirResults)
{
    struct Case {
        const char* name;
        std::vector<std::string> program; // after "0 500 hsbw"; the result drawn as "x 0 rlineto"
        double drawn;
    };
    // Each program pushes the operands, then their count, then the OtherSubr number. The ifelse
    // cases pass 1, 2, c and d: with c 3 and d 3 the first value comes back, with c 4 the second.
    // The put stores 9 at index 3 and the get reads it from there. Number 40 goes to
    // Font::otherSubr, which doubles 4 to 8.
    const Case cases[] = {
        {"add leaves its sum for the next pop", {"7", "5", "2", "20", "callothersubr", "pop"}, 12},
        {"sub", {"7", "5", "2", "21", "callothersubr", "pop"}, 2},
        {"mul", {"7", "5", "2", "22", "callothersubr", "pop"}, 35},
        {"div", {"7", "2", "2", "23", "callothersubr", "pop"}, 3.5},
        {"ifelse, c <= d", {"1", "2", "3", "3", "4", "27", "callothersubr", "pop"}, 1},
        {"ifelse, c > d", {"1", "2", "4", "3", "4", "27", "callothersubr", "pop"}, 2},
        {"put then get", {"9", "3", "2", "24", "callothersubr", "3", "1", "25", "callothersubr", "pop"}, 9},
        {"OtherSubr 4 leaves 3", {"77", "1", "4", "callothersubr", "pop"}, 3},
        {"a font's own OtherSubr: its results come back by pop", {"4", "1", "40", "callothersubr", "pop"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Font f;
        std::vector<std::string> program = {"0", "500", "hsbw"};
        program.insert(program.end(), c.program.begin(), c.program.end());
        // The popped value is still on the stack, so the added 0 makes it the x of a line from the
        // origin. That line is the third call, after "begin" and "M0,0".
        for (const char* w : {"0", "rlineto", "endchar"}) // draws (value, 0)
            program.push_back(w);
        f.glyph = cs(program);
        Outcome o = run(f);
        // These two checks stop the test at once, because calls[2] below would not exist after a
        // failed run.
        ASSERT_EQ(o.result, kT1Done);
        ASSERT_GE(o.calls.size(), 3u);
        char want[32];
        std::snprintf(want, sizeof want, "L%g,0", c.drawn);
        EXPECT_EQ(o.calls[2], want);
    }

    // Hint replacement hands its operand back: pop and callsubr run that
    // Subr.
    Font f;
    // Subrs 0 and 1 draw nothing, so the line to 9,9 appears only if the operand 2 came back
    // through pop and picked Subr 2.
    f.subrs = {cs({"return"}), cs({"return"}), cs({"9", "9", "rlineto", "return"})};
    f.glyph = cs({"0", "500", "hsbw", "2", "1", "3", "callothersubr", "pop", "callsubr", "endchar"});
    EXPECT_EQ(run(f).calls, (std::vector<std::string>{"begin", "M0,0", "L9,9", "Z"}));

    // Random numbers lie in (0, 1] and continue the instance's seed.
    T1Instance instance;
    Font r;
    // OtherSubr 28 takes no operands. Its result is popped before the 0 and hsbw, so the random
    // number ends up as the side bearing, where the loop below reads it.
    r.glyph = cs({"0", "28", "callothersubr", "pop", "0", "hsbw", "endchar"});
    std::vector<Fixed> seen;
    // All three runs share one instance, which carries the seed from one to the next. Without it,
    // run() would start each time from a new instance.
    for (int i = 0; i < 3; ++i)
        seen.push_back(run(r, kT1MetricsOnly, {}, &instance).metrics.sideBearingX);
    for (Fixed v : seen) {
        EXPECT_GT(v, 0);
        EXPECT_LE(v, kFixedOne);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

TEST(Type1Charstrings, MetricsSuppliedAndComposites)
{
    Font f;
    // The charstring's own bearing of 20 and width of 600 must give way to the supplied 50 and
    // 700. The absolute move to 10 then lands on 50 + 10 = 60. Nothing is drawn after the moves,
    // so no Z is expected.
    f.glyph = cs({"20", "600", "hsbw", "10", "0", "#15", "endchar"});
    T1Metrics supplied;
    supplied.supplyMode = kT1SupplySideBearingXWidthX;
    supplied.sideBearingX = 50 * kFixedOne;
    supplied.widthX = 700 * kFixedOne;
    Outcome o = run(f, 0, supplied);
    EXPECT_EQ(o.calls, (std::vector<std::string>{"begin", "M50,0", "M60,0"})) << "the absolute move uses it";
    EXPECT_EQ(units(o.metrics.widthX), 700);
    EXPECT_EQ(units(o.metrics.deviceWidth.x), 700);

    // A composite stops at seac when asked, with the accent offset in
    // device space; its components run by code, the accent never touching
    // the composite's metrics.
    Font c;
    // The operands of seac are the accent's side bearing 10, its offset 100,200, the base code 65
    // and the accent code 194. The offset reported in x is the composite's bearing plus the offset
    // less the accent's bearing: 30 + 100 - 10 = 120.
    c.glyph = cs({"30", "600", "hsbw", "10", "100", "200", "65", "194", "seac"});
    c.byCode[65] = cs({"5", "610", "hsbw", "1", "1", "rlineto", "endchar"});
    c.byCode[194] = cs({"0", "300", "hsbw", "2", "2", "rlineto", "endchar"});
    Outcome s = run(c, kT1StopAtSeac);
    EXPECT_EQ(s.result, kT1SeacMet);
    EXPECT_EQ(units(s.seac.accentOffset.x), 30 + 100 - 10);
    EXPECT_EQ(units(s.seac.accentOffset.y), 200);
    EXPECT_EQ(s.seac.accentCode, 194);
    EXPECT_EQ(s.seac.baseCode, 65);
    Font parts = c;
    parts.glyph.clear(); // the components come by code only
    // Both component runs write to this one object. The base sets its width to 610, and the
    // accent's 300 must not replace it.
    T1Metrics m;
    Outcome base;
    {
        // Set up by hand because run() makes a new recorder and new metrics for each call, while
        // here the base and the accent have to share both.
        T1Instance instance;
        T1Client client;
        client.fetch = Font::fetch;
        client.clientData = &parts;
        Recorder rec;
        T1PathProcs paths{Recorder::begin, Recorder::moveTo, Recorder::lineTo, Recorder::curveTo,
                          Recorder::closePath, &rec};
        T1Request base{kT1StopAtSeac | kT1BaseComponent, &s.seac};
        EXPECT_EQ(type1CharstringRun(&instance, &client, &m, &paths, &base), kT1Done);
        // The accent's points are recorded without the offset in s.seac: it starts at M0,0, not at
        // 120,200. Each component also begins with its own "begin".
        T1Request accent{kT1StopAtSeac | kT1AccentComponent, &s.seac};
        EXPECT_EQ(type1CharstringRun(&instance, &client, &m, &paths, &accent), kT1Done);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"begin", "M5,0", "L6,1", "Z", "begin", "M0,0", "L2,2", "Z"}));
    }
    EXPECT_EQ(units(m.widthX), 610) << "the base's metrics, not the accent's";

    // Without stopping, seac runs on into the accent.
    Outcome through = run(c);
    EXPECT_EQ(through.result, kT1Done);
    EXPECT_EQ(units(through.metrics.widthX), 600);
}

} // namespace
} // namespace t1CharstringTest
