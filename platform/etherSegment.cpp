/*
 * Carries frames between stations as datagrams on Unix sockets, and records them in capture files.
 * A port binds a socket whose file name is the station address, so finding a receiver means
 * building a path, and a group send means listing the folder. The name must go when the station
 * leaves, and open clears away names left by stations that died. PcapWriter is independent of the
 * ports and locks itself, so several threads may share one writer.
 */
#include "platform/etherSegment.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace sim {
namespace {

// A path that does not fit with its closing zero is refused, not cut, since a cut path would name
// another socket. On Linux the field has 108 bytes, so 107 characters fit, 13 of them the slash
// and station name.
bool sockaddrOf(const std::string& path, sockaddr_un& sa)
{
    std::memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a station still listens on the socket of that path.
bool stationAlive(const std::string& path)
{
    sockaddr_un sa;
    if (!sockaddrOf(path, sa))
        return false;
    int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true; // cannot tell: leave it alone
    // Connecting a datagram socket sends nothing to the peer. Only ECONNREFUSED proves that nobody
    // holds the socket; after any other error the name counts as in use and is not removed.
    bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno != ECONNREFUSED;
    ::close(probe);
    return alive;
}

// Accepts only the form etherAddressText writes, lower case included, so a group send skips other
// files in the folder.
bool isStationName(const std::string& name)
{
    if (name.size() != 2 * kEtherAddressLength)
        return false;
    for (char c : name)
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f'))
            return false;
    return true;
}

// Shifting fixes the byte order whatever the host's own is. Capture readers learn that order from
// the magic number, which is written through here too.
void put32(unsigned char* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

} // namespace

std::string etherAddressText(const unsigned char a[kEtherAddressLength])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < kEtherAddressLength; ++i) {
        s += digits[a[i] >> 4];
        s += digits[a[i] & 15];
    }
    return s;
}

bool etherAddressParse(const std::string& text, unsigned char a[kEtherAddressLength])
{
    if (text.size() != 2 * kEtherAddressLength)
        return false;
    unsigned char out[kEtherAddressLength];
    for (int i = 0; i < 2 * kEtherAddressLength; ++i) {
        int c = std::tolower(static_cast<unsigned char>(text[std::size_t(i)]));
        int v = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0)
            return false;
        // The even digit sets the high half and the odd one is merged in: "4f" gives 0x40, then
        // 0x4f. Working in out leaves the caller's array untouched when a later digit is bad.
        out[i / 2] = static_cast<unsigned char>(i % 2 ? (out[i / 2] | v) : (v << 4));
    }
    std::memcpy(a, out, sizeof out);
    return true;
}

bool EtherSegmentPort::open(const std::string& folder, const unsigned char address[kEtherAddressLength],
                            std::string* error)
{
    // A port holds one name at a time, so reopening under a new address first takes the old name
    // away.
    close();
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    };
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail("cannot make the segment folder " + folder + ": " + ec.message());
    std::string name = etherAddressText(address);
    std::string path = folder + "/" + name;
    sockaddr_un sa;
    if (!sockaddrOf(path, sa))
        return fail("the segment folder's path is too long for a socket: " + folder);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(std::string("no socket: ") + std::strerror(errno));
    // Binding creates the name in the folder and fails with EADDRINUSE when the file exists, even
    // if its station has ended. Only then is the owner probed, the stale name removed and the bind
    // tried once more.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EADDRINUSE)
            return fail("cannot bind " + path + ": " + std::strerror(errno));
        if (stationAlive(path))
            return fail("another station on the segment has the address " + name);
        ::unlink(path.c_str()); // left behind by a station that is gone
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return fail("cannot bind " + path + ": " + std::strerror(errno));
    }
    // Recorded only after a successful bind, so a failed open never leads to removing another
    // station's name.
    folder_ = folder;
    name_ = name;
    named_ = true;
    return true;
}

void EtherSegmentPort::close()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
    // Needs folder_ and name_, so it must come before they are cleared.
    removeName();
    folder_.clear();
    name_.clear();
}

