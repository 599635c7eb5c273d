// The network settings at the panel: AppleTalk and its zone, NetWare,
// TCP/IP with the address, mask and gateway (also kept in the EEPROM's
// network record), the parallel port with its time-out and end-of-file
// handling; the consistency updates after other menus, the network section
// of the listing and the AppleTalk zone requests.
#pragma once

class FileStream;

int doNetworkSetupStuff(int argument); // 0
int doTCPSetupStuff();                 // 0, 1 for TCP/IP off, -1 back or an unreadable record
void tcpipUpdateValues();
void doUpdateCentQueue();
int writeConfigNetworkSetup(FileStream* file, int queuesAllowed);

// Valid: four numbers 0 to 255 separated by points, nothing else.
bool isValidTCPAddress(const char* text);

int SetAtalkZone(const char* zone); // the request's result
int GetAtalkZone(char* buffer);     // buffer of 99 bytes; "*" when the request fails
// The zones of this network as 64-byte entries (names cut at 63
// characters); list is freed with delete[].  The request's status.
int ExtractAtalkZones(char** list, int* entrySize, int* count);

int tcpEditFuncPtr(char* line, int* key, int* position, int* length);
int centEditFuncPtr(char* line, int* key, int* position, int* length);
