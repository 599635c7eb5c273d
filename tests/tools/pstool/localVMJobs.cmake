# The printer runs job after job in one interpreter: what the server loop
# makes for each job outside the job's save (the job's procedure and state)
# is given back, so that local VM in use stays the same from job to job.
# A one-line job that collects local VM and prints what is in use runs 200
# times in one run, on pstool's own device and on a raster of its own size,
# also with a failing job between each two: the amount after the 200th is
# what it was after the 50th.
# Called by CTest with PSTOOL and WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(vm ${WORK}/localVM.ps)
file(WRITE ${vm} "1 vmreclaim vmstatus exch == pop\n")
set(failing ${WORK}/failing.ps)
file(WRITE ${failing} "/x 100 array def nosuchname\n")

# check(WHAT JOBS OPTION...): runs the jobs; every job that prints prints
# the local VM in use, and the 50th and the last of those are the same.
function(check what jobs)
  run_tool(o e r ${ARGN} ${jobs})
  expect("${what}: status" "${r}" "0")
  string(REGEX REPLACE "\n$" "" o "${o}")
  string(REPLACE "\n" ";" used "${o}")
  list(LENGTH used n)
  expect("${what}: jobs that printed" "${n}" "200")
  list(GET used 49 fiftieth)
  list(GET used 199 last)
  expect("${what}: local VM in use after the 200th job (after the first: ${used})" "${last}" "${fiftieth}")
endfunction()

set(jobs "")
set(mixed "")
foreach(i RANGE 1 200)
  list(APPEND jobs ${vm})
  list(APPEND mixed ${vm} ${failing})
endforeach()
check("the job alone" "${jobs}")
check("the job on a raster of its own size" "${jobs}" -g 160x120)
check("the job between failing ones" "${mixed}")
