#include "panel/lcdLib.h"

#include <cstring>

#include "server/netStatus.h"

namespace {

constexpr std::size_t kKept = 50;

// The last text each filtered call passed on: its first 50 characters.
// Each is written by one task family only (the interpreter task for the
// rip texts, the engine's tasks for the print texts).
struct Kept {
    char text[kKept + 1] = {};

    // True when text differs from the kept one, which it then replaces.
    bool changed(const char* t)
    {
        if (!t)
            t = "";
        if (std::strncmp(t, text, kKept) == 0)
            return false;
        std::strncpy(text, t, kKept);
        text[kKept] = '\0';
        return true;
    }
};

Kept prevRipDoc, prevRipStat, prevError, prevStatus, prevPrintDoc;

PanelStatusSenders senders;

template <typename... Args>
void send(int (*sender)(Args...), Args... args)
{
    if (sender)
        sender(args...);
}

void showRipDoc(const char* text)
{
    if (!prevRipDoc.changed(text))
        return;
    netStatusDoc(text ? text : "");
    send(senders.ripDocument, text);
}

void showRipUser(const char* text) { netStatusJob(text ? text : ""); }

void showRipStatus(const char* text)
{
    if (prevRipStat.changed(text))
        send(senders.rip, text);
}

void copierError(const char* text)
{
    if (prevError.changed(text))
        send(senders.printerError, text);
}

void showPrintStatus(const char* text)
{
    if (prevStatus.changed(text))
        send(senders.print, text);
}

void showPrintDoc(const char* text)
{
    if (prevPrintDoc.changed(text))
        send(senders.printDocument, text);
}

void flashGreenLed(int on) { send(senders.flashGreenLed, on); }
void flashRedLed(int on) { send(senders.flashRedLed, on); }
void greenLed(int on) { send(senders.greenLed, on); }
void redLed(int on) { send(senders.redLed, on); }

} // namespace

void lcdLibInstall(const PanelStatusSenders& statusSenders)
{
    senders = statusSenders;
    PanelCalls calls;
    calls.showRipDoc = showRipDoc;
    calls.showRipUser = showRipUser;
    calls.showRipStatus = showRipStatus;
    calls.copierError = copierError;
    calls.showPrintStatus = showPrintStatus;
    calls.showPrintDoc = showPrintDoc;
    calls.flashGreenLed = flashGreenLed;
    calls.flashRedLed = flashRedLed;
    calls.greenLed = greenLed;
    calls.redLed = redLed;
    // The job's byte count and the printing job's user show nowhere.
    panelCallsInstall(calls);
}

void LCDDisplayScreen(const char*) {}
void UpdateProgressPrimitive(int) {}

void lcdLibReset()
{
    prevRipDoc = prevRipStat = prevError = prevStatus = prevPrintDoc = Kept{};
}
