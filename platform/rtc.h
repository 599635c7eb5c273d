// The driver of the board's real-time clock (an MC146818 register file with
// 50 bytes of battery-backed memory).  The simulated chip keeps the host's
// time moved by a settable offset; the offset and the memory live in a host
// file that survives a restart.
#pragma once

#include <ctime>
#include <string>

constexpr int kRtcMemSize = 50;

void rtClockSetFile(const std::string& hostPath);
const std::string& rtClockFile();

int rtClockOK();                                  // 1: memory and time valid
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
