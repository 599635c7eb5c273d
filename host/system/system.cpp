/*
 * Keeps the printer's flags word and busy count under printer_state_sem and turns front-panel keys
 * into actions. systemKeyLoop passes each key to systemHandleKey, which copies the flags, lets
 * processState act on the copy with the semaphore free, then merges back just the bits that
 * changed. Job code marks the printer busy and idle through the counting routines, and the status
 * task is told through its queue. systemFlagsInit has to run first, since the other routines take
 * the semaphores it makes.
 */
#include "host/system/system.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/interp/rodaClient.h"
#include "host/interp/videoLib.h"
#include "host/service/files.h"
#include "host/service/misc.h"
#include "host/service/semLock.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/system/pfile.h"
#include "host/system/sysStat.h"
#include "output/q415.h"
#include "panel/lcdLib.h"
#include "panel/networkSetup.h"
#include "panel/panel.h"
#include "panel/systemSetup.h"
#include "server/jobLog.h"
#include "server/orvNetwork.h"

std::uint32_t printer_state = 0;
int system_printerBusy = 0;
SemId printer_state_sem = 0;
SemId onlineSem = 0;

namespace {

constexpr int kMenuEntries = 7;
constexpr int kMessageMax = 33;

// Indexed by the menu selection, in the same order as the strings that follow kStatusTestPage,
// kStatusPrintingTestPage and kRegularTestPage; a page added or moved here must move in all three,
// and kJobLogEntry with it.
constexpr const char* kMenuPages[kMenuEntries] = {
    "/scsi0/pspages/testpage.ps",   "/scsi0/joblog.ps",           "/scsi0/pspages/configlist.ps",
    "/scsi0/pspages/help.ps",       "/scsi0/pspages/colorchart.ps", "/scsi0/pspages/demopage1.ps",
    "/scsi0/pspages/demopage2.ps",
};
constexpr int kJobLogEntry = 1;

void showPrinterError(const char* text) { lcd_copiererror(text); }
void flashRedLed(bool on) { flash_redled(on ? 1 : 0); }

// Runs a dialogue with the panel held, then has the status lines redrawn.
template <typename Dialogue>
void withPanel(Dialogue dialogue)
{
    PMGetLCDSem(WAIT_FOREVER);
    dialogue();
    // The panel is given back before the redraw is requested, because the status lines show only
    // while no menu owns it.
    PMGiveLCDSem();
    sysStatusForceUpdate();
}

} // namespace

void systemInstallPanelCalls()
{
    PanelStatusSenders senders;
    senders.rip = sysStatusRip;
    senders.ripDocument = sysStatusRipDocument;
    senders.print = sysStatusPrint;
    senders.printDocument = sysStatusPrintDocument;
    senders.printerError = sysStatusPrinterError;
    senders.flashGreenLed = sysStatusFlashGreenLED;
    senders.flashRedLed = sysStatusFlashRedLED;
    senders.greenLed = sysStatusGreenLED;
    senders.redLed = sysStatusRedLED;
    lcdLibInstall(senders);
}

int systemFlagsInit()
{
    printer_state = 0;
    system_printerBusy = 0;
    printer_state_sem = semMCreate(SEM_Q_FIFO);
    // Starts empty while the flags already read as online, so an offline key pressed before the
    // start-up gives it waits in processState.
    onlineSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    systemInstallPanelCalls();
    ServicePanelHooks hooks;
    hooks.showPrinterError = showPrinterError;
    hooks.flashRedLed = flashRedLed;
    hooks.setAtalkZone = SetAtalkZone;
    S_SetPanelHooks(hooks);
    return printer_state_sem && onlineSem ? 0 : -1;
}

void systemSetPrinterBusy()
{
    SemLock lk(printer_state_sem);
    ++system_printerBusy;
    printer_state |= kPrinterBusy;
}

void systemSetPrinterIdle()
{
    bool idle;
    {
        SemLock lk(printer_state_sem);
        // With two jobs the count goes 2, 1, 0 and the flag is cleared only at 0. An idle call
        // without a matching busy would give -1, which also counts as idle and is reset to 0.
        idle = --system_printerBusy <= 0;
        if (idle) {
            system_printerBusy = 0;
            printer_state &= ~kPrinterBusy;
        }
    }
    // The status task reads the flags while it composes its lines: waiting
    // for room in its queue with them held would stop both for good.
    if (idle)
        sysStatusForceUpdate();
}

void systemCheckPrinterIdle()
{
    SemLock lk(printer_state_sem);
    if (system_printerBusy == 0)
        printer_state &= ~kPrinterBusy;
}

int systemGetPrinterBusy()
{
    SemLock lk(printer_state_sem);
    return (printer_state & kPrinterBusy) ? 1 : 0;
}

int systemGetPrinterCancelState()
{
    SemLock lk(printer_state_sem);
    return (printer_state & kPrinterCancelPending) ? 1 : 0;
}

void systemSetPrinterCancelOff()
{
    SemLock lk(printer_state_sem);
    printer_state &= ~kPrinterCancelPending;
}

void systemSetPrinterWarning(int on)
{
    SemLock lk(printer_state_sem);
    printer_state = on ? printer_state | kPrinterWarning : printer_state & ~kPrinterWarning;
}

