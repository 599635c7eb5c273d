// The AppleTalk port of the fuzz targets: the stack started on a fresh
// kernel and board, its port opened as the open request leaves it (node 5
// of network 0xFF10, range 0xFF00-0xFFFE) without the address probes, and
// the network layer's sockets open.  Returns with semAtalk held and the
// port current, for the target to start what else it needs.
#pragma once

#include <cstring>

#include "fuzzSupport.h"
#include "host/system/usrNetwork.h"
#include "net/appletalk/atalk.h"
#include "net/appletalk/atalkPort.h"

namespace fuzz {

inline void atalkOpenPortLocked()
{
    kernelStart(ClockMode::Virtual, "tFuzz", 100);
    quietConsole();
    boardStart();
    std::memset(&sysBootParams, 0, sizeof sysBootParams);
    std::strcpy(sysBootParams.other, "0040bc000001");
    if (_start_atalk(nullptr) != 0)
        fail("the stack did not start");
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
}

} // namespace fuzz
