// Font files run through the scanner: glyph programs left in the file and
// read back on demand, and every file the scanner does not understand run
// as a plain file.
#include <cstdio>
#include <cstring>

#include "interp/memory/pageManager.h"
#include "interp/fonts/fontFileScanner.h"

#include "fontFilesFixture.h"

namespace fontFileScannerTest {
namespace {

const char* kTimes = "/usr/share/fonts/type1/urw-base35/NimbusRoman-Regular.t1";
const char* kHelvetica = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.t1";

// A small Type 1 font file in clear text, its CharStrings of `count`
// entries holding the glyphs given as "/name n RD <n bytes> ND" lines.
std::string textFont(const std::string& glyphs, int count, int password = 5839)
{
    return "%!PS-AdobeFont-1.0: Test 001.000\n"
           "12 dict begin\n"
           "/FontName /Test def /FontType 1 def /PaintType 0 def\n"
           "/FontMatrix [0.001 0 0 0.001 0 0] readonly def /FontBBox {0 0 1000 1000} readonly def\n"
           "/Encoding StandardEncoding def\n"
           "/RD {string currentfile exch readstring pop} executeonly def\n"
           "/ND {noaccess def} executeonly def\n"
           "/Private 4 dict dup begin\n"
           "/password " +
           std::to_string(password) +
           " def\n"
           "/Subrs 1 array dup 0 3 RD sub put def\n"
           "end def\n"
           "/CharStrings " +
           std::to_string(count) + " dict dup begin\n" + glyphs +
           "end def\n"
           "currentdict end\n"
           "dup /FontName get exch definefont pop\n";
}

std::string glyph(const char* name, const std::string& bytes)
{
    return std::string("/") + name + " " + std::to_string(bytes.size()) + " RD " + bytes + " ND\n";
}

class FontFileScanner : public FontFilesTest {
protected:
    // Runs the file through the scanner; the font's CharStrings and record
    // (null when it has none).
    // Each file gets a name of its own: the kept-open files hold on to
    // what they read of a name.
    std::string fresh()
    {
        static int n = 0;
        return "fonts/test" + std::to_string(++n) + ".t1";
    }
    // (and its font a name of its own).
    void load(std::string text, PSObject* charStrings, PSObject* record)
    {
        std::string name = fresh();
        fontName_ = "Test" + std::to_string(fonts_++);
        text.replace(text.find("/FontName /Test"), 15, "/FontName /" + fontName_);
        put(name, text);
        ASSERT_EQ(run(("(" + name + ") @fontfilerun").c_str()), ok(""));
        *charStrings = top(("/" + fontName_ + " findfont /CharStrings get").c_str());
        PSObject font = top(("/" + fontName_ + " findfont").c_str());
        if (!dictGetNoCheck(font, literal("CharStoreRecord"), record))
            *record = NullObject;
    }
    std::string glyphBytes(const PSObject& charStrings, const PSObject& record, const char* name)
    {
        PSObject v;
        if (!dictGetNoCheck(charStrings, literal(name), &v))
            return "(missing)";
        if (objectType(v) == kTypeString)
            return bytesOf(v);
        EXPECT_EQ(objectType(v), kTypeInteger) << name;
        return bytesOf(fontDataGet(record, std::uint32_t(objectInt(v)), 0));
    }
    std::string fontName_;
    int fonts_ = 0;
};

TEST_F(FontFileScanner, StandardGlyphNamesShareTheStandardDictionaryAndFillEverySlot)
{
    // A dict operand of 229 with three glyphs once wrote the record's
    // entries far past its three slots: every record of standard names has
    // 229, the missing ones holding .notdef.
    for (int count : {3, 229}) {
        PSObject cs, record;
        load(textFont(glyph(".notdef", "nd") + glyph("A", "hello") + glyph("Z", "zed"), count), &cs, &record);
        ASSERT_EQ(objectType(record), kTypeString) << count;
        EXPECT_EQ(entriesOf(record), 229u);
        PSObject standard = top("systemdict /CharStandardNames get");
        EXPECT_TRUE(objectsEqual(cs, standard)) << count;
        EXPECT_EQ(glyphBytes(cs, record, "A"), "hello");
        EXPECT_EQ(glyphBytes(cs, record, "Z"), "zed");
        EXPECT_EQ(glyphBytes(cs, record, "B"), "nd");
        EXPECT_EQ(glyphBytes(cs, record, "zcaron"), "nd");
    }
}

TEST_F(FontFileScanner, OtherGlyphNamesGetTheirOwnDictionaryInFileOrder)
{
    PSObject cs, record;
    load(textFont(glyph("A", "hello") + glyph("uni0041", "other") + glyph(".notdef", "nd"), 3), &cs, &record);
    ASSERT_EQ(objectType(record), kTypeString);
    EXPECT_EQ(entriesOf(record), 3u);
    EXPECT_EQ(run(("/" + fontName_ + " findfont /CharStrings get dup /A get exch dup /uni0041 get exch /.notdef get")
                      .c_str()),
              ok("0 1 2"));
    EXPECT_EQ(glyphBytes(cs, record, "uni0041"), "other");
    // Binary bytes, spaces and a zero-length program are kept as they are.
    load(textFont(glyph(".notdef", "") + glyph("uni0042", std::string("\0 )\n\r", 5)), 2), &cs, &record);
    EXPECT_EQ(glyphBytes(cs, record, "uni0042"), std::string("\0 )\n\r", 5));
    EXPECT_EQ(glyphBytes(cs, record, ".notdef"), "");
}

TEST_F(FontFileScanner, FilesItDoesNotUnderstandRunAsPlainFiles)
{
    const std::string glyphs = glyph(".notdef", "nd") + glyph("A", "hello");
    std::string noHeader = textFont(glyphs, 2);
    noHeader.replace(0, std::strlen("%!PS-AdobeFont"), "%!PS-Adobe-3.0");
    // A password not the format's.
    const std::string files[] = {noHeader, textFont(glyphs, 2, 1234)};
    for (const std::string& file : files) {
        PSObject cs, record;
        load(file, &cs, &record);
        EXPECT_EQ(objectType(record), kTypeNull);
        EXPECT_EQ(run(("/" + fontName_ + " findfont /CharStrings get /A get").c_str()), ok("(hello)"));
        EXPECT_EQ(run("count countdictstack"), ok("0 3"));
    }
}

TEST_F(FontFileScanner, GlyphLengthsOutsideSixteenBitsStopTheScan)
{
    // The file then runs as it is, failing where run fails.
    for (const char* length : {"-1", "65536"}) {
        std::string name = fresh();
        put(name, textFont(glyph(".notdef", "nd") + "/A " + length + " RD x ND\n", 2));
        std::string plain = run(("(" + name + ") run").c_str()).error;
        EXPECT_NE(plain, "");
        run("clear cleardictstack");
        EXPECT_EQ(run(("(" + name + ") @fontfilerun").c_str()).error, plain) << length;
        run("clear cleardictstack");
        EXPECT_EQ(run("1 2 add"), ok("3"));
    }
}

TEST_F(FontFileScanner, AFontShownWhileItsFileStillRunsLeavesTheFileReadingOn)
{
    // The glyph programs are read from the file while run still reads it:
    // the two must not share a stream.
    std::string text = textFont(glyph(".notdef", "nd") + glyph("A", "hello"), 2);
    text.replace(text.find("/FontName /Test"), 15, "/FontName /Self");
    std::string again = fresh();
    put(again, text + "{ /Self findfont 10 scalefont setfont (A) stringwidth } stopped pop clear\n"
                      "userdict /after (the rest of the file) put\n");
    ASSERT_EQ(run(("(" + again + ") @fontfilerun").c_str()).error, "");
    EXPECT_EQ(run("userdict /after get"), ok("(the rest of the file)"));
}

TEST_F(FontFileScanner, AnErrorInsideTheFileLeavesTheStacksAsTheyWere)
{
    std::string name = fresh();
    put(name, textFont(glyph(".notdef", "nd") + glyph("A", "hello"), 2) + "nosuchname\n");
    // The operands below the name stay; the font's dictionaries are ended
    // and the allocation mode is put back.
    EXPECT_EQ(run(("1 2 { (" + name + ") @fontfilerun } stopped").c_str()), ok("1 2 true"));
    EXPECT_EQ(run("countdictstack currentglobal"), ok("3 false"));
    EXPECT_EQ(run("(fonts/nosuchfile.t1) @fontfilerun").error, "undefinedfilename");
    EXPECT_EQ(run("5 @fontfilerun").error, "typecheck");
}

TEST_F(FontFileScanner, MemoryPressureEmptiesTheOutlineCacheOfWhatNoOneHolds)
{
    PSObject cs, record;
    load(textFont(glyph(".notdef", "nd") + glyph("A", "hello") + glyph("uni0041", "another"), 3), &cs, &record);
    ASSERT_EQ(objectType(record), kTypeString);
    FontDataRef* held = fontDataGet(record, 1, 0);        // "hello", still in use
    fontDataRelease(fontDataGet(record, 2, 0));           // "another", idle
    EXPECT_EQ(run("currentsystemparams /CurOutlineCache get"), ok("12"));
    // Both kinds of reclaim take every idle piece, never one in use; the
    // pieces read again as before.
    for (int kind : {kPageReqRelease, kPageReqReleaseHard}) {
        pagesReclaim(1, kind);
        EXPECT_EQ(run("currentsystemparams /CurOutlineCache get"), ok("5")) << kind;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(held->data), held->length), "hello");
        EXPECT_EQ(bytesOf(fontDataGet(record, 2, 0)), "another");
    }
    fontDataRelease(held);
    pagesReclaim(1, kPageReqRelease);
    EXPECT_EQ(run("currentsystemparams /CurOutlineCache get"), ok("0"));
    EXPECT_EQ(glyphBytes(cs, record, "A"), "hello");
}

