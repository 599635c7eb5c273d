// The simulated Ethernet segment: a host folder in which every station (a
// controller's Ethernet chip, a test peer) binds a Unix datagram socket
// named by its station address, 12 lower-case hex digits.  One datagram is
// one frame without its frame check sequence.  A frame to a station address
// goes to the socket of that name; a frame to a group address (first byte
// odd: broadcast and multicast) goes to every other socket of the folder.
// A frame to a station that is not there is lost, as on a real cable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace sim {

constexpr int kEtherAddressLength = 6;

// "0040bc0a0b0c" for 00-40-BC-0A-0B-0C.
std::string etherAddressText(const unsigned char address[kEtherAddressLength]);
// Reads 12 hex digits (either case, nothing else); false when malformed.
bool etherAddressParse(const std::string& text, unsigned char address[kEtherAddressLength]);
inline bool etherIsGroup(const unsigned char* address) { return address[0] & 1; }

class EtherSegmentPort {
public:
    EtherSegmentPort() = default;
    ~EtherSegmentPort() { close(); }
    EtherSegmentPort(const EtherSegmentPort&) = delete;
    EtherSegmentPort& operator=(const EtherSegmentPort&) = delete;

    // Binds the station's socket in the folder (made when missing).  A
    // socket of that name whose station is gone is replaced; a live one is
    // not: false, with the reason in error.
    bool open(const std::string& folder, const unsigned char address[kEtherAddressLength], std::string* error);
    // Closes the socket and removes its name from the folder.
    void close();
    // Removes the socket's name from the folder, the socket staying open
    // (for a program that ends while its threads may still use it).
    void removeName();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& folder() const { return folder_; }

    // Puts one frame (destination first) on the segment.  waitMs 0: a
    // station whose queue is full misses the frame; otherwise the send waits
    // up to waitMs for room.  The number of stations the frame reached.
    int send(const unsigned char* frame, int length, int waitMs = 0);
    // The next frame into out (at most max bytes; *fullLength gets its whole
    // length); -1 when none came within guardMs (0: do not wait).
    int receive(unsigned char* out, int max, int guardMs, int* fullLength = nullptr);

private:
    int sendTo(const std::string& name, const unsigned char* frame, int length, int waitMs);

    int fd_ = -1;
    std::string folder_;
    std::string name_;
    bool named_ = false; // the name is in the folder
};

// The most bytes of a frame a capture keeps.
constexpr int kPcapSnapLength = 65535;

// A capture file in the pcap format (Ethernet link type), flushed after
// every frame so that it can be read while the program runs.
class PcapWriter {
public:
    ~PcapWriter() { close(); }
    bool open(const std::string& path, std::string* error); // truncates
    void close();
    bool isOpen() const;
    // A frame of originalLength bytes of which the first length are at
    // frame (at most kPcapSnapLength of them are kept).
    void write(const unsigned char* frame, int length, int originalLength);

private:
    mutable std::mutex m_;
    std::FILE* f_ = nullptr;
};

} // namespace sim
