# Pages of the size given with -g: the page is the raster's size, default
# user space at its lower left whether the raster is tall, square or wide,
# the whole page on the raster, and a portrait page turned onto a wide
# raster whole.  Rasters below the smallest page are refused.
# Called by CTest with PSTOOL and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# At the origin a black bar 16 x 4 pixels and a cyan one 4 x 2 pixels above
# it; in the next job a 2-pixel square in each corner of the page.
file(WRITE ${WORK}/origin.ps
  "currentpagedevice /PageSize get ==\n"
  "0 0 0 1 setcmykcolor 0 0 1.92 0.48 rectfill 1 0 0 0 setcmykcolor 0 0.48 0.48 0.24 rectfill showpage\n")
set(corners
  "0 0 0 1 setcmykcolor currentpagedevice /PageSize get aload pop 0.24 sub exch 0.24 sub exch\n"
  "0 0 0.24 0.24 rectfill 1 index 0 0.24 0.24 rectfill 0 1 index 0.24 0.24 rectfill 0.24 0.24 rectfill showpage\n")
file(WRITE ${WORK}/corners.ps ${corners})
file(WRITE ${WORK}/turned.ps "<< /PageSize [14.4 19.2] >> setpagedevice currentpagedevice /PageSize get ==\n" ${corners})

set(black 000000ff)
set(cyan ff000000)
set(none 00000000)
# -g | the PageSize printed
foreach(case "160x120|[19.2 14.4]" "120x160|[14.4 19.2]" "100x100|[12 12]" "32x8|[3.84 0.96]"
    "1201x150|[144.12 18.0]")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 size)
  list(GET fields 1 pageSize)
  string(REPLACE "x" ";" wh ${size})
  list(GET wh 0 w)
  list(GET wh 1 h)
  file(MAKE_DIRECTORY ${WORK}/${size})
  run_tool(o e r -g ${size} -o ${WORK}/${size} ${WORK}/origin.ps ${WORK}/corners.ps)
  expect("${size}: status" "${r}" "0")
  expect("${size}: the page's size and errors" "${o}${e}" "${pageSize}\n")
  math(EXPR bottom "${h} - 1")
  math(EXPR right "${w} - 1")
  # column, row (from the bottom when negative) | the ink there, a pixel
  # away from the marks' edges
  foreach(probe "0 -1|${black}" "14 -3|${black}" "18 -1|${none}" "0 -5|${cyan}" "2 -6|${cyan}" "6 -5|${none}"
      "0 -8|${none}" "${right} 0|${none}")
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 xy)
    list(GET fields 1 wanted)
    separate_arguments(xy UNIX_COMMAND "${xy}")
    list(GET xy 0 x)
    list(GET xy 1 y)
    if(y LESS 0)
      math(EXPR y "${h} + ${y}")
    endif()
    pam_pixel(${WORK}/${size}/job1-page1.pam ${x} ${y} ${w} px)
    expect("${size}: the origin's marks at ${x} ${y}" "${px}" "${wanted}")
  endforeach()
  foreach(corner "0 0" "${right} 0" "0 ${bottom}" "${right} ${bottom}")
    separate_arguments(xy UNIX_COMMAND "${corner}")
    list(GET xy 0 x)
    list(GET xy 1 y)
    pam_pixel(${WORK}/${size}/job2-page1.pam ${x} ${y} ${w} px)
    expect("${size}: the page's corner on the raster's ${corner}" "${px}" "${black}")
  endforeach()
endforeach()

# With page overlap a wide raster's pages are the same.
file(MAKE_DIRECTORY ${WORK}/overlap)
run_tool(o e r -l -g 160x120 -o ${WORK}/overlap ${WORK}/origin.ps ${WORK}/corners.ps)
expect("160x120 with page overlap: status" "${r}" "0")
foreach(p job1-page1.pam job2-page1.pam)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/160x120/${p} ${WORK}/overlap/${p}
    RESULT_VARIABLE same)
  expect("160x120: ${p} with page overlap" "${same}" "0")
endforeach()

# A portrait page on a wide raster is turned onto it, every corner on it.
file(MAKE_DIRECTORY ${WORK}/turned)
run_tool(o e r -g 160x120 -o ${WORK}/turned ${WORK}/turned.ps)
expect("turned: status, page size and errors" "${r}${o}${e}" "0[14.4 19.2]\n")
foreach(corner "0 0" "159 0" "0 119" "159 119")
  separate_arguments(xy UNIX_COMMAND "${corner}")
  list(GET xy 0 x)
  list(GET xy 1 y)
  pam_pixel(${WORK}/turned/job1-page1.pam ${x} ${y} 160 px)
  expect("turned: the page's corner on the raster's ${corner}" "${px}" "${black}")
endforeach()

# Below the smallest page (32 x 8 pixels): refused, nothing run.
foreach(size 31x8 32x7 8x32)
  run_tool(o e r -g ${size} ${WORK}/origin.ps)
  expect("${size}: refused" "${r}${o}${e}" "2pstool: -g ${size}: a page is at least 32 x 8 pixels\n")
endforeach()
