/*
 * Tasks report job, printer, tray and key events through small send functions that put messages on
 * one queue. The status task folds each message into a private display state, drives the LEDs from
 * it and composes the panel's two text lines in s1 and s2. A second task draws those lines:
 * strShowSem wakes it and strDispSem keeps the lines still while it reads them. The status task
 * creates the queue and both semaphores, so it has to run before anyone sends. Atomic counts
 * beside this path let other code see whether messages or drawing are still under way.
 */
#include "host/system/sysStat.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/interp/rodaClient.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/misc.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/strings.h"
#include "host/system/startup.h"
#include "host/system/system.h"
#include "panel/panel.h"
#include "panel/systemSetup.h"

MsgQId sysStatusMsgQ = 0;
SemId strDispSem = 0;
// Binary, so several gives before the display task runs wake it once, and it then draws the newest
// lines.
SemId strShowSem = 0;
// The two panel lines, 16 characters and a terminator each. Hold strDispSem to write them or to
// draw from them.
char s1[17] = {};
char s2[17] = {};

namespace {

// Display state bits.
constexpr std::uint32_t kRipping = 0x01;
constexpr std::uint32_t kPrinting = 0x02;
constexpr std::uint32_t kPrinterError = 0x04;
constexpr std::uint32_t kCancelling = 0x08;
constexpr std::uint32_t kOffline = 0x10;
constexpr std::uint32_t kStarting = 0x40;
constexpr std::uint32_t kTraySTD = 0x80;
constexpr std::uint32_t kTrayOPT = 0x100;
constexpr std::uint32_t kTrayMF = 0x200;
constexpr std::uint32_t kTrays = kTraySTD | kTrayOPT | kTrayMF;
constexpr std::uint32_t kInvalidKey = 0x800;
// The bits that tie the display to a job; a cancel display lasts until the ones set at its start
// are gone.
constexpr std::uint32_t kJobBits = kRipping | kPrinting | kPrinterError;

// Must be looked at by a later pass of the status loop to take effect, which is why the loop wakes
// itself every kRetryTicks while the bit is set.
constexpr int kInvalidKeyTicks = 300;
constexpr int kRetryTicks = 100;

// Counts of attempts to send: send raises them before the queue answers, so a refused message is
// counted too.
struct Counters {
    std::atomic<int> null{0}, forceUpdate{0}, invalidKey{0}, ripStatus{0}, jobBytes{0}, printStatus{0},
        printError{0}, printWarning{0}, paperTray{0}, numCopies{0}, flashRed{0}, flashGreen{0}, redLed{0},
        greenLed{0}, cancel{0}, offline{0}, online{0}, initState{0}, ripDocument{0}, printDocument{0};
};
Counters counters;

// A text field of the display state: at most N characters.
template <std::size_t N>
struct Field {
    char text[N + 1] = {};

