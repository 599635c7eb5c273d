// The simulated front-panel port at 0xB400002C: one 16-bit port that drives
// the LCD controller (two lines of 40 characters of display memory, 16
// shown, 64 bytes of character-generator memory for eight user
// characters, in 4-bit mode once told so), two outputs and eight LEDs, and
// reads back eight key lines.
//
// Port write: bits 0-3 the LCD data nibble inverted, 4-5 the outputs
// inverted, 6 the LCD enable inverted (the controller takes the nibble as
// the enable falls), 7 register select inverted (low: data), 8-15 the LEDs
// (lit while low).  Port read: key lines in bits 8-15, low while pressed.
//
// What the panel shows goes to the console and to the status file
// "panel.txt" beside the EEPROM's file once a change has held 2 ticks: the
// two lines as "LCD |line 1|line 2|" and the LEDs as "LED red=on ...",
// "flashing" for an LED whose line changed twice within 120 ticks.  Texts
// are shown in UTF-8: the character ROM's ASCII, its yen sign and the
// accented letters it has; a user character as the letter its bitmap
// draws; anything else as '?'.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

constexpr std::uint32_t kPanelPort = 0xB400002Cu;

// The LED lines of the port and the two low outputs.
constexpr unsigned kPanelLedMf = 0x100;
constexpr unsigned kPanelLedStd = 0x200;
constexpr unsigned kPanelLedOpt = 0x400;
constexpr unsigned kPanelLedRed = 0x800;
constexpr unsigned kPanelLedGreen = 0x2000;
constexpr unsigned kPanelLedOnline = 0x8000;
constexpr unsigned kPanelBuzzer = 0x10;
constexpr unsigned kPanelBacklight = 0x20;

// Maps the port into the register layer (once; later calls do nothing).
void panelPortInstall();
// Powers the panel up afresh: controller in its 8-bit start state with
// blank memory, LEDs and outputs off, no key presses queued; the status
// file is placed beside the EEPROM's file as it is now.
void panelPortReset();

// Queues a key press: code 1 to 8 is one key line (1 -> bit 0, 2 -> bit 1,
// 3 -> bit 3, 4 -> bit 2, 5..8 -> bits 4..7), 9 keys 1 and 2 together.  A
// press holds its lines down until `holdTicks` ticks after a read of the
// port first saw them, then lets them up for at least 25 ticks and until a
// read saw them up; the next press starts after that.  False for a bad
// code or hold.
bool panelPortPress(int code, int holdTicks = 15);
// True while a queued press has not yet been seen down by a read.
bool panelPortKeyPending();

struct PanelPortView {
    std::string line1;        // the 16 shown characters, UTF-8
    std::string line2;
    unsigned char raw1[16] = {}; // the codes behind them
    unsigned char raw2[16] = {};
    unsigned char cgram[64] = {};
    bool displayOn = false;
    int cursorLine = -1;      // 0 or 1 while the cursor shows on the panel, else -1
    int cursorColumn = -1;
    bool blink = false;
    unsigned ledsOn = 0;      // steady LEDs and outputs (port lines low)
    unsigned ledsFlashing = 0;
};
// What the panel shows this moment (LEDs as their lines are now; flashing
// as the console shows it).
PanelPortView panelPortView();
// The status file's host path ("" without an EEPROM file).
std::string panelPortStatusFile();
// True while a change waits to be shown on the console or an LED flashes.
bool panelPortSettling();

// The UTF-8 text of one display code with the given character-generator
// memory.
std::string panelPortGlyph(unsigned char code, const unsigned char* cgram);

} // namespace sim
