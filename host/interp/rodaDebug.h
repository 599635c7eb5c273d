// The interpreter host's console diagnostics.
#pragma once

// The host's debug level: messages of level 1 print while it is above 0,
// one line per back-end callback while it is above 1.  1 at start; changed
// only from the console.
extern int RODA_PrintDebug;
// Non-zero echoes every data buffer; 0 at start.
extern int RODA_DumpPS;

// Prints "Check failed: <condition>, file <source>, line <line>" whatever
// the debug level.
void rodaCheckFailed(const char* condition, const char* source, int line);
