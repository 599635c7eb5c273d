// Listings and removals: the jobs the server received and answered as
// taken, until they are in their queue's hands, and the queue listings and
// removals over them, the queue manager's jobs and the jobs at work.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/interp/rodaClient.h"
#include "host/service/fileStream.h"
#include "server/despooler.h"
#include "server/jobLog.h"
#include "server/jobsAtWork.h"
#include "server/lpd.h"
#include "server/lpdKept.h"
#include "server/lpdState.h"
#include "server/pqm.h"

namespace lpd {

namespace {

// A job the server received and answered as taken, from its receipt until
// it is in the hands of its queue: spooled into the queue manager, or with
// the interpreter and then printed (the interpreter's lists know it by its
// id only, its description there holds a short name).  Oldest first.
struct HeldJob {
    const LpdJobNode* node = nullptr; // until its job task has closed it
    int queue = -1;
    // Its number in the listing (see numberFor).
    long number = 0;
    int reserved = -1; // the queue manager's number kept for it, a queue's job
    std::string user;
    std::string name;
    long bytes = 0;
    MsgQId taskQueue = 0;    // its job task's, once one has taken it
    int interpreterJob = -1; // the interpreter's id, once it has the job
    std::uint64_t handOver = 0; // when the interpreter got it (gHandOvers)
    bool removed = false;       // lprm removed it after a job task took it
    int pqmJob = -1;            // the queue manager's job the spooler puts it in, once it is about to
    std::uint64_t id = 0;       // which job it is, from its receipt on (gHeldIds)
    std::int32_t received = 0;  // when it was received
    bool unbegun = false;       // removed, and ended by its job task before any consumer had it
};

std::mutex gHeldMutex;
std::vector<HeldJob> gHeld;
std::uint64_t gHeldIds = 0; // under gHeldMutex
// Counts the jobs handed to the interpreter, so that a look at the jobs at
// work is known to be older than a job handed over after it.
std::atomic<std::uint64_t> gHandOvers{0};
// A job at work that lprm stopped: it has ended for its owner, is listed no
// more, and no other removal answers for it.  Known by its queue and number
// (a despooled job keeps both from the moment the despooler takes it out of
// its queue), and by the interpreter's id once it has one.  Under
// gHeldMutex.
struct Stopped {
    int queue = -1;
    long number = 0;
    int job = -1;
    std::uint64_t look = 0; // the looks at the jobs at work begun before it was stopped
};
std::vector<Stopped> gCancelled;
// Counts the looks at the jobs at work, so that a job stopped after a look
// began is not forgotten for being missing from it.
std::atomic<std::uint64_t> gAtWorkLooks{0};

// The queue's jobs a removal destroys in one moment under the queue
// manager's lock, and answers for, before it lets the others at the queue.
constexpr std::size_t kRemovalStep = 8;

// The jobs at work, and the hand-overs counted before they were looked at.
struct AtWork {
    std::vector<JobAtWork> jobs;
    std::uint64_t handOvers = 0;
    std::uint64_t look = 0;
    bool has(int job) const
    {
        return std::any_of(jobs.begin(), jobs.end(), [&](const JobAtWork& w) { return w.job == job; });
    }
    bool has(const Stopped& s) const;
};
// Whether a job stopped is this one at work: the same queue and number
// (which a despooled job keeps from the moment it is taken, and a job that
// came straight to the interpreter has from its id) and, where both are
// known, the same id of the interpreter's: a later job under a number or
// an id given again is another.
bool sameJob(const Stopped& s, const JobAtWork& w)
{
    return s.queue == w.queue && s.number == w.number && (s.job < 0 || w.job < 0 || s.job == w.job);
}
bool AtWork::has(const Stopped& s) const
{
    return std::any_of(jobs.begin(), jobs.end(), [&](const JobAtWork& w) { return sameJob(s, w); });
}
AtWork atWorkNow()
{
    AtWork now;
    now.handOvers = gHandOvers.load();
    now.look = ++gAtWorkLooks;
    now.jobs = jobsAtWork();
    return now;
}

// The owner and name the control file gives, as the listing shows them.
void describeHeld(HeldJob* held)
{
    FileStream* f = FileStream::open(tmpPath(held->node->stored).c_str(), "r");
    if (!f)
        return;
    for (;;) {
        bool end = false;
        std::string line = controlLine(f, kLpdControlLineMax, &end);
        if (end)
            break;
        if (line.empty())
            continue;
        if (line[0] == kLpdUserId && held->user.empty())
            held->user = line.substr(1);
        else if (line[0] == kLpdJobName && held->name.empty())
            held->name = line.substr(1, kLpdJobNameMax);
    }
    FileStream::close(f);
}

// Forgets the held jobs pick() names, under gHeldMutex; the numbers the
// queue manager kept for them go to *release, to be given back once the
// lock is left (the queue manager's lock is taken before this one).
template <typename Pick>
void dropHeld(Pick pick, std::vector<int>* release)
{
    std::erase_if(gHeld, [&](const HeldJob& h) {
        if (!pick(h))
            return false;
        if (h.reserved >= 0)
            release->push_back(h.reserved);
        return true;
    });
}

void releaseNumbers(const std::vector<int>& numbers)
{
    for (int n : numbers)
        PQMReleaseJobNumber(n);
}

// What the job log keeps of a received job lprm removed before the
// interpreter or its queue had it.
JobLogWaitingJob waitingJob(const HeldJob& h)
{
    JobLogWaitingJob job;
    job.document = h.name;
    job.user = h.user;
    job.bytes = std::int32_t(std::min<long>(h.bytes, 0x7fffffff));
    job.received = h.received;
    return job;
}

void logRemoved(const std::vector<JobLogWaitingJob>& jobs)
{
    for (const JobLogWaitingJob& job : jobs)
        S_JobLogWaitingJobRemoved(job);
}

// The jobs stopped that have ended by the look `now` (stopped before it
// began, and missing from it) are forgotten, so that none is taken for a
// later job.  Under gHeldMutex.
void forgetStopped(const AtWork& now)
{
    std::erase_if(gCancelled, [&](const Stopped& s) { return s.look < now.look && !now.has(s); });
}

// A job the interpreter had is listed no more once it is out of its lists;
// one handed over after they were looked at is not known there yet.
void dropPrinted(const AtWork& now, std::vector<int>* release)
{
    dropHeld([&](const HeldJob& h) {
        return h.interpreterJob >= 0 && h.handOver <= now.handOvers && !now.has(h.interpreterJob);
    }, release);
    forgetStopped(now);
}

// The number a received job is listed under, from its receipt until it is
// in its queue's hands, so that no two jobs listed in a queue share one:
// for a queue of the queue manager the number the queue will give it
// (reserved there from now on), for the direct queue its client's number
// (the three digits of the control file's name "cfA123host") unless a job
// listed there has that, else the next number up that none has.  The
// interpreter gives no job of its own a number a received job waits under
// (lpdNumberHeld).  Under gHeldMutex.
long numberFor(const HeldJob& held, long client, const AtWork& now)
{
    if (held.reserved >= 0)
        return held.reserved;
    // One look at each job listed, however many wait (a connection may
    // bring thousands under the numbers 0 to 999).
    std::vector<bool> taken(kPQMMaxJobs);
    auto take = [&](long n) {
        if (n >= 0 && n < kPQMMaxJobs)
            taken[std::size_t(n)] = true;
    };
    for (const HeldJob& h : gHeld)
        if (h.queue == held.queue)
            take(h.number);
    for (const JobAtWork& w : now.jobs)
        if (w.queue == held.queue)
            take(w.number);
    for (long n = client, tries = 0; tries < kPQMMaxJobs; ++tries, n = (n + 1) % kPQMMaxJobs)
        if (!taken[std::size_t(n)])
            return n;
    return client;
}

bool cancelled(const JobAtWork& w)
{
    return std::any_of(gCancelled.begin(), gCancelled.end(), [&](const Stopped& s) { return sameJob(s, w); });
}

} // namespace

// The job the server is about to hand to its queue's listener.
void holdJob(const LpdJobNode* node, int queue)
{
    if (node->name.empty())
        return; // a framed connection: its client waits on it, nothing is held
    HeldJob held;
    held.node = node;
    held.queue = queue;
    held.bytes = node->bytes;
    held.received = std::int32_t(std::time(nullptr));
    long client = 0;
    for (std::size_t i = 3; i < 6 && i < node->name.size() && std::isdigit(static_cast<unsigned char>(node->name[i])); ++i)
        client = client * 10 + (node->name[i] - '0');
    if (queue > 0)
        held.reserved = std::max(PQMReserveJobNumber(), -1);
    describeHeld(&held);
    AtWork now = atWorkNow();
    std::vector<int> release;
    {
        std::lock_guard<std::mutex> lk(gHeldMutex);
        dropPrinted(now, &release);
        held.number = numberFor(held, client, now);
        held.id = ++gHeldIds;
        gHeld.push_back(held);
    }
    releaseNumbers(release);
}

namespace {

HeldJob* heldFor(const LpdJobNode* node)
{
    for (HeldJob& h : gHeld)
        if (node && h.node == node)
            return &h;
    return nullptr;
}

// "1st", "2nd", "3rd", "4th" ... "11th", "12th", "13th" ... "21st", "22nd".
std::string rankText(int n)
{
    const char* suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) {
        switch (n % 10) {
        case 1: suffix = "st"; break;
        case 2: suffix = "nd"; break;
        case 3: suffix = "rd"; break;
        default: break;
        }
    }
    return std::to_string(n) + suffix;
}

// One line of a queue listing.
struct ListedJob {
    std::string rank;
    std::string user;
    long number = 0;
    std::string name;
    long bytes = 0;
    int active = -1; // the interpreter's id of a job at work, else -1
};

// The jobs of the queue the controller is working on, but those lprm
// cancelled already; one received here has the owner its client gave
// (the interpreter may not have its description yet).
std::vector<ListedJob> activeJobs(int queue)
{
    std::vector<JobAtWork> atWork = jobsAtWork();
    std::vector<ListedJob> jobs;
    std::lock_guard<std::mutex> lk(gHeldMutex);
    for (const JobAtWork& w : atWork) {
        if (w.queue != queue || cancelled(w))
            continue;
        std::string user = w.user;
        for (const HeldJob& h : gHeld)
            if (w.job >= 0 && h.interpreterJob == w.job && !h.user.empty())
                user = h.user;
        jobs.push_back({"active", user, w.number, w.name, w.bytes, w.job});
    }
    return jobs;
}

// Every job of the queue that has not ended, in order, once each: those at
// work, those spooled, then those received that no job task has taken
// into its queue yet.  The jobs at the engine come first, oldest first
// (one whose last sheets are on their way before the one printing).  The
// first is "active" if it is at work and interpreted (a despooled job may
// wait for the interpreter); the others are ranked behind it.  A job lprm
// removed or cancelled has ended.
std::vector<ListedJob> listedJobs(int queue)
{
    // The queue's list and the received jobs are looked at in one moment
    // (a job the spooler puts into the queue is in the one or, known by the
    // queue manager's job it goes to, in both), then the jobs at work: a job
    // moves on from the received ones to its queue and from its queue to
    // the jobs at work, so that each one there all along is found once.
    std::vector<PQMJobInfo> inQueue;
    std::vector<HeldJob> heldThen;
    auto lookAtHeld = [&] {
        std::lock_guard<std::mutex> lk(gHeldMutex);
        for (const HeldJob& h : gHeld)
            if (h.queue == queue)
                heldThen.push_back(h);
    };
    if (queue <= 0 || !PQMQueueJobs(queue, &inQueue, lookAtHeld))
        lookAtHeld();
    AtWork now = atWorkNow();
    std::stable_partition(now.jobs.begin(), now.jobs.end(),
                          [](const JobAtWork& w) { return w.stage == JobAtWork::Finishing; });
    auto inQueueThen = [&](int pqmJob) {
        return pqmJob >= 0 && std::any_of(inQueue.begin(), inQueue.end(),
                                          [&](const PQMJobInfo& i) { return i.jobNumber == pqmJob; });
    };
    std::vector<ListedJob> queued;
    for (const PQMJobInfo& info : inQueue) {
        // Taken out of its queue for the interpreter since.
        const bool atWork = std::any_of(now.jobs.begin(), now.jobs.end(), [&](const JobAtWork& w) {
            return w.queue == queue && w.number == info.jobNumber;
        });
        if (!atWork)
            queued.push_back({"", info.user, long(info.jobNumber), info.job, long(info.totalBytes)});
    }
    std::vector<ListedJob> jobs;
    std::vector<int> release;
    // Nothing waits under this lock (the lists above are the queue
    // manager's and the interpreter's, under their own).
    std::unique_lock<std::mutex> lk(gHeldMutex);
    dropPrinted(now, &release);
    // A job task that has taken a received job hands it to the interpreter:
    // until it knows the interpreter's id, the job is listed as received.
    const bool handingOver = std::any_of(gHeld.begin(), gHeld.end(), [&](const HeldJob& h) {
        return h.queue == queue && h.taskQueue && h.interpreterJob < 0 && !h.removed;
    });
    for (const JobAtWork& w : now.jobs) {
        if (w.queue != queue || cancelled(w))
            continue;
        ListedJob j{"", w.user, w.number, w.name, w.bytes, w.job};
        bool removed = false, held = false;
        // Received here: the owner, name and size as the client gave them.
        for (const HeldJob& h : gHeld)
            if (w.job >= 0 && h.interpreterJob == w.job) {
                j.user = h.user.empty() ? j.user : h.user;
                j.name = h.name.empty() ? j.name : h.name;
                j.bytes = h.bytes;
                removed = h.removed;
                held = true;
            }
        // The interpreter has just begun that job and nothing describes it
        // yet: it is listed once, as received.
        const bool beginning = w.stage == JobAtWork::Ripping && !held && w.user.empty() && w.name.empty();
        if (!removed && !(beginning && handingOver))
            jobs.push_back(j);
    }
    jobs.insert(jobs.end(), queued.begin(), queued.end());
    // Received and not yet in the hands of the queue: those of the moment
    // the queue was looked at, and those received since.  One the spooler
    // has put into the queue since is still listed; one handed to the
    // interpreter is listed at work once the jobs at work were looked at
    // after it, and as received until then.
    auto listedAsReceived = [&](const HeldJob& h) {
        if (h.removed || inQueueThen(h.pqmJob))
            return false;
        return h.interpreterJob < 0 || (h.handOver > now.handOvers && !now.has(h.interpreterJob));
    };
    for (const HeldJob& then : heldThen) {
        auto still = std::find_if(gHeld.begin(), gHeld.end(), [&](const HeldJob& h) { return h.id == then.id; });
        if (listedAsReceived(still == gHeld.end() ? then : *still))
            jobs.push_back({"", then.user, then.number, then.name, then.bytes});
    }
    for (const HeldJob& h : gHeld) {
        const bool seen = std::any_of(heldThen.begin(), heldThen.end(), [&](const HeldJob& t) { return t.id == h.id; });
        if (h.queue == queue && !seen && listedAsReceived(h))
            jobs.push_back({"", h.user, h.number, h.name, h.bytes});
    }
    lk.unlock();
    releaseNumbers(release);
    // One job is active: the first, when the controller works on it.
    int rank = 0;
    for (ListedJob& j : jobs) {
        bool active = &j == &jobs.front() && j.active >= 0;
        j.rank = active ? "active" : rankText(++rank);
    }
    return jobs;
}

} // namespace

