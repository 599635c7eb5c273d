// Type 1 fonts in the booted interpreter: Times-Roman loaded from its font
// file as a job would, its glyphs made through glyph production as bitmaps
// and as outlines and compared with what the charstring interpreter and
// the rasteriser make on their own; the font values the instance digests;
// hostile values, forged font-file records and OtherSubrs that misbehave
// ending in invalidfont with the interpreter ready for the next job.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/memory/arena.h"
#include "interp/fonts/fontData.h"
#include "interp/fonts/fontDefine.h"
#include "interp/fonts/fontInst.h"
#include "interp/fonts/fontTables.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/fontTypes.h"
#include "interp/fonts/glyphRender.h"
#include "interp/fonts/type1Font.h"
#include "type1Own.h"

namespace type1FontTest {
namespace {

// Path of the installed Times face. The test that reads it skips itself when the file is absent;
// the other tests define small fonts in PostScript text and need no font on the machine.
const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";

// Fixture for tests that need the booted interpreter. A test usually runs font text through top(),
// turns the resulting dictionary into a descriptor with describe(), reads the instance through
// fontOf() and ends with the handler's fontDataDestroy. HostileFontValuesAreInvalidFont lets
// describeError() do all of this.
class Type1Fonts : public BootedTest {
protected:
    // The base SetUp boots the interpreter and so runs before the mark cache and the font type
    // table are touched. The cache is emptied for each test, so no bitmap of an earlier test's
    // font F can answer for a new one. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        BootedTest::SetUp();
        markCacheReset();
        markCacheResize(1 << 20, 200);
        handler = fontTypeFind(1);
        ASSERT_NE(handler, nullptr);
    }

    // Runs the text and pops only the topmost object; anything below it stays on the operand
    // stack. An error is recorded as a test failure without stopping the test, and a zeroed object
    // comes back when the stack is empty.
    PSObject top(const char* text)
    {
        GraphicsRun r = run(text);
        EXPECT_EQ(r.error, "") << text;
        PSObject o{};
        if (stackDepth(operandStack) > 0)
            opStackPop(&o);
        return o;
    }

    // A descriptor of the font made as the font machinery makes one.
    void describe(const PSObject& font, FontDesc* desc)
    {
        *desc = FontDesc{};
        // The descriptor is cleared first and then given its handler and font before the handler
        // fills in fontData. An unacceptable font raises out of this call, so tests that expect
        // that wrap it in raisedName.
        desc->handler = handler;
        desc->font = font;
        handler->fontDataCreate(handler, font, 0, 0, desc);
    }

    // Gives the error name from whichever stage refuses the font: definefont itself, or the
    // building of the instance afterwards. An empty string means that both accepted it. Instance
    // data that exists by then is destroyed in either case.
    std::string describeError(const char* fontText)
    {
        GraphicsRun r = run(fontText);
        if (!r.error.empty())
            return r.error;
        PSObject font{};
        opStackPop(&font);
        FontDesc desc{};
        std::string e = PSHarness::raisedName([&] { describe(font, &desc); });
        if (desc.fontData)
            handler->fontDataDestroy(handler, &desc);
        return e;
    }

    // The cast holds only for descriptors filled by the Type 1 handler, whose fontData is a
    // Type1FontInstance.
    static Type1FontInstance* fontOf(const FontDesc& d) { return static_cast<Type1FontInstance*>(d.fontData); }

