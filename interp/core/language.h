// The language package's collector roots: what the current job state holds
// besides the stacks (which the VM's own roots mark).
#pragma once

struct CollectorNode;

// The root procedure: marks the job's standard files, forgets the job
// state's error information, and marks the binary object sequence being
// read when it lies in the kind of VM being collected.
void languageGcRoots(void* data, CollectorNode* node);
// Adds languageGcRoots to the local and the global root lists (after the
// collector's stage 0, which clears them).
void languageGcRootsRegister();
