// Received frames into the AppleTalk port's receive path on an open port:
// EtherTalk datagrams to the stack's own sockets (RTMP, echo, ZIP), AARP
// packets, and anything else a peer may put on the segment.  The input is
// one frame as the driver hands it over (destination, source, length, then
// the 802.2 and SNAP headers).  Zone names stay within their 32 characters
// and the range stays ordered, whatever came.
#include <cstdint>
#include <cstring>
#include <vector>

#include "atalkFuzzPort.h"
#include "net/appletalk/atalk.h"
#include "net/appletalk/atalkPort.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::atalkOpenPortLocked();
    semGive(semAtalk);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 1600)
        return 0;
    std::vector<unsigned char> frame(data, data + size);
    semTake(semAtalk, WAIT_FOREVER);
    pkint(frame.data(), static_cast<int>(frame.size()));
    fuzz::check(ELAP2Tab.zone[0] <= kAtZoneMax, "a zone name over 32 characters");
    fuzz::check(ELAP2Tab.desiredZone[0] <= kAtZoneMax, "a desired zone over 32 characters");
    fuzz::check(ELAP2Tab.rangeStart <= ELAP2Tab.rangeEnd, "a range that ends before it starts");
    semGive(semAtalk);
    return 0;
}
