// The AppleTalk stack (EtherTalk Phase 2) and the numbered-request
// interface every other part of the controller drives it through.
//
// A caller fills an AtalkRequest and hands it to AtalkReq with a request
// code and an optional completion routine, or to AtalkSyncReq to wait for
// the result.  Inside the stack every piece of work (requests, received
// frames, timer periods) runs under the one mutex semAtalk, on the caller's
// task or on the task "AppleTalk".
#pragma once

#include <cstdint>

#include "platform/kernel.h"

// Error codes of the stack.
enum AtalkError {
    kAtLapLength = -30,
    kAtLapType = -31,
    kAtLapNoMemory = -32,
    kAtLapNotInstalled = -33,
    kAtNoHardwareAddress = -35,
    kAtAarpGaveUp = -36,
    kAtBadSocket = -40,
    kAtTooLong = -41,
    kAtNoRoute = -42,
    kAtSocketClosed = -43,
    kAtNoMemory = -120,
    kAtNoSuch = -121,
    kAtPortNotOpen = -123,
    kAtUnknownRequest = -124,
    kAtNoPort = -126,
};

// Request numbers the stack serves at this stage.
enum AtalkCode {
    kAtOpenPort = 1,
    kAtNetInfo = 2,
    kAtStartTimer = 3,
    kAtLapInstall = 16,
    kAtLapRead = 17,
    kAtDdpOpen = 32,
    kAtDdpClose = 33,
    kAtDdpWrite = 34,
    kAtDdpRead = 35,
    kAtZoneList = 53,
    kAtMyZone = 54,
    kAtLocalZones = 55,
    kAtSetMyZone = 56,
};
constexpr int kAtPortShift = 12; // bits 12-13 of the code: the port selector

constexpr int kAtMaxData = 586;   // DDP data
constexpr int kAtMaxFrame = 622;  // an EtherTalk frame
constexpr int kAtZoneMax = 32;    // characters of a zone name

struct AtalkRequest;
using AtalkCompletion = void (*)(AtalkRequest*);

// The request block: owned by the caller until it completes.
struct AtalkRequest {
    std::int32_t code = 0;
    std::int32_t result = 0;
    AtalkCompletion completion = nullptr;
    SemId sem = 0;
    // Address fields (DDP, LAP, open port, network information, lookups).
    std::uint16_t net = 0;      // remote network; open port: hint in, network out
    std::uint8_t node = 0;      // remote node; open port: hint in, node out
    std::uint8_t socket = 0;    // remote socket
    std::uint8_t localSocket = 0;
    std::uint8_t type = 0;      // DDP type; LAP: the LAP type
    std::uint16_t spare = 0;
    unsigned char* data = nullptr;
    std::uint16_t length = 0;   // data length
    std::uint8_t param1 = 0;    // DDP write: checksum flag; lookup: retry interval
    std::uint8_t param2 = 0;    // lookup: tries
    // Family fields.
    std::uint8_t routerNode = 0;    // network information
    std::uint16_t protoConfig = 0;  // network information
    std::int32_t countdown = 0;     // timer (3)
    std::int16_t interval = 0;      // timer (3)
    std::uint16_t count = 0;        // zone requests: names returned
    unsigned char hw[6] = {};       // AARP lookup: the hardware address found
    void* user = nullptr;           // the caller's own
};

// ---- Start-up and the requests -------------------------------------------

int _start_atalk(void* unused);                   // 0, or 1 when a port's probe fails
int InitAtalkPort(int port, int netHint, int nodeHint);
int AtalkReq(AtalkRequest* block, int code, AtalkCompletion completion);
int AtalkSyncReq(AtalkRequest* block, int code);
int AtalkPortReq(int port, AtalkRequest* block, int code, AtalkCompletion completion);
int AtalkPortSyncReq(int port, AtalkRequest* block, int code);
void SyncComplete(AtalkRequest* block);

// The hooks the stack installs.
void AppleTalkClock();
void lapnetIntr(int unit, unsigned char* buffer, int length);
int is_appletalk(unsigned char* frame);

// The stack back to load time, its task ended (tests).
void atalkReset();

// Counters of frames the stack dropped on receipt.
struct AtalkDrops {
    std::uint32_t queueFull;    // no room on the task's queue
    std::uint32_t lengthError;  // EtherTalk frames with a bad length (elap2_length_error)
    std::uint32_t aarpTooBig;   // AARP frames over 114 bytes or under 50
    std::uint32_t badDatagram;  // checksum, table or zone record that does not hold
};
extern AtalkDrops atalkDrops;
