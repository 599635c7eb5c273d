// The disk's size and the interpreter's disk budget: the kilobytes its
// writers may still use, refreshed from the disk's free space.
#include "interp/os/diskBudget.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/ios.h"

// Keeps the disk budget in KB and works out how much room each kind of writer must leave.
// S_ForceBrainAvailUpdate loads free space and disk size from S_DiskSize, and
// S_DecrementBrainDiskSpace charges writes against that figure until the next refresh. Promised
// bytes are counted apart, in an atomic, and are not taken off the budget here.
long brainAvailDiskSpace = 0;

namespace {
long brainDiskTotalKB = 0;
std::atomic<long long> promisedBytes{0};
}

long S_DiskRoomKB(DiskRoom room, long totalKB)
{
    // A disk of 160000 KB gives 20000; one of 1000000 KB gives 125000, cut to 65536; one of 16000
    // KB gives 2000, raised to 4096.
    long spill = totalKB / kRoomSpillShare;
    if (spill > kRoomSpillMostKB)
        spill = kRoomSpillMostKB;
    if (spill < kRoomReceiveKB)
        spill = kRoomReceiveKB;
    switch (room) {
    case kRoomFloor: return kRoomFloorKB;
    case kRoomReceive: return kRoomReceiveKB;
    case kRoomSpill: return spill;
    case kRoomForServer: return 2 * spill;
    }
    return 2 * spill;
}

int S_DiskSize(long* totalKB, long* freeKB)
{
    const char* tail = nullptr;
    ios::DevHeader* dev = ios::iosDevFind("/scsi0/", &tail);
    if (!dev) {
        std::printf("Bad device name.\n");
        return -1;
    }
    if (!ios::isDosFsDevice(dev)) {
        std::printf("Not a dosFs device.\n");
        return -1;
    }
    int fd = ios::open("/scsi0/", ios::RDONLY);
    if (fd == ERROR)
        return -1;
    std::int64_t freeBytes = 0;
    int r = ios::ioctl(fd, ios::FIONFREE, reinterpret_cast<std::intptr_t>(&freeBytes));
    // Closed before the result is checked, so a failed query leaks no descriptor.
    ios::close(fd);
    ios::DosVolConfig vol;
    if (r == ERROR || ios::dosFsConfigGet(dev, &vol) == ERROR)
        return -1;
    // Sectors are counted in 512-byte units, then halved to KB: 1000 sectors of 2048 bytes give
    // 1000 * 4 / 2 = 2000.
    if (totalKB)
        *totalKB = static_cast<long>(static_cast<std::int64_t>(vol.nSectors) * (vol.bytesPerSec / 512) / 2);
    if (freeKB)
        *freeKB = static_cast<long>(freeBytes / 1024);
    return 0;
}

int S_ForceBrainAvailUpdate()
{
    long total = 0, freeKB = 0;
    // On failure both figures keep their last values.
    if (S_DiskSize(&total, &freeKB) != 0)
        return -1;
    brainAvailDiskSpace = freeKB;
    brainDiskTotalKB = total;
    return 0;
}

long S_GetBrainDiskSpace()
{
    return brainAvailDiskSpace;
}

long S_GetBrainDiskTotal()
{
    return brainDiskTotalKB;
}

long S_DecrementBrainDiskSpace(long bytes)
{
    brainAvailDiskSpace -= bytes / 1024;
    return brainAvailDiskSpace - kBrainDiskReserveKB;
}

void S_DiskPromise(long long bytes)
{
    promisedBytes += bytes;
}

long long S_DiskPromisedBytes()
{
    return promisedBytes;
}

long S_DiskPromisedKB()
{
    // One read serves both the test and the rounding, so a concurrent S_DiskPromise can't split
    // them; 1025 bytes give 2 KB.
    long long bytes = promisedBytes;
    return bytes > 0 ? static_cast<long>((bytes + 1023) / 1024) : 0;
}
