#include "panel/lcdLib.h"

#include <cstring>

#include "host/system/sysStat.h"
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

} // namespace

void lcd_showripdoc(const char* text)
{
    if (!prevRipDoc.changed(text))
        return;
    netStatusDoc(text ? text : "");
    sysStatusRipDocument(text);
}

void lcd_showripuser(const char* text) { netStatusJob(text ? text : ""); }

void lcd_showripstatus(const char* text)
{
    if (prevRipStat.changed(text))
        sysStatusRip(text);
}

void lcd_showripbytes(int) {}

void lcd_copiererror(const char* text)
{
    if (prevError.changed(text))
        sysStatusPrinterError(text);
}

void lcd_showprstatus(const char* text)
{
    if (prevStatus.changed(text))
        sysStatusPrint(text);
}

void lcd_showprdoc(const char* text)
{
    if (prevPrintDoc.changed(text))
        sysStatusPrintDocument(text);
}

void lcd_showpruser(const char*) {}

void flash_greenled(int on) { sysStatusFlashGreenLED(on); }
void flash_redled(int on) { sysStatusFlashRedLED(on); }
void lcd_greenled(int on) { sysStatusGreenLED(on); }
void lcd_redled(int on) { sysStatusRedLED(on); }

void LCDDisplayScreen(const char*) {}
void UpdateProgressPrimitive(int) {}

void lcdLibReset()
{
    prevRipDoc = prevRipStat = prevError = prevStatus = prevPrintDoc = Kept{};
}
