# What the pstool job scripts share: running the tool (PSTOOL) with
# arguments, comparing what it gave with what is wanted, and reading the
# pages it wrote.

# Seconds a run of the tool may take before it counts as hung: a guard
# against a run that never ends only (its status then names the timeout),
# far beyond what the sanitized tool needs on a busy two-core machine and
# still below the test's own CTest limit.
set(PSTOOL_GUARD 300)

# The tool run in the given working folder.
function(run_tool_in folder out err status)
  execute_process(COMMAND ${PSTOOL} ${ARGN} WORKING_DIRECTORY ${folder}
    OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r TIMEOUT ${PSTOOL_GUARD})
  set(${out} "${o}" PARENT_SCOPE)
  set(${err} "${e}" PARENT_SCOPE)
  set(${status} "${r}" PARENT_SCOPE)
endfunction()

function(run_tool out err status)
  run_tool_in(${CMAKE_CURRENT_BINARY_DIR} o e r ${ARGN})
  set(${out} "${o}" PARENT_SCOPE)
  set(${err} "${e}" PARENT_SCOPE)
  set(${status} "${r}" PARENT_SCOPE)
endfunction()

# A copy of the default disk's resource folder (DISK/pesko) in the folder
# given, for a test to run the tool on: no test runs on the build's own disk,
# whose folder the tool would write its parameters, screen cache and spill
# files into, and whose spill files every start clears.  The interpreter's
# own files are left behind, should a run by hand have left some there.
function(copy_default_disk folder)
  file(MAKE_DIRECTORY ${folder})
  file(COPY ${DISK}/pesko DESTINATION ${folder}
    PATTERN PSeerom EXCLUDE PATTERN PSparams EXCLUDE PATTERN PSscreen EXCLUDE PATTERN "PSslist*" EXCLUDE)
endfunction()

function(expect what got wanted)
  if(NOT "${got}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what}: got [${got}], wanted [${wanted}]")
  endif()
endfunction()

# The pixel at x, y of a PAM as eight hex digits (C, M, Y, K).
function(pam_pixel file x y width out)
  file(READ ${file} head LIMIT 80)
  string(FIND "${head}" "ENDHDR\n" at)
  math(EXPR offset "${at} + 7 + (${y} * ${width} + ${x}) * 4")
  file(READ ${file} bytes OFFSET ${offset} LIMIT 4 HEX)
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Two page files must hold the same bytes, and the first must have ink.
function(expect_same_inked_page what first second)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first} ${second} RESULT_VARIABLE same)
  expect("${what}" "${same}" "0")
  file(READ ${first} page HEX)
  if(NOT page MATCHES "ff")
    message(FATAL_ERROR "the text printed no ink")
  endif()
endfunction()
