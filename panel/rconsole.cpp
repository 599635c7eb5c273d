#include "panel/rconsole.h"

#include <cerrno>
#include <cstdio>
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

void RemoteConsoleServer()
{
    std::string reason;
    int sock = sockDatagram(kRconsolePort, &reason);
    if (sock < 0) {
        std::printf("TLCDrconsole: Cannot bind port to socket !! errno=%d\n", errno);
        std::printf("TLCDrconsole: UDP port %d on %s: %s\n", kRconsolePort + netPortOffset(),
                    netListenAddress().c_str(), reason.c_str());
        return;
    }
    std::printf("TLCDrconsole: Started !!\n");
    std::fflush(stdout);
    RconsoleLast last;
    unsigned char request[kRconsoleRequestMax];
    while (!rconsoleExitFlag) {
        DatagramPeer peer;
        int n = sockRecvFrom(sock, request, sizeof request, &peer, -1);
        if (n < 0)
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
    sockClose(sock);
    std::printf("TLCDrconsole: Terminated !!\n");
    std::fflush(stdout);
}

int TLCDStartRemoteConsole()
{
    rconsoleExitFlag = 0;
    return taskSpawn("q415rcon", 90, 0, 20480, RemoteConsoleServer) ? 0 : -1;
}

void EndRemoteConsole()
{
    rconsoleExitFlag = 1;
}
