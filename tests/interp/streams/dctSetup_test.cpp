// Tests of the codec set-up: the built-in tables against their
// definitions, Huffman table checks and the look-ahead table, sampling and
// the colour transform, and the work block's page-manager client.
#include <cmath>

#include "dctFixture.h"
#include "interp/memory/pageManager.h"

namespace dctSetupTest {
namespace {

// Exercises the DCT codec's set-up routines directly on a filter state record, and in two tests
// also through whole filter runs. Where a routine can raise, the test calls it inside raised(),
// which turns the outcome into text: the filter's message, or "" when the call returned. That text
// comes from the error hook DctHarness installs in SetUp, which stores it where infoValue() reads
// it. gtest builds a new fixture for each test, so st starts zeroed, but within a test it carries
// over from one call to the next.
class DctSetupTest : public DctHarness {
protected:
    DctFilterState st {};

    // The message the body raises ("" when it does not raise).
    template <typename Body> std::string raised(Body&& body)
    {
        // The stored message is static and outlives each call, so it is emptied first; otherwise
        // an earlier failure's text could be taken for this one's.
        infoValue().clear();
        ErrorFrame frame;
        if (!frame.protect(body))
            return std::string();
        return infoValue();
    }

    // counts[i] is the number of codes of length i + 1, and values lists their symbols from the
    // shortest code up. So {0, 3} means three codes of length 2. Entries not given stay zero.
    DctHuffSpec spec(std::initializer_list<int> counts, std::initializer_list<int> values)
    {
        DctHuffSpec s {};
        int i = 0;
        for (int c : counts)
            s.counts[i++] = std::uint8_t(c);
        i = 0;
        for (int v : values)
            s.values[i++] = std::uint8_t(v);
        return s;
    }
};

// The factor for one dimension of the scaled transform. A coefficient's scale combines the factors
// of its column u and row v: a(1) is about 1.38704, so 32768 / a(1) rounds to 23624 and 262144 *
// a(1) to 363604.
double a(int n) { return n == 0 ? 1.0 : std::sqrt(2.0) * std::cos(n * M_PI / 16); }

TEST_F(DctSetupTest, TheScaleTablesFollowTheirFormulas)
{
    // The two tables are indexed differently: the inverse scale by zig-zag position k, the forward
    // scale by natural (row by row) index.
    for (int k = 0; k < 64; ++k) {
        int natural = DctZigzag[k];
        int v = natural / 8, u = natural % 8;
        EXPECT_EQ(DctIdctScale[k], std::lround(32768 / (a(u) * a(v)))) << k;
        EXPECT_EQ(DctFdctScale[natural], std::lround(262144 * a(u) * a(v))) << natural;
    }
    EXPECT_EQ(DctIdctScale[0], 32768);
    EXPECT_EQ(DctIdctScale[1], 23624);
    EXPECT_EQ(DctIdctScale[63], 430476);
    EXPECT_EQ(DctFdctScale[1], 363604);
    EXPECT_EQ(DctFdctScale[63], 19955);
    // The zig-zag order visits every natural index once; runs past the end
    // land in the spare slot.
    std::vector<int> seen(64, 0);
    for (int k = 0; k < 64; ++k)
        seen[DctZigzag[k]] += 1;
    EXPECT_EQ(seen, std::vector<int>(64, 1));
    for (int k = 64; k < 80; ++k)
        EXPECT_EQ(DctZigzag[k], 64);
}

TEST_F(DctSetupTest, EveryBuiltInHuffmanTablePassesTheChecks)
{
    DctHuffDecoder decoder;
    DctHuffEncoder encoder;
    for (int i = 0; i < kDctBuiltinDcTables; ++i) {
        EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &decoder, DctDcBuiltin[i], false); }), "") << i;
        // Building a decoder leaves the number of symbols in the state; a DC table here has one
        // for each magnitude category, 0 to 11.
        EXPECT_EQ(st.symbolCount, 12);
        EXPECT_EQ(raised([&] { dctBuildEncoder(&st, DctDcBuiltin[i], &encoder, false); }), "") << i;
        for (int c = 0; c < 12; ++c)
            EXPECT_GT(encoder.length[c], 0) << i << " " << c;
    }
    for (int i = 0; i < kDctBuiltinAcTables; ++i) {
        EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &decoder, DctAcBuiltin[i], true); }), "") << i;
        EXPECT_EQ(raised([&] { dctBuildEncoder(&st, DctAcBuiltin[i], &encoder, true); }), "") << i;
        // AC lengths are not indexed by the raw symbol byte: ZRL is symbol 0xF0, yet its length is
        // in slot 1.
        EXPECT_GT(encoder.length[0], 0) << i; // EOB
        EXPECT_GT(encoder.length[1], 0) << i; // ZRL
    }
}

