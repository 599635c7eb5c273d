// The NCP client: up to 8 connections to file servers (identifiers 1..8)
// and the one request-and-reply routine every NCP request goes through,
// with sequence numbers, time-outs from the route's transport time,
// resends and the detection of a lost connection.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

constexpr int kNcpConnections = 8;
constexpr int kNcpRounds = 40;
constexpr int kNcpTicksPerRipTick = 300;

struct ConnectionIdEntry {
    std::uint8_t slotInUse = 0; // 0 free, 0xFF in use
    std::uint8_t orderNumber = 0;
    std::uint8_t serverAddress[12] = {}; // network, node, socket
    std::uint16_t receiveTimeout = 0;    // the route's transport time in RIP ticks
    std::uint8_t routerAddress[6] = {};
    std::uint8_t sequenceNumber = 0;
    std::uint8_t connectionNumberLow = 0;
    std::uint8_t connectionStatus = 0;
    std::uint8_t connectionNumberHigh = 0;
};

struct NwLocalConnection {
    std::int32_t userCount = 0;
    std::int16_t ncpSocket = -1;
    std::int16_t watchdogSocket = -1;
    SemId mutex = 0;
    bool silent = false; // its last call went unanswered through all its rounds
};

extern ConnectionIdEntry Client_ConnectionID_Table[kNcpConnections + 1]; // by identifier; 0 unused
extern char Client_ServerName_Table[kNcpConnections + 1][48];
extern NwLocalConnection NW_localTable[kNcpConnections + 1];
extern int default_connectionID;
extern std::uint32_t NCP_sendcount, NCP_recvcount, NCP_errorcount, NCP_nonncp, NCP_semtimedout, NCP_resendcount;
extern int bombed;
// Serialises attaching to file servers and logging in (made on first use).
extern SemId NW_semID;

// One NCP request and its reply.  The request's IPX length field (bytes 2-3)
// holds its length, the reply buffer's its size (at least 38).  0 a reply
// came from the server (completion code at reply byte 36), -1 the
// connection is down or no reply came, 0xFF a local failure.  A server
// that let a whole call go unanswered has shown itself gone: the calls
// after it on the connection make one round each, until one is answered.
int _NCPServerCall(int connId, std::uint8_t* request, std::uint8_t* reply);
// The same for a call that reads `replyNeeded` bytes of a successful reply
// (at most the reply buffer's size): a reply with success that is shorter
// is not the call's.  When countAt is 0 or more, the answer declares its
// own length by the 16-bit count there: a reply with success that does not
// hold the count and all the bytes it counts after it, or that the reply
// buffer could not hold, is not the call's either.
int ncpServerCall(int connId, std::uint8_t* request, std::uint8_t* reply, int replyNeeded, int countAt = -1);
// The calling task's NCP task number, which its requests carry and their
// replies answer (given on the task's first call).
int ncpTaskNumber();

// A connection to the server at `address` through `router`: 0 with the
// identifier, 0xFA no free identifier, or the create request's code.
int _rAttachToFileServerWithAddress(const char* name, const std::uint8_t address[12], const std::uint8_t router[6],
                                    int ticks, int* connId);
void DetachFromFileServer(int connId);
int IsConnectionIDInUse(int connId);
int GetPreferredConnectionID();
int SetPreferredConnectionID(int connId);
void NCP_netstat();

void ncpReset(); // back to load time (tests)

// Holds `sem`, a counting semaphore of count 1 made on its first use, for
// the life of the lock (start-ups and logins are serialised this way).
class NwStartLock {
public:
    explicit NwStartLock(SemId& sem) : sem_(sem)
    {
        if (!sem_)
            sem_ = semCCreate(SEM_Q_FIFO, 1);
        semTake(sem_, WAIT_FOREVER);
    }
    ~NwStartLock() { semGive(sem_); }
    NwStartLock(const NwStartLock&) = delete;
    NwStartLock& operator=(const NwStartLock&) = delete;

private:
    SemId& sem_;
};

// The function code's place in a request: the IPX header and the request
// header come first.
constexpr int kNcpFunctionAt = 36;
// One request (type 0x2222) of `length` bytes with its function and data in
// place; 0 with the reply in `reply` (at least `replyNeeded` bytes
// arrived), the server's code, or -1/0xFF.
// countAt as for ncpServerCall.
int ncpRequest(int connId, std::uint8_t* request, int length, std::uint8_t* reply, int replySize, int replyNeeded,
               int countAt = -1);
// NCP function 23 requests: the request header, then the 2-byte length of
// what follows, the subfunction and `params`.  0 with the reply in `reply`
// (at least `replyNeeded` bytes arrived), the server's code, or -1/0xFF.
int ncpFunction23(int connId, int subfunction, const std::uint8_t* params, int paramLength, std::uint8_t* reply,
                  int replySize, int replyNeeded);
int NWGetLoginKey(int connId, std::uint8_t key[8]);
// The object's 4-byte bindery ID (NCP 23/53).
int ncpGetBinderyObjectId(int connId, const char* objectName, int objectType, std::uint8_t id[4]);
// The encrypted-password login; negotiates the packet size when
// *packetSize is 0.  0 or the NetWare code.
int rLoginToFileServer(int connId, const char* objectName, int objectType, const char* password, int* packetSize);
