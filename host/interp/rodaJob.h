// What the interpreter task keeps for the job it runs and that the front
// end and the back end share: frame or band mode, the cancel flag, the
// job's rip-time clock, and the per-file set-up file names.
#pragma once

#include <cstdint>

// 1 frame mode, 0 band mode: frame mode only when the system dictionary's
// "BAND_SIZE" reads 0 and its "FRAME_MODE" begins with "AREND".  Decided on
// the first call and kept.
int ACSFrameMode();
// Forgets the decision (a fresh system dictionary follows); for tests.
void ACSFrameModeReset();

void rodaSetCancelFlag();
void rodaResetCancelFlag();
int rodaIsCancelled();

// The rip-time clock: interpretation time only, stopped while the back end
// waits for raster memory.
long JobTimerStart();
long JobTimerStop();     // the cumulative seconds
long JobTimerReset();    // the cumulative seconds; then seconds and ticks are 0
std::uint32_t JobTimerTick(); // the tick total

// The set-up files run at the start of every file: "FSETUP_FILE" and
// "CALIB_FILE" of the system dictionary, read once at start (empty when
// missing).
constexpr int kSetupFileNameSize = 40;
extern char fsetupFile[kSetupFileNameSize];
extern char calibFile[kSetupFileNameSize];
void UpdateFsetupFile();
