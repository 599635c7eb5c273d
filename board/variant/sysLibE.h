// The board routines of the image whose parallel port works in
// compatibility mode only: control register 1 at start-up, the parallel
// port's line, the SCSI controller's level and the DMA holding-register
// read, which keeps clear of the memory refresh.
#pragma once

#include <cstdint>

// ReadDMAReg's timing window, in counter steps.
extern std::uint32_t dmawait;    // 272
extern std::uint32_t dmawait2;   // 80
extern std::uint32_t dmawaithi;  // 80

// The counter steps ReadDMAReg waits for a refresh count c (bits 12..21 of
// the DMA timing word) and a refresh interval r (the memory controller's
// refresh field times 4).
std::uint32_t dmaHoldingWait(std::uint32_t c, std::uint32_t r);

// Makes this board's routines the board's (sysSetBoardVariant), without a
// serial port.
void sysUseSecondImageRoutines();