TEST_F(FontFileScanner, TrueTypeDataStaysInTheFileAsAByteCount)
{
    type42KindRegister();
    std::string data;
    for (int i = 0; i < 2607; ++i)
        data += char(i * 7 % 251);
    auto hexOf = [](const std::string& bytes) {
        std::string out;
        char two[3];
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(two, sizeof two, "%02x", std::uint8_t(bytes[i]));
            out += two;
            if (i % 40 == 39)
                out += "\n";
        }
        return out;
    };
    // Hexadecimal strings of 2000, 600 and 7 bytes (the odd byte dropped),
    // or binary ones read by the font's procedure.
    const std::string strings[] = {
        "[ <" + hexOf(data.substr(0, 2000)) + "> % a comment\n<" + hexOf(data.substr(2000, 600)) + "> <" +
            hexOf(data.substr(2600, 7)) + "> ]",
        "[ 2000 RD " + data.substr(0, 2000) + " 600 RD " + data.substr(2000, 600) + " 7 RD " + data.substr(2600, 7) +
            " ]"};
    // Pieces of at most 512 bytes, a tail under 128 joining the piece
    // before it: 512 512 512 464, 600, 6, and the end.
    const std::uint32_t entries[] = {7, 4};
    for (int k = 0; k < 2; ++k) {
        std::string name = fresh();
        put(name, "%!PS-TrueTypeFont-1.0: T42 1.0\n11 dict begin\n/FontName /T42 def /FontType 42 def\n"
                  "/RD {string currentfile exch readstring pop} def\n/sfnts " +
                      strings[k] + " def\ncurrentdict end userdict /T42 3 -1 roll put\n");
        ASSERT_EQ(run(("(" + name + ") @fontfilerun T42 /sfnts get").c_str()), ok("2606")) << k;
        PSObject record = top("T42 /CharStoreRecord get");
        ASSERT_EQ(objectType(record), kTypeString);
        EXPECT_EQ(entriesOf(record), entries[k]) << k;
        EXPECT_EQ(bytesOf(fontDataGet(record, 0, 2606)), data.substr(0, 2606)) << k;
        EXPECT_EQ(bytesOf(fontDataGet(record, 2596, 10)), data.substr(2596, 10)) << k;
        EXPECT_EQ(bytesOf(fontDataGet(record, 1000, 1200)), data.substr(1000, 1200)) << k;
        EXPECT_EQ(PSHarness::raisedName([&] { fontDataGet(record, 2596, 11); }), "invalidfont");
    }
}

