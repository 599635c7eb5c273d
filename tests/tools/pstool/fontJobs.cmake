# Runs pstool over the font job on a copy of the default disk (DISK), whose
# resource database gives each of the 35 standard names its font file.
# Called by CTest with PSTOOL, JOBS, DISK and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

if(NOT EXISTS ${DISK}/pesko/fonts/NimbusRoman-Regular.t1)
  message(STATUS "fonts-urw-base35 is not installed: no standard fonts to find")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${DISK}/pesko DESTINATION ${WORK})

set(flushing "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n")
string(REPEAT "1== " 35 every)
run_tool(o e r -d ${WORK} -r pesko/ ${JOBS}/fonts.ps)
expect("fonts status" "${r}" "0")
expect("fonts found" "${o}" "${every}|12 0 0 12 0 0 |refused|")
expect("missing font" "${e}"
  "%%[ Error: undefinedresource; OffendingCommand: findresource ]%%\n${flushing}")

# Text shown with Times-Roman found by name (its glyph programs left in the
# font file and read back when drawn, seac accents included) prints the
# same page as with the file run as a plain file, its glyph programs in VM.
# The page (930 x 138 points) holds the whole text.
file(MAKE_DIRECTORY ${WORK}/scanned ${WORK}/plain)
set(text "40 scalefont setfont 10 100 moveto (Hamburgefonstiv &\\341\\351) show\n"
  "10 40 moveto (0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ) show showpage\n")
file(WRITE ${WORK}/scanned.ps
  "/Times-Roman findfont dup /CharStrings get /A get type ==\n" ${text})
file(WRITE ${WORK}/plain.ps
  "(pesko/fonts/NimbusRoman-Regular.t1) run\n"
  "/NimbusRoman-Regular findfont dup /CharStrings get /A get type ==\n" ${text})
run_tool(o e r -d ${WORK} -r pesko/ -g 7750x1150 -o ${WORK}/scanned ${WORK}/scanned.ps)
expect("the scanned font's glyphs" "${o}${e}${r}" "integertype\n0")
run_tool(o e r -d ${WORK} -r pesko/ -g 7750x1150 -o ${WORK}/plain ${WORK}/plain.ps)
expect("the plain font's glyphs" "${o}${e}${r}" "stringtype\n0")
expect_same_inked_page("the same page from both" ${WORK}/scanned/job1-page1.pam ${WORK}/plain/job1-page1.pam)

# A font defined, or undefined, under a name already found changes what
# findfont, findresource and selectfont answer, not only FontDirectory.
run_tool(o e r -d ${WORK} -r pesko/ ${JOBS}/fontRedefine.ps)
expect("fonts redefined" "${o}${e}${r}"
  "1 1 1 1\n3 3 3 3\n1 1 1 1\n3 3 3 3\n1 1 1 1\n3 3 3 3\n0")
