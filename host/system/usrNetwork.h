// The EEPROM network record, the boot parameters made from it, and the
// network start at boot.
#pragma once

#include <cstdio>

#include "board/bootParams.h"


constexpr char kNetConfigSignature[] = "ORV ZT5 2.2";
constexpr int kNetConfigBufferSize = 300;  // what callers pass
constexpr int kNetConfigRecordMax = 109;   // what the EEPROM area holds

int usrNetConfigParse(BootParams* params, const unsigned char* bytes, int length);
// out holds kNetConfigBufferSize bytes.
int usrNetConfigWrite(const BootParams* params, unsigned char* out, int* length);
// Takes a ":mask" (eight hex digits) off the end of an address text: 1 with
// the mask, 0 when the text has none, -1 when what follows ':' is not a
// mask (the text is then left as it was).
int bootNetmaskExtract(char* text, int* netmask);
// Reads the EEPROM's network record into sysBootParams and, unless the
// record's local address says 'x', attaches the TCP/IP interface "ztnet",
// sets its address and brings it up (which starts the Ethernet driver).
int usrNetInit(const char* unused = nullptr);
// The run's Ethernet address (12 hex digits, "" for none): put into
// sysBootParams' Ethernet address by usrNetInit in place of the board's
// own; the EEPROM is left as it is.
void usrNetSetHardwareAddress(const char* hex12);
char* usrNetMakeBootString(const BootParams* params, char* out); // out of 512 bytes
void usrBootParamsShow(const BootParams* params);

// The console dialogue (console commands).  Answers are read from the
// console's input, or from the stream set here (null: the console again).
int netConfig();
int usrNetConfigSetup(unsigned char* out); // out of 300 bytes, or null; the record's length
void usrNetConfigInputSet(std::FILE* in);
