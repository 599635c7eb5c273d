// A NetWare workstation's side of one SPX connection, as the test peer
// (nwpeer's SPX mode, the SPX service's tests) plays it: the connect request, data sent one packet at a time and sent
// again until acknowledged, the controller's packets acknowledged and
// gathered in order, and the terminate handshake.  Written from the wire
// format alone, field by field, so that it checks the controller rather
// than agreeing with it.
//
// The caller moves the packets (IPX packets, without the Ethernet header)
// and the time (in ticks of its own clock).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "support/nwPeer.h"
#include "support/spxFields.h"

namespace nwpeer {

// The frames of the print connection: length (4 bytes), flags (4 bytes,
// bit 0 the last frame of a document), the data.
struct Frame {
    Bytes data;
    std::uint32_t flags = 0;
};
inline Bytes frameBytes(const Bytes& data, bool last);
// The whole frames at the start of a byte stream.
inline std::vector<Frame> framesOf(const Bytes& stream);

class SpxClient {
public:
    using Send = std::function<void(const Bytes& ipx)>;
    SpxClient(const std::uint8_t ownNode[6], std::uint16_t ownSocket, const std::uint8_t serverNode[6],
              std::uint16_t serverSocket, Send send);

    std::uint16_t id = 0x7001;   // our connection id
    int retransmitTicks = 50;
    int maxRetries = 40;          // then the connection counts as lost
    int dropTerminateAcks = 0;    // the controller's first so many terminate acknowledgements are lost

    void connect(std::uint32_t now);
    // Queues bytes, sent in packets of at most maxPacket bytes.
    void write(const Bytes& bytes, int maxPacket = 534);
    // Queues the terminate request after what is queued.
    void terminate();
    // A received IPX packet; others than the controller's SPX packets to
    // us are left alone (false).
    bool take(const std::uint8_t* ipx, int length, std::uint32_t now);
    // Sends what may go now and again what went unanswered.
    void tick(std::uint32_t now);

    bool connected() const { return serverId_ != 0; }
    std::uint16_t serverId() const { return serverId_; }
    bool allAcknowledged() const { return queue_.empty() && !awaiting_; }
    bool terminateAcknowledged() const { return terminateAcked_; }
    bool peerTerminated() const { return peerTerminated_; }
    bool lost() const { return lost_; }
    const Bytes& received() const { return received_; }
    const std::vector<Bytes>& receivedPackets() const { return packets_; }
    std::uint32_t lastHeard() const { return lastHeard_; }
    int terminateAcksDropped() const { return terminateAcksDropped_; }

private:
    struct Out {
        Bytes data;
        std::uint8_t datastream = 0;
    };
    Bytes packet(const SpxFields& f, const Bytes& data) const;
    void sendCurrent(std::uint32_t now);
    void acknowledge();

    std::uint8_t ownNode_[6];
    std::uint16_t ownSocket_;
    std::uint8_t serverNode_[6];
    std::uint16_t serverSocket_;
    Send send_;

