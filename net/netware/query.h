// Finding file servers: the SAP nearest-server query, attaching to a file
// server by its name, and the watchdog responder that tells a server the
// controller is still there.
#pragma once

#include <cstdint>

constexpr int kSapReplyBytes = 96;

// The nearest server of `serverType`: 0 with the first min(replySize, 96)
// bytes of the answer's packet, and the node's network number learned from
// it; 1 for query type 1, 2 for any type but 3, -1 a local failure, 1 when
// no usable answer came after 6 queries.
int QueryServices(int queryType, int serverType, int replySize, std::uint8_t* reply);

// A connection to the file server named `name`: the nearest file server
// when it is that one, else the address its bindery gives for the name.  0
// with the identifier, a NetWare code or -1.
int AttachToFileServer(const char* name, int* connId);

// The connection's 48-byte entry of the server name table.
void GetFileServerName(int connId, char name[48]);

// The responder "ipxWDTask" answering the server's polls on the watchdog
// socket (a socket table index) of connection connId: the task id or -1.
// It ends when the connection closes the socket.
int startIpxWatchdog(int watchdogSocket, int connId);
// Polls answered since start-up.
extern std::uint32_t ipxWatchdogAnswers;

void queryReset(); // back to load time (tests)
