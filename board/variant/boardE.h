// Makes the board the vzt5e's: its board routines, no serial port, the
// port latch and its parallel-port driver behind the listener's calls.
#pragma once

void boardUseSecondImage();
