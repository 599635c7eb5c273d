// Disk configuration: the devices on the SCSI bus become DOS volumes
// "/scsi%d" (one per bus id; id 0 is the disk folder), a disk can be
// formatted, and the panel and console list them.
#pragma once

#include <string>
#include <vector>

#include "board/scsiLib.h"
#include "platform/ios.h"

constexpr int kScsiIds = 8;

extern ScsiPhysDev* physDev[kScsiIds];
extern BlkDev* blockDev[kScsiIds];
extern ios::DevHeader* dosDev[kScsiIds];
extern ios::DosVolConfig dosConfig[kScsiIds];
extern int devList[kScsiIds];
extern int devListSize;

// The SCSI configuration of the start-up: the file system's clock is the
// real-time clock's, then diskConfig.
int usrScsiConfig();
// Frees every id, then finds each device on the bus and mounts its volume;
// id 0 is the disk folder.  0.
int diskConfig();
// Takes id's volume, block device and device away (id 0 keeps the folder).
void diskFree(int id);
// Formats the disk at id (1 to 7; lowLevel: FORMAT UNIT first) with a new
// volume; -1 with its message.
int diskFormatId(int id, int lowLevel);
void diskShow();
void diskDosShow(int id);
// 1 when id's volume holds the system software's files.
int isZT5BootDev(int id);
int checkSrcDisk(int id);
// The panel list of the ids that meet criterion (0 a device, 1 a block
// device, 2 a block device not a CD-ROM, 3 a volume, 4 a volume not on a
// CD-ROM, 5 a system-software volume) other than exclude (-1: the disks are
// configured again first).
std::string diskLcdList(int criterion, const char* title, const char* screen, int exclude);
std::string diskLcdErrorState(const char* screen, const char* message);
std::vector<int> getDiskList(int exclude);
unsigned getPhysDiskList();
struct ScriptEntry {
    std::string directory;
    std::string name;
};
std::vector<ScriptEntry> ls_scripts(const char* directory, const char* subdirectory, const char* extension);
// The disk and SCSI commands of the console.
void diskRegisterCommands();
