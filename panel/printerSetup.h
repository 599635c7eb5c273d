// The printer settings at the panel: the system screens after the time
// (start page, error page, cover page, toner-low printing, power saver,
// local PostScript messages) and the printer screens (queues, colour model,
// paper size and source, colour rendering); the setup file of PostScript
// code taken from the PPD, and the printer section of the listing.
#pragma once

class FileStream;

int doQBXSystemSetupStuff();               // 0, or -1 at the first screen left with back
int doQBXPrinterSetupStuff(int withQueues); // -1: the screen left with back ends it
int psetupUpdateValues();                  // -1 when "FSETUP_FILE" is missing
// Writes the PostScript code of each setting the PPD marks for the setup
// file, as the dictionary holds it.
void writeFsetupFile(const char* dictionary, const char* ppdPath, const char* setupPath);
int writeConfigPrinterSetup(FileStream* file, int withQueues);

// The screens one by one: -1 back, 0 otherwise.
int doPrinterStartPage();
int doPrinterPSError();
int doPrinterCoverPage();
int doPrinterTonerLowMode();
int doPowerSaverConfig();
int doLocalPSMessage();
int doPrinterColorMode();
int doPrinterPaperSize();
int doPrinterPaperSource();
int doPrinterCRDMode();
