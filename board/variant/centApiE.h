// The vzt5e's parallel-port calls for the print server: a job is read from
// "/cent0" while it arrives.  One descriptor stays open from a job's first
// byte until the job handler's centClose.
#pragma once

#include "board/centPort.h"

namespace vzt5e {

int centInitServer(int timeoutSeconds, int ignoreEof);
int centCheckNextJob();
// The job's next bytes: the count, 0 at its end.
int centRead(char* buffer, int size);
void qbxCentRead(char* buffer, int* length, int* eof);
int centClose();
void centWaitForEndOfJob();
int centOnline();
int centOffline();
int centErrorOn();
int centErrorOff();
int centPaperEndErrorOn();
int centPaperEndErrorOff();
void centErrorRaise();
void centErrorClear();
void centUnloadServer();
int traceCentApi();
int traceCent();

const CentPort& centPortSecondImage();

// Forgets the server's state (tests, after a fresh kernel).
void centServerReset();

} // namespace vzt5e
