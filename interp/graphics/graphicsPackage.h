// The graphics package: its start procedure for the interpreter's package
// table and the registration of the four graphics operator sets.
#pragma once

// Stage 0 makes the module state (pools, the null device, the per-context
// record); stage 1 registers the operator sets and the save and restore
// notification.
void graphicsModuleInit(int stage);
// Stage 0 starts the path store; stage 1 registers the operator sets of
// the configured language level and sets DeviceGray 0 in the current state.
void graphicsOpsRegister(int stage);
