// An interpreter started through its programming interface on a printer of
// the test's own: a disk folder holding the built VM image, the emulated
// file system over it, and the init and device records filled with the
// test's host procedures.  The interface initialises once a process: a
// test using it starts with RUN_ALONE_UNLESS_ONLY.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "interp/memory/arena.h"
#include "interp/roda.h"
#include "support/imageFolder.h"
#include "support/osDiskFixture.h"

// A mounted disk folder with the built VM image in place.
inline std::filesystem::path rodaDiskWithImage(const char* prefix)
{
    std::filesystem::path root = osDiskMount(prefix);
    std::filesystem::copy_file(imageFolder() + "/PostScript.VM", root / "disk" / "pesko" / "PostScript.VM");
    return root;
}

using RodaRenderProc = int (*)(RODADeviceDescription*, RasterBufferNode*, RasterBufferNode*, std::int32_t*,
                               std::intptr_t);
using RodaTrayProc = int (*)(RODADeviceDescription*, std::int32_t, RODATrayDetails*);
using RodaErrorProc = void (*)(std::int32_t, const char*, std::int32_t, std::intptr_t);
using RodaOutputProc = void (*)(const char*, std::int32_t, std::intptr_t);

struct RodaPrinter {
    RODADirList search{"", nullptr};
    RODADirList own{"own/", nullptr};
    RODAInitRecord init{};
    RODADeviceRecord device{};

    static void* allocate(std::int32_t size) { return arenaAllocate(std::size_t(size)); }

    // Initialises the interpreter (16 MB, the emulated file system, the
    // options given) and starts it on the printer described.  `errors`
    // holds what the error procedure was told, for the failure message.
    void start(const RODADeviceDescription& description, std::int32_t options, RodaErrorProc error,
               RodaOutputProc output, RodaRenderProc render, RodaTrayProc trays, const std::string& errors)
    {
        init.memoryInitialSize = 16 << 20;
        init.allocate = allocate;
        init.vmFileSearch = &search;
        init.error = error;
        init.optionsA = kRODAOptionEmulateFileSystem | options;
        init.persistentDirectory = &own;
        init.scratchDirectory = &own;
        ASSERT_EQ(ZUVUDudaravuvo(&init), kRODAOk) << errors;
        device.productName = "test";
        device.hostString2 = "";
        device.description = description;
        device.output = output;
        device.error = error;
        RODANullDeviceProcedures(&device);
        device.render = render;
        device.getTrayDetails = trays;
        ASSERT_EQ(RODAStartInterpreter(&device), kRODAOk) << errors;
    }

    // Runs a job to its end of file.
    static std::int32_t job(const std::string& text)
    {
        std::int32_t r = RODAExecutePostScript(text.data(), std::int32_t(text.size()));
        return r != kRODAOk ? r : RODAEndOfFile();
    }
};