    // Stores t (cut to N) when it differs; true when it did.
    bool store(const char* t)
    {
        // Compares N characters at most, so with N = 16 a 20-character text whose first 16 match
        // the stored ones is no change and causes no redraw.
        if (std::strncmp(t, text, N) == 0)
            return false;
        std::snprintf(text, sizeof text, "%.*s", static_cast<int>(N), t);
        return true;
    }
};

// What only the status task keeps.
struct Display {
    std::uint32_t state = 0;
    Field<16> ripStatus, printStatus, jobBytes, ripDocument, printDocument;
    Field<15> copies;
    Field<33> error;
    int redFlash = 0;
    int greenFlash = 0;
    bool redOn = false;
    bool greenOn = false;
    bool busyBlink = false;
    std::uint32_t invalidKeyEnd = 0;
    // The state as it was when the cancel arrived. Its job bits are cleared one by one as the
    // cancelled job leaves, independently of what a following job does to state.
    std::uint32_t cancelSnapshot = 0;
    std::uint32_t lastState = 0;
    char lastS1[17] = {};
    char lastS2[17] = {};
    bool textChanged = false;
    bool forced = false;
    // Stays set until lines have really been composed, so a pass that cannot get strDispSem loses
    // nothing. It starts true so that the first message draws the panel.
    bool redraw = true;
    // Set while a retry's wake-up message is on its way, so that retries do not pile up in the
    // queue.
    bool nullPending = false;
};

// Messages sent and not yet handled (the status task's own null messages
// do not count), and the lines composed and drawn so far.
std::atomic<int> outstanding{0};
std::atomic<unsigned> linesComposed{0};
std::atomic<unsigned> linesDrawn{0};
std::atomic<bool> handling{false}; // the status task is at work on a message
std::atomic<bool> redrawWaits{false}; // asleep before a retry, lines to draw

// Returns msgQSend's result. The message is counted as outstanding before it is queued, because
// the status task may handle it before msgQSend returns and would otherwise take the count below
// zero; a failed send takes its count back.
int send(std::int32_t type, std::int32_t arg, const char* text, int timeout, int priority, std::atomic<int>& counter)
{
    SysStatusMsg m;
    m.type = type;
    m.arg = arg;
    if (text)
        std::snprintf(m.text, sizeof m.text, "%s", text);
    ++counter;
    bool counted = type != kSysStatNull;
    if (counted)
        ++outstanding;
    int r = msgQSend(sysStatusMsgQ, &m, sizeof m, timeout, priority);
    if (r != OK && counted)
        --outstanding;
    return r;
}

// Waits as long as the queue is full, so the caller can block here until the status task catches
// up.
int sendNormal(std::int32_t type, std::int32_t arg, const char* text, std::atomic<int>& counter)
{
    return send(type, arg, text, WAIT_FOREVER, MSG_PRI_NORMAL, counter);
}

// Goes to the head of the queue, ahead of the ordinary messages already waiting.
int sendUrgent(std::int32_t type, std::int32_t arg, std::atomic<int>& counter)
{
    return send(type, arg, nullptr, WAIT_FOREVER, MSG_PRI_URGENT, counter);
}

// strDispSem starts full because it is a lock, free for its first taker; strShowSem starts empty
// because it is a signal, and the display task must sleep until lines exist.
int sysStatusInitMsgs()
{
    sysStatusMsgQ = msgQCreate(kSysStatusQueueDepth, sizeof(SysStatusMsg), MSG_Q_FIFO);
    strShowSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    strDispSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    return sysStatusMsgQ && strShowSem && strDispSem ? 0 : -1;
}

// The signed difference keeps this right when the tick counter wraps: with end = 0x10 and the
// clock at 0xFFFFFFF0 the difference is -32, so the time has not come yet.
bool elapsed(std::uint32_t end)
{
    return static_cast<std::int32_t>(tickGet() - end) >= 0;
}

// Changes the display state alone; LEDs and text follow in the loop. Changes of state bits are
// found there by comparison with lastState, while changed texts must set textChanged themselves.
void applyMessage(Display& d, const SysStatusMsg& m)
{
    const char* text = m.text;
    switch (m.type) {
    case kSysStatRip:
    case kSysStatPrint: {
        // Any text but the idle one (status string 0) means busy.
        bool rip = m.type == kSysStatRip;
        std::uint32_t bit = rip ? kRipping : kPrinting;
        // The busy bit is touched only when the text differs from the stored one, so repeating a
        // status costs no redraw.
        if ((rip ? d.ripStatus : d.printStatus).store(text)) {
            d.state = std::strcmp(text, GetStringforIndex(kStatusIdle)) != 0 ? d.state | bit : d.state & ~bit;
            d.textChanged = true;
        }
        break;
    }
    case kSysStatPrinterError:
        if (d.error.store(text)) {
            // An empty text, "idle" or the idle status string all mean that the error is over.
            bool error = text[0] != '\0' && S_strcasecmp(text, "idle") != 0 &&
                         std::strcmp(text, GetStringforIndex(kStatusIdle)) != 0;
            d.state = error ? d.state | kPrinterError : d.state & ~kPrinterError;
            d.textChanged = true;
        }
        break;
    case kSysStatCancel:
        // Taken before kCancelling is added, so it holds what was going on at the moment of the
        // cancel.
        d.cancelSnapshot = d.state;
        d.state |= kCancelling;
        break;
    case kSysStatOffline:
        d.state |= kOffline;
        break;
    case kSysStatOnline:
        d.state &= ~kOffline;
        break;
    case kSysStatJobBytes:
        d.textChanged |= d.jobBytes.store(text);
        break;
    case kSysStatNumCopies:
        d.textChanged |= d.copies.store(text);
        break;
    case kSysStatRipDocument:
        d.textChanged |= d.ripDocument.store(text);
        break;
    case kSysStatPrintDocument:
        d.textChanged |= d.printDocument.store(text);
        break;
    case kSysStatFlashRed:
        // Requests nest: on, on, off leaves 1 and the LED still flashing. An off too many stays at
        // 0, so it cannot swallow a later on.
        d.redFlash = m.arg ? d.redFlash + 1 : (d.redFlash > 0 ? d.redFlash - 1 : 0);
        break;
    case kSysStatFlashGreen:
        d.greenFlash = m.arg ? d.greenFlash + 1 : (d.greenFlash > 0 ? d.greenFlash - 1 : 0);
        break;
    case kSysStatForceUpdate:
        d.forced = true;
        break;
    case kSysStatInitState:
        d.state = m.arg ? d.state | kStarting : d.state & ~kStarting;
        break;
    case kSysStatPaperTray:
        // Trays add up: "STD" and then "MF" lights both until "OFF" clears all three. Any other
        // text leaves them as they are.
        if (std::strcmp(text, "STD") == 0)
            d.state |= kTraySTD;
        else if (std::strcmp(text, "OPT") == 0)
            d.state |= kTrayOPT;
        else if (std::strcmp(text, "MF") == 0)
            d.state |= kTrayMF;
        else if (std::strcmp(text, "OFF") == 0)
            d.state &= ~kTrays;
        break;
    case kSysStatInvalidKey:
        // A further invalid key starts the time again; an argument of 0 ends the notice at once.
        if (m.arg) {
            d.state |= kInvalidKey;
            d.invalidKeyEnd = tickGet() + kInvalidKeyTicks;
        } else {
            d.state &= ~kInvalidKey;
        }
        break;
    case kSysStatRedLED:
        d.redOn = m.arg != 0;
        break;
    case kSysStatGreenLED:
        d.greenOn = m.arg != 0;
        break;
    case kSysStatNull:
        d.nullPending = false;
        break;
    default:
        break;
    }
}

// Ends the cancel display once the cancelled job has left the interpreter
// and the engine.
void sysStatCancelState(Display& d)
{
    if (!(d.state & kCancelling)) {
        if (systemGetPrinterCancelState())
            systemSetPrinterCancelOff();
        return;
    }
    // -1 means there is no cancelled job to wait for, so all job bits go and the cancel display
    // ends now.
    int cancelled = S_GetCanceledJobId();
    if (cancelled == -1)
        d.cancelSnapshot &= ~kJobBits;
    // Interpreter and engine are followed separately. If job 7 is cancelled while both have it and
    // the interpreter moves to job 8, kRipping goes, but the display stays until the engine's
    // current job is no longer 7.
    if ((d.cancelSnapshot & kRipping) && rodaGetJobId() != cancelled)
        d.cancelSnapshot &= ~kRipping;
    if ((d.cancelSnapshot & (kPrinting | kPrinterError)) && video_GetCurrentJobId() != cancelled)
        d.cancelSnapshot &= ~(kPrinting | kPrinterError);
    if (!(d.cancelSnapshot & kJobBits)) {
        d.state &= ~kCancelling;
        d.cancelSnapshot = 0;
        S_ResetCanceledJobId();
        systemSetPrinterCancelOff();
    }
}

void systemSetLEDStatus(const Display& d)
{
    rodaDebugf(2, "\t** redled_on = %d, flash = %d\n", d.redOn ? 1 : 0, d.redFlash);
    // For the red LED flashing wins over steady light: redOn counts only once no flash request is
    // left. The green LED gets both settings side by side.
    if (d.redFlash > 0) {
        TLCDTurnOffLED(kLedRed);
        TLCDFlashOnLED(kLedRed);
    } else {
        TLCDFlashOffLED(kLedRed);
        d.redOn ? TLCDTurnOnLED(kLedRed) : TLCDTurnOffLED(kLedRed);
    }
    d.greenFlash > 0 ? TLCDFlashOnLED(kLedGreen) : TLCDFlashOffLED(kLedGreen);
    d.greenOn ? TLCDTurnOnLED(kLedGreen) : TLCDTurnOffLED(kLedGreen);
    // The online LED is steady when the controller is neither offline nor starting, flashes while
    // it is offline with the printer still busy, and is dark otherwise.
    if (!(d.state & (kOffline | kStarting))) {
        TLCDFlashOffLED(kLedOnline);
        TLCDTurnOnLED(kLedOnline);
    } else if (d.busyBlink) {
        TLCDFlashOnLED(kLedOnline);
    } else {
        TLCDFlashOffLED(kLedOnline);
        TLCDTurnOffLED(kLedOnline);
    }
    (d.state & kTraySTD) ? TLCDTurnOnLED(kLedStd) : TLCDTurnOffLED(kLedStd);
    (d.state & kTrayOPT) ? TLCDTurnOnLED(kLedOpt) : TLCDTurnOffLED(kLedOpt);
    (d.state & kTrayMF) ? TLCDTurnOnLED(kLedMf) : TLCDTurnOffLED(kLedMf);
}

// 16 characters from text + from (fewer when it ends earlier).
void copyPart(char* out, const char* text, std::size_t from)
{
    // Without the length check a 10-character text asked for from position 16 would be read past
    // its end; it gives an empty part instead. out needs room for 17 bytes.
    std::size_t n = std::strlen(text);
    std::snprintf(out, 17, "%.16s", from < n ? text + from : "");
}

// The line with the free megabytes of the disk ending in column 16, or the
// line padded to 16 when both do not fit.
void formatStatusLine(const char* text, char* out)
{
    char mb[24] = {};
    long freeKB = 0;
    // When the disk size cannot be had, mb stays empty and the line is just the padded text.
    if (S_DiskSize(nullptr, &freeKB) == 0)
        std::snprintf(mb, sizeof mb, "%d%s", static_cast<int>(freeKB / 1024), "MB");
    std::size_t n = std::min<std::size_t>(std::strlen(text), 16);
    std::size_t m = std::strlen(mb);
    std::memset(out, ' ', 16);
    out[16] = '\0';
    std::memcpy(out, text, n);
    // With 2097152 KB free mb is "2048MB", 6 characters. A 4-character text leaves room and the
    // figure fills columns 11 to 16; with a 12-character text 12 + 6 exceeds 16 and the figure is
    // left out.
    if (m > 0 && n + m <= 16)
        std::memcpy(out + 16 - m, mb, m);
}

// The order of the tests is the order of importance, as several bits can be set together: a
// controller that is offline while printing shows the offline text. The caller holds strDispSem,
// and both buffers take 17 bytes.
void sysStatusGetStrs(const Display& d, char* line1, char* line2)
{
    line2[0] = '\0';
    if (d.state & kStarting) {
        copyPart(line1, GetStringforIndex(kStatusStartingUp), 0);
    } else if (d.state & kInvalidKey) {
        copyPart(line1, GetStringforIndex(kStatusInvalidKey), 0);
    } else if (d.state & kCancelling) {
        copyPart(line1, GetStringforIndex(kStatusCancellingJob), 0);
    } else if (d.state & kOffline) {
        const char* text;
        if (systemGetPrinterBusy()) {
            text = GetStringforIndex(kStatusGoingOffline);
        } else {
            text = GetStringforIndex(kStatusLineOffline);
            systemCheckPrinterIdle();
        }
        copyPart(line1, text, 0);
        copyPart(line2, text, 16);
    } else if (d.state & kPrinterError) {
        copyPart(line1, d.error.text, 0);
        // A text longer than line 1 goes on on line 2, its 17th character
        // too: "Load Letter paper" is shown whole.
        if (std::strlen(d.error.text) > 16)
            copyPart(line2, d.error.text, 16);
    } else if (d.state & kPrinting) {
        copyPart(line1, GetStringforIndex(kStatusPrinting), 0);
        if (isCurLangEnglish(0))
            copyPart(line2, d.printDocument.text, 0);
    } else if (d.state & kRipping) {
        formatStatusLine(GetStringforIndex(kStatusLineProcessing), line1);
        if (isCurLangEnglish(0))
            copyPart(line2, d.ripDocument.text, 0);
    } else {
        formatStatusLine(GetStringforIndex(kStatusLineIdle), line1);
        char name[kShownPrinterNameMax + 1];
        getPrinterName(name);
        copyPart(line2, name, 0);
        systemCheckPrinterIdle();
    }
}

} // namespace

