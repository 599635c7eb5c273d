// The console's commands of the front panel: its diagnostics, the key
// watcher, the remote panel, the user-character cache and key presses on
// the simulated panel ("panelKey CODE [TICKS]").
#pragma once

void panelConsoleRegister();
// Presses a key on the panel port for ticks ticks (15 when 0); -1 with a
// message for a code outside 1 to 9 or a negative hold.
int panelKey(int code, int ticks);
