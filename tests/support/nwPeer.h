// A NetWare peer on a simulated segment, as the controller meets one: a
// node that answers SAP nearest-server queries and RIP requests for its
// network (NwSegmentPeer), and on it a file server with a bindery, print
// queues and jobs that answers the NCP calls of a queue server
// (NwFileServer).  Both are plain logic over frames: whoever owns the
// station (a test, or the nwpeer program) feeds them each received frame
// and sends what they give back.  Frames and packets are written field by
// field; replies go out in the encapsulation the request came in.
//
//   NwFileServer fs("FS1", {0, 0, 0xAB, 0xCD}, station.address());
//   fs.addPrintServer("PS1", "SECRET");
//   fs.addQueue("Q1", {"PS1"}).jobs.push_back({1, bytes});
//   for (const Bytes& out : fs.handle(frame)) station.send(out);
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/netware/ncpCrypt.h"
#include "support/station.h"

namespace nwpeer {

using Bytes = std::vector<unsigned char>;
using Network = std::array<unsigned char, 4>;

inline unsigned get16(const unsigned char* p) { return unsigned(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const unsigned char* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(unsigned char* p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}
inline void add16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
inline void add32(Bytes& b, std::uint32_t v)
{
    add16(b, v >> 16);
    add16(b, v & 0xFFFF);
}
// A name in a field of n bytes, zero padded.
inline void addField(Bytes& b, const std::string& s, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        b.push_back(i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
}

// The encapsulations of IPX on Ethernet.
enum FrameType { kEthernetII = 0, kRaw8023 = 1, kLlc8022 = 2 };

// One received IPX packet: its encapsulation, the Ethernet source and the
// packet (header and data, as long as its length field, which is checked).
struct IpxIn {
    int frameType = kRaw8023;
    MacAddress from{};
    Bytes ipx;
    unsigned type() const { return ipx[5]; }
    unsigned dstSocket() const { return get16(&ipx[16]); }
    unsigned srcSocket() const { return get16(&ipx[28]); }
    const unsigned char* data() const { return ipx.data() + 30; }
    std::size_t dataSize() const { return ipx.size() - 30; }
};

// The IPX packet in a frame, under any of the three encapsulations.
inline std::optional<IpxIn> ipxOf(const Bytes& f)
{
    if (f.size() < 14 + 30)
        return std::nullopt;
    IpxIn in;
    std::copy(f.begin() + 6, f.begin() + 12, in.from.begin());
    unsigned field = get16(&f[12]);
    std::size_t at;
    if (field == 0x8137) {
        in.frameType = kEthernetII;
        at = 14;
    } else if (field <= 1500 && f[14] == 0xFF && f[15] == 0xFF) {
        in.frameType = kRaw8023;
        at = 14;
    } else if (field <= 1500 && f[14] == 0xE0 && f[15] == 0xE0 && f[16] == 0x03) {
        in.frameType = kLlc8022;
        at = 17;
    } else {
        return std::nullopt;
    }
    if (f.size() < at + 30)
        return std::nullopt;
    unsigned length = get16(&f[at + 2]);
    if (length < 30 || at + length > f.size())
        return std::nullopt;
    in.ipx.assign(f.begin() + long(at), f.begin() + long(at + length));
    return in;
}

inline Bytes frameOf(int frameType, const MacAddress& to, const MacAddress& from, const Bytes& ipx)
{
    if (frameType == kEthernetII)
        return etherFrame(to, from, 0x8137, ipx);
    Bytes payload;
    if (frameType == kLlc8022)
        payload = {0xE0, 0xE0, 0x03};
    payload.insert(payload.end(), ipx.begin(), ipx.end());
    std::uint16_t length = static_cast<std::uint16_t>(payload.size());
    if (payload.size() < 46)
        payload.resize(46, 0);
    return etherFrame(to, from, length, payload);
}

// A NetWare node on the segment: answers the SAP nearest-server query for
// its file server and RIP requests for its network.
class NwSegmentPeer {
public:
    static constexpr unsigned kNcpSocket = 0x0451;
    static constexpr unsigned kSapSocket = 0x0452;
    static constexpr unsigned kRipSocket = 0x0453;

    NwSegmentPeer(std::string serverName, Network network, MacAddress node)
        : serverName_(std::move(serverName)), network_(network), node_(node)
    {
    }
    const std::string& serverName() const { return serverName_; }
    const Network& network() const { return network_; }
    const MacAddress& node() const { return node_; }
    int sapAnswers() const { return sapAnswers_; }
    bool answerSap = true; // silent to SAP queries when false
    int ripAnswers() const { return ripAnswers_; }

    // An IPX packet to (network, node, socket) from this node's socket.
    Bytes packet(unsigned type, const unsigned char* toNet, const unsigned char* toNode, unsigned toSocket,
                 unsigned fromSocket, const Bytes& data) const
    {
        Bytes p(30, 0);
        put16(&p[0], 0xFFFF);
        put16(&p[2], unsigned(30 + data.size()));
        p[5] = static_cast<unsigned char>(type);
        std::memcpy(&p[6], toNet, 4);
        std::memcpy(&p[10], toNode, 6);
        put16(&p[16], toSocket);
        std::memcpy(&p[18], network_.data(), 4);
        std::memcpy(&p[22], node_.data(), 6);
        put16(&p[28], fromSocket);
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    // The frame that answers `in` with `data`, to its sender in its
    // encapsulation; the destination network is this node's (the sender's
    // own while it knows none).
    Bytes answer(const IpxIn& in, unsigned type, unsigned fromSocket, const Bytes& data) const
    {
        return frameOf(in.frameType, in.from, node_,
                       packet(type, network_.data(), &in.ipx[22], in.srcSocket(), fromSocket, data));
    }
    // SAP and RIP: true when `in` was one (answered in `out` when it asked
    // this node anything).
    bool answerSapRip(const IpxIn& in, std::vector<Bytes>* out)
    {
        if (in.dstSocket() == kSapSocket) {
            if (answerSap && in.dataSize() >= 4 && get16(in.data()) == 3 && get16(in.data() + 2) == 4) {
                Bytes d;
                add16(d, 4); // nearest-server response
                add16(d, 4); // file server
                addField(d, serverName_, 48);
                d.insert(d.end(), network_.begin(), network_.end());
                d.insert(d.end(), node_.begin(), node_.end());
                add16(d, kNcpSocket);
                add16(d, 1);
                out->push_back(answer(in, 4, kSapSocket, d));
                ++sapAnswers_;
            }
            return true;
        }
        if (in.dstSocket() == kRipSocket) {
            if (in.dataSize() >= 10 && get16(in.data()) == 1 && std::memcmp(in.data() + 2, network_.data(), 4) == 0) {
                Bytes d;
                add16(d, 2);
                d.insert(d.end(), network_.begin(), network_.end());
                add16(d, 1); // hops
                add16(d, 1); // ticks
                out->push_back(answer(in, 1, kRipSocket, d));
                ++ripAnswers_;
            }
            return true;
        }
        return false;
    }

private:
    std::string serverName_;
    Network network_;
    MacAddress node_;
    int sapAnswers_ = 0, ripAnswers_ = 0;
};

struct NwJob {
    std::uint32_t number = 0;
    Bytes file;
    int servicedBy = 0; // the connection serving it, 0 while waiting
};

struct NwQueue {
    std::string name;
    std::uint32_t id = 0;
    std::vector<std::string> servers; // "Q_SERVERS"
    std::deque<NwJob> jobs;
    int serviceCode = -1; // answers 23/124 with this code when set
    int attached = 0;     // queue servers attached
};

// A file server with its bindery, print queues and jobs, answering the NCP
// calls of a queue server.  Reads are cut at every 4 KB of the file.
class NwFileServer : public NwSegmentPeer {
public:
    static constexpr unsigned kWatchdogFrom = 0x4001;
    static constexpr std::uint32_t kServerId = 0x00010001;
    static constexpr unsigned char kLoginKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

    NwFileServer(std::string serverName, Network network, MacAddress node)
        : NwSegmentPeer(std::move(serverName), network, node)
    {
        addObject(this->serverName(), 4, ""); // the file server itself
    }

    // Settings.
    unsigned negotiatedSize = 1024;  // the answer to a size negotiation
    int readFailureCode = 0;         // answers file reads with this code when set,
    std::uint32_t readFailsFrom = 0; // those from this offset on
    bool answerNcp = true;           // silent when false
    std::size_t recordBytes = 280;   // of a queue job record sent
    unsigned readCountExtra = 0;     // added to the count a file read claims

    void addPrintServer(const std::string& name, const std::string& password) { addObject(name, 7, password); }
    // Another file server in the bindery, whose "NET_ADDRESS" this one gives.
    void addFileServer(const std::string& name, Network network, MacAddress node)
    {
        addObject(name, 4, "");
        otherServers_[name] = {network, node};
    }
    void addUser(const std::string& name, const std::string& password) { addObject(name, 1, password); }
    NwQueue& addQueue(const std::string& name, std::vector<std::string> servers)
    {
        NwQueue q;
        q.name = name;
        q.id = addObject(name, 3, "");
        q.servers = std::move(servers);
        queues_.push_back(std::move(q));
        return queues_.back();
    }
    std::deque<NwQueue>& queues() { return queues_; }

    // What happened: each NCP request as "function" or "23/subfunction",
    // the jobs finished, the watchdog polls answered "Y", the keyed logins.
    const std::vector<std::string>& requests() const { return requests_; }
    std::vector<std::uint32_t> finished;
    std::vector<std::string> serviceAsked; // the queue of each 23/124
    int pollsAnswered = 0;
    int resendsAnswered = 0; // requests that came again, answered again
    int loginsAccepted = 0, loginsRefused = 0;
    bool loggedIn() const { return connections_.count(lastConnection_) && connections_.at(lastConnection_).loggedIn; }

    // The frames that answer `frame` (none for frames not for this node).
    std::vector<Bytes> handle(const Bytes& frame)
    {
        std::vector<Bytes> out;
        auto in = ipxOf(frame);
        if (!in)
            return out;
        bool forMe = std::equal(node().begin(), node().end(), in->ipx.begin() + 10);
        if (answerSapRip(*in, &out) || !forMe)
            return out;
        if (in->dstSocket() == kWatchdogFrom) {
            if (in->dataSize() >= 2 && in->data()[1] == 'Y')
                ++pollsAnswered;
            return out;
        }
        if (in->dstSocket() == kNcpSocket && in->type() == 17 && in->dataSize() >= 6 && answerNcp)
            ncp(*in, &out);
        return out;
    }

    // A watchdog poll to the last logged-in connection's watchdog socket
    // (the one after its NCP socket), in the encapsulation it uses.
    std::optional<Bytes> watchdogPoll() const
    {
        auto c = connections_.find(lastConnection_);
        if (c == connections_.end() || !c->second.loggedIn)
            return std::nullopt;
        const Conn& k = c->second;
        Bytes d = {static_cast<unsigned char>(lastConnection_), '?'};
        return frameOf(k.frameType, k.node, node(),
                       packet(0, k.net.data(), k.node.data(), k.socket + 1, kWatchdogFrom, d));
    }

private:
    struct Object {
        std::string name;
        int type = 0;
        std::uint32_t id = 0;
        std::string password;
    };
    struct Conn {
        int frameType = kRaw8023;
        Network net{};
        MacAddress node{};
        unsigned socket = 0;
        bool loggedIn = false;
        int lastSequence = -1;
        Bytes lastReply;
    };

    std::uint32_t addObject(const std::string& name, int type, const std::string& password)
    {
        Object o{name, type, nextId_++, password};
        objects_.push_back(o);
        return o.id;
    }
    const Object* find(const std::string& name, int type) const
    {
        for (const Object& o : objects_)
            if (o.type == type && o.name == name)
                return &o;
        return nullptr;
    }
    NwQueue* queueById(std::uint32_t id)
    {
        for (NwQueue& q : queues_)
            if (q.id == id)
                return &q;
        return nullptr;
    }
    // A length-prefixed name at p within the request's end; advances p.
    static bool takeName(const unsigned char*& p, const unsigned char* end, std::string* s)
    {
        if (p >= end || p + 1 + *p > end)
            return false;
        s->assign(reinterpret_cast<const char*>(p + 1), *p);
        p += 1 + *p;
        return true;
    }
    Bytes jobRecord(const NwQueue& q, const NwJob& j) const
    {
        Bytes r(280, 0);
        put32(&r[38], j.number);
        std::string fileName = "Q" + std::to_string(j.number);
        std::memcpy(&r[48], fileName.data(), fileName.size());
        put32(&r[62], 0x1000 + j.number); // the job file handle
        std::string text = "job " + std::to_string(j.number) + " in " + q.name;
        std::memcpy(&r[78], text.data(), std::min<std::size_t>(text.size(), 49));
        put16(&r[130], 1);                // copies
        r[132] = 0x40;                    // print control flags, low byte first
        r.resize(recordBytes);
        return r;
    }
    void release(int connection)
    {
        for (NwQueue& q : queues_)
            for (NwJob& j : q.jobs)
                if (j.servicedBy == connection)
                    j.servicedBy = 0; // back to waiting
    }

    void ncp(const IpxIn& in, std::vector<Bytes>* out)
    {
        const unsigned char* d = in.data();
        unsigned requestType = get16(d);
        int sequence = d[2];
        int connection = d[3] | d[5] << 8;
        auto send = [&](int conn, int completion, const Bytes& more) {
            Bytes r;
            add16(r, 0x3333);
            r.push_back(static_cast<unsigned char>(sequence));
            r.push_back(static_cast<unsigned char>(conn));
            r.push_back(d[4]);
            r.push_back(static_cast<unsigned char>(conn >> 8));
            r.push_back(static_cast<unsigned char>(completion));
            r.push_back(0);
            r.insert(r.end(), more.begin(), more.end());
            Bytes f = answer(in, 17, kNcpSocket, r);
            if (connections_.count(conn)) {
                connections_[conn].lastSequence = sequence;
                connections_[conn].lastReply = f;
            }
            out->push_back(f);
        };
        if (requestType == 0x1111) {
            int conn = nextConnection_++;
            Conn& k = connections_[conn];
            k.frameType = in.frameType;
            std::memcpy(k.net.data(), &in.ipx[18], 4);
            k.node = in.from;
            k.socket = in.srcSocket();
            requests_.push_back("create");
            send(conn, 0, {});
            return;
        }
        auto c = connections_.find(connection);
        if (c == connections_.end())
            return;
        if (sequence == c->second.lastSequence) { // a resend: the same answer again
            ++resendsAnswered;
            out->push_back(c->second.lastReply);
            return;
        }
        if (requestType == 0x5555) {
            requests_.push_back("destroy");
            send(connection, 0, {});
            release(connection);
            connections_.erase(connection);
            return;
        }
        if (requestType != 0x2222 || in.dataSize() < 7)
            return;
        int function = d[6];
        const unsigned char* end = d + in.dataSize();
        if (function == 33) {
            requests_.push_back("33");
            Bytes size;
            add16(size, negotiatedSize);
            send(connection, 0, size);
            return;
        }
        if (function == 72) {
            requests_.push_back("72");
            readFile(d, end, connection, send);
            return;
        }
        if (function != 23 || in.dataSize() < 10)
            return;
        int sub = d[9];
        requests_.push_back("23/" + std::to_string(sub));
        const unsigned char* p = d + 10;
        Conn& k = c->second;
        switch (sub) {
        case 23: send(connection, 0, Bytes(kLoginKey, kLoginKey + 8)); return;
        case 53: { // object ID
            std::string name;
            if (end - p < 2)
                return;
            int type = int(get16(p));
            p += 2;
            if (!takeName(p, end, &name))
                return;
            const Object* o = find(name, type);
            if (!o)
                return send(connection, 0xFC, {});
            Bytes r;
            add32(r, o->id);
            add16(r, unsigned(o->type));
            addField(r, o->name, 48);
            return send(connection, 0, r);
        }
        case 24: { // keyed login
            if (end - p < 10)
                return;
            Bytes sent(p, p + 8);
            int type = int(get16(p + 8));
            p += 10;
            std::string name;
            if (!takeName(p, end, &name))
                return;
            const Object* o = find(name, type);
            if (o) {
                unsigned char id[4], hash[16], expect[8];
                put32(id, o->id);
                _EncryptPassword(id, reinterpret_cast<const unsigned char*>(o->password.data()),
                                 int(o->password.size()), hash);
                _GetPasswordKey(kLoginKey, hash, expect);
                if (std::equal(sent.begin(), sent.end(), expect)) {
                    k.loggedIn = true;
                    lastConnection_ = connection;
                    ++loginsAccepted;
                    return send(connection, 0, {});
                }
            }
            ++loginsRefused;
            return send(connection, 0xFF, {});
        }
        case 55: { // scan
            if (end - p < 6)
                return;
            std::uint32_t last = get32(p);
            int type = int(get16(p + 4));
            for (const Object& o : objects_) {
                if (o.type != type || (last != 0xFFFFFFFF && o.id <= last))
                    continue;
                Bytes r;
                add32(r, o.id);
                add16(r, unsigned(o.type));
                addField(r, o.name, 48);
                r.push_back(0);
                r.push_back(0x31);
                r.push_back(1);
                return send(connection, 0, r);
            }
            return send(connection, 0xFC, {});
        }
        case 61: { // read property: NET_ADDRESS of this or a known file server
            std::string name, property;
            if (end - p < 2)
                return;
            int type = int(get16(p));
            p += 2;
            if (!takeName(p, end, &name) || p >= end)
                return;
            ++p; // segment
            if (!takeName(p, end, &property))
                return;
            auto other = otherServers_.find(name);
            const bool own = name == serverName();
            if (type != 4 || (!own && other == otherServers_.end()) || property != "NET_ADDRESS")
                return send(connection, 0xFB, {});
            const Network& net = own ? network() : other->second.first;
            const MacAddress& at = own ? node() : other->second.second;
            Bytes r(net.begin(), net.end());
            r.insert(r.end(), at.begin(), at.end());
            add16(r, kNcpSocket);
            r.resize(128, 0);
            r.push_back(0);
            r.push_back(0);
            return send(connection, 0, r);
        }
        case 67: { // is in set: a queue's "Q_SERVERS"
            std::string name, property, member;
            if (end - p < 2)
                return;
            p += 2;
            if (!takeName(p, end, &name) || !takeName(p, end, &property) || end - p < 2)
                return;
            p += 2;
            if (!takeName(p, end, &member))
                return;
            for (const NwQueue& q : queues_)
                if (q.name == name && property == "Q_SERVERS" &&
                    std::find(q.servers.begin(), q.servers.end(), member) != q.servers.end())
                    return send(connection, 0, {});
            return send(connection, 0xEA, {});
        }
        case 111:
        case 112: {
            NwQueue* q = end - p >= 4 ? queueById(get32(p)) : nullptr;
            if (!q)
                return send(connection, 0xD3, {});
            q->attached += sub == 111 ? 1 : -1;
            return send(connection, 0, {});
        }
        case 124: { // service the next job
            NwQueue* q = end - p >= 4 ? queueById(get32(p)) : nullptr;
            if (!q)
                return send(connection, 0xD3, {});
            serviceAsked.push_back(q->name);
            if (q->serviceCode >= 0)
                return send(connection, q->serviceCode, {});
            for (NwJob& j : q->jobs) {
                if (j.servicedBy)
                    continue;
                j.servicedBy = connection;
                return send(connection, 0, jobRecord(*q, j));
            }
            return send(connection, 0xD5, {});
        }
        case 122:
        case 131: {
            NwQueue* q = end - p >= 8 ? queueById(get32(p)) : nullptr;
            if (!q)
                return send(connection, 0xD3, {});
            std::uint32_t number = get32(p + 4);
            for (auto j = q->jobs.begin(); j != q->jobs.end(); ++j) {
                if (j->number != number)
                    continue;
                if (sub == 122)
                    return send(connection, 0, jobRecord(*q, *j));
                if (j->servicedBy != connection)
                    break;
                finished.push_back(number);
                q->jobs.erase(j);
                return send(connection, 0, {});
            }
            return send(connection, 0xD5, {});
        }
        default: return send(connection, 0xFB, {});
        }
    }

    template <class Send>
    void readFile(const unsigned char* d, const unsigned char* end, int connection, Send& send)
    {
        if (end - d < 20)
            return;
        std::uint32_t handle = get32(d + 10);
        std::uint32_t offset = get32(d + 14);
        unsigned count = get16(d + 18);
        if (readFailureCode && offset >= readFailsFrom)
            return send(connection, readFailureCode, {});
        for (NwQueue& q : queues_)
            for (NwJob& j : q.jobs) {
                if (0x1000 + j.number != handle || j.servicedBy != connection)
                    continue;
                std::size_t at = std::min<std::size_t>(offset, j.file.size());
                std::size_t n = std::min<std::size_t>(count, j.file.size() - at);
                std::size_t boundary = (at / 4096 + 1) * 4096;
                n = std::min(n, boundary - at);
                Bytes r;
                add16(r, unsigned(n + readCountExtra));
                r.insert(r.end(), j.file.begin() + long(at), j.file.begin() + long(at + n));
                return send(connection, 0, r);
            }
        send(connection, 0x88, {});
    }

    std::vector<Object> objects_;
    std::map<std::string, std::pair<Network, MacAddress>> otherServers_;
    std::deque<NwQueue> queues_;
    std::map<int, Conn> connections_;
    std::vector<std::string> requests_;
    std::uint32_t nextId_ = 0x01000010;
    int nextConnection_ = 5;
    int lastConnection_ = 0;
};

} // namespace nwpeer
