/*
 * Keeps one picture of the printer's state and turns reported changes into status lines for a
 * publisher. The reporting functions pack a code, two words and a text into a fixed-size message,
 * which netstatusmain takes off the queue and applies; a report that can't be queued is applied in
 * its caller instead. Applying changes the shared state under gMutex, collects the lines to
 * publish and hands them out once the lock is released. netStatusInfo answers from a copy of the
 * same state.
 */
#include "server/netStatus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "board/centPort.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "platform/kernel.h"
#include "server/jobsAtWork.h"

namespace {

// The report as it travels on the queue.
struct StatusMsg {
    std::int32_t code = 0;
    std::int32_t word1 = 0;
    std::int32_t word2 = 0;
    // The three words before it take 12 bytes, so the text gets the rest and the struct fills
    // exactly one queue message.
    char text[kNetStatusMsgSize - 12] = {};
};
static_assert(sizeof(StatusMsg) == kNetStatusMsgSize);

struct QueueEntry {
    // Stays -1 until a create-queue report sets it; until then no line is published for the entry.
    int reference = -1;
    bool offline = false;
    // A count, not a flag: after two busy reports and one idle report it is 1, and the queue still
    // shows busy.
    int busy = 0;
};

struct State {
    // Idle and offline are held as exactly these lowercase words, because the code compares
    // against them.
    std::string direct = "idle";
    std::string error, job, doc;
    QueueEntry queues[kNetStatusQueues];
};

std::mutex gMutex; // the state; never held across a kernel call
State gState;
MsgQId gQueue = 0;
NetStatusPublisher gPublish = nullptr;
// The event, job and document texts at full length, before the message cuts them; printer errors
// are not recorded.
std::vector<std::string> gCalls;

// Takes the plain word in any case, or the exact resource string. A missing or empty resource
// matches nothing, so an empty text does not count as idle.
bool isIdleText(const std::string& text)
{
    if (strcasecmp(text.c_str(), "idle") == 0)
        return true;
    const char* idle = GetRegularStringforIndex(kRegularIdle);
    return idle && *idle && text == idle;
}

std::string infoText(const State& s)
{
    std::string t = "status: " + s.direct;
    if (!s.error.empty())
        t += "; " + s.error;
    if (!s.job.empty())
        t += "; job: " + s.job;
    if (!s.doc.empty())
        t += "; document: " + s.doc;
    return t;
}

// What is published, collected under the lock and sent after it.
using Publications = std::vector<std::pair<int, std::string>>;

// Writes "offline" into the state itself, so netStatusInfo shows it too, even when queue 0 has no
// reference to publish under. A text other than "idle" is left alone.
void publishDirect(State& s, Publications& out)
{
    if (s.direct == "idle" && s.queues[0].offline)
        s.direct = "offline";
    if (s.queues[0].reference != -1)
        out.emplace_back(s.queues[0].reference, infoText(s));
}

void publishQueued(const State& s, int i, Publications& out)
{
    const QueueEntry& e = s.queues[i];
    if (e.reference == -1)
        return;
    // Busy wins over offline: a queue taken offline during a job shows "offline" only once its
    // count is back to 0.
    std::string t = std::string("status: ") + (e.busy ? "busy" : e.offline ? "offline" : "idle");
    if (!s.error.empty())
        t += "; " + s.error;
    out.emplace_back(e.reference, t);
}

void publishAll(State& s, Publications& out)
{
    publishDirect(s, out);
    for (int i = 1; i < kNetStatusQueues; ++i)
        publishQueued(s, i, out);
}

void publishEntry(State& s, int i, Publications& out)
{
    if (i == 0)
        publishDirect(s, out);
    else
        publishQueued(s, i, out);
}

void apply(const StatusMsg& m)
{
    Publications out;
    {
        // The lock ends with this block, so a publisher may call netStatusInfo, which takes the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> lk(gMutex);
        State& s = gState;
        std::string text(m.text, strnlen(m.text, sizeof m.text));
        switch (m.code) {
        case NetStatusBusyCode:
            for (int i = 0; i < kNetStatusQueues; ++i)
                if (s.queues[i].reference == m.word1) {
                    // Only the step from 0 to 1 changes the line. Queue 0 publishes nothing here,
                    // since its line is built from the event text and not from the count.
                    if (s.queues[i].busy++ == 0 && i != 0)
                        publishQueued(s, i, out);
                    break;
                }
            break;
        case NetStatusIdleCode:
            for (int i = 0; i < kNetStatusQueues; ++i)
                if (s.queues[i].reference == m.word1) {
                    if (--s.queues[i].busy == 0 && i != 0)
                        publishQueued(s, i, out);
                }
            break;
        case NetStatusCreateQCode:
            if (m.word2 >= 0 && m.word2 < kNetStatusQueues) {
                s.queues[m.word2].reference = m.word1;
                publishAll(s, out);
            }
            break;
        case NetStatusEventsCode:
            if (text != s.direct) {
                // With queue 0 offline, an "Idle" event is stored as "idle" here, and
                // publishDirect turns it back into "offline".
                s.direct = isIdleText(text) ? "idle" : text;
                publishDirect(s, out);
            }
            break;
        case NetStatusPrinterErrorCode:
            // An idle or empty text means the error is over; repeating the same error, or clearing
            // twice, publishes nothing.
            if (!isIdleText(text) && !text.empty()) {
                if (text != s.error) {
                    s.error = text;
                    publishAll(s, out);
                }
            } else if (!s.error.empty()) {
                s.error.clear();
                publishAll(s, out);
            }
            break;
        case NetStatusJobCode:
        case NetStatusDocCode: {
            std::string& field = m.code == NetStatusJobCode ? s.job : s.doc;
            if (text != field) {
                field = text;
                publishDirect(s, out);
            }
            break;
        }
        case NetStatusOfflineCode:
        case NetStatusOnlineCode:
            for (int i = 0; i < kNetStatusQueues; ++i)
                if (s.queues[i].reference == m.word1) {
                    bool offline = m.code == NetStatusOfflineCode;
                    if (s.queues[i].offline != offline) {
                        s.queues[i].offline = offline;
                        // Takes back only the word publishDirect put there; an event text that
                        // came in meanwhile stays.
                        if (!offline && i == 0 && s.direct == "offline")
                            s.direct = "idle";
                        publishEntry(s, i, out);
                    }
                    break;
                }
            break;
        default:
            break; // unknown codes change nothing
        }
    }
    if (NetStatusPublisher publish = gPublish)
        for (const auto& [reference, text] : out)
            publish(reference, text.c_str());
}

void send(std::int32_t code, std::int32_t word1, std::int32_t word2, const char* text)
{
    StatusMsg m;
    m.code = code;
    m.word1 = word1;
    m.word2 = word2;
    if (text)
        std::strncpy(m.text, text, kNetStatusTextMax);
    // strncpy adds no terminator when the text fills the space, so a longer text is cut and ended
    // here.
    m.text[kNetStatusTextMax] = '\0';
    // A full queue holds the caller until the status task has taken a message. With no queue yet,
    // or when the send fails, the report is applied below in the caller's own context.
    if (MsgQId q = gQueue; q && msgQSend(q, &m, sizeof m, WAIT_FOREVER, MSG_PRI_NORMAL) == OK)
        return;
    apply(m);
}

void sendText(std::int32_t code, const char* what, const char* text)
{
    {
        std::lock_guard<std::mutex> lk(gMutex);
        gCalls.push_back(std::string(what) + (text ? text : ""));
    }
    send(code, 0, 0, text);
}

} // namespace

