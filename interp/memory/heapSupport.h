// What the memory layers (page manager, heap, zones, pools, caches, the
// reserved region and heap zones) need of the rest of the interpreter: the
// heap lock, the error raisers and the fatal reports, and the report to the
// host when memory is exhausted.  One place, so that every memory layer
// raises and stops the same way.
#pragma once

#include <cstdint>

// Heap lock 1: guards the heap, the heap zones, the page manager and the
// list of all pools.  Recursive; does nothing without page overlap.
void heapLockTake();
void heapLockRelease();

// Holds heap lock 1 for a scope.
class HeapLockScope {
public:
    HeapLockScope() { heapLockTake(); }
    ~HeapLockScope() { heapLockRelease(); }
    HeapLockScope(const HeapLockScope&) = delete;
    HeapLockScope& operator=(const HeapLockScope&) = delete;
};

// An impossible internal state: never returns.
[[noreturn]] void memCantHappen(std::uint32_t id);
// An internal error of the memory code (ids 0x230007Dx): never returns.
[[noreturn]] void memInternalError(std::uint32_t id);

// PostScript errors raised by the memory layers: VMerror when memory a job
// asked for cannot be had, limitcheck (515) and rangecheck (516).
[[noreturn]] void memRaiseVMError();
[[noreturn]] void memRaiseLimitCheck();
[[noreturn]] void memRaiseRangeCheck();

// The host's report of exhausted memory ("Out of memory.\n", code 11).
// The reporter is installed by the programming interface; without one the
// report goes to the console and the calling task stops, as the
// controller's error procedure does for code 11.
using OutOfMemoryReporter = void (*)(const char* text, int code);
void memSetOutOfMemoryReporter(OutOfMemoryReporter reporter);
void memReportOutOfMemory();

// Internal error ids of the memory code.
constexpr std::uint32_t kMemErrNoMoveProc = 0x230007D0u;
constexpr std::uint32_t kMemErrBlockNotInUse = 0x230007D7u;
constexpr std::uint32_t kMemErrHeapZone = 0x230007D8u;
