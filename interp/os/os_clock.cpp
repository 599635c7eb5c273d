// The interpreter's clocks: milliseconds of the real-time clock.
#include <cstdint>
#include <ctime>

#include "interp/os/osLayer.h"

int os_clock()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    // 32-bit arithmetic: the count wraps modulo 2^32 as the interpreter
    // expects of a millisecond clock.
    std::uint32_t ms = static_cast<std::uint32_t>(ts.tv_sec) * 1000u +
                       static_cast<std::uint32_t>(ts.tv_nsec / 1000000);
    return static_cast<int>(ms);
}

int os_userclock() { return os_clock(); }
