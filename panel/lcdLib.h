// The panel call layer: the panel calls of the controller core and the
// engine's tasks (host/interp/panelCalls.h) carry status texts and LED
// states to the status display task and the network status.  The text
// calls drop a text equal to the one they passed last.
#pragma once

#include "host/interp/panelCalls.h"

// The status display task's senders the panel calls hand their texts and
// LED states to; one left unset drops what it would carry.
struct PanelStatusSenders {
    int (*rip)(const char* text) = nullptr;
    int (*ripDocument)(const char* text) = nullptr;
    int (*print)(const char* text) = nullptr;
    int (*printDocument)(const char* text) = nullptr;
    int (*printerError)(const char* text) = nullptr;
    int (*flashGreenLed)(int on) = nullptr;
    int (*flashRedLed)(int on) = nullptr;
    int (*greenLed)(int on) = nullptr;
    int (*redLed)(int on) = nullptr;
};

// Installs the panel calls over these senders (the start-up, through
// systemFlagsInit).
void lcdLibInstall(const PanelStatusSenders& senders);

void LCDDisplayScreen(const char* text);  // nothing
void UpdateProgressPrimitive(int value);  // nothing

// Forgets the texts passed last (a fresh start).
void lcdLibReset();
