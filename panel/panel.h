// The front panel as the controller core uses it: the LCD of two
// 16-character lines, the LEDs, the keys, the panel lock, the menu screens
// and the setup menus.  The screens are drawn through the panel's driver
// (panel/tlcd.h) on the panel port.
#pragma once

#include <cstdint>
#include <string>

#include "panel/tlcd.h"
#include "platform/kernel.h"
#include "platform/panelPort.h"

// Key codes PMGetKey returns: 3 previous, 4 next, 5 choose, 6 back, 7
// cancel, 8 online/offline, 9 keys 1 and 2 together.
constexpr int kPanelKeyPrevious = 3;
constexpr int kPanelKeyNext = 4;
constexpr int kPanelKeyChoose = 5;
constexpr int kPanelKeyBack = 6;

// The panel's LEDs by mask.
constexpr unsigned kLedMf = sim::kPanelLedMf;
constexpr unsigned kLedStd = sim::kPanelLedStd;
constexpr unsigned kLedOpt = sim::kPanelLedOpt;
constexpr unsigned kLedRed = sim::kPanelLedRed;
constexpr unsigned kLedGreen = sim::kPanelLedGreen;
constexpr unsigned kLedOnline = sim::kPanelLedOnline;

constexpr int kLcdWidth = 16;

// Creates the panel lock (a lock that cannot be made suspends the caller)
// and starts the panel's driver.
void PMInit();
int PMGetLCDSem(int timeout);   // the take's result
int PMGiveLCDSem();
void PMSetNPFlag(int flag);     // menus accept key 9 while set
void PMSetCurValueMark();
void PMResetCurValueMark();

// Waits for a key and returns its code (never 0); a held key repeats
// after 80 ticks, then every 40 ticks three times, then every 10 ticks.
int PMGetKey();
// With take non-zero only the calling task reads keys (others waiting in
// PMGetKey read none) until it calls again with 0.
void PMTakeKeys(int take);
// The key code of key lines as TLCDScanKey gives them (0 for none).
int PMKeyCode(unsigned lines);
// A key pressed elsewhere than on the panel (the remote panel), numbered
// as the key watcher numbers the key lines (1 to 8, line n as n + 1; other
// numbers are no key): PMGetKey returns it as the same key pressed on the
// panel.  PMInit makes this the key-event procedure of the panel's driver.
void PMRemoteKey(int event);
// True while a key pressed elsewhere waits to be read.
bool panelRemoteKeyPending();
// Writes a 16-character line at the cursor (cut or padded with blanks).
void OverWriteStr(const char* text);

// Title on line 1, the selected item on line 2 (items are itemSize bytes
// apart): 3 previous, 4 next (both wrap), 5 chooses (selection = index), 6
// goes back (selection = -1), 9 returns 1 while the flag of PMSetNPFlag is
// set; other keys show the invalid-key screen.  0 (or 1), or -1 with
// selection -1 for no items; one item is chosen without a key.
int PMMenuScreen(const char* title, const char* items, int itemSize, int count, int* selection);
int PMSelectScreen(const char* title, const char* items, int itemSize, int count, int* selection);
// Yes/no between status strings 6 and 7: selection 0 for the first.
int PMSelectScreenYN(const char* title, int* selection);

// Edits the first 16 characters of text in place on line 2: 1 and 2 move
// the cursor (2 blanks the character it moves to), 3 and 4 step the
// character through the mode's alphabet (1 text, 2 digits of base 8, 10 or
// 16), 5 accepts (trailing blanks removed; text and length updated: 0), 6
// cancels (-1).  check, when given, may change the key or the position
// before it is applied.
using PMEditCheck = int (*)(char* line, int* key, int* position, int* length);
int PMEditScreen(const char* title, char* text, int* length, int mode, int base, PMEditCheck check);
int incDecChar(int c, int key, int mode, int base);

// Message screens: the text over both lines (characters 17 on go to line
// 2); PMDisplayScreen then waits for key 5 (0) or 6 (-1).
int PMDisplayScreen(const char* text);
void PMDisplayScreenNoWait(const char* text);
int PMDisplayInvalidKey();
void PMDisplayInvalidKeyNoWait();
// Clears the LCD and writes two lines of at most 16 characters (the
// callers' texts stay as they are).
void PMDisplayStatusScreen(const char* line1, const char* line2);

// ---- The simulated panel -------------------------------------------------

// Queues a key press on the panel port (held 15 ticks, see
// sim::panelPortPress); ERROR when the code is outside 1 to 9.
int panelInjectKey(int code);

// True while a task waits in PMGetKey and every key pressed so far was
// seen: whoever reads the keys has dealt with them.
bool panelAwaitingKey();

// True while a task waits in PMGetKey.
bool panelReadingKeys();

struct PanelView {
    std::string line1; // the 16 shown characters, UTF-8
    std::string line2;
    unsigned ledsOn = 0;       // steady LEDs
    unsigned ledsFlashing = 0; // flashing LEDs
};
PanelView panelView();
// The status file's host path ("" when the EEPROM has no file).
std::string panelStatusFile();
