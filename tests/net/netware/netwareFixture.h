// A controller with the IPX engine running on a segment of its own, and
// NetWare frames built field by field, as a peer on the segment sends them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "board/boardFixture.h"
#include "board/bufferLib.h"
#include "board/ether.h"
#include "host/system/usrNetwork.h"
#include "net/netware/ipx.h"
#include "platform/etherChip.h"
#include "support/nwPeer.h"
#include "support/station.h"
#include "support/stepClock.h"

namespace netware_test {

const char* const kOwnMac = "0040bc000001";
const char* const kPeerMac = "0040bc000002";
using Bytes = std::vector<unsigned char>;

// An IPX packet: header of 30 bytes then the data; `length` overrides the
// length field.
inline Bytes ipxPacket(int type, const MacAddress& toNode, unsigned toSocket, const MacAddress& fromNode, unsigned fromSocket,
                const Bytes& data, int length = -1, const Bytes& toNet = {0, 0, 0, 0})
{
    Bytes p(30, 0);
    ipxPut16(p.data(), 0xFFFF);
    ipxPut16(p.data() + 2, unsigned(length >= 0 ? length : int(30 + data.size())));
    p[5] = std::uint8_t(type);
    std::memcpy(p.data() + 6, toNet.data(), 4);
    std::memcpy(p.data() + 10, toNode.data(), 6);
    ipxPut16(p.data() + 16, toSocket);
    std::memcpy(p.data() + 22, fromNode.data(), 6);
    ipxPut16(p.data() + 28, fromSocket);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The packet in a frame of each encapsulation, as a peer sends it.
inline Bytes encapsulate(int frameType, const MacAddress& to, const MacAddress& from, const Bytes& ipx)
{
    return nwpeer::frameOf(frameType, to, from, ipx);
}

class NetWareTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        std::memset(&sysBootParams, 0, sizeof sysBootParams);
        std::strcpy(sysBootParams.other, kOwnMac);
        sim::etherSetSegment(segment_.path());
        testing::internal::CaptureStdout();
        ASSERT_EQ(start_net(), 0);
        ASSERT_EQ(IPXInitialize(), 0);
        testing::internal::GetCapturedStdout();
    }
    void TearDown() override
    {
        sim::boardReset();
        sim::etherSetSegment("");
        ipxReset();
        BoardTest::TearDown();
    }

public:
    // Until the controller took every frame and "ipxTask" delivered them.
    static void settled()
    {
        {
            HostWait w;
            EXPECT_TRUE(sim::etherChipWaitIdle(TestStation::kGuardMs));
        }
        taskDelay(0);
    }
    // The same, but every frame is taken before a task of the controller
    // runs: "ipxTask" finds them all queued and delivers them one after the
    // other, as frames that come back to back on the cable.
    static void settledTogether()
    {
        EXPECT_TRUE(sim::etherChipWaitIdle(TestStation::kGuardMs)); // holding the processor
        settled();
    }

protected:
    TempSegment segment_;
    MacAddress own = macOf(kOwnMac);
};

inline std::uint32_t transmitsDone()
{
    int key = intLock();
    std::uint32_t n = etherStats.ie_transmit_done;
    intUnlock(key);
    return n;
}

// Until the controller has reported n transmits in all, so that the sender
// that waits for its transmit has gone on.
inline void awaitTransmits(std::uint32_t n)
{
    EXPECT_TRUE(waitOnHostFor([n] { return transmitsDone() >= n; })) << "transmits: " << transmitsDone();
    taskDelay(0);
}

} // namespace netware_test
