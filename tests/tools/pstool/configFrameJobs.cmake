# A queued job's configuration as the print server puts it in front of the
# job (the override frame running the disk's MorvoOverride and DriverOps
# procedure sets) on a copy of the default disk (DISK): copies, a page
# range and a scale, the first page included, each followed by the job's
# three pages; an option whose code fails leaves the job as it would be
# without it.
# Called by CTest with PSTOOL, DISK and WORK (a scratch folder).

cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

file(REMOVE_RECURSE ${WORK})
copy_default_disk(${WORK})

set(open "\nuserdict /MorvoOverride known not { (Resource/ProcSet/MorvoOverride) run } if countdictstack [ { MorvoOverride begin overridedict begin\n")
set(close " end end\n} MorvoOverride /featurecleanup get exec\n\n")
set(driverOps " userdict /DriverOps known not { /DriverOps /ProcSet findresource pop } if\n")
# Each page says its scale (in hundredths), the dictionaries and operands
# the job finds, and draws a square.
set(body "%!PS\n1 1 3 { pop matrix currentmatrix 0 get matrix defaultmatrix 0 get div 100 mul round cvi 8 string cvs print ( ) print countdictstack 8 string cvs print ( ) print count = 0 0 0 1 setcmykcolor 0 0 72 72 rectfill showpage } for\n")

# name|options|what the pages say|pages
set(cases
  "plain||100 3 0\n100 3 0\n100 3 0\n|3"
  "copies| << /NumCopies 2 >> setpagedevice\n|100 3 0\n100 3 0\n100 3 0\n|6"
  "range|${driverOps}currentglobal true setglobal\nDriverOps /pagerange [ 0 2  ] put\nsetglobal\n|100 3 0\n100 3 0\n100 3 0\n|2"
  "scale| << /NumCopies 1 >> setpagedevice\n${driverOps}DriverOps /scale# 0.500000 put\n|50 3 0\n50 3 0\n50 3 0\n|3"
  "failing| << /NumCopies 2 >> setpagedevice\n 1 2 nosuchoperator\n << /NumCopies 3 >> setpagedevice\n|100 3 0\n100 3 0\n100 3 0\n|6")
foreach(case ${cases})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 options)
  list(GET fields 2 said)
  list(GET fields 3 pages)
  file(WRITE ${WORK}/${name}.ps "${open}${options}${close}${body}")
  file(MAKE_DIRECTORY ${WORK}/${name})
  run_tool(o e r -d ${WORK} -g 200x200 -o ${WORK}/${name} ${WORK}/${name}.ps)
  expect("${name}: what the job says" "${o}${e}${r}" "${said}0")
  file(GLOB written ${WORK}/${name}/*.pam)
  list(LENGTH written count)
  expect("${name}: pages" "${count}" "${pages}")
endforeach()
