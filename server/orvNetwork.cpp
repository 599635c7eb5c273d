#include "server/orvNetwork.h"

#include <atomic>

namespace {
std::atomic<int> offlineCalls{0};
std::atomic<int> onlineCalls{0};
} // namespace

int orvNetworkOffline()
{
    ++offlineCalls;
    return 0;
}

int orvNetworkOnline()
{
    ++onlineCalls;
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
