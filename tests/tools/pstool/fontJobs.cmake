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
copy_default_disk(${WORK})

set(flushing "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n")
string(REPEAT "1== " 35 every)
run_tool(o e r -d ${WORK} -r pesko/ ${JOBS}/fonts.ps)
expect("fonts status" "${r}" "0")
set(substitute "%%[ Font NoSuchFont not found, using Courier. ]%%\n")
expect("fonts found" "${o}" "${every}|12 0 0 12 0 0 |refused|%%[ Font ../../etc/passwd not found, using Courier. ]%%\ncourier|${substitute}courier|")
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
  "(fonts/NimbusRoman-Regular.t1) run\n"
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

# ISOLatin1Encoding names only glyphs that every standard text font has
# (Symbol and ZapfDingbats have glyphs of their own).
file(WRITE ${WORK}/latin1names.ps [=[
[
    /AvantGarde-Book /AvantGarde-BookOblique /AvantGarde-Demi /AvantGarde-DemiOblique
    /Bookman-Demi /Bookman-DemiItalic /Bookman-Light /Bookman-LightItalic
    /Courier /Courier-Bold /Courier-BoldOblique /Courier-Oblique
    /Helvetica /Helvetica-Bold /Helvetica-BoldOblique /Helvetica-Narrow
    /Helvetica-Narrow-Bold /Helvetica-Narrow-BoldOblique /Helvetica-Narrow-Oblique /Helvetica-Oblique
    /NewCenturySchlbk-Bold /NewCenturySchlbk-BoldItalic /NewCenturySchlbk-Italic /NewCenturySchlbk-Roman
    /Palatino-Bold /Palatino-BoldItalic /Palatino-Italic /Palatino-Roman
    /Times-Bold /Times-BoldItalic /Times-Italic /Times-Roman /ZapfChancery-MediumItalic
] {
    dup findfont /CharStrings get ISOLatin1Encoding {
        2 copy known { pop } { 2 index 100 string cvs print ( lacks ) print == } ifelse
    } forall pop pop
} forall
(checked) print
]=])
run_tool(o e r -d ${WORK} -r pesko/ ${WORK}/latin1names.ps)
expect("ISOLatin1Encoding's glyphs in the standard fonts" "${o}${e}${r}" "checked0")

# A font re-encoded with ISOLatin1Encoding shows eacute for code 0xE9.
file(MAKE_DIRECTORY ${WORK}/latin1 ${WORK}/glyphshow)
set(reencode "/Times-Roman findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse } forall\n"
  "/Encoding ISOLatin1Encoding def currentdict end /Times-ISO exch definefont pop\n")
file(WRITE ${WORK}/latin1.ps ${reencode} "/Times-ISO findfont 60 scalefont setfont 10 20 moveto (\\351) show showpage\n")
file(WRITE ${WORK}/glyphshow.ps "/Times-Roman findfont 60 scalefont setfont 10 20 moveto /eacute glyphshow showpage\n")
run_tool(o e r -d ${WORK} -r pesko/ -g 600x600 -o ${WORK}/latin1 ${WORK}/latin1.ps)
expect("the re-encoded font" "${o}${e}${r}" "0")
run_tool(o e r -d ${WORK} -r pesko/ -g 600x600 -o ${WORK}/glyphshow ${WORK}/glyphshow.ps)
expect("eacute by name" "${o}${e}${r}" "0")
expect_same_inked_page("eacute through ISOLatin1Encoding" ${WORK}/latin1/job1-page1.pam ${WORK}/glyphshow/job1-page1.pam)

# A font the printer lacks: findfont answers Courier and says so on the
# job's output; the page prints in Courier.
file(MAKE_DIRECTORY ${WORK}/missing ${WORK}/courier)
file(WRITE ${WORK}/missing.ps "/NoSuchFont findfont 12 scalefont setfont 10 20 moveto (Hello) show showpage\n")
file(WRITE ${WORK}/courier.ps "/Courier findfont 12 scalefont setfont 10 20 moveto (Hello) show showpage\n")
run_tool(o e r -d ${WORK} -r pesko/ -g 600x300 -o ${WORK}/missing ${WORK}/missing.ps)
expect("the missing font" "${o}${e}${r}" "${substitute}0")
run_tool(o e r -d ${WORK} -r pesko/ -g 600x300 -o ${WORK}/courier ${WORK}/courier.ps)
expect_same_inked_page("the missing font printed in Courier" ${WORK}/missing/job1-page1.pam ${WORK}/courier/job1-page1.pam)

# The fonts the disk ships are kept from the jobs from its first run on, as
# the controller keeps them from its first start: on a fresh copy, a plain
# job that writes over Courier's resource file, its outline file or deletes
# either is refused, and the next run draws Courier as before, byte for byte.
copy_default_disk(${WORK}/kept)
file(WRITE ${WORK}/overwrite.ps
  "{ (Resource/Font/Courier) (w) file dup (%!PS-AdobeFont-1.0: Courier\\n) writestring closefile } stopped { $error /errorname get == } if\n"
  "{ (fonts/NimbusMonoPS-Regular.t1) (w) file closefile } stopped { $error /errorname get == } if\n"
  "{ (Resource/Font/Courier) deletefile } stopped { $error /errorname get == } if\n"
  "{ (%os%/scsi0/pesko/fonts/NimbusMonoPS-Regular.t1) deletefile } stopped { $error /errorname get == } if\n")
run_tool(o e r -d ${WORK}/kept -r pesko/ ${WORK}/overwrite.ps)
string(REPEAT "/invalidfileaccess\n" 4 refused)
expect("the shipped Courier overwritten" "${o}${e}${r}" "${refused}0")
foreach(file Resource/Font/Courier fonts/NimbusMonoPS-Regular.t1)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DISK}/pesko/${file} ${WORK}/kept/pesko/${file}
    RESULT_VARIABLE same)
  expect("${file} as shipped" "${same}" "0")
endforeach()
file(MAKE_DIRECTORY ${WORK}/kept/pages)
run_tool(o e r -d ${WORK}/kept -r pesko/ -g 600x300 -o ${WORK}/kept/pages ${WORK}/courier.ps)
expect("Courier after the overwriting job" "${o}${e}${r}" "0")
expect_same_inked_page("Courier as before" ${WORK}/kept/pages/job1-page1.pam ${WORK}/courier/job1-page1.pam)

# Text with spaces advances by the sum of its widths at every size, also
# where glyphs come from outlines and positions leave the fixed-point range
# (the raster only has to hold the current point).
run_tool(o e r -d ${WORK} -r pesko/ -g 64x64 ${JOBS}/advances.ps)
expect("advances at every size" "${o}${e}${r}" "checked0")

# A font one job stores in the jobs' folder's Resource/Font, where the
# controller keeps it, is found by name by the next job, as on the
# controller (not Courier in its place).
file(WRITE ${WORK}/fontUse.ps
  "/LibT3 findfont dup /FontName get == 100 scalefont setfont 72 72 moveto (A) show showpage\n")
run_tool(o e r -d ${WORK} -r pesko/ -g 800x800 -o ${WORK}/stored ${JOBS}/fontStore.ps ${WORK}/fontUse.ps)
expect("a stored font found by the next job" "${o}${e}${r}" "/LibT3\n0")
