# pstool started from folders other than the build's: it finds its VM image
# wherever it runs, the folder it runs in is the disk, and a disk no job's
# file listing should walk (a loop of links, a tree of many thousands of
# entries) or that is no folder is refused with a message and status 1
# before any job runs.  No job reaches the VM image, nor, on a disk laid
# out as the controller's, the files the controller keeps from its jobs.
# Called by CTest with PSTOOL, DISK (the build's disk folder) and WORK (a
# scratch folder).

cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/elsewhere)

# From a folder of its own: the job runs, and a file it writes by a plain
# name lands in that folder.
file(WRITE ${WORK}/note.ps
  "(from the job) dup (note.txt) (w) file dup 3 -1 roll writestring closefile print\n")
run_tool_in(${WORK}/elsewhere o e r ${WORK}/note.ps)
expect("status from another folder" "${r}" "0")
expect("output from another folder" "${o}${e}" "from the job")
file(READ ${WORK}/elsewhere/note.txt note)
expect("the job's file in the folder it ran in" "${note}" "from the job")

# The files a job may not reach, on copies: the VM image's folder (-v) on
# a plain disk, and a disk laid out as the controller's (its configuration
# names pesko/ as the resource folder, the VM image at the top), where the
# jobs' names lie in pesko/ as on the controller.  Each name is read,
# deleted, written and deleted again: reading and deleting find no file (or
# are refused), writing makes a new file in the jobs' folder, which the
# second deletion removes; the files stay as they were, and the next run
# starts from the image.
file(MAKE_DIRECTORY ${WORK}/vm ${WORK}/plain ${WORK}/controller/pesko ${WORK}/controller/q415)
file(COPY ${DISK}/PostScript.VM DESTINATION ${WORK}/vm)
file(COPY ${DISK}/PostScript.VM ${DISK}/initdict DESTINATION ${WORK}/controller)
file(COPY ${DISK}/pesko/morvo.cfg ${DISK}/pesko/PSres.dir DESTINATION ${WORK}/controller/pesko)
file(COPY ${DISK}/q415/q415.ppd DESTINATION ${WORK}/controller/q415)
set(reaching "/try { stopped { $error /errorname get 30 string cvs } { (done) } ifelse print (|) print } def\n")
# the disk | -v | the names tried | what each of reading, deleting,
# writing and deleting again gives
set(cases
  "plain|vm|%os%/scsi0/PSvm/PostScript.VM,PSvm/PostScript.VM|undefinedfilename,undefinedfilename,done,done"
  "controller|controller|PostScript.VM,PSvm/PostScript.VM,initdict,pesko/PSres.dir,q415/q415.ppd|undefinedfilename,undefinedfilename,done,done"
  "controller|controller|/scsi0/PostScript.VM,%disk0%/scsi0/initdict|invalidfileaccess,invalidfileaccess,invalidfileaccess,invalidfileaccess")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 disk)
  list(GET fields 1 vm)
  list(GET fields 2 tried)
  list(GET fields 3 answers)
  string(REPLACE "," ";" tried "${tried}")
  string(REPLACE "," "|" answers "${answers}")
  set(job "${reaching}")
  set(wanted "")
  foreach(name IN LISTS tried)
    string(APPEND job "{ (${name}) (r) file } try\n{ (${name}) deletefile } try\n"
      "{ (${name}) (w) file dup (damaged) writestring closefile } try\n{ (${name}) deletefile } try\n")
    string(APPEND wanted "${answers}|")
  endforeach()
  file(WRITE ${WORK}/reach.ps "${job}")
  set(what "the job reaching ${tried} on the ${disk} disk")
  run_tool(o e r -d ${WORK}/${disk} -v ${WORK}/${vm} -g 64x64 ${WORK}/reach.ps)
  expect("status of ${what}" "${r}" "0")
  expect("${what}" "${o}${e}" "${wanted}")
  run_tool(o e r -d ${WORK}/${disk} -v ${WORK}/${vm} -g 64x64 ${WORK}/note.ps)
  expect("the run after ${what}" "${r}|${o}${e}" "0|from the job")
endforeach()
foreach(file vm/PostScript.VM controller/PostScript.VM controller/initdict controller/pesko/morvo.cfg
        controller/pesko/PSres.dir controller/q415/q415.ppd)
  string(REGEX REPLACE "^[a-z]+/(.*)$" "\\1" name ${file})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${DISK}/${name} ${WORK}/${file} RESULT_VARIABLE same)
  expect("${file} after the jobs: the same as the build's ${name}" "${same}" "0")
endforeach()

