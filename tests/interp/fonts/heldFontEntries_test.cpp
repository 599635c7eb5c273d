// Font entries held by graphics states: every gstate object, every state a
// pattern keeps and every saved state holds the make-font entry (and the
// ready font) of its font, however many there are, and a job can make them
// many under one hash (one font at many translations) or more than the
// cache's buckets were made for.  Wherever the font is set (at the top, in
// a glyph procedure, in a procedure of cshow or kshow, or a glyph shown
// through stringwidth or charpath inside a glyph procedure) a font the
// cache has no room for is made outside it and the job runs to its end: no
// error, no fatal report, and the next job runs as it runs alone.  (The nests in
// patterns and forms need a page to paint on: the pstool tests of
// fonts/pages run them.)
#include <string>

#include "bootedFixture.h"
#include "interp/fonts/makeFont.h"

namespace heldFontEntriesTest {
namespace {

// G, a plain font; pin makes G at translation i current and keeps the
// state in a gstate object; T3 (name procedure) defines a Type 3 font of
// that BuildGlyph; H a font whose glyphs pin; showEach (name) shows a glyph
// of the font at 300 sizes.
const char* kHelpers =
    "/G << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding [256 {/g} repeat] "
    "/BuildGlyph { pop pop 1000 0 0 0 1000 1000 setcachedevice 0 0 1000 1000 rectfill } >> definefont pop "
    "/keep 1000 array def /i 0 def "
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

TEST_F(HeldFontEntries, AFullCacheOfHeldEntriesLeavesTheJobToRunAtEveryDepth)
{
    const std::string alone = run(kNextJob).stack;
    ASSERT_EQ(run(kNextJob).error, "");
    struct Case {
        const char* name;
        const char* job;
    };
    const Case cases[] = {
        // Every font kept is shown again from its gstate object.
        {"translations", "300 { pin } repeat 0 1 299 { keep exch get setgstate (a) stringwidth pop pop } for"},
        {"in a glyph", "/O { pop pop 1000 0 setcharwidth pin } T3 pop /O showEach"},
        {"stringwidth in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont (a) stringwidth pop pop } T3 pop "
         "/O showEach"},
        {"charpath in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont 0 0 moveto (a) true charpath "
         "newpath } T3 pop /O showEach"},
        {"cshow in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont { pop pop pop pin } (a) cshow } T3 "
         "pop /O showEach"},
        {"stop in a glyph, then more",
         "/O { pop pop 1000 0 setcharwidth pin i 100 gt { stop } if } T3 pop { /O showEach } stopped pop "
         "300 { pin } repeat"},
        {"kshow in a glyph",
         "/O { pop pop 1000 0 setcharwidth /H findfont i 1 add scalefont setfont 0 0 moveto { pop pop } (aa) kshow "
         "} T3 pop /O showEach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As the server runs a job: stopped, in a save of its own restored
        // after, the operands it left cleared.
        const std::string job = std::string("/JobSave save def ") + kHelpers + " { " + c.job +
                                " } stopped { $error /errorname get } { /none } ifelse /JobError exch def clear "
                                "JobError JobSave restore initgraphics";
        EXPECT_EQ(run(job.c_str()), ok("/none"));
        EXPECT_EQ(run(kNextJob), ok(alone.c_str()));
    }
}

// Fonts kept outside the cache (past what a bucket takes) serve whatever
// holds them (gstate objects, saved states, the states patterns keep) while
// the cache makes and lets go of others and the collector runs, and go with
// them: after the job's end (a restore) and the next restore, none is
// left.  Each kept font is measured from its holder at the end.
TEST_F(HeldFontEntries, FontsKeptOutsideTheCacheServeTheirHoldersAndGoWithThem)
{
    struct Case {
        const char* name;
        const char* job;
        const char* stack;
    };
    // churn makes 300 fonts no one keeps; widths (name) sums the widths of
    // (a) in each kept state of its array.
    const char* kChurn = "/churn { 0 1 299 { /G findfont exch [10 0 0 10 0 0] dup 5 4 -1 roll 1000 add put makefont "
                         "pop } for } def "
                         "/widths { 0 exch { gsave setgstate (a) stringwidth pop add grestore } forall } def ";
    const Case cases[] = {
        {"gstate objects", "0 1 399 { pop pin } for churn 2 vmreclaim churn keep 0 400 getinterval widths", "4000.0"},
        // A bucket's worth in gstate objects first: the rest are kept
        // outside the cache.
        {"saved states",
         "0 1 259 { pop pin } for 0 20 { /G findfont [10 0 0 10 i 0] makefont setfont gsave /i i 1 add def } repeat "
         "churn 2 vmreclaim 20 { (a) stringwidth pop add grestore } repeat",
         "200.0"},
        {"the states of patterns",
         "0 1 259 { pop pin } for /pats [ 0 1 39 { /i exch 300 add def /G findfont [10 0 0 10 i 0] makefont "
         "setfont << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
         "/PaintProc { pop 0 0 moveto (a) show } >> matrix makepattern } for ] def /keep null def churn "
         "2 vmreclaim pats { setpattern 0 0 10 10 rectfill } forall pats length /pats null def 2 vmreclaim churn",
         "40"},
        {"a save restored", "save 0 1 299 { pop pin } for churn restore churn 0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = std::string("/JobSave save def ") + kHelpers + kChurn + c.job +
                                " /JobResult exch def clear JobResult JobSave restore initgraphics 2 vmreclaim";
        EXPECT_EQ(run(job.c_str()), ok(c.stack));
        // What the job's end let go is taken at the next restore's walk.
        EXPECT_EQ(run("save restore"), ok(""));
        EXPECT_EQ(makeFontCache()->looseCount, 0u) << "the job's fonts outlive it";
    }
}

} // namespace
} // namespace heldFontEntriesTest
