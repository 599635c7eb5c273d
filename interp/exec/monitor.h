// The interpreter-wide monitor: guards the records the interpreter shares
// with the rendering thread (screens, caches, regions).  A recursive host
// lock (lock 5 of the OS layer) with a count of the nested entries; the
// thread that holds it may enter again.  Without page overlap no second
// thread shares those records and the lock itself does nothing; the count
// is kept all the same.
#pragma once

#include <cstdint>

constexpr std::uint32_t kFatalMonitorCount = 0x24000B21u; // entry count out of range
constexpr std::uint32_t kFatalMonitorOwner = 0x24000B22u; // left by a thread that does not hold it

void FGEnterMonitor();
void FGExitMonitor();

// The total nesting depth of the monitor.
std::int32_t monitorEntryCount();
// The calling thread's entries: the depth when it holds the monitor, else 0.
std::int32_t monitorEntriesOfSelf();
// Forgets the count (a new instance, tests).
void monitorReset();
