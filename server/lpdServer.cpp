// The connection servers: "tcplisten" takes the connections and reads
// their commands, the servers serve them side by side, who gives way when
// the server holds as many as it may, and the queues' slots through which
// received jobs go to their listeners.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/service/files.h"
#include "host/service/misc.h"
#include "platform/sockets.h"
#include "server/jobPump.h"
#include "server/lpd.h"
#include "server/lpdKept.h"
#include "server/lpdState.h"

namespace lpd {

std::mutex gMutex; // the slot table and the settings; the kernel runs one task at a time
Server gServer;
// The jobs an earlier start received for a spooled queue and kept (its
// job task never closed them: the controller stopped or crashed first),
// until their queue's slot is there.
std::vector<LpdJobNode*> gKept;

namespace {

// Server `server` tells what its client sent in its last window of
// waiting; whether it gives its connection up to one that waits.
bool givesWay(int server, long lastWindow)
{
    std::lock_guard<std::mutex> lk(gMutex);
    Server::Held& me = gServer.servers[server];
    me.lastWindow = lastWindow;
    return me.givesWay;
}

// With as many connections held as the server may hold and one more
// waiting to be taken: the slowest job being received gives way to it, if
// one is slow (kLpdFairBytes) and fewer than kLpdGivingWayMax give way
// already.  Whether one does.
bool slowestGivesWay()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.givingWay >= kLpdGivingWayMax)
        return false;
    Server::Held* slowest = nullptr;
    for (Server::Held& h : gServer.servers) {
        if (!h.held || !h.receives || h.givesWay || h.lastWindow < 0 || h.lastWindow >= kLpdFairBytes)
            continue;
        if (!slowest || h.lastWindow < slowest->lastWindow ||
            (h.lastWindow == slowest->lastWindow && h.order < slowest->order))
            slowest = &h;
    }
    if (!slowest)
        return false;
    slowest->givesWay = true;
    ++gServer.givingWay;
    return true;
}

// The command "tcplisten" read first, then the socket, unbuffered, so that
// a framed connection's data after its first header stays in the socket
// for the job task.  A client whose job is received keeps the pace rule and
// gives its server up as slowestGivesWay says (it is looked at each second
// at least); a short command's server never reads past the command (the
// client has finished, for it).
class SocketLink : public LpdLink {
public:
    SocketLink(const Connection& c, int server) : sock_(c.sock), local_(c.local), first_(c.command), server_(server),
        receives_(c.receives)
    {
    }
    int read(void* buffer, int length) override
    {
        if (taken_ < first_.size()) {
            std::size_t n = std::min(first_.size() - taken_, std::size_t(length));
            std::memcpy(buffer, first_.data() + taken_, n);
            taken_ += n;
            return int(n);
        }
        if (!receives_)
            return 0;
        for (;;) {
            if (givesWay(server_, pace_.lastWindow)) {
                std::printf("tcpserver: a job whose client sent %ld bytes in its last %d s gives its place to a connection that waits\n",
                            pace_.lastWindow, kLpdIdleTicks / kTicksPerSecond);
                return -1;
            }
            int n = pacedRecv(sock_, buffer, length, pace_, kTicksPerSecond);
            if (n < 0 && n != kSockTimedOut)
                std::printf("tcpserver: a connection ends while its job is received: %s\n", lpdPaceEnd(pace_).c_str());
            if (n != kSockTimedOut)
                return n;
        }
    }
    int write(const void* buffer, int length) override { return lpdSend(sock_, buffer, length, sendPace_); }
    bool local() const override { return local_; }

private:
    int sock_;
    bool local_;
    std::string first_;
    int server_;
    bool receives_;
    LpdPace pace_;
    LpdPace sendPace_; // of the answer the client takes
    std::size_t taken_ = 0;
};

} // namespace

// A framed connection's end: it is held no more.
void framedClosed()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.framedOut > 0)
        --gServer.framedOut;
}

