/*
 * Writes the trace lines of the NetWare modules to standard output. One macro produces each
 * module's trace function, which passes its variable arguments, its module's current level and its
 * prefix to vtrace for filtering and printing.
 */
#include "net/netware/nwTrace.h"

#include <cstdarg>
#include <cstdio>

int IpxTraceLevel = 1;
int NvlfTraceLevel = 1;
int SpxTraceLevel = 1;
int SpxfTraceLevel = 1;

namespace {

void vtrace(int moduleLevel, const char* prefix, int level, const char* format, std::va_list args)
{
    // Tested before any formatting, so a suppressed line costs little. With a module level of 2,
    // lines of level 1 and 2 print and level 3 is dropped.
    if (level > moduleLevel)
        return;
    std::fputs(prefix, stdout);
    std::vprintf(format, args);
    std::fflush(stdout);
}

} // namespace

int getIpxTrace() { return IpxTraceLevel; }
void setIpxTrace(int level) { IpxTraceLevel = level; }
int getNvlfTrace() { return NvlfTraceLevel; }
void setNvlfTrace(int level) { NvlfTraceLevel = level; }
int getSpxTrace() { return SpxTraceLevel; }
void setSpxTrace(int level) { SpxTraceLevel = level; }
int getSpxfTrace() { return SpxfTraceLevel; }
void setSpxfTrace(int level) { SpxfTraceLevel = level; }

// levelVar is used inside the function body, so it is read at each call and a changed level holds
// from the next line on.
#define NW_TRACE(name, levelVar, prefix)                                                                     \
    void name(int level, const char* format, ...)                                                            \
    {                                                                                                        \
        std::va_list args;                                                                                   \
        va_start(args, format);                                                                              \
        vtrace(levelVar, prefix, level, format, args);                                                       \
        va_end(args);                                                                                        \
    }
NW_TRACE(traceIpx, IpxTraceLevel, "<IPX> ")
NW_TRACE(traceNvlf, NvlfTraceLevel, "<NVLF> ")
NW_TRACE(traceSpx, SpxTraceLevel, "<SPX> ")
NW_TRACE(traceSpxf, SpxfTraceLevel, "<SPXF> ")
#undef NW_TRACE
