# The printed job log's layout program (disk/spool/joblogheader.ps) with the
# data the controller appends to it, run by pstool.  The prolog stands in
# for fonts and pages, so what the page would show is printed.  Called by
# CTest with PSTOOL, SOURCE (the source tree) and WORK (a scratch folder).

include(${SOURCE}/tests/tools/pstool/jobCheck.cmake)

file(READ ${SOURCE}/tests/server/jobLogLayout/prolog.ps prolog)
file(READ ${SOURCE}/disk/spool/joblogheader.ps program)
set(here ${SOURCE}/tests/server/jobLogLayout)

# Two jobs: every field lands in its column, long ones cut.
file(READ ${here}/data.txt data)
file(WRITE ${WORK}/joblog-two.ps "${prolog}${program}${data}")
run_tool(o e r ${WORK}/joblog-two.ps)
expect("errors of two jobs" "${e}" "")
file(READ ${here}/two.txt wanted)
expect("two jobs" "${o}" "${wanted}")

# Seventy jobs take a second page, which repeats the headings.
set(rows "")
foreach(i RANGE 1 70)
  string(APPEND rows "OK\tdoc${i}\tann\t\t\t12/13/26\t05:00:00\t05:01:00\t00:00:01\t10\tQ415\tLetter\tPlain\t1\t1\t0\t1\t\n")
endforeach()
set(summary "70\n12/13/26 6:10:00\nDate\nAscending\n12/13/26 5:00:00\n12/13/26 6:00:00\n00:00:00\n00:01:10\n70\n0\n70\n70\n")
file(WRITE ${WORK}/joblog-seventy.ps "${prolog}${program}${summary}${rows}")
run_tool(o e r ${WORK}/joblog-seventy.ps)
expect("errors of seventy jobs" "${e}" "")
string(REGEX MATCHALL "<page>" pages "${o}")
list(LENGTH pages n)
expect("pages of seventy jobs" "${n}" "2")
string(REGEX MATCHALL "\ndoc[0-9]+\n" docs "${o}")
list(LENGTH docs n)
expect("rows of seventy jobs" "${n}" "70")
string(FIND "${o}" "Page 2\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the second page has no page number: [${o}]")
endif()
