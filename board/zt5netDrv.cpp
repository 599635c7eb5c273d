/*
 * Carries received Ethernet frames from interrupt level to a task of their own. zt5netIntr packs a
 * frame's length, status and pool index into a message on zt5netQ; zt5netMain takes it off, checks
 * and counts it, and hands the frame to zt5netRecv. A successful send passes the buffer to the
 * task, which returns it to the pool. zt5netAttach has to come first, because it makes the
 * interface record, the queue and the task; zt5netInit then loads the addresses from the boot
 * parameters and raises the flags.
 */
#include "board/zt5netDrv.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "board/bootParams.h"
#include "board/bufferLib.h"
#include "board/ether.h"
#include "board/sysLib.h"
#include "platform/kernel.h"

Zt5netSoftc* zt5net_softc[1] = {};
std::int32_t zt5netQ = 0;
int zt5netPriority = 5;
int zt5netOptions = 0x11;
int zt5netStackSize = 20480;
int zt5netDebug = 0;
std::uint32_t zt5netPacketCount = 0;
std::uint32_t zt5netByteCount = 0;
EtherHookRtn etherInputHookRtn = nullptr;
EtherHookRtn etherOutputHookRtn = nullptr;

namespace {

constexpr int kHeaderBytes = 14;

// A dotted internet address, as the boot parameters hold it (anything from
// a ':' on is the mask); 0xffffffff when it does not read.
std::uint32_t inetAddr(const char* text)
{
    unsigned v[4];
    char tail;
    int n = std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail);
    if ((n != 4 && !(n == 5 && tail == ':')) || v[0] > 255 || v[1] > 255 || v[2] > 255 || v[3] > 255)
        return 0xffffffffu;
    return (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
}

// Null for a unit other than 0 and before zt5netAttach, so callers test the result.
Zt5netSoftc* softc(int unit) { return unit == 0 ? zt5net_softc[0] : nullptr; }

} // namespace

int zt5netAttach(int unit)
{
    if (unit != 0)
        return -1;
    if (!zt5net_softc[0]) {
        zt5net_softc[0] = new (std::nothrow) Zt5netSoftc;
        if (!zt5net_softc[0]) {
            std::printf("zt5net%d: ERROR - calloc failed.\n", unit);
            return -1;
        }
    }
    zt5net_softc[0]->unit = unit;
    if (bufferInit() != 0) {
        std::printf("bufferInit() failed\n");
        return -1;
    }
    // The queue doubles as the mark of a finished attach: a repeated call finds it and spawns no
    // second task. It must exist before the spawn, since zt5netMain receives on it at once.
    if (!zt5netQ) {
        zt5netQ = msgQCreate(kZt5netQueueDepth, kZt5netMsgBytes, MSG_Q_FIFO);
        if (!zt5netQ) {
            std::printf("zt5netAttach: MSGQCREATE FAILED\n");
            return -1;
        }
        zt5netReset(unit);
        taskSpawn("zt5netTask", zt5netPriority, zt5netOptions, zt5netStackSize, zt5netMain);
    }
    return 0;
}

int zt5netInit(int unit)
{
    Zt5netSoftc* sc = softc(unit);
    if (!sc)
        return -1;
    sc->flags &= ~(kZt5netFlagUp | kZt5netFlagRunning);
    zt5netChipReset();
    sc->inetAddr = inetAddr(sysBootParams.ead);
    const char* hex = sysBootParams.other;
    std::memset(sc->enaddr, 0, sizeof sc->enaddr);
    // A byte is read only when both its digits are present, so six characters fill enaddr[0] to
    // enaddr[2] and the rest stay zero from the memset.
    for (int i = 0; i < 6 && std::strlen(hex) >= std::size_t(2 * i + 2); ++i)
        sc->enaddr[i] = static_cast<unsigned char>((usrChar2Hex(hex[2 * i]) << 4) | usrChar2Hex(hex[2 * i + 1]));
    char address[32];
    std::snprintf(address, sizeof address, "%.*s", int(std::strcspn(sysBootParams.ead, ":")), sysBootParams.ead);
    std::printf("zt5netInit w/ inet addr: %s (0x%08x)  hw addr: 0x%04x%08x\n", address, unsigned(sc->inetAddr),
                unsigned((sc->enaddr[0] << 8) | sc->enaddr[1]),
                unsigned((unsigned(sc->enaddr[2]) << 24) | (sc->enaddr[3] << 16) | (sc->enaddr[4] << 8) | sc->enaddr[5]));
    sc->flags |= kZt5netFlagUp | kZt5netFlagRunning;
    start_net();
    return 0;
}

