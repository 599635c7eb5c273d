// What the print server's NetWare listener and the NetWare setup see of the
// NetWare stack.  For one file server: attach and log in as the print
// server, find every print queue this print server may serve, attach to
// them as queue server and start the watchdog responder; then poll the
// queues round-robin for jobs, read a job's file block by block and finish
// the job.  For the setup: the file servers on the network, the print
// servers of a file server, and account checks.
#pragma once

#include <cstdint>

#include "net/netware/bindery.h"

constexpr int kNovlMaxQueues = 32;
constexpr int kNovlMaxPacket = 1024;
constexpr int kNovlFallbackPacket = 512;
constexpr int kNovlDefaultPollTicks = 500;

// The queue-server state of one connection.
struct NovlServer {
    QueueJobRecord job;         // the current job's record
    int readState = 0;          // 0 a job was just taken, 4 its file is exhausted or failed
    std::uint32_t readOffset = 0;
    char queueName[48] = {};    // the current job's queue
    char fileServer[48] = {};
    char printServer[48] = {};
    char queueNames[kNovlMaxQueues][48] = {};
    std::int32_t queueIds[kNovlMaxQueues + 1] = {-1}; // then the end mark -1; 0 a queue dropped from polling
    int currentQueue = 0;       // polled first by the next NOVLCheckNextJob
};
NovlServer* NOVLServerState(int conn); // null for an identifier outside 1..8

// The connection identifier (1..8), or 0 on any failure; *packetSize gets
// the NCP buffer size agreed with the server.
int NOVLInitServer(const char* fileServer, const char* printServer, const char* password, int* packetSize);
// The next job's file handle (non-zero) with *jobNumber set, or 0 when the
// server failed (the connection is then detached).  keepGoing(0) is asked
// before each poll and lets it proceed when non-zero; pollTicks <= 0 means
// 500.
int NOVLCheckNextJob(int conn, std::uint32_t* jobNumber, int pollTicks, int (*keepGoing)(int));
// What NOVLRead gives back besides a count of bytes.
constexpr int kNovlEndOfFile = 0;   // the file has just ended
constexpr int kNovlFinished = -1;   // read past the end: the job is finished
constexpr int kNovlReadFailed = -2; // the read failed: the job must not be finished
int NOVLRead(int conn, std::uint32_t fileHandle, std::uint8_t* buffer, int size, int* count);
// 1, or 0 when the server refused to finish the job.
int NOVLClose(int conn, std::uint32_t fileHandle, std::uint32_t jobNumber);
// Detaches from every queue and from the file server: 1.
int NOVLEndServer(int conn);

// The list is count entries of entrySize bytes from the system heap (sysFree
// it), or null with count 0.
int NOVLGetFileServerList(int* count, int* entrySize, char** list);
int NOVLGetPrintServerList(const char* fileServer, const char* user, const char* password, int* count,
                           int* entrySize, char** list);
int NOVLVerifyUserAccount(const char* fileServer, const char* user, const char* password);
int NOVLVerifyPrintServerAccount(const char* fileServer, const char* printServer, const char* password);
int NOVLDoDummyQuery();
int NOVLStartListen();

void novlReset(); // back to load time (tests)
