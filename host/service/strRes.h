// The two language-selected string tables of 333 strings each: the status
// table ("/scsi0/lcdstr/sysstatus") for the LCD and messages, and the
// regular table ("/scsi0/lcdstr/regularstrs", or ".eng") for texts that go
// into pages.  Looked up by index.
#pragma once

#include <cstddef>

constexpr int kStringTableSize = 333;

extern const char* sysLCDStrs[kStringTableSize];
extern const char* sysRegularStrs[kStringTableSize];

int initString();           // 0 or -1
int strResetStringTable();  // reloads both tables for "LANGUAGE" and "LOCAL_PSMSG"
// The string at index; "" while the table is empty or for an index outside
// 0 to 332.  Valid until the next reload but one.
const char* GetStringforIndex(int index);
const char* GetRegularStringforIndex(int index);

// A table string used as a printf format: the string when its conversions
// are exactly `conversions` (one letter each, e.g. "ds" for a %d then a %s;
// widths, flags and "%%" allowed, no "*", "n" or length modifiers), else
// `fallback`.
const char* GetStringFormat(int index, const char* conversions, const char* fallback);
const char* GetRegularStringFormat(int index, const char* conversions, const char* fallback);
bool strFormatMatches(const char* format, const char* conversions);

int strGetLMask(const char* path, const char* language, char code[4]);
long strGetTotalCount(const char* path, const char code[4], int* count);
int strLoadStringTable(const char* path, const char code[4], long size, int count, const char** table);
void strFreeStringTable(const char** table, int entries);
