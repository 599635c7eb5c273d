// The print engine behind the video board: the command protocol with the
// copier's machine controller, the engine's state and print list, and its
// three tasks (serial, video, clean-up).  Only engine 0 exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel.h"

// ---- Status-string numbers ---------------------------------------------------

constexpr int kStReady = 120;
constexpr int kStWaiting = 122;
constexpr int kStWarmingUp = 123;
constexpr int kStWrongId = 124;
constexpr int kStPaperOut = 136;
constexpr int kStPaperOutCass1 = 137;
constexpr int kStPaperOutCass2 = 138;
constexpr int kStManualFeed = 139;
constexpr int kStManualTransparency = 140;
constexpr int kStDisconnected = 150;
constexpr int kStNoCassette2 = 151;
constexpr int kStStop = 152;
constexpr int kStTonerLowError = 153;
constexpr int kStAsleep = 218;

// ---- The command protocol ------------------------------------------------------

constexpr int kStatusWords = 23;
constexpr int kWarningFirst = 13;
constexpr int kWarningsMax = 10;

struct EngineStatus {
    std::int32_t w[kStatusWords] = {};
};

// Bounds of a conversation with the machine controller.
constexpr int kMcReplyTicks = 50;     // a reply not in by then: no answer,
constexpr int kMcLateWaits = 4;       // unless it waits in the mailbox: that long again, so often
constexpr int kMcParityRetries = 10;  // parity errors before giving up

int odd_parity(int byte);
// The reply byte, or -1 when the machine controller did not answer (the
// engine then counts as disconnected until an exchange succeeds).
int sendMsgQ415(int engine, int code);
int check_power_on(int engine);
int sendQ415PrintID(int engine);
int initq415(int engine);
int q415GetPageCount(int engine); // -1 without an answer
int q415_basic_status(int engine, EngineStatus* status);
int q415_status(int engine, EngineStatus* status, int paperOnly);
int q415_warning_status(int engine, EngineStatus* status);
int checkWaitDetailStatus(int engine, EngineStatus* status);
int checkJamStatus(int engine, EngineStatus* status);
int checkPaperStatus(int engine, EngineStatus* status);
int checkCallDetailStatus(int engine, EngineStatus* status);
int checkServiceCallStatus(int engine, EngineStatus* status);
int checkLowTonerStatus(int engine, std::int32_t* warnings, int index);
int checkIndicationStatus(int engine, std::int32_t* warnings, int index);
int checkDensityControlStatus(int engine, std::int32_t* warnings, int index);
int getCassetteFeedStatus(int engine);
int checkPrinterID(int engine, EngineStatus* status);
int q415_print(int engine, EngineStatus* status, int colourMode, int tray, int sizeCode, int finish, int media);
int sendQ415PrintCommand(int engine);
int q415_print_finish_status(int engine, EngineStatus* status, int tray);
int mcStopPrint(int engine);
int q415sleep(int engine, int on);
int q415sleep1(int engine);
int q415Wake(int engine);
int q415_slow_print_mode(int engine, int on);
int q415GetLowTonerBehavior();
int writeMcMem(int engine, int addr, int value);
int printMcRange(int engine, int first, int last);

// True while the machine controller does not answer.
bool q415McLost();
void q415ProtocolReset(); // forgets the lost state and the settings read

extern int qbxFlagTonerLowError;

// ---- Print nodes and the engine state ----------------------------------------------

struct PrintNode {
    PrintNode* next = nullptr;
    PrintNode* prev = nullptr;
    int copies = 1;
    int sizeCode = 0;
    int monochrome = 0;
    int blackOnly = 0;
    int chunky = 1;
    int media = 1;
    int finish = 0;
    int manualFeed = 0;
    int tray = 0;
    int bytesPerLine = 0;
    int lines = 0;
    int xOffset = 0;
    int yOffset = 0;
    int xRes = 0;
    int yRes = 0;
    int bitsPerColour = 0;
    int pageValue = 0;
    char user[32] = {};
    char document[32] = {};
    int jobId = -1;
    int pageNumber = 0;
    int waitFlag = 0;
    int copiesPrinted = 0;
    int externalBuffers = 0;
    int pageDoneArg = 0;
    void (*pageDoneProc)(int) = nullptr;
    void* buffer1 = nullptr;
    std::uint32_t length1 = 0;
    void* buffer2 = nullptr;
    std::uint32_t length2 = 0;
    SemId waitSem = 0;
    int outcome = 0; // 1 printed, 2 cancelled
    // The engine has begun the page in the print run at work: the video
    // task has started it, or will go on to it without stopping after the
    // sheet it sends now.  Cleared when the run ends.
    int begun = 0;
    // The copier's sheets finished when the node was retired, its own among
    // them: the node is logged once their files are written.
    std::uint64_t sheetsFinished = 0;
    // The copier's sheets of its job's page finished before it was queued
    // (under a job number used before): the rest are its own.
    std::uint64_t sheetsBefore = 0;
    std::uint32_t timing[3] = {};
    std::uint32_t queuedTick = 0, printStartTick = 0, doneTick = 0;
};

struct NodeList {
    PrintNode* head = nullptr;
    PrintNode* tail = nullptr;
    int count = 0;
    void append(PrintNode* n);
    void unlink(PrintNode* n);
};

// The node mutex q415NodeSem, held for a scope.
struct NodeLock {
    NodeLock();
    ~NodeLock();
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;
};

constexpr int kEojRing = 100;

