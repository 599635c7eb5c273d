// An interpreter booted from the built VM image, for targets that scan or
// run PostScript without the programming interface.  It is booted afresh
// every so many runs (names and other lasting allocations would fill the
// VM otherwise), and each input runs under a save that is restored
// afterwards, the operand stack emptied.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fuzzSupport.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/save.h"
#include "interp/objects/objectStack.h"
#include "interp/objects/stringOps.h"
#include "interp/top/package.h"
#include "interp/device/markClip.h"
#include "interp/device/markOps.h"
#include "interp/device/region.h"
#include "tools/vmimage/vmWorld.h"

namespace fuzz {

class BootedInterpreter {
public:
    explicit BootedInterpreter(int runsPerBoot = 4000, std::int64_t memoryBytes = std::int64_t(32) << 20)
        : runsPerBoot_(runsPerBoot), memoryBytes_(memoryBytes)
    {
    }

    void boot()
    {
        vmCoreFresh(memoryBytes_, 0);
        check(interpreterBootImageFile(VZT_VM_IMAGE_FILE) == 1, "no VM image at " VZT_VM_IMAGE_FILE);
        // The region pools and the marking tables belong to the old memory,
        // whose pages the new one hands out again (the boot itself forgets
        // the polygon converter's scratch pages).
        regionModuleReset();
        markModuleReset();
        markingModuleInit();
        runs_ = 0;
    }

    // Runs body (which handles its own errors) under a save.
    template <typename F>
    void underSave(F&& body)
    {
        if (++runs_ > runsPerBoot_)
            boot();
        PSObject save;
        ErrorFrame saved;
        check(!saved.protect([&] {
            saveOp();
            opStackPop(&save);
        }), "save failed");
        std::forward<F>(body)();
        // Operators called straight from here, not through the engine, keep
        // their popped operands on the temporaries stack, which only the
        // engine trims: clear it with the operands, before the restore frees
        // what they refer to.
        stackClear(operandStack);
        stackClear(temporariesStack);
        ErrorFrame restored;
        check(!restored.protect([&] {
            opStackPush(save);
            restoreOp();
        }), "restore after the input failed");
    }

private:
    int runsPerBoot_;
    std::int64_t memoryBytes_;
    int runs_ = 0;
};

// A budget of engine steps per input, for inputs that may loop: once an
// input has spent it, the run is terminated.  install() sets the engine's
// hooks; restart() gives the next input (or the next part of one) a whole
// budget.
class StepBudget {
public:
    static constexpr std::uint32_t kStepsPerPoll = 1000;
    static constexpr int kPollsPerInput = 300;

    static void install()
    {
        EngineHooks hooks;
        hooks.poll = poll;
        hooks.attentionSource = attention;
        engineHooksSet(hooks);
        tickLimitSet(kStepsPerPoll);
    }
    static void restart() { polls() = 0; }

private:
    static int& polls()
    {
        static int n = 0;
        return n;
    }
    static void poll()
    {
        tickLimitSet(kStepsPerPoll);
        if (++polls() > kPollsPerInput)
            interpRequestAttention();
    }
    static std::int32_t attention() { return polls() > kPollsPerInput ? kStopCodeTerminate : 0; }
};

// Runs PostScript text to its end: true when an error or a stop ended it
// (the pending code is then cleared).
inline bool runText(const std::string& text)
{
    PSObject program;
    // Text longer than a string can hold is refused (limitcheck).
    ErrorFrame frame;
    if (frame.protect([&] { stringFromCString(0, text.c_str(), &program); }))
        return true;
    program.attr |= kAttrExecutable;
    bool failed = interpExecute(program) != 0;
    interpSetError(0);
    return failed;
}

} // namespace fuzz
