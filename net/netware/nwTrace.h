// The NetWare modules' trace lines: four modules (IPX, NVLF, SPX, SPXF),
// each with its own level (default 1).  A line prints when its level is at
// most its module's: 1 errors, 2 entry and exit, 3 detail, 4 data detail.
#pragma once

enum NwTraceModule { kTraceIpx = 0, kTraceNvlf = 1, kTraceSpx = 2, kTraceSpxf = 3 };

extern int IpxTraceLevel;
extern int NvlfTraceLevel;
extern int SpxTraceLevel;
extern int SpxfTraceLevel;

int getIpxTrace();
void setIpxTrace(int level);
int getNvlfTrace();
void setNvlfTrace(int level);
int getSpxTrace();
void setSpxTrace(int level);
int getSpxfTrace();
void setSpxfTrace(int level);

// The prefix ("<IPX> ") and the formatted text on standard output, flushed.
void traceIpx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceNvlf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceSpx(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceSpxf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