void sendQueueState(Reader& r, int queue, const std::vector<std::string>& rest)
{
    if (queue < 0) {
        r.send("no entries\n");
        return;
    }
    std::vector<long> numbers;
    std::vector<std::string> users;
    for (const auto& w : rest) {
        if (std::isdigit(static_cast<unsigned char>(w[0]))) {
            if (numbers.size() < 20)
                numbers.push_back(std::strtol(w.c_str(), nullptr, 10));
        } else if (users.size() < 20) {
            users.push_back(w.substr(0, 31));
        }
    }
    std::vector<ListedJob> jobs = listedJobs(queue);
    std::string lines;
    for (const ListedJob& j : jobs) {
        bool match = numbers.empty() && users.empty();
        for (long n : numbers)
            match = match || n == j.number;
        for (const auto& u : users)
            match = match || u == j.user;
        if (!match)
            continue;
        // The whole document name: clients print the line as it comes.
        char head[64];
        std::snprintf(head, sizeof head, "%-6s %-9.9s %04ld  ", j.rank.c_str(), j.user.c_str(), j.number);
        char tail[40];
        std::snprintf(tail, sizeof tail, " %ld bytes\n", j.bytes);
        std::string name = j.name;
        if (name.size() < 37)
            name.append(37 - name.size(), ' ');
        lines += head + name + tail;
    }
    if (lines.empty()) {
        r.send("no entries\n");
        return;
    }
    std::string all = "Rank   Owner      Job  Files                                 Total Size\n" + lines;
    for (std::size_t i = 0; i < all.size(); i += 128)
        r.send(all.substr(i, 128));
}

