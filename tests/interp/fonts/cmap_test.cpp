// CMap compilation and decoding: CMap texts run through the CIDInit
// procedure set, their compiled code maps read back and decoded.
#include <gtest/gtest.h>

#include "cmapFixture.h"

namespace cmapTest {
namespace {

using namespace cmapfixture;

class CMapTest : public BootedTest {
protected:
    // Compiles the ranges as CMap /T and answers its compiled map.
    PSObject compile(const std::string& body, const std::string& name = "T")
    {
        std::string text = cmapText(name, body) + " /" + name + " /CMap findresource /DecodeMap get";
        GraphicsRun r = run(text.c_str());
        EXPECT_EQ(r.error, "") << body;
        PSObject map = NullObject;
        if (r.error.empty())
            opStackPop(&map);
        return map;
    }
    std::string fails(const std::string& body)
    {
        return run(cmapText("T", body).c_str()).error;
    }
};

constexpr std::uint8_t kCID = 1, kNone = 2;

TEST_F(CMapTest, ATwoByteBoxBecomesOneNodePerLeadingByte)
{
    PSObject map = compile("1 begincodespacerange <8140> <FEFE> endcodespacerange "
                           "1 begincidrange <8140> <84FF> 1000 endcidrange");
    ASSERT_EQ(objectType(map), kTypeArray);
    std::vector<Entry> want = {
        {0x81FFFFFF, 1000, 0xBF, 0, 2, 0, kCID},
        {0x82FFFFFF, 1192, 0xBF, 0, 2, 0, kCID},
        {0x83FFFFFF, 1384, 0xBF, 0, 2, 0, kCID},
        {0x84FFFFFF, 1576, 0xBF, 0, 2, 0, kCID},
    };
    EXPECT_EQ(entries(map, kCodeMapMapping), want);
    EXPECT_EQ(decode(map, {0x83, 0x41}), (Decoded{0x8341, 2, 0, 1385, kCID}));
    // Codes between the runs of the box are not mapped.
    EXPECT_EQ(decode(map, {0x83, 0x20}).kind, kNone);
}

TEST_F(CMapTest, LaterRangesOverrideEarlierOnes)
{
    PSObject map = compile("1 begincodespacerange <00> <FF> endcodespacerange "
                           "1 begincidrange <00> <FF> 1 endcidrange 1 begincidrange <41> <41> 500 endcidrange");
    std::vector<Entry> want = {
        {0x40FFFFFF, 1, 0x40, 0, 1, 0, kCID},
        {0x41FFFFFF, 500, 0, 0, 1, 0, kCID},
        {0xFFFFFFFF, 67, 0xBD, 0, 1, 0, kCID},
    };
    EXPECT_EQ(entries(map, kCodeMapMapping), want);
    EXPECT_EQ(decode(map, {0x41}).value, 500u);
    EXPECT_EQ(decode(map, {0x42}).value, 67u);
    EXPECT_EQ(decode(map, {0x40}).value, 65u);

    // Within one block the later entry wins too; a later range covering an
    // earlier one removes it, and one equal in its first bytes but longer
    // leaves only the later.
    map = compile("1 begincodespacerange <0000> <FFFF> endcodespacerange "
                  "3 begincidrange <20> <30> 5 <2000> <30FF> 7 <41> <41> 9 endcidrange "
                  "1 begincidrange <4100> <41FF> 300 endcidrange");
    std::vector<Entry> got = entries(map, kCodeMapMapping);
    ASSERT_EQ(got.size(), 18u); // 0x20..0x30 as two-byte runs, then 41xx
    EXPECT_EQ(got.front(), (Entry{0x20FFFFFF, 7, 0xFF, 0, 2, 0, kCID}));
    EXPECT_EQ(got.back(), (Entry{0x41FFFFFF, 300, 0xFF, 0, 2, 0, kCID}));
    EXPECT_EQ(decode(map, {0x41, 0x05}).value, 305u);
}

TEST_F(CMapTest, UnmappedCodesTakeTheLengthOfTheCodespaceTheyFollowFurthest)
{
    PSObject map = compile("2 begincodespacerange <00> <80> <8140> <FEFE> endcodespacerange "
                           "1 begincidrange <8140> <8140> 7 endcidrange");
    EXPECT_EQ(header(map)[0], 1u);
    EXPECT_EQ(header(map)[1], 2u);
    EXPECT_EQ(decode(map, {0x8A, 0x20}), (Decoded{0x8A20, 2, 0, 0, kNone}));
    EXPECT_EQ(decode(map, {0x20, 0x8A}), (Decoded{0x20, 1, 0, 0, kNone}));
    // Neither codespace: the smallest byte count; all ones at the largest
    // count meets the mapping table's end marker, whose count is the largest.
    EXPECT_EQ(decode(map, {0xFF, 0x20}).bytes, 1u);
    EXPECT_EQ(decode(map, {0xFF, 0xFF}), (Decoded{0xFFFF, 2, 0, 0, kNone}));
    // Only the first byte there: it is decoded alone.
    EXPECT_EQ(decode(map, {0x81}), (Decoded{0x8100, 2, 0, 0, kNone}));
    EXPECT_EQ(decode(map, {0x81, 0x40}), (Decoded{0x8140, 2, 0, 7, kCID}));
}

TEST_F(CMapTest, NotdefRangesMapEveryCodeToOneCID)
{
    PSObject map = compile("1 begincodespacerange <00> <FF> endcodespacerange "
                           "1 begincidrange <20> <7E> 1 endcidrange "
                           "2 beginnotdefrange <00> <FF> 3 <10> <1F> 9 endnotdefrange");
    EXPECT_EQ(decode(map, {0x05}), (Decoded{0x05, 1, 0, 3, kCID}));
    EXPECT_EQ(decode(map, {0x15}), (Decoded{0x15, 1, 0, 9, kCID}));
    // The part of the earlier notdef range above the later one keeps its CID.
    EXPECT_EQ(decode(map, {0x90}), (Decoded{0x90, 1, 0, 3, kCID}));
    EXPECT_EQ(decode(map, {0x41}).value, 34u);
    EXPECT_EQ(decode(map, {0x41}, true), (Decoded{0x41, 1, 0, 3, kCID}));
}

TEST_F(CMapTest, AnAllOnesCodeMeetsTheEndMarkerWithoutTheNotdefTable)
{
    PSObject map = compile("1 begincodespacerange <0000> <FFFF> endcodespacerange "
                           "1 begincidrange <0000> <00FF> 1 endcidrange "
                           "1 beginnotdefrange <FF00> <FFFF> 5 endnotdefrange");
    EXPECT_EQ(decode(map, {0xFF, 0xFF}), (Decoded{0xFFFF, 2, 0, 0, kNone}));
    EXPECT_EQ(decode(map, {0xFF, 0xFE}), (Decoded{0xFFFE, 2, 0, 5, kCID}));
}

TEST_F(CMapTest, ByteCodeAndGlyphNameDestinations)
{
    PSObject map = compile("1 begincodespacerange <00> <FF> endcodespacerange "
                           "3 beginbfrange <30> <39> <0030> <41> <43> /alpha <61> <63> [/a /b /c] endbfrange "
                           "1 beginbfchar <7A> <5A> endbfchar");
    EXPECT_EQ(decode(map, {0x35}), (Decoded{0x35, 1, 0, 0x35, kCodeByteCode}));
    std::vector<Entry> all = entries(map, kCodeMapMapping);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), (Entry{0x39FFFFFF, 0x30, 9, 0, 1, 2, kCodeByteCode}));
    // A name maps only the low code.
    EXPECT_EQ(decode(map, {0x41}).kind, kCID);
    EXPECT_EQ(decode(map, {0x42}).kind, kNone);
    std::uint32_t a = decode(map, {0x61}).value, b = decode(map, {0x62}).value;
    EXPECT_NE(a, b);
    EXPECT_EQ(decode(map, {0x7A}), (Decoded{0x7A, 1, 0, 0x5A, kCodeByteCode}));
}