int sysStatusRip(const char* text) { return sendNormal(kSysStatRip, 0, text, counters.ripStatus); }
int sysStatusPrint(const char* text) { return sendNormal(kSysStatPrint, 0, text, counters.printStatus); }
int sysStatusPrinterError(const char* text) { return sendNormal(kSysStatPrinterError, 0, text, counters.printError); }
int sysStatusCancel() { return sendUrgent(kSysStatCancel, 0, counters.cancel); }
int sysStatusOffline() { return sendUrgent(kSysStatOffline, 0, counters.offline); }
int sysStatusOnline() { return sendUrgent(kSysStatOnline, 0, counters.online); }

// Does not wait: when the queue is full the figure is dropped and the caller goes on, with the
// failure as its result.
int sysStatusJobBytes(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", n);
    return send(kSysStatJobBytes, 0, text, NO_WAIT, MSG_PRI_NORMAL, counters.jobBytes);
}

// Sends text such as "3/10", likewise dropped when the queue is full.
int sysStatusNumCopies(int done, int total)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d/%d", done, total);
    return send(kSysStatNumCopies, 0, text, NO_WAIT, MSG_PRI_NORMAL, counters.numCopies);
}

// Each call with 1 needs a later call with 0, because the status task counts the requests.
int sysStatusFlashRedLED(int on) { return sendNormal(kSysStatFlashRed, on, nullptr, counters.flashRed); }
int sysStatusFlashGreenLED(int on) { return sendNormal(kSysStatFlashGreen, on, nullptr, counters.flashGreen); }
int sysStatusForceUpdate() { return sendNormal(kSysStatForceUpdate, 1, nullptr, counters.forceUpdate); }
int sysStatusInitState(int on) { return sendUrgent(kSysStatInitState, on, counters.initState); }
int sysStatusPaperTrayLED(const char* tray) { return sendNormal(kSysStatPaperTray, 0, tray, counters.paperTray); }
int sysStatusInvalidKey(int invalid) { return sendUrgent(kSysStatInvalidKey, invalid, counters.invalidKey); }
int sysStatusRedLED(int on) { return sendNormal(kSysStatRedLED, on, nullptr, counters.redLed); }
int sysStatusGreenLED(int on) { return sendNormal(kSysStatGreenLED, on, nullptr, counters.greenLed); }

