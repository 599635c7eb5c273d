// The status display: while no menu owns the front panel, its two LCD lines
// and its LEDs show the controller's state.  Any task reports events by
// posting small messages to the status task "sysStat", which keeps the
// display state, composes the lines, drives the LEDs and wakes the drawing
// task "sysDisp".
#pragma once

#include <cstdint>

#include "host/service/identity.h"
#include "platform/kernel.h"

constexpr int kSysStatusTextSize = 50; // 49 characters and a NUL

struct SysStatusMsg {
    std::int32_t type = 0;
    std::int32_t arg = 0;
    char text[kSysStatusTextSize] = {};
};
static_assert(sizeof(SysStatusMsg) == 60);

enum SysStatusType : std::int32_t {
    kSysStatRip = 256,
    kSysStatPrint = 257,
    kSysStatPrinterError = 258,
    kSysStatCancel = 259,
    kSysStatOffline = 260,
    kSysStatOnline = 261,
    kSysStatJobBytes = 262,
    kSysStatNumCopies = 263,
    kSysStatFlashRed = 264,
    kSysStatFlashGreen = 265,
    kSysStatForceUpdate = 266,
    kSysStatInitState = 267,
    kSysStatPaperTray = 268,
    kSysStatInvalidKey = 269,
    kSysStatRedLED = 270,
    kSysStatGreenLED = 271,
    kSysStatPrinterWarning = 272,
    kSysStatRipDocument = 273,
    kSysStatPrintDocument = 274,
    kSysStatNull = 319,
};

constexpr int kSysStatusQueueDepth = 80;

extern MsgQId sysStatusMsgQ;
extern SemId strDispSem; // guards the line buffers and the drawing
extern SemId strShowSem; // new lines to show
extern char s1[17];
extern char s2[17];

// Senders, for any task.  Each returns the send's result; all but the
// no-wait ones wait for room in the queue.
int sysStatusRip(const char* text);
int sysStatusPrint(const char* text);
int sysStatusPrinterError(const char* text);
int sysStatusCancel();                          // urgent
int sysStatusOffline();                         // urgent
int sysStatusOnline();                          // urgent
int sysStatusJobBytes(int n);                   // no wait
int sysStatusNumCopies(int done, int total);    // no wait
int sysStatusFlashRedLED(int on);
int sysStatusFlashGreenLED(int on);
int sysStatusForceUpdate();
int sysStatusInitState(int on);                 // urgent
int sysStatusPaperTrayLED(const char* tray);    // "STD", "OPT", "MF" or "OFF"
int sysStatusInvalidKey(int invalid);           // urgent
int sysStatusRedLED(int on);
int sysStatusGreenLED(int on);
int sysStatusPrinterWarning(int n, const char* text);
int sysStatusRipDocument(const char* text);
int sysStatusPrintDocument(const char* text);
int sysStatusNullMessage();                     // no wait

// Body of the task "sysStat" (priority 30): never returns.
void sysStatusMain();
// Body of the task "sysDisp" (priority 25): never returns.
void dispStatusMain();

// Console command: how many messages each sender sent.
void sysStatusPrintStats();

// Messages sent and not yet handled plus lines composed and not yet drawn:
// 0 when the display has caught up with every report.
int sysStatusOutstanding();
// True while the status task sleeps before a retry with lines to compose
// that it found busy (being drawn).
bool sysStatusRedrawWaits();

struct SysStatusCounters {
    int null = 0, forceUpdate = 0, invalidKey = 0, ripStatus = 0, jobBytes = 0, printStatus = 0, printError = 0,
        printWarning = 0, paperTray = 0, numCopies = 0, flashRed = 0, flashGreen = 0, redLed = 0, greenLed = 0,
        cancel = 0, offline = 0, online = 0, initState = 0, ripDocument = 0, printDocument = 0;
};
SysStatusCounters sysStatusCounters();
