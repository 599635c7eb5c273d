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
//          --password PW --job FILE [--timeout S] [--mac HEX12]
//
// A mode is a PeerMode: it gets every frame that reaches the station and
// a turn whenever nothing came for a while; the frames it returns are sent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/nwPeer.h"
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
    }
    std::vector<Bytes> onFrame(const Bytes& frame) override { return fs_.handle(frame); }
    std::vector<Bytes> onIdle() override
    {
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
    }

private:
    nwpeer::NwFileServer fs_;
    Clock::time_point lastPoll_{};
    int pollsSent_ = 0;
};

int usage()
{
    std::fprintf(stderr, "usage: nwpeer --segment DIR --server FS --queue Q --print-server PS --password PW "
                         "--job FILE [--timeout S] [--mac HEX12]\n");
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
    for (const char* required : {"--segment", "--server", "--queue", "--print-server", "--password", "--job"})
        if (!o.has(required))
            return usage();
    {
        std::ifstream job(o.get("--job"), std::ios::binary);
        if (!job) {
            std::fprintf(stderr, "nwpeer: cannot read %s\n", o.get("--job").c_str());
            return 2;
        }
    }
    TestStation station(s.folder, s.mac);
    if (!station.ok()) {
        std::fprintf(stderr, "nwpeer: %s\n", station.error().c_str());
        return 2;
    }
    std::unique_ptr<PeerMode> mode = std::make_unique<QueueMode>(o, s, station.address());
    long seconds = std::strtol(o.get("--timeout", "120").c_str(), nullptr, 10);
    if (seconds <= 0)
        return usage();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!mode->done() && Clock::now() < end) {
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
