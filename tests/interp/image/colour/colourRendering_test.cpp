// CIE colour rendering: the grids against the exact path (their oracle),
// the look-up records, the state's reuse and rebuilds, the stage chain's
// simplification, the build's failures (its own allocations and ranges
// fall back to exact evaluation, a job's errors and interrupts go on),
// hostile rendering dictionaries, and the CIE cases of device colour bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "interp/colour/rasterFormat.h"
#include "interp/error/error.h"
#include "interp/graphics/graphicsFixture.h"
#include "interp/image/colour/colourRendering.h"
#include "interp/image/colour/rowConverters.h"
#include "interp/exec/engine.h"
#include "interp/exec/execOperators.h"

namespace colourRenderingTest {
namespace {

// The colour-rendering dictionary of a case: the required keys and what
// the case adds (the first of two equal keys in << >> is kept).
std::string crd(const std::string& extra)
{
    return "<< " + extra + " /ColorRenderingType 1 /WhitePoint [1 1 1] /TransformPQR [{} {} {}] >> setcolorrendering";
}

std::string abc(const std::string& extra)
{
    return "[/CIEBasedABC << " + extra + " /WhitePoint [1 1 1] >>] setcolorspace";
}

// A RenderTable of n x n x n entries of m bytes, built in PostScript, linear
// in the node's position: three outputs (a, b, c) as bytes; four outputs
// half of those and a quarter of 255 - a, so that no conversion to RGB or
// gray needs a clamp.
std::string renderTable(int n, int m, const std::string& tProcs)
{
    std::string s = "/RenderTable [ " + std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n) + " [";
    for (int a = 0; a < n; ++a) {
        s += " <";
        for (int b = 0; b < n; ++b)
            for (int c = 0; c < n; ++c) {
                int v[4] = {a * 255 / (n - 1), b * 255 / (n - 1), c * 255 / (n - 1), (n - 1 - a) * 63 / (n - 1)};
                if (m == 4)
                    v[0] /= 2, v[1] /= 2, v[2] /= 2;
                char hex[3];
                for (int i = 0; i < m; ++i) {
                    std::snprintf(hex, sizeof hex, "%02x", v[i]);
                    s += hex;
                }
            }
        s += ">";
    }
    return s + " ] " + std::to_string(m) + " " + tProcs + " ]";
}

class ColourRenderingTest : public GraphicsTest {
protected:
    void TearDown() override
    {
        colourTableAllocFailAfter(-1);
        GraphicsTest::TearDown();
    }

    static ColourSpaceDescriptor* space() { return &colourSpaceAt(colourRecordAt(gstate->colour)->space)->d; }
    static ColourRenderingBody* rendering() { return &colourRenderingAt(gstate->colourRendering)->body; }
    static ColourRenderingState* state() { return colourRenderingStateOf(rendering()); }
    // An image of the current space converted to RGB, as an operator.
    static void convertOp() { convert(convertCieAbcToRgb, {1, 2, 3}, 3); }

    void set(const std::string& program) { ASSERT_EQ(run(program.c_str()), ok("")) << program; }

    // Samples (three a pixel, interleaved) through a CIE converter; the
    // results, dest components a pixel.
    static std::vector<int> convert(ColourConverter member, const std::vector<std::uint8_t>& samples, int dest,
                                    const float* decode = nullptr, const SampledTransfer* transfer = nullptr)
    {
        std::size_t pixels = samples.size() / 3;
        std::vector<std::uint8_t> buffer(samples);
        buffer.resize(pixels * std::size_t(std::max(3, dest)));
        ImageSampleRecord src{};
        src.rows[0] = buffer.data();
        src.decode = decode;
        src.components = 3;
        src.flags = kSrcInterleaved;
        src.rowBytes = std::int32_t(samples.size());
        src.rowCount = 1;
        src.width = std::int32_t(pixels);
        src.bits = 8;
        src.space = kSpaceCieAbc;
        src.colourSpace = space();
        ImageOpRecord op{};
        op.source = &src;
        op.rendering = rendering();
        op.transferRecord = transfer;
        ImageFetchState st{};
        st.op = &op;
        st.out[0] = buffer.data();
        st.bufferBytes = std::int64_t(buffer.size());
        member(&st);
        EXPECT_EQ(src.components, dest);
        return std::vector<int>(buffer.begin(), buffer.begin() + std::ptrdiff_t(pixels * std::size_t(dest)));
    }

