// The LPD server on TCP port 515 ("tcplisten") and the framed direct
// connection.  Clients send jobs into "/scsi0/tmp/", list and remove the
// queue manager's jobs; a framed connection names its queue on its first
// line and then carries length-prefixed segments both ways.  Received jobs
// go, one slot message each, to the TCP listener of the queue they named,
// whose job task reads them with TCPRead and ends them with TCPClose.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel.h"

class FileStream;

constexpr int kLpdPort = 515;
constexpr int kLpdSlots = 8;
// Connections waiting to be accepted: a burst of clients (lpr tries to
// connect three times, 10 s apart) is held while the server works.
constexpr int kLpdBacklog = 128;
constexpr int kLpdCommandMax = 127;    // a command line, without its newline
constexpr int kLpdSubCommandMax = 63;  // a receive sub-command line
constexpr int kLpdJobNameMax = 99;     // a job name ('J' line), as RFC 1179 allows
constexpr int kLpdControlLineMax = 1 + kLpdJobNameMax; // a control-file line read by the job task
// The comments a job task puts before a document of a job with an owner.
constexpr int kLpdDocumentHeaderMax = 96 + kLpdJobNameMax;
// Connections are served side by side.  "tcplisten" holds at most
// kLpdConnectionsMax connections at once (the rest wait in the listen
// queue): those whose command comes, those being served, and the framed
// connections handed on until their job task closes them.  It reads each
// one's command line (and a framed connection's first segment header)
// itself; a connection whose command is complete goes to a server of its
// own, so that no connection waits behind another for a server.  A
// connection whose command is not complete kLpdIdleTicks after it was taken
// is closed; when the server holds as many as it may and another waits to
// be taken, the one that has waited longest for its command (or, with none
// such, the framed connection that has waited longest for its job task)
// gives way to it, and with none of those a slow job being received does
// (kLpdFairBytes).
constexpr int kLpdConnectionsMax = 64;
// Jobs being received that were told to give way and have not ended yet:
// the server takes a new connection in the place of each, up to so many at
// once.
constexpr int kLpdGivingWayMax = 8;
constexpr int kLpdServers = kLpdConnectionsMax + kLpdGivingWayMax;
// Received files open at once: each only while the server writes a piece
// of it, never while it waits on its client.
constexpr int kLpdFilesOpen = 4;
constexpr int kLpdIdleTicks = 5 * kTicksPerSecond;
// The pace a client keeps while the server waits on it (a server receiving
// its job, or a framed job's task), and while the server waits for it to
// take what it is sent (an answer, a back channel): in each kLpdIdleTicks of
// waiting it sends (or takes) at least kLpdPaceBytes, and it is never
// kLpdIdleTicks of waiting without a byte, or it loses its connection.
constexpr long kLpdPaceBytes = 4096;
// While the server holds as many connections as it may and another waits
// to be taken, a job being received whose client sent less than
// kLpdFairBytes in its last whole kLpdIdleTicks of waiting gives its place
// up (it is refused), the slowest first.  A job received at that pace or
// faster is never cut off because others wait, and a client is judged only
// once the server has waited kLpdIdleTicks on it.
constexpr long kLpdFairBytes = 16 * 1024;
// Framed connections with a job task at once (each has a back-channel task
// too); the next waits in "tcplisten" until one of them ends.
constexpr int kLpdFramedMax = 8;
constexpr int kSegmentHeaderSize = 8;

// A file received for a job: the name the client gave it, which counts
// only within its job, and the name it is kept under in the temporary
// directory, which no other job can have.
struct LpdFile {
    std::string name;
    std::string stored;
    long bytes = 0; // as the client sent it (0 where not known)
};

// A received job: the control file (empty names for a framed connection),
// the queue it was sent to, the data files received with it that its
// control file names (only these may be read or deleted for it: a
// connection may bring several jobs, each with its own files) and their
// size as the client sent them.
struct LpdJobNode {
    std::string name;   // the control file's name as the client gave it
    std::string stored; // and as it is kept
    std::string queueName;
    std::vector<LpdFile> files;
    long bytes = 0;
    // The file the control file names by the client's name, or null when
    // none was received with the job.
    const LpdFile* file(const std::string& clientName) const;
};

// The slot message of a job, as the listener takes it.
struct LpdSlotMsg {
    std::int32_t socket = -1;
    std::int32_t lastFlag = 0;
    std::int32_t framed = 0;
    std::int32_t firstLength = 0;
    LpdJobNode* node = nullptr;
    std::uint64_t order = 0; // its place among the slot's jobs, counting from 1
};

