/*
 * Carries stream and datagram traffic over host IPv4 sockets, with two ways of waiting. sockRecv,
 * sockRecvFrom, accept, connect and plain sends hold a HostWait around the host call that may
 * block; the tick-counted calls sleep on a kernel semaphore instead, given on behalf of one
 * background thread that polls the sockets being waited on. sockRecv and sockSend first try
 * without waiting, and enter the HostWait only when that was not enough. The listen address and
 * port offset are shared settings read each time an address is built, so a change leaves sockets
 * already open as they are.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace {

// Guards gListenAddress only; the port offset is atomic and is read without it.
std::mutex gConfigMutex;
std::string gListenAddress = "127.0.0.1";
std::atomic<int> gPortOffset{0};

// False when the shifted port leaves 0 to 65535 or the address is not dotted IPv4. With an offset
// of 10000, port 9100 becomes 19100, while 60000 becomes 70000 and is refused before the narrowing
// to 16 bits could wrap it.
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
    // Bind and listen share one failure path. The reason is taken from errno before the close,
    // which could overwrite it.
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
        // The scope ends the host wait as soon as accept returns, so the address checks below run
        // outside it.
        HostWait wait;
        do
            s = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        while (s < 0 && errno == EINTR);
    }
    if (s >= 0 && peerIsLocal) {
        sockaddr_in own;
        socklen_t ownLen = sizeof own;
        bool local = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
        // The accepted socket's own address is the one the peer reached, even when the listener is
        // bound to all addresses. A host connecting to itself by its outside address shows the
        // same address at both ends. If the lookup fails the peer counts as not local.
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
    // A result of 1 also covers a hang-up or socket error, which poll reports unasked; the receive
    // that follows then tells which it was.
    if (r == 0)
        return kSockTimedOut;
    return r < 0 ? -1 : 1;
}

// Has the same value as kSockTimedOut, so callers must compare against it before passing a result
// on, or "nothing yet" would read as a timeout.
constexpr int kNothingThere = -2;

// Takes what the socket holds now without waiting: the bytes taken, 0 at its
// end, -1 on an error, or kNothingThere.
int recvWhatIsThere(int sock, void* buffer, int length)
{
    ssize_t n;
    do
        n = ::recv(sock, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return static_cast<int>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingThere : -1;
}

} // namespace

int sockRecv(int sock, void* buffer, int length, int timeoutMs)
{
    if (sock < 0 || length < 0)
        return -1;
    // Returns before touching the socket, so 0 here does not mean that the peer closed.
    if (length == 0)
        return 0;
    // What is there already is taken without leaving the processor.
    if (int r = recvWhatIsThere(sock, buffer, length); r != kNothingThere)
        return r;
    // Held to the end of the function, because the receive after the poll can itself block if
    // another reader took the bytes first.
    HostWait wait;
    if (int r = awaitReadable(sock, timeoutMs); r <= 0)
        return r;
    ssize_t n;
    do
        n = ::recv(sock, buffer, static_cast<std::size_t>(length), 0);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// Wakes the tasks that wait in sockAwait or sockSendTicks, as the network
// chip's interrupt would: a host thread watches the sockets they wait on
// and gives a waiter's semaphore once one of its sockets can be read (or
// written, for a send).  A watch is ended once it has fired, or by its
// waiter.
class ReadWatcher {
public:
    static ReadWatcher& get()
    {
        // Never deleted, because the detached thread goes on using the members until the process
        // ends.
        static ReadWatcher* watcher = new ReadWatcher; // lives as long as the program
        return *watcher;
    }
    // Copies the descriptors, so the caller's array need not outlive the call. The watch is in the
    // list before the poke, so the turn that the poke starts will see it.
    int add(const int* socks, int count, short events, SemId sem)
    {
        std::lock_guard<std::mutex> lk(m_);
        int id = ++next_;
        watches_.push_back({id, std::vector<int>(socks, socks + count), events, sem});
        poke();
        return id;
    }
    // The watcher then looks at its sockets afresh: while it waits on a
    // socket, closing it elsewhere does not end the connection.
    void remove(int id)
    {
        std::lock_guard<std::mutex> lk(m_);
        // A watch that has fired is already gone from the list, and then there is nothing for the
        // thread to look at afresh.
        if (std::erase_if(watches_, [&](const Watch& w) { return w.id == id; }))
            poke();
    }

private:
    struct Watch {
        int id;
        std::vector<int> socks;
        short events;
        SemId sem;
    };
    ReadWatcher()
    {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_[0] = wake_[1] = -1;
        std::thread([this] { run(); }).detach();
    }
    // The pipe does not block, so a full one drops the byte. That loses nothing: the bytes still
    // in it already make the next poll return.
    void poke() { (void)!::write(wake_[1], "w", 1); }
    void run()
    {
        for (;;) {
            // Entry 0 is the wake pipe, so the socket at fds[i] belongs to the watch owner[i - 1].
            // Owners are kept by id, since the list can change while poll runs without the lock.
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            std::vector<int> owner;
            {
                std::lock_guard<std::mutex> lk(m_);
                for (const Watch& w : watches_)
                    for (int s : w.socks) {
                        fds.push_back({s, w.events, 0});
                        owner.push_back(w.id);
                    }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            char drain[64];
            // Emptied before the next turn copies the list: a watch added earlier is in that copy,
            // and one added later leaves a fresh byte that ends the next poll.
            if (fds[0].revents)
                while (::read(wake_[0], drain, sizeof drain) > 0) {
                }
            std::vector<SemId> fired;
            {
                std::lock_guard<std::mutex> lk(m_);
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!fds[i].revents)
                        continue;
                    // A watch with several ready sockets fires once. If watch 3 holds sockets 5
                    // and 7 and both are ready, the first erases it and the second finds no owner.
                    // A watch removed during the poll is skipped the same way.
                    auto w = std::find_if(watches_.begin(), watches_.end(),
                                          [&](const Watch& x) { return x.id == owner[i - 1]; });
                    if (w == watches_.end())
                        continue;
                    fired.push_back(w->sem);
                    watches_.erase(w);
                }
            }
            // Given after m_ is released, since a woken task goes straight to remove(), which
            // takes that lock.
            for (SemId sem : fired)
                intRun([sem] { semGive(sem); });
        }
    }

    std::mutex m_;
    std::vector<Watch> watches_;
    int next_ = 0;
    int wake_[2] = {-1, -1};
};

// The sockets that can be read (or written: events) now: their count, or -1.
int readyNow(const int* socks, int count, short events, bool* ready)
{
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back({socks[i], events, 0});
    int r;
    do
        r = ::poll(fds.data(), fds.size(), 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    // Any returned event counts, so a closed or failed socket is marked ready too and the caller
    // learns of it from its next call. A null ready ends the loop at once.
    for (int i = 0; ready && i < count; ++i)
        ready[i] = fds[std::size_t(i)].revents != 0;
    return r;
}

// sockAwait for the events (POLLIN or POLLOUT).
int awaitEvents(const int* socks, int count, short events, int ticks, bool* ready)
{
    if (!socks || count <= 0)
        return -1;
    // Each turn looks at the sockets first and sleeps only if none is ready. Waking proves nothing
    // by itself: the loop goes round and looks again, so the count and ready[] come from a fresh
    // poll.
    const std::uint32_t start = tickGet();
    for (;;) {
        if (int n = readyNow(socks, count, events, ready); n != 0)
            return n;
        int left = WAIT_FOREVER;
        if (ticks != WAIT_FOREVER) {
            // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to
            // 0x00000010 is 32 ticks, leaving 68 of 100. With ticks at 0 the sockets are looked at
            // once without sleeping.
            std::uint32_t passed = tickGet() - start;
            if (ticks <= 0 || passed >= std::uint32_t(ticks))
                return kSockTimedOut;
            left = ticks - int(passed);
        }
        SemId sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!sem)
            return -1;
        // Data that arrives between the look above and this call is not missed, because poll
        // reports a socket that is already readable.
        int watch = ReadWatcher::get().add(socks, count, events, sem);
        int r = semTake(sem, left);
        // Saved before the two clean-up calls, which could change it. The watch is removed ahead
        // of the semaphore's deletion, so the list never names a deleted one.
        int why = errnoGet();
        ReadWatcher::get().remove(watch);
        semDelete(sem);
        // A timeout is not returned here: the next turn looks at the sockets a last time, then
        // finds the ticks used up.
        if (r != OK && why != S_objLib_OBJ_TIMEOUT)
            return -1;
    }
}

} // namespace

int sockAwait(const int* socks, int count, int ticks, bool* ready)
{
    return awaitEvents(socks, count, POLLIN, ticks, ready);
}

int sockRecvTicks(int sock, void* buffer, int length, int ticks)
{
    if (sock < 0 || length < 0)
        return -1;
    if (length == 0)
        return 0;
    for (;;) {
        if (int r = sockAwait(&sock, 1, ticks, nullptr); r <= 0)
            return r;
        // Another reader may have emptied the socket since the wait ended; the loop then waits
        // again instead of reporting an end or an error.
        if (int r = recvWhatIsThere(sock, buffer, length); r != kNothingThere)
            return r;
    }
}

int sockPeek(int sock, void* buffer, int length)
{
    // A length of 0 is refused, as its result of 0 would look like a closed peer.
    if (sock < 0 || length <= 0)
        return -1;
    ssize_t n;
    do
        n = ::recv(sock, buffer, static_cast<std::size_t>(length), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? kSockTimedOut : -1;
    return static_cast<int>(n);
}

namespace {

// Sends on from `sent` until all is sent, or (flags holding MSG_DONTWAIT)
// the socket takes no more now; false when the send fails.
bool sendOn(int sock, const char* p, int length, int& sent, int flags)
{
    while (sent < length) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it the process would
        // get SIGPIPE.
        ssize_t n = ::send(sock, p + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL | flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        sent += static_cast<int>(n);
    }
    return true;
}

} // namespace

int sockSend(int sock, const void* buffer, int length)
{
    if (sock < 0 || length < 0)
        return -1;
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    // What the socket takes now goes without leaving the processor; the
    // task waits on the host only for room for the rest.
    bool ok = sendOn(sock, p, length, sent, MSG_DONTWAIT);
    // The second pass goes on from sent. Of 10000 bytes with 4000 taken at once, it blocks only
    // for the other 6000.
    if (ok && sent < length) {
        HostWait wait;
        ok = sendOn(sock, p, length, sent, 0);
    }
    // A failure after some bytes went out returns their count, so -1 means that none were sent.
    return ok || sent > 0 ? sent : -1;
}

int sockSendTicks(int sock, const void* buffer, int length, int ticks)
{
    if (sock < 0 || length <= 0 || !buffer)
        return -1;
    for (;;) {
        if (int r = awaitEvents(&sock, 1, POLLOUT, ticks, nullptr); r <= 0)
            return r;
        ssize_t n;
        do
            n = ::send(sock, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        // One successful send ends the call even when it took only part; sending the rest is up to
        // the caller.
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
    }
}

int sockAbort(int sock)
{
    if (sock < 0)
        return -1;
    // Lingering switched on with zero seconds makes the later close drop unsent data and reset the
    // connection. The descriptor stays open here, so sockClose is still needed.
    linger drop{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
    return ::shutdown(sock, SHUT_RDWR) == 0 ? 0 : -1;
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
    // Either failure lands here, so the close below depends on whether the socket was made.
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
    // An empty datagram gives 0, which unlike on a stream does not mean the end.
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
    // The port stays 0 from the clearing, which makes the host choose a free one at the bind.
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
    // Building the address as sockDatagram does makes both ends agree on address and offset.
    if (sock < 0 || length < 0 || !fillAddress(port, &sa))
        return -1;
    HostWait wait;
    ssize_t n = ::sendto(sock, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return n < 0 ? -1 : static_cast<int>(n);
}
