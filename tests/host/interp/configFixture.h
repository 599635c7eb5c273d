// A disk with the system dictionary and the interpreter's OS layer as the
// configuration readers find them, with helpers to lay out the authored
// disk content and to capture what goes to the console.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/rodaDebug.h"
#include "interp/os/osLayer.h"
#include "host/service/diskFixture.h"
#include "host/service/misc.h"
#include "platform/board.h"
#include "support/imageFolder.h"
#include "support/ownProcess.h"

// The repository's authored disk content.
inline std::filesystem::path authoredDisk()
{
    // tests/host/interp/ of the repository -> disk/
    return std::filesystem::path(VZT_SOURCE_DIR) / "disk";
}

class ConfigTest : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        os_filesForget(); // the I/O system is a fresh one
        set_resource_path("");
        S_ForceBrainAvailUpdate();
        RODA_PrintDebug = 1;
        MorvoConfig_MemoryReset();
    }
    void TearDown() override
    {
        // The configuration keeps the start-up files from jobs: no other
        // test meets that.
        os_protectClear();
        MorvoDevConfig_Finalize();
        boardSetMemBanks(16, 16);
        set_resource_path("");
        SystemDictTest::TearDown();
    }

    // The dictionary's text source; the test's dictionary is built from it.
    void prepareDisk() override { put("initdict", initdict()); }
    virtual std::string initdict() const { return ""; }

    // Copies the authored disk content onto the test's disk.
    void layAuthoredDisk()
    {
        std::filesystem::copy(authoredDisk(), root_ + "/disk",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
    }

    void startCapture() { ::testing::internal::CaptureStdout(); }
    std::string console() { return ::testing::internal::GetCapturedStdout(); }
};