// The byte stream of one client: the socket in the server, memory in tests
// and the fuzz target.
class LpdLink {
public:
    virtual ~LpdLink() = default;
    // Up to length bytes: the count, 0 when the client has finished, -1 on
    // a failure or time-out.
    virtual int read(void* buffer, int length) = 0;
    virtual int write(const void* buffer, int length) = 0;
    // Whether the client is on the controller's own host.
    virtual bool local() const = 0;
};

// What one connection gave: the jobs it sent (oldest first) and, for a
// framed connection, its first segment header; the socket stays open then.
struct LpdConnectionResult {
    std::vector<LpdJobNode*> jobs;
    bool framed = false;
    std::int32_t firstLength = 0;
    std::int32_t lastFlag = 0;
    bool keepOpen = false; // the link must stay open for the job task
};

// Serves the commands of one connection until it ends (the client closes,
// a listing or removal is answered, a job is refused, a command is
// unknown (answered 0xFF), or a framed connection begins).  Each LPD job
// goes to `taken` as soon as its files are whole, while the connection goes
// on (with no `taken`, into the result's jobs); a job refused or cut short
// is deleted, and takes no other job of the connection with it.  The jobs
// handed on belong to the caller.
LpdConnectionResult lpdServeConnection(LpdLink& link, const std::function<void(LpdJobNode*)>& taken = {});

// Registers a queue's slot (the first free one) and, on the first call,
// opens port 515 and starts "tcplisten".  The slot's index, or -1 when the
// port cannot be had (the reason is printed).
int TCPInitServer(const char* queueName, int queueNumber);
// Waits for the next job of the slot and takes it; 1 with its words, 0 on
// a failure.
int TCPCheckJob(int slot, int* socket, LpdJobNode** node, int* firstLength, int* framed, int* lastFlag);
// The same in two steps, for a listener that readies the job's start
// before it takes the job, which until then may still be removed (lprm):
// lpdNextJob waits until the slot holds a job (of the kind asked for: 0
// LPD, 1 framed, -1 either) and tells whether the first such is framed (1)
// or not (0), -1 for no such slot, with its order in *order; lpdTakeJob
// takes the slot's first job of that kind (the one of that order, when one
// is given), false when there is none such now.  Framed connections are
// taken apart from the LPD jobs, whatever of these waits before them for
// its turn: a framed one may be only a status request or a query.
int lpdNextJob(int slot, int kind = -1, std::uint64_t* order = nullptr);
bool lpdTakeJob(int slot, int framed, LpdSlotMsg* job, std::uint64_t order = 0);
// The jobs of a slot reach their consumer in the order they came, framed
// or not.  lpdAwaitOrder waits until the job of that order may go for its
// consumer: a framed job (asking its turn from then on) once every job
// that came before it has its consumer, is gone, or (a framed one) is
// known to need no turn; the listener's next LPD job once every framed job
// before it that asked its turn has its consumer or is gone.  lpdJobPlaced
// tells that the job has its consumer, ended without one, or needs no turn
// (a status request or a query: it holds nobody); again is harmless.  A
// framed connection taken holds the framed ones after it until then, for
// as long as its client keeps the pace rule.
void lpdAwaitOrder(int slot, std::uint64_t order, bool framed);
void lpdJobPlaced(int slot, std::uint64_t order);
// Wakes whoever waits in lpdAwaitOrder to look again (jobs were removed).
void lpdOrderChanged();
int tcpQueueNumber(const char* name);
// Only the slot, without the port and its task (TCPInitServer's second
// half); the slot's index or -1.
int lpdAddSlot(const char* queueName, int queueNumber);

// What the server has waited on a connection in the current window of
// kLpdIdleTicks, and what it got meanwhile (the pace rule); what it got in
// the window before (-1 before one ended), and what it has waited since the
// client's last byte.
struct LpdPace {
    std::uint32_t waited = 0;
    long bytes = 0;
    long lastWindow = -1;
    std::uint32_t quiet = 0;
    // Why the connection was given up, once it was (0 until then).
    enum End { kKept = 0, kSilent, kSlow, kLost } end = kKept;
};
// What the console says of a connection given up so, while the server
// waited for what its client sends or, sending, for the client to take it
// ("its client sent nothing for 5 s", say); empty while it is kept.
std::string lpdPaceEnd(const LpdPace& pace, bool sending = false);