namespace {

// Claims for this removal the received jobs of the queue that named()
// picks and that are not in the queue's hands yet: no job task put one
// into its queue (one the spooler has put there is the queue's, one the
// interpreter has is at work).  A job claimed is removed from then on:
// the spooler puts it into no queue (it asks in the moment it would
// append it, under the queue manager's lock: a removal that claims under
// that lock too finds each job either in the queue or here), its job task
// ends it.  In the server's order.
struct Claimed {
    std::uint64_t id = 0;
    long number = 0; // as it was listed
};
std::vector<Claimed> claimReceived(int queue, const std::function<bool(long, const std::string&)>& named)
{
    std::vector<Claimed> claimed;
    std::lock_guard<std::mutex> held(gHeldMutex);
    for (HeldJob& h : gHeld) {
        if (h.queue != queue || h.interpreterJob >= 0 || h.pqmJob >= 0 || h.removed || !h.node ||
            !named(h.number, h.user))
            continue;
        h.removed = true;
        claimed.push_back({h.id, h.number});
    }
    return claimed;
}

// Ends the received jobs this removal claimed: those still in the
// server's list go with their files; one a job task has taken is ended by
// that task at its next step (the interpreter, if it has it by then, is
// told to cancel it), or was ended by it already.  The names its files are
// kept under (the control file's), of those left to their tasks.
std::vector<std::string> endClaimed(const std::vector<Claimed>& claimed)
{
    std::vector<LpdJobNode*> dropped;
    std::vector<int> release;
    std::vector<JobLogWaitingJob> logged;
    std::vector<std::string> withTasks;
    {
        std::lock_guard<std::mutex> slots(gMutex);
        std::lock_guard<std::mutex> held(gHeldMutex);
        for (const Claimed& c : claimed) {
            auto h = std::find_if(gHeld.begin(), gHeld.end(), [&](const HeldJob& j) { return j.id == c.id; });
            if (h == gHeld.end() || !h->node)
                continue;
            bool inList = false;
            for (Slot& s : gServer.slots) {
                auto m = std::find_if(s.jobs.begin(), s.jobs.end(), [&](const LpdSlotMsg& j) { return j.node == h->node; });
                if (m == s.jobs.end())
                    continue;
                // No job task ever had it: it goes here, into the log too.
                inList = true;
                dropped.push_back(m->node);
                s.jobs.erase(m);
                logged.push_back(waitingJob(*h));
                if (h->reserved >= 0)
                    release.push_back(h->reserved);
                gHeld.erase(h);
                break;
            }
            if (!inList)
                withTasks.push_back(h->node->stored);
        }
    }
    releaseNumbers(release);
    logRemoved(logged);
    if (!dropped.empty())
        lpdOrderChanged(); // a framed job may wait for one of them
    for (LpdJobNode* node : dropped) {
        deleteJobFiles(*node);
        delete node;
    }
    return withTasks;
}

// The names the files of the jobs the server received are kept under,
// of those the spooler put into the queue as the queue manager's jobs
// given.
std::vector<std::string> keptAs(int queue, const std::vector<PQMJobInfo>& jobs)
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> held(gHeldMutex);
    for (const HeldJob& h : gHeld)
        for (const PQMJobInfo& info : jobs)
            if (h.node && h.queue == queue && h.pqmJob == info.jobNumber)
                names.push_back(h.node->stored);
    return names;
}

