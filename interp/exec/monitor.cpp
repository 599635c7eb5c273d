// The interpreter-wide monitor.
#include "interp/exec/monitor.h"

#include "interp/os/osLayer.h"
#include "interp/error/error.h"

namespace {

std::int32_t entryCount = 0;
TaskId owner = 0; // the holder while page overlap is on

} // namespace

void FGEnterMonitor()
{
    os_lock(kOsLockMonitor);
    if (entryCount < 0)
        CantHappenForExport(kFatalMonitorCount);
    if (entryCount == 0)
        owner = taskIdSelf();
    ++entryCount;
}

void FGExitMonitor()
{
    if (entryCount <= 0)
        CantHappenForExport(kFatalMonitorCount);
    // Only the holder may leave: a stray exit by another thread must not
    // take an entry away from the holder's count.
    if (RODAUsePageOverlap && owner != taskIdSelf())
        CantHappenForExport(kFatalMonitorOwner);
    if (--entryCount == 0)
        owner = 0;
    os_unlock(kOsLockMonitor);
}

std::int32_t monitorEntryCount() { return entryCount; }

std::int32_t monitorEntriesOfSelf()
{
    if (RODAUsePageOverlap && owner != taskIdSelf())
        return 0;
    return entryCount;
}

void monitorReset()
{
    entryCount = 0;
    owner = 0;
}
