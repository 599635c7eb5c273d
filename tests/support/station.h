// A test peer on a simulated Ethernet segment, as the controllers' Ethernet
// chips use it (platform/etherSegment.h): a station with its own address
// that sends frames and receives the frames the segment brings it.
//
//   TempSegment seg;                        // a fresh folder, removed at the end
//   TestStation peer(seg.path(), "0040bc000002");
//   ASSERT_TRUE(peer.ok()) << peer.error();
//   peer.send(etherFrame(kBroadcast, peer.address(), 0x0800, payload));
//   auto got = peer.receive();              // nullopt when none came in the guard
//
// Frames are written field by field: etherFrame puts the destination,
// source and type or length field (high byte first) before the payload.
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/etherSegment.h"

using MacAddress = std::array<unsigned char, 6>;
inline constexpr MacAddress kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// "0040bc000002" to its 6 bytes (all zero when malformed).
inline MacAddress macOf(const std::string& hex12)
{
    MacAddress a{};
    sim::etherAddressParse(hex12, a.data());
    return a;
}

inline std::vector<unsigned char> etherFrame(const MacAddress& to, const MacAddress& from, std::uint16_t typeOrLength,
                                             const std::vector<unsigned char>& payload)
{
    std::vector<unsigned char> f(to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(static_cast<unsigned char>(typeOrLength >> 8));
    f.push_back(static_cast<unsigned char>(typeOrLength));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A fresh folder under the temporary directory for one test's segment.
class TempSegment {
public:
    TempSegment()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vzt-segment-XXXXXX").string();
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempSegment()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempSegment(const TempSegment&) = delete;
    TempSegment& operator=(const TempSegment&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class TestStation {
public:
    static constexpr int kGuardMs = 20000; // only a bound for a broken run

    TestStation(const std::string& segment, const std::string& hex12) : address_(macOf(hex12))
    {
        port_.open(segment, address_.data(), &error_);
    }
    bool ok() const { return port_.isOpen(); }
    const std::string& error() const { return error_; }
    const MacAddress& address() const { return address_; }

    // Puts the frame on the segment, waiting for room at each station it
    // goes to; the number of stations it reached.
    int send(const std::vector<unsigned char>& frame)
    {
        return port_.send(frame.data(), static_cast<int>(frame.size()), kGuardMs);
    }
    // The next frame that reaches this station within the guard.
    std::optional<std::vector<unsigned char>> receive(int guardMs = kGuardMs)
    {
        std::vector<unsigned char> buf(4096);
        int n = port_.receive(buf.data(), static_cast<int>(buf.size()), guardMs);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    void close() { port_.close(); }

private:
    MacAddress address_;
    std::string error_;
    sim::EtherSegmentPort port_;
};