namespace {

int slotFor(const std::string& queueName)
{
    std::lock_guard<std::mutex> lk(gMutex);
    for (int i = 0; i < kLpdSlots; ++i)
        if (gServer.slots[i].inUse && gServer.slots[i].name == queueName)
            return i;
    return -1;
}

// Hands a job to its queue's slot, under the order held for it (a framed
// connection's, see holdOrder) or the slot's next.
void dispatch(LpdJobNode* node, int sock, const LpdConnectionResult& r, std::uint64_t order = 0)
{
    int slot = slotFor(node->queueName);
    if (slot < 0) {
        std::printf("Not found connection table ID for queue %s!\n", node->queueName.c_str());
        if (r.framed) {
            sockClose(sock);
            framedClosed();
        } else {
            deleteJobFiles(*node);
        }
        delete node;
        return;
    }
    LpdSlotMsg m;
    m.socket = r.framed ? sock : -1;
    m.lastFlag = r.lastFlag;
    m.framed = r.framed ? 1 : 0;
    m.firstLength = r.firstLength;
    m.node = node;
    holdJob(node, tcpQueueNumber(node->queueName.c_str()));
    SemId wake = 0, wakeFramed = 0;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        m.order = order ? order : ++gServer.slots[slot].added;
        gServer.slots[slot].jobs.push_back(m);
        wake = gServer.slots[slot].wake;
        if (m.framed)
            wakeFramed = gServer.slots[slot].wakeFramed;
    }
    semGive(wake);
    if (wakeFramed)
        semGive(wakeFramed);
}

// Reads what has come of the connection's command, never more: its line
// and, for a framed connection, the first segment header (the job's data
// after it stays in the socket).  True once the connection is for a server:
// the command is complete, too long, or the client finished or failed.
bool readCommand(Connection& c)
{
    char buf[kLpdCommandMax + 2 + kSegmentHeaderSize];
    for (;;) {
        std::size_t lineEnd = c.command.find('\n');
        std::size_t want;
        if (lineEnd == std::string::npos) {
            if (c.command.size() > std::size_t(kLpdCommandMax))
                return true;
            want = kLpdCommandMax + 2 - c.command.size();
        } else if (c.command[0] == kLpdFramedJob && c.command.size() < lineEnd + 1 + kSegmentHeaderSize) {
            want = lineEnd + 1 + kSegmentHeaderSize - c.command.size();
        } else {
            return true;
        }
        int n = sockPeek(c.sock, buf, int(want));
        if (n == kSockTimedOut)
            return false;
        if (n <= 0)
            return true;
        if (lineEnd == std::string::npos)
            if (const void* nl = std::memchr(buf, '\n', std::size_t(n)))
                n = int(static_cast<const char*>(nl) - buf) + 1;
        n = sockRecvTicks(c.sock, buf, n, NO_WAIT);
        if (n <= 0)
            return true;
        c.command.append(buf, std::size_t(n));
    }
}

// A framed connection's command with its first segment header: complete.
bool framedCommand(const Connection& c)
{
    std::size_t lineEnd = c.command.find('\n');
    return !c.command.empty() && c.command[0] == kLpdFramedJob && lineEnd != std::string::npos &&
           c.command.size() >= lineEnd + 1 + kSegmentHeaderSize;
}

// A complete command that asks only for an answer (a listing or a removal)
// or hands the connection on (framed): its server reads nothing more.
bool shortCommand(const Connection& c)
{
    if (c.command.empty() || c.command.find('\n') == std::string::npos)
        return false;
    const int cmd = static_cast<unsigned char>(c.command[0]);
    return cmd == kLpdSendQueueShort || cmd == kLpdSendQueueLong || cmd == kLpdRemoveJobs || framedCommand(c);
}

// Whether a framed connection may be handed on now: fewer than
// kLpdFramedMax are.
bool framedRoom()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.framedOut < kLpdFramedMax;
}

