// nwpeer: a NetWare peer on a simulated segment, for running the controller
// program end to end.  It joins the segment as a station of its own and
// answers SAP nearest-server queries and RIP requests as a file server;
// what else it plays depends on the mode.
//
// Queue mode (the default): a file server FS with print server PS
// (password PW) and a print queue Q that PS serves, holding FILE as job 1.
// It answers the queue server's NCP calls and polls its watchdog; it exits
// 0 once the job is finished and a poll has been answered "Y", 1 when the
// time-out (seconds, default 120) passes first, 2 on a usage error.
//
//   nwpeer --segment DIR --server FS --queue Q --print-server PS
//          --password PW --job FILE [--timeout S] [--mac HEX12] [--strays N]
//          [--other-mac HEX12] [--drop-rip N]
//
// With --strays it puts N small IPX packets (type 4, from its socket
// 0x4444) to the controller's NCP socket in front of each NCP answer, as a
// busy segment may.  With --other-mac a second file server OTHER on the
// same network joins the segment at that station and answers every route
// request (RIP) before FS does; NCP requests that reach its station for
// another node are counted.  With --drop-rip N the first N of FS's RIP
// answers are lost.
//
// SPX mode (--spx): a workstation that prints FILE straight to the
// controller.  It answers the controller's start-up server query (and so
// learns its node), connects to its SPX socket 0x4545, names queue Q, sends
// FILE in frames of up to 4096 bytes (the last one flagged), waits until
// the controller has ended its answers (an empty last frame, sent once the
// job has ended), prints the text the controller sent back and terminates
// the connection; exit 0 when everything sent was acknowledged, 1
// otherwise or at the time-out.  A controller that ends the connection
// after the queue name, before its first frame, refused it: nwpeer then
// says "nwpeer: refused before the job was sent".
//
//   nwpeer --segment DIR --spx FILE --queue Q [--timeout S] [--mac HEX12]
//          [--drop-terminate-ack N] [--controller HEX12]
//
// With --controller it connects at once to the controller at that station
// (raw 802.3 frames), without waiting for a server query: the controller
// asks only at its start, so a second workstation run needs it.
// With --drop-terminate-ack N the first N terminate acknowledgements the
// controller sends are lost: the workstation sends its terminate again
// until one comes.
//
// Idle SPX mode (--spx-idle): a workstation that connects in the same way,
// names queue Q and then sends nothing, keeping its connection alive; it
// prints "nwpeer: queue Q held" once the controller's first frame came,
// and exits 0 when the controller has ended the connection (saying after
// how many seconds), 1 at the time-out.  With --after it connects only once
// FILE exists (the test makes it when the controller is ready for it).
//
//   nwpeer --segment DIR --spx-idle Q [--after FILE] [--timeout S] [--mac HEX12]
//
// A mode is a PeerMode: it gets every frame that reaches the station and
// a turn whenever nothing came for a while; the frames it returns are sent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/nwPeer.h"
#include "support/nwSpxClient.h"
#include "support/station.h"

