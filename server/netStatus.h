// The network status task ("status"): keeps the status text that network
// clients read, one for the direct queue and a short one per queued PAP
// server, and republishes them when the interpreter, the engine, the job
// tasks or the front panel report a change.  Reports are 64-byte messages
// on the task's queue, so no reporter waits for a publication; before the
// task runs (and in tests without it) a report is applied at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kNetStatusQueues = 8;
constexpr int kNetStatusTextMax = 49;   // characters of a report's text
constexpr int kNetStatusMsgSize = 64;
constexpr int kNetStatusDepth = 20;

enum NetStatusCode : std::int32_t {
    NetStatusBusyCode = 256,
    NetStatusIdleCode = 257,
    NetStatusCreateQCode = 258,
    NetStatusEventsCode = 260,
    NetStatusPrinterErrorCode = 261,
    NetStatusJobCode = 262,
    NetStatusDocCode = 263,
    NetStatusOfflineCode = 264,
    NetStatusOnlineCode = 265,
};

void netStatusBusy(int reference);
void netStatusIdle(int reference);
void netStatusCreateQ(int queue, int reference);
void netStatusEvents(const char* text);
void netStatusPrinterError(const char* text);
void netStatusJob(const char* text);
void netStatusDoc(const char* text);
void netStatusOffline(int reference);
void netStatusOnline(int reference);

// The status text for a network client: "status: " and the direct status,
// then "; " and the printer error, "; job: " and the job, "; document: "
// and the document, each when not empty; at most size - 1 characters.
// While the interpreter is idle and a job is at the engine (printed, or
// waiting for paper), the status is "busy" and, when no job or document
// is reported, they are that job's owner and name.
void netStatusInfo(char* buffer, std::size_t size);

// The task's body: makes its queue, calls ready (the start-up's hand-shake)
// and serves reports for ever.
void netstatusmain(void (*ready)() = nullptr);

// Where a text is published: the PAP server with that reference.  Unset:
// texts are kept, not published.
using NetStatusPublisher = void (*)(int reference, const char* text);
void netStatusSetPublisher(NetStatusPublisher publish);

// Forgets the task, its queue and the state (tests, after a fresh kernel
// start).
void netStatusReset();

// Every text report as sent, oldest first: "events: ", "doc: " or "job: "
// and the text (tests).
std::vector<std::string> netStatusCalls();
void netStatusCallsClear();