std::uint32_t processState(std::uint32_t flags, int key, int* invalid)
{
    // Works on the caller's copy with printer_state_sem free, as the dialogues and the semTake
    // below can block for long while jobs go on changing the flags.
    const bool online = !(flags & kPrinterOffline);
    const bool busy = (flags & kPrinterBusy) != 0;
    auto refuse = [&] {
        if (invalid)
            *invalid = 1;
        return flags;
    };
    switch (key) {
    case 5:
        if (!online || !(flags & kPrinterWarning))
            return refuse();
        withPanel(doPrinterWarningStuff);
        return flags;
    case 6:
        // Offline while a job is still busy, the key opens nothing, yet it is not reported as
        // invalid.
        if (online)
            withPanel(doFkeyStuff);
        else if (!busy)
            withPanel(doSetupStuff);
        return flags;
    case 7:
        // A repeated cancel is swallowed quietly: no second S_CancelPrint and no invalid-key
        // report.
        if (flags & kPrinterCancelPending)
            return flags;
        if (!online || !busy)
            return refuse();
        // When the cancel fails the pending flag stays clear, so the key can be tried again.
        if (S_CancelPrint() < 0)
            return flags;
        sysStatusCancel();
        return flags | kPrinterCancelPending;
    case 8:
        if (online) {
            // Waits until a listener holding the semaphore gives it back; keeping it while offline
            // then stops listeners before their next job. Going online gives it back only after
            // the network is online again.
            semTake(onlineSem, WAIT_FOREVER);
            orvNetworkOffline();
            sysStatusOffline();
            return flags | kPrinterOffline;
        }
        orvNetworkOnline();
        semGive(onlineSem);
        sysStatusOnline();
        return flags & ~kPrinterOffline;
    default:
        return refuse();
    }
}

void doFkeyStuff()
{
    TLCDSetWaitMode(1);
    char items[kMenuEntries][kLcdWidth + 1] = {};
    for (int i = 0; i < kMenuEntries; ++i)
        std::snprintf(items[i], sizeof items[i], "%.16s", GetStringforIndex(kStatusTestPage + i));
    char title[kLcdWidth + 1];
    std::snprintf(title, sizeof title, "%.16s", GetStringforIndex(kStatusPrintPage));
    int selection = 0;
    // The range check protects the string lookups and kMenuPages, all indexed by selection.
    if (PMMenuScreen(title, items[0], kLcdWidth + 1, kMenuEntries, &selection) != 0 || selection < 0 ||
        selection >= kMenuEntries)
        return;

    char message[kMessageMax + 1];
    std::snprintf(message, sizeof message, "%s", GetStringforIndex(kStatusPrintingTestPage + selection));
    PMDisplayScreenNoWait(message);

    char header[kPrintFileHeaderMax];
    int n = std::snprintf(header, sizeof header, "%%!PS-Adobe-3.0\n%%%%Title: %s\n%%%%For: %s\n%%%%EndComments\n",
                          GetRegularStringforIndex(kRegularTestPage + selection),
                          GetRegularStringforIndex(kRegularController));
    // snprintf returns the length it wanted, which can exceed the buffer; the clamp passes on only
    // the characters stored, without the NUL.
    int length = n < 0 ? 0 : std::min(n, static_cast<int>(sizeof header) - 1);

    const char* path = kMenuPages[selection];
    if (selection == kJobLogEntry) {
        // A result of 0 means the file is there; the old log page is removed so that the page
        // printed is made afresh.
        if (S_FileExists(path) == 0)
            S_FileDelete(path);
        S_JobLogPrint(path);
    }
    printPSFileWHeader(path, header, length);
}

void doPrinterWarningStuff()
{
    int list[kEngineWarningsMax] = {};
    int n = video_GetWarnings(list);
    if (n <= 0)
        return;
    if (n > kEngineWarningsMax)
        n = kEngineWarningsMax;
    int i = 0;
    for (;;) {
        if (list[i] != 0) {
            char text[kMessageMax + 1];
            // Padding and cutting to exactly 33 characters keeps index 31 inside the text even for
            // a short warning; the '+' there tells the user that more follow.
            std::snprintf(text, sizeof text, "%-33.33s", GetStringforIndex(list[i]));
            if (i != n - 1)
                text[31] = '+';
            PMDisplayScreenNoWait(text);
        }
        switch (PMGetKey()) {
        case 3: // the next warning; the first after the last
            // With three warnings key 3 steps 0, 1, 2, 0; with one, i stays 0.
            i = i == n - 1 ? 0 : i + 1;
            break;
        case 4: // the previous one; the last before the first
            i = i == 0 ? n - 1 : i - 1;
            break;
        case 5:
            return;
        default:
            break;
        }
    }
}

void systemHandleKey(int key)
{
    std::uint32_t old;
    {
        SemLock lk(printer_state_sem);
        old = printer_state;
    }
    int invalid = 0;
    std::uint32_t now = processState(old, key, &invalid);
    sysStatusInvalidKey(invalid);
    if (now != old) {
        SemLock lk(printer_state_sem);
        // Example: old is 1 (busy) and the offline key gives 3. If the job ends meanwhile,
        // printer_state is 0; setting only the changed bit 2 leaves 2, where storing 3 would mark
        // the printer busy again.
        printer_state |= now & ~old;
        printer_state &= ~(old & ~now);
    }
}

void systemKeyLoop()
{
    for (;;)
        systemHandleKey(PMGetKey());
}
