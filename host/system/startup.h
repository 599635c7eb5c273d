// The controller's own start: the task "startup" checks the system
// dictionary, loads the string tables, brings up the network stacks, makes
// the semaphores through which the job tasks coordinate, starts every system
// task one after another, puts the system online and becomes the key loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/service/identity.h"
#include "host/service/taskReady.h"
#include "platform/kernel.h"

// One direct (non-spooled) job at a time over all protocols.
extern SemId directConnectSem;
// Spooled connections at a time.
extern SemId queueConnectSem;
// 1 when "/scsi0/rebooton" existed at start.
extern int orvEnableAutoReboot;
// The word the boot loader leaves for the image: 0 here (no boot loader
// asks for the first-time setup or a rebuilt dictionary).
extern std::uint32_t startupBootWord;

// Installs the hooks through which the layers below reach the engine, the
// compression task, the job log, the system flags, the network status and
// the print queues; startupInit does so first.  Tests that use those paths
// without the start-up install them too, and take them out after
// (startupRemoveHooks).
void startupInstallHooks();
void startupRemoveHooks();

// The task "startup": sets the auto-reboot flag, waits, runs systemMain.
void doStartup();
// The start-up, then the key loop; never returns.
void systemMain();
// True once the start-up has put the controller online the first time.
bool startupOnline();
// Dictionary, strings, panel, pending updates, network stacks, the
// start-up semaphores, the job-state lists and the job log; 0 or -1.
int startupInit();
// Keeps the system dictionary in step with the board; 1 when the first-time
// setup must run.
int isSetupDone();
// The frame buffers, the engine description, then the server tasks and
// listeners one at a time.
int systemTaskInit();
// The software-update dialogue for "/scsi0/update.bin": with the
// operator's yes the archive replaces the controller's files and the
// controller restarts; otherwise it returns and the archive stays.  Off when
// the dictionary's "ENABLE_UPDATE" is other than "Yes" (missing is on).
void S_UpdateSoftware();

// The names of the tasks the start-up started, in order (the console's
// "i" and the tests).
std::vector<std::string> startupTasksStarted();