namespace {

using nwpeer::Bytes;
using Clock = std::chrono::steady_clock;

struct Options {
    std::map<std::string, std::string> values;
    std::string get(const std::string& name, const std::string& fallback = "") const
    {
        auto v = values.find(name);
        return v == values.end() ? fallback : v->second;
    }
    bool has(const std::string& name) const { return values.count(name) != 0; }
};

// The station's segment, with the network the peer's servers are on.
struct Segment {
    std::string folder;
    std::string mac = "0040bc0000fe";
    nwpeer::Network network = {0x00, 0x00, 0xAB, 0xCD};
};

class PeerMode {
public:
    virtual ~PeerMode() = default;
    virtual std::vector<Bytes> onFrame(const Bytes& frame) = 0;
    virtual std::vector<Bytes> onIdle() = 0;
    virtual bool done() const = 0;
    virtual bool failed() const { return false; } // ends the run before the time-out
    virtual void report() const = 0;
};

class QueueMode : public PeerMode {
public:
    QueueMode(const Options& o, const Segment& s, const MacAddress& node) : fs_(o.get("--server"), s.network, node)
    {
        fs_.addPrintServer(o.get("--print-server"), o.get("--password"));
        std::ifstream in(o.get("--job"), std::ios::binary);
        Bytes job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs_.addQueue(o.get("--queue"), {o.get("--print-server")}).jobs.push_back({1, job});
        strays_ = int(std::strtol(o.get("--strays", "0").c_str(), nullptr, 10));
        ripDrops_ = int(std::strtol(o.get("--drop-rip", "0").c_str(), nullptr, 10));
        if (o.has("--other-mac")) {
            otherStation_.emplace(s.folder, o.get("--other-mac"));
            other_.emplace("OTHER", s.network, otherStation_->address());
            other_->answerSap = false;
        }
    }
    bool failed() const override { return otherStation_ && !otherStation_->ok(); }
    std::vector<Bytes> onFrame(const Bytes& frame) override
    {
        auto in = nwpeer::ipxOf(frame);
        const bool rip = in && in->dstSocket() == nwpeer::NwSegmentPeer::kRipSocket;
        // The other server's answer goes out first.
        if (rip && other_)
            for (const Bytes& out : other_->handle(frame))
                otherStation_->send(out);
        std::vector<Bytes> out = fs_.handle(frame);
        if (rip && !out.empty() && ripDrops_ > ripDropped_) {
            ++ripDropped_;
            out.clear();
        }
        if (strays_ <= 0 || out.empty() || !in || in->dstSocket() != nwpeer::NwSegmentPeer::kNcpSocket ||
            in->type() != 17)
            return out;
        std::vector<Bytes> first;
        for (int i = 0; i < strays_; ++i)
            first.push_back(fs_.answer(*in, 4, kStraySocket, {0x01, 0x02}));
        straysSent_ += strays_;
        first.insert(first.end(), out.begin(), out.end());
        return first;
    }
    std::vector<Bytes> onIdle() override
    {
        // What reaches the other server's station: broadcasts, and what the
        // controller meant for FS but sent there.
        if (otherStation_)
            while (auto f = otherStation_->receive(0)) {
                auto in = nwpeer::ipxOf(*f);
                if (in && in->dstSocket() == nwpeer::NwSegmentPeer::kNcpSocket &&
                    !std::equal(in->ipx.begin() + 10, in->ipx.begin() + 16, otherStation_->address().begin()))
                    ++misdirected_;
            }
        // A watchdog poll a second while logged in and none was answered.
        std::vector<Bytes> out;
        auto now = Clock::now();
        if (fs_.pollsAnswered == 0 && now - lastPoll_ > std::chrono::seconds(1)) {
            if (auto poll = fs_.watchdogPoll()) {
                out.push_back(*poll);
                lastPoll_ = now;
                ++pollsSent_;
            }
        }
        return out;
    }
    bool done() const override { return !fs_.finished.empty() && fs_.pollsAnswered > 0; }
    void report() const override
    {
        std::printf("nwpeer: SAP answers %d, RIP answers %d\n", fs_.sapAnswers(), fs_.ripAnswers());
        std::printf("nwpeer: requests:");
        for (const std::string& r : fs_.requests())
            std::printf(" %s", r.c_str());
        std::printf("\nnwpeer: logins accepted %d, refused %d\n", fs_.loginsAccepted, fs_.loginsRefused);
        std::printf("nwpeer: watchdog polls sent %d, answered %d\n", pollsSent_, fs_.pollsAnswered);
        for (std::uint32_t j : fs_.finished)
            std::printf("nwpeer: job %u finished\n", unsigned(j));
        std::printf("nwpeer: strays sent %d, requests sent again %d\n", straysSent_, fs_.resendsAnswered);
        std::printf("nwpeer: RIP answers dropped %d\n", ripDropped_);
        if (other_)
            std::printf("nwpeer: other server's RIP answers %d, requests for FS at its station %d\n",
                        other_->ripAnswers(), misdirected_);
    }

private:
    static constexpr unsigned kStraySocket = 0x4444;
    nwpeer::NwFileServer fs_;
    int strays_ = 0;
    int straysSent_ = 0;
    int ripDrops_ = 0, ripDropped_ = 0;
    std::optional<TestStation> otherStation_;
    std::optional<nwpeer::NwFileServer> other_;
    int misdirected_ = 0;
    Clock::time_point lastPoll_{};
    int pollsSent_ = 0;
};

class SpxMode : public PeerMode {
public:
    static constexpr unsigned kPrintSocket = 0x4545;
    static constexpr unsigned kOwnSocket = 0x5001;
    static constexpr std::size_t kFrameData = 4096;