// The next order of the slot, held for a framed connection from its hand-on
// to a server as if its job were taken (the framed jobs after it wait
// for it) until it is dispatched under it, or let go (lpdJobPlaced); 0 for
// no such slot.
std::uint64_t holdOrder(int slot)
{
    if (slot < 0 || slot >= kLpdSlots)
        return 0;
    std::lock_guard<std::mutex> lk(gMutex);
    Slot& s = gServer.slots[slot];
    if (!s.inUse)
        return 0;
    const std::uint64_t order = ++s.added;
    s.framedOpen.insert(order);
    return order;
}

// Hands a connection to the servers: a framed one is held from now on
// until its job task closes it, and takes its place among its queue's jobs
// now, in the order the listener hands them on.
void toServe(Connection c)
{
    if (framedCommand(c))
        c.order = holdOrder(c.slot);
    {
        std::lock_guard<std::mutex> lk(gMutex);
        c.framed = framedCommand(c);
        c.receives = !shortCommand(c);
        if (c.framed)
            ++gServer.framedOut;
        else
            ++gServer.serving;
        gServer.toServe.push_back(c);
    }
    semGive(gServer.work);
}

// The connections handed to the servers that keep their place: those
// that give way are as good as gone.
int connectionsServed()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.serving + gServer.framedOut - gServer.givingWay;
}

void countWaiting(const std::vector<Connection>& waiting)
{
    std::lock_guard<std::mutex> lk(gMutex);
    gServer.waiting = int(waiting.size());
}

// The queue a framed connection's command names.
std::string framedQueue(const Connection& c) { return c.command.substr(1, c.command.find('\n') - 1); }

// Whether what came after a framed connection's first segment header is
// what its job task's pump takes first: the data of its segments up to its
// first document's end, enough of them for the pump's choice of the job's
// consumer (pumpGathersOn), or kLpdFramedAhead bytes in all (its client
// sends plenty: headers without data, say).
bool firstDataIn(const Connection& c)
{
    if (c.ahead.size() >= std::size_t(kLpdFramedAhead))
        return true;
    auto number = [](const std::string& bytes, std::size_t at) {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < 4; ++i)
            n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
        return n;
    };
    const std::size_t header = c.command.size() - kSegmentHeaderSize;
    std::uint32_t remaining = number(c.command, header);
    bool last = (number(c.command, header + 4) & 1) != 0;
    std::string data;
    std::size_t at = 0;
    for (;;) {
        // A length beyond what a segment may have is the job task's to refuse.
        if (remaining > std::uint32_t(INT32_MAX))
            return true;
        const std::size_t take = std::min(std::size_t(remaining), c.ahead.size() - at);
        data.append(c.ahead, at, take);
        at += take;
        remaining -= std::uint32_t(take);
        if (remaining > 0 || last || data.size() >= std::size_t(kPumpBlockSize))
            break;
        if (c.ahead.size() - at < std::size_t(kSegmentHeaderSize))
            break;
        remaining = number(c.ahead, at);
        last = (number(c.ahead, at + 4) & 1) != 0;
        at += kSegmentHeaderSize;
    }
    const bool ended = remaining == 0 && last;
    if (ended || data.size() >= std::size_t(kPumpBlockSize))
        return true;
    return !data.empty() && !pumpGathersOn(pumpTcp(true), data.data(), int(data.size()), false);
}

// Reads what has come of a framed connection's data, without waiting, until
// its first data are in (firstDataIn) or its client ended its sending side
// (then they are in too: the job task finds the end).  The bytes read, or
// -1 when the connection failed.
int readAhead(Connection& c)
{
    int got = 0;
    c.firstIn = c.firstIn || firstDataIn(c); // an empty first document, say
    while (!c.firstIn) {
        const std::size_t had = c.ahead.size();
        c.ahead.resize(std::size_t(kLpdFramedAhead));
        int n = sockRecvTicks(c.sock, c.ahead.data() + had, int(c.ahead.size() - had), NO_WAIT);
        c.ahead.resize(had + std::size_t(n > 0 ? n : 0));
        if (n == kSockTimedOut)
            break;
        if (n < 0)
            return -1;
        c.firstIn = n == 0 || firstDataIn(c);
        got += n;
    }
    return got;
}

