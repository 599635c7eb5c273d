// The network start at boot from the EEPROM's network record
// (board/netRecord.h), and the console's dialogue that writes the record.
#pragma once

#include <cstdio>

#include "board/bootParams.h"
#include "board/netRecord.h"

// Reads the EEPROM's network record into sysBootParams and, unless the
// record's local address says 'x', attaches the TCP/IP interface "ztnet",
// sets its address and brings it up (which starts the Ethernet driver).
// An EEPROM without a record (a new board's) is no failure: the TCP/IP
// services run on the host's addresses and the network stacks start the
// Ethernet driver themselves, so it says so and gives 0 with sysBootParams
// empty.  -1 when the interface named cannot be brought up.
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