    // The same samples once through the tables and once by exact
    // evaluation (every table allocation failing).
    static void expectGridNearExact(ColourConverter member, int dest, const std::string& what,
                                    const float* decode = nullptr)
    {
        std::vector<std::uint8_t> samples;
        const int values[] = {0, 1, 17, 64, 100, 128, 160, 200, 239, 254, 255};
        for (int a : values)
            for (int b : values)
                for (int c : {0, 77, 128, 255, a})
                    samples.insert(samples.end(), {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)});
        colourTablesRelease(state());
        std::vector<int> grid = convert(member, samples, dest, decode);
        EXPECT_NE(state()->kind, kRenderExact) << what;
        colourTablesRelease(state());
        colourTableAllocFailAfter(0);
        std::vector<int> exact = convert(member, samples, dest, decode);
        colourTableAllocFailAfter(-1);
        EXPECT_EQ(state()->kind, kRenderExact) << what;
        int worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < grid.size(); ++i)
            if (std::abs(grid[i] - exact[i]) > worst)
                worst = std::abs(grid[i] - exact[i]), at = i;
        EXPECT_LE(worst, 2) << what << ": pixel " << at / std::size_t(dest) << " (" << int(samples[at / dest * 3])
                            << " " << int(samples[at / dest * 3 + 1]) << " " << int(samples[at / dest * 3 + 2])
                            << ") grid " << grid[at] << " exact " << exact[at];
    }
};

struct Pipeline {
    const char* what;
    std::string space, rendering;
    bool cmyk; // compared on CMYK too
};

TEST_F(ColourRenderingTest, GridsStayWithinTwoOfTheExactPath)
{
    // Linear RGB to XYZ, with the white that (1, 1, 1) becomes.
    const std::string rgbToXyz = "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                                 "/WhitePoint [0.9505 1 1.089]";
    // Pipelines a grid of 17 nodes follows closely: linear stages, and
    // RenderTables of 9 nodes whose outputs need no clamp on the way to
    // RGB or gray.  (Undercolour removal of 3-value results is not linear:
    // its CMYK is compared through 4-output tables only.)
    const Pipeline cases[] = {
        {"matrices", abc(rgbToXyz), crd(""), false},
        {"linear procedures", abc("/DecodeABC [{0.8 mul 0.1 add} {0.5 mul} {}] /MatrixABC [0 1 0 1 0 0 0 0 1]"),
         crd("/EncodeABC [{} {2 mul} {0.9 mul}]"), false},
        {"decode and encode on LMN", abc("/DecodeLMN [{0.5 mul} {0.5 mul} {0.5 mul}]"),
         crd("/EncodeLMN [{2 mul} {1.5 mul} {}] /RangeLMN [0 1 0 1 0 1]"), false},
        {"3-output RenderTable", abc(rgbToXyz), crd(renderTable(9, 3, "{} {} {}")), false},
        {"4-output RenderTable", abc(rgbToXyz), crd(renderTable(9, 4, "{} {} {} {}")), true},
        {"RenderTable with T procedures", abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"),
         crd(renderTable(9, 3, "{0.5 mul} {1 exch sub} {0.25 add}")), false},
        {"4-output RenderTable with T procedures", abc("/DecodeABC [{0.5 mul 0.25 add} {} {}]"),
         crd(renderTable(9, 4, "{0.9 mul} {} {0.8 mul} {0.5 mul}")), true},
        {"a RenderTable alone", abc(""), crd(renderTable(9, 3, "{} {} {}")), false},
    };
    struct Member {
        ColourConverter proc;
        int dest;
        const char* name;
    };
    const Member members[] = {{convertCieAbcToRgb, 3, "RGB"}, {convertCieAbcToCmyk, 4, "CMYK"},
                              {convertCieAbcToGray, 1, "gray"}};
    for (const Pipeline& p : cases) {
        set(p.rendering);
        set(p.space);
        for (const Member& m : members)
            if (m.dest != 4 || p.cmyk)
                expectGridNearExact(m.proc, m.dest, std::string(p.what) + " to " + m.name);
    }
    // A decode other than the identity moves the grid over the decode range.
    set(cases[0].rendering);
    set(cases[0].space);
    const float decode[6] = {0.2f, 0.9f, 1, 0, 0, 1};
    expectGridNearExact(convertCieAbcToRgb, 3, "decoded", decode);
}

