# Text pages from the glyph cache: a page of text prints the same bytes
# whatever the font cache holds.  The page shows more glyphs of more fonts
# and sizes than the cache keeps at once, so during it the mark cache is
# full and glyphs go uncached.  The same page is printed with every glyph
# produced afresh, again from what the cache kept, again after the cache
# was emptied, in a second process, and with a cache large enough to keep
# every glyph.  Called by CTest with PSTOOL, DISK (the default disk, run on a copy) and
# WORK (a scratch folder).

cmake_policy(SET CMP0053 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/pages ${WORK}/again ${WORK}/large)
copy_default_disk(${WORK}/disk)
set(page [=[
/calls 0 def
/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding
  /BuildGlyph { /calls calls 1 add store
                exch pop /a eq { 600 0 0 0 500 700 setcachedevice 0 0 moveto 500 0 lineto 250 700 lineto fill }
                { 400 0 setcharwidth 50 50 300 300 rectfill } ifelse } >> definefont 20 scalefont /T3font exch def
% A glyph for every code, each its own shape (a bar that grows with the
% code and a leaning triangle), through the cache device.
/Shapes << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding
  /BuildChar { exch pop dup 3 mul 100 add dup 0 0 0 4 -1 roll 900 setcachedevice
               dup 3 mul 60 add 0 moveto dup 3 mul 90 add 0 lineto
               dup 3 mul 90 add 1 index 6 mul 100 add lineto dup 3 mul 60 add 1 index 6 mul 100 add lineto closepath
               0 0 moveto 40 0 lineto 2 mul 80 add 800 lineto closepath fill } >>
  definefont pop
/page {
  /Times-Roman findfont 10 scalefont setfont
  20 320 moveto (Text from the glyph cache, 10 points: every glyph of a long run.) show
  20 305 moveto (The quick brown fox jumps over the lazy dog 0123456789 times.) show
  /Times-Roman findfont 24 scalefont setfont 20 270 moveto (Times 24: AWAY fijl.) show
  20 240 moveto 2 0 (spaced and adjusted) ashow
  T3font setfont 20 350 moveto (abab) show
  % Many glyphs of many sizes: more marks than the mark cache holds.
  /y 200 def
  [/Times-Roman /Helvetica /Courier /Times-Bold] {
    [7 9 10 11 12 13] { 1 index findfont exch scalefont setfont
      10 y moveto (ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 points) show
      /y y 8 sub def
    } forall pop
  } forall
  % More glyphs through cache devices once the cache is full.
  [9 11] { /Shapes findfont exch scalefont setfont 300 y moveto
    33 1 126 { ( ) dup 0 4 -1 roll put show } for /y y 12 add def } forall
  showpage
} def
]=])
file(WRITE ${WORK}/text.ps "${page}" [=[
page calls =
page calls =
% Setting a smaller cache and back again empties it.
<< /MaxFontCache 100000 >> setsystemparams << /MaxFontCache 285000 >> setsystemparams
page calls =
]=])
run_tool(o e r -d ${WORK}/disk -r pesko/ -g 2400x3000 -o ${WORK}/pages ${WORK}/text.ps)
expect("status of the text job" "${r}" "0")
expect("errors of the text job" "${e}" "")
# The page after the cache was emptied calls BuildGlyph as the first did.
string(REGEX MATCHALL "[0-9]+" calls "${o}")
list(LENGTH calls n)
expect("BuildGlyph call counts printed" "${n}" "3")
list(GET calls 0 first)
list(GET calls 1 second)
list(GET calls 2 third)
math(EXPR emptied "${third} - ${second}")
expect("BuildGlyph calls on the page after the cache was emptied" "${emptied}" "${first}")
file(SHA256 ${WORK}/pages/job1-page1.pam fresh)
file(SHA256 ${WORK}/pages/job1-page2.pam cached)
file(SHA256 ${WORK}/pages/job1-page3.pam emptied)
expect("the page from the glyph cache against the fresh one" "${cached}" "${fresh}")
expect("the page after the cache was emptied against the fresh one" "${emptied}" "${fresh}")

file(WRITE ${WORK}/again.ps "${page}" "page\n")
run_tool(o e r -d ${WORK}/disk -r pesko/ -g 2400x3000 -o ${WORK}/again ${WORK}/again.ps)
expect("status of the second process" "${r}" "0")
file(SHA256 ${WORK}/again/job1-page1.pam again)
expect("the page of a second process against the first" "${again}" "${fresh}")

# With a cache that keeps every glyph the second page runs BuildGlyph only
# for the glyph that is never cached (setcharwidth).
file(WRITE ${WORK}/large.ps "<< /MaxFontCache 100000000 >> setsystemparams\n" "${page}" "page calls = page calls =\n")
run_tool(o e r -d ${WORK}/disk -r pesko/ -g 2400x3000 -o ${WORK}/large ${WORK}/large.ps)
expect("status of the job with a large cache" "${r}" "0")
string(REGEX MATCHALL "[0-9]+" calls "${o}")
expect("BuildGlyph calls after each page with a large cache" "${calls}" "3;5")
file(SHA256 ${WORK}/large/job1-page1.pam large)
file(SHA256 ${WORK}/large/job1-page2.pam largeCached)
expect("the page with a cache that keeps every glyph against the fresh one" "${large}" "${fresh}")
expect("the page from a cache that keeps every glyph against the fresh one" "${largeCached}" "${fresh}")

# A glyph's mark is the size of its rows: 186 distinct glyphs of 10 to 12
# points on one page (their marks all held by the page until it prints)
# stay in the default cache together.
file(MAKE_DIRECTORY ${WORK}/kept)
file(WRITE ${WORK}/kept.ps [=[
[10 11 12] { /Times-Roman findfont exch scalefont setfont 20 300 moveto
  (ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789) show } forall
cachestatus 7 array astore 4 get =
showpage
]=])
run_tool(o e r -d ${WORK}/disk -r pesko/ -g 2400x3000 -o ${WORK}/kept ${WORK}/kept.ps)
expect("status of the job of 186 glyphs" "${r}" "0")
expect("glyphs in the cache after the page of 186 glyphs" "${o}" "186\n")
