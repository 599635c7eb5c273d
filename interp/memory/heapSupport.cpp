/*
 * Forwards the memory layers' locking, error raising and fatal reports to the OS layer and the
 * interpreter's error code. Its only state is the host's out-of-memory reporter, which the memory
 * report prefers to the console.
 */
#include "interp/memory/heapSupport.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "interp/os/osLayer.h"
#include "interp/error/error.h"
#include "platform/kernel.h"

namespace {
OutOfMemoryReporter outOfMemoryReporter = nullptr;
}

void heapLockTake()
{
    os_lock(kOsLockHeap);
}

void heapLockRelease()
{
    os_unlock(kOsLockHeap);
}

void memCantHappen(std::uint32_t id)
{
    CantHappenForExport(id);
}

void memInternalError(std::uint32_t id)
{
    internalErrorReport(id);
}

void memRaiseVMError()
{
    raiseVMError();
}

void memRaiseLimitCheck()
{
    raisePSError(kErrCodeLimitCheck);
}

void memRaiseRangeCheck()
{
    raisePSError(kErrCodeRangeCheck);
}

void memSetOutOfMemoryReporter(OutOfMemoryReporter reporter)
{
    outOfMemoryReporter = reporter;
}

void memReportOutOfMemory()
{
    static const char kText[] = "Out of memory.\n";
    if (outOfMemoryReporter) {
        outOfMemoryReporter(kText, 11);
        return;
    }
    // Reached only without a reporter; with one, control goes back to the caller.
    std::fputs(kText, stderr);
    kernelFatal("interpreter out of memory");
}
