// Makes the board the vzt5's: the first image's board routines, the serial
// port, the parallel-port interface chip and its IEEE 1284 driver behind
// the listener's calls.
#pragma once

void boardUseFirstImage();
