// The network side's answers for three entries of the PostScript status
// dictionary: the printer name, the AppleTalk printer type and the
// AppleTalk zone, each with a reader and a setter.  Results: 0 success, -1
// not supported.  The readers copy the text with its terminator and do not
// check the buffer's size: a caller's buffer holds at least
// kStatusdictTextSize bytes.
#pragma once

constexpr int kStatusdictTextSize = 60;

// The AppleTalk printer type the type reader gives: "LaserWriter", padded
// with zero bytes.
extern char universalPrinterType[kStatusdictTextSize];

int statusdict_printername(char* buffer);         // "Unknown"; 0
int statusdict_setprintername(const char* text);  // -1
int statusdict_appletalktype(char* buffer);       // universalPrinterType; 0
int statusdict_setappletalktype(const char* text);// -1
int statusdict_zone(char* buffer);                // buffer untouched; -1
int statusdict_setzone(const char* text);         // -1
