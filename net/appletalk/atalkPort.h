// Inside the AppleTalk stack: the port record that every protocol module
// keeps its state in, the stack's globals and the routines the modules call
// of each other.  Everything here runs under semAtalk.
#pragma once

#include <cstdint>

#include "net/appletalk/atalk.h"
#include "net/appletalk/frames.h"

// An intrusive list: every element starts with {next, previous}; the first
// element's previous points at the head, so an element unlinks without it.
struct QLink {
    QLink* next = nullptr;
    QLink* prev = nullptr;
};
void enqueue(QLink* head, QLink* element); // at the head
void dequeue(QLink* element);
// The records of a list whose first field is their link.
template <typename T>
T* first(QLink& head)
{
    return reinterpret_cast<T*>(head.next);
}
template <typename T>
T* after(T* element)
{
    return reinterpret_cast<T*>(element->link.next);
}

// A node of the stack's own queues: a request waiting on something.
struct ReqNode {
    QLink link;
    AtalkRequest* req = nullptr;
    std::int32_t countdown = 0;
    std::int32_t tries = 0;
};
ReqNode* reqNodeNew(AtalkRequest* req); // null when out of memory
void reqNodeFree(ReqNode* node);

using PortProbe = int (*)();
using PortInit = int (*)(AtalkRequest*);
using PortTransmit = int (*)(std::uint16_t net, std::uint8_t node, int lapType, unsigned char* packet, int length);
using PortReceive = void (*)(unsigned char* frame, int length);
using PortPeriodic = void (*)();
using PortKill = void (*)(AtalkRequest*);

constexpr std::uint16_t kPortLongHeaders = 0x0001;
constexpr std::uint16_t kPortExtended = 0x0002;
constexpr std::uint16_t kPortAarpMapped = 0x0800;
constexpr std::uint16_t kPortAarpRequests = 0x4000;

struct RouteEntry {
    std::int32_t age = 0;
    std::uint16_t net = 0; // 0: free
    std::uint16_t hopNet = 0;
    std::uint8_t hopNode = 0;
};
constexpr int kRouteCacheSize = 16;

struct AtalkPort {
    QLink link;
    std::int32_t open = 0;
    std::uint16_t flags = 0;
    const char* name = nullptr;
    const char* version = nullptr;
    PortProbe probe = nullptr;
    PortInit init = nullptr;
    PortTransmit transmit = nullptr;
    PortReceive receive = nullptr;
    PortPeriodic periodic = nullptr;
    PortKill kill = nullptr;
    std::uint16_t net = 0;
    std::uint8_t node = 0;
    unsigned char hw[6] = {};
    unsigned char broadcast[6] = {};
    unsigned char multicast[6] = {}; // the zone's; all zero when none
    std::uint16_t rangeStart = 0, rangeEnd = 0;
    unsigned char zone[kAtZoneMax + 1] = {}; // Pascal string
    std::uint16_t routerNet = 0;
    std::uint8_t routerNode = 0;
    std::uint32_t stats[4] = {};
    QLink timers;
    QLink lapReaders;
    unsigned char lapTypes[32] = {};
    QLink ddpReaders;
    unsigned char sockets[32] = {};
    RouteEntry routes[kRouteCacheSize];
    AtalkRequest lapShort, lapLong; // DDP's two link-access reads
    AtalkRequest rtmpRead, echoRead, zipRead;
    std::int32_t routerAge = 100;
    QLink zipPending;
    unsigned char desiredZone[kAtZoneMax + 1] = {};
    QLink aarpPending;
    // Transactions.
    QLink atpRequests;
    QLink atpGetRequests;
    QLink atpResponses; // exactly-once
    QLink atpSockets;
    // Names.
    NbpEntry* nbpNames = nullptr;
    AtalkRequest nbpRead;
    QLink nbpPending;
    // PAP.
    QLink papConns;
    QLink papBindings;
    QLink papStatus;
    QLink papOpens;
    QLink papServers;
    // ASP.
    QLink aspServers;
    QLink aspSessions;
};

// ---- Globals of the frame ---------------------------------------------------
extern AtalkPort ELAP2Tab;
extern QLink PORTQueue;
extern AtalkPort* ThePORT;
extern MsgQId AppleTalkQ;
extern std::uint32_t atalk_timer_tics;
extern SemId semAtalk;
extern std::uint16_t proto_config;
extern unsigned char MyEtherAddr[6];
extern std::uint32_t elap2_length_error;

// The message on AppleTalkQ.
struct AtalkTaskMsg {
    std::int32_t type; // 0 timer period, 1 received frame
    std::int32_t length;
    unsigned char* buffer;
};
constexpr int kAtMsgTimer = 0;
constexpr int kAtMsgFrame = 1;