void EtherSegmentPort::removeName()
{
    // The flag lets the name be removed only once. After removeName another station may bind the
    // same name, and a later close must not delete that one.
    if (!named_)
        return;
    ::unlink((folder_ + "/" + name_).c_str());
    named_ = false;
}

int EtherSegmentPort::sendTo(const std::string& name, const unsigned char* frame, int length, int waitMs)
{
    sockaddr_un sa;
    if (!sockaddrOf(folder_ + "/" + name, sa))
        return 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::sendto(fd_, frame, std::size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa) == length)
            return 1;
        // Only a full queue or an interrupted call is worth another try. With waitMs 0 the
        // deadline has already passed after the first attempt, so the frame is given up at once.
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= end)
            return 0; // no such station, or its queue stays full
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int EtherSegmentPort::send(const unsigned char* frame, int length, int waitMs)
{
    // A shorter frame has no complete destination address to read.
    if (fd_ < 0 || length < kEtherAddressLength)
        return 0;
    if (!etherIsGroup(frame)) {
        std::string to = etherAddressText(frame);
        // A station does not hear its own frames; group sends leave out its name as well.
        return to == name_ ? 0 : sendTo(to, frame, length, waitMs);
    }
    int reached = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        std::string n = entry.path().filename().string();
        // The wait applies to each station in turn, so with waitMs 50 and three full queues the
        // call can take about 150 ms.
        if (n != name_ && isStationName(n))
            reached += sendTo(n, frame, length, waitMs);
    }
    return reached;
}

int EtherSegmentPort::receive(unsigned char* out, int max, int guardMs, int* fullLength)
{
    if (fd_ < 0)
        return -1;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do
        r = ::poll(&p, 1, guardMs);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return -1;
    // MSG_TRUNC makes recv return the datagram's real length even when it was cut. With max 2048
    // and a 3000-byte datagram, *fullLength is 3000 and the result 2048. An empty datagram gives
    // 0, distinct from -1 for none.
    ssize_t n = ::recv(fd_, out, std::size_t(max), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return -1;
    if (fullLength)
        *fullLength = int(n);
    return n > max ? max : int(n);
}

bool PcapWriter::open(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> lk(m_);
    if (f_)
        std::fclose(f_);
    // If this fails, f_ is null and the earlier capture is already closed, so later writes do
    // nothing.
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) {
        if (error)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char h[24];
    put32(h, 0xa1b2c3d4); // microsecond time stamps, fields high byte first
    put16(h + 4, 2);
    put16(h + 6, 4);
    put32(h + 8, 0);      // time zone
    put32(h + 12, 0);     // accuracy
    put32(h + 16, kPcapSnapLength);
    put32(h + 20, 1);     // Ethernet
    std::fwrite(h, 1, sizeof h, f_);
    std::fflush(f_);
    return true;
}

void PcapWriter::close()
{
    std::lock_guard<std::mutex> lk(m_);
    if (f_)
        std::fclose(f_);
    f_ = nullptr;
}

bool PcapWriter::isOpen() const
{
    std::lock_guard<std::mutex> lk(m_);
    return f_ != nullptr;
}

void PcapWriter::write(const unsigned char* frame, int length, int originalLength)
{
    // Held over both the record header and the data: the chip writes from its reader thread and
    // from transmit commands, and mixed records would make the rest of the file unreadable.
    std::lock_guard<std::mutex> lk(m_);
    // A record may not claim to keep more bytes than the frame had.
    if (!f_ || length < 0 || originalLength < length)
        return;
    length = std::min(length, kPcapSnapLength);
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    unsigned char h[16];
    put32(h, std::uint32_t(tv.tv_sec));
    put32(h + 4, std::uint32_t(tv.tv_usec));
    // The kept length tells a reader where the next record starts; the original length after it
    // shows whether the frame was cut.
    put32(h + 8, std::uint32_t(length));
    put32(h + 12, std::uint32_t(originalLength));
    std::fwrite(h, 1, sizeof h, f_);
    std::fwrite(frame, 1, std::size_t(length), f_);
    std::fflush(f_);
}

} // namespace sim
