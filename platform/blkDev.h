// The platform's block device: what a disk driver offers a file system.  A
// driver fills in its routines and geometry; the file system reads and
// writes whole blocks through them and asks nothing else of the driver.
#pragma once

#include <cstdint>

struct BlkDev {
    // 0, or -1 with the task's error number set.
    int (*bd_blkRd)(BlkDev* dev, std::uint32_t startBlock, std::uint32_t count, unsigned char* buffer) = nullptr;
    int (*bd_blkWrt)(BlkDev* dev, std::uint32_t startBlock, std::uint32_t count, const unsigned char* buffer) =
        nullptr;
    int (*bd_ioctl)(BlkDev* dev, int function, std::intptr_t arg) = nullptr;
    int (*bd_reset)(BlkDev* dev) = nullptr;
    int (*bd_statusChk)(BlkDev* dev) = nullptr; // removable media only
    bool bd_removable = false;
    std::uint32_t bd_nBlocks = 0;
    std::uint32_t bd_bytesPerBlk = 512;
    int bd_retry = 5;
    bool bd_readOnly = false;     // the medium is write-protected
    bool bd_readyChanged = false; // the medium may have changed since it was last read
};
