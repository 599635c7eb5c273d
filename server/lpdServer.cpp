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
#include <string>
#include <vector>

#include "host/service/files.h"
#include "host/service/misc.h"
#include "platform/sockets.h"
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

void dispatch(LpdJobNode* node, int sock, const LpdConnectionResult& r)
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
        m.order = ++gServer.slots[slot].added;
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

// Hands a connection to the servers: a framed one is held from now on
// until its job task closes it.
void toServe(Connection c)
{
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

// The connection that gives way to a new one when the server holds as many
// as it may: the one that has waited longest for its command, else the
// framed one that has waited longest for its job task.
void giveWay(std::vector<Connection>& waiting)
{
    auto c = std::find_if(waiting.begin(), waiting.end(), [](const Connection& w) { return !w.framed; });
    if (c == waiting.end())
        c = waiting.begin();
    if (c == waiting.end())
        return;
    sockClose(c->sock);
    waiting.erase(c);
}

// "tcplisten": takes the connections and reads their commands, all side by
// side; a connection whose command is complete goes to a server, a framed
// one once fewer than kLpdFramedMax framed connections are at work.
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
            for (const Connection& w : waiting)
                sockClose(w.sock);
            return;
        }
        // Framed connections waiting for their job task, oldest first.
        for (auto c = waiting.begin(); c != waiting.end();) {
            if (c->framed && framedRoom()) {
                toServe(*c);
                c = waiting.erase(c);
            } else {
                ++c;
            }
        }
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
        // The command's data stays in the socket of a framed connection that
        // waits for its job task: it is not watched, only looked at again.
        std::vector<int> socks;
        std::vector<std::size_t> watched; // the waiting connection of each socket
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].framed) {
                atMost(kTicksPerSecond / 10);
                continue;
            }
            atMost(int(waiting[i].since + kLpdIdleTicks - now));
            socks.push_back(waiting[i].sock);
            watched.push_back(i);
        }
        // With as many connections as it may hold and none waiting for its
        // command to give way, a new one waiting to be taken is taken in
        // the place of a slow job; with none such, the server takes no new
        // one until a server is done with its own.
        bool room = !waiting.empty() || int(waiting.size()) + connectionsServed() < kLpdConnectionsMax;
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
        for (std::size_t k = 0; k < watched.size(); ++k) {
            Connection& c = waiting[watched[k]];
            if (!ready[k] || !readCommand(c))
                continue;
            if (framedCommand(c) && !framedRoom()) {
                c.framed = true; // waits for a job task
                continue;
            }
            toServe(c);
            gone[watched[k]] = true;
        }
        std::vector<Connection> still;
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (!gone[i])
                still.push_back(waiting[i]);
        waiting.swap(still);
        if (!room || !ready[socks.size() - 1])
            continue;
        // (Those that waited for their command may have gone to their
        // servers meanwhile: a slow job gives way then, or nobody is taken.)
        if (int(waiting.size()) + connectionsServed() >= kLpdConnectionsMax) {
            if (!waiting.empty())
                giveWay(waiting);
            else if (!slowestGivesWay())
                continue;
        }
        Connection c;
        c.sock = sockAccept(gServer.listener, &c.local);
        if (c.sock < 0 && lpdStopped()) {
            for (const Connection& w : waiting)
                sockClose(w.sock);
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
        if (c.framed && !r.framed)
            framedClosed(); // not a framed job after all: closed
        for (LpdJobNode* node : r.jobs)
            dispatch(node, c.sock, r);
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