TEST_F(DctSetupTest, HuffmanTablesAreCheckedBeforeUse)
{
    DctHuffDecoder d;
    // Two codes of length 1 use the whole code space.
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({2}, {0, 1}), false); }), "Over-committed Huffman spec.");
    DctHuffSpec many {};
    // All 163 codes are given length 16, so only the total breaks the limit of 162. The 13 below
    // do the same for the DC limit of 12.
    many.counts[15] = 163;
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, many, true); }), "Code table over 162 entries");
    many.counts[15] = 13;
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, many, false); }), "Code table over 12 entries");
    // Three of the four 2-bit codes fit the code space, so the symbol is what fails. 0x10 is a run
    // of 1 with size 0, and 0x0B has size 11; the only size 0 symbols accepted below are 0x00 and
    // 0xF0.
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 3}, {0x00, 0xF0, 0x10}), true); }),
              "AC HuffTable unusable value 16");
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 3}, {0x00, 0xF0, 0x0B}), true); }),
              "AC HuffTable unusable value 11");
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 2}, {0x00, 0xF0}), true); }), "");
    EXPECT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 1}, {12}), false); }),
              "DC HuffTable unusable mag. category >= 12");
    DctHuffEncoder e;
    EXPECT_EQ(raised([&] { dctBuildEncoder(&st, spec({0, 1}, {0x10}), &e, true); }),
              "Unusable AC codeword 16 in HuffTables");
    EXPECT_EQ(raised([&] { dctBuildEncoder(&st, spec({0, 1}, {12}), &e, false); }),
              "Unusable DC codeword mag. cat. >= 12 in HuffTables");
}

TEST_F(DctSetupTest, LookAheadEntriesThatBeginNoCodeEndTheDecodeInAnError)
{
    DctHuffDecoder d;
    // One AC code, 00: bits 01 and 1 begin no code.
    ASSERT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 1}, {0x00}), true); }), "");
    // The index is the next 7 bits: 0x00 starts with the code 00, 0x20 is 0100000 and starts with
    // 01, and 0x7F is all ones.
    EXPECT_EQ(d.lookLength[0x00], 2);
    EXPECT_EQ(d.lookLength[0x20], 0);
    EXPECT_EQ(d.lookLength[0x7F], 0);
    // Codes longer than 7 bits send the look-up on to the search.
    ASSERT_EQ(raised([&] { dctBuildDecoder(&st, &d, spec({0, 0, 0, 0, 0, 0, 0, 0, 2}, {0x00, 0x01}), true); }), "");
    // Both 9-bit codes, 000000000 and 000000001, start with seven zeros, so they share entry 0,
    // which holds 24 instead of a usable length. Index 1 is 0000001 and starts neither.
    EXPECT_EQ(d.lookLength[0], 15 + 9);
    EXPECT_EQ(d.lookLength[1], 0);

    // A file whose block's AC bits begin no code.
    std::string j = "\xFF\xD8";
    // The explicit lengths matter: the segments contain zero bytes, at which a string built from a
    // bare literal would end.
    j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\1');
    j += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
    // One segment carries both Huffman tables, so its length 0x26 = 38 is 2 for itself plus twice
    // 1 + 16 + 1. Changing either table means changing it too.
    j += std::string("\xFF\xC4\x00\x26\x00\x01", 6) + std::string(15, '\0') + std::string(1, '\0');
    j += std::string("\x10\x00\x01", 3) + std::string(14, '\0') + std::string(1, '\0');
    j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    j += std::string("\x7F\xFF\xD9", 3); // DC 0, then AC bits 1111111
    EXPECT_EQ(decodeMessage(j), "Bad Huffcodes in 8x8 block no. 0");
}

