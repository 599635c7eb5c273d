/*
 * Keeps the board's network hooks as function pointers that start on do-nothing functions, so code
 * that calls through a hook needs no null test, and the two frame tests answer 0 until a protocol
 * stack sets its own. sysStubsReset puts the same defaults back.
 */
#include "board/sysStubs.h"

#include "platform/sim.h"

namespace {

constexpr std::uint32_t kLanControl = 0xb4000104;

void transmitDummy(unsigned char*, int) {}
void lapnetIntrDummy(int, unsigned char*, int) {}
void ipxnetIntrDummy(int, unsigned char*, int) {}
int is_appletalkDummy(unsigned char*) { return 0; }
int is_netwareDummy(unsigned char*) { return 0; }

} // namespace

TransmitHook appleTransmitPtr = transmitDummy;
TransmitHook ipxTransmitPtr = transmitDummy;
TransmitHook tcpipTransmitPtr = transmitDummy;
ReceiveHook lapnetIntrPtr = lapnetIntrDummy;
ReceiveHook ipxnetIntrPtr = ipxnetIntrDummy;
FrameTest is_appletalkPtr = is_appletalkDummy;
FrameTest is_netwarePtr = is_netwareDummy;

void sysStubsReset()
{
    appleTransmitPtr = ipxTransmitPtr = tcpipTransmitPtr = transmitDummy;
    lapnetIntrPtr = lapnetIntrDummy;
    ipxnetIntrPtr = ipxnetIntrDummy;
    is_appletalkPtr = is_appletalkDummy;
    is_netwarePtr = is_netwareDummy;
}

void write_lan_reg(std::uint32_t value)
{
    // The mask keeps the write to one byte: 0x180 goes out as 0x80.
    sim::regWrite(kLanControl, value & 0xff);
}

void ether_int_handler_dummy()
{
    write_lan_reg(0x80);
}
