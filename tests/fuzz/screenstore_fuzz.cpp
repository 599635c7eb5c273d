// The disk screen store's files: the input is what a screen's store file
// holds when the screen's data is read back.  A file of the screen's size
// must come back byte for byte and be walked row by row; any other file
// must be thrown away, leaving the screen one to build again, and the
// interpreter must run on.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzzInterpreter.h"
#include "interp/os/osLayer.h"
#include "host/service/misc.h"
#include "interp/streams/fsDevice.h"
#include "platform/ios.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenBuild.h"
#include "interp/colour/screenStore.h"

namespace {

ScreenSet* set = nullptr;
ScreenRecord* screen = nullptr;
std::uint32_t builtFlags = 0;
std::string hostFolder;

std::string fileOf(const ScreenRecord* r)
{
    char name[32];
    std::snprintf(name, sizeof name, "%08x.%c", r->screenId, (r->flags & kScreenKeyed) ? 'C' : 'T');
    return hostFolder + name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    // A host disk whose interpreter folder holds the store folder.
    std::string root = fuzz::scratchFolder("screenstore");
    hostFolder = root + "/disk/pesko/screens/";
    std::filesystem::create_directories(hostFolder);
    ios::iosInit();
    fuzz::check(ios::dosFsDevCreate("/scsi0", root + "/disk", 64ull << 20) == OK, "no host disk");
    fuzz::check(set_resource_path("/scsi0/pesko/") == 0, "no interpreter folder");
    S_ForceBrainAvailUpdate();
    static fuzz::BootedInterpreter interp(1 << 30);
    interp.boot();
    const char* rest = nullptr;
    if (!deviceForName("%disk0%", &rest)) {
        osDeviceCreate();
        diskDeviceCreate();
    }
    screenStoreConfigure("screens/", "screens/limit", 0x800000);
    screenStoreDiskStart();
    fuzz::check(screenStoreEnabled(), "the disk store is not enabled");
    static std::uint8_t thresholds[7 * 5];
    for (int i = 0; i < 35; ++i)
        thresholds[i] = std::uint8_t(1 + i * 7);
    ScreenDescription d{};
    d.width = 7;
    d.height = 5;
    d.source = reinterpret_cast<std::intptr_t>(thresholds);
    set = screenSetPrepare(&d, 1, 5, 1000, nullptr);
    fuzz::check(set != nullptr, "the screen was not built");
    screen = set->screens[0];
    builtFlags = screen->flags;
    fuzz::check((builtFlags & kScreenStored) != 0, "the screen was not stored");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1 << 16)
        return 0;
    // The screen as it stands when its data was let go.
    screenDataFree(screen);
    screen->flags = builtFlags;
    std::string path = fileOf(screen);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    std::uint32_t want = builtFlags & kScreenSizeMask;
    bool fetched = screenStoreFetch(screen);
    fuzz::check(fetched == (size == want), "a file of the wrong size was taken, or the right one refused");
    if (fetched) {
        fuzz::check(std::memcmp(screen->data, data, want) == 0 || want == 0, "the data read back differs");
        std::uint32_t seen = 0;
        screenForEachRow(
            screen,
            [](void* arg, const std::uint8_t* p, const std::uint8_t* end) {
                *static_cast<std::uint32_t*>(arg) += std::uint32_t(end - p);
                return 0;
            },
            &seen);
        fuzz::check(seen == std::uint32_t(screen->width * screen->height), "a row walk gave the wrong count");
    } else {
        fuzz::check(!(screen->flags & (kScreenStored | kScreenBuilt)), "a screen whose file went bad is still built");
        fuzz::check(!std::filesystem::exists(path), "a bad store file was kept");
        fuzz::check(screenSetAnyActive(set), "the set does not ask for a build");
        // Rebuilding writes a good file again.
        screenDataFree(screen);
        screen->flags = builtFlags;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string good(want, '\1');
        out.write(good.data(), std::streamsize(good.size()));
    }
    return 0;
}
