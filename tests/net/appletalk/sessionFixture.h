// The stack's upper protocols against a peer on the segment: the port open,
// the peer known by its address (node 200 of the controller's network), and
// transactions and name packets written and read as the peer sees them.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "net/appletalk/papLib.h"
#include "stackFixture.h"

using User = std::array<unsigned char, 4>;

// Lays out the eight header bytes (control, bitmap, two of transaction id with the high byte
// first, four user bytes) and then the data. readAtp() takes the same layout apart.
inline Bytes atpPacket(unsigned control, unsigned bitmap, unsigned tid, User user, const Bytes& data = {})
{
    Bytes b = {static_cast<unsigned char>(control), static_cast<unsigned char>(bitmap)};
    put16(b, tid);
    b.insert(b.end(), user.begin(), user.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A transaction packet the controller sent.
struct AtpSeen {
    DdpHeader h;
    unsigned control = 0, bitmap = 0, tid = 0;
    User user{};
    Bytes data;
    // The top two bits select the function and the rest are flags: control 0x60 gives 0x40, a
    // request.
    unsigned function() const { return control & 0xC0; }
};

// Gives nothing for frames that are not DDP type 3 or are shorter than the eight header bytes, so
// the fixed indexes below stay within the data.
inline std::optional<AtpSeen> readAtp(const Bytes& frame)
{
    Seen s = readFrame(frame);
    if (!s.ddp || s.h.type != 3 || s.data.size() < 8)
        return std::nullopt;
    AtpSeen a;
    a.h = s.h;
    a.control = s.data[0];
    a.bitmap = s.data[1];
    a.tid = static_cast<unsigned>(s.data[2] << 8 | s.data[3]);
    std::copy(s.data.begin() + 4, s.data.begin() + 8, a.user.begin());
    a.data.assign(s.data.begin() + 8, s.data.end());
    return a;
}

// Five fixed bytes, then three strings each led by its length byte: one-character names give 5 + 2
// + 2 + 2 = 11 bytes.
inline Bytes nbpTuple(unsigned net, unsigned node, unsigned socket, unsigned enumerator, const std::string& object,
                      const std::string& type, const std::string& zone)
{
    Bytes b;
    put16(b, net);
    b.push_back(static_cast<unsigned char>(node));
    b.push_back(static_cast<unsigned char>(socket));
    b.push_back(static_cast<unsigned char>(enumerator));
    for (const std::string* s : {&object, &type, &zone}) {
        Bytes p = pascal(*s);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// count is what the packet's header claims; tuples holds what could be parsed and may be shorter.
struct NbpSeen {
    DdpHeader h;
    unsigned function = 0, count = 0, id = 0;
    std::vector<NbpTuple> tuples;
};

inline std::optional<NbpSeen> readNbp(const Bytes& frame)
{
    Seen s = readFrame(frame);
    if (!s.ddp || s.h.type != 2 || s.data.size() < 2)
        return std::nullopt;
    NbpSeen n;
    n.h = s.h;
    // One byte carries both fields: 0x21 is function 2 with one tuple.
    n.function = s.data[0] >> 4;
    n.count = s.data[0] & 0x0F;
    n.id = s.data[1];
    const unsigned char* p = s.data.data() + 2;
    const unsigned char* end = s.data.data() + s.data.size();
    // nbpTupleParse returns where the next tuple starts, or null when it cannot parse one, which
    // ends the loop with the tuples read so far.
    for (unsigned i = 0; i < n.count && p; ++i) {
        NbpTuple t;
        p = nbpTupleParse(p, end, &t);
        if (p)
            n.tuples.push_back(t);
    }
    return n;
}

inline std::string text(const unsigned char* pstring) { return std::string(reinterpret_cast<const char*>(pstring + 1), pstring[0]); }

constexpr unsigned kPeerNode = 200; // the peer's node on the controller's network

class AtalkSessionTest : public AtalkStackTest {
protected:
    // The order matters: the base starts the stack, the port is opened on it, and only then does
    // kAtNetInfo give the address that the frame below and fromPeer() are built from.
    void SetUp() override
    {
        AtalkStackTest::SetUp();
        papLibReset();
        ASSERT_EQ(openQuietly(), 0);
        me_ = request(kAtNetInfo);
        // The peer makes itself known: the controller maps its address.
        send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, 4}, {me_.net, kPeerNode, 0x80}, 4, {1}));
        // Throws away what the controller has sent so far, so a test's first atpSent() or
        // nbpSent() shows only frames it caused.
        sent();
    }
    void TearDown() override
    {
        papLibReset();
        AtalkStackTest::TearDown();
    }

    void fromPeer(unsigned dstSocket, unsigned srcSocket, unsigned type, const Bytes& data,
                  unsigned srcNode = kPeerNode)
    {
        send(ddpFrame(ownMac_, peerMac_, {me_.net, me_.node, dstSocket}, {me_.net, srcNode, srcSocket}, type, data));
    }
    void atpFromPeer(unsigned dstSocket, unsigned srcSocket, unsigned control, unsigned bitmap, unsigned tid, User user,
                     const Bytes& data = {})
    {
        fromPeer(dstSocket, srcSocket, 3, atpPacket(control, bitmap, tid, user, data));
    }
    // Empties the peer's queue and drops every frame that is not ATP. An nbpSent() called
    // afterwards will not find name packets that were waiting, and the reverse holds too.
    std::vector<AtpSeen> atpSent()
    {
        std::vector<AtpSeen> all;
        for (const Bytes& f : sent())
            if (auto a = readAtp(f))
                all.push_back(*a);
        return all;
    }
    std::vector<NbpSeen> nbpSent()
    {
        std::vector<NbpSeen> all;
        for (const Bytes& f : sent())
            if (auto n = readNbp(f))
                all.push_back(*n);
        return all;
    }
    void periods(int n) { tick(51 * n); }

    // Runs fn on a task of its own while the test steps the clock; done()
    // tells when it has returned.
    struct Job {
        // rc is stored before done is set, so whoever sees done true reads the final result. Until
        // then rc stays 1.
        std::atomic<bool> done{false};
        std::atomic<int> rc{1};
    };
    // The task holds its own reference to the job, so the job outlives a test that returns early.
    // The closing taskDelay(0) lets fn run up to its first wait before the caller goes on.
    std::shared_ptr<Job> onTask(std::function<int()> fn, int priority = 50)
    {
        auto job = std::make_shared<Job>();
        taskSpawn("tPap", priority, 0, 30000, [job, fn] {
            job->rc = fn();
            job->done = true;
        });
        taskDelay(0);
        return job;
    }
    // Steps periods until the job is done (at most max).
    bool finish(const std::shared_ptr<Job>& job, int max)
    {
        // Checks after every tick, not every period, so the clock stops on the tick that ended the
        // job. With max 2 it gives up after 102 ticks.
        for (int i = 0; i < max * 51 && !job->done; ++i)
            tick();
        return job->done;
    }

    AtalkRequest me_;
};
