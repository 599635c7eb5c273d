// The language package's collector roots: what the current job state holds
// besides the stacks (which the VM's own roots mark).
#pragma once

#include <cstdint>

#include "interp/memory/arena.h"

struct CollectorNode;

// The root procedure: marks the job's standard files, forgets the job
// state's error information, and marks the binary object sequence being
// read when it lies in the kind of VM being collected.
void languageGcRoots(void* data, CollectorNode* node);
// Adds languageGcRoots to the local and the global root lists (after the
// collector's stage 0, which clears them).
void languageGcRootsRegister();

// While a binary object sequence or number array is read, the job state's
// sequence word holds a literal string over an 8-byte record whose first
// word is the number of bytes that follow it; the collector keeps the record
// and those bytes.  Hold makes the record (nothing without a job state),
// release forgets it.
void languageSequenceHold(ArenaOffset record, std::uint32_t bytes);
void languageSequenceRelease();