int zt5netIoctl(Zt5netSoftc* sc, unsigned command, std::intptr_t data)
{
    if (!sc)
        return 22;
    int key = intLock(); // the network's priority
    int result = 0;
    switch (command) {
    case kZt5netSetAddr: sc->inetAddr = std::uint32_t(data); break;
    case kZt5netSetFlags:
        if (data & kZt5netFlagUp) {
            sc->flags |= kZt5netFlagUp | kZt5netFlagRunning;
            // This path returns early and must release the lock itself; zt5netInit then prints and
            // starts the network with the lock already given back.
            intUnlock(key);
            return zt5netInit(sc->unit);
        }
        sc->flags &= ~(kZt5netFlagUp | kZt5netFlagRunning);
        zt5netChipReset();
        break;
    default: result = 22; break; // EINVAL
    }
    intUnlock(key);
    return result;
}

int zt5netReset(int unit)
{
    // Clears the running flag but leaves the up flag as it was. The chip is reset even without a
    // record.
    if (Zt5netSoftc* sc = softc(unit))
        sc->flags &= ~kZt5netFlagRunning;
    zt5netChipReset();
    return 0;
}

void zt5netChipReset() { reset_lan(); }

void zt5netLoanFree(unsigned char* buffer) { bufferReturn(buffer); }

void zt5netIntr(int status, unsigned char* buffer, int length)
{
    Zt5netMsg msg{length, status, bufferIndex(buffer)};
    unsigned char bytes[kZt5netMsgBytes];
    std::memcpy(bytes, &msg, kZt5netMsgBytes);
    // NO_WAIT because interrupt level cannot block: when the queue is full the frame is dropped
    // and its buffer goes back to the pool below.
    if (zt5netQ && msg.buffer >= 0 && msgQSend(zt5netQ, bytes, kZt5netMsgBytes, NO_WAIT, MSG_PRI_NORMAL) == OK)
        return;
    if (zt5netQ)
        std::printf("zt5netIntr: MSGQSEND FAILED\n");
    bufferReturn(buffer);
}

void zt5netMain()
{
    for (;;) {
        unsigned char bytes[kZt5netMsgBytes];
        // A failed receive ends the task, whereas a bad message is only skipped.
        if (msgQReceive(zt5netQ, bytes, kZt5netMsgBytes, WAIT_FOREVER) == ERROR) {
            std::printf("zt5netMain; MSGQRECEIVE FAILED\n");
            return;
        }
        Zt5netMsg msg;
        std::memcpy(&msg, bytes, kZt5netMsgBytes);
        unsigned char* buffer = bufferAt(msg.buffer);
        if (msg.length < kHeaderBytes || msg.length > kEtherMaxFrame || !buffer) {
            std::printf("zt5netMain: MSG NOT VALID\n");
            if (buffer)
                bufferReturn(buffer);
            continue;
        }
        // Counted before the input hook runs, so frames the hook consumes are included.
        ++zt5netPacketCount;
        zt5netByteCount += std::uint32_t(msg.length);
        if (zt5netDebug & 1) {
            std::printf("PACKET CONTENTS: ");
            for (int i = 0; i < msg.length; ++i)
                std::printf("%c", buffer[i]);
            std::printf("\n");
        }
        if (zt5netDebug & 2)
            std::printf("%d %x ", msg.length, unsigned(msg.status));
        zt5netRecv(zt5net_softc[0], buffer, msg.length);
        // Runs whether or not the hook consumed the frame, so a hook must neither keep the pointer
        // nor return the buffer itself.
        bufferReturn(buffer);
    }
}

void zt5netRecv(Zt5netSoftc* sc, unsigned char* frame, int length)
{
    if (etherInputHookRtn && etherInputHookRtn(sc, frame, length))
        return;
    int data = length > kHeaderBytes ? length - kHeaderBytes : 0;
    if (data == 0)
        return;
    // The board's own TCP/IP stack would take the packet here; the
    // controller's TCP/IP services use the host's sockets instead.
}

void zt5netStat()
{
    bufferStat();
    // Whole seconds only: 150 ticks at 60 a second give 2, and 7 packets then show as 3 per
    // second. Under one second the rate prints as 0, which avoids a division by zero.
    std::uint32_t seconds = (tickGet() - zt5netStartTick) / std::uint32_t(sysClkRateGet());
    std::printf("Total number of packets received: %d  (%d per second)\n", int(zt5netPacketCount),
                seconds ? int(zt5netPacketCount / seconds) : 0);
    std::printf("Total bytes received: %d\n", int(zt5netByteCount));
    std::printf("Current number of packets in zt5net message queue: %d\n", zt5netQ ? msgQNumMsgs(zt5netQ) : 0);
}

void zt5netDrvReset()
{
    delete zt5net_softc[0];
    zt5net_softc[0] = nullptr;
    // A zero here makes the next zt5netAttach create the queue and task again.
    zt5netQ = 0;
    zt5netPriority = 5;
    zt5netOptions = 0x11;
    zt5netStackSize = 20480;
    zt5netDebug = 0;
    zt5netPacketCount = zt5netByteCount = 0;
    etherInputHookRtn = etherOutputHookRtn = nullptr;
}
