// The file package of a booted interpreter over a disk of the test's own: a
// fresh "/scsi0" (osDiskMount) with the interpreter's names under
// "/scsi0/pesko/", the job's standard output and error as files there, and
// the file package started as a boot with host streams starts it.
#pragma once

#include <filesystem>
#include <string>

#include "interp/streams/fileObject.h"
#include "interp/streams/fsDevice.h"
#include "interp/streams/hostFile.h"
#include "interp/streams/stream.h"
#include "interp/top/package.h"
#include "support/osDiskFixture.h"

// Started after the boot; answers the disk's temporary folder.
inline std::filesystem::path bootedDiskFilesStart(const std::string& prefix)
{
    std::filesystem::path root = osDiskMount(prefix);
    stdoutStream = unixStreamOpen("stdout.log", "w");
    stderrStream = unixStreamOpen("stderr.log", "w");
    EXPECT_NE(stderrStream, nullptr);
    filePackageStart(1);
    return root;
}

// Stopped before the interpreter's memory goes; the folder is removed after.
inline void bootedDiskFilesStop()
{
    streamsCloseAll();
    filePackageReset();
    deviceListReset();
    stdinStream = stdoutStream = stderrStream = nullptr;
}
