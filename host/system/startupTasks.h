// What the start-up starts of the print server, the engine interface and
// the network stacks where this build has no task of their own yet: each
// does what the start-up relies on (the ready hand-shake where one is due)
// and then waits.
#pragma once

// An AppleTalk, NetWare or parallel-port listener of queue 0 direct,
// 1 print, 2 hold: ready at once.
void standInListenerMain(int queue);
// The AppleTalk and IPX stacks' start at boot: their tasks "AppleTalk"
// and "ipxTask".
void startupNetworkStacks();
// The job log's start-up: its task "joblog".
void startupJobLog();

// The IPX frame type from "NOVELLFRAMETYPE": "ETHERNET_802_2" 2,
// "ETHERNET_II" 0 (case counts), anything else or missing 1.  Kept for the
// IPX stack; returns it.
int startupSetIPXFrameType();
extern int ipxFrameType;
