# Runs pstool over the job files beside this script and checks what it
# prints.  Called by CTest with PSTOOL (the program) and JOBS (this folder).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

set(flushing "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n")

# An error ends its job with the error handler's report; the next job runs.
run_tool(o e r ${JOBS}/divide.ps ${JOBS}/next.ps)
expect("status after job errors" "${r}" "0")
expect("error reports"
  "${e}"
  "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n${flushing}%%[ Error: undefined; OffendingCommand: nosuchname ]%%\n${flushing}")

# Standard input is a job too.
execute_process(COMMAND ${PSTOOL} INPUT_FILE ${JOBS}/next.ps
  OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r TIMEOUT ${PSTOOL_GUARD})
expect("status of standard input" "${r}" "0")
expect("error of standard input" "${e}" "%%[ Error: undefined; OffendingCommand: nosuchname ]%%\n${flushing}")

# A job fed in many small buffers behaves as one fed at once.
run_tool(o1 e1 r1 ${JOBS}/split.ps ${JOBS}/divide.ps)
expect("split job error" "${e1}"
  "%%[ Error: undefined; OffendingCommand: reachedtheend ]%%\n${flushing}%%[ Error: undefinedresult; OffendingCommand: div ]%%\n${flushing}")
foreach(size 1 2 3 7 64)
  run_tool(o2 e2 r2 -b ${size} ${JOBS}/split.ps ${JOBS}/divide.ps)
  expect("standard output in buffers of ${size}" "${o2}" "${o1}")
  expect("errors in buffers of ${size}" "${e2}" "${e1}")
  expect("status in buffers of ${size}" "${r2}" "${r1}")
endforeach()

# Without its VM image the interpreter cannot run: a message and a failure.
run_tool(o e r -v ${JOBS}/no-such-folder ${JOBS}/next.ps)
expect("status without an image" "${r}" "1")
expect("message without an image" "${e}" "ZUVUDudaravuvo: Cannot find initial VM file.\n")

# What a job prints reaches standard output.
run_tool(o e r ${JOBS}/hello.ps)
expect("hello" "${o}" "hello")
expect("hello errors" "${e}" "")
foreach(size 1 3)
  run_tool(o e r -b ${size} ${JOBS}/hello.ps ${JOBS}/divide.ps ${JOBS}/hello.ps)
  expect("hello around an error in buffers of ${size}" "${o}" "hellohello")
endforeach()

# A for loop runs its procedure once per control value.
run_tool(o e r ${JOBS}/loop.ps)
expect("for loop count" "${o}" "4")
expect("for loop errors" "${e}" "")

# An error reports its name; the next job still runs and prints.
run_tool(o e r ${JOBS}/divide.ps ${JOBS}/loop.ps)
expect("after an error" "${o}" "4")
expect("error before the loop" "${e}" "%%[ Error: undefinedresult; OffendingCommand: div ]%%\n${flushing}")

# currentfile reads the rest of the job; stopped catches an error.
run_tool(o e r ${JOBS}/currentfile.ps)
expect("currentfile" "${o}" "read by the job, caught")
expect("currentfile errors" "${e}" "")
execute_process(COMMAND ${PSTOOL} INPUT_FILE ${JOBS}/currentfile.ps
  OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE r TIMEOUT ${PSTOOL_GUARD})
expect("currentfile from standard input" "${o}" "read by the job, caught")

# internaldict answers its dictionary to the one password only.
run_tool(o e r ${JOBS}/internaldict.ps)
expect("internaldict" "${o}"
  "42 refused refused\nok known dicttype refused refused refused 32 kept room all copied removed still probe")
expect("internaldict errors" "${e}" "")

# The resource operators: the image's own procedure set and a job's instance.
run_tool(o e r ${JOBS}/resource.ps)
expect("resources" "${o}" "yes42 found gone")
expect("missing resource" "${e}" "%%[ Error: undefinedresource; OffendingCommand: findresource ]%%\n${flushing}")

# The folder given with -d is the disk: a job's relative names are files of
# that folder; names that leave it are refused; missing files are undefined.
set(disk ${CMAKE_CURRENT_BINARY_DIR}/pstool-disk)
file(REMOVE_RECURSE ${disk})
file(MAKE_DIRECTORY ${disk})
file(WRITE ${disk}/fromhost.txt "put there by the host\n")
run_tool(o e r -d ${disk} ${JOBS}/diskfiles.ps ${JOBS}/diskrefused.ps)
expect("disk files"
  "${o}"
  "put there by the host\nwritten on the disk\nnotes.txt listed\n%disk0%notes.txt listed\nrenamed\n19 bytes\nwritten on the disk\ndeleted\nran inner\njobs/inner.ps listed\ninvalidfileaccess\ninvalidfileaccess\ninvalidfileaccess\ninvalidfileaccess\ninvalidfileaccess\ninvalidfileaccess\ninvalidfileaccess\nnot found\nundefinedfilename\nundefinedfilename\nundefinedfilename\n")
