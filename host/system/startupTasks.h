// The start-up's calls that start the network stacks and the job log.
#pragma once

// The AppleTalk and IPX stacks' start at boot: their tasks "AppleTalk"
// and "ipxTask".
void startupNetworkStacks();
// The job log's start-up: its task "joblog", which prints its automatic
// listing through the task "pfile".
void startupJobLog();

// The IPX frame type from "NOVELLFRAMETYPE": "ETHERNET_802_2" 2,
// "ETHERNET_II" 0 (case counts), anything else or missing 1.  Kept for the
// IPX stack; returns it.
int startupSetIPXFrameType();
extern int ipxFrameType;
