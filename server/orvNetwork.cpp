#include "server/orvNetwork.h"

#include <atomic>

#include "server/lpd.h"

namespace {
std::atomic<int> offlineCalls{0};
std::atomic<int> onlineCalls{0};
} // namespace

int orvNetworkOffline()
{
    ++offlineCalls;
    TCPShutdown();
    return 0;
}

int orvNetworkOnline()
{
    ++onlineCalls;
    TCPResume();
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