struct Q415State {
    NodeList cleanup;
    NodeList print;
    int curCopies = 0;
    int curSizeCode = 0;
    int curMonochrome = 0;
    int curBlackOnly = 0;
    int curFinish = 0;
    int curMedia = 1;
    int curTray = 0;
    int curManualFeed = 0;
    int disconnected = 0;
    int printing = 0;
    int cancelledJob = -1;
    int cancelPending = 0;
    int eojRead = 0;
    int eojWrite = 0;
    int eoj[kEojRing] = {};
    int finishSetting = 0;
    int mediaSetting = 1;
    int traySetting = 0;
    int warnings[kWarningsMax] = {};
    int warningCount = 0;
    SemId warningsLock = 0;
    int pageCount = 0;
    // Jobs whose pages were removed from the print list (VD_RemoveJob)
    // and whose end is still to be logged, oldest first, at most 32: their
    // end is logged cancelled, and a page of theirs that comes later is
    // refused.
    std::vector<int> removedJobs;
};

extern Q415State q415State;
extern int gl_sleepTimer;
extern int gl_sleep_timer_changed;
extern int q415extenddrumcount;
extern int rtOPCDrumCount;
extern int gl_ripAhead;
extern int gl_q415FinishedPrint;
extern int gl_imcharOff;   // "setimchar" off: image characters off for the next run
extern int gl_slowPrint;   // "setslowprint" on
extern bool q415Started;   // q415Main ran

// ---- Engine tasks ---------------------------------------------------------------------

int q415Main(int engine);
// Puts the module back to load time (tests): lists emptied (nodes freed),
// settings and flags as created; the tasks of an earlier start are not
// touched (a fresh kernel drops them).
void q415ModuleReset();
// The engine calls' own part of that: no job told of a missing engine.
void q415InterfaceReset();

void initQ415Status(EngineStatus* status);
PrintNode* fillPrintParams(int engine, EngineStatus* status);
int q415_is_ready(int engine, EngineStatus* status);
int get_paper_bin(int engine, int sizeCode, EngineStatus* status);
int q415StartPrint(int engine, EngineStatus* status);
void q415DispTrayLed(int tray);
void q415DisplayCopierError(int engine, EngineStatus* status);
// Where the text of a condition shown goes besides the panel and the error
// log: the network status the clients read (the start-up installs it).
// Unset: nowhere else.
using Q415ErrorReport = void (*)(const char* text);
void q415SetErrorReport(Q415ErrorReport report);
void q415DisplayCopierWarning(int engine, EngineStatus* status);
int q415ShownStatus();      // the status number shown last (-1 none)
const char* q415ShownText(); // its LCD text
// The tray a page waits for paper in, by the condition shown: 1 or 2 the
// cassettes (1 too when no tray was chosen), 3 the manual feeder; 0 when
// no page waits for paper.
int q415PaperWaitTray();
// The paper-size code of a paper name ("Letter", "A4", ...: the names of the
// string tables, in any case); 0 for a name no code has.
int q415PaperCode(const char* name);
void q415LogCopierError(int engine, const char* text);
// Appends one record (its time in seconds, the page count then, at most 71
// characters of text) to the engine error log on the disk, the newest
// first from then on; -1 when the log cannot be written.
int q415LogErrorRecord(std::int32_t time, std::int32_t pageCount, const char* text);
int q415NumErrorRecords();
int q415GetErrorRecord(int n, char* text, std::int32_t* time, std::int32_t* pageCount);
int q415GetPaperName(int code, char* buffer, int lcdStrings);
void q415LoadInitialValues(int engine);
int q415FindCurJobNum(PrintNode* node);
// Appends the node's line to the performance log (a console command).
int perfLogPage(const PrintNode* node);
constexpr const char* kQ415PerformanceLog = "/scsi0/performance";
void q415ForceResendSleepMsg();
bool stuffToPrint(int engine, int ripAhead);
int q415CanPrintPNode(int engine, PrintNode* node);
void q415VidCleanupPrint(int engine, NodeList* list, int printed, int cancel, int cancelJob);
void q415VidStartPrint(int engine, NodeList* list, int copies);
PrintNode* q415VidCurPrintNode();
int q415VidPagesDeleted();
int q415VidDoneWithPrint();
void q415VidError();
bool pNodeInPrintList(int engine, int job);
void q415PostJobLog(PrintNode* node);
bool q415UpdateLogFinished(int engine, int job);
bool q415ReceivedEOJforJobId(int engine, int job);
// Whether the engine has begun the node (under the node mutex): begun by
// the run at work, or the head the serial task is setting a run up for.
bool q415NodeBegun(const PrintNode* node);
// The job's pages were removed (under the node mutex); q415TakeRemoved
// tells whether they were and forgets it, q415Removed only tells.
void q415MarkRemoved(int job);
bool q415TakeRemoved(int job);
bool q415Removed(int job);
// Retires a node (unlinked by the caller) with its outcome onto the
// clean-up list.
void q415RetireNode(int engine, PrintNode* node, int outcome);
// One cycle of each task's loop (the tasks run them for ever).
void q415SerCycle(int engine, EngineStatus* status);
// Tells the serial task that there may be something to print: a page was
// queued or a job ended.  Not under the node mutex.
void q415SerNudge();
void q415CleanupCycle(int engine);
void q415VidPrint(int engine);
// True when every page printed so far has reached the job log: no print
// run at work and nothing retired that the clean-up task has not logged.
// A task's call (it takes the node mutex).
bool q415PagesLogged(int engine);
// True when, besides, no page waits in the print list.
bool q415AllPrinted(int engine);

constexpr const char* kQ415ErrorLog = "/scsi0/q415/error.log";
constexpr int kErrorRecordBytes = 80;
constexpr int kErrorRecordsMax = 300;
