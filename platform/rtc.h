// The driver of the board's real-time clock (an MC146818 register file with
// 50 bytes of battery-backed memory).  The simulated chip keeps the host's
// time moved by a settable offset; the offset and the memory live in a host
// file that survives a restart.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

constexpr int kRtcMemSize = 50;

void rtClockSetFile(const std::string& hostPath);
const std::string& rtClockFile();

int rtClockOK();                                  // 1: memory and time valid
int rtClockReady();                               // 1: no update cycle in progress
void rtClockStart();                              // oscillator on, binary 24-hour mode
std::time_t rtClockGetTime(std::tm* tm);          // local broken-down time
void rtClockSetTime(std::tm* tm);
int rtClockReadBuf(void* buffer, int length, int offset);   // -1 past 50
int rtClockWriteBuf(const void* data, int length, int offset);

// Sets the platform's POSIX clock from the clock chip (a year register below
// 70 counts as 2000 and later); 0.
int setTimePosix();
std::time_t posixClockNow();

// The DOS file system's date-time record.
struct DosTime {
    int year, month, day, hour, minute, second;
};
std::time_t fillDate(DosTime* dos);
std::time_t convTm2Dos(const std::tm* tm, DosTime* dos);   // mktime of tm
std::time_t convDos2Tm(const DosTime* dos, std::tm* tm);
// A 32-bit seconds count of the engine's clock, whose zero lies at
// 0x7C53CD90 seconds after 1970 (modulo 2^32), as local time.
void convFifo2Dos(std::uint32_t seconds, DosTime* dos);

// Console commands: the clock's time, the POSIX clock's, the DOS record
// ("%d/%d/%d %2d:%02d:%02d", month first), and setting the clock from
// answers read on the console (the year in full).
void getTime();
void getTime2();
void getTimePosix();
std::string dosTimeText(const DosTime& dos);
void getTimeDos();
void setTime(std::FILE* in = stdin, std::FILE* out = stdout);
