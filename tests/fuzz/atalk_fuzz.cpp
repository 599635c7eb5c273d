// Received frames into the AppleTalk port's receive path on an open port:
// EtherTalk datagrams to the stack's own sockets (RTMP, echo, ZIP), AARP
// packets, and anything else a peer may put on the segment.  The input is
// one frame as the driver hands it over (destination, source, length, then
// the 802.2 and SNAP headers).  Zone names stay within their 32 characters
// and the range stays ordered, whatever came.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/system/usrNetwork.h"
#include "fuzzSupport.h"
#include "net/appletalk/atalk.h"
#include "net/appletalk/atalkPort.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::kernelStart(ClockMode::Virtual, "tFuzz", 100);
    fuzz::quietConsole();
    fuzz::boardStart();
    std::memset(&sysBootParams, 0, sizeof sysBootParams);
    std::strcpy(sysBootParams.other, "0040bc000001");
    if (_start_atalk(nullptr) != 0)
        fuzz::fail("the stack did not start");
    // The port opened as the open request leaves it, without the probes.
    semTake(semAtalk, WAIT_FOREVER);
    ThePORT = &ELAP2Tab;
    std::memcpy(ELAP2Tab.hw, MyEtherAddr, 6);
    ELAP2Tab.net = 0xFF10;
    ELAP2Tab.node = 5;
    ELAP2Tab.rangeStart = 0xFF00;
    ELAP2Tab.rangeEnd = 0xFFFE;
    ELAP2Tab.open = 1;
    init_ddp();
    init_zip();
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
