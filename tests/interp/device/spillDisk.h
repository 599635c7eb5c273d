// A disk for a block store's spilled blocks, kept in memory, that can fail
// to read blocks back: a read of a slot named in failReads raises
// limitcheck while its count lasts (-1: always).  One disk at a time.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "interp/error/error.h"
#include "interp/device/blockStore.h"

class SpillDisk {
public:
    std::map<std::int32_t, std::array<std::uint8_t, 1020>> slots;
    std::map<std::int32_t, int> failReads; // by slot

    SpillDisk() { current() = this; }
    ~SpillDisk() { current() = nullptr; }
    SpillDisk(const SpillDisk&) = delete;
    SpillDisk& operator=(const SpillDisk&) = delete;

    // The procs given, reading and writing blocks on the current disk.
    static BlockStoreProcs over(BlockStoreProcs procs)
    {
        procs.writeBlock = [](BlockStore*, std::int32_t id, StoreBlock* b) {
            std::memcpy(current()->slots[id].data(), reinterpret_cast<std::uint8_t*>(b) + 4, 1020);
        };
        procs.readBlock = [](BlockStore*, std::int32_t id, StoreBlock* b) {
            std::map<std::int32_t, int>& fails = current()->failReads;
            if (auto fail = fails.find(id); fail != fails.end() && fail->second != 0) {
                if (fail->second > 0)
                    --fail->second;
                raisePSError(kErrCodeLimitCheck);
            }
            std::memcpy(reinterpret_cast<std::uint8_t*>(b) + 4, current()->slots.at(id).data(), 1020);
        };
        return procs;
    }

    // Writes every block of the store out.
    static void spillAll(BlockStore* store)
    {
        store->spillFile = 0;
        while (blockStoreSpillLargest(store)) {
        }
    }

private:
    static SpillDisk*& current()
    {
        static SpillDisk* disk = nullptr;
        return disk;
    }
};
