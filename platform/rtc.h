// The board's real-time clock with 50 bytes of battery-backed memory,
// simulated: the time is the host's clock moved by a settable offset, and
// the offset and the memory live in a host file that survives a restart.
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
