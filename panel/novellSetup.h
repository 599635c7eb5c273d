// The NetWare settings at the panel: NetWare on or off, the IPX frame type
// and up to three file-server entries (file server, print server and its
// password, poll interval, the controller queue for its jobs); the queue
// consistency after the printer menus and the NetWare part of the listing.
#pragma once

class FileStream;

int doNovellSetupStuff(int argument); // 0, 1 off, -1 back or failure
void novellUpdateFileServers();
int writeConfigNovellSetup(FileStream* file);
int ipxEditFuncPtr(char* line, int* key, int* position, int* length);
