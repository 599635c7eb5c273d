# The printer runs the same job for ever: the groff document groffPage.ps
# (made from groffPage.tr with "groff -Tps"; its prolog re-encodes six
# standard fonts and defines them in every job) sent 200 times in one run,
# then the plain one-page job.  Global VM in use after the last groff job
# is what it was after the first, no job reports an error, and the plain
# job's page is byte for byte the page it prints alone.  Needs the
# standard fonts on the default disk (DISK).
# Called by CTest with PSTOOL, JOBS (this folder), DISK and WORK (a scratch
# folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)
# Two hundred jobs in one run: more time than one job gets.
set(PSTOOL_GUARD 800)

if(NOT EXISTS ${DISK}/pesko/fonts/NimbusRoman-Regular.t1)
  message(STATUS "fonts-urw-base35 is not installed: no standard fonts to find")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/alone ${WORK}/repeated)
copy_default_disk(${WORK})
set(plain ${JOBS}/plainPage.ps)
set(groff ${JOBS}/groffPage.ps)
set(vm ${WORK}/globalVM.ps)
file(WRITE ${vm} "currentglobal true setglobal vmstatus pop (global VM in use: ) print = pop setglobal\n")

run_tool(o e r -d ${WORK} -r pesko/ -g 160x120 -o ${WORK}/alone ${plain})
expect("the plain job alone: status" "${r}" "0")
expect("the plain job alone: errors" "${e}" "")
expect("the plain job alone: printed" "${o}" "plain\n")

set(jobs ${groff} ${vm})
foreach(i RANGE 2 200)
  list(APPEND jobs ${groff})
endforeach()
list(APPEND jobs ${vm} ${plain})
run_tool(o e r -d ${WORK} -r pesko/ -g 160x120 -o ${WORK}/repeated ${jobs})
expect("repeated jobs: status" "${r}" "0")
expect("repeated jobs: errors" "${e}" "")
if(NOT o MATCHES "^global VM in use: ([0-9]+)\nglobal VM in use: ([0-9]+)\nplain\n$")
  message(FATAL_ERROR "repeated jobs: printed [${o}]")
endif()
expect("global VM in use after the 200th groff job (after the first: ${CMAKE_MATCH_1})" "${CMAKE_MATCH_2}"
  "${CMAKE_MATCH_1}")
expect_same_inked_page("the plain job's page after 200 groff jobs is the page it prints alone"
  ${WORK}/repeated/job203-page1.pam ${WORK}/alone/job1-page1.pam)
