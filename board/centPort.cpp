/*
 * Keeps the current driver table in an atomic pointer; while it is null, callers get stubs whose
 * set-up, job wait and read return -1, so they need no null test.
 */
#include "board/centPort.h"

#include <atomic>

namespace {

int noInit(int, int) { return -1; }
int noJob() { return -1; }
int noRead(char*, int* length, int* eof)
{
    *length = 0;
    *eof = 1;
    return -1;
}
int nothing() { return 0; }
void none() {}

// A board without a parallel-port driver.
const CentPort kNoPort = {noInit, noJob, noRead, nothing, none, nothing, nothing, none, none};

std::atomic<const CentPort*> gPort{nullptr};

} // namespace

const CentPort& centPort()
{
    const CentPort* p = gPort.load();
    return p ? *p : kNoPort;
}

void centSetPort(const CentPort* port) { gPort = port; }
