# Runs pstool over the graphics job and checks what it prints.  Called by
# CTest with PSTOOL (the program) and JOBS (the folder of the job files).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

run_tool(o e r ${JOBS}/graphics.ps)
set(wanted "[0.0 1.0 -1.0 0.0 0.0 0.0]\n1.0\n2.0\n/undefinedresult\n[0.5 -0.0 -0.0 0.25 -3.0 -2.0]\n[1.0 2.0 3.0 4.0 15.0 26.0]\n[1.0 0.0 0.0 1.0 0.0 0.0]\n[1.0 0.0 0.0 1.0 0.0 0.0]\n[1.0 0.0 0.0 1.0 10.0 20.0]\n[3.0 0.0 0.0 4.0 0.0 0.0]\n[-1.0 0.0 -0.0 -1.0 0.0 0.0]\n12.0\n22.0\n2.0\n2.0\n1.0\n1.0\n1.0\n1.0\n2.5\n2.5\n[1.0 0.0 0.0 1.0 0.0 0.0]\n[0.0 0.0 10.0 10.0]\n5\n[10.0 0.0 10.0 0.0]\n/limitcheck\n/rangecheck\n{1 exch sub}\n3\n4\n")
if(NOT "${o}" STREQUAL "${wanted}")
  message(FATAL_ERROR "graphics job printed [${o}], wanted [${wanted}]")
endif()
if(NOT "${e}" STREQUAL "" OR NOT "${r}" STREQUAL "0")
  message(FATAL_ERROR "graphics job errors [${e}], status ${r}")
endif()