TEST_F(CMapTest, ManyEntriesSpreadOverStringsOf1331)
{
    // 1332 one-code ranges that do not merge: two strings.
    std::string body = "1 begincodespacerange <0000> <FFFF> endcodespacerange ";
    for (int block = 0; block < 14; ++block) {
        int n = block < 13 ? 100 : 32;
        body += std::to_string(n) + " begincidchar ";
        for (int i = 0; i < n; ++i) {
            int code = 2 * (block * 100 + i);
            char text[32];
            std::snprintf(text, sizeof text, "<%04X> %d ", code, code + 1);
            body += text;
        }
        body += "endcidchar ";
    }
    PSObject map = compile(body);
    std::vector<std::uint32_t> strings;
    std::vector<Entry> all = entries(map, kCodeMapMapping, &strings);
    EXPECT_EQ(strings, (std::vector<std::uint32_t>{1331, 1}));
    ASSERT_EQ(all.size(), 1332u);
    for (std::uint32_t code : {0u, 2u, 2660u, 2662u})
        EXPECT_EQ(decode(map, {std::uint8_t(code >> 8), std::uint8_t(code)}).value, code + 1) << code;
    EXPECT_EQ(decode(map, {0x0A, 0x65}).kind, kNone);
    // Every string of the map stays within 16000 bytes.
    for (std::uint32_t i = 0; i < objectLength(map); ++i) {
        std::uint32_t length;
        stringAt(map, i, &length);
        EXPECT_LE(length, 16000u);
    }
}

