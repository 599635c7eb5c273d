#include "host/interp/rodaDebug.h"

#include <cstdio>

int RODA_PrintDebug = 1;
int RODA_DumpPS = 0;

void rodaCheckFailed(const char* condition, const char* source, int line)
{
    std::printf("Check failed: %s, file %s, line %d\n", condition, source, line);
}
