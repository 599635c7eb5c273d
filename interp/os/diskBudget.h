// The disk's size and the interpreter's disk budget: the kilobytes the
// interpreter's writers may still use.  The OS layer's file calls charge and
// refresh it; the controller's services read it and refresh it after their
// own writes.
//
// The room on the disk is shared out in one place, here.  The print server
// keeps kRoomForServer free of the files jobs write: what it needs to
// receive, spool and print the next job, however full the jobs before it
// left the disk.  Its own writers use that room, each down to its floor:
// a job being received leaves kRoomReceive, display lists spill while
// kRoomSpill stays free, and nothing the interpreter writes leaves less
// than kRoomFloor.
//
// Room may also be promised: the print server promises the room for the
// copies it still owes of what it received and acknowledged (a received
// job's spool copy) until it has made them.  A writer that holds no
// promise leaves the promised room free.
#pragma once

// The interpreter's remaining disk budget in KB (0 until refreshed).
extern long brainAvailDiskSpace;

// Writes that would leave less than this many KB of budget are refused.
constexpr long kBrainDiskReserveKB = 2048;

enum DiskRoom {
    kRoomFloor,     // 2 MB: nothing the interpreter writes goes below it
    kRoomReceive,   // 4 MB: what a job being received leaves
    kRoomSpill,     // what spilling leaves: 64 MB, an eighth of a smaller disk, at least kRoomReceive
    kRoomForServer, // what a job's own files leave: twice kRoomSpill
};
constexpr long kRoomFloorKB = kBrainDiskReserveKB;
constexpr long kRoomReceiveKB = 2 * kBrainDiskReserveKB;
constexpr long kRoomSpillMostKB = 65536;
constexpr long kRoomSpillShare = 8;
// The room kept on a disk of totalKB, in KB.
long S_DiskRoomKB(DiskRoom room, long totalKB);

int S_DiskSize(long* totalKB, long* freeKB);      // the disk at "/scsi0/"; 0 or -1
int S_ForceBrainAvailUpdate();                    // budget := free KB; 0 or -1
long S_GetBrainDiskSpace();
// The disk's size in KB as the last refresh found it (0 before).
long S_GetBrainDiskTotal();
// Charges bytes / 1024 KB to the budget; the new budget minus 2048, so a
// positive result means more than 2 MB remain.
long S_DecrementBrainDiskSpace(long bytes);
// Adds bytes to the room promised on the disk (negative: a promise kept or
// given up), and the bytes promised in all.
void S_DiskPromise(long long bytes);
long long S_DiskPromisedBytes();
// The room promised in KB, rounded up.
long S_DiskPromisedKB();
