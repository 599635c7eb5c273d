// The panel call layer: status texts and LED states from the controller
// core and the engine's tasks to the status display task and the network
// status.  The text calls drop a text equal to the one they passed last.
#pragma once

void lcd_showripdoc(const char* text);    // network document text and the LCD's RIP document
void lcd_showripuser(const char* text);   // network job text, always
void lcd_showripstatus(const char* text);
void lcd_showripbytes(int n);             // nothing
void lcd_copiererror(const char* text);
void lcd_showprstatus(const char* text);
void lcd_showprdoc(const char* text);
void lcd_showpruser(const char* text);    // nothing

void flash_greenled(int on);
void flash_redled(int on);
void lcd_greenled(int on);
void lcd_redled(int on);

void LCDDisplayScreen(const char* text);  // nothing
void UpdateProgressPrimitive(int value);  // nothing

// Forgets the texts passed last (a fresh start).
void lcdLibReset();
