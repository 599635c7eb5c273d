// The driver of the board's 8 KB EEPROM (write enable in control register 0,
// 64-byte pages, optional software data protection with data polling).  The
// simulated chip keeps its bytes in a host file that survives a restart of
// the program (all 0xFF, an unprogrammed chip, until written).  Layout: FPGA image 0..8031, network settings 8032..8140,
// hardware-information buffer area 8141..8190, board-id byte 8191.
#pragma once

#include <functional>
#include <string>

constexpr int kEepromSize = 8192;
constexpr int kEepromXilinxSize = 8032;
constexpr int kEepromNetSize = 109;
constexpr int kEepromBufSize = 50;

// Where the simulated chip keeps its bytes; the programs put it beside the
// disk folder, tests in a folder of their own.  Setting it forgets the
// module's cached state (board-id byte, protection probe).
void eepromSetFile(const std::string& hostPath);
const std::string& eepromFile();

int eepromInit();                                 // once per boot: the protection probe
int eeProtectOn();                                // 1 when the chip is write-protected
// How the driver waits n ticks between byte writes and while polling (the
// programs: a task delay); none unless set, the simulated chip being done
// at once unless protected.
void eepromSetTickWait(std::function<void(int)> wait);
int eepromRead(void* buffer, int length);         // network settings, at most 109 bytes
int eepromWrite(const void* data, int length);    // the count written; -1 when the chip failed
int eepromReset();                                // 109 zero bytes
int eepromReadBuf(void* buffer, int length, int offset);   // buffer area; -1 past 50
int eepromWriteBuf(const void* data, int length, int offset);
int updateXilinx(const char* path);               // 1 when the FPGA image was rewritten

// Board-identification byte (read once and cached).
int getBoardRevision();   // bits 0..3
int serialConsole();      // bit 5
int setBoardRevision(int value); // the byte as it was; value >= 0 writes it

// The hardware-information record: 28 bytes, the Ethernet address first,
// kept in the EEPROM's buffer area and in the clock's battery-backed memory,
// each with a check word.
constexpr int kHwInfoSize = 28;
int passGetInfo(unsigned char* record);           // 0, or -1 when no copy is valid
// Writes both copies, then reads the record back into `record`; the
// read-back's result.
int passWriteInfo(unsigned char* record);