// What a removal names: with `current`, the agent's current job (the first
// at work that it may remove and that is still there to cancel: one
// waiting for paper, not the job being interpreted behind it; or, with none
// at work, its first job waiting in the queue, a held one, say); otherwise
// each job `wanted` picks among those it may remove.
struct Removal {
    bool current = false;
    std::function<bool(const std::string& owner)> mayRemove;
    std::function<bool(long number, const std::string& owner)> wanted;
    // Told of each job removed, with the sheets of it that still come out.
    std::function<void(long number, int sheets)> answer;
};

// Removes the jobs the removal names from the queue, wherever they wait:
// one at work is cancelled (its pages waiting for the engine go, its
// interpretation ends), queued ones are destroyed, one received and not yet
// begun is dropped.  The names the files are kept under of the received
// jobs it removed that a job task still had (claimed, or destroyed in the
// queue right after the spooler put them there): they are removed, and are
// kept over a stop no more once their tasks end them.
std::vector<std::string> removeFrom(int queue, const Removal& removal)
{
    bool taken = false;
    auto named = [&](long number, const std::string& owner) {
        if (!removal.current)
            return removal.wanted(number, owner);
        // The first the agent may remove, and only that one.
        if (taken || !removal.mayRemove(owner))
            return false;
        taken = true;
        return true;
    };
    bool answered = false;
    auto answer = [&](long number, int sheets) {
        removal.answer(number, sheets);
        answered = true;
    };
    // The jobs at work it names are stopped.  Each is claimed first, in one
    // moment with the look whether another removal stopped it already, so
    // that of two removals at once one answers for it.
    auto stopAtWork = [&] {
        for (const ListedJob& j : activeJobs(queue)) {
            // Its current job: the first at work, unless it was answered
            // for one already (chosen in the queue and handed on since,
            // it is the one at work now).
            if (removal.current ? answered || !removal.mayRemove(j.user) : !named(j.number, j.user))
                continue;
            const Stopped claim{queue, j.number, j.active, gAtWorkLooks.load()};
            {
                std::lock_guard<std::mutex> lk(gHeldMutex);
                JobAtWork w;
                w.queue = queue;
                w.number = j.number;
                w.job = j.active;
                if (cancelled(w))
                    continue;
                gCancelled.push_back(claim);
            }
            // One the despooler has taken and the interpreter not begun yet
            // is the despooler's to cancel.
            int cancelled = j.active >= 0 ? S_CancelJob(j.active) : dqCancelTaken(j.number) ? 0 : -1;
            if (cancelled < 0) {
                // Ended meanwhile: not this removal's.
                std::lock_guard<std::mutex> lk(gHeldMutex);
                std::erase_if(gCancelled, [&](const Stopped& s) {
                    return s.queue == claim.queue && s.number == claim.number && s.job == claim.job;
                });
                continue;
            }
            answer(j.number, cancelled);
            taken = true;
        }
    };
    {
        AtWork now = atWorkNow();
        std::lock_guard<std::mutex> lk(gHeldMutex);
        forgetStopped(now);
    }
    stopAtWork();
    // In the order they are listed: spooled, then received.  The queue's
    // jobs it names are chosen as the queue holds them at one moment, then
    // destroyed kRemovalStep at a time, each step in one moment under the
    // queue manager's lock, and answered at once: each job answered is one
    // that was there and is gone, a long removal holds the queue from the
    // other connections no longer than a step, and its client hears from
    // it after its own step, however many removals and listings take
    // their turns (a client waits only so long for a word: LPRng's lprm
    // gives up after 30 s without one, answering nothing).
    // The received jobs it names that are not in the queue yet are claimed
    // in that same moment: each job there then is either chosen in the
    // queue or claimed, once (see claimReceived).
    // The jobs chosen are claimed in that moment too, so that the
    // despooler hands none of them on meanwhile: one handed on between
    // two steps could be at its end before the removal came to it, and
    // print (or end unanswered for) after its owner removed it.
    // The despooler's gives stay with it, whatever is destroyed: a give
    // taken here may be one for a job put into the queue since, and the
    // despooler would sleep beside it (a give for a job destroyed costs it
    // one look).
    std::vector<std::string> kept;
    std::vector<Claimed> claimed;
    auto claim = [&] { claimed = claimReceived(queue, named); };
    std::vector<PQMJobInfo> inQueue, chosen;
    if (queue > 0 && PQMQueueJobs(queue, &inQueue, [&] {
            for (const PQMJobInfo& info : inQueue)
                if (named(info.jobNumber, info.user))
                    chosen.push_back(info);
            PQMClaimForRemoval(chosen);
            claim();
        })) {
        std::size_t destroyedCount = 0;
        for (std::size_t at = 0; at < chosen.size(); at += kRemovalStep) {
            std::vector<PQMJobInfo> step(chosen.begin() + long(at),
                                         chosen.begin() + long(std::min(chosen.size(), at + kRemovalStep)));
            const std::vector<PQMJobInfo> destroyed = PQMDestroyQueuedJobs(queue, step);
            destroyedCount += destroyed.size();
            for (const PQMJobInfo& info : destroyed)
                answer(info.jobNumber, 0);
            for (std::string& name : keptAs(queue, destroyed))
                kept.push_back(std::move(name));
            stopAtWork();
        }
        PQMReleaseFromRemoval(chosen);
        // One chosen that is still there (another task moved it, say) may
        // be the despooler's next: it looks again.
        if (destroyedCount < chosen.size())
            dqGiveJobSem();
    } else {
        claim();
    }
    for (std::string& name : endClaimed(claimed))
        kept.push_back(std::move(name));
    for (const Claimed& c : claimed)
        answer(c.number, 0);
    // Those handed on to the interpreter or the despooler while it removed.
    stopAtWork();
    return kept;
}

} // namespace

