// The start the screen and paint benchmarks share: the kernel, a host disk
// in a temporary folder of its own, an interpreter booted from the built VM
// image, the disk devices, and the disk screen store with a 2,000,000-byte
// storage area.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenStore.h"
#include "interp/image/imageScratch.h"
#include "interp/top/package.h"
#include "interp/streams/fsDevice.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

namespace bench {

// The temporary folder (for the caller to remove at the end), or empty
// (reported) when the disk or the VM image cannot be had.
inline std::string screenWorldStart(const char* name)
{
    kernelInit(ClockMode::Host, "tBench", 100);
    std::string folder = (std::filesystem::temp_directory_path() /
                          ("vzt-bench-" + std::string(name) + "-" + std::to_string(getpid())))
                             .string();
    std::filesystem::create_directories(folder + "/disk/pesko/screens");
    ios::iosInit();
    if (ios::dosFsDevCreate("/scsi0", folder + "/disk", 1ull << 30) != OK || set_resource_path("/scsi0/pesko/") != 0)
        return {};
    S_ForceBrainAvailUpdate();
    vmCoreFresh(std::int64_t(64) << 20, 0);
    if (interpreterBootImageFile(VZT_VM_IMAGE_FILE) != 1) {
        std::fprintf(stderr, "no image at %s\n", VZT_VM_IMAGE_FILE);
        return {};
    }
    const char* rest = nullptr;
    if (!deviceForName("%disk0%", &rest)) {
        osDeviceCreate();
        diskDeviceCreate();
    }
    screenStoreConfigure("screens/", "screens/limit", 0x800000);
    screenStoreDiskStart();
    screenStorageResize(2000000);
    return folder;
}

// The gray screen of a one-bit band (a 16 x 16 tile of thresholds from
// `tile`, which the caller keeps) and the scratch buffers of a one-bit
// gray device; null (reported) when either cannot be had.
inline ScreenSet* bilevelScreenStart(std::vector<std::uint8_t>& tile)
{
    tile.resize(16 * 16);
    for (std::size_t i = 0; i < tile.size(); ++i)
        tile[i] = std::uint8_t(1 + (i * 97) % 255);
    ScreenDescription d{};
    d.component = 4;
    d.colorantKey = 4;
    d.width = 16;
    d.height = 16;
    d.source = reinterpret_cast<std::intptr_t>(tile.data());
    ScreenSet* set = screenSetPrepare(&d, 1, 5, 0, nullptr);
    std::int32_t params[17] = {1, 0};
    if (!set || !imageScratchAlloc(params, 0)) {
        std::fprintf(stderr, "no screen or scratch buffers\n");
        return nullptr;
    }
    return set;
}

} // namespace bench