// A framed connection that waits for its first data or its job task is
// closed by the listener: the console says so and why.
void closeFramed(const Connection& c, const std::string& why)
{
    framedEnds(framedQueue(c), why);
    sockClose(c.sock);
}

// The controller stops: the connections the listener holds are closed.
void closeAtStop(const std::vector<Connection>& waiting)
{
    for (const Connection& w : waiting) {
        if (w.framed)
            closeFramed(w, "the controller stops");
        else
            sockClose(w.sock);
    }
}

// Whether the connection may give way to a new one: it waits for its
// command, or (framed) for its first data.  A framed connection whose
// first data came waits for its job task however many others wait.
bool mayGiveWay(const Connection& c) { return !c.framed || !c.firstIn; }

// The connection that gives way to a new one when the server holds as many
// as it may: the one that has waited longest for its command, else the
// framed one that has waited longest for its first data.  Whether one did.
bool giveWay(std::vector<Connection>& waiting)
{
    auto c = std::find_if(waiting.begin(), waiting.end(), [](const Connection& w) { return !w.framed; });
    if (c == waiting.end())
        c = std::find_if(waiting.begin(), waiting.end(), mayGiveWay);
    if (c == waiting.end())
        return false;
    if (c->framed) {
        closeFramed(*c, "its first data have not come and a connection waits to be taken");
    } else {
        std::printf("tcpserver: a connection whose command has not come gives way to one that waits\n");
        sockClose(c->sock);
    }
    waiting.erase(c);
    return true;
}

// Hands on the framed connections whose first data are in, oldest first,
// while fewer than kLpdFramedMax have a job task: none before an older one
// of its queue that still waits for its first data (or its job task), so
// that its queue's jobs reach their job tasks, and take their places, in
// the order they came.
void handOnFramed(std::vector<Connection>& waiting)
{
    std::set<int> behind; // slots with an older framed connection still waiting
    for (auto c = waiting.begin(); c != waiting.end();) {
        if (!c->framed) {
            ++c;
            continue;
        }
        if (!c->firstIn || behind.count(c->slot) || !framedRoom()) {
            behind.insert(c->slot);
            ++c;
            continue;
        }
        toServe(*c);
        c = waiting.erase(c);
    }
}

// The framed connections that wait for their first data: the time since
// they were last counted is counted (with the bytes read meanwhile, n[i] of
// waiting[i]), and one whose client keeps no pace is closed.  A connection
// whose first data came is not waited on any more.
void countFramedPace(std::vector<Connection>& waiting, const std::vector<int>& n)
{
    const std::uint32_t now = tickGet();
    std::vector<Connection> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        Connection& c = waiting[i];
        if (c.framed && !c.firstIn && n[i] >= 0) {
            const std::uint32_t waited = now - c.counted;
            c.counted = now;
            if (!lpdPaceCounts(c.pace, waited, n[i])) {
                closeFramed(c, lpdPaceEnd(c.pace));
                continue;
            }
        }
        if (c.framed && n[i] < 0) {
            closeFramed(c, "the connection was lost");
            continue;
        }
        still.push_back(c);
    }
    waiting.swap(still);
}

