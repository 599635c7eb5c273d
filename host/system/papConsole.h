// The workstation's side of PAP from the console: a printer's status and a
// file printed on it, each printer named "name:type@zone" (the type is the
// printer's own when left out, the zone "*").
#pragma once

// Prints the printer's status; 0, or the error.
int papStatus(const char* printer);
// Sends the file and prints what the printer answers; 0, or the error.  The
// file goes in blocks as large as the printer takes, the first of them at
// most firstBlock bytes when that is above 0 (as a driver that writes its
// first line on its own sends it); the last block carries the end of file.
int papPrint(const char* printer, const char* path, int firstBlock = 0);
// Registers both with the console.
void papConsoleRegister();
