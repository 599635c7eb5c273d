/*
 * Forwards each panel call to the procedure installed for it in one shared table, passing text
 * pointers on as they are.
 */
#include "host/interp/panelCalls.h"

namespace {

PanelCalls calls;

template <typename... Args>
void pass(void (*call)(Args...), Args... args)
{
    if (call)
        call(args...);
}

} // namespace

// Replaces the whole table, so an entry left null in the new one silences that call even when an
// earlier install had set it.
void panelCallsInstall(const PanelCalls& installed) { calls = installed; }

void lcd_showripdoc(const char* text) { pass(calls.showRipDoc, text); }
void lcd_showripuser(const char* text) { pass(calls.showRipUser, text); }
void lcd_showripstatus(const char* text) { pass(calls.showRipStatus, text); }
void lcd_showripbytes(int n) { pass(calls.showRipBytes, n); }
void lcd_copiererror(const char* text) { pass(calls.copierError, text); }
void lcd_showprstatus(const char* text) { pass(calls.showPrintStatus, text); }
void lcd_showprdoc(const char* text) { pass(calls.showPrintDoc, text); }
void lcd_showpruser(const char* text) { pass(calls.showPrintUser, text); }

void flash_greenled(int on) { pass(calls.flashGreenLed, on); }
void flash_redled(int on) { pass(calls.flashRedLed, on); }
void lcd_greenled(int on) { pass(calls.greenLed, on); }
void lcd_redled(int on) { pass(calls.redLed, on); }
