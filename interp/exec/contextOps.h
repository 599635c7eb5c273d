// The operators of the contexts package: quit, the clocks, the interrupt
// mask, and (language level 3) contexts, locks, conditions and monitors.
#pragma once

// Set 0x401.
void quitOp();
void realtimeOp();
void usertimeOp();
// Set 0x404: the interrupt mask.
void interruptsDiscardOp();
void interruptsDisableOp();
void interruptsEnableOp();
// The server takes up the next job of the host: the host's requests for
// the jobs before it reach nothing.
void interruptsNextJobOp();
// Set 0x403.
void conditionOp();
void currentcontextOp();
void detachOp();
void forkOp();
void joinOp();
void lockOp();
void monitorOp();
void notifyOp();
void waitOp();
void yieldOp();