// A job task's view of its connection.
struct TcpJobRecord {
    int socket = -1;
    FileStream* control = nullptr;
    FileStream* data = nullptr;
    const LpdJobNode* node = nullptr;
    std::string user; // from the control file's 'P' line, at most 15 characters
    std::string job;  // from its 'J' line, at most kLpdJobNameMax characters
    // The framed connection's current segment.
    std::int32_t remaining = 0;
    std::int32_t lastFlag = 0;
    // Data of a framed document has been read since its last end.
    bool inDocument = false;
    LpdPace pace; // of a framed connection's reads
    bool gone = false; // the client went away or lost its connection: no more reads
};

// The pump's read: the count, or -1 when the job ends.  endOfDocument is
// set where a document ends, and with -1 only when the client went away in
// the middle of one (an ended job is not one more document).
int TCPRead(TcpJobRecord& record, char* buffer, int length, int* endOfDocument, bool framed);
// Sends all of the bytes to a client that keeps the pace rule while the
// server waits for it to take them (pace: the connection's sends): the
// count, or -1 when the client went away or keeps no pace (the connection
// is then aborted, so that its reader sees its end too).
int lpdSend(int socket, const void* data, int length, LpdPace& pace);
// A segment header {length, flags} and the data, with lpdSend: the data
// bytes written, or -1 when not all were.
int TCPWrite(int socket, const void* data, int length, int flags, LpdPace& pace);
// The job is done with its connection; the server lists it no more unless
// the interpreter has it (then until it has printed).
void TCPClose(TcpJobRecord& record, bool framed);

// A received job is listed from its receipt until it is in its queue's
// hands; its job task tells the server where it went.  lpdJobTaken: a job
// task took the node, and taskQueue is the queue it gives its consumer to
// answer.  lpdJobAtInterpreter: the interpreter has it under that id (it is
// listed from the interpreter's lists, with the owner, name and size
// received, until it has printed).  lpdJobSpooling: the spooler puts the
// job of the job task with that queue into its queue as the queue
// manager's job pqmJob (asked under the queue manager's lock, in the moment
// it appends it), false when lprm removed the job (the spooler then
// destroys it); lpdJobSpooled: it did.
void lpdJobTaken(const LpdJobNode* node, MsgQId taskQueue);
void lpdJobAtInterpreter(const LpdJobNode* node, int job);
// lprm removed the job after a job task took it: the task ends it at its
// next step.
bool lpdJobRemoved(const LpdJobNode* node);
// The task ends the job lprm removed before any consumer had it.
void lpdJobEndedUnbegun(const LpdJobNode* node);
bool lpdJobSpooling(MsgQId taskQueue, int pqmJob);
void lpdJobSpooled(MsgQId taskQueue);
// The queue manager's number kept for the job of the job task with that
// queue (the number it is listed under since its receipt), or -1.
int lpdJobNumber(MsgQId taskQueue);
// A job received for the direct queue waits under that number and is not
// the one the job task with the queue starting hands to the interpreter:
// the interpreter gives its next job another number.
bool lpdNumberHeld(int number, MsgQId starting);

// The semaphore that is given while the controller is online: the server
// accepts no connection while it is taken.
void lpdSetOnline(SemId online);
// Offline and online of the LPD server: the server is held while it waits
// for a connection (one being served is finished first).
void TCPShutdown();
void TCPResume();
// The controller stops: the server takes no connection from now on (a
// client's connect is refused); a connection being served is finished and
// its jobs go to their queues' job tasks as ever.  lpdStopped, the server
// task's question after a failed accept: true once stopping, and the task
// then ends.
void lpdStopTakingJobs();
bool lpdStopped();
// Jobs the server received (lpr was answered) that no job task has taken
// yet, counting each connection still being served after the stop as one.
int lpdJobsNotTaken();
// The front panel's Clear Queues: every job of each queue the server
// serves is removed wherever it waits, as root's "lprm all" removes them
// (in the same moments: each job received is claimed as its queue's jobs
// are chosen), answered to nobody, and no job it removed that the server
// received is kept over the restart that follows.  The number removed.
int lpdRemoveEveryJob();

// State for tests.
// The connections the server holds: being served, waiting for a server or
// for their command, and the framed ones until their job task closes them.
int lpdConnectionsHeld();
// Stops the server and forgets its slots (tests; the kernel is started
// afresh after it).
void lpdReset();
