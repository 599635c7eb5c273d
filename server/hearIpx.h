// The NetWare queue listeners: for each configured file server a listener
// task ("hearn%d") logged in as the print server polls the server's queues
// and runs each job's pump itself; the job's file is read block by block
// from the server.  Also the NetWare parts of taking the network offline
// and the frame type and address the setup shows.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

// One configured file server.
struct NetWareServerRecord {
    MsgQId queue = 0;            // the listener's own queue (20 messages of 16 bytes)
    int pumpState = 0;
    int handle = 0;              // the server connection; 0 not connected
    int readBufferSize = 0;      // agreed with the server
    SemId jobSem = 0;            // binary, full
    int pollSeconds = 15;
    int queueKind = 0;           // 0 direct, 1 print, 2 hold
    std::uint8_t* readBuffer = nullptr;
    bool readFailed = false;     // the current job's file could not be read
};

extern std::intptr_t netipxDMsg; // per task: the queue the NetWare pump receives on

// Once at start-up: the IPX engine, the nearest server (which gives the
// network number), the frame type, and a listener for each file server
// whose settings are complete and which accepts the print server.  Lets
// the start-up go on before it returns; 0, or -1 when the NetWare lock
// cannot be made.
int hearIPXInit();
// The listener of file server i (runs until its server fails).
void hearIPXmain(int i);
// The pump of one job, on the listener's task (its queue holds the first
// command): 0 the job ended through the consumer, -1 without one.
int ipxHandleJob(NetWareServerRecord& record, std::uint32_t file);

void NETIPXStopService();
void NETIPXResumeService();
// Non-zero while polling is enabled (the argument is not used).
int NETIPXIsPollingEnabled(int);

// The frame type from "NOVELLFRAMETYPE", set in the IPX engine: the type.
int orvSetIPXFrameType();
// The network number (learned by a query) and node address, socket 0.
void orvGetNovellAddress(std::uint8_t out[12]);

// The record of file server i (null when none; tests).
NetWareServerRecord* hearIpxRecord(int i);
void hearIpxReset(); // back to load time (tests)
