#include "platform/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/kernel.h"

namespace {

std::mutex gConfigMutex;
std::string gListenAddress = "127.0.0.1";
std::atomic<int> gPortOffset{0};

bool fillAddress(int port, sockaddr_in* sa)
{
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    long p = long(port) + gPortOffset.load();
    if (p < 0 || p > 65535)
        return false;
    sa->sin_port = htons(static_cast<std::uint16_t>(p));
    std::lock_guard<std::mutex> lk(gConfigMutex);
    return ::inet_pton(AF_INET, gListenAddress.c_str(), &sa->sin_addr) == 1;
}

} // namespace

void netSetListenAddress(const std::string& address)
{
    std::lock_guard<std::mutex> lk(gConfigMutex);
    gListenAddress = address;
}

std::string netListenAddress()
{
    std::lock_guard<std::mutex> lk(gConfigMutex);
    return gListenAddress;
}

void netSetPortOffset(int offset) { gPortOffset = offset; }
int netPortOffset() { return gPortOffset; }

int sockListen(int port, int backlog, std::string* reason)
{
    sockaddr_in sa;
    if (!fillAddress(port, &sa)) {
        if (reason)
            *reason = "bad address or port";
        return -1;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (reason)
            *reason = std::strerror(errno);
        return -1;
    }
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(s, backlog) < 0) {
        if (reason)
            *reason = std::strerror(errno);
        ::close(s);
        return -1;
    }
    return s;
}

int sockAccept(int listener, bool* peerIsLocal)
{
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int s;
    {
        HostWait wait;
        do
            s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        while (s < 0 && errno == EINTR);
    }
    if (s >= 0 && peerIsLocal) {
        sockaddr_in own;
        socklen_t ownLen = sizeof own;
        bool local = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
        if (!local && ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &ownLen) == 0)
            local = own.sin_addr.s_addr == peer.sin_addr.s_addr;
        *peerIsLocal = local;
    }
    return s;
}

namespace {

// Waits until the socket has something to read: 1, kSockTimedOut once
// timeoutMs passed (never when negative), or -1.
int awaitReadable(int sock, int timeoutMs)
{
    pollfd p{sock, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return kSockTimedOut;
    return r < 0 ? -1 : 1;
}

} // namespace

int sockRecv(int sock, void* buffer, int length, int timeoutMs)
{
    if (sock < 0 || length < 0)
        return -1;
    if (length == 0)
        return 0;
    HostWait wait;
    if (int r = awaitReadable(sock, timeoutMs); r <= 0)
        return r;
    ssize_t n;
    do
        n = ::recv(sock, buffer, static_cast<std::size_t>(length), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int sockSend(int sock, const void* buffer, int length)
{
    if (sock < 0 || length < 0)
        return -1;
    HostWait wait;
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        ssize_t n = ::send(sock, p + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return sent > 0 ? sent : -1;
        sent += static_cast<int>(n);
    }
    return sent;
}

int sockClose(int sock)
{
    if (sock < 0)
        return -1;
    return ::close(sock) == 0 ? 0 : -1;
}

int sockConnect(int port)
{
    sockaddr_in sa;
    if (!fillAddress(port, &sa))
        return -1;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int r;
    {
        HostWait wait;
        r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (r < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int sockShutdown(int sock)
{
    return sock >= 0 && ::shutdown(sock, SHUT_RDWR) == 0 ? 0 : -1;
}

// ---- Datagrams --------------------------------------------------------------

int sockDatagram(int port, std::string* reason)
{
    sockaddr_in sa;
    if (!fillAddress(port, &sa)) {
        if (reason)
            *reason = "bad address or port";
        return -1;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        if (reason)
            *reason = std::strerror(errno);
        if (s >= 0)
            ::close(s);
        return -1;
    }
    return s;
}

int sockRecvFrom(int sock, void* buffer, int length, DatagramPeer* from, int timeoutMs)
{
    if (sock < 0 || length < 0)
        return -1;
    HostWait wait;
    if (int r = awaitReadable(sock, timeoutMs); r <= 0)
        return r;
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    ssize_t n;
    do
        n = ::recvfrom(sock, buffer, static_cast<std::size_t>(length), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (from) {
        from->address = ntohl(peer.sin_addr.s_addr);
        from->port = ntohs(peer.sin_port);
    }
    return static_cast<int>(n);
}

int sockSendTo(int sock, const void* buffer, int length, const DatagramPeer& to)
{
    if (sock < 0 || length < 0)
        return -1;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(to.address);
    sa.sin_port = htons(to.port);
    HostWait wait;
    ssize_t n;
    do
        n = ::sendto(sock, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int sockDatagramClient()
{
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        ::close(s);
        return -1;
    }
    return s;
}

int sockSendToListener(int sock, const void* buffer, int length, int port)
{
    sockaddr_in sa;
    if (sock < 0 || length < 0 || !fillAddress(port, &sa))
        return -1;
    HostWait wait;
    ssize_t n = ::sendto(sock, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<int>(n);
}
