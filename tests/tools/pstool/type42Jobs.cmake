# DejaVu fonts found by name on a copy of the default disk (DISK), whose
# resource database gives each its Type 42 file: the font-file scanner
# leaves their sfnts data in the file (sfnts a byte count) and a page of
# their glyphs, each font found after the one before has shown, prints the
# same bytes as the page from the same files run as plain files.  The page
# (462 x 138 points) holds the whole text.
# Called by CTest with PSTOOL, DISK and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

if(NOT EXISTS ${DISK}/pesko/fonts/DejaVuSans.t42)
  message(STATUS "fonts-dejavu-core is not installed: no Type 42 fonts to find")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/scanned ${WORK}/plain)
copy_default_disk(${WORK})

set(fonts DejaVuSans DejaVuSerif DejaVuSansMono)
set(scanned "")
set(plain "")
set(y 110)
foreach(font ${fonts})
  set(text "/${font} findfont dup /sfnts get type == 24 scalefont setfont 10 ${y} moveto (Hamburgefonstiv, \\(AVWAy\\) 1234!) show\n")
  string(APPEND scanned "${text}")
  string(APPEND plain "(fonts/${font}.t42) run\n${text}")
  math(EXPR y "${y} - 40")
endforeach()
file(WRITE ${WORK}/scanned.ps "${scanned}showpage\n")
file(WRITE ${WORK}/plain.ps "${plain}showpage\n")

run_tool(o e r -d ${WORK} -r pesko/ -g 3850x1150 -o ${WORK}/scanned ${WORK}/scanned.ps)
expect("the scanned fonts" "${o}${e}${r}" "integertype\nintegertype\nintegertype\n0")
run_tool(o e r -d ${WORK} -r pesko/ -g 3850x1150 -o ${WORK}/plain ${WORK}/plain.ps)
expect("the plain fonts" "${o}${e}${r}" "arraytype\narraytype\narraytype\n0")
expect_same_inked_page("the same page from both" ${WORK}/scanned/job1-page1.pam ${WORK}/plain/job1-page1.pam)
