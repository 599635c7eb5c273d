// The TCP listeners and their job tasks.  A listener registers its queue
// with the LPD server, waits until the controller is online, takes each job
// the server passes it, and runs the job pump on a job task of its own
// ("heart%d"); LPD job tasks run one at a time, framed ones beside them,
// taken by a second task of the listener ("tcpframed%d%d", the queue and
// the name set) as they come.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

struct LpdJobNode;

// What the listeners and the despooler take from the controller; set before
// the first of them starts.  Unset parts are skipped (tests).
struct HearController {
    SemId online = 0;            // given while online; taken and given back before each job
    void (*busy)() = nullptr;    // the printer is busy
    void (*idle)() = nullptr;    // and idle again
    void (*ready)() = nullptr;   // the start-up may go on (bootContSetup)
    void (*dataLed)(int on) = nullptr; // the green LED flashes while a job runs
    const char* printerType = nullptr; // the AppleTalk printer type the PAP servers register
    // The seconds a job waits for its data (the interpreter's system
    // WaitTimeout; 0 for no limit).  Unset: kHearWaitTimeout.
    int (*waitTimeout)() = nullptr;
};
// The wait time-out as the controller starts.
constexpr int kHearWaitTimeout = 300;
// The seconds a connection may keep a job waiting for its data.
int hearWaitTimeout();
void hearSetController(const HearController& controller);
const HearController& hearController();
// Waits while the controller is offline, and for good once the controller
// stops: a listener or the despooler calls it before it takes a new job.
void hearWaitOnline();
// The controller stops: no listener or despooler takes a new job from now
// on, and the LPD server takes no new connection.  The jobs the LPD server
// received (their clients were answered) are still taken and worked off.
void hearStopTakingJobs();
// True once the controller stops taking jobs.
bool hearStopping();

extern SemId directConnectSem; // one direct job at a time, all protocols
extern SemId queueConnectSem;  // queued jobs
extern SemId tcpConnectSem;    // one LPD job task at a time
// Makes the two shared semaphores when missing (the start-up makes them;
// queuedSlots is the count of queued jobs admitted at once).
void hearInitSemaphores(int queuedSlots);
// The semaphore a job of queue argument `queue` takes: direct (0) or queued.
SemId hearJobSem(int queue);
// Queued jobs admitted at once: 1 with 16 MB of memory or less, else
// "NUM_Q_CONNECTIONS" (8 when missing).
int hearQueuedSlots();

// The listener of queue number queue: the queue's name is the system
// dictionary's "%d%cTCPQNAME" (letter 'S' when nameSet is non-zero, else
// 'R').  Runs for ever once registered.
void hear_TCP_main(int queue, int nameSet);

// The job task's body; slot and order are the job's in the LPD server (a
// framed job takes its turn after the LPD jobs before it there).
void hearHandleJob(int socket, LpdJobNode* node, int firstLength, int queue, int framed, int lastFlag, int slot = -1,
                   std::uint64_t order = 0);

// Forgets the semaphores and counters (tests, after a fresh kernel start).
void hearReset();
