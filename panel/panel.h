// The front panel as the controller core uses it: the LCD of two
// 16-character lines, the LEDs, the keys, the panel lock, the menu screens
// and the setup menus.
//
// For now a stand-in for the panel's driver and menus: what the LCD and the
// LEDs show is printed on the console whenever it changes and kept in the
// status file "panel.txt" beside the simulated EEPROM's file; keys come from
// a queue that panelInjectKey fills (tests, and later the console).
#pragma once

#include <cstdint>
#include <string>

#include "panel/statusdict.h"
#include "platform/kernel.h"

// Key codes PMGetKey returns: 3 previous, 4 next, 5 choose, 6 back, 7
// cancel, 8 online/offline, 9 keys 1 and 2 together.
constexpr int kPanelKeyPrevious = 3;
constexpr int kPanelKeyNext = 4;
constexpr int kPanelKeyChoose = 5;
constexpr int kPanelKeyBack = 6;

// The panel's LEDs by mask.
constexpr unsigned kLedMf = 0x100;
constexpr unsigned kLedStd = 0x200;
constexpr unsigned kLedOpt = 0x400;
constexpr unsigned kLedRed = 0x800;
constexpr unsigned kLedGreen = 0x2000;
constexpr unsigned kLedOnline = 0x8000;

constexpr int kLcdWidth = 16;

// Creates the panel lock and starts the panel afresh (blank lines, LEDs
// off, no keys queued); a lock that cannot be made suspends the caller.
void PMInit();
int PMGetLCDSem(int timeout);   // the take's result
int PMGiveLCDSem();

// Clears the LCD and writes the text over both lines (characters 17 on go
// to line 2).
void PMDisplayScreenNoWait(const char* text);
// Clears the LCD and writes two lines of at most 16 characters.
void PMDisplayStatusScreen(const char* line1, const char* line2);
// Title on line 1, the selected item on line 2 (items are itemSize bytes
// apart): 3 previous, 4 next (both wrap), 5 chooses (selection = index), 6
// goes back (selection = -1); 0, or -1 with selection -1 for no items.
int PMMenuScreen(const char* title, const char* items, int itemSize, int count, int* selection);
// Yes/no between status strings 6 and 7: selection 0 for the first.
int PMSelectScreenYN(const char* title, int* selection);
// Waits for the next key; codes 1 to 9.
int PMGetKey();

void TLCDSetWaitMode(int mode);
int TLCDGetWaitMode();
void TLCDTurnOnLED(unsigned mask);
void TLCDTurnOffLED(unsigned mask);
// Flashing LEDs return to the state they had before when flashing stops.
void TLCDFlashOnLED(unsigned mask);
void TLCDFlashOffLED(unsigned mask);

// The setup menus.  The stand-in only ends the first-time setup:
// "FIRST_TIME" = "No" in the system dictionary.
void doSetupStuff();
// 1 when the system dictionary's "SLANGUAGE" is 0 or missing; read once
// unless reload is non-zero.
int isCurLangEnglish(int reload);
int SetAtalkZone(const char* zone); // the zone request's result


// ---- The simulated panel -------------------------------------------------

// Queues a key press for PMGetKey; ERROR when the panel is not started or
// the code is outside 1 to 9.
int panelInjectKey(int code);

// True while a task waits in PMGetKey with no key queued: whoever reads
// the keys has dealt with every key given so far.
bool panelAwaitingKey();

struct PanelView {
    std::string line1; // 16 characters, blank-padded
    std::string line2;
    unsigned ledsOn = 0;       // steady LEDs
    unsigned ledsFlashing = 0; // flashing LEDs
};
PanelView panelView();
// The status file's host path ("" when the EEPROM has no file).
std::string panelStatusFile();
