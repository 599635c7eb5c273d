// The fonts package in the booted interpreter: definefont, makefont and
// undefinefont as jobs use them, the font directories, the standard
// encodings.
#include <string>
#include <vector>

#include "bootedFixture.h"
#include "interp/fonts/fontTypes.h"

namespace fontImageTest {
namespace {

// Adds a way to ask which operator the last error was charged to, read from $error in systemdict.
class FontImage : public BootedTest {
protected:
    static std::string commandName()
    {
        // A missing dictionary or key gives an empty string, so the comparison in the test fails
        // with a readable message.
        PSObject err, c;
        if (!dictGetNoCheck(vm.sharedRoot->systemdict, literal("$error"), &err) ||
            !dictGetNoCheck(err, literal("command"), &c))
            return "";
        return PSHarness::textOf(c);
    }
};

// Program text, not an object: each use makes a new dictionary, which lets one test define a local
// and a global font from it.
constexpr const char* kFont = "<< /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                              "/Encoding StandardEncoding /BuildChar {pop pop} >>";

TEST_F(FontImage, DefineScaleAndUndefine)
{
    // Leaves the defined font on the stack for whatever is appended.
    std::string define = std::string("/F ") + kFont + " definefont ";
    EXPECT_EQ(run((define + "/FID known FontDirectory /F known").c_str()), ok("true true"));
    // Scaling the same font twice by the same factor must return one and the same dictionary,
    // since eq compares dictionaries by identity.
    EXPECT_EQ(run("FontDirectory /F get dup 2 scalefont exch 2 scalefont eq"), ok("true"));
    // The scale multiplies the matrix: 0.001 x 10 = 0.01.
    EXPECT_EQ(run("FontDirectory /F get 10 scalefont /FontMatrix get"), ok("[0.01 0.0 0.0 0.01 0.0 0.0]"));
    EXPECT_EQ(run("/F undefinefont FontDirectory /F known"), ok("false"));
    // FontType is the missing key here, and the next line checks that definefont is blamed for it.
    EXPECT_EQ(run("/G << /FontMatrix [1 0 0 1 0 0] >> definefont").error, "undefined");
    EXPECT_EQ(commandName(), "definefont");
    // A dictionary that never went through definefont cannot be scaled.
    EXPECT_EQ(run("<< >> 3 scalefont").error, "invalidfont");
    // A global font shows through once the local one of its name goes.
    EXPECT_EQ(run((std::string("true setglobal /H ") + kFont + " definefont pop false setglobal /H " + kFont +
                   " definefont pop /H undefinefont FontDirectory /H known GlobalFontDirectory /H known")
                      .c_str()),
              ok("true true"));
}

TEST_F(FontImage, StandardEncodingAndGlyphNames)
{
    // Code 39 is quoteright, not the straight ASCII quote, and codes without a glyph hold .notdef.
    EXPECT_EQ(run("StandardEncoding length StandardEncoding 65 get StandardEncoding 39 get StandardEncoding 0 get"),
              ok("256 /A /quoteright /.notdef"));
    EXPECT_EQ(run("StandardEncoding 251 get StandardEncoding 200 get"), ok("/germandbls /dieresis"));
}

TEST_F(FontImage, ISOLatin1EncodingWhereItIsNotPlainLatin1)
{
    struct Case {
        int code;
        const char* name;
    };
    // Code 0x2D is minus, while hyphen sits at 0xAD. Accents fill part of 0x90 to 0x9F, with
    // .notdef in gaps such as 0x99 and 0x9C.
    const Case cases[] = {{0x20, "/space"},       {0x27, "/quoteright"}, {0x2D, "/minus"},       {0x41, "/A"},
                          {0x60, "/quoteleft"},   {0x7F, "/.notdef"},    {0x80, "/.notdef"},     {0x90, "/dotlessi"},
                          {0x98, "/dieresis"},    {0x99, "/.notdef"},    {0x9A, "/ring"},        {0x9C, "/.notdef"},
                          {0x9D, "/hungarumlaut"}, {0x9F, "/caron"},     {0xA0, "/space"},       {0xAD, "/hyphen"},
                          {0xD7, "/multiply"},    {0xE9, "/eacute"},     {0xFF, "/ydieresis"}};
    for (const Case& c : cases)
        EXPECT_EQ(run(("ISOLatin1Encoding " + std::to_string(c.code) + " get").c_str()), ok(c.name)) << c.code;
    // Programs share this array, so it must not be writable.
    EXPECT_EQ(run("ISOLatin1Encoding length ISOLatin1Encoding wcheck"), ok("256 false"));
}

TEST_F(FontImage, TheStandardEncodingsAreEncodingResources)
{
    // For arrays eq asks whether both are the same array, so an equal copy would not pass.
    EXPECT_EQ(run("/ISOLatin1Encoding /Encoding findresource ISOLatin1Encoding eq "
                  "/StandardEncoding /Encoding findresource StandardEncoding eq "
                  "/ISOLatin1Encoding findencoding ISOLatin1Encoding eq"),
              ok("true true true"));
    // resourcestatus leaves status, size and true; exch pop drops the size, leaving status 0 and
    // true.
    EXPECT_EQ(run("/StandardEncoding /Encoding resourcestatus exch pop"), ok("0 true"));
}

TEST_F(FontImage, EveryRegisteredFontTypeIsAFontTypeResource)
{
    std::vector<std::int32_t> types;
    // The lambda captures nothing, so the vector travels through the void pointer argument.
    fontTypeForEach(
        [](FontTypeHandler* h, void* a) { static_cast<std::vector<std::int32_t>*>(a)->push_back(h->fontType); },
        &types);
    // Keeps the loop below from passing on an empty or short list.
    ASSERT_GE(types.size(), 9u);
    for (std::int32_t t : types) {
        // A hit leaves three results and a miss only false; both branches reduce this to one
        // boolean.
        std::string text = std::to_string(t) + " /FontType resourcestatus { pop pop true } { false } ifelse";
        // The fallback handler is registered too, but must not show up as a resource.
        EXPECT_EQ(run(text.c_str()), ok(t == kFontTypeFallback ? "false" : "true")) << t;
    }
    // The query for type 0 leaves nothing behind, so the single false is the answer for type 2.
    EXPECT_EQ(run("0 /FontType resourcestatus { pop pop } if 2 /FontType resourcestatus"), ok("false"));
}

} // namespace
} // namespace fontImageTest