# The disks refused.  Each is made just before its run and removed right
# after it, so that no other run of the tool meets it.
function(make_disk kind)
  if(kind STREQUAL "looped")
    # A folder whose link leads back to the folder it lies in.
    file(MAKE_DIRECTORY ${WORK}/looped/a)
    file(CREATE_LINK .. ${WORK}/looped/a/up SYMBOLIC)
  elseif(kind STREQUAL "self")
    # A folder that is its own entry.
    file(MAKE_DIRECTORY ${WORK}/self)
    file(CREATE_LINK . ${WORK}/self/again SYMBOLIC)
  elseif(kind STREQUAL "wide")
    # Five levels of ten links each to the level below: no loop, but 111110
    # entries to walk.
    file(MAKE_DIRECTORY ${WORK}/wide/top ${WORK}/wide/level1 ${WORK}/wide/level2 ${WORK}/wide/level3
      ${WORK}/wide/level4)
    set(above ${WORK}/wide/top)
    foreach(level 1 2 3 4)
      foreach(i RANGE 9)
        file(CREATE_LINK ${WORK}/wide/level${level} ${above}/n${i} SYMBOLIC)
      endforeach()
      set(above ${WORK}/wide/level${level})
    endforeach()
    foreach(i RANGE 9)
      file(WRITE ${WORK}/wide/level4/f${i} "")
    endforeach()
  endif()
endfunction()

# the disk made | the folder it runs in | -d | the message (a regular
# expression); folders are within WORK, "-" for none
set(refused
  "looped|looped|-|^pstool: the current folder .*/looped \\(the disk when -d names none\\) holds a loop: \\./a/up is a folder it lies in"
  "looped|elsewhere|looped|^pstool: the disk .*/looped holds a loop: .*/looped/a/up is a folder it lies in"
  "self|elsewhere|self|^pstool: the disk .*/self holds a loop: .*/self/again is a folder it lies in"
  "wide|elsewhere|wide/top|^pstool: the disk .*/wide/top holds more than 50000 files and folders"
  "wide|wide/top|-|^pstool: the current folder .*/wide/top \\(the disk when -d names none\\) holds more than 50000"
  "-|elsewhere|missing|^pstool: the disk .*/missing is not a folder\n$"
  "-|elsewhere|note.ps|^pstool: the disk .*/note.ps is not a folder\n$")
foreach(case IN LISTS refused)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 kind)
  list(GET fields 1 folder)
  list(GET fields 2 disk)
  list(GET fields 3 message)
  set(options "")
  if(NOT disk STREQUAL "-")
    set(options -d ${WORK}/${disk})
  endif()
  make_disk(${kind})
  run_tool_in(${WORK}/${folder} o e r ${options} ${WORK}/note.ps)
  if(NOT kind STREQUAL "-")
    file(REMOVE_RECURSE ${WORK}/${kind})
  endif()
  set(what "run in ${folder} with [${options}]")
  expect("status of the ${what}" "${r}" "1")
  expect("output of the ${what}" "${o}" "")
  if(NOT e MATCHES "${message}")
    message(FATAL_ERROR "message of the ${what}: got [${e}], wanted ${message}")
  endif()
endforeach()

# The page folder (-o) is made when missing, folders above it too, and its
# page is written there; one that cannot be made or is no folder is refused
# with a message and status 1 before the job runs (the job prints nothing).
file(WRITE ${WORK}/page.ps "(paged) print 8 8 moveto 40 0 rlineto 0 40 rlineto closepath fill showpage\n")
# -o (within WORK) | status | output | the message (a regular expression)
set(pageFolders
  "pages/made/here|0|paged|^$"
  "note.ps|1||^pstool: the page folder .*/note.ps is not a folder\n$"
  "note.ps/below|1||^pstool: cannot make the page folder .*/note.ps/below: [^\n]+\n$")
foreach(case IN LISTS pageFolders)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 folder)
  list(GET fields 1 status)
  list(GET fields 2 output)
  list(GET fields 3 message)
  run_tool_in(${WORK}/elsewhere o e r -g 64x64 -o ${WORK}/${folder} ${WORK}/page.ps)
  set(what "run with -o ${folder}")
  expect("status of the ${what}" "${r}" "${status}")
  expect("output of the ${what}" "${o}" "${output}")
  if(NOT e MATCHES "${message}")
    message(FATAL_ERROR "message of the ${what}: got [${e}], wanted ${message}")
  endif()
  if(status EQUAL 0 AND NOT EXISTS ${WORK}/${folder}/job1-page1.pam)
    message(FATAL_ERROR "the ${what} wrote no page into it")
  endif()
endforeach()
