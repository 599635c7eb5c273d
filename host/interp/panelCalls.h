// The panel calls of the controller core, the engine's tasks and the print
// server: status texts and LED states for the front panel's status display
// and the network status.  The panel installs what they do at start-up
// (panel/lcdLib.h); until then, and for a call left unset, they do nothing.
#pragma once

struct PanelCalls {
    void (*showRipDoc)(const char* text) = nullptr;
    void (*showRipUser)(const char* text) = nullptr;
    void (*showRipStatus)(const char* text) = nullptr;
    void (*showRipBytes)(int n) = nullptr;
    void (*copierError)(const char* text) = nullptr;
    void (*showPrintStatus)(const char* text) = nullptr;
    void (*showPrintDoc)(const char* text) = nullptr;
    void (*showPrintUser)(const char* text) = nullptr;
    void (*flashGreenLed)(int on) = nullptr;
    void (*flashRedLed)(int on) = nullptr;
    void (*greenLed)(int on) = nullptr;
    void (*redLed)(int on) = nullptr;
};
void panelCallsInstall(const PanelCalls& calls);

void lcd_showripdoc(const char* text);    // network document text and the LCD's RIP document
void lcd_showripuser(const char* text);   // network job text
void lcd_showripstatus(const char* text);
void lcd_showripbytes(int n);
void lcd_copiererror(const char* text);
void lcd_showprstatus(const char* text);
void lcd_showprdoc(const char* text);
void lcd_showpruser(const char* text);

void flash_greenled(int on);
void flash_redled(int on);
void lcd_greenled(int on);
void lcd_redled(int on);
