// The board's memory size and fixed facts of the image.  On the host the
// installed memory is a setting of the simulated board (32 MB unless set).
#pragma once

#include <cstdint>

std::uint32_t getMemSize();      // installed memory in bytes (both banks)
int getMemBankSize(int bank);    // bank 0 or 1, in MB; 0 for another bank
// The simulated board's banks, in MB each (0, 8, 16, 32 or 128).
void boardSetMemBanks(int bank0MB, int bank1MB);

// 1 when the image's board has a serial port (vzt5), 0 on the vzt5e.
int serialPresent();
void boardSetSerialPresent(bool present);
