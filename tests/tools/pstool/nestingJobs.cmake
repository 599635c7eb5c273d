# Patterns nested in patterns, and masks, glyphs and images painted with
# patterns that have a cell and with patterns tiled directly.  Every depth
# of nested patterns prints the page the innermost pattern alone prints, or,
# past the depth the graphics-state stack holds (32 states, three a level),
# ends in limitcheck; the plain job after each prints the page it prints
# alone.  Masks and glyphs painted with a pattern of solid cells, cached or
# tiled directly, are the page painted in black; a sampled image keeps its
# own colours.  Called by CTest with PSTOOL, JOBS (this folder), DISK (the
# default disk) and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
copy_default_disk(${WORK}/disk)
set(plain ${JOBS}/plainPage.ps)

# A job of the text given followed by the nesting job file's body.
function(job_file file first body)
  file(READ ${JOBS}/nesting/${body} text)
  file(WRITE ${file} "${first}\n${text}")
endfunction()

function(expect_printed what out err status wanted)
  expect("${what}: status" "${status}" "0")
  expect("${what}: errors" "${err}" "")
  expect("${what}: printed" "${out}" "${wanted}")
endfunction()

# ---- Depths of nested patterns on a small raster ----

file(MAKE_DIRECTORY ${WORK}/alone)
run_tool(o e r -g 300x300 -o ${WORK}/alone ${plain})
expect_printed("the plain job alone" "${o}" "${e}" "${r}" "plain\n")
set(alone ${WORK}/alone/job1-page1.pam)

job_file(${WORK}/depth0.ps "/depth 0 def" patterns.ps)
file(MAKE_DIRECTORY ${WORK}/depth0)
run_tool(o e r -g 300x300 -o ${WORK}/depth0 ${WORK}/depth0.ps)
expect_printed("the innermost pattern alone" "${o}" "${e}" "${r}" "printed\n")
set(innermost ${WORK}/depth0/job1-page1.pam)

foreach(depth RANGE 1 12)
  job_file(${WORK}/depth${depth}.ps "/depth ${depth} def" patterns.ps)
  file(MAKE_DIRECTORY ${WORK}/depth${depth})
  run_tool(o e r -g 300x300 -o ${WORK}/depth${depth} ${WORK}/depth${depth}.ps ${plain})
  expect("depth ${depth}: status" "${r}" "0")
  if(depth LESS_EQUAL 8 OR o STREQUAL "printed\nplain\n")
    expect_printed("depth ${depth}" "${o}" "${e}" "${r}" "printed\nplain\n")
    expect_same_inked_page("depth ${depth}: the page of the innermost pattern alone"
      ${WORK}/depth${depth}/job1-page1.pam ${innermost})
    set(next ${WORK}/depth${depth}/job2-page1.pam)
  else()
    expect("depth ${depth}: printed" "${o}" "plain\n")
    if(NOT e MATCHES "^%%\\[ Error: limitcheck; OffendingCommand: rectfill \\]%%")
      message(FATAL_ERROR "depth ${depth}: got [${e}], wanted limitcheck in rectfill")
    endif()
    set(next ${WORK}/depth${depth}/job2-page1.pam)
  endif()
  expect_same_inked_page("depth ${depth}: the plain job's page after it" ${next} ${alone})
endforeach()

# ---- The copier's page, rendered in line and on a thread of its own ----

# Pages of the copier are large: compared as files, and inked when they
# differ from the blank page of a job that only shows its page.  Each is
# removed once compared.
file(WRITE ${WORK}/blank.ps "showpage\n")
function(expect_same_copier_page what first second blank)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${second} RESULT_VARIABLE same)
  expect("${what}" "${same}" "0")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${blank} RESULT_VARIABLE same)
  expect("${what}: ink" "${same}" "1")
endfunction()
macro(copier_errors variable)
  string(REGEX REPLACE "^Device type is [a-z]+, len [0-9]+\n" "" ${variable} "${${variable}}")
endmacro()

