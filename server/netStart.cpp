/*
 * Spawns the status task first, whatever the dictionary says, then walks a table of three
 * listeners and starts up to two tasks for each one switched on. The controller and its ready
 * callback are stored before the first spawn, because the status task reads that callback from a
 * file-level variable.
 */
#include "server/netStart.h"

#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/strings.h"
#include "platform/kernel.h"
#include "server/netStatus.h"

namespace {

bool yes(const char* key)
{
    char v[kDictValueSize + 8] = {};
    return dictRead(SYSDICT, key, v) == 0 && S_strcasecmp(v, "Yes") == 0;
}

void (*gReady)() = nullptr;

} // namespace

void netStartTasks(const HearController& controller, void (*waitReady)())
{
    hearSetController(controller);
    gReady = controller.ready;
    // Waits only after a spawn that gave a task id: a task that never started makes no ready call.
    const auto started = [waitReady](TaskId tid) {
        if (tid != ERROR && tid != 0 && waitReady)
            waitReady();
    };
    started(taskSpawn("status", 100, VX_FP_TASK, 4096, [] { netstatusmain(gReady); }));
    if (!yes("ENABLE_TCPIP"))
        return;
    struct Listener {
        const char* enable;
        const char* names[2];
        int queue;
        bool secondOnlyWithMemory;
    };
    static const Listener listeners[] = {
        {"ENABLEDIRECT", {"heartd", "heartds"}, 0, true},
        {"ENABLEQUEUES", {"heartp", "heartps"}, 1, false},
        {"ENABLEHOLD", {"hearth", "hearths"}, 2, false},
    };
    for (const Listener& l : listeners) {
        if (!yes(l.enable))
            continue;
        for (int nameSet = 0; nameSet < 2; ++nameSet) {
            // With low memory, "heartds" is left out while "heartps" and "hearths" still start.
            if (nameSet == 1 && l.secondOnlyWithMemory && S_LowMemory())
                continue;
            int queue = l.queue;
            started(taskSpawn(l.names[nameSet], 100, VX_FP_TASK, 4000,
                              [queue, nameSet] { hear_TCP_main(queue, nameSet); }));
        }
    }
}
