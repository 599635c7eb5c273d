#include "platform/board.h"

#include <atomic>

namespace {

std::atomic<int> bank0MB{16};
std::atomic<int> bank1MB{16};
std::atomic<bool> hasSerialPort{true};

} // namespace

std::uint32_t getMemSize()
{
    return static_cast<std::uint32_t>(bank0MB.load() + bank1MB.load()) << 20;
}

int getMemBankSize(int bank)
{
    if (bank == 0)
        return bank0MB.load();
    if (bank == 1)
        return bank1MB.load();
    return 0;
}

void boardSetMemBanks(int bank0, int bank1)
{
    bank0MB = bank0 < 0 ? 0 : bank0;
    bank1MB = bank1 < 0 ? 0 : bank1;
}

int serialPresent()
{
    return hasSerialPort.load() ? 1 : 0;
}

void boardSetSerialPresent(bool present)
{
    hasSerialPort = present;
}
