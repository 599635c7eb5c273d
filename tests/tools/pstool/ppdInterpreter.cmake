# The copier's device description speaks for the interpreter that runs its
# jobs: its language level, version and revision are those the interpreter
# itself answers.  Called by CTest with PSTOOL and PPD (the device
# description on the controller's disk).

cmake_policy(SET CMP0053 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/interpreter.ps "languagelevel == version == revision ==\n")
run_tool(o e r ${CMAKE_CURRENT_BINARY_DIR}/interpreter.ps)
expect("status of the job" "${r}" "0")
if(NOT o MATCHES "^([0-9]+)\n\\(([^)]*)\\)\n([0-9]+)\n$")
  message(FATAL_ERROR "the interpreter's answers: got [${o}]")
endif()
set(level ${CMAKE_MATCH_1})
set(version ${CMAKE_MATCH_2})
set(revision ${CMAKE_MATCH_3})

file(READ ${PPD} ppd)
if(NOT ppd MATCHES "\n\\*LanguageLevel: \"([0-9]+)\"")
  message(FATAL_ERROR "${PPD} has no *LanguageLevel")
endif()
expect("*LanguageLevel against languagelevel" "${CMAKE_MATCH_1}" "${level}")
# *PSVersion: "(version) revision", as the printer query answers them.
if(NOT ppd MATCHES "\n\\*PSVersion: \"\\(([^)]*)\\) ([0-9]+)\"")
  message(FATAL_ERROR "${PPD} has no *PSVersion")
endif()
expect("*PSVersion's version against version" "${CMAKE_MATCH_1}" "${version}")
expect("*PSVersion's revision against revision" "${CMAKE_MATCH_2}" "${revision}")
