// Font entries held by graphics states: every gstate object, every state a
// pattern keeps and every saved state holds the make-font entry (and the
// ready font) of its font, however many there are, and a job can make them
// many under one hash (one font at many translations) or more than the
// cache's buckets were made for.  Wherever the font is set (at the top, in
// a glyph procedure, in a procedure of cshow or kshow, or a glyph shown
// through stringwidth or charpath inside a glyph procedure) the job ends
// in an ordinary error when the cache can hold no more, or prints: no
// fatal report, and the next job runs as it runs alone.  (The nests in
// patterns and forms need a page to paint on: the pstool tests of
// fonts/pages run them.)
#include <string>

#include "bootedFixture.h"

namespace heldFontEntriesTest {
namespace {

// G, a plain font; pin makes G at translation i current and keeps the
// state in a gstate object; T3 (name procedure) defines a Type 3 font of
// that BuildGlyph; H a font whose glyphs pin; showEach (name) shows a glyph
// of the font at 300 sizes.
const char* kHelpers =
    "/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat] "
    "/BuildGlyph { pop pop 1000 0 0 0 1000 1000 setcachedevice 0 0 1000 1000 rectfill } >> definefont pop "
    "/keep 400 array def /i 0 def "
    "/pin { /G findfont [10 0 0 10 i 0] makefont setfont keep i gstate put /i i 1 add def } def "
    "/T3 { 1 dict begin /bg exch def << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding [256 {/g} repeat] /BuildGlyph /bg load >> end definefont } def "
    "/H { pop pop 1000 0 setcharwidth pin } T3 pop "
    "/showEach { 0 1 299 { 1 add exch dup findfont 3 -1 roll scalefont setfont 0 0 moveto (a) show } for pop } def ";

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
        {"in a glyph", "/O { pop pop 1000 0 setcharwidth pin } T3 pop /O showEach", "/limitcheck"},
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
        {"stop in a glyph, then more",
         "/O { pop pop 1000 0 setcharwidth pin i 100 gt { stop } if } T3 pop { /O showEach } stopped pop "
         "300 { pin } repeat",
         "/limitcheck"},
        {"kshow in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont 0 0 moveto { pop pop } (aa) kshow "
         "} T3 pop /O showEach",
         "/limitcheck"},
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