TEST_F(ColourRenderingTest, LookUpsReturnNodeBytesAsStored)
{
    // A 4 x 4 x 4 grid of 3-byte entries: nodes at bytes 0, 85, 170, 255.
    std::vector<std::uint8_t> slabs[4];
    const std::uint8_t* slab[4];
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 48; ++i)
            slabs[a].push_back(std::uint8_t((a * 48 + i) * 37 % 256));
        slab[a] = slabs[a].data();
    }
    const float step[3] = {85, 85, 85}, offset[3] = {0, 0, 0};
    for (int tFlag : {0, 1}) {
        GridLookup* g = gridLookupCreate(tFlag, 3, 4, 4, 4, slab, step, offset);
        ASSERT_TRUE(gridLookupMatches(g, tFlag));
        EXPECT_FALSE(gridLookupMatches(g, 1 - tFlag));
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int c = 0; c < 4; ++c) {
                    std::int32_t v[3];
                    gridLookupInterpolate(g, std::uint8_t(85 * a), std::uint8_t(85 * b), std::uint8_t(85 * c), 3, v);
                    for (int i = 0; i < 3; ++i)
                        ASSERT_EQ(v[i], slab[a][(b * 4 + c) * 3 + i] * (tFlag ? 4 : 1))
                            << "node " << a << b << c << " flag " << tFlag;
                }
        // Byte 255 sits on the last node: cell 2, fraction 32.
        EXPECT_EQ(g->aFraction[255], 32);
        EXPECT_EQ(g->aSlab[255], slab[2]);
        gridLookupFree(g);
    }
    // Steps a job's ranges can make (reversed, zero, not a number) keep
    // every cell inside the grid.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float hostile[3] = {-85, 0, nan};
    GridLookup* g = gridLookupCreate(0, 3, 4, 4, 4, slab, hostile, offset);
    for (int j = 0; j < 256; ++j) {
        EXPECT_TRUE(g->aSlab[j] == slab[0] || g->aSlab[j] == slab[2]);
        EXPECT_LE(g->bOffset[j], 2 * 12);
        EXPECT_LE(g->cOffset[j], 2 * 3);
        EXPECT_GE(g->bOffset[j], 0);
        EXPECT_GE(g->cOffset[j], 0);
        std::int32_t v[3];
        gridLookupInterpolate(g, std::uint8_t(j), std::uint8_t(j), std::uint8_t(j), 3, v);
    }
    gridLookupFree(g);
}

