# Jobs written to hurt the interpreter, each followed by a plain one-page
# job (plainPage.ps): every one ends in a PostScript error or prints, with
# nothing from the sanitizers, and the plain job after it prints the very
# page it prints alone, byte for byte: no job leaves the next one a changed
# interpreter.  A job
# hostile/NAME.ps prints what hostile/NAME.want holds; what it writes to
# standard error is hostile/NAME.err (nothing when there is no such file).
# Called by CTest with PSTOOL, JOBS (this folder) and WORK (a scratch
# folder).  A job whose text holds the line "% on the copier's page" runs on
# the copier's page instead of the small raster (pstool on a copy of the
# default disk, DISK), and the plain job after it must print the page it prints alone
# there.  A job whose text holds the line "% puts out no page" must leave
# no page of its own.  A job that holds the line "% runs long" (minutes on
# the sanitized build) is a test of its own.  With NAMES given (job names without .ps, separated
# by commas), a run takes those jobs only: the tests that run side by side
# (tools/pstool/CMakeLists.txt) run every job once between them.

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
copy_default_disk(${WORK}/disk)
set(plain ${JOBS}/plainPage.ps)

# The plain job's page when it runs alone.
file(MAKE_DIRECTORY ${WORK}/alone)
run_tool(o e r -g 160x120 -o ${WORK}/alone ${plain})
expect("the plain job alone: status" "${r}" "0")
expect("the plain job alone: errors" "${e}" "")
expect("the plain job alone: printed" "${o}" "plain\n")

# A run on the copier's page starts its standard error with the line of
# the device configuration; the job's errors follow it.
macro(copier_errors variable)
  string(REGEX REPLACE "^Device type is [a-z]+, len [0-9]+\n" "" ${variable} "${${variable}}")
endmacro()

# The plain job's page alone on the copier's page, made when a job needs it.
set(copierAlone "")
function(copier_alone)
  if(copierAlone)
    return()
  endif()
  file(MAKE_DIRECTORY ${WORK}/copier-alone)
  run_tool(o e r -d ${WORK}/disk -o ${WORK}/copier-alone ${plain})
  copier_errors(e)
  expect("the plain job alone on the copier's page: status" "${r}" "0")
  expect("the plain job alone on the copier's page: errors" "${e}" "")
  expect("the plain job alone on the copier's page: printed" "${o}" "plain\n")
  set(copierAlone ${WORK}/copier-alone/job1-page1.pam PARENT_SCOPE)
endfunction()

if(DEFINED NAMES)
  string(REPLACE "," ";" jobs "${NAMES}")
  list(TRANSFORM jobs APPEND .ps)
else()
  file(GLOB jobs RELATIVE ${JOBS}/hostile ${JOBS}/hostile/*.ps)
  list(SORT jobs)
endif()
foreach(job ${jobs})
  if(NOT EXISTS ${JOBS}/hostile/${job})
    message(FATAL_ERROR "no job ${JOBS}/hostile/${job}")
  endif()
  string(REGEX REPLACE "\\.ps$" "" name ${job})
  file(MAKE_DIRECTORY ${WORK}/${name})
  file(STRINGS ${JOBS}/hostile/${job} copier REGEX "^% on the copier's page$")
  if(copier)
    copier_alone()
    set(alone ${copierAlone})
    # A page that fills its display list and spill file: minutes, not seconds.
    set(guard ${PSTOOL_GUARD})
    set(PSTOOL_GUARD 1200)
    run_tool(o e r -d ${WORK}/disk -o ${WORK}/${name} ${JOBS}/hostile/${job} ${plain})
    copier_errors(e)
    set(PSTOOL_GUARD ${guard})
  else()
    set(alone ${WORK}/alone/job1-page1.pam)
    run_tool(o e r -g 160x120 -o ${WORK}/${name} ${JOBS}/hostile/${job} ${plain})
  endif()
  file(READ ${JOBS}/hostile/${name}.want want)
  set(wantErr "")
  if(EXISTS ${JOBS}/hostile/${name}.err)
    file(READ ${JOBS}/hostile/${name}.err wantErr)
  endif()
  file(STRINGS ${JOBS}/hostile/${job} noPage REGEX "^% puts out no page$")
  if(noPage)
    file(GLOB ownPages ${WORK}/${name}/job1-page*)
    if(ownPages)
      list(LENGTH ownPages n)
      message(FATAL_ERROR "${name}: put out pages of its own (${n} files)")
    endif()
  endif()
  expect("${name}: status" "${r}" "0")
  expect("${name}: errors" "${e}" "${wantErr}")
  expect("${name}: printed" "${o}" "${want}plain\n")
  if(NOT EXISTS ${WORK}/${name}/job2-page1.pam)
    message(FATAL_ERROR "${name}: the plain job after it printed no page")
  endif()
  expect_same_inked_page("${name}: the plain job's page after it is the page it prints alone"
    ${WORK}/${name}/job2-page1.pam ${alone})
endforeach()
