// The IPX engine: the datagram layer of the NetWare stack.  A table of 100
// sockets, receive and send requests through event control blocks (ECB),
// the Ethernet encapsulation of the configured frame type, and routes to
// remote networks through RIP.  Received frames come from the Ethernet
// interrupt (ipxnetIntrPtr) and are delivered by the task "ipxTask"
// (ipxTask.cpp); sends run in the caller's task.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

constexpr int kIpxSockets = 100;
constexpr int kIpxHeaderBytes = 30;
constexpr int kSpxHeaderBytes = 42;
constexpr int kIpxMaxPacket = 1500; // received
constexpr int kIpxMaxSend = 576;
constexpr int kIpxFrameBytes = 1528;

// Frame types (ipxFrameType).
constexpr int kIpxEthernetII = 0;
constexpr int kIpxEthernet8023 = 1;
constexpr int kIpxEthernet8022 = 2;
constexpr int kIpxEthernetSnap = 3;

// ECB in-use marks.
constexpr std::uint8_t kEcbFree = 0;
constexpr std::uint8_t kEcbListening = 0xFE;
constexpr std::uint8_t kEcbTimer = 0xFD;
constexpr std::uint8_t kEcbDelivering = 0xFA;
constexpr std::uint8_t kEcbSending = 0xFF;

struct ECB;
using EcbRoutine = void (*)(ECB* ecb);

struct EcbFragment {
    void* address = nullptr;
    std::int32_t size = 0;
};

// An event control block: one receive, send or timer request.
struct ECB {
    void* link = nullptr;
    std::int32_t reserved = 0;
    std::int32_t status = 0;              // 21 listening, 22 sending, 20 copying, 0 done, <0 failed
    EcbRoutine eventServiceRoutine = nullptr;
    SemId semaphore = 0;                  // given when the request completes
    WdogId timerId = 0;
    std::uint8_t inUseFlag = 0;
    std::uint8_t completionCode = 0;
    std::uint16_t socket = 0;             // the socket table index
    std::uint8_t immediateAddress[6] = {};
    std::uint8_t workspace[14] = {};
    std::int32_t receivedLength = 0;
    std::int32_t fragmentCount = 0;
    EcbFragment fragment[2];
};

// Node state.
extern std::uint8_t myNetwork[4];
extern std::uint8_t myNode[6];
extern const std::uint8_t myBroadcastAddr[6];
extern int ipxFrameType;
extern int ipxTickRate;
extern int IPXInitialized;

// Receive task counters.
extern std::uint32_t ipxnetIntrCount;
extern std::uint32_t ipxnetHandleIntCount;
extern std::uint32_t ipxDroppedDueToUnsupportedFrameType;
// IPX packets whose length field is below 30, above 1500 or past the bytes
// that arrived: counted and dropped without being read.
extern std::uint32_t ipxDroppedBadLength;

int IPXInitialize();
void IPXUnload();
int IPXOpenSocket(std::uint8_t number[2], int longLived);
void IPXCloseSocket(int index);
int IPXListenForPacket(ECB* ecb, int timeout);
void IPXSendPacket(ECB* ecb);
int IPXCancelEvent(ECB* ecb);
void IPXScheduleIPXEvent(int delayTicks, ECB* ecb);
int IPXGetLocalTarget(const std::uint8_t network[4], std::uint8_t immediate[6], int* ticks);
// Waits at most `ticks` for the posted listen `ecb` (with a completion
// semaphore) to receive a packet; true once it has one.  A packet counts
// once: the semaphore's give that came with it is taken.
bool IPXWaitForPacket(ECB* ecb, int ticks);
void IPXGetInternetworkAddress(std::uint8_t out[12]);
void IPXSetInternetworkAddress(const std::uint8_t in[10]);
void IPXSetFrameType(int type);
int IPXGetFrameType();
int IPXGetTickRate();
std::uint32_t IPXGetIntervalMarker();
int IPXGetExternalSocketNumber(int index, std::uint8_t out[2]);
int CIPXCheckForSocket(const std::uint8_t number[2]);
ECB* CIPXGetECB(const std::uint8_t number[2]);
void IPXRelinquishControl();
void IPXDisconnectFromTarget(const std::uint8_t* address);
void* IPXGetDataAddress(void* address);
void dDumpEcb(const ECB* ecb);

// ---- The receive side ----------------------------------------------------

// Where the IPX packet of a received frame lies.
struct IpxPacketView {
    const std::uint8_t* ipx = nullptr;
    int length = 0; // the IPX length field, checked against what arrived
};
enum IpxFindResult { kIpxFound = 0, kIpxUnsupportedFrameType = 1, kIpxBadLength = 2 };
// Finds the IPX packet in a frame of `frameLength` bytes (Ethernet header
// included) under the encapsulation of `frameType`; reads nothing past the
// frame.
IpxFindResult ipxProcessFrameType(const std::uint8_t* frame, int frameLength, int frameType, IpxPacketView* out);
// Delivers one checked IPX packet (in "ipxTask").
void IPXListenHandler(const IpxPacketView& packet);
// The SPX engine's receiver of SPX packets (type 5) for the socket at
// `socketIndex`, called under the IPX mutex; true when SPX took the packet,
// false to deliver it to the socket's posted listens.
using SpxReceiver = bool (*)(const IpxPacketView& packet, int socketIndex);
void ipxSetSpxReceiver(SpxReceiver receiver);
// The IPX mutex, which SPX shares (it may be taken again by its holder).
void ipxLock();
void ipxUnlock();
// One received frame: found, counted or delivered.
void ipxnetRecv(const std::uint8_t* frame, int frameLength);

int ipxTaskInit();
// At interrupt level: queues a driver buffer for "ipxTask".
void ipxnetIntr(int status, unsigned char* buffer, int length);
void ipxnetStat();

// Everything back to load time (tests, the board's reset).
void ipxReset();
void ipxTaskReset(); // the receive task's part of it

// High byte first.
inline std::uint16_t ipxGet16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline void ipxPut16(std::uint8_t* p, unsigned v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
