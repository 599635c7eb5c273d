# Jobs written to hurt the interpreter, each followed by a plain one-page
# job: every one ends in a PostScript error or prints, with nothing from
# the sanitizers, and the plain job after it prints its page.  A job
# hostile/NAME.ps prints what hostile/NAME.want holds; what it writes to
# standard error is hostile/NAME.err (nothing when there is no such file).
# Called by CTest with PSTOOL, JOBS (this folder) and WORK (a scratch
# folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/plain.ps "0 0 0 1 setcmykcolor 10 10 50 30 rectfill (plain) = showpage\n")

file(GLOB jobs RELATIVE ${JOBS}/hostile ${JOBS}/hostile/*.ps)
list(SORT jobs)
foreach(job ${jobs})
  string(REGEX REPLACE "\\.ps$" "" name ${job})
  file(MAKE_DIRECTORY ${WORK}/${name})
  run_tool(o e r -g 160x120 -o ${WORK}/${name} ${JOBS}/hostile/${job} ${WORK}/plain.ps)
  file(READ ${JOBS}/hostile/${name}.want want)
  set(wantErr "")
  if(EXISTS ${JOBS}/hostile/${name}.err)
    file(READ ${JOBS}/hostile/${name}.err wantErr)
  endif()
  expect("${name}: status" "${r}" "0")
  expect("${name}: errors" "${e}" "${wantErr}")
  expect("${name}: printed" "${o}" "${want}plain\n")
  if(NOT EXISTS ${WORK}/${name}/job2-page1.pam)
    message(FATAL_ERROR "${name}: the plain job after it printed no page")
  endif()
endforeach()
