#include "host/system/startupTasks.h"

#include <cstring>

#include "board/ether.h"
#include "host/service/dictLib.h"
#include "host/system/pfile.h"
#include "net/appletalk/atalk.h"
#include "net/netware/ipx.h"
#include "platform/kernel.h"
#include "server/hearIpx.h"
#include "server/jobLog.h"

void startupNetworkStacks()
{
    // The Ethernet driver first (brought up already when the TCP/IP
    // interface was attached at boot).
    start_net();
    // The AppleTalk stack once the driver has settled: its task, then the
    // EtherTalk port opened with a node address of its own.
    taskDelay(100);
    _start_atalk(nullptr);
    InitAtalkPort(0, 0, 0);
    // The IPX engine and its task "ipxTask".
    IPXInitialize();
}

static_assert(kJobLogHeaderMax <= kPrintFileHeaderMax, "the job log's header fits the file printer's");

void startupJobLog()
{
    jobLogSetPrinter(printPSFileWHeader);
    jobLogInit();
}

int startupSetIPXFrameType() { return orvSetIPXFrameType(); }
