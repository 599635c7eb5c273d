// The SPX server interface: the blocking calls through which the print
// server's SPX service uses the engine.  A socket's receive ECBs (20, each
// with a 42-byte header and a 1500-byte data buffer) circulate between the
// engine and the reader; a connection's send ECBs (8, each with a 534-byte
// data buffer) between the writer and the engine.
#pragma once

#include <cstdint>

#include "net/netware/spx.h"

// A connection of the print service holds two receives at a time (the
// packet its job reads and the next, so that its workstation need not wait
// for each packet to be read before it sends the next): two for each of the
// eight connections it serves at once, one for a connection being accepted,
// and some to spare, so that none waits for another's.
constexpr int kSpxHeldReceives = 2;
constexpr int kSpxReceiveEcbs = 20;
constexpr int kSpxSendEcbs = 8;
constexpr int kSpxReceiveData = 1500;
constexpr int kSpxSendData = 534;
constexpr int kSpxWriteRetryTicks = 50;
constexpr int kSpxWriteRetries = 100;
constexpr int kSpxAppAckBytes = 8;
// SPXRead's offset after the last byte of a packet was read (the ECB is
// then back with the engine).
constexpr int kSpxPacketDone = -1;

// Builds and posts the receive ECBs (when receiveEcbs is given, each with
// receiveRoutine) and builds the send ECBs (when sendEcbs is given); 0, or
// -1 when memory ran out (what was built is freed again).
int SPXInitServer(int socket, EcbRoutine receiveRoutine, ECB* receiveEcbs[kSpxReceiveEcbs], ECB* sendEcbs[kSpxSendEcbs]);
// Frees ECBs SPXInitServer built (with their buffers); null entries skipped.
void SPXFreeServerEcbs(ECB* ecbs[], int count);
// Blocks until a client has connected on the socket; its connection id.
int SPXGetConnection(int socket, std::uint16_t* connId);
// The queue name a connection's first packet carries, as a C string of at
// most size - 1 bytes (cut at the packet's end and at its first zero); the
// ECB goes back to the engine.
void SPXGetQueueName(ECB* ecb, char* name, int size);
// Copies up to *bytes bytes of a received packet's data from *offset on;
// the count copied.  A packet longer than the buffer keeps its rest for the
// next read: *offset says where it goes on, kSpxPacketDone when the packet
// is used up and its ECB re-posted.  A failed receive or a terminate request:
// -2 with *bytes = -1, the ECB re-posted.
int SPXRead(ECB* ecb, void* buffer, int* bytes, int* offset);
// Sends length bytes in packets of at most 534 (end of message on each
// when asked); the count sent, or -1 (unknown or lost connection, a refused
// send, or no free send ECB after 100 waits of 50 ticks).
int SPXWrite(ECB* sendEcbs[kSpxSendEcbs], std::uint16_t connId, const void* data, int length, int endOfMessage, SemId sem);
// Sends the application acknowledgement (8 bytes 00..01) and waits until
// it has gone; 0, or the engine's refusal at once.
int SPXSendAppAckSync(std::uint16_t connId, int socket);
void SPXClose(std::uint16_t connId);
int SPXAppTerminateConn(std::uint16_t connId);
void SPXRepostECB(ECB* ecb);
void SPXPacketHeaderDump(const ECB* ecb);

// Where SPXWrite notes a write given up ("/scsi0/dump.txt").
extern const char* spxDumpFile;
void spxfuncsReset();
