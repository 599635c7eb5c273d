// What the graphics benchmarks share besides the timing: an interpreter
// booted from the built VM image, a counting device installed as the current
// one, and PostScript run from a C++ string.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/benchTiming.h"

#include "interp/exec/engine.h"
#include "interp/memory/heap.h"
#include "interp/objects/stringOps.h"
#include "interp/top/package.h"
#include "interp/device/device.h"
#include "interp/device/markClip.h"
#include "interp/graphics/gstate.h"
#include "platform/kernel.h"
#include "tools/vmimage/vmWorld.h"

namespace bench {

// The kernel, a fresh interpreter memory of that many bytes and the VM
// image; false (reported) when the image cannot be had.
inline bool interpreterStart(std::int64_t vmBytes)
{
    kernelInit(ClockMode::Host, "tBench", 100);
    vmCoreFresh(vmBytes, 0);
    if (interpreterBootImageFile(VZT_VM_IMAGE_FILE) != 1) {
        std::fprintf(stderr, "no VM image at %s\n", VZT_VM_IMAGE_FILE);
        return false;
    }
    return true;
}

inline void letterBounds(Device*, DeviceBounds* out) { *out = DeviceBounds{0, 4925, 0, 6333}; }

// A Letter page device whose marks go to the procedure, made current.
inline void deviceInstall(int (*mark)(Device*, regionRecord*, regionRecord*, MarkColour*))
{
    markingModuleInit();
    static DeviceProcs procs{};
    procs.mark = mark;
    procs.getBounds = letterBounds;
    procs.getPageBounds = letterBounds;
    auto* d = static_cast<Device*>(memAlloc(sizeof(Device)));
    std::memset(d, 0, sizeof *d);
    d->procs = &procs;
    d->useCount = 1 << 20;
    gstate->device = arenaOff(d);
}

inline void runPS(const std::string& text)
{
    PSObject s;
    stringFromCString(0, text.c_str(), &s);
    s.attr |= kAttrExecutable;
    if (interpExecute(s) != 0) {
        std::fprintf(stderr, "failed: %s\n", text.substr(0, 60).c_str());
        std::exit(1);
    }
}

} // namespace bench
