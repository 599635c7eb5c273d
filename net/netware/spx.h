// The SPX engine: reliable, sequenced connections over IPX (packet type 5).
// A session control block per connection, matched by connection id and the
// peer's address; one packet of a connection awaits acknowledgement at a
// time, retransmitted with a growing interval and given up after the
// session's retry count; idle connections are probed and dead ones
// aborted.  Received SPX packets come from "ipxTask", connect requests are
// handled by "tSpxConnHandler", timing by "tSpxWDTask"; all of them and the
// callers serialise on the IPX mutex.
//
// Requests use ECBs (ipx.h).  A request that completes has its status set
// to 0 or a negative result, its completion code to the result's byte
// (0xED for -19 and so on), is free again, has its event routine called
// and its semaphore (when it has one) given.
#pragma once

#include <cstdint>

#include "net/netware/ipx.h"

// Connection control bits.
constexpr std::uint8_t kSpxSystemPacket = 0x80;
constexpr std::uint8_t kSpxAckRequested = 0x40;
constexpr std::uint8_t kSpxEndOfMessage = 0x10;
// Datastream types of their own.
constexpr std::uint8_t kSpxTerminateRequest = 0xFE;
constexpr std::uint8_t kSpxTerminateAck = 0xFF;

// Results (the completion code is the low byte).
constexpr int kSpxTerminatedByPeer = -20;  // 0xEC
constexpr int kSpxAborted = -19;           // 0xED
constexpr int kSpxNoSuchConnection = -18;  // 0xEE
constexpr int kSpxNoFreeSession = -17;     // 0xEF
constexpr int kSpxSocketNotOpen = -16;
constexpr int kSpxCannotCancel = -7;       // 0xF9
constexpr int kSpxCancelled = -4;          // 0xFC
constexpr int kSpxMalformed = -3;          // 0xFD
constexpr int kSpxListenRefused = -2;      // 0xFE

// Request status while pending.
constexpr int kSpxStatusListening = 19;
constexpr int kSpxStatusSending = 22;

// Session states.
enum SpxState : std::uint8_t { kSpxFree = 0, kSpxListening = 1, kSpxConnecting = 2, kSpxEstablished = 3, kSpxTerminating = 4 };
// Session flags.
constexpr std::uint8_t kSpxWatchdogOn = 0x02;
constexpr std::uint8_t kSpxWindowClosed = 0x04;

// The 12 bytes after the IPX header.
struct SpxHeader {
    std::uint8_t control = 0;
    std::uint8_t datastream = 0;
    std::uint16_t sourceId = 0;
    std::uint16_t destinationId = 0;
    std::uint16_t sequence = 0;
    std::uint16_t acknowledge = 0;
    std::uint16_t allocation = 0;
};
// Reads the SPX header of a packet (at least 42 bytes from the IPX header).
SpxHeader spxParseHeader(const std::uint8_t* ipx);
// Writes it at byte 30 of the IPX header.
void spxPutHeader(std::uint8_t* ipx, const SpxHeader& h);

struct SpxConnectionStatus {
    std::uint8_t state = 0;
    std::uint8_t flags = 0;
    std::uint16_t localId = 0;
    std::uint16_t remoteId = 0;
    std::uint16_t sequence = 0;
    std::uint16_t acknowledge = 0;
    std::uint16_t allocation = 0;       // the local one
    std::uint16_t remoteAllocation = 0;
    std::uint8_t remoteNetwork[4] = {};
    std::uint8_t remoteNode[6] = {};
    std::uint16_t remoteSocket = 0;
    std::uint8_t retryCount = 0;
    std::int32_t roundTrip = 0;
    std::uint16_t retransmissions = 0;
};

// The connection id of the packet an ECB received (set on delivery).
std::uint16_t spxEcbConnection(const ECB* ecb);

// Configuration (ticks; SPXSetTimersAndCounters changes the first four).
extern int SPXAbortTimeout;
extern int SPXListenTimeout;
extern int SPXVerifyTimeout;
extern int SPXRetryCount;
extern int SPXConfiguredSessions;

constexpr int kSpxWatchdogTicks = 11;
constexpr int kSpxInitialRoundTrip = 100;
constexpr int kSpxMaxInterval = 2000;

int SPXInternalInitialize();
int SPXInternalDeInitialize();
// Opens the socket numbered number[2] (0 0 for a dynamic one); 0 with the
// socket's index in number[].
int SPXOpenSocket(std::uint8_t number[2]);
void SPXCloseSocket(int socket);
int SPXListenForConnection(int retryCount, int watchdog, std::uint16_t* connId, ECB* ecb);
int SPXListenForSequencedPacket(ECB* ecb);
// Each connection of the socket holds at most limit of its receive ECBs at
// once (0, as at the start: no limit): a connection holding them takes no
// further data packet, and its peer's window stays shut, until one is
// posted again, so that a reader that has stopped reading leaves the
// socket's other receives to the other connections.
void SPXSetHeldLimit(int socket, int limit);
int SPXSendSequencedPacket(std::uint16_t connId, ECB* ecb);
int SPXEstablishConnection(int retryCount, int watchdog, std::uint16_t* connId, ECB* ecb);
int SPXTerminateConnection(std::uint16_t connId, ECB* ecb);
int SPXAbortConnection(std::uint16_t connId);
int SPXGetConnectionStatus(std::uint16_t connId, SpxConnectionStatus* status);
int SPXCancelSessionListen(ECB* ecb);
void SPXGetTimersAndCounters(int* abort, int* listen, int* verify, int* retry, int* maxSessions, int* openSessions);
void SPXSetTimersAndCounters(int abort, int listen, int verify, int retry);
int SPXGetVersion(int* version, int* maxSessions);

// Counters (statistics).
struct SpxStats {
    std::uint32_t connectsDropped = 0;   // no session listening
    std::uint32_t connectsRepeated = 0;  // acknowledged again
    std::uint32_t unknownSession = 0;    // no session of that id and address
    std::uint32_t tossed = 0;            // a source id other than the session's
    std::uint32_t outOfSequence = 0;
    std::uint32_t notTaken = 0;          // no receive posted
    std::uint32_t retransmissions = 0;
    std::uint32_t aborted = 0;
    std::uint32_t windowClosed = 0;
    std::uint32_t probes = 0;
    std::uint32_t terminatesRepeated = 0; // of closed connections, acknowledged again
};
extern SpxStats IpxStatTable;

// The receive path as "ipxTask" runs it (also a fuzz entry): one checked
// IPX packet of type 5 for the socket at socketIndex.
bool spxPacketReceived(const IpxPacketView& packet, int socketIndex);

// Everything back to load time (tests, the board's reset).
void spxReset();
