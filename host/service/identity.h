// The controller's identity as the front panel and the listings show it:
// its release and the printer name of the idle screen.
#pragma once

// The release string (at most 16 characters): the first line of the
// release file, set by the start-up.
extern char releaseVersion[17];

// The printer name shown on the idle screen: "SERVERNAME" of the system
// dictionary, read on first use, at most kShownPrinterNameMax characters.
constexpr int kShownPrinterNameMax = 35;
void setPrinterName(const char* name);
int getPrinterName(char* buffer); // buffer of kShownPrinterNameMax + 1 bytes; the length