// "tcplisten": takes the connections and reads their commands, all side by
// side; a connection whose command is complete goes to a server, a framed
// one once its first data are in and fewer than kLpdFramedMax framed
// connections are at work.
void checkConnections()
{
    std::vector<Connection> waiting; // oldest first
    for (;;) {
        // Offline, the server waits for the printer to come back, but a stop
        // meanwhile ends it: it holds no job a stop must wait for.
        if (SemId online = gServer.online) {
            bool stopped = false;
            while (!stopped && semTake(online, kTicksPerSecond / 10) != OK)
                stopped = lpdStopped();
            if (!stopped)
                semGive(online);
        }
        if (lpdStopped()) {
            closeAtStop(waiting);
            return;
        }
        handOnFramed(waiting);
        const std::uint32_t now = tickGet();
        // Silent too long: a client whose bytes came while the server did
        // not look is not silent, they are read below first.
        std::erase_if(waiting, [&](const Connection& c) {
            if (c.framed || now - c.since < std::uint32_t(kLpdIdleTicks))
                return false;
            char next;
            if (sockPeek(c.sock, &next, 1) != kSockTimedOut)
                return false;
            std::printf("tcpserver: a connection whose command did not come within %d s is closed\n",
                        kLpdIdleTicks / kTicksPerSecond);
            sockClose(c.sock);
            return true;
        });
        int ticks = WAIT_FOREVER;
        auto atMost = [&ticks](int t) { ticks = ticks == WAIT_FOREVER ? t : std::min(ticks, t); };
        // A framed connection whose first data are in waits for its job task
        // with the rest of its data in its socket: it is not watched, only
        // looked at again.
        std::vector<int> socks;
        std::vector<std::size_t> watched; // the waiting connection of each socket
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const Connection& c = waiting[i];
            if (c.framed && c.firstIn) {
                atMost(kTicksPerSecond / 10);
                continue;
            }
            if (c.framed)
                atMost(std::max(int(lpdPaceLeft(c.pace)) - int(now - c.counted), 0));
            else
                atMost(int(c.since + kLpdIdleTicks - now));
            socks.push_back(c.sock);
            watched.push_back(i);
        }
        // With as many connections as it may hold and none waiting that may
        // give way, a new one waiting to be taken is taken in the place of a
        // slow job; with none such, the server takes no new one until a
        // server is done with its own.
        bool room = std::any_of(waiting.begin(), waiting.end(), mayGiveWay) ||
                    int(waiting.size()) + connectionsServed() < kLpdConnectionsMax;
        if (!room && sockAwait(&gServer.listener, 1, NO_WAIT, nullptr) > 0)
            room = slowestGivesWay();
        if (!room)
            atMost(kTicksPerSecond / 10);
        if (room)
            socks.push_back(gServer.listener);
        std::unique_ptr<bool[]> ready(new bool[socks.size() + 1]());
        countWaiting(waiting);
        gServer.busy = false;
        int n = socks.empty() ? (taskDelay(ticks), kSockTimedOut)
                              : sockAwait(socks.data(), int(socks.size()), ticks, ready.get());
        gServer.busy = true;
        if (n == -1) {
            std::printf("Accept failed for TCPserver\n");
            taskDelay(kTicksPerSecond);
            continue;
        }
        std::vector<bool> gone(waiting.size(), false);
        std::vector<int> read(waiting.size(), 0); // a framed connection's data read now
        for (std::size_t k = 0; k < watched.size(); ++k) {
            Connection& c = waiting[watched[k]];
            if (!ready[k])
                continue;
            if (c.framed) {
                read[watched[k]] = readAhead(c);
                continue;
            }
            if (!readCommand(c))
                continue;
            if (framedCommand(c)) {
                // Its first data are read here too, the pace of its client
                // counted from its first header on.
                c.framed = true;
                c.slot = slotFor(framedQueue(c));
                c.counted = tickGet();
                read[watched[k]] = readAhead(c);
                continue;
            }
            toServe(c);
            gone[watched[k]] = true;
        }
        std::vector<Connection> still;
        std::vector<int> stillRead;
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (!gone[i]) {
                still.push_back(waiting[i]);
                stillRead.push_back(read[i]);
            }
        waiting.swap(still);
        countFramedPace(waiting, stillRead);
        handOnFramed(waiting);
        if (!room || !ready[socks.size() - 1])
            continue;
        // (Those that waited for their command may have gone to their
        // servers meanwhile: a slow job gives way then, or nobody is taken.)
        if (int(waiting.size()) + connectionsServed() >= kLpdConnectionsMax && !giveWay(waiting) &&
            !slowestGivesWay())
            continue;
        Connection c;
        c.sock = sockAccept(gServer.listener, &c.local);
        if (c.sock < 0 && lpdStopped()) {
            closeAtStop(waiting);
            return;
        }
        if (c.sock < 0) {
            std::printf("Accept failed for TCPserver\n");
            taskDelay(kTicksPerSecond);
            continue;
        }
        c.since = tickGet();
        waiting.push_back(c);
    }
}