TEST_F(DctSetupTest, SamplingChoosesTheFastModesAndTheTransform)
{
    // A row gives the sampling as {H, V} per component, the transform requested and what set-up
    // must leave. The request can be overridden: one component turns 1 into 0, and four components
    // turn 1 into 2.
    struct Case {
        int n;
        int hv[4][2];
        int transform;   // as given
        int resolved;    // after set-up
        int hFast, vFast;
    } cases[] = {
        {3, {{2, 2}, {1, 1}, {1, 1}}, 16383, 1, 3, 0},
        {3, {{2, 2}, {1, 1}, {1, 1}}, 0, 0, 1, 0},
        {3, {{1, 1}, {1, 1}, {1, 1}}, 16383, 1, 2, 0},
        {3, {{4, 4}, {1, 1}, {1, 1}}, 16383, 1, 0, 1},
        {4, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 1, 2, 4, 0},
        {4, {{2, 1}, {1, 1}, {1, 1}, {2, 1}}, 2, 2, 5, 0},
        {2, {{1, 4}, {1, 1}}, 16383, 0, 0, 1},
        {1, {{1, 1}}, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        st = DctFilterState {};
        st.scanComponents = c.n;
        st.frameComponents = c.n;
        st.columns = 100;
        st.colorTransform = c.transform;
        // The row with 4x4 luminance has 16 + 1 + 1 = 18 blocks, which would raise without this.
        st.relax = 1; // 4x4 luminance passes ten blocks
        for (int i = 0; i < c.n; ++i) {
            st.component[i].H = c.hv[i][0];
            st.component[i].V = c.hv[i][1];
        }
        EXPECT_EQ(raised([&] { dctSetupSampling(&st, false); }), "");
        EXPECT_EQ(st.colorTransform, c.resolved) << c.n << " " << c.hv[0][0];
        EXPECT_EQ(st.hFastMode, c.hFast) << c.n << " " << c.hv[0][0];
        EXPECT_EQ(st.vFast, c.vFast) << c.n << " " << c.hv[0][0];
    }
    st = DctFilterState {};
    st.scanComponents = st.frameComponents = 3;
    st.columns = 8;
    st.colorTransform = 2;
    for (int i = 0; i < 3; ++i)
        st.component[i].H = st.component[i].V = 1;
    EXPECT_EQ(raised([&] { dctSetupSampling(&st, false); }), "Unusable ColorTransform=2");
    // The transform is made valid again so that the next call gets as far as the block sum, 1 + 4
    // * 3 + 1 = 14.
    st.colorTransform = 0;
    st.component[1].H = 4;
    st.component[1].V = 3;
    EXPECT_EQ(raised([&] { dctSetupSampling(&st, false); }), "Sum(HSamples * VSamples) > 10 limit");
    st.relax = 1;
    EXPECT_EQ(raised([&] { dctSetupSampling(&st, false); }), "");
    // With relax set the excess is noted in the state instead of raised. The range check on H and
    // V still applies, as the zero V below shows.
    EXPECT_EQ(st.blocksOverTen, 1);
    st.component[2].V = 0;
    EXPECT_EQ(raised([&] { dctSetupSampling(&st, false); }), "Sampling not [1..4]");
}

TEST_F(DctSetupTest, QuantisersScaleWithTheFactorWithinTheirLimits)
{
    st.maxQuantiser = 85;
    st.secondaryFactor = 0.75f;
    st.qFactor = 1.0f;
    EXPECT_EQ(dctQScale(&st, 40, 5), 40);
    // 103 is cut to maxQuantiser.
    EXPECT_EQ(dctQScale(&st, 103, 5), 85);
    st.qFactor = 2.0f;
    // The DC entry grows at half the rate.
    EXPECT_EQ(dctQScale(&st, 16, 0), 24);
    EXPECT_EQ(dctQScale(&st, 16, 1), 32);
    st.qFactor = 0.01f;
    // 16 * 0.01 is below 1, and a quantiser of 0 could not be divided by, so 1 is the floor. A NaN
    // factor, which fails every ordered comparison, must end there too.
    EXPECT_EQ(dctQScale(&st, 16, 3), 1);
    st.qFactor = std::nanf("");
    EXPECT_EQ(dctQScale(&st, 16, 3), 1);
    EXPECT_EQ(dctQLimit(&st, 50, 60), 50);
    EXPECT_EQ(dctQLimit(&st, 80, 60), 60);
    // The limit yields to secondaryFactor: 0.75 * 100 = 75 is above 60 and wins, while 80 gives
    // exactly 60 either way.
    EXPECT_EQ(dctQLimit(&st, 100, 60), 75);
}

TEST_F(DctSetupTest, DctFiltersShareOnePageManagerClient)
{
    const Image gray = makeImage(16, 16, 1);
    // Needs the cjpeg tool; if it cannot be run, the data is empty.
    const std::string jpeg = cjpeg(gray, "-grayscale");
    EXPECT_FALSE(dctDecode(jpeg).error);
    // Read after a first decode, so that a client registered on first use is already counted and
    // later filters must add none.
    const int clients = memClientCount();
    const int client = dctWorkClientNumber();
    EXPECT_GT(client, 0);
    EXPECT_FALSE(dctDecode(jpeg).error);
    EXPECT_EQ(encode(gray.samples, "<< /Columns 16 /Rows 16 /Colors 1 >> /DCTEncode filter").size() > 0, true);
    EXPECT_EQ(memClientCount(), clients);
    EXPECT_EQ(dctWorkClientNumber(), client);
    MemClientInfo info;
    ASSERT_TRUE(memClientInfo(client, &info));
    EXPECT_EQ(info.flags, kClientMovable);
    EXPECT_EQ(info.priority, 9999);
    // No work memory may remain held once the filters are done.
    EXPECT_EQ(info.held, 0);
}

}  // namespace
} // namespace dctSetupTest
