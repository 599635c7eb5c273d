#include "panel/rconsole.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "panel/tlcd.h"
#include "platform/kernel.h"
#include "platform/sockets.h"

int rconsoleExitFlag = 0;

namespace {

constexpr std::uint32_t kScreenRequest = 1;
constexpr std::uint32_t kKeyEvent = 2;

std::uint32_t word(const unsigned char* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void putWord(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

RconsoleRequest rconsoleDecode(const unsigned char* data, int length, RconsoleLast& last)
{
    RconsoleRequest r;
    if (length >= 8 && data) {
        last.valid = true;
        last.command = word(data);
        last.tag = word(data + 4);
    } else if (!last.valid) {
        return r;
    }
    r.tag = last.tag;
    if (last.command == kScreenRequest) {
        r.action = RconsoleAction::Screen;
    } else if (last.command == kKeyEvent) {
        if (length < 12 || !data) {
            r.action = RconsoleAction::KeyTooSmall;
        } else {
            r.action = RconsoleAction::Key;
            r.key = static_cast<std::int32_t>(word(data + 8));
        }
    }
    // Other commands, 0x9999 among them, are ignored.
    return r;
}

void rconsoleScreenReply(std::uint32_t tag, unsigned char out[kRconsoleReplySize])
{
    const std::uint32_t words[] = {
        kScreenRequest,
        tag,
        LEDstatus,
        static_cast<std::uint32_t>(LCDdispctlstatus),
        static_cast<std::uint32_t>(LCDcurDDaddr),
        static_cast<std::uint32_t>(LCDcurCGaddr),
        static_cast<std::uint32_t>(LCDdispmode),
        static_cast<std::uint32_t>(LCDwindowpos),
        static_cast<std::uint32_t>(_waitmode),
        static_cast<std::uint32_t>(curxx),
        static_cast<std::uint32_t>(curyy),
        static_cast<std::uint32_t>(WriteWindowX),
        static_cast<std::uint32_t>(WriteWindowWidth),
    };
    int offset = 0;
    for (std::uint32_t w : words) {
        putWord(out + offset, w);
        offset += 4;
    }
    for (int i = 0; i < 128; ++i)
        out[offset + i] = LCDcurDDRAM[i];
}

namespace {

// The running server: its socket, and the semaphore it gives once it has
// closed the socket (the port is free again).
std::mutex serverMutex;
int serverSock = -1;
SemId serverEnded = 0;

// The most ticks EndRemoteConsole waits for the server to let the port go.
constexpr int kEndWait = 5 * kTicksPerSecond;

// Binds the port and makes the caller the running server: its socket, or
// -1 (reported) when a server runs or the port is taken.
int claimPort()
{
    std::lock_guard<std::mutex> lk(serverMutex);
    if (serverSock >= 0) {
        std::printf("TLCDrconsole: Already started !!\n");
        std::fflush(stdout);
        return -1;
    }
    std::string reason;
    int sock = sockDatagram(kRconsolePort, &reason);
    if (sock < 0) {
        std::printf("TLCDrconsole: Cannot bind port to socket !! errno=%d\n", errno);
        std::printf("TLCDrconsole: UDP port %d on %s: %s\n", kRconsolePort + netPortOffset(),
                    netListenAddress().c_str(), reason.c_str());
        std::fflush(stdout);
        return -1;
    }
    SemId ended = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!ended || ended == ERROR) {
        sockClose(sock);
        return -1;
    }
    serverSock = sock;
    serverEnded = ended;
    rconsoleExitFlag = 0;
    return sock;
}

bool ending()
{
    std::lock_guard<std::mutex> lk(serverMutex);
    return rconsoleExitFlag != 0;
}

// Answers requests until EndRemoteConsole, then lets the port go.
void serve(int sock)
{
    std::printf("TLCDrconsole: Started !!\n");
    std::fflush(stdout);
    RconsoleLast last;
    unsigned char request[kRconsoleRequestMax];
    while (!ending()) {
        DatagramPeer peer;
        int n = sockRecvFrom(sock, request, sizeof request, &peer, -1);
        // The end wakes the wait: nothing read then is a request.
        if (n < 0 || ending())
            continue;
        RconsoleRequest r = rconsoleDecode(request, n, last);
        switch (r.action) {
        case RconsoleAction::Screen: {
            unsigned char reply[kRconsoleReplySize];
            rconsoleScreenReply(r.tag, reply);
            if (sockSendTo(sock, reply, sizeof reply, peer) < 0)
                std::printf("TLCDrconsole: Cannot sendto() !! errno=%d\n", errno);
            break;
        }
        case RconsoleAction::KeyTooSmall:
            std::printf("TLCDrconsole: Key event packet too small !!\n");
            std::fflush(stdout);
            break;
        case RconsoleAction::Key:
            TLCDIssueKeyEvent(r.key);
            break;
        case RconsoleAction::Ignore:
            break;
        }
    }
    SemId ended;
    {
        std::lock_guard<std::mutex> lk(serverMutex);
        sockClose(sock);
        serverSock = -1;
        ended = serverEnded;
        serverEnded = 0;
    }
    std::printf("TLCDrconsole: Terminated !!\n");
    std::fflush(stdout);
    semGive(ended);
}

} // namespace

void RemoteConsoleServer()
{
    int sock = claimPort();
    if (sock >= 0)
        serve(sock);
}

int TLCDStartRemoteConsole()
{
    // The port is bound here, so that a start that cannot have it fails.
    int sock = claimPort();
    if (sock < 0)
        return -1;
    TaskId server = taskSpawn("q415rcon", 90, 0, 20480, [sock] { serve(sock); });
    if (server && server != ERROR)
        return 0;
    {
        std::lock_guard<std::mutex> lk(serverMutex);
        sockClose(sock);
        serverSock = -1;
        semDelete(serverEnded);
        serverEnded = 0;
    }
    return -1;
}

void EndRemoteConsole()
{
    SemId ended = 0;
    {
        std::lock_guard<std::mutex> lk(serverMutex);
        rconsoleExitFlag = 1;
        if (serverSock >= 0) {
            // Wakes the server's wait for a request (a datagram socket is
            // not connected: the call says so, and wakes it all the same).
            sockShutdown(serverSock);
            ended = serverEnded;
        }
    }
    if (!ended)
        return;
    if (semTake(ended, kEndWait) == OK)
        semDelete(ended);
    else
        std::printf("TLCDrconsole: the server does not end\n");
}