// Removes the jobs the words name that the agent may remove, wherever they
// wait (see removeFrom).  Each is answered "Job N dequeued"; when the
// engine had begun a sheet of it, the answer adds that the sheet still
// prints.  The agent alone names its current job; "all" names every job
// it may remove.
void removeJobs(Reader& r, int queue, const std::vector<std::string>& rest, bool local)
{
    if (queue < 0 || rest.empty())
        return;
    const std::string& agent = rest[0];
    // "root" speaks for every user only from the controller's own host.
    bool root = agent == "root" && local;
    std::vector<std::string> words(rest.begin() + 1, rest.end());
    Removal removal;
    removal.current = words.empty();
    removal.mayRemove = [&](const std::string& owner) { return root || owner == agent; };
    removal.wanted = [&](long number, const std::string& owner) {
        for (const std::string& w : words) {
            bool hit = false;
            if (std::isdigit(static_cast<unsigned char>(w[0])))
                hit = std::strtol(w.c_str(), nullptr, 10) == number && removal.mayRemove(owner);
            else if (w == "all")
                hit = removal.mayRemove(owner);
            else
                hit = w.substr(0, 31) == owner && removal.mayRemove(owner);
            if (hit)
                return true;
        }
        return false;
    };
    // What of it still prints: the sheets the engine has begun (and those
    // printed whose pages are on their way out).
    removal.answer = [&](long number, int sheets) {
        char text[128];
        if (sheets == 1)
            std::snprintf(text, sizeof text, "Job %d dequeued; a sheet already at the engine still prints\n", int(number));
        else if (sheets > 1)
            std::snprintf(text, sizeof text, "Job %d dequeued; %d sheets already at the engine still print\n", int(number),
                          sheets);
        else
            std::snprintf(text, sizeof text, "Job %d dequeued\n", int(number));
        r.send(text);
    };
    removeFrom(queue, removal);
}

