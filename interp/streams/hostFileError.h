// The one translation of the host's error numbers (errnoGet, set to -1
// before a host call that may fail) into the interpreter's errors.
#pragma once

#include <cstdint>

// -1 (no host call was made), 13 access denied, 17 file exists, 21 is a
// directory and 30 read-only give invalidfileaccess (513); 2 no such file
// gives undefinedfilename (518); every other number gives ioerror (514).
std::int32_t hostErrnoCode(int hostErrno);

// Raises the error hostErrnoCode names.
[[noreturn]] void hostErrnoRaise(int hostErrno);
