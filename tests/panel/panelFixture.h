// The panel on its port with a virtual clock: a fresh port and driver for
// each test, the status file beside the test's EEPROM file.  Dialogues that
// read keys run on a task of their own while the test steps the clock.
#pragma once

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "host/service/diskFixture.h"
#include "panel/fontCache.h"
#include "panel/panel.h"
#include "platform/eeprom.h"
#include "platform/panelPort.h"
#include "support/stepClock.h"

class PanelTest : public SystemDictTest {
protected:
    void SetUp() override
    {
        SystemDictTest::SetUp();
        eepromSetFile(root_ + "/eeprom.bin");
        sim::panelPortReset();
        PMInit();
    }
    void TearDown() override
    {
        eepromSetFile("");
        SystemDictTest::TearDown();
    }
    void prepareDisk() override { put("initdict", "SLANGUAGE=0__ENGLISH\n"); }

    static std::string pad(const std::string& s) { return s + std::string(16 - s.size(), ' '); }

    std::string statusFile() const
    {
        std::ifstream f(root_ + "/panel.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // One "key=value" line of the status file ("" when missing).
    std::string statusValue(const std::string& key) const
    {
        std::istringstream in(statusFile());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key + "=", 0) == 0)
                return line.substr(key.size() + 1);
        return "";
    }

    // Runs the dialogue on a task of priority 50 while the clock ticks, until
    // it ends (false when it does not within the ticks given).
    bool runDialogue(std::function<void()> dialogue, int maxTicks = 20000)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        taskSpawn("tDialogue", 50, 0, 10000, [dialogue, done] {
            dialogue();
            *done = true;
        });
        // The ticks stand still while the dialogue waits on the host (its
        // disk), so the bound holds however slow the host is.
        return stepClockUntil([&done] { return done->load(); }, maxTicks);
    }

    // Presses keys (each held 15 ticks), then runs the dialogue.
    bool withKeys(std::initializer_list<int> keys, std::function<void()> dialogue)
    {
        for (int k : keys)
            if (panelInjectKey(k) != OK)
                return false;
        return runDialogue(std::move(dialogue));
    }
};