void heldClosed(const LpdJobNode* node)
{
    std::vector<int> release;
    std::vector<JobLogWaitingJob> logged;
    {
        std::lock_guard<std::mutex> lk(gHeldMutex);
        // One lprm removed after its job task took it, for a queue of the
        // queue manager (its spooler never put it into the queue), or one
        // its task ended before the interpreter had it: no event names it.
        // (One for the direct queue the interpreter had is logged at the
        // interpreter's end of it.)
        for (const HeldJob& h : gHeld)
            if (node && h.node == node && h.removed && h.interpreterJob < 0 && (h.queue > 0 || h.unbegun))
                logged.push_back(waitingJob(h));
        dropHeld([&](const HeldJob& h) { return node && h.node == node && h.interpreterJob < 0; }, &release);
        if (HeldJob* h = heldFor(node))
            h->node = nullptr;
    }
    releaseNumbers(release);
    logRemoved(logged);
}

void forgetHeld()
{
    // The queue manager starts afresh beside the server: nothing to give back.
    std::lock_guard<std::mutex> held(gHeldMutex);
    gHeld.clear();
    gCancelled.clear();
}

} // namespace lpd

using namespace lpd;

int lpdRemoveEveryJob()
{
    std::vector<int> queues;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        for (const Slot& s : gServer.slots)
            if (s.inUse && std::find(queues.begin(), queues.end(), s.queue) == queues.end())
                queues.push_back(s.queue);
    }
    int removed = 0;
    Removal removal;
    removal.mayRemove = [](const std::string&) { return true; };
    removal.wanted = [](long, const std::string&) { return true; };
    removal.answer = [&removed](long, int) { ++removed; };
    std::vector<std::string> kept;
    for (int queue : queues)
        for (std::string& name : removeFrom(queue, removal))
            kept.push_back(std::move(name));
    // Their tasks end them, but the restart may come first.
    for (const std::string& name : kept)
        lpdKeptDrop(name);
    std::printf("tcpserver: %d jobs removed as the queues are cleared\n", removed);
    std::fflush(stdout);
    return removed;
}

