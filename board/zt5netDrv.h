// The TCP/IP network interface "ztnet": moves TCP/IP frames from the
// Ethernet interrupt to its own task "zt5netTask".
//
// The controller's TCP/IP services run on the host's sockets, not on a
// stack of the board's own: a frame that reaches zt5netRecv is checked and
// counted, then dropped where a board stack would take it, and the
// interface has no output of its own to send.
#pragma once

#include <cstdint>

constexpr int kZt5netFlagUp = 0x01;
constexpr int kZt5netFlagRunning = 0x40;
// The interface requests of zt5netIoctl.
constexpr unsigned kZt5netSetAddr = 0x8020690c;  // the internet address
constexpr unsigned kZt5netSetFlags = 0x80206910; // data: the interface's new flags

// The interface record.
struct Zt5netSoftc {
    int unit = 0;
    int flags = 0;
    std::uint32_t inetAddr = 0;  // from the boot parameters' local address
    unsigned char enaddr[6] = {}; // from their Ethernet address
};
extern Zt5netSoftc* zt5net_softc[1];

// The receive message on zt5netQ: 12 bytes, the buffer named by its place
// in the driver pool.
struct Zt5netMsg {
    std::int32_t length;
    std::int32_t status;
    std::int32_t buffer;
};
constexpr int kZt5netMsgBytes = 12;
constexpr int kZt5netQueueDepth = 1000;
extern std::int32_t zt5netQ;

extern int zt5netPriority;
extern int zt5netOptions;
extern int zt5netStackSize;
// The driver's debug switch (console): bit 1 prints each frame's bytes, bit 2
// its length and status; non-zero also tells the frames the AppleTalk link
// drops for their own faults.  0 at start.
extern int zt5netDebug;
extern std::uint32_t zt5netPacketCount;
extern std::uint32_t zt5netByteCount;

// The platform's frame hooks: a non-zero answer consumes the frame.
using EtherHookRtn = int (*)(Zt5netSoftc* interface, unsigned char* frame, int length);
extern EtherHookRtn etherInputHookRtn;
extern EtherHookRtn etherOutputHookRtn;

int zt5netAttach(int unit);
int zt5netInit(int unit);
int zt5netIoctl(Zt5netSoftc* interface, unsigned command, std::intptr_t data);
int zt5netReset(int unit);
// The receive entry for TCP/IP frames, at interrupt level.
void zt5netIntr(int status, unsigned char* buffer, int length);
void zt5netMain();
void zt5netRecv(Zt5netSoftc* interface, unsigned char* frame, int length);
void zt5netStat();
void zt5netChipReset();
void zt5netLoanFree(unsigned char* buffer);

void zt5netDrvReset(); // back to load time (tests, the board's reset)