// A server: serves the connections "tcplisten" hands over, one at a time,
// and passes their jobs to their queues.
void serveConnections(int server)
{
    for (;;) {
        if (semTake(gServer.work, WAIT_FOREVER) != OK)
            return;
        Connection c;
        {
            std::lock_guard<std::mutex> lk(gMutex);
            if (gServer.toServe.empty())
                continue;
            c = gServer.toServe.front();
            gServer.toServe.pop_front();
            gServer.servers[server] = {true, c.receives, ++gServer.taken, -1, false};
        }
        SocketLink link(c, server);
        LpdConnectionResult r =
            lpdServeConnection(link, [&c](LpdJobNode* node) { dispatch(node, c.sock, LpdConnectionResult{}); });
        if (!r.keepOpen)
            sockClose(c.sock);
        if (c.framed && !r.framed) {
            framedClosed(); // not a framed job after all: closed
            lpdJobPlaced(c.slot, c.order);
        }
        for (LpdJobNode* node : r.jobs) {
            if (r.framed)
                node->framedAhead = std::move(c.ahead);
            dispatch(node, c.sock, r, r.framed ? c.order : 0);
        }
        std::lock_guard<std::mutex> lk(gMutex);
        Server::Held& me = gServer.servers[server];
        if (me.givesWay)
            --gServer.givingWay;
        me = Server::Held{};
        if (!c.framed)
            --gServer.serving;
    }
}

} // namespace

} // namespace lpd

using namespace lpd;

void lpdSetOnline(SemId online)
{
    std::lock_guard<std::mutex> lk(gMutex);
    gServer.online = online;
}

int lpdConnectionsHeld()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gServer.waiting + gServer.serving + gServer.framedOut;
}

void lpdReset()
{
    std::lock_guard<std::mutex> lk(gMutex);
    // The listening socket is shut, which wakes "tcplisten" out of accept,
    // but not closed: a task of the stopped kernel may still be on its way
    // into accept, and a reused descriptor would hand it the next test's
    // clients.
    if (gServer.listener >= 0)
        sockShutdown(gServer.listener);
    for (Slot& s : gServer.slots)
        for (LpdSlotMsg& m : s.jobs)
            delete m.node; // the jobs no listener took (their files stay)
    gServer = Server{};
    forgetHeld();
    for (LpdJobNode* node : gKept)
        delete node;
    gKept.clear();
    forgetSharedFiles();
    forgetPromises();
}

int tcpQueueNumber(const char* name)
{
    if (!name)
        return -1;
    std::lock_guard<std::mutex> lk(gMutex);
    for (const Slot& s : gServer.slots)
        if (s.inUse && s.name == name)
            return s.queue;
    return -1;
}

namespace {

// Hands the kept jobs of the queue named so to its slot, as if just
// received.
void handOnKept(const std::string& queueName)
{
    std::vector<LpdJobNode*> jobs;
    std::erase_if(gKept, [&](LpdJobNode* node) {
        if (node->queueName != queueName)
            return false;
        jobs.push_back(node);
        return true;
    });
    for (LpdJobNode* node : jobs)
        dispatch(node, -1, LpdConnectionResult{});
}

} // namespace

