// The PAP library: blocking calls over the stack's PAP requests, for the
// print server (a server per print queue, its connections read and
// written) and for a workstation (a printer's status, a connection to it).
// Servers and connections are named by small numbers: the server number
// (0 upward) and the connection number (1..255).
#pragma once

#include <cstdint>

struct AtalkAddress {
    std::uint16_t net = 0;
    std::uint8_t node = 0;
    std::uint8_t socket = 0;
};

constexpr int kPapEntitySize = 99;  // object, type and zone as Pascal strings
constexpr int kPapStatusBuffer = 512; // a workstation's status buffer
constexpr int kPapQuantum = 8;       // 8 × 512 bytes a read

// Entities: name, type and zone as three Pascal strings; "Bad", "Bad", "*"
// when one is missing.
void NBPSetEntity(unsigned char* entity, const char* name, const char* type, const char* zone);

// Servers.
int PAPInitServer(const char* name, const char* type, char* nameOut);
int PAPAddName(int server, const char* name, const char* type, char* nameOut);
int PAPRemName(int server, const char* name, const char* type);
int PAPStartListen(int server, int argument);
int PAPCheckNextJob(int server);
int PAPAcceptClient(int port, int connection);
int PAPCancelListen(int server);
int PAPNewStatus(int server, const char* text);

// Connections (both sides).  PAPRead reads at most *length bytes (a flow
// quantum is 8 × 512).
int PAPRead(int connection, char* buffer, int* length, int* endOfFile, int* status);
// PAPRead for a peer that is to bring its data within `seconds` (0: no
// limit): a read the peer has not answered by then closes the connection
// from this side, the peer told, and ends with kAtPapClosed.  Tickles keep
// a connection alive but bring no data.
int PAPReadWithin(int connection, char* buffer, int* length, int* endOfFile, int* status, int seconds);
int PAPWrite(int connection, const char* data, int length, int endOfFile, int* status);
int PAPClose(int connection);
// Closes a server's connection as PAPClose does, but only while the peer
// has sent it no data (no read answered): such a connection holds no job.
// A read waiting on it ends with kAtCancelled; its reader then closes the
// connection with PAPClose as any ended one, which frees its record.  0
// once the peer answered the close (or the close's error), kAtNoSuch when
// the peer has sent data (the connection goes on) or the stack no longer
// knows it, kAtPapNoConnection for an unknown connection.
int PAPCloseIfSilent(int connection);
// The most one PAPWrite may carry: 512 × the peer's flow quantum; 0 for an
// unknown connection.
int PAPWriteLimit(int connection);

// The workstation.  The status buffer holds at least 512 bytes: four
// header bytes, then the status as a Pascal string.
int PAPOpen(int* connection, const unsigned char* entity, AtalkAddress* printer, int quantum,
            unsigned char* statusBuffer, int* status);
int PAPStatus(const unsigned char* entity, AtalkAddress* printer, unsigned char* statusBuffer, int* status);
int PAPCancel(int* status);

// The library back to load time (tests, with the stack started afresh).
void papLibReset();
// Tests: while set, no new connection record can be had, as when memory has
// run out (records on the free list are still used).
void papLibRefuseNewRecords(bool refuse);