// ---- Helpers ---------------------------------------------------------------
bool GetFlag(const unsigned char* bitmap, int n);
void SetFlag(unsigned char* bitmap, int n);
void ClearFlag(unsigned char* bitmap, int n);
void atalk_makestring(unsigned char* out, const char* text);
bool pstrEqual(const unsigned char* a, const unsigned char* b);
void pstrCopy(unsigned char* out, const unsigned char* in); // both 33 bytes

void complete(AtalkRequest* block, int result);
void timer_svc();
// Serves AppleTalkQ on the AppleTalk task until one timer message came
// (frames are handled meanwhile); false when the receive failed.
bool atalkServeOnePeriod();

// ---- The link (EtherTalk, AARP) ----------------------------------------------
void pkint(unsigned char* frame, int length);
int ENETOpen();
int ELAP2Init(AtalkRequest* block);
int ELAP2Transmit(std::uint16_t net, std::uint8_t node, int lapType, unsigned char* packet, int length);
void ELAP2RxTask(unsigned char* frame, int length);
void ELAP2Periodic();
void ELAP2Kill(AtalkRequest* block);
const unsigned char* AMTMapNodeid(std::uint16_t net, std::uint8_t node);
void aarp_lookup(AtalkRequest* block);
void ENETAddMulti(const unsigned char* address);
void ENETDelMulti(const unsigned char* address);
int ELAP2AquireAddress(std::uint16_t start, std::uint16_t end, std::uint16_t netHint, std::uint8_t nodeHint,
                       bool inTask);
void elapLoadReset();

// ---- Link access, DDP, RTMP, ZIP, echo ------------------------------------------
void lap_install(AtalkRequest* block);
void lap_read(AtalkRequest* block);
void init_ddp();
void init_zip();
void zip_reset();
void ddp_open_socket(AtalkRequest* block);
void ddp_close_socket(AtalkRequest* block);
void ddp_write(AtalkRequest* block);
void ddp_read(AtalkRequest* block);
void zip_request(AtalkRequest* block);
void zip_set_my_zone(AtalkRequest* block);
void zip_get_net_info();
void rtmp_send_request();
void ddp_timer();
void rtmp_timer();
int tx_ddp(std::uint16_t net, std::uint8_t node, std::uint8_t socket, std::uint8_t srcSocket, std::uint8_t type,
           bool checksum, const unsigned char* data, int length);
bool isLocalNet(std::uint16_t net);
extern unsigned char* LAPTxBuf; // senders build their data kTxDataOffset bytes in
constexpr int kTxDataOffset = 46;

// Runs a request from inside the stack (under semAtalk, ThePORT set): as the
// dispatcher would, without its port choice.
void stack_request(AtalkRequest* block, int code, AtalkCompletion completion);

// ---- ATP ------------------------------------------------------------------------
void init_atp();
void atp_open_socket(AtalkRequest* block);
void atp_close_socket(AtalkRequest* block);
void atp_send_request(AtalkRequest* block);
void atp_get_request(AtalkRequest* block);
void atp_send_response(AtalkRequest* block);
void atp_cancel_trans(AtalkRequest* block);
void atp_timer();
void atp_reset(); // frees every record (a stack started afresh)
// Cuts data into buffers of pieceSize bytes with zero user bytes: the count,
// or kAtBufferTooSmall past 8 pieces (0 bytes make one empty buffer).
int atp_makebds(AtpBuffer* buffers, unsigned char* data, int length, int pieceSize);
int atp_reply_size(const AtalkRequest* response);
// Answers a request received on localSocket, in its own transaction mode
// and with end of message, from a copy of the data cut in pieces of
// pieceSize bytes, each with the same user bytes: 0, kAtBufferTooSmall past
// 8 pieces, kAtNoMemory.
int atp_respond(const AtalkRequest& request, std::uint8_t localSocket, const unsigned char* user,
                const unsigned char* data, int length, int pieceSize);
// Drops the exactly-once record of a request, so that its next copy is
// delivered again.
void atp_forget(std::uint16_t net, std::uint8_t node, std::uint8_t socket, std::uint16_t tid);
// Cancels a transaction the stack started (request or response); true when
// one was found.
bool atp_cancel_block(AtalkRequest* target);

// ---- NBP ------------------------------------------------------------------------
void init_nbp();
void nbp_register(AtalkRequest* block);
void nbp_remove(AtalkRequest* block);
void nbp_lookup(AtalkRequest* block);
bool nbp_cancel(AtalkRequest* block);
void nbp_timer();
void nbp_reset();
bool nbp_namematch(const unsigned char* pattern, const unsigned char* name);

// ---- PAP ------------------------------------------------------------------------
void init_pap();
void pap_request(AtalkRequest* block); // 112 to 123
void pap_timer();
void pap_reset();

// ---- ASP ------------------------------------------------------------------------
void init_asp();
void asp_request(AtalkRequest* block); // 81 to 89
void asp_reset();
