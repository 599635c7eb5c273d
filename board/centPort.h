// The parallel port as the print server's listener drives it: the same
// calls on both boards, each board's driver behind them.
#pragma once

struct CentPort {
    // Sets the port up; timeout is the seconds of silence that end a job,
    // ignoreEof non-zero makes end-of-job bytes ordinary data.  0 or -1.
    int (*initServer)(int timeoutSeconds, int ignoreEof);
    // Waits until a job has arrived; 0, or -1 when the port fails.
    int (*checkNextJob)();
    // Up to *length bytes of the job into buffer: *length becomes the count,
    // *eof 1 at the job's end.  0, or -1 when the read fails.
    int (*read)(char* buffer, int* length, int* eof);
    // Ends the job on the port (after every job, completed or not).
    int (*close)();
    // Returns once no job is being taken in.
    void (*waitForEndOfJob)();
    int (*online)();
    int (*offline)();
    // The port's error line, for the printer's error.
    void (*errorRaise)();
    void (*errorClear)();
};

// The board's port (the vzt5's unless another was set).
const CentPort& centPort();
void centSetPort(const CentPort* port); // null: the vzt5's
