// The LPD server's module state and the helpers its source files share,
// for those files only: the commands of a connection (lpd.cpp), paced reads
// and sends (lpdPace.cpp), receiving and keeping a connection's jobs
// (lpdReceive.cpp), listings and removals (lpdListing.cpp), the connection
// servers and who gives way (lpdServer.cpp), and the reads of a job for the
// job pump (lpdJobRead.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "server/lpd.h"
#include "server/lpdKept.h"

class FileStream;

namespace lpd {

inline const char* const kTmpDir = kLpdTmpDir;

// The first byte of a connection's command line (RFC 1179), and the
// controller's own framed connection.
enum LpdCommand : int {
    kLpdPrintWaitingJobs = 1,
    kLpdReceiveJob = 2,
    kLpdSendQueueShort = 3,
    kLpdSendQueueLong = 4,
    kLpdRemoveJobs = 5,
    kLpdFramedJob = '%', // a PostScript job in length-prefixed segments
};

// The first byte of a receive-job sub-command.
enum LpdSubCommand : int {
    kLpdAbortJob = 1,
    kLpdReceiveControlFile = 2,
    kLpdReceiveDataFile = 3,
};

// The first character of a control-file line.
enum LpdControlLine : char {
    kLpdUserId = 'P',          // the user who sent the job
    kLpdJobName = 'J',         // the job's name for the banner
    kLpdPrintFormatted = 'f',  // print a data file
    kLpdPrintPostScript = 'o', // print a PostScript data file
    kLpdPrintLiteral = 'l',    // print a data file, control characters kept
};

// A queue's slot: the jobs received for it that its listener has not
// taken yet, oldest first.  The server never waits for the listener: a
// burst of jobs waits here while it goes on taking connections.
struct Slot {
    bool inUse = false;
    int queue = -1;
    std::deque<LpdSlotMsg> jobs;
    std::uint64_t added = 0; // jobs added so far (each one's order)
    // Jobs on their way to their consumer, by order: LPD jobs the listener
    // took, and framed jobs that asked their turn.
    std::set<std::uint64_t> unplaced, framedAsking;
    // Framed jobs taken and not yet known to need no turn, to have their
    // consumer or to have ended: the framed jobs after them wait.
    std::set<std::uint64_t> framedOpen;
    std::vector<SemId> orderWaiters; // each given once at the next change
    SemId wake = 0; // given at each job added
    SemId wakeFramed = 0; // and at each framed one
    std::string name;
};

// A connection "tcplisten" took: when, and what it read of the command.
struct Connection {
    int sock = -1;
    bool local = false;
    std::uint32_t since = 0;
    std::string command;
    bool framed = false; // its command is a framed connection's, complete
    bool receives = false; // its server reads on after the command (a job)
    // A framed connection's: its queue's slot (-1 for none), what came
    // after its first segment header, whether that is what its job task
    // takes first (or the client ended), the pace its client keeps until
    // then and when that was last counted, and its place among the slot's
    // jobs once it goes to a server (0 before).
    int slot = -1;
    std::string ahead;
    bool firstIn = false;
    LpdPace pace;
    std::uint32_t counted = 0;
    std::uint64_t order = 0;
};

struct Server {
    Slot slots[kLpdSlots];
    int listener = -1;
    TaskId task = 0;
    bool busy = true;
    bool suspended = false;
    bool stopping = false; // the controller stops: no connection is taken any more
    bool ended = false;    // and the server task has ended
    SemId online = 0; // given while the controller is online; 0: always online
    // Connections whose command is complete, waiting for their server, and
    // a count of those and of the ones being served (framed ones apart).
    std::deque<struct Connection> toServe;
    SemId work = 0; // counts toServe
    int serving = 0;
    int waiting = 0;   // connections "tcplisten" holds while their command comes
    int framedOut = 0; // framed connections handed on and not closed yet
    int givingWay = 0; // servers told to give their connection up, not done yet
    SemId fileSlots = 0; // counts the received files that may be open at once
    // Each server's connection: whether it has one that receives a job, in
    // which order it took it, what its client sent in its last window of
    // waiting (-1 before one ended), and whether it gives way.
    struct Held {
        bool held = false;
        bool receives = false;
        unsigned order = 0;
        long lastWindow = -1;
        bool givesWay = false;
    } servers[kLpdServers];
    unsigned taken = 0;
};

extern std::mutex gMutex; // the slot table and the settings; the kernel runs one task at a time
extern Server gServer;
// The jobs an earlier start received for a spooled queue and kept (its
// job task never closed them: the controller stopped or crashed first),
// until their queue's slot is there.
extern std::vector<LpdJobNode*> gKept;

inline std::string tmpPath(const std::string& name) { return kTmpDir + name; }

// ---- Paced reads and sends (lpdPace.cpp) -----------------------------------

// One wait for what a client sends, at most `most` ticks (see pacedWait):
// the count, 0 when the client finished, -1 when the wait failed or the
// client keeps no pace, kSockTimedOut when the wait ended without bytes.
int pacedRecv(int sock, void* buffer, int length, LpdPace& pace, int most = kLpdIdleTicks);
// pacedRecv until the client sends, finishes or loses its connection.
int recvPaced(int sock, void* buffer, int length, LpdPace& pace);
// The ticks the server may still wait on the client before it is judged
// (its window of waiting ends, or it has been silent so long).
std::uint32_t lpdPaceLeft(const LpdPace& pace);
// The server waited so many ticks more on the client, which sent n bytes
// meanwhile (none when n is 0 or less): false once it keeps no pace (it
// was silent for kLpdIdleTicks of waiting, or a window of waiting ended
// with less than kLpdPaceBytes; pace.end says which).
bool lpdPaceCounts(LpdPace& pace, std::uint32_t waited, int n);

// ---- The commands of a connection (lpd.cpp) --------------------------------

class Reader {
public:
    explicit Reader(LpdLink& link) : link_(link) {}
    // One byte; -1 when the client finished, -2 when the read failed or
    // timed out.
    int byte()
    {
        unsigned char c;
        int n = link_.read(&c, 1);
        return n == 1 ? c : n == 0 ? -1 : -2;
    }
    // The rest of a line, without its newline: 1, or 0 when it is longer
    // than max or the client stopped before its end.
    bool line(int max, std::string* out)
    {
        out->clear();
        for (;;) {
            int c = byte();
            if (c < 0)
                return false;
            if (c == '\n')
                return true;
            if (int(out->size()) >= max)
                return false;
            out->push_back(char(c));
        }
    }
    // What the client has sent, 1 to length bytes; 0 when it finished, -1
    // when the read failed or timed out.
    int some(void* buffer, int length) { return link_.read(buffer, length); }
    // Exactly length bytes.
    bool full(void* buffer, int length)
    {
        char* p = static_cast<char*>(buffer);
        int got = 0;
        while (got < length) {
            int n = link_.read(p + got, length - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    }
    void send(unsigned char c) { link_.write(&c, 1); }
    void send(const std::string& s) { link_.write(s.data(), int(s.size())); }

private:
    LpdLink& link_;
};

// ---- Receiving and keeping a connection's jobs (lpdReceive.cpp) ------------

// The job tags count up from the start, above those of the jobs an earlier
// start kept (lpdKeptJobsAtStart): the next tag is above lastTag.
void jobTagsAbove(unsigned lastTag);
// Each file the jobs have is deleted once none has it any more.
void shareFiles(const std::vector<LpdJobNode*>& jobs);
// Everything received for an LPD job, but a file another job still has.
void deleteJobFiles(const LpdJobNode& node);
// Forgets which jobs share which files (lpdReset).
void forgetSharedFiles();
// The jobs an earlier start kept go on to be spooled: the room for their
// copies is promised, as at their receipt, until their files go.
void promiseKeptJobs(const std::vector<LpdJobNode*>& jobs);
// Gives up the room promised for the jobs' copies (lpdReset).
void forgetPromises();
// The sub-commands of one receive-job command; each job goes to `taken` as
// soon as it is whole.  True when the client finished sending them; false
// when the receive was refused or failed (the files of the jobs that had
// not gone on are gone).  A refusal for lack of room says so on the console
// and, in *why, to the client.
bool receiveJob(Reader& r, const std::string& queueName, const std::function<void(LpdJobNode*)>& taken,
                std::string* why);

// ---- Listings and removals (lpdListing.cpp) --------------------------------

// The job the server is about to hand to its queue's listener.
void holdJob(const LpdJobNode* node, int queue);
// The job task is done with the node: what did not reach the interpreter is
// held no more.
void heldClosed(const LpdJobNode* node);
// Forgets the held and cancelled jobs (lpdReset).
void forgetHeld();
void sendQueueState(Reader& r, int queue, const std::vector<std::string>& rest);
// Removes the jobs the words name that the agent may remove, wherever they
// wait, each answered "Job N dequeued".
void removeJobs(Reader& r, int queue, const std::vector<std::string>& rest, bool local);

// ---- The connection servers (lpdServer.cpp) --------------------------------

// A framed connection's end: it is held no more.
void framedClosed();

// ---- The reads of a job for the job pump (lpdJobRead.cpp) ------------------

// The console's line for a framed connection of the queue that the server
// ends, and why.
void framedEnds(const std::string& queueName, const std::string& why);

// One line of a control file, without its newline; a longer line keeps
// its first size characters and the rest of it is skipped, so that no part
// of a long line is taken for a line of its own.
std::string controlLine(FileStream* f, int size, bool* end);

} // namespace lpd
