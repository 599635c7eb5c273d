# Text pages from the glyph cache: a page of text shown with every glyph
# produced afresh and the same page shown again from the glyph cache print
# the same bytes.  Called by CTest with PSTOOL, DISK (the default disk) and
# WORK (a scratch folder).

cmake_policy(SET CMP0053 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/pages)
file(WRITE ${WORK}/text.ps [=[
/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /Encoding StandardEncoding
  /BuildGlyph { exch pop /a eq { 600 0 0 0 500 700 setcachedevice 0 0 moveto 500 0 lineto 250 700 lineto fill }
                { 400 0 setcharwidth 50 50 300 300 rectfill } ifelse } >> definefont 20 scalefont /T3font exch def
/page {
  /Times-Roman findfont 10 scalefont setfont
  20 320 moveto (Text from the glyph cache, 10 points: every glyph of a long run.) show
  20 305 moveto (The quick brown fox jumps over the lazy dog 0123456789 times.) show
  /Times-Roman findfont 24 scalefont setfont 20 270 moveto (Times 24: AWAY fijl.) show
  20 240 moveto 2 0 (spaced and adjusted) ashow
  T3font setfont 20 350 moveto (abab) show
  % Many glyphs of many sizes: more marks than the mark cache holds whole.
  /y 200 def
  [/Times-Roman /Helvetica /Courier /Times-Bold] {
    [7 9 10 11 12 13] { 1 index findfont exch scalefont setfont
      10 y moveto (ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz 0123456789 points) show
      /y y 8 sub def
    } forall pop
  } forall
  showpage
} def
page page
]=])
run_tool(o e r -d ${DISK} -r pesko/ -g 2400x3000 -o ${WORK}/pages ${WORK}/text.ps)
expect("status of the text job" "${r}" "0")
expect("errors of the text job" "${e}" "")
file(SHA256 ${WORK}/pages/job1-page1.pam fresh)
file(SHA256 ${WORK}/pages/job1-page2.pam cached)
expect("the page from the glyph cache against the fresh one" "${cached}" "${fresh}")
