// The EEPROM's network record: the settings the controller's network
// starts from (names, addresses, mask), as the start-up, the console's
// dialogue and the front panel read and write them, and the boot record
// made from them.
#pragma once

#include <string>

#include "board/bootParams.h"

constexpr char kNetConfigSignature[] = "ORV ZT5 2.2";
constexpr int kNetConfigBufferSize = 300;  // what callers pass
constexpr int kNetConfigRecordMax = 109;   // what the EEPROM area holds

// The record's fields, as they travel in the EEPROM.
// The record's fields, as they travel in the EEPROM.
struct NetRecord {
    std::string bootDev, targetName, hostName, startupScript, bootFile, usr;
    unsigned char local[4] = {}, ether[6] = {}, host[4] = {}, gateway[4] = {}, mask[4] = {};
};

// The record's bytes into out (kNetConfigBufferSize bytes); their count, or
// -1 with a console message when they would not fit in the EEPROM's area.
int netRecordWrite(const NetRecord& r, unsigned char* out);
// Reads the fields in order; stops at the end of the data, leaving the rest
// empty.  false when the signature is missing.
bool netRecordRead(const unsigned char* p, int length, NetRecord& r);

// The boot record of the network record's bytes (the Ethernet address the
// board's own); 0, or -1 when they are no record.
int usrNetConfigParse(BootParams* params, const unsigned char* bytes, int length);
// The network record of a boot record into out (kNetConfigBufferSize
// bytes); a well-formed Ethernet address is stored as the board's own.  0,
// or -1 with a console message for an address that does not convert or a
// record too long.
int usrNetConfigWrite(const BootParams* params, unsigned char* out, int* length);
// Takes a ":mask" (eight hex digits) off the end of an address text: 1 with
// the mask, 0 when the text has none, -1 when what follows ':' is not a
// mask (the text is then left as it was).
int bootNetmaskExtract(char* text, int* netmask);

// A dotted internet address a.b.c.d; like the platform's converter, the
// all-ones address does not convert.
bool netDottedAddress(const char* text, unsigned char out[4]);
std::string netDottedText(const unsigned char a[4]);
// n bytes as two upper-case hex digits each.
std::string netHexText(const unsigned char* a, int n);
