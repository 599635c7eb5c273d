/*
 * Switches the network services off and on as a group: AppleTalk and TCP unconditionally, IPX and
 * the Centronics port as the system dictionary says. Each call reads the dictionary afresh and
 * keeps no note of what an earlier call stopped; a key that cannot be read counts as not enabled,
 * and that service is then left as it is.
 */
#include "server/orvNetwork.h"

#include <atomic>
#include <cstring>

#include "host/service/dictLib.h"
#include "host/service/sysKeys.h"
#include "server/hearAtalk.h"
#include "server/hearIpx.h"
#include "server/hearCent.h"
#include "server/lpd.h"

namespace {
std::atomic<int> offlineCalls{0};
std::atomic<int> onlineCalls{0};

bool netwareServers()
{
    int n = 0;
    return dictReadInt(SYSDICT, kSysKeyNetWareServerCount, &n) == 0 && n > 0;
}

bool parallelEnabled()
{
    char value[kDictValueSize + 8] = {};
    return dictRead(SYSDICT, kSysKeyEnableParallel, value) == 0 && std::strcmp(value, "Yes") == 0;
}
} // namespace

int orvNetworkOffline()
{
    ++offlineCalls;
    orvAtalkOffline();
    TCPShutdown();
    if (netwareServers())
        NETIPXStopService();
    if (parallelEnabled())
        centronicsStopService();
    return 0;
}

int orvNetworkOnline()
{
    ++onlineCalls;
    orvAtalkOnline();
    TCPResume();
    if (netwareServers())
        NETIPXResumeService();
    if (parallelEnabled())
        centronicsResumeService();
    return 0;
}

OrvNetworkCalls orvNetworkCalls()
{
    return {offlineCalls.load(), onlineCalls.load()};
}

void orvNetworkCallsClear()
{
    offlineCalls = 0;
    onlineCalls = 0;
}