    std::uint16_t serverId_ = 0;
    bool connecting_ = false;
    std::deque<Out> queue_;
    bool awaiting_ = false;
    Out current_;
    std::uint16_t nextSequence_ = 0; // of the packet sent or to send
    std::uint16_t expect_ = 0;       // the controller's next sequence number
    std::uint16_t remoteAllocation_ = 0;
    std::uint32_t sentAt_ = 0;
    std::uint32_t blockedSince_ = 0;
    bool blocked_ = false;
    int retries_ = 0;
    bool terminateAcked_ = false;
    bool peerTerminated_ = false;
    bool lost_ = false;
    int terminateAcksDropped_ = 0;
    std::uint32_t lastHeard_ = 0;
    Bytes received_;
    std::vector<Bytes> packets_;
};

inline Bytes frameBytes(const Bytes& data, bool last)
{
    Bytes f(8);
    put32(f.data(), std::uint32_t(data.size()));
    put32(f.data() + 4, last ? 1 : 0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

inline std::vector<Frame> framesOf(const Bytes& stream)
{
    std::vector<Frame> out;
    std::size_t at = 0;
    while (stream.size() - at >= 8) {
        std::uint32_t length = get32(stream.data() + at);
        if (stream.size() - at - 8 < length)
            break;
        Frame f;
        f.flags = get32(stream.data() + at + 4);
        f.data.assign(stream.begin() + long(at + 8), stream.begin() + long(at + 8 + length));
        out.push_back(std::move(f));
        at += 8 + length;
    }
    return out;
}

inline SpxClient::SpxClient(const std::uint8_t ownNode[6], std::uint16_t ownSocket, const std::uint8_t serverNode[6],
                     std::uint16_t serverSocket, Send send)
    : ownSocket_(ownSocket), serverSocket_(serverSocket), send_(std::move(send))
{
    std::memcpy(ownNode_, ownNode, 6);
    std::memcpy(serverNode_, serverNode, 6);
}

inline Bytes SpxClient::packet(const SpxFields& f, const Bytes& data) const
{
    Bytes p(spx::kSpxHeader, 0);
    put16(p.data(), 0xFFFF);
    put16(p.data() + 2, unsigned(spx::kSpxHeader + data.size()));
    p[5] = 5;
    std::memcpy(p.data() + 10, serverNode_, 6);
    put16(p.data() + 16, serverSocket_);
    std::memcpy(p.data() + 22, ownNode_, 6);
    put16(p.data() + 28, ownSocket_);
    putSpxFields(p.data(), f);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline void SpxClient::connect(std::uint32_t now)
{
    SpxFields f;
    f.control = spx::kSystem | spx::kAckRequested;
    f.source = id;
    f.destination = 0xFFFF;
    f.allocation = spx::kWindow;
    connecting_ = true;
    sentAt_ = now;
    send_(packet(f, {}));
}

inline void SpxClient::write(const Bytes& bytes, int maxPacket)
{
    for (std::size_t at = 0; at < bytes.size(); at += std::size_t(maxPacket)) {
        std::size_t n = std::min(bytes.size() - at, std::size_t(maxPacket));
        queue_.push_back({Bytes(bytes.begin() + long(at), bytes.begin() + long(at + n)), 0});
    }
}

inline void SpxClient::terminate() { queue_.push_back({{}, spx::kTerminateRequest}); }

inline void SpxClient::acknowledge()
{
    SpxFields f;
    f.control = spx::kSystem;
    f.source = id;
    f.destination = serverId_;
    f.sequence = nextSequence_;
    f.acknowledge = expect_;
    f.allocation = std::uint16_t(expect_ + spx::kWindow);
    send_(packet(f, {}));
}

inline void SpxClient::sendCurrent(std::uint32_t now)
{
    SpxFields f;
    f.control = spx::kAckRequested | spx::kEndOfMessage;
    f.datastream = current_.datastream;
    f.source = id;
    f.destination = serverId_;
    f.sequence = nextSequence_;
    f.acknowledge = expect_;
    f.allocation = std::uint16_t(expect_ + spx::kWindow);
    sentAt_ = now;
    send_(packet(f, current_.data));
}

inline bool SpxClient::take(const std::uint8_t* ipx, int length, std::uint32_t now)
{
    if (length < spx::kSpxHeader || ipx[5] != 5 || std::memcmp(ipx + 10, ownNode_, 6) != 0 || get16(ipx + 16) != ownSocket_ ||
        std::memcmp(ipx + 22, serverNode_, 6) != 0)
        return false;
    int ipxLength = std::min<int>(get16(ipx + 2), length);
    if (ipxLength < spx::kSpxHeader)
        return false;
    SpxFields h = spxFieldsOf(ipx);
    if (h.destination != id)
        return false;
    if (h.datastream == spx::kTerminateAck && dropTerminateAcks > 0) {
        --dropTerminateAcks;
        ++terminateAcksDropped_;
        return true;
    }
    lastHeard_ = now;
    if (!serverId_) {
        if (connecting_ && (h.control & spx::kSystem)) {
            serverId_ = h.source;
            remoteAllocation_ = h.allocation;
            connecting_ = false;
        }
        return true;
    }
    if (h.source != serverId_)
        return false;
    if (awaiting_ && h.acknowledge == std::uint16_t(nextSequence_ + 1)) {
        awaiting_ = false;
        retries_ = 0;
        ++nextSequence_;
        if (current_.datastream == spx::kTerminateRequest)
            terminateAcked_ = true;
    }
    remoteAllocation_ = h.allocation;
    if (h.datastream == spx::kTerminateAck) {
        terminateAcked_ = true;
        return true;
    }
    if (h.datastream == spx::kTerminateRequest) {
        peerTerminated_ = true;
        SpxFields f;
        f.control = spx::kEndOfMessage;
        f.datastream = spx::kTerminateAck;
        f.source = id;
        f.destination = serverId_;
        f.sequence = h.acknowledge;
        f.acknowledge = f.allocation = std::uint16_t(h.sequence + 1);
        send_(packet(f, {}));
        return true;
    }
    if (!(h.control & spx::kSystem)) {
        if (h.sequence == expect_) {
            Bytes data(ipx + spx::kSpxHeader, ipx + ipxLength);
            received_.insert(received_.end(), data.begin(), data.end());
            packets_.push_back(std::move(data));
            ++expect_;
        }
        acknowledge();
    } else if (h.control & spx::kAckRequested) {
        acknowledge();
    }
    return true;
}

inline void SpxClient::tick(std::uint32_t now)
{
    if (lost_)
        return;
    if (connecting_) {
        if (std::int32_t(now - sentAt_) >= retransmitTicks) {
            if (++retries_ > maxRetries) {
                lost_ = true;
                return;
            }
            connect(now);
        }
        return;
    }
    if (!serverId_ || peerTerminated_)
        return;
    if (awaiting_) {
        if (std::int32_t(now - sentAt_) >= retransmitTicks) {
            if (++retries_ > maxRetries) {
                lost_ = true;
                return;
            }
            sendCurrent(now);
        }
        return;
    }
    if (queue_.empty())
        return;
    // The controller's window; a window that stays closed is tried anyway
    // now and then, in case its reopening was lost.
    if (std::int16_t(remoteAllocation_ - nextSequence_) < 0) {
        if (!blocked_) {
            blocked_ = true;
            blockedSince_ = now;
        }
        if (std::int32_t(now - blockedSince_) < retransmitTicks)
            return;
    }
    blocked_ = false;
    current_ = queue_.front();
    queue_.pop_front();
    awaiting_ = true;
    sendCurrent(now);
}

} // namespace nwpeer