expect("disk file errors" "${e}" "")
expect("disk file status" "${r}" "0")
file(READ ${disk}/left.txt left)
expect("file left for the host" "${left}" "for the host")
file(GLOB remaining RELATIVE ${disk} ${disk}/*)
list(SORT remaining)
expect("what the jobs left on the disk" "${remaining}" "fromhost.txt;left.txt")
file(REMOVE_RECURSE ${disk})

# A damaged image: the loader's reports and a failure; no job runs.
set(badvm ${CMAKE_CURRENT_BINARY_DIR}/pstool-badvm)
file(REMOVE_RECURSE ${badvm})
file(MAKE_DIRECTORY ${badvm})
file(WRITE ${badvm}/PostScript.VM "not an image")
run_tool(o e r -v ${badvm} ${JOBS}/hello.ps)
expect("status with a damaged image" "${r}" "1")
expect("output with a damaged image" "${o}" "")
string(FIND "${e}" "Can't find a VM to restore!\nZUVUDudaravuvo: Cannot find initial VM file.\n" at)
if(at LESS 1)
  message(FATAL_ERROR "messages with a damaged image: [${e}]")
endif()
file(REMOVE_RECURSE ${badvm})

# The context operators in a job: refused under the job's save, working
# within the job's own context.
run_tool(o e r ${JOBS}/contexts.ps)
expect("contexts" "${o}" "ctx invalidcontext unmatchedmark invalidcontext invalidcontext locked conditiontype yielded invalidaccess 0")
expect("contexts errors" "${e}" "")

# Binary tokens and object sequences: tokens with their error texts, objects
# written with writeobject and read back in every object format.
set(disk ${CMAKE_CURRENT_BINARY_DIR}/pstool-binary)
file(REMOVE_RECURSE ${disk})
file(MAKE_DIRECTORY ${disk})
run_tool(o e r -d ${disk} ${JOBS}/binary.ps)
set(object "[1 2.5 (ab) /n [true null]]\n")
expect("binary"
  "${o}"
  "-1\n-2\n1.0\n65536\nsyntaxerror binary token, type=141\n/add\nundefined system200\nsyntaxerror bin obj seq, type=128, elements=1, size=11, sequence too short\n[5 -2]\n${object}${object}${object}${object}71 0 7\n{[1 2.5 (ab) /n [true null]]}\ntypecheck\nlimitcheck\nok\ninvalidaccess\nrangecheck\n2\n")
expect("binary errors" "${e}" "")
file(REMOVE_RECURSE ${disk})

# eexec: hexadecimal cipher text in the job, binary cipher text in a string.
run_tool(o e r ${JOBS}/eexec.ps)
expect("eexec" "${o}" "before\ndecrypted from hexadecimal\non systemdict\nafter\ndecrypted from a string\n")
expect("eexec errors" "${e}" "")

# System and user parameters: compatibility values, JobTimeout's rounding,
# passwords that currentsystemparams never shows and that match as integer
# or string, keys that need the password (FactoryDefaults too), a job name
# kept to its first 100 characters, and the
# second each refused check waits (four of them here).  The job's settings
# are kept in a disk folder of its own.
set(disk ${CMAKE_CURRENT_BINARY_DIR}/pstool-params)
file(REMOVE_RECURSE ${disk})
file(MAKE_DIRECTORY ${disk})
string(TIMESTAMP before "%s" UTC)
run_tool(o e r -d ${disk} ${JOBS}/params.ps)
string(TIMESTAMP after "%s" UTC)
file(REMOVE_RECURSE ${disk})
string(REPLACE "\n" "|" o "${o}")
expect("params"
  "${o}"
  "3|stringtype|stringtype|integertype|stringtype|integertype|integertype|integertype|15|15|true|false|false|false|false|true|true|false|(channel keys alone)|true|/invalidaccess|true|/invalidaccess|true|false|0|(password removed)|true|(this job)|(this job)|100|100|/Communications|true|true|(%RODA_Pending%)|(%RODA_NV%)|(%RODA%)|(%disk0%)|(%os%)|")
expect("params errors" "${e}" "")
# Each job's time limit starts as the system JobTimeout: the limit a job
# sets for itself does not reach the job after it.
set(disk ${CMAKE_CURRENT_BINARY_DIR}/pstool-jobtimeout)
file(REMOVE_RECURSE ${disk})
file(MAKE_DIRECTORY ${disk})
file(WRITE ${disk}/own.ps "<< /JobTimeout 1 >> setuserparams currentuserparams /JobTimeout get ==\n")
file(WRITE ${disk}/show.ps "currentuserparams /JobTimeout get ==\n")
file(WRITE ${disk}/system.ps "<< /JobTimeout 300 >> setsystemparams\n")
run_tool(o e r -d ${disk} ${disk}/own.ps ${disk}/show.ps ${disk}/system.ps ${disk}/show.ps)
file(REMOVE_RECURSE ${disk})
expect("job time limits" "${o}" "1\n0\n300\n")
expect("job time limit errors" "${e}" "")

math(EXPR waited "${after} - ${before}")
if(waited LESS 4)
  message(FATAL_ERROR "refused password checks waited ${waited} s, wanted at least 4")
endif()
