// The board's memory size and fixed facts of the image.  The installed
// modules are a setting of the simulated board (16 + 16 MB unless set); the
// sizes are found by probing the banks (at boot, or when first asked).
#pragma once

#include <cstdint>

// Probes both banks and programs the memory controller for what it found.
void init_mem_size();
std::uint32_t getMemSize();      // installed memory in bytes (both banks)
int getMemBankSize(int bank);    // bank 0 or 1, in MB; 0 for another bank
// The simulated board's banks, in MB each (0, 8, 16, 32 or 128).
void boardSetMemBanks(int bank0MB, int bank1MB);

// 1 when the image's board has a serial port (vzt5), 0 on the vzt5e; it
// reads the board-id byte of the EEPROM first (platform/eeprom.cpp).
int serialPresent();
void boardSetSerialPresent(bool present);
bool boardHasSerialPort();

// Board control registers 0 and 1 read back something other than what was
// written: every change goes through these, which update a shadow word and
// store it whole, under the interrupt lock; the new shadow value.
std::uint32_t hwZt5CtrlAnd(std::uint32_t mask);
std::uint32_t hwZt5CtrlOr(std::uint32_t mask);
std::uint32_t hwZt5Ctrl1And(std::uint32_t mask);
std::uint32_t hwZt5Ctrl1Or(std::uint32_t mask);
void boardCtrlReset(); // both shadows back to 0 (load time)