TEST_F(FontFileScanner, AStandardFontKeepsItsCharstringsInTheFile)
{
    if (!copy(kTimes, "fonts/Times.t1"))
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    // The file run plainly: its charstrings in VM.
    ASSERT_EQ(run("(fonts/Times.t1) run userdict /Plain FontDirectory /NimbusRoman-Regular get /CharStrings get "
                  "put"),
              ok(""));
    PSObject plain = top("userdict /Plain get");
    ASSERT_EQ(run("(fonts/Times.t1) @fontfilerun"), ok(""));
    PSObject font = top("FontDirectory /NimbusRoman-Regular get");
    PSObject cs, record, v, p;
    ASSERT_TRUE(dictGetNoCheck(font, literal("CharStrings"), &cs));
    ASSERT_TRUE(dictGetNoCheck(font, literal("CharStoreRecord"), &record));
    EXPECT_EQ(entriesOf(record), dictLength(plain));
    // Every glyph program reads back as the plain run read it (eexec
    // undone, the charstring cipher kept).
    int checked = 0;
    for (const char* name : {".notdef", "A", "g", "Aacute", "ampersand", "uniEFFF", "fi"}) {
        ASSERT_TRUE(dictGetNoCheck(cs, literal(name), &v)) << name;
        ASSERT_EQ(objectType(v), kTypeInteger) << name;
        ASSERT_TRUE(dictGetNoCheck(plain, literal(name), &p)) << name;
        EXPECT_EQ(bytesOf(fontDataGet(record, std::uint32_t(objectInt(v)), 0)), bytesOf(p)) << name;
        ++checked;
    }
    EXPECT_EQ(checked, 7);
    // Requests outside the record.
    EXPECT_EQ(PSHarness::raisedName([&] { fontDataGet(record, entriesOf(record), 0); }), "invalidfont");

    // Requests for one glyph share its bytes while they last; the cache
    // keeps what its byte limit allows, and nothing in use goes.
    ASSERT_TRUE(dictGetNoCheck(cs, literal("A"), &v));
    FontDataRef* a = fontDataGet(record, std::uint32_t(objectInt(v)), 0);
    FontDataRef* again = fontDataGet(record, std::uint32_t(objectInt(v)), 0);
    EXPECT_EQ(a->data, again->data);
    fontDataRelease(again);
    EXPECT_EQ(run("currentsystemparams /CurOutlineCache get 0 gt"), ok("true"));
    EXPECT_EQ(run("<< /MaxOutlineCache 0 >> setsystemparams currentsystemparams dup /MaxOutlineCache get exch "
                  "/CurOutlineCache get"),
              ok(("0 " + std::to_string(a->length)).c_str()));
    fontDataRelease(a);
    for (const char* value : {"-5", "100000", "70"}) {
        std::string program = std::string("<< /MaxOutlineCache ") + value +
                              " >> setsystemparams currentsystemparams /MaxOutlineCache get";
        EXPECT_EQ(run(program.c_str()).stack, std::string(value) == "70" ? "70" : value[0] == '-' ? "0" : "65536");
    }
    EXPECT_EQ(run("count countdictstack"), ok("0 3"));
}

