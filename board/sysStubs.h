// The board's global hooks with their do-nothing defaults: whoever starts
// (the Ethernet driver, the AppleTalk stack, the IPX engine) points them at
// its own routines.  The clock hook tessanClockPtr is the system clock's
// (board/sysClk.h).
#pragma once

#include <cstdint>

using TransmitHook = void (*)(unsigned char* frame, int length);
using ReceiveHook = void (*)(int unit, unsigned char* buffer, int length); // at interrupt level
using FrameTest = int (*)(unsigned char* frame);                            // 0 or 1

extern TransmitHook appleTransmitPtr;
extern TransmitHook ipxTransmitPtr;
extern TransmitHook tcpipTransmitPtr;
extern ReceiveHook lapnetIntrPtr;
extern ReceiveHook ipxnetIntrPtr;
extern FrameTest is_appletalkPtr;
extern FrameTest is_netwarePtr;

void sysStubsReset(); // every hook back to its default (tests, reboot)

// The LAN control byte (the value's low 8 bits).
void write_lan_reg(std::uint32_t value);
// The Ethernet interrupt's placeholder until the driver connects its own:
// acknowledges the controller through the LAN control byte.
void ether_int_handler_dummy();