TEST_F(CMapTest, AnEmptyCMapStillHasAMap)
{
    PSObject map = compile("");
    EXPECT_EQ(header(map), (std::vector<std::uint32_t>{0, 4, 1, 1, 2, 1, 3, 1}));
    EXPECT_TRUE(entries(map, kCodeMapMapping).empty());
    EXPECT_TRUE(codeMapCheck(map));
    EXPECT_EQ(decode(map, {0x41, 0x42}).kind, kNone);
}

TEST_F(CMapTest, UsecmapLoadsTheRangesOfAnotherCMapAsEarlierOnes)
{
    ASSERT_EQ(run(cmapText("Base", "1 begincodespacerange <00> <FF> endcodespacerange "
                                   "1 begincidrange <00> <FF> 10 endcidrange "
                                   "1 beginnotdefrange <00> <1F> 1 endnotdefrange")
                      .c_str())
                  .error,
              "");
    PSObject map = compile("/Base usecmap 1 begincidrange <41> <41> 500 endcidrange");
    EXPECT_EQ(decode(map, {0x40}).value, 74u);
    EXPECT_EQ(decode(map, {0x41}).value, 500u);
    EXPECT_EQ(decode(map, {0x10}, true).value, 1u);
    EXPECT_EQ(header(map)[1], 1u);
    // A dictionary works as well as a name.
    map = compile("/Base /CMap findresource usecmap");
    EXPECT_EQ(decode(map, {0x41}).value, 75u);
}