file(MAKE_DIRECTORY ${WORK}/copier-alone)
run_tool(o e r -d ${WORK}/disk -o ${WORK}/copier-alone ${WORK}/blank.ps ${plain})
copier_errors(e)
expect_printed("the plain job alone on the copier's page" "${o}" "${e}" "${r}" "plain\n")
set(copierBlank ${WORK}/copier-alone/job1-page1.pam)
set(copierAlone ${WORK}/copier-alone/job2-page1.pam)
foreach(how inline threaded)
  set(flags "")
  if(how STREQUAL threaded)
    set(flags -l)
  endif()
  set(out ${WORK}/copier-${how})
  file(MAKE_DIRECTORY ${out})
  run_tool(o e r -d ${WORK}/disk ${flags} -o ${out} ${WORK}/depth0.ps ${WORK}/depth4.ps ${WORK}/depth8.ps ${plain})
  copier_errors(e)
  expect_printed("depths 0, 4 and 8 on the copier's page (${how})" "${o}" "${e}" "${r}"
    "printed\nprinted\nprinted\nplain\n")
  foreach(job 2 3)
    expect_same_copier_page("the copier's page of job ${job} (${how}): the innermost pattern's"
      ${out}/job${job}-page1.pam ${out}/job1-page1.pam ${copierBlank})
  endforeach()
  expect_same_copier_page("the plain job's copier page after them (${how})"
    ${out}/job4-page1.pam ${copierAlone} ${copierBlank})
  file(REMOVE_RECURSE ${out})
endforeach()

# ---- Masks, glyphs and images painted with patterns ----

# Solid cells: a pattern whose cell is cached, one too large for a cell
# (tiled directly through each mark), and the uncoloured form of it.
set(cell "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 /YStep 10 /PaintProc { pop 0 0 10 10 rectfill } >> matrix makepattern setpattern")
set(big "/BBox [0 0 3000 3000] /XStep 3000 /YStep 3000 /PaintProc { pop 0 0 3000 3000 rectfill } >> matrix makepattern")
set(direct "<< /PatternType 1 /PaintType 1 /TilingType 1 ${big} setpattern")
set(uncoloured "0 << /PatternType 1 /PaintType 2 /TilingType 1 ${big} setpattern")
set(jobs "")
foreach(paint black cell direct uncoloured)
  if(paint STREQUAL black)
    set(text "0 setgray")
  else()
    set(text "${${paint}}")
  endif()
  job_file(${WORK}/marks-${paint}.ps "/paint { ${text} } def" marks.ps)
  list(APPEND jobs ${WORK}/marks-${paint}.ps)
endforeach()
file(MAKE_DIRECTORY ${WORK}/marks-alone)
run_tool(o e r -g 600x600 -o ${WORK}/marks-alone ${plain})
expect_printed("the plain job alone on the larger raster" "${o}" "${e}" "${r}" "plain\n")
file(MAKE_DIRECTORY ${WORK}/marks)
run_tool(o e r -g 600x600 -o ${WORK}/marks ${jobs} ${plain})
expect_printed("marks" "${o}" "${e}" "${r}" "printed\nprinted\nprinted\nprinted\nplain\n")
foreach(job 2 3 4)
  expect_same_inked_page("marks of job ${job}: the marks in black"
    ${WORK}/marks/job${job}-page1.pam ${WORK}/marks/job1-page1.pam)
endforeach()
expect_same_inked_page("the plain job's page after the marks"
  ${WORK}/marks/job5-page1.pam ${WORK}/marks-alone/job1-page1.pam)

# The same on the copier's page, the pattern tiled directly.
file(MAKE_DIRECTORY ${WORK}/copier-marks)
run_tool(o e r -d ${WORK}/disk -o ${WORK}/copier-marks ${WORK}/marks-black.ps ${WORK}/marks-direct.ps ${plain})
copier_errors(e)
expect_printed("marks on the copier's page" "${o}" "${e}" "${r}" "printed\nprinted\nplain\n")
expect_same_copier_page("the copier's page of the marks tiled directly: the marks in black"
  ${WORK}/copier-marks/job2-page1.pam ${WORK}/copier-marks/job1-page1.pam ${copierBlank})
expect_same_copier_page("the plain job's copier page after the marks"
  ${WORK}/copier-marks/job3-page1.pam ${copierAlone} ${copierBlank})
file(REMOVE_RECURSE ${WORK}/copier-marks ${WORK}/copier-alone)
