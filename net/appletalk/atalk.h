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
    kAtNoResponse = -100,
    kAtAtpSocketClosed = -102,
    kAtReleaseTimedOut = -103,
    kAtBufferTooSmall = -104,
    kAtCancelled = -105,
    kAtBadResponse = -106,
    kAtNoTransaction = -107,
    kAtNoMemory = -120,
    kAtNoSuch = -121,
    kAtPortNotOpen = -123,
    kAtUnknownRequest = -124,
    kAtNoPort = -126,
    kAtNameInUse = -202,
    kAtLookupFull = -203,
    kAtNameNotFound = -205,
    kAtNbpCancelled = -206,
    kAtPapNoConnection = -300,
    kAtPapClosed = -302,
    kAtPapTooLong = -303,
    kAtPapWritePending = -310,
    kAtPapReadPending = -311,
    kAtAspSessionClosed = -349,
    kAtAspNoSession = -350,
    kAtAspNoRequest = -352,
    kAtAspNoServer = -353,
    kAtAspPending = -354,
    kAtAspNoWrite = -355,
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
    kAtAtpOpen = 64,
    kAtAtpClose = 65,
    kAtAtpRequest = 66,
    kAtAtpGetRequest = 67,
    kAtAtpResponse = 68,
    kAtAtpCancel = 69,
    kAtAtpRequestLater = 70,
    kAtNbpRegister = 48,
    kAtNbpRemove = 49,
    kAtNbpLookup = 50,
    kAtAspCloseSession = 81,
    kAtAspCancel = 82,
    kAtAspInit = 83,
    kAtAspKill = 84,
    kAtAspGetSession = 85,
    kAtAspGetRequest = 86,
    kAtAspReply = 87,
    kAtAspWriteContinue = 88,
    kAtAspAttention = 89,
    kAtPapOpen = 112,
    kAtPapClose = 113,
    kAtPapRead = 114,
    kAtPapWrite = 115,
    kAtPapStatus = 116,
    kAtPapRegName = 117,
    kAtPapRemName = 118,
    kAtPapInit = 119,
    kAtPapNewStatus = 120,
    kAtPapGetNextJob = 121,
    kAtPapKill = 122,
    kAtPapCancel = 123,
};
constexpr int kAtPortShift = 12; // bits 12-13 of the code: the port selector
// A PAP close whose param1 is this closes the connection only while no read
// of it has been answered (it has sent no data); else it completes with
// kAtNoSuch and the connection goes on.
constexpr std::uint8_t kAtPapCloseIfSilent = 1;

// The ticks of one timer period of the stack (its protocols' timers count
// periods).
constexpr int kAtalkPeriodTicks = 51;

constexpr int kAtMaxData = 586;   // DDP data
constexpr int kAtMaxFrame = 622;  // an EtherTalk frame
constexpr int kAtZoneMax = 32;    // characters of a zone name
constexpr int kAtpMaxData = 578;  // ATP data after its 8-byte header
constexpr int kAtpMaxBuffers = 8;
constexpr int kNbpEntityMax = 99; // object, type and zone as Pascal strings

// ATP flags of a request block.
constexpr std::uint8_t kAtpChecksum = 0x01;
constexpr std::uint8_t kAtpNoRelease = 0x02;
constexpr std::uint8_t kAtpSendStatus = 0x08;
constexpr std::uint8_t kAtpEndOfMessage = 0x10;
constexpr std::uint8_t kAtpExactlyOnce = 0x20;

// One buffer of a transaction's response.
struct AtpBuffer {
    unsigned char* data = nullptr;
    std::uint16_t maxLength = 0;
    std::uint16_t length = 0;
    unsigned char user[4] = {};
};

// A name as NBP keeps it: a link word for the names table, then the tuple
// (the entity is object, type and zone as three Pascal strings).
struct NbpEntry {
    NbpEntry* next = nullptr;
    std::uint16_t net = 0;
    std::uint8_t node = 0;
    std::uint8_t socket = 0;
    std::uint8_t enumerator = 0;
    unsigned char entity[kNbpEntityMax] = {};
};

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
    std::int32_t countdown = 0;     // timer (3); PAP read: the ticks it waits for data (0: for ever)
    std::int16_t interval = 0;      // timer (3)
    std::uint16_t count = 0;        // zone requests: names returned; NBP: tuples (maximum in)
    // Transactions (ATP): param1 is the retry interval, param2 the retry count.
    std::uint8_t responseMask = 0;
    std::uint8_t flags = 0;
    std::uint8_t bitmap = 0;
    std::uint16_t tid = 0;          // a request's low three bits in: the release-timer indicator
    unsigned char userBytes[4] = {};
    std::uint8_t bufferCount = 0;
    std::uint8_t responseCount = 0;
    AtpBuffer* buffers = nullptr;
    // A request's response packets count only when their first
    // responseMatch user bytes (0 to 4) are these: a protocol whose answers
    // name their session (PAP's connection id and function) sets them.
    std::uint8_t responseMatch = 0;
    unsigned char responseUser[4] = {};
    // A request sent from an open ATP socket of the caller's (a session's
    // own socket, which its peer knows it by) rather than from a socket of
    // its own: that socket's number; 0 for a socket of its own.
    std::uint8_t sendFrom = 0;
    AtalkRequest* target = nullptr; // cancels: the block to cancel
    // Names and PAP.
    unsigned char* entity = nullptr; // NBP: the three strings; PAP: the entity
    std::uint8_t quantum = 0;        // PAP flow quantum; read and write: end-of-file
    std::uint8_t serverRef = 0;
    std::uint16_t connRef = 0;
    // Sessions (ASP).
    std::uint16_t session = 0;
    std::uint16_t reqRef = 0;
    std::uint32_t aspCode = 0;       // a reply's result, an attention's code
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

// The PAP library's mutex: never held across a request.
extern SemId semAtlib;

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
