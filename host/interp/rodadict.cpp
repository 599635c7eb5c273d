#include "host/interp/rodadict.h"

#include <atomic>

namespace {
// Written by the interpreter task, read by others as it stands.
std::atomic<int> jobId{-1};
} // namespace

int rodaGetJobId() { return jobId.load(); }
void BaseDictWriteJobId(int job) { jobId = job; }