// Scanning a second font file leaves holes in global VM; scaling a font
// then makes its new dictionary and matrices there, and the glyph shown
// after must leave them whole (a move of the fresh objects into a hole once
// left the scaled font's ScaleMatrix behind, overwritten by later names).
TEST_F(FontFileScanner, AScaledFontKeepsItsMatricesAfterAnotherFontFileWasScanned)
{
    if (!copy(kTimes, "fonts/Times.t1") || !copy(kHelvetica, "fonts/Helvetica.t1"))
        GTEST_SKIP() << "fonts-urw-base35 is not installed";
    ASSERT_EQ(run("(fonts/Helvetica.t1) @fontfilerun (fonts/Times.t1) @fontfilerun"), ok(""));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(run("/NimbusSans-Regular findfont 24 scalefont setfont "
                      "/NimbusRoman-Regular findfont 40 scalefont dup setfont (I) stringwidth pop pop "
                      "dup /ScaleMatrix get exch /FontMatrix get 0 get 1000 mul 0.5 add cvi"),
                  ok("[40.0 0.0 0.0 40.0 0.0 0.0] 40"))
            << round;
        EXPECT_EQ(run("/NimbusRoman-Regular findfont 40 scalefont setfont (TI) stringwidth pop 0 gt"), ok("true"))
            << round;
        run("clear");
    }
}

} // namespace
} // namespace fontFileScannerTest
