// The boot record the network drivers start from, and the station's
// Ethernet address.  The start-up fills the record from the EEPROM's network
// record (board/netRecord.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The platform's boot parameters (text sizes include the NUL).
struct BootParams {
    char bootDev[20];
    char hostName[20];
    char targetName[20];      // the local machine name
    char ead[30];             // local internet address, ":" and the mask in hex
    char bad[30];             // backplane address
    char had[30];             // host internet address
    char gad[30];             // gateway internet address
    char bootFile[80];
    char startupScript[80];
    char usr[20];
    char passwd[20];
    char other[80];           // the Ethernet address as 12 hex digits
    std::int32_t procNum;
    std::int32_t flags;
};

extern BootParams sysBootParams;

int usrNetHardwareAddressGet(unsigned char* address); // 6 bytes; 0, or -1 when unknown

// Text of at most max characters, cut at any line end (a field of the record).
std::string bootFieldText(const char* text, std::size_t max);
// n bytes of two hex digits each, nothing else; false when malformed.
bool bootHexBytes(const char* text, unsigned char* out, int n);
// The board's own address from the hardware-information record.
bool bootBoardAddress(unsigned char out[6]);
// Stores the address as the board's own (the first 6 bytes of the
// hardware-information record).
void bootStoreBoardAddress(const unsigned char address[6]);
