// Paced reads and sends: a client keeps the pace rule while the server
// waits on it, or loses its connection.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/sockets.h"
#include "server/lpd.h"
#include "server/lpdState.h"

namespace lpd {

namespace {

// One wait on a client, at most until the end of its pace window or until
// it has been silent for kLpdIdleTicks (io is given the ticks left, at most
// `most`, and waits at most so): the count, 0 when the client finished, -1
// when the wait failed or the client keeps no pace (it moved less than
// kLpdPaceBytes in the window's kLpdIdleTicks of waiting, or nothing for
// kLpdIdleTicks of waiting: silent or trickling), kSockTimedOut when the
// wait ended without bytes (the caller waits again).  Only the time the
// server waits on the client counts.
template <class Io>
int pacedWait(LpdPace& pace, Io io, int most = kLpdIdleTicks)
{
    const std::uint32_t start = tickGet();
    int n = io(int(std::min(lpdPaceLeft(pace), std::uint32_t(most))));
    const std::uint32_t waited = tickGet() - start;
    if (n == 0)
        return 0;
    if (n < 0 && n != kSockTimedOut) {
        pace.end = LpdPace::kLost;
        return -1;
    }
    return lpdPaceCounts(pace, waited, n) ? n : -1;
}

} // namespace

std::uint32_t lpdPaceLeft(const LpdPace& pace)
{
    const std::uint32_t idle = kLpdIdleTicks;
    return std::min(idle - std::min(pace.waited, idle), idle - std::min(pace.quiet, idle));
}

bool lpdPaceCounts(LpdPace& pace, std::uint32_t waited, int n)
{
    const std::uint32_t idle = kLpdIdleTicks;
    pace.waited += waited;
    pace.quiet = n > 0 ? 0 : pace.quiet + waited;
    if (n > 0)
        pace.bytes += n;
    if (pace.quiet >= idle) {
        pace.end = LpdPace::kSilent;
        return false;
    }
    if (pace.waited < idle)
        return true;
    const bool kept = pace.bytes >= kLpdPaceBytes;
    pace.lastWindow = pace.bytes;
    pace.waited = 0;
    pace.bytes = 0;
    if (!kept)
        pace.end = LpdPace::kSlow;
    return kept;
}

// pacedWait for what a client sends.
int pacedRecv(int sock, void* buffer, int length, LpdPace& pace, int most)
{
    return pacedWait(
        pace, [&](int ticks) { return sockRecvTicks(sock, buffer, length, ticks); }, most);
}

// pacedRecv until the client sends, finishes or loses its connection.
int recvPaced(int sock, void* buffer, int length, LpdPace& pace)
{
    int n;
    while ((n = pacedRecv(sock, buffer, length, pace)) == kSockTimedOut) {
    }
    return n;
}

} // namespace lpd

using namespace lpd;

std::string lpdPaceEnd(const LpdPace& pace, bool sending)
{
    const std::string window = std::to_string(kLpdIdleTicks / kTicksPerSecond) + " s";
    const char* verb = sending ? "took" : "sent";
    switch (pace.end) {
    case LpdPace::kKept:
        break;
    case LpdPace::kSilent:
        return std::string("its client ") + verb + " nothing for " + window;
    case LpdPace::kSlow:
        return std::string("its client ") + verb + " " + std::to_string(pace.lastWindow) + " bytes in " + window +
               " of waiting";
    case LpdPace::kLost:
        return "the connection was lost";
    }
    return "";
}

int lpdSend(int sock, const void* buffer, int length, LpdPace& pace)
{
    if (length < 0 || (length > 0 && !buffer))
        return -1;
    if (pace.end != LpdPace::kKept)
        return -1; // given up already
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        int n = pacedWait(pace, [&](int ticks) { return sockSendTicks(sock, p + sent, length - sent, ticks); });
        if (n == kSockTimedOut)
            continue;
        if (n <= 0) {
            // The connection is lost: its reader, if any, sees its end too,
            // and the client is reset at the close.
            if (pace.end == LpdPace::kKept)
                pace.end = LpdPace::kLost;
            std::printf("tcpserver: a connection is given up while sending to it: %s\n", lpdPaceEnd(pace, true).c_str());
            sockAbort(sock);
            return -1;
        }
        sent += n;
    }
    return sent;
}

int TCPWrite(int socket, const void* data, int length, int flags, LpdPace& pace)
{
    if (length < 0 || (length > 0 && !data))
        return -1;
    unsigned char h[kSegmentHeaderSize];
    std::uint32_t l = std::uint32_t(length), f = std::uint32_t(flags);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<unsigned char>(l >> (24 - 8 * i));
        h[4 + i] = static_cast<unsigned char>(f >> (24 - 8 * i));
    }
    if (lpdSend(socket, h, kSegmentHeaderSize, pace) != kSegmentHeaderSize)
        return -1;
    if (length > 0 && lpdSend(socket, data, length, pace) != length)
        return -1;
    return length;
}
