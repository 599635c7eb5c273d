# Runs pstool over the font job on a copy of the default disk (DISK), whose
# resource database gives each of the 35 standard names its font file.
# Called by CTest with PSTOOL, JOBS, DISK and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

if(NOT EXISTS ${DISK}/pesko/fonts/NimbusRoman-Regular.t1)
  message(STATUS "fonts-urw-base35 is not installed: no standard fonts to find")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${DISK}/pesko DESTINATION ${WORK})

set(flushing "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n")
string(REPEAT "1== " 35 every)
run_tool(o e r -d ${WORK} -r pesko/ ${JOBS}/fonts.ps)
expect("fonts status" "${r}" "0")
expect("fonts found" "${o}" "${every}|12 0 0 12 0 0 |refused|")
expect("missing font" "${e}"
  "%%[ Error: undefinedresource; OffendingCommand: findresource ]%%\n${flushing}")
