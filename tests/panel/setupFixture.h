// The setup menus on a copy of the authored disk (its dictionary source,
// string tables, pages and PPD), the panel on its port, the clock chip and
// the EEPROM beside the disk.  Dialogues read keys on a task of their own
// while the test steps the clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/service/strRes.h"
#include "host/system/startup.h"
#include "panel/setupLib.h"
#include "panel/systemSetup.h"
#include "panelFixture.h"
#include "platform/kernelHostWaits.h"
#include "platform/memPart.h"
#include "platform/rtc.h"
#include "support/engineDouble.h"
#include "support/stepClock.h"

class SetupTest : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        startupInstallHooks(); // the engine is reached through them
        rtClockSetFile(root_ + "/rtc.bin");
        rtClockStart();
        ASSERT_EQ(initString(), 0);
        // The language is cached for the process: read it from this disk,
        // not from the disk of a test before that changed it.
        isCurLangEnglish(1);
        engine_.reset();
        setupSetResetFlag(0); // as the dialogue clears it at its start
        restarts_ = 0;
        rebootSetRestart([] { ++restarts_; });
    }
    void TearDown() override
    {
        rebootReset();
        rtClockSetFile("");
        startupRemoveHooks();
        PanelTest::TearDown();
    }
    void prepareDisk() override
    {
        std::filesystem::copy(repoDisk(), root_ + "/disk", std::filesystem::copy_options::recursive);
    }
    std::uint64_t capacity() const override { return 64ull << 20; }

    static std::filesystem::path repoDisk()
    {
        return std::filesystem::path(VZT_SOURCE_DIR) / "disk";
    }

    std::string value(const char* key)
    {
        char v[kDictValueSize] = {};
        return dictRead(SYSDICT, key, v) == 0 ? std::string(v) : std::string("<missing>");
    }
    // A status string as a screen's line shows it.
    static std::string shown(int n) { return pad(std::string(GetStringforIndex(n)).substr(0, 16)); }

    static inline int restarts_ = 0;
    EngineDouble engine_; // in place of the engine's tasks

    // Runs the dialogue, pressing each key once it waits for one; whether
    // it took them all and ended.
    bool drive(std::initializer_list<int> keys, std::function<void()> body);
};

// A dialogue running on its own task, driven key by key.
class Dialogue {
public:
    // tick, when given, runs after each tick (a device the clock serves).
    explicit Dialogue(std::function<void()> body, std::function<void()> tick = {})
        : done_(std::make_shared<std::atomic<bool>>(false)), tick_(std::move(tick))
    {
        auto done = done_;
        taskSpawn("tDialogue", 50, 0, 20000, [body, done] {
            body();
            *done = true;
        });
    }
    // Steps the clock until the dialogue waits for a key (true) or ends.
    bool waiting()
    {
        for (int i = 0; i < 200000 && !*done_ && !panelAwaitingKey(); ++i)
            step(i);
        return !*done_ && panelAwaitingKey();
    }
    // Presses the keys one at a time, each once the dialogue waits for it.
    bool keys(std::initializer_list<int> codes) { return keys(std::vector<int>(codes)); }
    bool keys(const std::vector<int>& codes)
    {
        for (int k : codes) {
            if (!waiting())
                return false;
            panelInjectKey(k);
        }
        return true;
    }
    bool finished()
    {
        for (int i = 0; i < 200000 && !*done_; ++i)
            step(i);
        // The last key is let go before anything reads the keys again: a
        // key still down would read as held.
        kernelClockStep(20);
        return *done_;
    }

    // Steps the clock until pred holds or the dialogue ends; whether pred
    // held.
    template <typename Pred>
    bool until(Pred pred)
    {
        for (int i = 0; i < 200000 && !*done_ && !pred(); ++i)
            step(i);
        return pred();
    }

private:
    // A tick, once no task waits on the host (a dialogue reading or
    // writing the disk): the clock stands still meanwhile, so the bounds in
    // ticks hold however slow or busy the host is.
    void step(int)
    {
        waitOnHostFor([] { return kernelTasksOnHost() == 0; });
        kernelClockStep(1);
        if (tick_)
            tick_();
    }
    std::shared_ptr<std::atomic<bool>> done_;
    std::function<void()> tick_;
};

inline bool SetupTest::drive(std::initializer_list<int> keys, std::function<void()> body)
{
    Dialogue d(std::move(body));
    return d.keys(keys) && d.finished();
}
