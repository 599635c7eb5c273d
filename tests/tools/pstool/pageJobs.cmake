# Pages out of pstool: the copier's page as a PAM with the square's ink and
# nothing else, the PageCRC line when page reports are on, copypage and
# copies as pages of their own, and page overlap giving the same bytes.
# Called by CTest with PSTOOL, JOBS (this folder), WORK (a scratch folder) and
# PPD (the copier's device description on the controller's disk).

cmake_policy(SET CMP0053 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/copier ${WORK}/small ${WORK}/overlap)

# The copier: 4925 x 6333 at 600 dpi; a square of 100 points at 72 72 is
# pixels 600 to 1433 across and rows 4900 to 5733 from the top.
file(WRITE ${WORK}/square.ps
  "1183615869 internaldict begin true reportpageinfo end << >> setpagedevice\n"
  "0 0 0 1 setcmykcolor 72 72 100 100 rectfill showpage\n")
run_tool(o e r -o ${WORK}/copier ${WORK}/square.ps)
expect("status of the square" "${r}" "0")
file(GLOB pages ${WORK}/copier/*.pam)
expect("pages of the square" "${pages}" "${WORK}/copier/job1-page1.pam")
set(page ${WORK}/copier/job1-page1.pam)
file(READ ${page} head LIMIT 80)
string(FIND "${head}" "ENDHDR\n" at)
string(SUBSTRING "${head}" 0 ${at} header)
expect("PAM header" "${header}" "P7\nWIDTH 4925\nHEIGHT 6333\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n")
file(SIZE ${page} size)
math(EXPR want "${at} + 7 + 4925 * 6333 * 4")
expect("PAM size" "${size}" "${want}")
foreach(point "610 4910" "1420 5720")
  separate_arguments(xy UNIX_COMMAND "${point}")
  list(GET xy 0 x)
  list(GET xy 1 y)
  pam_pixel(${page} ${x} ${y} 4925 px)
  expect("ink at ${point}" "${px}" "000000ff")
endforeach()
foreach(point "0 0" "598 5300" "1435 5300" "1000 4898" "1000 5735")
  separate_arguments(xy UNIX_COMMAND "${point}")
  list(GET xy 0 x)
  list(GET xy 1 y)
  pam_pixel(${page} ${x} ${y} 4925 px)
  expect("no ink at ${point}" "${px}" "00000000")
endforeach()
if(NOT e MATCHES "^%%\\[ PageImaged: 1; PageCRC:  [0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F] \\]%%\r?\n$")
  message(FATAL_ERROR "PageCRC line: got [${e}]")
endif()

# copypage and showpage make two pages, NumCopies 3 three; with page overlap
# twenty pages come out as without it.
file(WRITE ${WORK}/copies.ps
  "0 0 0 1 setcmykcolor 6 6 12 6 rectfill copypage 1 0 0 0 setcmykcolor 12 12 6 6 rectfill showpage\n")
file(WRITE ${WORK}/three.ps "<< /NumCopies 3 >> setpagedevice 0 0 0 1 setcmykcolor 6 6 12 6 rectfill showpage\n")
set(twenty "")
foreach(i RANGE 1 20)
  string(APPEND twenty "0 0 0 1 setcmykcolor ${i} 6 6 6 rectfill showpage\n")
endforeach()
file(WRITE ${WORK}/twenty.ps "${twenty}")
run_tool(o e r -g 200x300 -o ${WORK}/small ${WORK}/copies.ps ${WORK}/three.ps ${WORK}/twenty.ps)
expect("status of the small pages" "${r}" "0")
file(GLOB pages RELATIVE ${WORK}/small ${WORK}/small/job1-*.pam ${WORK}/small/job2-*.pam)
list(SORT pages)
expect("pages of copypage and copies" "${pages}"
  "job1-page1.pam;job1-page2.pam;job2-page1.pam;job2-page2.pam;job2-page3.pam")
# The first mark is on both pages of the first job, the second only on the
# second page.
pam_pixel(${WORK}/small/job1-page1.pam 100 225 200 first)
pam_pixel(${WORK}/small/job1-page2.pam 100 225 200 second)
pam_pixel(${WORK}/small/job1-page1.pam 125 175 200 firstCyan)
pam_pixel(${WORK}/small/job1-page2.pam 125 175 200 secondCyan)
expect("copypage's mark" "${first}${second}" "000000ff000000ff")
expect("the mark after copypage" "${firstCyan}${secondCyan}" "00000000ff000000")
run_tool(o e r -l -g 200x300 -o ${WORK}/overlap ${WORK}/copies.ps ${WORK}/three.ps ${WORK}/twenty.ps)
expect("status with page overlap" "${r}" "0")
file(GLOB pages RELATIVE ${WORK}/small ${WORK}/small/*.pam)
file(GLOB overlapped RELATIVE ${WORK}/overlap ${WORK}/overlap/*.pam)
list(LENGTH pages n)
expect("pages with page overlap" "${overlapped}" "${pages}")
expect("pages of all three jobs" "${n}" "25")
foreach(p ${pages})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/small/${p} ${WORK}/overlap/${p}
    RESULT_VARIABLE same)
  expect("${p} with page overlap" "${same}" "0")
endforeach()

# On a disk with the copier's device description (its PPD, and the EPD of
# 128-line bands that a disk without a band setting uses) the page is the
# controller's Letter: its imageable area of 4925 x 6333 pixels begins 12
# points (100 pixels) in from the left edge and 22 points (183 pixels) down
# from the top, in lines of 4928 pixels; the square at 72 72 is pixels 500
# to 1333 across and rows 4983 to 5816.
file(MAKE_DIRECTORY ${WORK}/device/q415 ${WORK}/controller)
get_filename_component(deviceFolder ${PPD} DIRECTORY)
file(COPY ${PPD} ${deviceFolder}/q415128.epd DESTINATION ${WORK}/device/q415)
run_tool(o e r -d ${WORK}/device -o ${WORK}/controller ${WORK}/square.ps)
expect("status of the controller's square" "${r}" "0")
set(page ${WORK}/controller/job1-page1.pam)
file(READ ${page} head LIMIT 80)
string(FIND "${head}" "ENDHDR\n" at)
string(SUBSTRING "${head}" 0 ${at} header)
expect("controller's PAM header" "${header}" "P7\nWIDTH 4928\nHEIGHT 6333\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n")
foreach(point "505 4990" "1328 5810")
  separate_arguments(xy UNIX_COMMAND "${point}")
  list(GET xy 0 x)
  list(GET xy 1 y)
  pam_pixel(${page} ${x} ${y} 4928 px)
  expect("controller's ink at ${point}" "${px}" "000000ff")
endforeach()
foreach(point "495 5300" "1338 5300" "1000 4978" "1000 5821" "4927 0")
  separate_arguments(xy UNIX_COMMAND "${point}")
  list(GET xy 0 x)
  list(GET xy 1 y)
  pam_pixel(${page} ${x} ${y} 4928 px)
  expect("no ink of the controller's at ${point}" "${px}" "00000000")
endforeach()
