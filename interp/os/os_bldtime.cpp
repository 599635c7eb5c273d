// Fixed facts of the image that the interpreter reports.
#include "interp/os/osLayer.h"

int os_buildtime() { return 851107418; } // 1996-12-20 18:43:38 UTC

int os_memsize() { return 2097152; }
