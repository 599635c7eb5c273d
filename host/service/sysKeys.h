// Keys of the system dictionary under which settings are kept: one constant
// a key, for the setup menus that write a setting and the layers that act
// on it alike, so that the two cannot name one setting two ways.
#pragma once

// The start page prints when the interpreter starts when this is "Yes".
inline constexpr char kSysKeyStartPage[] = "ORVSTARTPAGE";
// A cover page follows every job that printed a page when this begins
// with 'y' or 'Y'.
inline constexpr char kSysKeyCoverPage[] = "ORVCOVPGATEND";
// The paper source: "Tray1", "Tray2", "AuxiliaryTray" (the manual feeder)
// or "AutoSelect".
inline constexpr char kSysKeyInputSlot[] = "ORVInputSlot";
inline constexpr char kInputSlotManualFeed[] = "AuxiliaryTray";

// Settings that older disks keep under another name: each one found only
// under that name is written under its key (the other name is left as it
// was, and nothing reads it).  Run wherever the system dictionary is loaded.
void sysKeysCarryOver();
