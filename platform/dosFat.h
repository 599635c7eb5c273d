// The DOS file system on a block device: FAT12 and FAT16 volumes over the
// whole device (no partition table), with standard long file names, made
// and mounted as devices of the I/O system ("/scsi1" and the like).  Every
// call writes through to the device before it returns.
//
// A damaged volume (a cluster chain that loops or leaves the volume, a
// directory past the format's limits) ends the call that meets it in an I/O
// error; a boot sector that is not that of a FAT12 or FAT16 volume of the
// device's size gives no volume.
#pragma once

#include <functional>
#include <string>

#include "platform/blkDev.h"
#include "platform/ios.h"
#include "platform/rtc.h"

namespace ios {

// Mounts the volume on blk as device `name`; ERROR with the reason in why
// (when given) for a device that holds no FAT12 or FAT16 volume.
int dosFatDevCreate(const char* name, BlkDev* blk, std::string* why = nullptr);
// Writes a new, empty volume over the whole device (FAT16; FAT12 when the
// device is too small for FAT16), then mounts it as `name`.
int dosFatMkfs(const char* name, BlkDev* blk);
// Takes the volume away; calls on its files still open fail from then on
// (kErrNoDev) and their close frees them.  The block device is not touched
// again.
int dosFatDevDelete(DevHeader* dev);
// The date and time the volume stamps on files (the host's local time
// until set).
void dosFsDateTimeInstall(std::function<void(DosTime*)> hook);
// Forgets every volume (a fresh I/O system).
void dosFatForgetAll();

} // namespace ios
