// The engine service tool: a technician reads the copier's sensors and
// drives its actuators from the panel over the service link on the serial
// port ("/tyCo/0"), which speaks a nibble protocol of one-byte commands and
// one-byte answers.  While it runs the clock interrupt is sped up so that
// the line is served quickly.
#pragma once

// Opens the link, then runs the service menus for ever (entered by name
// from the console, on a task of its own).
void pdtMain();

int hxInit();   // 0, or -1 when the link can't be opened
int hxExit();
int hxSendChar(int byte);  // 0 or -1
int hxRecvChar();          // the byte, or -1 when none comes within 5 seconds
int hxNOP();               // 0 when the engine answers 0x00
int hxReset();             // 0 when the engine answers 0xFF
int hxReadAddress(int address);             // the value, or -1
int hxWriteAddress(int address, int value); // 0 or -1

// The screens, each until key 6: 0, or -1 when the engine did not answer.
int monSensor(int address, int mask, int activeHigh);
int actuate(int address, int mask, int activeHigh, int, int);
int actA14();
int actA17();
int noControllerCheck();
struct PdtBit {
    int address;
    int mask;
    int activeHigh;
};
int routine(const PdtBit* bits, int count);
int enterSensorMenu();
int enterActuatorMenu();
int enterRoutinesMenu();
int enterReadyControlMenu();
// The key down now without waiting: 0 for none, else its number as
// PMGetKey gives it (after 20 ticks).
int pdtInputKey();

extern int noCtrlCheckOn;
extern int pdtDebug;
extern int hxFd;