int sysStatusPrinterWarning(int n, const char* text)
{
    return sendNormal(kSysStatPrinterWarning, n, text, counters.printWarning);
}

int sysStatusRipDocument(const char* text) { return sendNormal(kSysStatRipDocument, 0, text, counters.ripDocument); }
int sysStatusPrintDocument(const char* text)
{
    return sendNormal(kSysStatPrintDocument, 0, text, counters.printDocument);
}

// Wakes the status loop without changing what is shown. The status task calls this itself, so it
// must not wait: on a full queue it would be waiting for its own receive.
int sysStatusNullMessage()
{
    return send(kSysStatNull, 0, nullptr, NO_WAIT, MSG_PRI_NORMAL, counters.null);
}

void sysStatusMain()
{
    outstanding = 0;
    linesComposed = linesDrawn = 0;
    handling = false;
    if (sysStatusInitMsgs() != 0) {
        // The start-up waits for this task: it goes on without the display.
        bootContSetup();
        kernelFatal("sysStatusMain: cannot create the status queue and semaphores");
        return;
    }
    // Spawned only now because the display task takes both semaphores straight away.
    taskSpawn("sysDisp", 25, VX_FP_TASK, 2000, dispStatusMain);
    Display d;
    // Gives the field its starting value, so a first "0/0" is no change.
    d.copies.store("0/0");
    // Lets the waiting start-up go on, now that the queue exists for the senders that follow.
    bootContSetup();

    for (;;) {
        SysStatusMsg m;
        handling = false;
        if (msgQReceive(sysStatusMsgQ, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            kernelFatal("sysStatusMain: receive failed");
            continue;
        }
        handling = true;
        // The string compares that follow rely on a terminator, so one is forced whatever the
        // message held.
        m.text[kSysStatusTextSize - 1] = '\0';
        applyMessage(d, m);
        sysStatCancelState(d);
        // Has to follow applyMessage, which may change kOffline, and precede the LED update that
        // uses it.
        d.busyBlink = (d.state & kOffline) && systemGetPrinterBusy();
        systemSetLEDStatus(d);

        bool retry = false;
        // Checked before the comparison with lastState, so an expired notice is replaced in this
        // same pass. A key at tick 1000 ends at 1300; on an otherwise quiet queue the retries look
        // at about 1100, 1200 and 1300, and the last one clears it.
        if (d.state & kInvalidKey) {
            if (elapsed(d.invalidKeyEnd))
                d.state &= ~kInvalidKey;
            else
                retry = true;
        }
        if (d.state != d.lastState || d.textChanged || d.forced) {
            d.lastState = d.state;
            d.redraw = true;
        }
        d.textChanged = false;

        if (d.redraw) {
            // Does not wait, because the display task holds this semaphore while it waits for the
            // panel. Waiting too would stop the queue and, once it is full, the senders.
            if (semTake(strDispSem, NO_WAIT) != OK) {
                retry = true;
            } else {
                sysStatusGetStrs(d, s1, s2);
                semGive(strDispSem);
                // Equal lines are not drawn again unless an update was forced, even though the
                // state changed.
                if (std::strcmp(s1, d.lastS1) != 0 || std::strcmp(s2, d.lastS2) != 0 || d.forced) {
                    std::memcpy(d.lastS1, s1, sizeof d.lastS1);
                    std::memcpy(d.lastS2, s2, sizeof d.lastS2);
                    // Raised before the display task is woken, so that it reads a count that
                    // includes these lines.
                    ++linesComposed;
                    semGive(strShowSem);
                }
                d.redraw = false;
                d.forced = false;
            }
        }

        // Left until the message is fully dealt with, so sysStatusOutstanding does not drop to 0
        // while it is being handled.
        if (m.type != kSysStatNull)
            --outstanding;
        // Messages already waiting will run the loop again by themselves, so a wake-up is sent
        // only when the queue is empty.
        if (retry && !d.nullPending && msgQNumMsgs(sysStatusMsgQ) == 0) {
            d.nullPending = true;
            sysStatusNullMessage();
            // The sleep does not count as work; redrawWaits tells separately whether lines are
            // still to be drawn after it.
            handling = false;
            redrawWaits = d.redraw;
            taskDelay(kRetryTicks);
            redrawWaits = false;
        }
    }
}

// Waits for the signal before taking the lock: the other way round it would hold strDispSem while
// idle, and the status task could not compose. The lock is then kept through the drawing, so s1
// and s2 cannot change midway.
void dispStatusMain()
{
    for (;;) {
        semTake(strShowSem, WAIT_FOREVER);
        semTake(strDispSem, WAIT_FOREVER);
        // Copied, not counted up, because one wake-up can stand for several compositions: if the
        // count went from 5 to 7 before this ran, one drawing settles both.
        unsigned lines = linesComposed;
        PMGetLCDSem(WAIT_FOREVER);
        TLCDSetWaitMode(2);
        PMDisplayStatusScreen(s1, s2);
        PMGiveLCDSem();
        linesDrawn = lines;
        semGive(strDispSem);
    }
}

// Labels differ from the field names in places: "Print LED" is the paper tray count and "Print NC"
// the number of copies. Cancel, offline, online, start state and document names are not printed.
void sysStatusPrintStats()
{
    std::printf("Null Messages %d\n", counters.null.load());
    std::printf("Force Update  %d\n", counters.forceUpdate.load());
    std::printf("Invalid Key   %d\n", counters.invalidKey.load());
    std::printf("Rip Status    %d\n", counters.ripStatus.load());
    std::printf("JOb Bytes     %d\n", counters.jobBytes.load());
    std::printf("Print Status  %d\n", counters.printStatus.load());
    std::printf("Print Error   %d\n", counters.printError.load());
    std::printf("Print Warn    %d\n", counters.printWarning.load());
    std::printf("Print LED     %d\n", counters.paperTray.load());
    std::printf("Print NC      %d\n", counters.numCopies.load());
    std::printf("Flash Red     %d\n", counters.flashRed.load());
    std::printf("Flash Green   %d\n", counters.flashGreen.load());
    std::printf("Red Led       %d\n", counters.redLed.load());
    std::printf("Green LEd     %d\n", counters.greenLed.load());
}

// Meaningful as zero or not zero, not as an exact number: a single message being handled adds 1 as
// outstanding and 1 as handling, and undrawn lines add another.
int sysStatusOutstanding()
{
    return outstanding.load() + (handling.load() ? 1 : 0) + (linesComposed.load() != linesDrawn.load() ? 1 : 0);
}

// True during the sleep before a retry if lines are still to be composed; a sleep that only waits
// for the invalid key notice to end gives false.
bool sysStatusRedrawWaits()
{
    return redrawWaits.load();
}

// The counters are read one after another while tasks may be sending, so the copy need not show a
// single moment.
SysStatusCounters sysStatusCounters()
{
    SysStatusCounters c;
    c.null = counters.null;
    c.forceUpdate = counters.forceUpdate;
    c.invalidKey = counters.invalidKey;
    c.ripStatus = counters.ripStatus;
    c.jobBytes = counters.jobBytes;
    c.printStatus = counters.printStatus;
    c.printError = counters.printError;
    c.printWarning = counters.printWarning;
    c.paperTray = counters.paperTray;
    c.numCopies = counters.numCopies;
    c.flashRed = counters.flashRed;
    c.flashGreen = counters.flashGreen;
    c.redLed = counters.redLed;
    c.greenLed = counters.greenLed;
    c.cancel = counters.cancel;
    c.offline = counters.offline;
    c.online = counters.online;
    c.initState = counters.initState;
    c.ripDocument = counters.ripDocument;
    c.printDocument = counters.printDocument;
    return c;
}
