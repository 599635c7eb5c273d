// A fresh kernel, I/O system and 64 MB disk "/scsi0" kept in a temporary host
// folder for each test, with the interpreter's names under "/scsi0/pesko/"
// and the disk budget set from the disk.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "interp/os/osLayer.h"
#include "interp/os/diskBudget.h"
#include "platform/ios.h"
#include "support/kernelFixture.h"

// Makes a fresh temporary folder named prefix + process id with the 64 MB
// disk "/scsi0" in its "disk" folder and the interpreter's names under
// "/scsi0/pesko/"; answers the folder.
inline std::filesystem::path osDiskMount(const std::string& prefix)
{
    std::filesystem::path root = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "disk" / "pesko");
    ios::iosInit();
    os_filesForget();
    // A fresh I/O system has no RAM disk: the fonts are on the disk.
    os_useRamFonts(false);
    // A 64 MB disk: the budget starts far above its reserve.
    EXPECT_EQ(ios::dosFsDevCreate("/scsi0", (root / "disk").string(), 64ull << 20), OK);
    EXPECT_EQ(set_resource_path("/scsi0/pesko/"), 0);
    EXPECT_EQ(S_ForceBrainAvailUpdate(), 0);
    return root;
}

class OsDiskFixture : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        root_ = osDiskMount("vzt-osdisk-");
    }
    void TearDown() override
    {
        std::filesystem::remove_all(root_);
        KernelTest::TearDown();
    }

    // The host path of a name relative to the disk's folder.
    std::filesystem::path host(const std::string& rel) const { return root_ / "disk" / rel; }

    std::string hostText(const std::string& rel) const
    {
        std::ifstream in(host(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void put(const std::string& rel, const std::string& text) const
    {
        std::filesystem::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << text;
    }

    std::filesystem::path root_;
};