int TCPInitServer(const char* queueName, int queueNumber)
{
    if (gServer.listener < 0) {
        // Jobs are received into the temporary directory.
        if (S_FileExists("/scsi0/tmp") != 0)
            S_DirectoryCreate("/scsi0/tmp");
        // Before the first client is served: the jobs of an earlier start
        // that are not spooled yet are kept, the rest of its files go.
        unsigned lastTag = 0;
        for (LpdJobNode* node : gKept)
            delete node;
        gKept = lpdKeptJobsAtStart(&lastTag);
        shareFiles(gKept);
        promiseKeptJobs(gKept);
        jobTagsAbove(lastTag);
        std::string reason;
        int s = sockListen(kLpdPort, kLpdBacklog, &reason);
        if (s < 0) {
            std::printf("tcpserver: error binding socket\n");
            std::printf("tcpserver: port %d on %s: %s\n", kLpdPort + netPortOffset(), netListenAddress().c_str(),
                        reason.c_str());
            return -1;
        }
        gServer.listener = s;
        gServer.work = semCCreate(SEM_Q_FIFO, 0);
        gServer.fileSlots = semCCreate(SEM_Q_FIFO, kLpdFilesOpen);
        for (int i = 0; i < kLpdServers; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "tcpserve%d", i);
            taskSpawn(name, 100, 0, 8000, [i] { serveConnections(i); });
        }
        gServer.task = taskSpawn("tcplisten", 100, 0, 8000, TaskBody(checkConnections));
    }
    int slot = lpdAddSlot(queueName, queueNumber);
    if (slot < 0)
        kernelFatal("tcpserver: no free queue slot");
    handOnKept(gServer.slots[slot].name);
    return slot;
}

int lpdAddSlot(const char* queueName, int queueNumber)
{
    std::lock_guard<std::mutex> lk(gMutex);
    for (int i = 0; i < kLpdSlots; ++i) {
        Slot& s = gServer.slots[i];
        if (s.inUse)
            continue;
        s.wake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        s.wakeFramed = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (!s.wake || !s.wakeFramed)
            return -1;
        s.jobs.clear();
        s.added = 0;
        s.unplaced.clear();
        s.framedAsking.clear();
        s.framedOpen.clear();
        s.orderWaiters.clear();
        s.inUse = true;
        s.queue = queueNumber;
        s.name = std::string(queueName ? queueName : "").substr(0, 32);
        return i;
    }
    return -1;
}

int lpdNextJob(int slot, int kind, std::uint64_t* order)
{
    if (slot < 0 || slot >= kLpdSlots)
        return -1;
    for (;;) {
        SemId wake = 0;
        {
            std::lock_guard<std::mutex> lk(gMutex);
            const Slot& s = gServer.slots[slot];
            if (!s.inUse)
                return -1;
            auto m = std::find_if(s.jobs.begin(), s.jobs.end(),
                                  [kind](const LpdSlotMsg& j) { return kind < 0 || (j.framed != 0) == (kind != 0); });
            if (m != s.jobs.end()) {
                if (order)
                    *order = m->order;
                return m->framed ? 1 : 0;
            }
            wake = kind > 0 ? s.wakeFramed : s.wake;
        }
        if (semTake(wake, WAIT_FOREVER) != OK)
            return -1;
    }
}

bool lpdTakeJob(int slot, int framed, LpdSlotMsg* job, std::uint64_t order)
{
    if (slot < 0 || slot >= kLpdSlots)
        return false;
    std::lock_guard<std::mutex> lk(gMutex);
    Slot& s = gServer.slots[slot];
    auto m = std::find_if(s.jobs.begin(), s.jobs.end(), [framed, order](const LpdSlotMsg& j) {
        return (j.framed != 0) == (framed != 0) && (order == 0 || j.order == order);
    });
    if (m == s.jobs.end())
        return false;
    // A framed job before it that asked its turn since the listener looked
    // goes for its consumer first.
    if (!framed && !s.framedAsking.empty() && *s.framedAsking.begin() < m->order)
        return false;
    *job = *m;
    s.jobs.erase(m);
    if (!framed)
        s.unplaced.insert(job->order);
    else
        s.framedOpen.insert(job->order);
    return true;
}

namespace {

// Gives every order waiter its wake-up; called without the lock held.
void wakeOrderWaiters(std::vector<SemId>& waiters)
{
    for (SemId w : waiters)
        semGive(w);
    waiters.clear();
}

} // namespace