TEST_F(ColourRenderingTest, LargeRenderTableStringsAreAddressedWhole)
{
    // 2 x 100 x 100 entries of 4 bytes: 40000 bytes a string, past what a
    // 16-bit offset reaches.  The far corner's entry is read from the end.
    std::string far = "<< /ColorRenderingType 1 /WhitePoint [1 1 1] /RenderTable [2 100 100 "
                      "[ 40000 string 40000 string dup 39996 <0a141e28> putinterval ] 4 {} {} {} {} ] /TransformPQR [{} {} {}] >> "
                      "setcolorrendering";
    set(far);
    set(abc(""));
    std::vector<int> out = convert(convertCieAbcToCmyk, {255, 255, 255, 0, 0, 0}, 4);
    // Ink bytes as they are in the table (no transfer).
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 4), (std::vector<int>{10, 20, 30, 40}));
    EXPECT_EQ(std::vector<int>(out.begin() + 4, out.end()), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(ColourRenderingTest, ChainsThatSimplifyAwayGiveDirectOrTableOnly)
{
    struct Case {
        const char* what;
        std::string space, rendering;
        std::int32_t kind;
    };
    const Case cases[] = {
        {"all identities", abc(""), crd(""), kRenderDirect},
        {"procedures that undo each other", abc("/DecodeABC [{2 mul} {3 mul} {}] /DecodeLMN [{2 div} {3 div} {}]"),
         crd(""), kRenderDirect},
        {"a RenderTable after identities", abc(""), crd(renderTable(3, 3, "{} {} {}")), kRenderTableOnly},
        {"a matrix that stays", abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"), crd(""), kRenderGrid},
        {"procedures that do not undo each other", abc("/DecodeABC [{2 mul} {} {}] /DecodeLMN [{3 div} {} {}]"),
         crd(""), kRenderGrid},
    };
    for (const Case& c : cases) {
        set(c.rendering);
        set(c.space);
        colourTablesBuild(space(), rendering(), nullptr, nullptr, kDestRgb);
        EXPECT_EQ(state()->kind, c.kind) << c.what;
        if (c.kind == kRenderDirect) {
            EXPECT_TRUE(state()->gridLookup == nullptr && state()->renderTableLookup == nullptr) << c.what;
        }
    }
    // Direct: the samples are the device's components.
    set(cases[0].rendering);
    set(cases[0].space);
    EXPECT_EQ(convert(convertCieAbcToRgb, {10, 200, 30}, 3), (std::vector<int>{10, 200, 30}));
    EXPECT_EQ(convert(convertCieAbcToCmyk, {255, 128, 0}, 4), (std::vector<int>{0, 127, 255, 0}));
}

TEST_F(ColourRenderingTest, ANewSpaceRebuildsTheGridAndKeepsTheRenderTableLookUp)
{
    set(crd(renderTable(3, 3, "{} {} {}")));
    set(abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"));
    std::vector<int> swapped = convert(convertCieAbcToRgb, {200, 50, 0}, 3);
    EXPECT_NEAR(swapped[0], 50, 1);
    EXPECT_NEAR(swapped[1], 200, 1);
    ASSERT_EQ(state()->kind, kRenderGrid);
    const GridLookup* table = state()->renderTableLookup;
    const GridLookup* grid = state()->gridLookup;
    std::uint32_t stamp = state()->stamp;
    // The same space again: nothing rebuilt.
    convert(convertCieAbcToRgb, {1, 2, 3}, 3);
    EXPECT_EQ(state()->stamp, stamp);
    EXPECT_EQ(state()->gridLookup, grid);
    // Another space: set up again, the grid its own, the RenderTable's
    // look-up kept.
    set(abc("/MatrixABC [0 0 1 0 1 0 1 0 0]"));
    std::vector<int> turned = convert(convertCieAbcToRgb, {200, 50, 0}, 3);
    EXPECT_NEAR(turned[1], 50, 1);
    EXPECT_NEAR(turned[2], 200, 1);
    EXPECT_NE(state()->stamp, stamp);
    EXPECT_EQ(state()->renderTableLookup, table);
}

TEST_F(ColourRenderingTest, StampsDoNotWrapIntoAnotherSpacesGrid)
{
    set(crd(""));
    ColourRenderingBody* first = rendering();
    set(abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"));
    ColourSpaceDescriptor swapping = *space();
    swapping.deviceBlock = 0;
    colourTablesBuild(&swapping, first, nullptr, nullptr, kDestRgb);
    ASSERT_EQ(colourRenderingStateOf(first)->kind, kRenderGrid);

    // A second rendering record set up 65536 times for two other spaces,
    // the last of them identity-matrixed.
    set("gsave " + crd("/RangeLMN [0 1 0 1 0 1]"));
    ColourRenderingBody* second = rendering();
    set(abc(""));
    ColourSpaceDescriptor plain = *space(), other = *space();
    plain.deviceBlock = other.deviceBlock = 0;
    for (int i = 1; i <= 65536; ++i)
        colourRenderingStateSetup(i % 2 == 0 ? &plain : &other, second);
    // The first record meets the plain space: its state must be set up
    // for it, not taken as the swapping space's.
    colourTablesBuild(&plain, first, nullptr, nullptr, kDestRgb);
    EXPECT_EQ(colourRenderingStateOf(first)->kind, kRenderDirect);
    for (ColourSpaceDescriptor* d : {&swapping, &plain, &other})
        memFree(arenaAt<void>(d->deviceBlock));
    set("grestore");
}

TEST_F(ColourRenderingTest, TableFailuresOfTheBuildFallBackAndJobErrorsGoOn)
{
    set(crd(renderTable(3, 3, "{0.5 mul} {} {}")));
    set(abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"));
    // Each allocation of the build failing in turn: the image is
    // converted exactly, the same as with all of them failing.
    colourTablesRelease(state());
    colourTableAllocFailAfter(0);
    std::vector<int> exact = convert(convertCieAbcToRgb, {200, 50, 0, 255, 255, 255}, 3);
    EXPECT_EQ(exact, (std::vector<int>{25, 200, 0, 128, 255, 255}));
    for (int n = 1; n < 40; ++n) {
        colourTablesRelease(state());
        colourTableAllocFailAfter(n);
        EXPECT_EQ(convert(convertCieAbcToRgb, {200, 50, 0, 255, 255, 255}, 3), exact) << n;
    }
    colourTableAllocFailAfter(-1);

    // An error or an interrupt in a procedure of the build goes on to
    // the job, the tables released.
    struct Case {
        const char* what;
        std::string tProc;
        std::int32_t code;
    };
    const Case cases[] = {
        {"rangecheck", "{ pop [] 0 get }", 0},
        {"limitcheck of the job", "{ pop 1 70000 array }", 0},
    };
    for (const Case& c : cases) {
        set(crd(renderTable(3, 3, c.tProc + " {} {}")));
        set(abc(""));
        ErrorFrame frame;
        bool raised = frame.protect([&] { convert(convertCieAbcToRgb, {1, 2, 3}, 3); });
        EXPECT_TRUE(raised) << c.what;
        EXPECT_EQ(state()->kind, kRenderExact) << c.what;
        EXPECT_EQ(state()->tTables[0], nullptr) << c.what;
    }
}

TEST_F(ColourRenderingTest, HostileRenderingDictionariesStillGiveColours)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::string space, rendering;
        float rangeABC[6];
    };
    const std::string swap = abc("/MatrixABC [0 1 0 1 0 0 0 0 1] /DecodeABC [{0.5 mul} {} {}]");
    const Case cases[] = {
        {"not-a-number ranges", swap, crd(""), {nan, 1, 0, nan, nan, nan}},
        {"reversed ranges", swap, crd(""), {1, 0, 1, 0, 0.5f, 0.25f}},
        {"a range a millionth wide", swap, crd(""), {0.5f, 0.500001f, 0, 1, 0, 1}},
        {"reversed ranges and a RenderTable", swap, crd(renderTable(3, 4, "{} {} {} {}")), {1, 0, 1, 0, 1, 0}},
        {"not a number and a RenderTable", swap, crd(renderTable(3, 3, "{0.5 mul} {} {}")), {nan, nan, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        set(c.rendering);
        set(c.space);
        ColourRenderingBody* r = rendering();
        std::memcpy(r->rangeABC, c.rangeABC, sizeof c.rangeABC);
        std::memcpy(r->rangeLMN, c.rangeABC, sizeof c.rangeABC);
        // The state reads the ranges when it is made.
        colourRenderingRelease(r);
        const std::pair<ColourConverter, int> members[] = {
            {convertCieAbcToRgb, 3}, {convertCieAbcToCmyk, 4}, {convertCieAbcToGray, 1}};
        for (auto [member, dest] : members) {
            std::vector<int> out = convert(member, {0, 0, 0, 128, 64, 255, 255, 255, 255}, dest);
            for (int v : out)
                EXPECT_TRUE(v >= 0 && v <= 255) << c.what;
        }
        float components[3] = {0.3f, nan, 0.9f};
        std::uint8_t bytes[4];
        colourToRgbBytes(0, space(), components, nullptr, r, nullptr, bytes);
        colourToCmykBytes(0, space(), components, nullptr, r, nullptr, bytes);
    }
    // A stage range too narrow for fixed point is no grid: exact.
    set(crd("/RangeABC [0.5 0.5000001 0 1 0 1] /MatrixABC [0 1 0 1 0 0 0 0 1]"));
    set(abc("/DecodeABC [{0.5 mul} {} {}] /MatrixABC [0 0 1 0 1 0 1 0 0]"));
    convert(convertCieAbcToRgb, {1, 2, 3}, 3);
    EXPECT_EQ(state()->kind, kRenderExact);
}

TEST_F(ColourRenderingTest, DeviceColourBytesOfCieColours)
{
    struct Case {
        const char* what;
        std::string setup;
        std::vector<float> components;
        std::vector<int> rgb, cmyk;
    };
    const Case cases[] = {
        // Without a RenderTable gray is the first result.
        {"ABC through a swapping matrix", crd("") + " " + abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"), {1, 0.5f, 0},
         {128, 255, 0, 128}, {128, 255, 0, 255}},
        {"CIEBasedA", crd("") + " [/CIEBasedA << /WhitePoint [1 1 1] /MatrixA [1 1 0] >>] setcolorspace", {0.5f},
         {128, 128, 0, 128}, {255, 255, 127, 128}},
        // A 3-output RenderTable: gray from the weights; CMYK through
        // black generation and undercolour removal.
        {"3-output RenderTable", crd(renderTable(2, 3, "{} {} {}")) + " " + abc(""), {1, 0, 0},
         {255, 0, 0, 77}, {255, 0, 0, 255}},
        // A 4-output RenderTable: the table's ink (0, 0, 0, 63) on CMYK,
        // turned into RGB on RGB.
        {"4-output RenderTable", crd(renderTable(2, 4, "{} {} {} {}")) + " " + abc(""), {0, 0, 0},
         {192, 192, 192, 192}, {255, 255, 255, 192}},
    };
    for (const Case& c : cases) {
        set(c.setup);
        std::uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        // An odd address: the bytes around stay.
        colourToRgbBytes(0, space(), c.components.data(), nullptr, rendering(), nullptr, out + 1);
        EXPECT_EQ(std::vector<int>(out + 1, out + 5), c.rgb) << c.what;
        EXPECT_TRUE(out[0] == 0xEE && out[5] == 0xEE);
        colourToCmykBytes(0, space(), c.components.data(), nullptr, rendering(), nullptr, out + 1);
        EXPECT_EQ(std::vector<int>(out + 1, out + 5), c.cmyk) << c.what;
    }
    // setcolor in a CIE space paints through the rendering dictionary.
    set(crd("") + " " + abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"));
    EXPECT_EQ(run("0.2 0.7 0.1 setcolor currentcolor"), ok("0.2 0.7 0.1"));
}

// An interrupt posted as the host posts one: taken at the next operator.
void postInterruptOp()
{
    jobState->pendingCode = kStopCodeInterrupt;
    interpRequestAttention();
}

TEST_F(ColourRenderingTest, AnInterruptWhileTProceduresRunEndsTheJob)
{
    const std::pair<const char*, OperatorProc> ops[] = {{"postinterrupt", postInterruptOp}, {"convertimage", convertOp}};
    for (auto [text, proc] : ops) {
        PSObject op;
        operatorDynamicNew(literal(text), proc, &op);
        dictPutNoCheck(vm.sharedRoot->systemdict, literal(text), op);
    }
    set(abc(""));
    set(crd(renderTable(2, 3, "{} { postinterrupt 0 add } {}")));
    // The image's table build runs the T procedures: the interrupt ends
    // the job (not swallowed as a failed build), the tables gone.
    GraphicsRun r = run("convertimage (after)");
    EXPECT_EQ(r.error, "interrupt");
    EXPECT_EQ(r.stack.find("after"), std::string::npos);
    EXPECT_EQ(state()->kind, kRenderExact);
    EXPECT_EQ(state()->tTables[0], nullptr);
}

TEST_F(ColourRenderingTest, ReleasingTheRenderingRecordDropsItsTables)
{
    set("gsave " + crd(renderTable(3, 3, "{0.5 mul} {} {}")) + " " + abc("/MatrixABC [0 1 0 1 0 0 0 0 1]"));
    convert(convertCieAbcToRgb, {1, 2, 3}, 3);
    ASSERT_NE(state(), nullptr);
    ASSERT_EQ(state()->kind, kRenderGrid);
    // grestore drops the record's last reference: the sanitizer's leak
    // check sees every table go.
    set("grestore");
}

} // namespace
} // namespace colourRenderingTest
