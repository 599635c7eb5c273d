// Font entries held by graphics states: every gstate object, every state a
// pattern keeps and every saved state holds the make-font entry (and the
// ready font) of its font, however many there are, and a job can make them
// many under one hash (one font at many translations) or more than the
// cache's buckets were made for.  Wherever the font is set (at the top, in
// a glyph procedure, in a pattern's or a form's PaintProc inside one, in a
// procedure of cshow or kshow, or a glyph shown through stringwidth or
// charpath inside a glyph procedure) the job ends in an ordinary error
// when the cache can hold no more, or prints: no fatal report, and the
// next job runs as it runs alone.
#include <string>

#include "bootedFixture.h"

namespace heldFontEntriesTest {
namespace {

// G, a plain font; pin makes G at translation i current and keeps the
// state in a gstate object; T3 (name procedure) defines a Type 3 font of
// that BuildGlyph; pat (procedure) a pattern of that PaintProc; H a font
// whose glyphs pin; showEach (name) shows a glyph of the font at 300 sizes.
const char* kHelpers =
    "/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat] "
    "/BuildGlyph { pop pop 1000 0 0 0 1000 1000 setcachedevice 0 0 1000 1000 rectfill } >> definefont pop "
    "/keep 400 array def /i 0 def "
    "/pin { /G findfont [10 0 0 10 i 0] makefont setfont keep i gstate put /i i 1 add def } def "
    "/T3 { 1 dict begin /bg exch def << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding [256 {/g} repeat] /BuildGlyph /bg load >> end definefont } def "
    "/pat { 1 dict begin /pp exch def << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
    "/YStep 10 /PaintProc /pp load >> end [100 0 0 100 0 0] makepattern } def "
    "/H { pop pop 1000 0 setcharwidth pin } T3 pop "
    "/showEach { 0 1 299 { 1 add exch dup findfont 3 -1 roll scalefont setfont 0 0 moveto (a) show } for pop } def ";

// The job of a pattern whose PaintProc (run for every tile: its box is too
// large for a cell) defines a Type 3 font whose BuildGlyph makes and fills
// with a pattern and leaves the font's dictionary begun, then shows a glyph.
const char* kPatternGlyphPattern =
    "gsave << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 1e5 1e5] /XStep 10 /YStep 1e5 "
    "/PaintProc { pop { /F1 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding [256 {/g} repeat] /BuildGlyph { exch begin pop << /PatternType 1 /PaintType 1 /TilingType 1 "
    "/BBox [0 0 10 10] /XStep 3 /YStep 20 /PaintProc { pop 0 0 1 1 rectfill } >> [1 0 0 1 0 0] makepattern "
    "[/Pattern] setcolorspace setcolor 0 0 40 40 rectfill } >> definefont pop "
    "/F1 findfont 30 scalefont setfont 0 0 moveto (a) show } stopped pop } >> matrix makepattern "
    "[/Pattern] setcolorspace setcolor 0 0 300 300 rectfill grestore";

// A plain job after each: a font defined, made at sizes and measured.
const char* kNextJob = "/N << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                       "/Encoding [256 {/g} repeat] /BuildGlyph { pop pop 600 0 setcharwidth } >> definefont "
                       "dup 12 scalefont setfont (ab) stringwidth 3 -1 roll [1 0 0 1 7 0] makefont setfont "
                       "(a) stringwidth currentfont /FontMatrix get";

class HeldFontEntries : public BootedTest {};

TEST_F(HeldFontEntries, AFullCacheOfHeldEntriesEndsTheJobInAnErrorAtEveryDepth)
{
    const std::string alone = run(kNextJob).stack;
    ASSERT_EQ(run(kNextJob).error, "");
    struct Case {
        const char* name;
        const char* job;
        const char* error;
    };
    const Case cases[] = {
        {"translations", "300 { pin } repeat", "/limitcheck"},
        {"sizes", "/k 1000 array def 0 1 999 { dup /G findfont exch 1 add scalefont setfont gstate k 3 1 roll put } for",
         "/none"},
        {"in a glyph", "/O { pop pop 1000 0 setcharwidth pin } T3 pop /O showEach", "/limitcheck"},
        {"in a pattern in a glyph",
         "/O { pop pop 1000 0 setcharwidth { pop pin } pat setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
         "/none"},
        {"in a glyph in a pattern in a glyph",
         "/O { pop pop 1000 0 setcharwidth { pop /H findfont i 1 add scalefont setfont 0 0 moveto (a) show } pat "
         "setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
         "/none"},
        {"in a form in a pattern in a glyph",
         "/O { pop pop 1000 0 setcharwidth { pop << /FormType 1 /BBox [0 0 10 10] /Matrix matrix /PaintProc { pop "
         "pin } >> execform } pat setpattern 0 0 1000 1000 rectfill } T3 pop /O showEach",
         "/none"},
        {"stringwidth in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont (a) stringwidth pop pop } T3 pop "
         "/O showEach",
         "/limitcheck"},
        {"charpath in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont 0 0 moveto (a) true charpath "
         "newpath } T3 pop /O showEach",
         "/limitcheck"},
        {"cshow in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont { pop pop pop pin } (a) cshow } T3 "
         "pop /O showEach",
         "/limitcheck"},
        {"kshow in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont 0 0 moveto { pop pop } (aa) kshow "
         "} T3 pop /O showEach",
         "/limitcheck"},
        {"stop in a pattern in a glyph, then more",
         "/O { pop pop 1000 0 setcharwidth { pop pin i 100 gt { stop } if } pat setpattern 0 0 1000 1000 rectfill "
         "} T3 pop { /O showEach } stopped pop 300 { pin } repeat",
         "/limitcheck"},
        {"the pattern, glyph and pattern job", kPatternGlyphPattern, "/none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the server runs a job: stopped, in a save of its own restored
        // after, the operands it left cleared.
        const std::string job = std::string("/JobSave save def ") + kHelpers + " { " + c.job +
                                " } stopped { $error /errorname get } { /none } ifelse /JobError exch def clear "
                                "JobError JobSave restore initgraphics";
        EXPECT_EQ(run(job.c_str()), ok(c.error));
        EXPECT_EQ(run(kNextJob), ok(alone.c_str()));
    }
}

} // namespace
} // namespace heldFontEntriesTest