void lpdAwaitOrder(int slot, std::uint64_t order, bool framed)
{
    if (slot < 0 || slot >= kLpdSlots)
        return;
    SemId own = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!own)
        kernelFatal("tcpserver: no semaphore for a job's turn");
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(gMutex);
            Slot& s = gServer.slots[slot];
            std::erase(s.orderWaiters, own); // still there after a look on the clock
            bool before = false;
            if (framed) {
                // After the LPD jobs that came before it and the framed
                // jobs before it that may still turn out to be jobs.
                s.framedAsking.insert(order);
                auto earlier = [order](const std::set<std::uint64_t>& jobs) {
                    return !jobs.empty() && *jobs.begin() < order;
                };
                before = earlier(s.unplaced) || earlier(s.framedOpen) || earlier(s.framedAsking) ||
                         std::any_of(s.jobs.begin(), s.jobs.end(), [order](const LpdSlotMsg& j) { return j.order < order; });
            } else {
                before = !s.framedAsking.empty() && *s.framedAsking.begin() < order;
            }
            if (!s.inUse || !before)
                break;
            s.orderWaiters.push_back(own);
        }
        // Each change of the order gives the semaphore; the look again
        // each second only bounds the wait, should one ever be missed.
        semTake(own, kTicksPerSecond);
    }
    semDelete(own);
}

void lpdJobPlaced(int slot, std::uint64_t order)
{
    if (slot < 0 || slot >= kLpdSlots)
        return;
    std::vector<SemId> waiters;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        Slot& s = gServer.slots[slot];
        const bool held = s.unplaced.erase(order) + s.framedAsking.erase(order) + s.framedOpen.erase(order) > 0;
        if (!held)
            return;
        waiters.swap(s.orderWaiters);
    }
    wakeOrderWaiters(waiters);
}

void lpdOrderChanged()
{
    std::vector<SemId> waiters;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        for (Slot& s : gServer.slots) {
            waiters.insert(waiters.end(), s.orderWaiters.begin(), s.orderWaiters.end());
            s.orderWaiters.clear();
        }
    }
    wakeOrderWaiters(waiters);
}

int TCPCheckJob(int slot, int* socket, LpdJobNode** node, int* firstLength, int* framed, int* lastFlag)
{
    LpdSlotMsg m;
    for (;;) {
        int kind = lpdNextJob(slot);
        if (kind < 0)
            return 0;
        if (lpdTakeJob(slot, kind, &m))
            break;
    }
    *socket = m.socket;
    *node = m.node;
    *firstLength = m.firstLength;
    *framed = m.framed;
    *lastFlag = m.lastFlag;
    return 1;
}

void TCPShutdown()
{
    if (gServer.task && taskIdVerify(gServer.task) == OK && !gServer.busy) {
        taskSuspend(gServer.task);
        gServer.suspended = true;
    }
}

void TCPResume()
{
    if (gServer.suspended) {
        taskResume(gServer.task);
        gServer.suspended = false;
    }
}

void lpdStopTakingJobs()
{
    {
        std::lock_guard<std::mutex> lk(gMutex);
        gServer.stopping = true;
        // Shut, not closed, as at lpdReset: the server task wakes out of
        // accept and a client's connect is refused from now on.
        if (gServer.listener >= 0)
            sockShutdown(gServer.listener);
        else
            gServer.ended = true;
    }
    // The server task an offline printer suspended goes on, to end: a stop
    // of an offline controller does not wait for it.
    TCPResume();
}

bool lpdStopped()
{
    std::lock_guard<std::mutex> lk(gMutex);
    if (gServer.stopping)
        gServer.ended = true;
    return gServer.stopping;
}

int lpdJobsNotTaken()
{
    std::lock_guard<std::mutex> lk(gMutex);
    int n = gServer.stopping ? gServer.serving + (gServer.ended ? 0 : 1) : 0;
    for (const Slot& s : gServer.slots)
        if (s.inUse)
            n += int(s.jobs.size());
    return n;
}
