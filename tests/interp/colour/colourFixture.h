// The built image booted over a disk screen store in a folder of its own
// on a fresh host disk, with helpers to boot again over the same folder as
// a new start of the interpreter would.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "interp/colour/halftone.h"
#include "interp/colour/screen.h"
#include "interp/colour/screenStore.h"
#include "interp/graphics/graphicsFixture.h"
#include "interp/streams/fsDevice.h"
#include "support/osDiskFixture.h"

class ColourTest : public GraphicsTest {
protected:
    // Tests that want no disk store clear this before SetUp.
    bool withStore = true;

    void SetUp() override
    {
        folder = "screens/";
        GraphicsTest::SetUp();
        if (withStore) {
            root = osDiskMount("vzt-colour-");
            hostFolder = (root / "disk" / "pesko" / "screens").string() + "/";
            std::filesystem::create_directories(hostFolder);
        }
        configure();
        diskStart();
    }

    void TearDown() override
    {
        GraphicsTest::TearDown();
        screenStoreUnconfigure();
        if (!root.empty())
            std::filesystem::remove_all(root);
    }

    void configure()
    {
        if (withStore)
            screenStoreConfigure(folder.c_str(), (folder + "PSmaxscr").c_str(), 0x800000);
        else
            screenStoreUnconfigure();
    }

    // The host makes its file-system devices before the boot, so the
    // store finds its folder at start-up; this boot has none of its own.
    void diskStart()
    {
        if (!withStore)
            return;
        const char* rest = nullptr;
        if (!deviceForName("%disk0%", &rest)) {
            osDeviceCreate();
            diskDeviceCreate();
        }
        screenStoreDiskStart();
        ASSERT_TRUE(screenStoreEnabled());
    }

    // A new start over the same store folder.
    void reboot()
    {
        freshInterpreter();
        if (HasFatalFailure())
            return;
        configure();
        diskStart();
    }

    // The files of the store folder with the given suffix (".C" kept, ".T"
    // temporary).
    std::vector<std::string> storeFiles(const char* suffix) const
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(hostFolder)) {
            std::string name = e.path().filename().string();
            if (name.size() > 2 && name.compare(name.size() - 2, 2, suffix) == 0)
                out.push_back(hostFolder + name);
        }
        return out;
    }

    static ScreenRecord* currentScreen(int slot = 4)
    {
        ScreenSet* set = currentScreenSet();
        return set ? set->screens[slot] : nullptr;
    }

    std::string folder;     // as the interpreter names it
    std::string hostFolder; // the same on the host
    std::filesystem::path root;
};
