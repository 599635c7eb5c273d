// The graphics state's references to its make-font entry and ready font:
// counted once per state that holds them (gsave copies, grestore and
// gstate objects give back), the ready font dropped when the CTM's linear
// part changes; and a procedure run with another font current.
#include "bootedFixture.h"
#include "interp/fonts/makeFont.h"
#include "interp/fonts/readyFont.h"
#include "interp/graphics/gstate.h"

namespace gstateFontRefsTest {
namespace {

class GstateFontRefs : public BootedTest {
protected:
    // Defines /F and makes it the current state's font as setfont would:
    // the entry referenced once by the state, its ready font found.
    MakeFontEntry* fontCurrent(const char* name, PSObject* fontOut = nullptr)
    {
        std::string text = std::string("/") + name +
                           " << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                           "/Encoding StandardEncoding /BuildChar {pop pop} >> definefont";
        GraphicsRun r = run(text.c_str());
        EXPECT_EQ(r.error, "");
        PSObject font;
        opStackPop(&font);
        MakeFontEntry* e = makeFontEntryForFont(font);
        makeFontEntryUnref(gstate->font ? arenaAt<MakeFontEntry>(gstate->font) : nullptr);
        ++e->gstateRefs;
        gstate->font = arenaOff(e);
        gstate->currentFont = gstate->rootFont = font;
        readyFontFind(e, gstate);
        if (fontOut)
            *fontOut = font;
        return e;
    }

    static ReadyFontEntry* readyFont()
    {
        return gstate->fontInstance ? arenaAt<ReadyFontEntry>(gstate->fontInstance) : nullptr;
    }
};

TEST_F(GstateFontRefs, SavedStatesHoldTheirOwnReferences)
{
    MakeFontEntry* e = fontCurrent("F");
    ReadyFontEntry* r = readyFont();
    ASSERT_NE(r, nullptr);
    std::uint32_t refs = e->gstateRefs, uses = r->uses;
    EXPECT_EQ(run("gsave gsave").error, "");
    EXPECT_EQ(e->gstateRefs, refs + 2);
    EXPECT_EQ(r->uses, uses + 2);
    EXPECT_EQ(run("grestore").error, "");
    EXPECT_EQ(e->gstateRefs, refs + 1);
    EXPECT_EQ(r->uses, uses + 1);
    // save pushes a state, a gstate object is one more holder; restore
    // gives both back.
    EXPECT_EQ(run("save /S exch def gstate pop").error, "");
    EXPECT_EQ(e->gstateRefs, refs + 3);
    EXPECT_EQ(run("S restore").error, "");
    EXPECT_EQ(e->gstateRefs, refs + 1);
    EXPECT_EQ(r->uses, uses + 1);
    EXPECT_EQ(run("grestore").error, "");
    EXPECT_EQ(e->gstateRefs, refs);
    EXPECT_EQ(r->uses, uses);
}

TEST_F(GstateFontRefs, ALinearCTMChangeDropsOnlyTheReadyFont)
{
    MakeFontEntry* e = fontCurrent("F");
    ReadyFontEntry* r = readyFont();
    ASSERT_NE(r, nullptr);
    std::uint32_t refs = e->gstateRefs, uses = r->uses;
    EXPECT_EQ(run("2 2 scale").error, "");
    EXPECT_EQ(readyFont(), nullptr);
    EXPECT_EQ(r->uses, uses - 1);
    EXPECT_EQ(e->gstateRefs, refs);
    // Only the linear part keys a ready font: a translation keeps it.
    ReadyFontEntry* scaled = readyFontFind(e, gstate);
    std::uint32_t scaledUses = scaled->uses;
    EXPECT_EQ(run("10 10 translate").error, "");
    EXPECT_EQ(readyFont(), scaled);
    EXPECT_EQ(scaled->uses, scaledUses);
}

// With the entry of a font made without a derived dictionary current, a
// procedure sees that font as the current one; afterwards the state has
// its own font, root font and ready font back, also after an error.
TEST_F(GstateFontRefs, AProcedureRunsWithAnotherFontCurrent)
{
    PSObject f, g;
    MakeFontEntry* own = fontCurrent("F", &f);
    ReadyFontEntry* ready = readyFont();
    ASSERT_EQ(run("/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                  "/Encoding StandardEncoding /BuildChar {pop pop} >> definefont")
                  .error,
              "");
    opStackPop(&g);
    Matrix twice{2, 0, 0, 2, 0, 0};
    MakeFontEntry* other = makeFontEntryFind(g, twice);
    ASSERT_NE(objectType(other->derived), kTypeDictionary);
    std::uint32_t ownRefs = own->gstateRefs, otherRefs = other->gstateRefs;

    struct Seen {
        PSObject current;
        MakeFontEntry* entry = nullptr;
        std::uint32_t refs = 0;
        bool fail = false;
    } seen;
    auto body = [](void* a, GraphicsState* gs) {
        auto* s = static_cast<Seen*>(a);
        s->current = gs->currentFont;
        s->entry = arenaAt<MakeFontEntry>(gs->font);
        s->refs = s->entry->gstateRefs;
        if (s->fail)
            raiseRangeCheck();
        return 7;
    };
    EXPECT_EQ(makeFontWithFontCurrent(other, body, &seen), 7);
    EXPECT_EQ(seen.entry, other);
    EXPECT_EQ(seen.refs, otherRefs + 1);
    // The font a makefont of the pair gives, with its scaled matrix.
    ASSERT_EQ(objectType(seen.current), kTypeDictionary);
    EXPECT_TRUE(objectsEqual(seen.current, other->derived));
    PSObject userdict;
    run("userdict");
    opStackPop(&userdict);
    dictPutNoCheck(userdict, literal("Seen"), seen.current);
    EXPECT_EQ(run("Seen /FontMatrix get").stack, "[0.002 0.0 0.0 0.002 0.0 0.0]");
    EXPECT_EQ(run("FontDirectory /G get 2 scalefont Seen eq").stack, "true");

    auto back = [&] {
        EXPECT_EQ(arenaAt<MakeFontEntry>(gstate->font), own);
        EXPECT_TRUE(objectsEqual(gstate->currentFont, f));
        EXPECT_TRUE(objectsEqual(gstate->rootFont, f));
        EXPECT_EQ(readyFont(), ready);
        EXPECT_EQ(own->gstateRefs, ownRefs);
        EXPECT_EQ(other->gstateRefs, otherRefs);
    };
    back();
    seen.fail = true;
    EXPECT_EQ(PSHarness::raisedName([&] { makeFontWithFontCurrent(other, body, &seen); }), "rangecheck");
    back();
}

} // namespace
} // namespace gstateFontRefsTest
