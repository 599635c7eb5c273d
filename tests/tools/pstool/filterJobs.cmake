# Runs pstool over the filter job and checks what it prints.  Called by
# CTest with PSTOOL (the program) and JOBS (the folder of the job files).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

run_tool(o e r ${JOBS}/filters.ps)
set(wanted "Hello\nz~>\nAAAAAAAAA\n/ioerror\npart of the job\nafter the subfile\n66\n-1\nfalse\n-----A---B\ntrue\n")
if(NOT "${o}" STREQUAL "${wanted}")
  message(FATAL_ERROR "filter job printed [${o}], wanted [${wanted}]")
endif()
if(NOT "${e}" STREQUAL "" OR NOT "${r}" STREQUAL "0")
  message(FATAL_ERROR "filter job errors [${e}], status ${r}")
endif()