    SpxMode(const Options& o, const Segment& s, const MacAddress& node)
        : segment_("NWPEER", s.network, node), node_(node), idle_(o.has("--spx-idle")),
          queue_(o.get(idle_ ? "--spx-idle" : "--queue")), after_(o.get("--after"))
    {
        dropTerminateAcks_ = int(std::strtol(o.get("--drop-terminate-ack", "0").c_str(), nullptr, 10));
        if (o.has("--controller"))
            start(macOf(o.get("--controller")), nwpeer::kRaw8023);
        if (idle_)
            return;
        std::ifstream in(o.get("--spx"), std::ios::binary);
        job_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<Bytes> onFrame(const Bytes& frame) override
    {
        std::vector<Bytes> out;
        auto in = nwpeer::ipxOf(frame);
        if (!in)
            return out;
        if (segment_.answerSapRip(*in, &out)) {
            if (!client_ && in->dstSocket() == nwpeer::NwSegmentPeer::kSapSocket)
                start(in->from, in->frameType);
            return out;
        }
        if (client_ && in->type() == 5)
            client_->take(in->ipx.data(), int(in->ipx.size()), ticks());
        return takeOut(out);
    }
    std::vector<Bytes> onIdle() override
    {
        std::vector<Bytes> out;
        if (!client_)
            return out;
        if (!after_.empty()) {
            if (!std::ifstream(after_))
                return out;
            after_.clear();
        }
        step();
        client_->tick(ticks());
        return takeOut(out);
    }
    bool done() const override { return stage_ == Stage::Done && sentAll_; }
    bool failed() const override { return (client_ && client_->lost()) || (stage_ == Stage::Done && !sentAll_); }
    void report() const override
    {
        if (!client_) {
            std::printf("nwpeer: no server query from a controller\n");
            return;
        }
        if (idle_) {
            if (stage_ == Stage::Done)
                std::printf("nwpeer: the controller ended the connection after %ld s\n",
                            long(std::chrono::duration_cast<std::chrono::seconds>(endedAt_ - heldAt_).count()));
            else
                std::printf("nwpeer: the connection was not ended\n");
            return;
        }
        auto frames = nwpeer::framesOf(client_->received());
        // The acknowledgement and the first frame say nothing.
        for (std::size_t i = 2; i < frames.size(); ++i)
            for (unsigned char b : frames[i].data)
                if (b)
                    std::fputc(b, stdout);
        if (refused_)
            std::printf("\nnwpeer: refused before the job was sent");
        std::printf("\nnwpeer: %s\n", sentAll_ ? "all acknowledged" : "not all acknowledged");
        if (dropTerminateAcks_)
            std::printf("nwpeer: terminate acknowledgements dropped %d, the terminate %s\n",
                        client_->terminateAcksDropped(), client_->terminateAcknowledged() ? "acknowledged" : "not acknowledged");
    }

private:
    enum class Stage { Connect, Name, Send, Answers, Terminate, Done };

    static std::uint32_t ticks()
    {
        static const auto start = Clock::now();
        return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 10);
    }
    // The client of the controller at that station, reached in frames of
    // that type.
    void start(const MacAddress& controller, int frameType)
    {
        controller_ = controller;
        frameType_ = frameType;
        client_ = std::make_unique<nwpeer::SpxClient>(node_.data(), kOwnSocket, controller_.data(), kPrintSocket,
                                                       [this](const Bytes& ipx) {
                                                           outbox_.push_back(nwpeer::frameOf(frameType_, controller_, node_, ipx));
                                                       });
        client_->maxRetries = 600;
        client_->dropTerminateAcks = dropTerminateAcks_;
    }
    std::vector<Bytes> takeOut(std::vector<Bytes>& out)
    {
        out.insert(out.end(), outbox_.begin(), outbox_.end());
        outbox_.clear();
        return out;
    }
    // The controller ends what it answers a job with an empty last frame
    // once the job has ended (after the acknowledgement and its first
    // frame, which say nothing).
    bool answersEnded() const
    {
        auto frames = nwpeer::framesOf(client_->received());
        for (std::size_t i = 2; i < frames.size(); ++i)
            if (frames[i].flags & 1)
                return true;
        return false;
    }
    void step()
    {
        switch (stage_) {
        case Stage::Connect:
            // The controller's SPX service starts after its server query:
            // the request goes again until it is answered.
            if (!connecting_) {
                client_->connect(ticks());
                connecting_ = true;
            }
            if (client_->connected()) {
                Bytes name(queue_.begin(), queue_.end());
                name.push_back(0);
                client_->write(name);
                stage_ = Stage::Name;
            }
            break;
        case Stage::Name:
            if (client_->peerTerminated()) {
                refused_ = true;
                stage_ = Stage::Done;
            } else if (nwpeer::framesOf(client_->received()).size() >= 2 && idle_) {
                std::printf("nwpeer: queue %s held\n", queue_.c_str());
                std::fflush(stdout);
                heldAt_ = Clock::now();
                sentAll_ = true; // nothing to send
                stage_ = Stage::Answers;
            } else if (nwpeer::framesOf(client_->received()).size() >= 2) {
                std::size_t at = 0;
                do {
                    std::size_t n = std::min(job_.size() - at, kFrameData);
                    client_->write(nwpeer::frameBytes(Bytes(job_.begin() + long(at), job_.begin() + long(at + n)),
                                                      at + n == job_.size()));
                    at += n;
                } while (at < job_.size());
                stage_ = Stage::Send;
            }
            break;
        case Stage::Send:
            if (client_->allAcknowledged()) {
                sentAll_ = true;
                stage_ = Stage::Answers;
            }
            break;
        case Stage::Answers:
            if (idle_ && (client_->peerTerminated() || answersEnded()))
                endedAt_ = Clock::now();
            if (client_->peerTerminated()) {
                stage_ = Stage::Done;
            } else if (answersEnded()) {
                client_->terminate();
                stage_ = Stage::Terminate;
            }
            break;
        case Stage::Terminate:
            if (client_->terminateAcknowledged() || client_->peerTerminated())
                stage_ = Stage::Done;
            break;
        case Stage::Done: break;
        }
    }