TEST_F(CMapTest, FaultsRaiseTheirErrorsAndCloseTheCompilation)
{
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {"300 usefont", "rangecheck"},
        {"-1 usefont", "rangecheck"},
        {"1 beginbfrange <30> <31> <> endbfrange", "rangecheck"},
        {"1 beginbfrange <30> <31> <0102030405> endbfrange", "rangecheck"},
        {"1 beginbfrange <30> <31> 5 endbfrange", "typecheck"},
        {"1 beginbfrange <30> <33> [/a /b] endbfrange", "rangecheck"},
        {"1 beginbfrange <30> <31> [/a 5] endbfrange", "typecheck"},
        {"1 begincidrange <30> <31> 65536 endcidrange", "rangecheck"},
        {"1 begincidrange <30> <31> 65535 endcidrange", "rangecheck"},
        {"1 begincidchar <30> 65535 endcidchar", ""},
        {"1 beginnotdefrange <30> <31> 70000 endnotdefrange", "rangecheck"},
        {"1 begincidrange <30> <3031> 1 endcidrange", "typecheck"},
        {"1 begincidrange <31> <30> 1 endcidrange", "typecheck"},
        {"1 begincidrange <> <> 1 endcidrange", "typecheck"},
        {"1 begincidrange <3040> <3130> 1 endcidrange", "typecheck"},
        {"1 begincodespacerange <0102030405> <0102030406> endcodespacerange", "typecheck"},
    };
    // usecmap of a CMap that cannot be found raises findresource's error
    // (whatever the resource files answer here) instead of compiling on.
    std::string notFound = run("/NoSuchCMap /CMap findresource").error;
    ASSERT_NE(notFound, "");
    EXPECT_EQ(fails("/NoSuchCMap usecmap"), notFound);
    EXPECT_EQ(cmapCompileDepth(), 0);
    run("cleardictstack");
    EXPECT_EQ(fails("/NoSuchCMap 5 usecmap"), run("5 /CMap findresource").error);
    run("cleardictstack");
    for (const auto& c : cases) {
        EXPECT_EQ(fails(c.body), c.error) << c.body;
        EXPECT_EQ(cmapCompileDepth(), 0) << c.body;
        run("cleardictstack");
    }
    // Without begincmap the operators have no compilation.
    EXPECT_EQ(run("/CIDInit /ProcSet findresource begin endcmap").error, "typecheck");
    EXPECT_EQ(run("/CIDInit /ProcSet findresource begin 1 usefont").error, "typecheck");
}

TEST_F(CMapTest, ARestoreClosesAnOpenCompilation)
{
    ASSERT_EQ(run("/s save def /CIDInit /ProcSet findresource begin 12 dict begin begincmap begincmap "
                  "end end")
                  .error,
              "");
    EXPECT_EQ(cmapCompileDepth(), 2);
    ASSERT_EQ(run("s restore").error, "");
    EXPECT_EQ(cmapCompileDepth(), 0);
    // One opened outside the save stays open.
    ASSERT_EQ(run("/CIDInit /ProcSet findresource begin begincmap end /s save def "
                  "/CIDInit /ProcSet findresource begin begincmap end s restore")
                  .error,
              "");
    EXPECT_EQ(cmapCompileDepth(), 1);
}

TEST_F(CMapTest, AForgedCodeMapIsRefusedByUsecmap)
{
    ASSERT_EQ(run(cmapText("Base", "1 begincodespacerange <00> <FF> endcodespacerange "
                                   "1 begincidrange <00> <FF> 10 endcidrange")
                      .c_str())
                  .error,
              "");
    // Each forgery on a copy of the good map: a header index past the array,
    // a short header, a byte count of 7, a destination length of 0, an entry
    // count past its string, a string replaced by an integer.
    const char* forgeries[] = {
        "dup dup 0 get dup length string copy dup 8 <000000FF> putinterval 0 exch put",
        "dup dup 0 get 0 16 getinterval 0 exch put",
        "dup dup 1 get dup length string copy dup 18 <E4> putinterval 1 exch put",
        "dup dup 1 get dup length string copy dup 18 <20> putinterval 1 exch put",
        "dup dup 1 get dup length string copy dup 4 <00000100> putinterval 1 exch put",
        "dup 1 5 put",
        "pop [ ]",
    };
    for (const char* forge : forgeries) {
        std::string text = "/Base /CMap findresource dup length dict copy dup /DecodeMap get dup length array copy " +
                           std::string(forge) +
                           " 1 index exch /DecodeMap exch put /Forged exch /CMap defineresource pop";
        // "pop [ ]" replaces the whole map.
        if (std::string(forge) == "pop [ ]")
            text = "/Base /CMap findresource dup length dict copy dup /DecodeMap [ ] put /Forged exch /CMap "
                   "defineresource pop";
        ASSERT_EQ(run(text.c_str()).error, "") << forge;
        PSObject map;
        run("/Forged /CMap findresource /DecodeMap get");
        opStackPop(&map);
        EXPECT_FALSE(codeMapCheck(map)) << forge;
        EXPECT_EQ(fails("/Forged usecmap"), "invalidfont") << forge;
        EXPECT_EQ(cmapCompileDepth(), 0);
        run("cleardictstack");
    }
}

} // namespace
} // namespace cmapTest