    FontTypeHandler* handler = nullptr;
};

// The path callbacks append to this one vector, so it has to be emptied before each render. The
// strings must match, letter for letter, those the test's own charstring run records: a move to
// (3, 4) is "m3,4" and a close is "h".
std::vector<std::string> outlineCalls;
std::string text(const ScalerPoint* p) { return std::to_string(p->x) + "," + std::to_string(p->y); }
void oMove(const ScalerPoint* p, void*, void*) { outlineCalls.push_back("m" + text(p)); }
void oLine(const ScalerPoint* p, void*, void*) { outlineCalls.push_back("l" + text(p)); }
// The first point goes unrecorded. A curve is written as its two control points and its end point,
// for example "c1,2 3,4 5,6".
void oCurve(const ScalerPoint*, const ScalerPoint* a, const ScalerPoint* b, const ScalerPoint* c, void*)
{
    outlineCalls.push_back("c" + text(a) + " " + text(b) + " " + text(c));
}
void oClose(void*) { outlineCalls.push_back("h"); }
const ScalerPathProcs kOutline{nullptr, oMove, oLine, oCurve, oClose, nullptr};

TEST_F(Type1Fonts, TimesGlyphsThroughProductionAreTheEnginesOwn)
{
    if (!std::filesystem::exists(kTimes))
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    OwnFont file(kTimes);
    ASSERT_TRUE(file.ok());
    // acute is defined although it isn't among the glyphs drawn below: a font that builds Aacute
    // with seac needs both A and acute in CharStrings.
    std::string definition =
        file.definition("NimbusRoman-Regular", {"A", "g", "Aacute", "acute", "ampersand"});
    ASSERT_EQ(run(definition.c_str()).error, "");
    PSObject font = top("FontDirectory /NimbusRoman-Regular get");
    ASSERT_EQ(objectType(font), kTypeDictionary);
    PSObject priv = top("FontDirectory /NimbusRoman-Regular get /Private get");
    PSObject charStrings = top("FontDirectory /NimbusRoman-Regular get /CharStrings get");
    FontDesc desc;
    describe(font, &desc);
    ASSERT_NE(desc.fontData, nullptr);
    EXPECT_EQ(fontOf(desc)->subrCount, file.subrCount());
    EXPECT_GT(fontOf(desc)->engine.blueCount, 0);

    for (float size : {40.0f, 11.0f}) {
        // Maps the 1000-unit character space to pixels, with y negated so that rows run downwards.
        // At size 40 the scale is 0.04, which makes the 722 units of A about 28.9 pixels wide.
        Matrix m{size / 1000, 0, 0, -size / 1000, 0, 0};
        FontInst* inst = fontInstCreate(&desc, m, 0, 0, nullptr);
        for (const char* glyph : {"A", "g", "Aacute", "ampersand"}) {
            SCOPED_TRACE(std::string(glyph) + " at " + std::to_string(int(size)));
            PSObject cs;
            ASSERT_TRUE(dictGetNoCheck(charStrings, literal(glyph), &cs));
            auto* bytes = static_cast<const std::uint8_t*>(arenaPtr(cs.value));

            // The bitmap road into the mark cache.
            fontInstRetain(inst);
            GlyphState out{};
            // Takes over the use added by the retain just before; the later tests check that uses
            // is back at 0 after this call. Each start therefore needs a retain of its own.
            type1GlyphStateStart(handler, inst, priv, bytes, objectLength(cs), &out);
            ASSERT_EQ(out.road, kGlyphRoadBitmap);
            ASSERT_NE(out.pendingMark, nullptr);
            // The comparison run uses the same engine instance as the glyph just produced, so both
            // work with one scale and one set of hints, and a difference can only come from the
            // production path around the engine.
            OwnGlyph expected = file.run(inst->engineInstance, glyph);
            ASSERT_FALSE(expected.bits.empty());
            ASSERT_FALSE(expected.calls.empty());
            EXPECT_EQ(out.bitmap.rows, expected.rows);
            EXPECT_EQ(out.bitmap.width, expected.width);
            EXPECT_EQ(out.bitmap.originX, expected.originX);
            EXPECT_EQ(out.bitmap.originY, expected.originY);
            // A plain mark-cache bitmap: the all-ones format word, then the rows.
            auto* mark = static_cast<const std::uint8_t*>(arenaPtr(out.pendingMark->data));
            EXPECT_EQ(std::vector<std::uint8_t>(mark, mark + 4), std::vector<std::uint8_t>(4, 0xFF));
            EXPECT_EQ(std::vector<std::uint8_t>(mark + 4, mark + 4 + expected.bits.size()), expected.bits);
            // The advance stays in character space as 16.16, so the same whole numbers hold at 40
            // and at 11. Testing the first letter covers both A and Aacute, which share the width
            // 722; 500 is g and 778 is ampersand.
            EXPECT_EQ(out.metrics.widthX >> 16, glyph[0] == 'A' ? 722 : glyph[0] == 'g' ? 500 : 778);
            markCacheRelease(out.pendingMark, nullptr);

            // The outline as the glue hands the request to the engine.
            Type1GlyphState g{};
            g.head.handler = handler;
            g.head.inst = inst;
            g.head.request = &g.request;
            g.charstring = bytes;
            g.charstringLength = objectLength(cs);
            // Backing store for the three scratch buffers of the request. It is declared in the
            // loop body because g.scratch points into it, and it has to outlive the render and
            // glyphDataRelease.
            std::uint8_t scratch[3][kType1ScratchDefault];
            for (int i = 0; i < 3; ++i)
                g.scratch[i] = ScratchBuffer{scratch[i], kType1ScratchDefault, scratch[i]};
            g.accentCodes[0] = g.accentCodes[1] = -1;
            handler->glyphDataFetch(handler, &g.head);
            // type1GlyphStateStart handles the work buffers itself, but here the engine is called
            // directly, so the test takes them before it builds the record and gives them back
            // after the glyph data is released.
            workBuffersTake();
            ScalerMetrics metrics{};
            Fixed box[4];
            ScalerGlyphRecord record{workBufferTable(), &metrics, box};
            outlineCalls.clear();
            ScalerInterface* e = handler->scalerInterface;
            // Acceptance and completion are separate results: renderOutline says that the request
            // was taken, and wait says how it ended. The glyph data is released only after wait,
            // since the request refers to it until then.
            ASSERT_EQ(e->renderOutline(inst->engineInstance, handler->clientProcs, &g.request, &record, &kOutline, 1,
                                       &g.head),
                      kScalerAccepted);
            EXPECT_EQ(e->wait(inst->engineInstance), kScalerOk);
            handler->glyphDataRelease(handler, &g.head);
            workBuffersGive();
            EXPECT_EQ(outlineCalls, expected.calls);
        }
        fontInstFree(inst, nullptr);
    }
    handler->fontDataDestroy(handler, &desc);
    EXPECT_EQ(desc.fontData, nullptr);
}

// The dictionary is left open on purpose: users add the remaining entries and then close it with
// ">> definefont". Each font built on it is named F, so a new definition replaces the previous one
// in FontDirectory.
constexpr const char* kFontHead = "/F << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                                  "/Encoding StandardEncoding /PaintType 0 ";

std::string fontWith(const std::string& privateEntries, const std::string& extra = "",
                     const std::string& glyph = "<8BF8880D0E>")
{
    // Unless a test gives its own lenIV, -1 is put in so that charstrings are read as plain bytes.
    // The default glyph then reads 8B = 0, F8 88 = 256 + 136 + 108 = 500, 0D hsbw, 0E endchar: an
    // empty glyph 500 units wide.
    std::string lenIV = privateEntries.find("/lenIV") == std::string::npos ? "/lenIV -1 " : "";
    return std::string(kFontHead) + extra + " /Private << " + lenIV + privateEntries +
           " >> /CharStrings << /.notdef " + glyph + " >> >> definefont";
}

TEST_F(Type1Fonts, HostileFontValuesAreInvalidFont)
{
    struct Case {
        std::string font;
        const char* error;
    };
    // Several rows sit on either side of a limit: 14 BlueValues pass and 16 fail, and 3 fail as an
    // odd count. StemSnapH is refused when it falls, as 60 then 40 does, and with 13 entries.
    // BlueScale with a string reports typecheck, so a wrong type there must not be folded into
    // invalidfont.
    const Case cases[] = {
        {fontWith(""), ""},
        {fontWith("/BlueValues [0 1 2 3 4 5 6 7 8 9 10 11 12 13]"), ""},
        {fontWith("/BlueValues [0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15]"), "invalidfont"},
        {fontWith("/BlueValues [0 1 2]"), "invalidfont"},
        {fontWith("/OtherBlues [0 1 2 3 4 5 6 7 8 9 10 11]"), "invalidfont"},
        {fontWith("/StdHW []"), "invalidfont"},
        {fontWith("/StdHW [1 2 3]"), "invalidfont"},
        {fontWith("/StemSnapH [60 40]"), "invalidfont"},
        {fontWith("/StemSnapH [1 2 3 4 5 6 7 8 9 10 11 12 13]"), "invalidfont"},
        {fontWith("/StemSnapV 5"), "invalidfont"},
        {fontWith("/Subrs [ (abc) 5 ]"), "invalidfont"},
        {fontWith("/UniqueID 1.5"), "invalidfont"},
        {fontWith("/ForceBold 1"), "invalidfont"},
        {fontWith("/RndStemUp true /LanguageGroup 0"), "invalidfont"},
        {fontWith("/OtherSubrs 3"), "invalidfont"},
        {fontWith("/BlueScale (x)"), "typecheck"},
        {fontWith("", "/WeightVector [1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17]"), "invalidfont"},
        {"/F << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding "
         "/PaintType 1 /Private << >> /CharStrings << /.notdef <8BF8880D0E> >> >> definefont",
         "invalidfont"},
        {"/F << /FontType 1 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1] /Encoding StandardEncoding "
         "/PaintType 0 /Private << >> /CharStrings << /.notdef <8BF8880D0E> >> >> definefont",
         "invalidfont"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeError(c.font.c_str()), c.error) << c.font;
    // The interpreter still runs jobs.
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

TEST_F(Type1Fonts, DominantStemsSnapToTheTable)
{
    struct Case {
        const char* entries;
        int dominant, count;
    };
    // With StdHW 50, both 40 and 60 lie 10 away, yet the table 30 40 60 gives 60 and the table 40
    // 60 gives 40. A rewrite that settles ties by one fixed direction would break one of these
    // rows. Without StemSnapH the dominant width becomes the only entry, hence a count of 1;
    // without either, both values are 0.
    const Case cases[] = {
        {"/StdHW [50] /StemSnapH [30 40 60]", 60, 3},
        {"/StdHW [50] /StemSnapH [40 60]", 40, 2},
        {"/StdHW [50] /StemSnapH [40 45]", 45, 2},
        {"/StdHW [50]", 50, 1},
        {"", 0, 0},
        {"/StdHW [50] /StemSnapH [50 70]", 50, 2},
    };
    for (const Case& c : cases) {
        PSObject font = top(fontWith(c.entries).c_str());
        FontDesc desc;
        describe(font, &desc);
        // The engine keeps stem widths as 16.16 fixed point, so an expected 60 is compared as 60
        // << 16.
        EXPECT_EQ(fontOf(desc)->engine.stdHW, c.dominant << 16) << c.entries;
        EXPECT_EQ(fontOf(desc)->engine.stemSnapHCount, c.count) << c.entries;
        handler->fontDataDestroy(handler, &desc);
    }
    // A FontMatrix outside -1..1 gives the character space of 1000 units.
    PSObject font = top((std::string("/F << /FontType 1 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /PaintType 0 "
                                     "/Encoding StandardEncoding /Private << >> /CharStrings << /.notdef <8BF8880D0E> "
                                     ">> >> definefont"))
                            .c_str());
    FontDesc desc;
    describe(font, &desc);
    EXPECT_EQ(fontOf(desc)->engine.matrix[0], pflttofrac(0.001f));
    EXPECT_EQ(fontOf(desc)->engine.matrix[1], 0);
    // This font is written out in full instead of through fontWith(), so no lenIV is put in and
    // the default of 4 shows.
    EXPECT_EQ(fontOf(desc)->lenIV, 4);
    handler->fontDataDestroy(handler, &desc);
}

TEST_F(Type1Fonts, OnlyRecordsTheScannerMadeAreAccepted)
{
    // A record of two glyph programs in a font file.
    FontFileEntry entries[2] = {{100, 20u << 16 | 4330}, {120, 30u << 16 | 4330}};
    PSObject record;
    fontFileRecordMake(1, 2, 0, entries, 2, "fonts/Times.t1", &record);
    EXPECT_TRUE(fontFileRecordValid(record));
    EXPECT_EQ(fontFileRecordName(record), "fonts/Times.t1");
    // For glyph programs the second word of an entry packs the length above the cipher key: 30 <<
    // 16 | 4330 comes back as length 30 and key 4330. The record has entries 0 and 1, so asking
    // for entry 2 raises invalidfont.
    FontFileSegment s = fontFileSegmentLocate(record, 1, 0);
    EXPECT_EQ(s.length, 30u);
    EXPECT_EQ(s.key, 4330);
    EXPECT_EQ(PSHarness::raisedName([&] { fontFileSegmentLocate(record, 2, 0); }), "invalidfont");

    // The same bytes in a string a job made, or the record changed, are
    // no record.
    PSObject forged;
    vmAllocString(objectLength(record), &forged);
    std::memcpy(arenaPtr(forged.value), arenaPtr(record.value), objectLength(record));
    EXPECT_TRUE(fontFileRecordValid(forged)); // an unchanged copy reads what the scanner wrote
    auto* bytes = static_cast<std::uint8_t*>(arenaPtr(forged.value));
    bytes[7] = 200; // 200 entries: far past the string
    EXPECT_FALSE(fontFileRecordValid(forged));
    // The good bytes are restored before the second change, so that the serial alone makes the
    // record invalid and not the entry count left from the step before.
    std::memcpy(arenaPtr(forged.value), arenaPtr(record.value), objectLength(record));
    bytes[0] ^= 0x40; // a serial the scanner never gave
    EXPECT_FALSE(fontFileRecordValid(forged));
    EXPECT_FALSE(fontFileRecordValid(makeInteger(3)));

    // Names stay inside the font folders.
    for (const char* bad : {"/etc/passwd", "../x", "fonts/../../x", "%os%x", "c:x", ""})
        EXPECT_EQ(PSHarness::raisedName([&] { fontFileRecordMake(1, 0, 0, entries, 1, bad, &record); }), "invalidfont")
            << bad;

    // Byte ranges: pieces at offsets 0 and 100, 150 bytes in all.
    FontFileEntry pieces[3] = {{0, 0}, {500, 100}, {0xFFFFFFFFu, 150}};
    fontFileRecordMake(42, 0, 0, pieces, 3, "fonts/t.ttf", &record);
    // The second word of each piece is its start within the font, and the last entry only marks
    // the end at 150. Position 140 falls in piece 1, which starts at 100, so the offset is 40 and
    // 150 - 140 = 10 bytes are left. Asking for 11 fails.
    s = fontFileSegmentLocate(record, 140, 10);
    EXPECT_EQ(s.entry, 1u);
    EXPECT_EQ(s.offset, 40u);
    EXPECT_EQ(s.available, 10u);
    EXPECT_EQ(PSHarness::raisedName([&] { fontFileSegmentLocate(record, 140, 11); }), "invalidfont");
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, which would look like a position inside
    // the font. The range check has to refuse the request without relying on that sum.
    EXPECT_EQ(PSHarness::raisedName([&] { fontFileSegmentLocate(record, 0xFFFFFFF0u, 0x20); }), "invalidfont");

    // definefont: a glyph in a font file needs a record the scanner made.
    std::string head = std::string(kFontHead) + "/Private << >> /CharStrings << /.notdef 0 >> ";
    // The glyph is the integer 0 instead of a string, so its bytes would have to come from a
    // record. A string of plausible length isn't enough, and leaving the record out altogether is
    // refused as well.
    EXPECT_EQ(run((head + "/FontFileRecord (forged record text, long enough) >> definefont").c_str()).error,
              "invalidfont");
    EXPECT_EQ(run((head + ">> definefont").c_str()).error, "invalidfont");
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

TEST_F(Type1Fonts, OtherSubrsLeavingMoreThanTheyTookAreInvalidFont)
{
    // hsbw 0 500; 7 1 30 callothersubr; pop; (result) 0 rmoveto; 247
    // hlineto; endchar.
    const char* glyph = "<8BF8880D 928CA90C10 0C11 8B15 F78B06 0E>";
    struct Case {
        const char* otherSubr;
        const char* error;
    };
    // The glyph calls entry 30 with the single argument 7. 30 empty procedures fill entries 0 to
    // 29, so the procedure after them is the one that runs: "2 mul" turns 7 into 14, and an empty
    // one leaves 7. Leaving three numbers where one was taken is refused. With 30 entries the
    // number equals the length and gives rangecheck; with 29 it lies beyond and is passed over.
    const Case cases[] = {
        {"30 { {} } repeat { 2 mul }", ""},
        {"30 { {} } repeat { pop 1 2 3 }", "invalidfont"},
        {"30 { {} } repeat { pop 1 0 div }", "*"}, // the run's own error, already reported
        {"30 { {} } repeat { }", ""},
        {"30 { {} } repeat", "rangecheck"},         // the number equal to the length
        {"29 { {} } repeat", ""},                   // above it: nothing is run
    };
    for (const Case& c : cases) {
        std::string font = fontWith(std::string("/OtherSubrs [ ") + c.otherSubr + " ]", "", glyph);
        PSObject f = top(font.c_str());
        FontDesc desc;
        describe(f, &desc);
        Matrix m{0.05f, 0, 0, -0.05f, 0, 0};
        FontInst* inst = fontInstCreate(&desc, m, 0, 0, nullptr);
        // The start call below consumes this use whether the glyph succeeds or raises, which is
        // why uses must read 0 afterwards. Without the retain the count would not balance.
        fontInstRetain(inst);
        PSObject priv = top("FontDirectory /F get /Private get");
        PSObject cs = top("FontDirectory /F get /CharStrings get /.notdef get");
        // Measured after the last lookup, so that the comparison further down sees only what the
        // glyph run itself left behind.
        std::int32_t depth = stackDepth(operandStack);
        GlyphState out{};
        std::string error = PSHarness::raisedName([&] {
            type1GlyphStateStart(handler, inst, priv, static_cast<const std::uint8_t*>(arenaPtr(cs.value)),
                                 objectLength(cs), &out);
        });
        // For "*" any error will do, because the procedure's own failure is reported rather than
        // one chosen by the font code.
        if (std::string(c.error) == "*") {
            EXPECT_NE(error, "") << c.otherSubr;
        } else {
            EXPECT_EQ(error, c.error) << c.otherSubr;
        }
        // Nothing is left of the run on the operand stack.
        EXPECT_EQ(stackDepth(operandStack), depth) << c.otherSubr;
        EXPECT_FALSE(workBuffersBusy());
        EXPECT_EQ(inst->uses, 0u);
        if (out.pendingMark)
            markCacheRelease(out.pendingMark, nullptr);
        fontInstFree(inst, nullptr);
        handler->fontDataDestroy(handler, &desc);
        // Resets the error state between cases, so that the failure just provoked can't show up in
        // the next case, whose top() expects a run without error.
        interpSetError(0);
        errorName();
    }
    EXPECT_EQ(run("1 2 add"), ok("3"));
}

// The published cipher with lenIV 4 over the plain charstring.
std::vector<std::uint8_t> encrypted(const std::vector<std::uint8_t>& plain)
{
    std::vector<std::uint8_t> out;
    std::uint16_t r = 4330;
    // lenIV 4 means four leading bytes that decryption drops again; zeros serve as well as any
    // others.
    std::vector<std::uint8_t> bytes(4, 0);
    bytes.insert(bytes.end(), plain.begin(), plain.end());
    for (std::uint8_t p : bytes) {
        // The next key is made from the cipher byte, not the plain one, so a decryptor can follow
        // it from its input alone. The first zero byte becomes 4330 >> 8 = 0x10, the key then
        // becomes 48945, and the second zero byte becomes 0xBF.
        std::uint8_t c = std::uint8_t(p ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        out.push_back(c);
    }
    return out;
}

TEST_F(Type1Fonts, CharstringsDecryptIntoScratchBuffersOfTheirSize)
{
    PSObject f = top(fontWith("/lenIV 4").c_str());
    PSObject priv = top("FontDirectory /F get /Private get");
    FontDesc desc;
    describe(f, &desc);
    Matrix m{0.02f, 0, 0, -0.02f, 0, 0};
    FontInst* inst = fontInstCreate(&desc, m, 0, 0, nullptr);
    // hsbw 0 500, then n bytes of "0 0 rmoveto" and a line, endchar.
    auto glyph = [](std::size_t moves) {
        // The moves are all by 0 0, so they change the length of the charstring but not its width.
        // The result is 4 + 3 * moves + 8 bytes: 18 for 2 moves and 65712 for 21900, which is past
        // the 65535 limit. Encryption adds four more.
        std::vector<std::uint8_t> g = {139, 248, 136, 13};
        for (std::size_t i = 0; i < moves; ++i)
            g.insert(g.end(), {139, 139, 21});
        g.insert(g.end(), {247, 139, 6, 139, 247, 139, 7, 14});
        return g;
    };
    struct Case {
        std::vector<std::uint8_t> cipher;
        const char* error;
    };
    const Case cases[] = {
        {encrypted(glyph(2)), ""},
        {encrypted(glyph(170)), ""},          // 521 bytes: a heap scratch block
        {encrypted(glyph(21900)), "limitcheck"}, // past 65535 bytes
        {{1, 2, 3, 4}, "invalidfont"},        // lenIV equal to the length
        {{1, 2}, "invalidfont"},
    };
    for (const Case& c : cases) {
        // One instance serves all the cases, so each glyph needs its own use. The checks that uses
        // is 0 and the work buffers are free also show that a failed case leaves nothing held for
        // the next.
        fontInstRetain(inst);
        GlyphState out{};
        std::string error = PSHarness::raisedName(
            [&] { type1GlyphStateStart(handler, inst, priv, c.cipher.data(), std::uint32_t(c.cipher.size()), &out); });
        EXPECT_EQ(error, c.error) << c.cipher.size();
        EXPECT_EQ(inst->uses, 0u);
        EXPECT_FALSE(workBuffersBusy());
        if (out.pendingMark)
            markCacheRelease(out.pendingMark, nullptr);
        // The width is set only by a glyph that ran; after an error the metrics say nothing and
        // aren't checked.
        if (error.empty()) {
            EXPECT_EQ(out.metrics.widthX, 500 << 16) << c.cipher.size();
        }
    }
    fontInstFree(inst, nullptr);
    handler->fontDataDestroy(handler, &desc);
}

TEST_F(Type1Fonts, PackedCharstringsStayInsideTheirStrings)
{
    // Offsets count from 1, with 0 for a missing glyph. Type 5 has two-byte entries 1, 4, 0, 9: a
    // runs from 1 up to 4, which is "abc", and d starts at 9, which is "ij". Type 6 has three-byte
    // entries 1, 11, 255: 11 is one past the ten bytes of CharData, so b starts at the K of
    // CharData2, and 255 lies beyond all 15 bytes.
    PSObject five = top("<< /CharStrings << /a 0 /b 1 /c 2 /d 3 /e 4 /f 1.5 /g {pop} /h -1 >> "
                        "/CharOffsets <0001 0004 0000 0009> /CharData (abcdefghij) >>");
    PSObject six = top("<< /CharStrings << /a 0 /b 1 /c 2 >> /CharOffsets <000001 00000B 0000FF> "
                       "/CharData (abcdefghij) /CharData2 (KLMNO) >>");
    struct Case {
        const PSObject* font;
        int type;
        const char* name;
        const char* result; // the bytes, "missing", "procedure" or an error
    };
    const Case cases[] = {
        {&five, 5, "a", "abc"},           // up to the next entry
        {&five, 5, "b", "defghij"},       // the next entry is missing: the rest
        {&five, 5, "c", "missing"},       // entry 0
        {&five, 5, "d", "ij"},            // the last entry: the rest
        {&five, 5, "e", "invalidfont"},   // past the table
        {&five, 5, "f", "invalidfont"},
        {&five, 5, "h", "invalidfont"},
        {&five, 5, "g", "procedure"},
        {&five, 5, "z", "missing"},       // not in CharStrings
        {&six, 6, "a", "abcdefghij"},
        {&six, 6, "b", "KLMNO"},          // continues in the second string
        {&six, 6, "c", "invalidfont"},    // beyond both strings
    };
    for (const Case& c : cases) {
        std::string got;
        std::string error = PSHarness::raisedName([&] {
            PackedCharString packed;
            switch (packedType1CharString(*c.font, literal(c.name), c.type, &packed)) {
            case PackedFind::Missing: got = "missing"; break;
            case PackedFind::Procedure: got = "procedure"; break;
            case PackedFind::Found: got.assign(reinterpret_cast<const char*>(packed.data), packed.length); break;
            }
        });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.type << " " << c.name;
    }
    EXPECT_FALSE(packedOffsetsIncreasing(five, 5)); // 4 then 0
    // 1, 11, 255 rise throughout. The check looks only at the order, so it holds even though 255
    // points past the data.
    EXPECT_TRUE(packedOffsetsIncreasing(six, 6));
}

TEST_F(Type1Fonts, SubroutineMapsAreCheckedBeforeTheyAreRead)
{
    // Map of SubrCount + 1 one-byte offsets at 0: [4 6 6 9] over "ABCDE":
    // two bytes, an empty subroutine and three bytes.
    struct Case {
        const char* entries;
        const char* glyphData;
        const char* result; // the subroutines' bytes separated by "|", or an error
    };
    // Offsets count from the start of GlyphData, map included, so the first subroutine starts at
    // 4, just after a four-byte map. In the second row the same bytes are split over several
    // strings, with the map itself cut across three of them. The row with 2147483647 asks for
    // 65536 * 4 map bytes from there, a sum that overflows a signed 32-bit integer.
    const Case cases[] = {
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 3", "<0406060941424344 45>", "AB||CDE"},
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 3", "[<0406> <06> <0941> (BCDE)]", "AB||CDE"},
        {"/SubrMapOffset 1 /SDBytes 2 /SubrCount 1", "<00 0005 0006 41>", "A"},
        {"/SubrMapOffset 0 /SDBytes 5 /SubrCount 3", "<0406060941424344 45>", "invalidfont"},
        {"/SubrMapOffset 7 /SDBytes 1 /SubrCount 3", "<0406060941424344 45>", "invalidfont"},
        {"/SubrMapOffset 2147483647 /SDBytes 4 /SubrCount 65535", "<04060609 41424344 45>", "invalidfont"},
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 3", "<0403060941424344 45>", "invalidfont"},  // falls back
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 3", "<0406062041424344 45>", "invalidfont"},  // past the data
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount -1", "<04>", "invalidfont"},
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 70000", "<04>", "invalidfont"},
        {"/SubrMapOffset 0 /SubrCount 3", "<0406060941424344 45>", "invalidfont"},
        {"/SubrMapOffset 0 /SDBytes 1 /SubrCount 3", "[<0406> 5 (ABCDE)]", "invalidfont"},
    };
    for (const Case& c : cases) {
        std::string text = fontWith(c.entries, std::string("/GlyphData ") + c.glyphData);
        GraphicsRun r = run(text.c_str());
        ASSERT_EQ(r.error, "") << text;
        PSObject font{};
        opStackPop(&font);
        FontDesc desc;
        std::string got;
        std::string error = PSHarness::raisedName([&] { describe(font, &desc); });
        if (error.empty()) {
            const Type1FontInstance* f = fontOf(desc);
            // subrOffsets holds one entry more than subrCount, so i + 1 is valid for the last
            // subroutine too, and equal neighbours give an empty one.
            for (std::uint32_t i = 0; i < f->subrCount; ++i) {
                if (i)
                    got += "|";
                got.append(reinterpret_cast<const char*>(f->subrData) + f->subrOffsets[i],
                           f->subrOffsets[i + 1] - f->subrOffsets[i]);
            }
            handler->fontDataDestroy(handler, &desc);
        }
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.entries << " " << c.glyphData;
    }
}

TEST_F(Type1Fonts, CidMapsAndGlyphDirectoriesStayInsideTheirData)
{
    // Entries of FDBytes 1 and GDBytes 2: CID 0 in FD 0 is "abc", CID 1 in
    // FD 1 is empty, CID 2 in FD 0 is "def".
    const std::string map = "<00000C 01000F 00000F 000012 616263646566>";
    struct Case {
        std::string font;
        std::uint32_t cid;
        const char* result; // "fd:bytes", "missing" or an error
    };
    // Each map entry is 3 bytes, an FD byte and a two-byte offset, and a glyph ends where the next
    // entry begins: CID 0 runs from 0x0C to 0x0F. With CIDCount 3, CID 3 is merely missing. With
    // CIDCount 4 its end is read from the bytes 61 62 63, giving offset 0x6263, far past the 18
    // bytes of data. In a GlyphDirectory the FD number leads each string, so <014142> is FD 1 with
    // "AB".
    const Case cases[] = {
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData " + map, 0, "0:abc"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData " + map, 1, "missing"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData " + map, 2, "0:def"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData " + map, 3, "missing"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 4 /CIDMapOffset 0 /GlyphData " + map, 3, "invalidfont"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 2147483647 /GlyphData " + map, 2, "invalidfont"},
        {"/FDBytes 5 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData " + map, 0, "invalidfont"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 3 /CIDMapOffset 0 /GlyphData <00000C 0100FF 616263>", 0,
         "invalidfont"}, // the glyph runs past the data
        {"/FDBytes 1 /GDBytes 2 /CIDCount 5 /GlyphDirectory [<014142> () 5] /CIDMapOffset 0", 0, "1:AB"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 5 /GlyphDirectory [<014142> () 5] /CIDMapOffset 0", 1, "missing"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 5 /GlyphDirectory [<014142> () 5] /CIDMapOffset 0", 2, "missing"},
        {"/FDBytes 1 /GDBytes 2 /CIDCount 5 /GlyphDirectory [<014142> () 5] /CIDMapOffset 0", 3, "invalidfont"},
        {"/FDBytes 4 /GDBytes 2 /CIDCount 5 /GlyphDirectory << 0 <0102> >> /CIDMapOffset 0", 0, "invalidfont"},
        {"/FDBytes 2 /GDBytes 2 /CIDCount 5 /GlyphDirectory << 0 <000341> >> /CIDMapOffset 0", 0, "3:A"},
    };
    for (const Case& c : cases) {
        PSObject font = top(("<< " + c.font + " >>").c_str());
        std::string got;
        std::string error = PSHarness::raisedName([&] {
            std::uint32_t fd = 0;
            FontDataRef* ref = nullptr;
            if (!cidType0CharString(font, c.cid, &fd, &ref)) {
                got = "missing";
            } else {
                got = std::to_string(fd) + ":" + std::string(reinterpret_cast<const char*>(ref->data), ref->length);
            }
            fontDataRelease(ref);
        });
        EXPECT_EQ(error.empty() ? got : error, c.result) << c.font << " CID " << c.cid;
    }
}

TEST_F(Type1Fonts, NewWeightsReachTheInstanceOfTheFont)
{
    PSObject font = top(fontWith("/UniqueID 77", "/WeightVector [0.5 0.5]").c_str());
    PSObject priv = top("FontDirectory /F get /Private get");
    // The descriptor comes from the lookup that glyph production shares, not from describe(),
    // because setWeightVectorOp has to find this same instance through the font. f stays pointed
    // at it through all the cases below.
    FontDesc* desc = fontDescLookup(makeFontEntryForFont(font), 77, 0, priv, true);
    ASSERT_NE(desc, nullptr);
    auto* f = static_cast<Type1FontInstance*>(desc->fontData);
    EXPECT_EQ(f->weightCount, 2);
    struct Case {
        const char* weights;
        const char* error;
        int count;
    };
    const Case cases[] = {
        {"[0.25 0.75 0]", "", 3},
        {"[1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17]", "invalidfont", 3},
        {"[(x)]", "typecheck", 3},
        {"5", "invalidfont", 3},
    };
    for (const Case& c : cases) {
        PSObject weights = top(c.weights);
        // A refused call may leave its operands behind, so the stack is cleared before font and
        // weights are pushed in the order the operator expects.
        stackClear(operandStack);
        opStackPush(font);
        opStackPush(weights);
        EXPECT_EQ(PSHarness::raisedName([] { setWeightVectorOp(); }), c.error) << c.weights;
        EXPECT_EQ(f->weightCount, c.count) << c.weights;
    }
    // 0.75 in 16.16 is 0xC000. The value and the single counted change both come from the first
    // case: the three refused vectors alter neither the weights nor the count of changes.
    EXPECT_EQ(f->weights[1], 0xC000);
    EXPECT_EQ(f->weightChanges, 1u);
    // Only a font as definefont leaves it.
    PSObject plain = top("<< >>"), one = top("[1]");
    stackClear(operandStack);
    opStackPush(plain);
    opStackPush(one);
    EXPECT_EQ(PSHarness::raisedName([] { setWeightVectorOp(); }), "invalidfont");
    stackClear(operandStack);
}

TEST(Type1Decrypt, TheCharstringCipher)
{
    // Encrypt four zero bytes and "hello" with the published cipher.
    std::vector<std::uint8_t> plain = {0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, cipher;
    std::uint16_t r = 4330;
    for (std::uint8_t p : plain) {
        std::uint8_t c = std::uint8_t(p ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
        cipher.push_back(c);
    }
    std::uint8_t out[16];
    // The return value is the length without the lenIV bytes: 9 - 4 = 5. With -1 nothing is
    // decrypted or dropped, so all 9 cipher bytes come through as they are.
    EXPECT_EQ(charstringDecrypt(cipher.data(), std::uint32_t(cipher.size()), out, 4), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
    EXPECT_EQ(charstringDecrypt(cipher.data(), 9, out, -1), 9u);
    EXPECT_EQ(out[4], cipher[4]);
}

} // namespace
} // namespace type1FontTest
