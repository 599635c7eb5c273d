/*
 * Writes the host's diagnostics to standard output, with rodaDebugf filtering by level and
 * rodaCheckFailed not filtering.
 */
#include "host/interp/rodaDebug.h"

#include <cstdarg>
#include <cstdio>

int RODA_PrintDebug = 1;
int RODA_DumpPS = 0;

void rodaCheckFailed(const char* condition, const char* source, int line)
{
    std::printf("Check failed: %s, file %s, line %d\n", condition, source, line);
}

bool rodaDebugAt(int level) { return RODA_PrintDebug >= level; }

void rodaDebugf(int level, const char* format, ...)
{
    // Tested before the argument list is opened, so a suppressed message formats nothing.
    if (!rodaDebugAt(level))
        return;
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}
