// The system flags and the front-panel key loop.
//
// The flags word `printer_state` (busy with its count, offline, cancel
// pending, printer warning) is read and changed only through the routines
// below, under `printer_state_sem`.  The key loop applies each panel key to
// the flags: the warnings viewer, the function menu of built-in pages or
// (offline) the setup menus, cancel, offline and online.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

constexpr std::uint32_t kPrinterBusy = 1;
constexpr std::uint32_t kPrinterOffline = 2;
constexpr std::uint32_t kPrinterCancelPending = 4;
constexpr std::uint32_t kPrinterWarning = 8;

extern std::uint32_t printer_state;
extern int system_printerBusy; // jobs that marked the printer busy and not yet idle
extern SemId printer_state_sem;
// Available while the system is online: the key loop takes it to go
// offline and gives it to go online; listeners take and give it back
// before each job.
extern SemId onlineSem;

// For the start-up: makes printer_state_sem and onlineSem (empty: the
// start-up gives it once the system is online), clears the flags, installs
// the panel calls (systemInstallPanelCalls) and lends the service library
// the panel's error text and red LED.  0, or -1 when a semaphore cannot be
// made.
int systemFlagsInit();
// Installs the panel calls of the lower layers over the status task's
// senders (panel/lcdLib.h).
void systemInstallPanelCalls();

void systemSetPrinterBusy();
void systemSetPrinterIdle();
void systemCheckPrinterIdle();
int systemGetPrinterBusy();
int systemGetPrinterCancelState();
void systemSetPrinterCancelOff();
void systemSetPrinterWarning(int on);

// Applies one key to a copy of the flags and returns the new flags; sets
// *invalid to 1 for a key that does nothing in the current state.
std::uint32_t processState(std::uint32_t flags, int key, int* invalid);
// The function menu (key 6 while online) and the warnings viewer (key 5
// while a warning is set); both run with the panel held.
void doFkeyStuff();
void doPrinterWarningStuff();

// One turn of the key loop for a key: applies it and merges the change
// into printer_state by bit difference, so changes other tasks made
// meanwhile survive.
void systemHandleKey(int key);
// The key loop: waits for keys and handles them, for ever.
void systemKeyLoop();
