// The interpreter host's console diagnostics.
#pragma once

// The host's debug level: messages of level 1 print while it is above 0;
// while it is above 1 also one line per back-end callback and the traces
// of the controller's steps that come with every message, page or second
// (the status task's LEDs, the engine's tray choice, the spooler's steps,
// the setup file's PPD search).  1 at start; changed only from the console.
extern int RODA_PrintDebug;
// Non-zero echoes every data buffer; 0 at start.
extern int RODA_DumpPS;

// Whether the diagnostics of that level print (RODA_PrintDebug >= level).
bool rodaDebugAt(int level);
// Prints like printf when the debug level is that level or more.
void rodaDebugf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints "Check failed: <condition>, file <source>, line <line>" whatever
// the debug level.
void rodaCheckFailed(const char* condition, const char* source, int line);