void netStatusBusy(int reference) { send(NetStatusBusyCode, reference, 0, nullptr); }
void netStatusIdle(int reference) { send(NetStatusIdleCode, reference, 0, nullptr); }
void netStatusCreateQ(int queue, int reference) { send(NetStatusCreateQCode, reference, queue, nullptr); }
void netStatusEvents(const char* text) { sendText(NetStatusEventsCode, "events: ", text); }
void netStatusPrinterError(const char* text)
{
    // The parallel port shows the printer's error on its error line.
    if (text && *text)
        centPort().errorRaise();
    else
        centPort().errorClear();
    send(NetStatusPrinterErrorCode, 0, 0, text ? text : "");
}
void netStatusJob(const char* text) { sendText(NetStatusJobCode, "job: ", text); }
void netStatusDoc(const char* text) { sendText(NetStatusDocCode, "doc: ", text); }
void netStatusOffline(int reference) { send(NetStatusOfflineCode, reference, 0, nullptr); }
void netStatusOnline(int reference) { send(NetStatusOnlineCode, reference, 0, nullptr); }

void netStatusInfo(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return;
    State s;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        // The changes below touch only this copy: they show in this answer and are neither stored
        // nor published.
        s = gState;
    }
    // The interpreter is done with a job whose pages still wait for the
    // engine (for paper, say): the controller is busy with that job.
    if (s.direct == "idle") {
        std::vector<JobAtWork> jobs = jobsAtWork();
        if (!jobs.empty()) {
            s.direct = "busy";
            // Filled in only when both are empty, so a reported job is never paired with another
            // job's document.
            if (s.job.empty() && s.doc.empty()) {
                s.job = jobs.front().user;
                s.doc = jobs.front().name;
            }
        }
    }
    std::string text = infoText(s);
    // Leaves room for the terminator: with size 8, "status: idle" comes out as "status:".
    std::size_t n = std::min(text.size(), size - 1);
    text.copy(buffer, n);
    buffer[n] = '\0';
}

void netstatusmain(void (*ready)())
{
    MsgQId q = msgQCreate(kNetStatusDepth, kNetStatusMsgSize, MSG_Q_FIFO);
    if (!q) {
        kernelFatal("NETSTATUS: no message queue");
        return;
    }
    // Set before the ready call, so that whoever waited for it can already queue reports.
    gQueue = q;
    if (ready)
        ready();
    for (;;) {
        StatusMsg m;
        if (msgQReceive(q, &m, sizeof m, WAIT_FOREVER) == ERROR) {
            std::printf("NETSTATUS: msgQReceive failed\n");
            // With the queue forgotten, later reports are applied by their callers.
            gQueue = 0;
            return;
        }
        apply(m);
    }
}

void netStatusSetPublisher(NetStatusPublisher publish) { gPublish = publish; }

void netStatusReset()
{
    std::lock_guard<std::mutex> lk(gMutex);
    gQueue = 0;
    gState = State{};
    gPublish = nullptr;
}

std::vector<std::string> netStatusCalls()
{
    std::lock_guard<std::mutex> lk(gMutex);
    return gCalls;
}

// Resets the state along with the record of calls, but keeps the queue and the publisher, which
// netStatusReset drops.
void netStatusCallsClear()
{
    std::lock_guard<std::mutex> lk(gMutex);
    gCalls.clear();
    gState = State{};
}
