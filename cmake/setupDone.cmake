# Marks the first-time setup done on a laid-out disk folder (DISK): its
# initdict says FIRST_TIME=No, and both images' system dictionaries
# (DA_Zuraru, sysdict) are laid out from it for the simulated board's
# default 32 MB, so that the controller started on the folder goes online
# without waiting for the panel's setup keys.  A dictionary file holds one
# record a line, padded with blanks to 59 characters.
set(memory 33554432)
file(READ ${DISK}/initdict text)
string(REGEX REPLACE "(^|\n)FIRST_TIME=[^\n]*" "\\1FIRST_TIME=No" text "${text}")
file(WRITE ${DISK}/initdict "${text}")
string(REPLACE "\n" ";" lines "${text}PHYS_MEMSIZE=${memory}\nMAXMEM=${memory}")
set(records "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(SUBSTRING "${line}" 0 59 line)
  string(LENGTH "${line}" n)
  math(EXPR pad "59 - ${n}")
  if(pad GREATER 0)
    string(REPEAT " " ${pad} blanks)
    string(APPEND line "${blanks}")
  endif()
  string(APPEND records "${line}\n")
endforeach()
# A dictionary the folder already has is the controller's own: kept.
foreach(name DA_Zuraru sysdict)
  if(NOT EXISTS ${DISK}/${name})
    file(WRITE ${DISK}/${name} "${records}")
  endif()
endforeach()
# The layout gives the shipped fonts and resources their files afresh, as
# writable as in the source: a marker a start on the folder left (the
# controller or pstool run on it) would keep the next start from marking
# them again.
file(REMOVE ${DISK}/markRdOnly)