    nwpeer::NwSegmentPeer segment_;
    MacAddress node_;
    MacAddress controller_{};
    int frameType_ = nwpeer::kRaw8023;
    bool idle_ = false;
    std::string queue_;
    std::string after_; // connects once this file exists ("": at once)
    Clock::time_point heldAt_{}, endedAt_{};
    Bytes job_;
    std::unique_ptr<nwpeer::SpxClient> client_;
    std::vector<Bytes> outbox_;
    Stage stage_ = Stage::Connect;
    bool connecting_ = false;
    bool refused_ = false; // the controller ended the connection before it took the job
    bool sentAll_ = false;
    int dropTerminateAcks_ = 0;
};

int usage()
{
    std::fprintf(stderr, "usage: nwpeer --segment DIR --server FS --queue Q --print-server PS --password PW "
                         "--job FILE [--timeout S] [--mac HEX12] [--strays N]\n"
                         "              [--other-mac HEX12] [--drop-rip N]\n"
                         "       nwpeer --segment DIR --spx FILE --queue Q [--timeout S] [--mac HEX12]\n"
                         "              [--drop-terminate-ack N] [--controller HEX12]\n"
                         "       nwpeer --segment DIR --spx-idle Q [--after FILE] [--timeout S] [--mac HEX12]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc)
            return usage();
        o.values[a] = argv[++i];
    }
    Segment s;
    s.folder = o.get("--segment");
    s.mac = o.get("--mac", s.mac);
    const bool idle = o.has("--spx-idle");
    const bool spx = o.has("--spx") || idle;
    const std::vector<const char*> required =
        idle  ? std::vector<const char*>{"--segment"}
        : spx ? std::vector<const char*>{"--segment", "--queue"}
              : std::vector<const char*>{"--segment", "--server", "--queue", "--print-server", "--password", "--job"};
    for (const char* r : required)
        if (!o.has(r))
            return usage();
    const std::string file = o.get(spx ? "--spx" : "--job");
    if (!idle) {
        std::ifstream job(file, std::ios::binary);
        if (!job) {
            std::fprintf(stderr, "nwpeer: cannot read %s\n", file.c_str());
            return 2;
        }
    }
    TestStation station(s.folder, s.mac);
    if (!station.ok()) {
        std::fprintf(stderr, "nwpeer: %s\n", station.error().c_str());
        return 2;
    }
    std::unique_ptr<PeerMode> mode;
    if (spx)
        mode = std::make_unique<SpxMode>(o, s, station.address());
    else
        mode = std::make_unique<QueueMode>(o, s, station.address());
    long seconds = std::strtol(o.get("--timeout", "120").c_str(), nullptr, 10);
    if (seconds <= 0)
        return usage();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!mode->done() && !mode->failed() && Clock::now() < end) {
        if (auto frame = station.receive(50))
            for (const Bytes& out : mode->onFrame(*frame))
                station.send(out);
        for (const Bytes& out : mode->onIdle())
            station.send(out);
    }
    mode->report();
    std::fflush(stdout);
    return mode->done() ? 0 : 1;
}
