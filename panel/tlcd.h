// The driver of the front panel's port: the LCD controller in 4-bit mode
// (two lines of 40 characters of display memory, 16 shown, a shadow of
// the display memory kept here), the LEDs from a shadow word, the LED
// flasher task, the key lines and the key-watcher task.
//
// Display addresses: 0..39 line 1, 64..103 line 2; -1 while the
// character generator is addressed.  The write window (start column and
// width) is where text goes; the cursor is a column in it and a line.
#pragma once

#include <cstdint>

// LCD state words.
extern unsigned LEDstatus;          // LED shadow (0xFF00 at start)
extern int LCDdispctlstatus;        // 0x4 display on, 0x2 cursor on, 0x1 blink
extern int LCDcurDDaddr;
extern int LCDcurCGaddr;
extern int LCDdispmode;             // 0x2 increment, 0x1 shift with the cursor
extern int LCDwindowpos;
extern int _waitmode;
extern int WriteWindowX;
extern int WriteWindowWidth;
extern int curxx;
extern int curyy;
extern unsigned char LCDcurDDRAM[128];
extern int tlcdinitialized;
extern int charSetInUse;

// Port level.
void _TLCDRegWrite(unsigned value);
void _TLCDRegWriteByte(unsigned value); // bit 8: data register
unsigned _TLCDScanKey();
unsigned TLCDScanKey();                 // key lines as bits 0-7, 1 = pressed
void _TLCDBusyWait(long tenthsOfMicroseconds);
// After each instruction: 1 busy-waits, 2 sleeps a tick (two after clear
// and home), other values do not wait.
void TLCDSetWaitMode(int mode);
int TLCDGetWaitMode();

// LCD instructions.
void TLCDInitialize();
void TLCDReset();
void TLCDDisplayOn();
void TLCDDisplayOff();
void TLCDCursorOn();
void TLCDCursorOff();
void TLCDBlinkOn();
void TLCDBlinkOff();
void TLCDSetDDRAMAddress(int address);
void TLCDSetCGRAMAddress(int address);
void _TLCDClearDisplay(int busyWait);  // busyWait: the long busy wait, else the wait mode's
void TLCDClearDisplay();
void _TLCDReturnHome(int busyWait);
void TLCDReturnHome();
void TLCDEntryModeSet(int mode);
void TLCDCursorMove(int direction);     // direction & 4: right
void TLCDDisplayShift(int direction);   // direction & 4: right (window - 1)
void TLCDWriteData(int code);

// Text level.
void TLCDCls();
int TLCDSetDisplayWindow(int x);
int TLCDSetWriteWindow(int x, int width);
int TLCDLocate(int x, int y);
int TLCDGetCurrentX();
int TLCDGetCurrentY();
void TLCDWriteChar(int code, int flag);
void TLCDWriteStr(const char* text);
int DDRAMread(int x, int y);
int qLCDcurDDchar();
int qLCDcurDDaddr();

// LEDs: a mask's low byte are outputs lit while set, its high byte LEDs
// lit while clear in the shadow.
void TLCDTurnOnLED(unsigned mask);
void TLCDTurnOffLED(unsigned mask);
int TLCDStartLEDFlasher();
void TLCDEndLEDFlasher();
void TLCDFlashOnLED(unsigned mask);
void TLCDFlashOffLED(unsigned mask);

// Keys.
using KeyEventProc = void (*)(int key);
using KeyAcceleratorProc = int (*)(unsigned keys);
int TLCDStartKeyWatcher();
int TLCDEndKeyWatcher();
bool TLCDOnKeyWatcher(); // true on the key watcher's own task
void TLCDRegisterKeyEventHandler(KeyEventProc procedure);
void TLCDRegisterKeyAccelerator(KeyAcceleratorProc procedure);
void TLCDIssueKeyEvent(int key);
int CheckKeyAccelerator(unsigned keys);

// Start-up and console diagnostics.
void TLCDInit();
void TLCDPrintState();
void TLCDTest1();

// True while a task sleeps between LCD instructions (wait mode 2).
bool tlcdDrawing();
