/*
 * Finds the station's Ethernet address, first in the boot record's text, then in the board's
 * hardware-information record, and otherwise answers six zero bytes and -1.
 */
#include "board/bootParams.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/eeprom.h"

BootParams sysBootParams{};

std::string bootFieldText(const char* text, std::size_t max)
{
    std::string s(text, std::strcspn(text, "\r\n"));
    if (s.size() > max)
        s.resize(max);
    return s;
}

bool bootHexBytes(const char* text, unsigned char* out, int n)
{
    if (!text || std::strlen(text) != static_cast<std::size_t>(2 * n))
        return false;
    // Each character is tested because sscanf's %2x alone would also take a sign or leading blank,
    // such as "+5".
    for (int i = 0; i < 2 * n; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    for (int i = 0; i < n; ++i) {
        unsigned v;
        std::sscanf(text + 2 * i, "%2x", &v);
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

bool bootBoardAddress(unsigned char out[6])
{
    unsigned char rec[kHwInfoSize];
    if (passGetInfo(rec) != 0)
        return false;
    std::memcpy(out, rec, 6);
    return true;
}

void bootStoreBoardAddress(const unsigned char address[6])
{
    unsigned char rec[kHwInfoSize] = {};
    // The record is read first so that the bytes after the address are written back unchanged.
    passGetInfo(rec);
    std::memcpy(rec, address, 6);
    passWriteInfo(rec);
}

int usrNetHardwareAddressGet(unsigned char* address)
{
    if (!address)
        return -1;
    // Text after the first 12 characters is cut off and does not spoil the address.
    if (bootHexBytes(bootFieldText(sysBootParams.other, 12).c_str(), address, 6))
        return 0;
    // No network record at boot: the board's own address, when it has one.
    if (bootBoardAddress(address))
        return 0;
    std::memset(address, 0, 6);
    return -1;
}
