// The driver of the board's 8 KB EEPROM (write enable in control register 0,
// 64-byte pages, optional software data protection with data polling).  The
// simulated chip keeps its bytes in a host file that survives a restart of
// the program (all 0xFF, an unprogrammed chip, until written).  Layout: FPGA image 0..8031, network settings 8032..8140,
// hardware-information buffer area 8141..8190, board-id byte 8191.
#pragma once

#include <cstdint>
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
// Accesses at an EEPROM byte address, cut at the end of the range they start
// in (FPGA image, network settings, buffer area with the board-id byte).
int eepromReadAt(void* buffer, int length, int address);       // bytes copied
int eepromWriteAt(const void* data, int length, int address);  // bytes written; -1 when the chip failed
// 0 when the bytes (at most up to the buffer area) equal the EEPROM's, else -1.
int eepromCompareAt(const void* data, int length, int address);

// The FPGA image: a disk file of exactly 8032 bytes that differs from the
// stored image replaces it.  Path null: "/scsi0/xilinx%d.bin" with the board
// revision.  1 when the file differs (with `write`, the EEPROM was rewritten).
int cmpUpdateXilinx(const char* path, int write);
int updateXilinx(const char* path);               // cmpUpdateXilinx(path, 1)
// Copies the stored image into a file (null: "/scsi0/xilinx.bin"); 0 or -1.
int mkxf(const char* path);

// Board-identification byte (read once and cached).
int getBoardRevision();   // bits 0..3
int useScsiSyncXfer();    // bit 4
int serialConsole();      // bit 5
int SCachePresent();      // bit 7
int test_getBoardRevision(); // the whole byte
int isRev7OrAbove();      // 1 when the revision is neither 0 nor 15
int setBoardRevision(int value); // the byte as it was; value >= 0 writes it

// The hardware-information record: 28 bytes, the Ethernet address first,
// kept in the EEPROM's buffer area and in the clock's battery-backed memory,
// each with a check word.
constexpr int kHwInfoSize = 28;
int passGetInfo(unsigned char* record);           // 0, or -1 when no copy is valid
// Writes both copies, then reads the record back into `record`; the
// read-back's result.
int passWriteInfo(unsigned char* record);
// The engine's page count, bytes 24..27 big-endian; -1 when no copy is valid.
long long passReadEngineCount();
void passWriteEngineCount(std::uint32_t count);
// The maker's identifier that a board's Ethernet address starts with.
constexpr unsigned char kMakerOui[3] = {0x00, 0x40, 0xBC};
// Gives the board the Ethernet address of its serial number (the maker's
// identifier, then the serial's low three bytes), in the clock's copy only:
// the next read copies it into the EEPROM.  0, or -1 when the clock's memory
// is not valid.
int passWriteRTClock(std::uint32_t serial);
