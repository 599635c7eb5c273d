// The disk's size and the interpreter's disk budget: the kilobytes the
// interpreter's writers may still use.  The OS layer's file calls charge and
// refresh it; the controller's services read it and refresh it after their
// own writes.
#pragma once

// The interpreter's remaining disk budget in KB (0 until refreshed).
extern long brainAvailDiskSpace;

// Writes that would leave less than this many KB of budget are refused.
constexpr long kBrainDiskReserveKB = 2048;

int S_DiskSize(long* totalKB, long* freeKB);      // the disk at "/scsi0/"; 0 or -1
int S_ForceBrainAvailUpdate();                    // budget := free KB; 0 or -1
long S_GetBrainDiskSpace();
// Charges bytes / 1024 KB to the budget; the new budget minus 2048, so a
// positive result means more than 2 MB remain.
long S_DecrementBrainDiskSpace(long bytes);
