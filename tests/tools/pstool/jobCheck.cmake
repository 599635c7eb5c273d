# What the pstool job scripts share: running the tool (PSTOOL) with
# arguments, and comparing what it gave with what is wanted.

function(run_tool out err status)
  execute_process(COMMAND ${PSTOOL} ${ARGN}
    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r TIMEOUT 60)
  set(${out} "${o}" PARENT_SCOPE)
  set(${err} "${e}" PARENT_SCOPE)
  set(${status} "${r}" PARENT_SCOPE)
endfunction()

function(expect what got wanted)
  if(NOT "${got}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what}: got [${got}], wanted [${wanted}]")
  endif()
endfunction()