void lpdJobTaken(const LpdJobNode* node, MsgQId taskQueue)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    if (HeldJob* h = heldFor(node))
        h->taskQueue = taskQueue;
}

void lpdJobAtInterpreter(const LpdJobNode* node, int job)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    if (HeldJob* h = heldFor(node)) {
        h->interpreterJob = job;
        h->handOver = ++gHandOvers;
    }
}

bool lpdJobRemoved(const LpdJobNode* node)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    const HeldJob* h = heldFor(node);
    return h && h->removed;
}

namespace {

// The control files' names of the jobs the job task with that queue has.
std::vector<std::string> storedOf(MsgQId taskQueue)
{
    std::vector<std::string> stored;
    std::lock_guard<std::mutex> lk(gHeldMutex);
    for (const HeldJob& h : gHeld)
        if (taskQueue && h.taskQueue == taskQueue && h.node)
            stored.push_back(h.node->stored);
    return stored;
}

} // namespace

void lpdJobEndedUnbegun(const LpdJobNode* node)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    if (HeldJob* h = heldFor(node))
        h->unbegun = true;
}

bool lpdJobSpooling(MsgQId taskQueue, int pqmJob)
{
    {
        // Decided under the lock a removal decides under: a job lprm
        // removed goes into no queue, and one that goes is removed only
        // from its queue.
        std::lock_guard<std::mutex> lk(gHeldMutex);
        bool removed = false;
        for (const HeldJob& h : gHeld)
            removed = removed || (taskQueue && h.taskQueue == taskQueue && h.removed);
        if (removed)
            return false;
        for (HeldJob& h : gHeld)
            if (taskQueue && h.taskQueue == taskQueue)
                h.pqmJob = pqmJob;
    }
    for (const std::string& stored : storedOf(taskQueue))
        lpdKeptSpooling(stored, pqmJob);
    return true;
}

void lpdJobSpooled(MsgQId taskQueue)
{
    for (const std::string& stored : storedOf(taskQueue))
        lpdKeptDrop(stored);
    std::vector<int> release;
    {
        std::lock_guard<std::mutex> lk(gHeldMutex);
        dropHeld([&](const HeldJob& h) { return taskQueue && h.taskQueue == taskQueue; }, &release);
    }
    releaseNumbers(release);
}

int lpdJobNumber(MsgQId taskQueue)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    for (const HeldJob& h : gHeld)
        if (taskQueue && h.taskQueue == taskQueue && h.reserved >= 0)
            return h.reserved;
    return -1;
}

bool lpdNumberHeld(int number, MsgQId starting)
{
    std::lock_guard<std::mutex> lk(gHeldMutex);
    return std::any_of(gHeld.begin(), gHeld.end(), [&](const HeldJob& h) {
        return h.queue == 0 && h.number == number && h.interpreterJob < 0 && !(starting && h.taskQueue == starting);
    });
}
