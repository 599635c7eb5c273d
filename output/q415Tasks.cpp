// The engine's tasks and print list: the serial task polls the machine
// controller and starts print runs, the video task sends each page's
// separations through the video board, the clean-up task reports printed
// pages to the job log and frees them.  Also the engine's error log.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>

#include "host/interp/frameBuffer.h"
#include "host/interp/panelCalls.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/videoLib.h"
#include "host/service/dictLib.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/service/sysKeys.h"
#include "output/q415Engine.h"
#include "output/vidBoard.h"
#include "platform/copier.h"
#include "platform/ios.h"
#include "platform/textField.h"

// Page nodes move through two lists in q415State: the serial cycle copies the head page's
// parameters into the cur fields, picks a tray and starts the engine, then gives runSem. The video
// loop walks the print list separation by separation and retires pages as later ones go out; when
// the run is over the serial side settles the rest by the engine's page counter. Retired nodes
// wait on the cleanup list until they are logged and deleted. The node mutex guards both lists and
// the marks that say which pages are begun. q415Main must set up semaphores, lists and settings
// before it spawns the tasks.
Q415State q415State;
// In ticks, 6000 to the minute, so this is 15 minutes. Zero turns sleeping off: q415SerCycle then
// never sends the engine to sleep and wakes it if it finds it asleep.
int gl_sleepTimer = 15 * 6000;
// Set this after changing gl_sleepTimer: the next idle cycle drops the running deadline and counts
// again with the new time.
int gl_sleep_timer_changed = 0;
int q415extenddrumcount = 6500;
// Counts separations, not sheets: a colour copy adds four, a black or monochrome one adds one.
int rtOPCDrumCount = 0;
// Zero makes stuffToPrint start a run as soon as one page is queued, with no holding back of black
// pages.
int gl_ripAhead = 1;
int gl_q415FinishedPrint = 0;
int gl_imcharOff = 0;
int gl_slowPrint = 0;
bool q415Started = false;

namespace {

constexpr int kEngine0 = 0;
constexpr int kTrailingLines = 5;
// Longest pause between two cycles of the serial or clean-up task; at 6000 ticks to the minute it
// is one second.
constexpr int kCheckTicks = 100;

std::uint16_t forceResendSleepMsg = 0;
// Tray whose LED was last lit, so that q415DispTrayLed leaves the panel alone when nothing
// changes.
int remtray = -1;
// Status number last put on the panel. A status is shown, reported and logged when it differs from
// this one.
int oldStatusIndex = -1;
int prevJobId = -1;
// Job whose media and device lines were last sent to the job log. With sendOnce it limits them to
// the first page logged after a change of job.
int logJobId = -1;
int sendOnce = 0;
// Text of the last error logged, kept to drop repeats; empty means that the next error is logged
// whatever it says.
char lastError[64] = {};
char shownText[128] = {};
Q415ErrorReport errorReport = nullptr;
// Given when a page is queued or a job's end is known: the serial task
// looks at once rather than at its next cycle.
SemId serNudge = 0;

// Video task state.
NodeList* gl_pPages = nullptr;
// The page whose copies the video task is sending. Its next pointer leads to the page that may
// follow in the same run, so a page must stay linked while it is named here.
PrintNode* gl_pCurrentPage = nullptr;
// Sheets, not nodes, that the video task retired during the run. q415StartPrint subtracts them
// from the engine's count so that they are not settled twice.
int gl_pagesDeleted = 0;
int gl_copier_error = 0;

// Serial task state kept between cycles.
struct SerState {
    // Stays true until the engine answers with the 0x12 bits clear; until then a sleeping engine
    // is woken even with nothing to print.
    bool firstCycles = true;
    bool busy = false;
    bool idleShown = false;
    bool sleepShown = false;
    // Tick at which an idle engine is put to sleep; 0 means that no deadline is set.
    std::uint32_t sleepDeadline = 0;
    bool redFlash = false;
    int redOn = -1; // the red LED as last switched (-1 not yet)
} ser;

// Switches the red LED when its state changes (the panel says every switch
// on the console).
void redLed(int on)
{
    if (ser.redOn == on)
        return;
    ser.redOn = on;
    lcd_redled(on);
}

// One separation as handed to vidPrintSep. last marks the one that completes a copy, and node is
// the page that the buffers and sizes are taken from.
struct SepDesc {
    int last = 0, colour = 0, bits = 0, mode = 0;
    PrintNode* node = nullptr;
};
// Filled by fillInSeps for one page at a time. The video task refills it only between copies, once
// the last separation is done.
SepDesc seps[4];

// Set while the clean-up task holds a node it has taken off its list and
// not yet logged (under the node mutex).
bool cleanupAtWork = false;

// The head whose parameters the serial task took for the run it sets up
// (under the node mutex); the engine is told to print it while printing
// is set.
const PrintNode* setUpNode = nullptr;

// Past this number the oldest removed job is forgotten, which bounds the list when the ends of
// such jobs never come.
constexpr std::size_t kRemovedJobsKept = 32;

// Most significant byte first, whatever the host's order: 0x01020304 is stored as 01 02 03 04. The
// log's header and records use this form.
void putBE(unsigned char* p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Each byte is widened before its shift, since a first byte of 0x80 or more shifted by 24 would
// not fit a signed int.
std::uint32_t getBE(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

} // namespace

// ---- Lists ------------------------------------------------------------------------

NodeLock::NodeLock() { semTake(q415NodeSem, WAIT_FOREVER); }
// Giving the mutex in the destructor covers the returns and breaks taken from inside locked
// blocks, such as the one in q415VidPrint when the list runs out.
NodeLock::~NodeLock() { semGive(q415NodeSem); }

// Takes no lock itself, so the caller holds the node mutex once the tasks run. The node's links
// are overwritten: it must not be on another list.
void NodeList::append(PrintNode* n)
{
    n->next = nullptr;
    n->prev = tail;
    if (tail)
        tail->next = n;
    else
        head = n;
    tail = n;
    ++count;
}

// The node must be on this very list, which is not checked; on another list the wrong head, tail
// and count would change. The links are cleared so that the node can be appended elsewhere.
void NodeList::unlink(PrintNode* n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        tail = n->prev;
    n->next = n->prev = nullptr;
    --count;
}

void q415ModuleReset()
{
    // The nodes go first: once q415State is replaced, the list heads that lead to them are lost.
    // Buffers and waiting semaphores of the nodes are not touched here, and no lock is taken.
    for (NodeList* l : {&q415State.print, &q415State.cleanup})
        while (PrintNode* n = l->head) {
            l->unlink(n);
            delete n;
        }
    q415State = Q415State{};
    // -1 marks a free slot of the ring; a 0 would pass for the end of job 0.
    for (int& e : q415State.eoj)
        e = -1;
    gl_sleepTimer = 15 * 6000;
    gl_sleep_timer_changed = 0;
    q415extenddrumcount = 6500;
    rtOPCDrumCount = 0;
    gl_ripAhead = 1;
    gl_q415FinishedPrint = 0;
    gl_imcharOff = 0;
    gl_slowPrint = 0;
    q415Started = false;
    forceResendSleepMsg = 0;
    remtray = oldStatusIndex = prevJobId = logJobId = -1;
    sendOnce = 0;
    lastError[0] = '\0';
    shownText[0] = '\0';
    gl_pPages = nullptr;
    gl_pCurrentPage = nullptr;
    gl_pagesDeleted = gl_copier_error = 0;
    cleanupAtWork = false;
    setUpNode = nullptr;
    ser = SerState{};
    q415ProtocolReset();
    q415InterfaceReset();
}

// ---- Error log ------------------------------------------------------------------------

namespace {

// The header of an open log: count and newest slot; out-of-range values
// (a damaged or foreign file) start the log afresh.
void readHeader(int fd, std::int32_t& count, std::int32_t& newest)
{
    unsigned char h[8] = {};
    ios::lseek(fd, 0, 0);
    // Stays 0 and 0 when fewer than eight bytes can be read, which is how an empty log looks.
    count = newest = 0;
    if (ios::read(fd, h, 8) == 8) {
        count = std::int32_t(getBE(h));
        newest = std::int32_t(getBE(h + 4));
    }
    // Both values must be zero or both in 1 to kErrorRecordsMax. A stored value with its top bit
    // set comes out negative and is refused as well.
    if (count < 0 || count > kErrorRecordsMax || newest < 0 || newest > kErrorRecordsMax ||
        (count > 0 && newest == 0) || (count == 0 && newest != 0)) {
        count = 0;
        newest = 0;
    }
}

// The file is a ring of equal slots: slot 0 holds the header, slots 1 to kErrorRecordsMax the
// records. The record passed in must be kErrorRecordBytes long. Returns 0 once record and header
// are both written, else -1.
int q415WriteLog(const unsigned char* record)
{
    ios::Stat st;
    int fd;
    std::int32_t count = 0, newest = 0;
    if (ios::stat(kQ415ErrorLog, &st) != 0) {
        ios::mkdir("/scsi0/q415");
        fd = ios::open(kQ415ErrorLog, ios::RDWR | ios::CREAT | ios::TRUNC);
        if (fd < 0)
            return -1;
    } else {
        fd = ios::open(kQ415ErrorLog, ios::RDWR);
        if (fd < 0)
            return -1;
        readHeader(fd, count, newest);
    }
    // The count stops at the maximum; from then on each new record takes the place of the oldest.
    if (count < kErrorRecordsMax)
        ++count;
    // Wraps to 1 and not to 0, because slot 0 is the header.
    newest = newest >= kErrorRecordsMax ? 1 : newest + 1;
    // The record first: the header counts it only once it is on the disk
    // (a full disk keeps the log as it was).
    unsigned char header[kErrorRecordBytes] = {};
    putBE(header, std::uint32_t(count));
    putBE(header + 4, std::uint32_t(newest));
    bool written = ios::lseek(fd, long(newest) * kErrorRecordBytes, 0) >= 0 &&
                   ios::write(fd, record, kErrorRecordBytes) == kErrorRecordBytes &&
                   ios::lseek(fd, 0, 0) == 0 &&
                   ios::write(fd, header, kErrorRecordBytes) == kErrorRecordBytes;
    // A write error may come to light only when the file is closed, so a failed close counts as a
    // failed write.
    if (ios::close(fd) != 0)
        written = false;
    return written ? 0 : -1;
}

} // namespace

// Logs a change of error, not each sighting of it. Empty or null text means that the error is over
// and clears the memory, so the same error is logged again when it returns.
void q415LogCopierError(int, const char* text)
{
    if (!text || !*text) {
        lastError[0] = '\0';
        return;
    }
    // lastError holds 63 characters and a terminator, so longer texts that agree in their first 63
    // count as the same error.
    if (std::strncmp(text, lastError, 63) == 0)
        return;
    setTextField(lastError, text);
    q415LogErrorRecord(std::int32_t(std::time(nullptr)), q415State.pageCount, text);
}

// Record layout: time in bytes 0 to 3, page count in 4 to 7, text from byte 8, cut at 71
// characters. The record starts zeroed, so a short or null text leaves zeros behind it.
int q415LogErrorRecord(std::int32_t time, std::int32_t pageCount, const char* text)
{
    unsigned char record[kErrorRecordBytes] = {};
    putBE(record, std::uint32_t(time));
    putBE(record + 4, std::uint32_t(pageCount));
    std::strncpy(reinterpret_cast<char*>(record + 8), text ? text : "", 71);
    return q415WriteLog(record);
}

// A log that cannot be opened counts as empty, and so does one whose header readHeader refuses.
int q415NumErrorRecords()
{
    int fd = ios::open(kQ415ErrorLog, ios::RDONLY);
    if (fd < 0)
        return 0;
    std::int32_t count, newest;
    readHeader(fd, count, newest);
    ios::close(fd);
    return count;
}

// n counts back from the newest record, which is 0. text must have room for 72 bytes; each of the
// three outputs may be null. Returns -1 for n out of range, or when the log cannot be opened or
// the record read in full.
int q415GetErrorRecord(int n, char* text, std::int32_t* time, std::int32_t* pageCount)
{
    int fd = ios::open(kQ415ErrorLog, ios::RDONLY);
    if (fd < 0)
        return -1;
    std::int32_t count, newest;
    readHeader(fd, count, newest);
    if (n < 0 || n >= count) {
        ios::close(fd);
        return -1;
    }
    // With count 3 and newest 3, n = 2 gives slot 1. In a full log with newest 2, n = 1 gives slot
    // 1, and n = 2 steps back past the header to 2 + count - 2, the last slot.
    int slot = n < newest ? newest - n : newest + count - n;
    unsigned char record[kErrorRecordBytes] = {};
    ios::lseek(fd, long(slot) * kErrorRecordBytes, 0);
    int got = ios::read(fd, record, kErrorRecordBytes);
    ios::close(fd);
    if (got != kErrorRecordBytes)
        return -1;
    if (time)
        *time = std::int32_t(getBE(record));
    if (pageCount)
        *pageCount = std::int32_t(getBE(record + 4));
    if (text) {
        std::memcpy(text, record + 8, 71);
        text[71] = '\0';
    }
    return 0;
}

// ---- Display ------------------------------------------------------------------------

int q415GetPaperName(int code, char* buffer, int lcdStrings)
{
    // Codes 4, 12, 1 and 9 have paper names; any other code takes string 0. The buffer must hold
    // 64 characters.
    int n = code == 4 ? 195 : code == 12 ? 196 : code == 1 ? 197 : code == 9 ? 198 : 0;
    const char* s = lcdStrings ? GetStringforIndex(n) : GetRegularStringforIndex(n);
    setTextField(buffer, 64, s);
    return 0;
}

namespace {
// The text of a status number: the paper formats get the paper name (a
// table text that is not a format of one string is shown as it is).
void statusText(int number, int lcd, char* out, std::size_t size)
{
    if (number == kStReady) {
        out[0] = '\0';
        return;
    }
    // A range test, so it relies on the paper statuses being numbered without other statuses among
    // them. The paper named is that of curSizeCode, the page last set up.
    if (number >= kStPaperOut && number <= kStManualTransparency) {
        char paper[64];
        q415GetPaperName(q415State.curSizeCode, paper, lcd);
        const char* plain = lcd ? GetStringforIndex(number) : GetRegularStringforIndex(number);
        const char* fmt = lcd ? GetStringFormat(number, "s", nullptr) : GetRegularStringFormat(number, "s", nullptr);
        if (fmt)
            std::snprintf(out, size, fmt, paper);
        else
            std::snprintf(out, size, "%s", plain ? plain : "");
        return;
    }
    const char* s = lcd ? GetStringforIndex(number) : GetRegularStringforIndex(number);
    std::snprintf(out, size, "%s", s ? s : "");
}
} // namespace

// Settles which status number to show, then sends its text to the panel, the error report and the
// error log. curTray and curMedia must already belong to the page concerned, as they refine the
// number.
void q415DisplayCopierError(int, EngineStatus* status)
{
    // A lost connection outranks whatever the status words still hold from an earlier answer.
    int number = q415State.disconnected || q415McLost() ? kStDisconnected : status->w[0];
    // Paper out becomes the message of one cassette when the tray is known. With tray 0 (either
    // cassette) or 3 the general message stands.
    if (number == kStPaperOut && (q415State.curTray == 1 || q415State.curTray == 2))
        number = q415State.curTray == 1 ? kStPaperOutCass1 : kStPaperOutCass2;
    if (number == kStManualFeed && q415State.curMedia == 2)
        number = kStManualTransparency;
    // The serial cycle calls this over and over; without the test the panel would be rewritten and
    // the report called each time.
    if (number == oldStatusIndex)
        return;
    std::printf("STATUS INDEX in q415DisplayCopierStatus = %d\n", number);
    oldStatusIndex = number;
    char lcd[128], regular[128];
    // Two texts are made because the panel takes the LCD strings, while the report and the log
    // take the regular ones.
    statusText(number, 1, lcd, sizeof lcd);
    statusText(number, 0, regular, sizeof regular);
    lcd_copiererror(lcd);
    setTextField(shownText, lcd);
    if (errorReport)
        errorReport(regular);
    // Waiting is passed on as empty text: it is not logged itself, and it lets the same error be
    // logged afresh afterwards. A ready status does the same through its own empty text.
    q415LogCopierError(kEngine0, number == kStWaiting ? "" : regular);
}

void q415SetErrorReport(Q415ErrorReport report) { errorReport = report; }

int q415ShownStatus() { return oldStatusIndex; }

// Judged by the status last shown, not by the engine's latest answer. Returns the tray whose paper
// is awaited, with 1 also for the general paper-out message, or 0 when no paper message is up.
int q415PaperWaitTray()
{
    switch (oldStatusIndex) {
    case kStPaperOut:
    case kStPaperOutCass1: return 1;
    case kStPaperOutCass2: return 2;
    case kStManualFeed:
    case kStManualTransparency: return 3;
    default: return 0;
    }
}

// The reverse of q415GetPaperName over its four named codes, ignoring case. A code whose name is
// empty is passed over, and a null or unknown name gives 0.
int q415PaperCode(const char* name)
{
    for (int code : {4, 12, 1, 9}) {
        char paper[64];
        q415GetPaperName(code, paper, 0);
        if (name && paper[0] && strcasecmp(name, paper) == 0)
            return code;
    }
    return 0;
}
const char* q415ShownText() { return shownText; }

void q415DisplayCopierWarning(int, EngineStatus* status)
{
    semTake(q415State.warningsLock, WAIT_FOREVER);
    int n = 0;
    // The warnings in the status words end at the first zero or after kWarningsMax of them.
    while (n < kWarningsMax && status->w[kWarningFirst + n] != 0) {
        q415State.warnings[n] = status->w[kWarningFirst + n];
        ++n;
    }
    // Clears the slots behind the new list so that no warning of an earlier, longer list is left
    // there.
    for (int i = n; i < kWarningsMax; ++i)
        q415State.warnings[i] = 0;
    q415State.warningCount = n;
    semGive(q415State.warningsLock);
}

void q415DispTrayLed(int tray)
{
    if (tray == remtray)
        return;
    remtray = tray;
    // The LED of the former tray is put out first; a tray other than 1 to 3 then leaves none lit.
    videoLCDShowtrayled("OFF");
    if (tray == 1)
        videoLCDShowtrayled("STD");
    else if (tray == 2)
        videoLCDShowtrayled("OPT");
    else if (tray == 3)
        videoLCDShowtrayled("MF");
}

void q415ForceResendSleepMsg() { forceResendSleepMsg = 1; }

// ---- Settings ------------------------------------------------------------------------

void q415LoadInitialValues(int)
{
    // Settings whose keys cannot be read keep the value they had; a key that is read but holds an
    // unlisted word sets 0. For the tray, the engine's own input slot key is tried before the
    // general one.
    char v[64] = {};
    if (dictRead(dictSystemName(), kSysKeyFinish, v) == 0)
        q415State.finishSetting = std::strcmp(v, "Matte") == 0 ? 1 : std::strcmp(v, "Glossy") == 0 ? 2 : 0;
    // The manual feeder is "AuxiliaryTray" as the panel writes it, or
    // "AuxilliaryTray" as earlier releases spelt it.
    if (dictRead(dictSystemName(), kSysKeyEngineInputSlot, v) == 0 ||
        dictRead(dictSystemName(), kSysKeyInputSlot, v) == 0)
        q415State.traySetting = std::strcmp(v, "Tray1") == 0   ? 1
                                : std::strcmp(v, "Tray2") == 0 ? 2
                                : std::strcmp(v, kInputSlotManualFeed) == 0 || std::strcmp(v, "AuxilliaryTray") == 0
                                    ? 3
                                    : 0;
}

// ---- Serial task ------------------------------------------------------------------------

void initQ415Status(EngineStatus* status)
{
    *status = EngineStatus{};
    status->w[0] = kStReady;
}

int q415FindCurJobNum(PrintNode* node) { return node ? node->jobId : -1; }

int perfLogPage(const PrintNode* n)
{
    if (!n)
        return -1;
    char line[256];
    int len = std::snprintf(line, sizeof line, "%d\t%d\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", n->jobId, n->pageNumber,
                            n->document, int(n->length1), int(n->timing[0]), int(n->timing[1]), int(n->timing[2]),
                            int(n->queuedTick), int(n->printStartTick), int(n->doneTick));
    int fd = ios::open(kQ415PerformanceLog, ios::WRONLY | ios::CREAT | ios::APPEND);
    if (fd < 0)
        return -1;
    // snprintf returns the length the line would have had, which may exceed the buffer. The bound
    // of 255 keeps the write inside it; a longer line is cut and loses its newline.
    int r = ios::write(fd, line, std::min(len, int(sizeof line) - 1));
    ios::close(fd);
    return r < 0 ? -1 : 0;
}

// Copies the head page's parameters into the cur fields, which the tray choice, the engine's start
// and q415CanPrintPNode all work from. Returns null, with nothing changed, when the list is empty.
PrintNode* fillPrintParams(int, EngineStatus*)
{
    NodeLock lock;
    PrintNode* n = q415State.print.head;
    if (!n)
        return nullptr;
    q415State.curCopies = n->copies;
    q415State.curSizeCode = n->sizeCode;
    q415State.curMonochrome = n->monochrome;
    q415State.curBlackOnly = n->blackOnly;
    q415State.curFinish = n->finish;
    q415State.curMedia = n->media;
    q415State.curTray = n->tray;
    q415State.curManualFeed = n->manualFeed;
    // Set together with setUpNode under the mutex, so that from this moment q415NodeBegun reports
    // the head as begun. The caller must clear it if no run follows.
    q415State.printing = 1;
    setUpNode = n;
    return n;
}

// Chooses the tray for curTray's request and writes the choice back into curTray, returning 1. If
// none will do it returns 0 and puts the paper message to show in w[0].
int get_paper_bin(int, int sizeCode, EngineStatus* status)
{
    // Cassette t will do when its condition word w[1 + t] is zero and its paper in w[5 + t] is the
    // size wanted: for cassette 1 that is w[2] and w[6].
    auto cassette = [&](int t) { return status->w[1 + t] == 0 && status->w[5 + t] == sizeCode; };
    int setting = q415State.curTray;
    int bin = -1;
    switch (setting) {
    case 0:
        // With no tray asked for, the first cassette is preferred and the second is tried only if
        // it is present.
        if (cassette(1))
            bin = 1;
        else if (status->w[9] == 1 && cassette(2))
            bin = 2;
        break;
    case 1:
        if (cassette(1))
            bin = 1;
        break;
    case 2:
        // A request for the second cassette falls back on the first when the second is not there,
        // but not when it is there and merely lacks the paper.
        if (status->w[9] == 1) {
            if (cassette(2))
                bin = 2;
        } else if (cassette(1)) {
            bin = 1;
        }
        break;
    // The manual feeder is judged by its condition word alone; its paper size is not compared.
    case 3:
        if (status->w[4] == 0)
            bin = 3;
        break;
    default: break;
    }
    rodaDebugf(2, "PAPERBIN = %d\n", bin);
    if (bin > 0) {
        q415State.curTray = bin;
        return 1;
    }
    status->w[0] = q415State.curManualFeed ? kStManualFeed : kStPaperOut;
    // With no second cassette the first was the one tried, so curTray is set to 1 and the panel
    // names that cassette as out of paper.
    if (setting == 2 && status->w[9] != 1) {
        status->w[0] = kStPaperOut;
        q415State.curTray = 1;
    }
    return 0;
}

// Not a plain query: when the status is ready it goes on to get_paper_bin, which may change
// curTray and w[0].
int q415_is_ready(int engine, EngineStatus* status)
{
    if (status->w[0] != kStReady)
        return 0;
    return get_paper_bin(engine, q415State.curSizeCode, status);
}

namespace {

// The run is over: no page of the list is begun any more.
void runEnded()
{
    // Pages left on the list by a stopped run must be free to be treated as waiting again, so
    // their marks are cleared under the mutex.
    NodeLock lock;
    for (PrintNode* n = q415State.print.head; n; n = n->next)
        n->begun = 0;
    setUpNode = nullptr;
}

} // namespace

// Carries one run from start to settlement and returns 1 if it failed. The sheets to settle are
// the difference between two readings of the engine's page counter, less those the video task has
// retired already.
int q415StartPrint(int engine, EngineStatus* status)
{
    q415DispTrayLed(q415State.curTray);
    int mode = (q415State.curMonochrome || q415State.curBlackOnly) ? 3 : 8;
    int c0 = q415GetPageCount(engine);
    if (q415_print(engine, status, mode, q415State.curTray, q415State.curSizeCode, q415State.curFinish,
                   q415State.curMedia) != 0) {
        runEnded();
        return 1;
    }
    // Comes only after the engine has accepted the run, so a refused start leaves the video task
    // asleep and the list as it was.
    q415VidStartPrint(engine, &q415State.print, q415State.curCopies);
    lcd_showprstatus(GetStringforIndex(kStatusPrinting));
    int r = q415_print_finish_status(engine, status, q415State.curTray);
    q415VidError();
    int c1 = q415GetPageCount(engine);
    // The mask keeps the difference right when the 24-bit counter wraps: from 0xFFFFFE to 1 gives
    // 3. If either reading failed, no sheet is taken as printed and the pages stay queued.
    int printed = c0 < 0 || c1 < 0 ? 0 : (c1 - c0) & 0xFFFFFF;
    int deleted = q415VidPagesDeleted();
    if (printed < deleted)
        std::printf("Pages Deleted greater than pages printed.\n");
    else
        printed -= deleted;
    // If the counter rose by 5 and the video task retired 3 sheets, 2 are left to settle here. A
    // pending cancel is carried out in the same call, then forgotten.
    q415VidCleanupPrint(engine, &q415State.print, printed, q415State.cancelPending, q415State.cancelledJob);
    q415State.cancelPending = 0;
    q415State.cancelledJob = -1;
    runEnded();
    if (c1 >= 0)
        q415State.pageCount = c1;
    return r == 1 ? 1 : 0;
}

// Tells whether starting a run is worthwhile. Colour pages go at once; black or monochrome pages
// are held until enough of them are queued, or until it is known that the group cannot grow.
bool stuffToPrint(int, int ripAhead)
{
    NodeLock lock;
    PrintNode* n = q415State.print.head;
    if (!n)
        return false;
    if (!(n->monochrome || n->blackOnly) || ripAhead == 0)
        return true;
    if (S_FBCompressSemTaken())
        return true;
    // Five outstanding copies are enough. Two pages of one job with 2 copies each make 4 and wait,
    // unless the job's end is known; a third page brings the sum to 5 or more and starts the run.
    int sum = 0;
    for (; n; n = n->next) {
        sum += n->copies - n->copiesPrinted;
        if (sum >= 5)
            return true;
        // The list ends with this page: if the job's end has arrived no more will come, so the few
        // pages are printed now.
        PrintNode* next = n->next;
        if (!next)
            return q415ReceivedEOJforJobId(kEngine0, n->jobId);
        // A page of another job or a colour page closes the group, so waiting longer would gain
        // nothing.
        if (next->jobId != n->jobId || !(next->monochrome || next->blackOnly))
            return true;
    }
    return false;
}

// One poll of the engine and what follows from it: wake, print or put to sleep, then bring panel
// and LEDs into line. status is kept by the caller between cycles. During a print run the call
// does not return until the run is settled.
void q415SerCycle(int engine, EngineStatus* status)
{
    // A negative answer means that the engine did not reply. The bits are then zeroed, so that no
    // test below acts on them.
    int b = q415_basic_status(engine, status);
    bool lost = b < 0;
    if (lost)
        b = 0;
    bool asleep = b & 0x04;
    if (!lost && !asleep)
        q415_warning_status(engine, status);
    if (ser.firstCycles && !lost) {
        if (asleep) {
            q415Wake(engine);
            taskDelay(2);
            b = q415_basic_status(engine, status);
            if (b < 0) {
                lost = true;
                b = 0;
            }
            asleep = b & 0x04;
        }
        if (!(b & 0x12))
            ser.firstCycles = false;
    }
    if (lost)
        status->w[0] = kStDisconnected;
    else if (b & 0x12)
        q415_status(engine, status, 0);
    bool condition = status->w[0] != kStReady;
    bool pages = !lost && stuffToPrint(engine, gl_ripAhead);
    if (pages) {
        if (!ser.busy) {
            ser.busy = true;
            ser.idleShown = false;
            videoSetPrinterBusy();
            flash_greenled(1);
        }
        // The engine is given time to wake and the run is left to a later cycle; the pages stay on
        // the list meanwhile.
        if (asleep) {
            q415Wake(engine);
            taskDelay(10);
            return;
        }
        if (b & 0x1E) {
            condition = q415_status(engine, status, 0) != 0;
        }
        if (!condition && !(b & 0x20)) {
            // The status is read again first, because get_paper_bin judges the trays by these
            // words.
            q415_status(engine, status, 1);
            PrintNode* n = fillPrintParams(engine, status);
            if (n && !q415State.disconnected && !q415McLost() && q415_is_ready(engine, status)) {
                if (ser.redFlash) {
                    flash_redled(0);
                    ser.redFlash = false;
                }
                // Shows the ready status before the run, which takes an earlier error off the
                // panel.
                q415DisplayCopierError(engine, status);
                std::printf("Got some pagestoprint...\n");
                q415State.printing = 1;
                int failed = q415StartPrint(engine, status);
                lcd_showprstatus(GetStringforIndex(kStatusIdle));
                q415State.printing = 0;
                if (failed)
                    q415_status(engine, status, 0);
            } else {
                // fillPrintParams has set printing. Left set with no run under way, it would keep
                // q415PagesLogged false and the head page marked as begun.
                q415State.printing = 0;
            }
        }
    } else {
        // Done once on each change from busy to idle, not at every cycle.
        if (!ser.idleShown) {
            ser.idleShown = true;
            ser.busy = false;
            videoSetPrinterIdle();
            flash_greenled(0);
        }
        if (!asleep && !lost) {
            if (gl_sleep_timer_changed) {
                gl_sleep_timer_changed = 0;
                ser.sleepDeadline = 0;
            }
            if (!ser.sleepDeadline)
                ser.sleepDeadline = tickGet() + std::uint32_t(gl_sleepTimer);
            // The signed difference stays right when the tick counter wraps: tick 5 against
            // deadline 0xFFFFFFFB gives 10, so the time has passed. With a timer of 0 the deadline
            // is due at once, but no sleep is sent.
            if (std::int32_t(tickGet() - ser.sleepDeadline) >= 0) {
                if (gl_sleepTimer)
                    q415sleep(engine, 1);
                ser.sleepDeadline = 0;
            }
        }
    }
    if (asleep && !lost) {
        if (gl_sleepTimer) {
            if (forceResendSleepMsg || !ser.sleepShown) {
                ser.sleepShown = true;
                forceResendSleepMsg = 0;
                char text[128];
                statusText(kStAsleep, 1, text, sizeof text);
                lcd_copiererror(text);
                setTextField(shownText, text);
                // Records the sleep text as the status shown, so the first status after waking
                // differs from it and replaces it on the panel.
                oldStatusIndex = kStAsleep;
            }
        } else {
            q415Wake(engine);
        }
    } else {
        q415DisplayCopierError(engine, status);
        ser.sleepShown = false;
    }
    // Red flashes only while a condition holds up pages that are ready to print; with nothing to
    // print the status text alone tells of it.
    bool red = status->w[0] != kStReady && pages;
    if (red != ser.redFlash) {
        ser.redFlash = red;
        flash_redled(red ? 1 : 0);
        ser.redOn = -1; // the flash leaves the LED in its own state
    }
    // Steady red stands for warnings, but a flashing LED is left alone because a held-up page
    // matters more. A sleeping or lost engine turns the warning off.
    if (status->w[kWarningFirst] != 0 && !asleep && !lost) {
        q415DisplayCopierWarning(engine, status);
        videoSystemSetWarning(1);
        if (!ser.redFlash)
            redLed(1);
    } else {
        q415DisplayCopierWarning(engine, status);
        videoSystemSetWarning(0);
        if (!ser.redFlash)
            redLed(0);
    }
}

namespace {

void q415SerMain(int engine)
{
    std::printf("Going to q415SerMain loop\n");
    q415State.printing = 0;
    q415State.disconnected = 0;
    EngineStatus status;
    initQ415Status(&status);
    lcd_showprstatus(GetStringforIndex(kStatusIdle));
    lastError[0] = '\0';
    int count = q415GetPageCount(engine);
    if (count >= 0)
        q415State.pageCount = count;
    // Read in full before the loop, because the presence of the second cassette is taken from w[9]
    // straight after.
    q415_status(engine, &status, 1);
    RODA_CassetteIsPresent(status.w[9] == 1 ? 1 : 0);
    // Between cycles the task waits for a nudge, at most kCheckTicks. A semTake that fails for
    // another reason than its timeout returns at once, and the delay then keeps the loop from
    // spinning at high priority.
    for (;;) {
        q415SerCycle(engine, &status);
        // A page queued meanwhile (during a print run, say) is seen at once.
        if (semTake(serNudge, kCheckTicks) != OK && errnoGet() != S_objLib_OBJ_TIMEOUT)
            taskDelay(kCheckTicks);
    }
}

} // namespace

// ---- Video task ------------------------------------------------------------------------

namespace {

// Handed to vidPrintSep as its completion call; the semTake in q415VidPrint waits for it before
// the next separation is sent.
void sepDoneFun() { semGive(sepSem); }

// The descriptors of a page's separations: one for black only, four for
// colour.  A page of another kind never reaches here (refused when queued).
void fillInSeps(PrintNode* n)
{
    // base is part of the mode, with the separation's number in the low two bits: the black-only
    // mode is 16 | 3 = 19 or 4 | 3 = 7.
    int base = n->bitsPerColour == 0 ? 16 : 4;
    if (n->monochrome) {
        seps[0] = {1, base == 16 ? 4 : 0, 8, base | 3, n};
        return;
    }
    if (n->blackOnly) {
        seps[0] = {1, 3, 32, base | 3, n};
        return;
    }
    // c gives the order in which the separations go out, and o is 3 minus c. The first separation
    // has c = 1: with base 16 its colour is 1 and its mode 17, with base 4 its colour is 2 and its
    // mode 5.
    const int c[4] = {1, 0, 2, 3};
    const int o[4] = {2, 3, 1, 0};
    for (int s = 0; s < 4; ++s)
        seps[s] = {s == 3, base == 16 ? c[s] : o[s], 32, base | (c[s] & 3), n};
}

bool bw(const PrintNode* n) { return n->monochrome || n->blackOnly; }

} // namespace

// Clears the state of the previous run before giving runSem; the video task has the higher
// priority and may start the moment the semaphore is given.
void q415VidStartPrint(int engine, NodeList* list, int)
{
    vidResetBoard(engine);
    gl_pPages = list;
    gl_copier_error = 0;
    gl_pagesDeleted = 0;
    gl_q415FinishedPrint = 0;
    semGive(runSem);
}

PrintNode* q415VidCurPrintNode() { return gl_pCurrentPage; }
int q415VidPagesDeleted() { return gl_pagesDeleted; }
int q415VidDoneWithPrint() { return gl_q415FinishedPrint; }

// Despite its name it is called after each run that was started, good or failed, so that engine
// and board are stopped before the pages are counted.
void q415VidError()
{
    mcStopPrint(kEngine0);
    vidStopPrint(kEngine0);
    vidRecoverSemaphore(kEngine0);
}

// 0 means that the page may follow in the present run, 1 that it may not or that there is none,
// and -1 that a cancel is pending and the run should stop now.
int q415CanPrintPNode(int, PrintNode* n)
{
    if (q415State.cancelPending)
        return -1;
    // The run keeps the settings the engine was started with, so the page must match them all. A
    // page with tray 0 takes whichever tray is in use.
    if (n && n->sizeCode == q415State.curSizeCode && n->monochrome == q415State.curMonochrome &&
        n->blackOnly == q415State.curBlackOnly && n->finish == q415State.curFinish &&
        n->media == q415State.curMedia && n->manualFeed == q415State.curManualFeed &&
        (n->tray == 0 || n->tray == q415State.curTray))
        return 0;
    return 1;
}

// Sends the copies of the pages in list order, waiting for each separation to finish. Pages are
// retired only once later ones are on their way; those still listed when the loop ends are settled
// by q415StartPrint from the engine's counter.
void q415VidPrint(int engine)
{
    PrintNode* r;
    bool isBw;
    int done, copies;
    {
        NodeLock lock;
        r = gl_pPages ? gl_pPages->head : nullptr;
        gl_pCurrentPage = r;
        if (!r) {
            gl_q415FinishedPrint = 1;
            return;
        }
        r->begun = 1;
        fillInSeps(r);
    }
    flash_greenled(1);
    isBw = bw(r);
    done = r->copiesPrinted;
    copies = r->copies;
    r->printStartTick = tickGet();
    lcd_showprdoc(r->document);
    // impressions counts copies sent in full and not yet retired; accounted is the part of them
    // that belongs to pages already finished. pending holds the finished black sheets that may be
    // retired after the next separation is handed over.
    int s = 0, impressions = 0, accounted = 0, pending = 0;
    bool stop = false;
    for (;;) {
        SepDesc& d = seps[s];
        PrintNode* n = d.node;
        // prevJobId outlives the run, so a job that continues in a further run is not announced
        // again.
        if (n->jobId != prevJobId) {
            prevJobId = n->jobId;
            videoJobPrinting(n->jobId, 0);
        }
        sim::copierSetPage(n->jobId, n->pageNumber);
        if (vidPrintSep(engine, n->buffer1, n->length1, n->buffer2, n->length2, n->xOffset, n->yOffset,
                        n->bytesPerLine, n->lines, kTrailingLines, d.mode, d.bits, d.colour, n->xRes, n->yRes,
                        sepDoneFun) != 0) {
            gl_copier_error = 1;
            break;
        }
        // Asked at the last separation of a copy, while the board is still working on it, so that
        // the engine hears in time whether another sheet follows.
        if ((s == 3 || (isBw && s == 0)) && !stop) {
            NodeLock lock;
            PrintNode* next = gl_pCurrentPage ? gl_pCurrentPage->next : nullptr;
            int can = q415CanPrintPNode(engine, next);
            // A cancel stops after this copy; any other reason waits for the page's last copy.
            // With 3 copies, done is 2 when the last one goes out.
            if (can != 0 && (can == -1 || done + 1 == copies)) {
                stop = true;
                mcStopPrint(engine);
            } else if (can == 0 && done + 1 == copies) {
                next->begun = 1; // the engine goes on to it
            }
        }
        // A finished colour page is retired once the second separation of the following copy is
        // handed over. A black page waits longer: with pages A, B and C of one copy each, A is
        // retired when C has been handed over.
        if (!isBw && accounted > 0 && s == 1) {
            // The node mutex is not held here, as q415VidCleanupPrint takes it. The counts are
            // then lowered by the same number, since the list now begins further on.
            q415VidCleanupPrint(engine, gl_pPages, accounted, 0, -1);
            impressions -= accounted;
            gl_pagesDeleted += accounted;
            accounted = 0;
        } else if (isBw && pending > 0) {
            q415VidCleanupPrint(engine, gl_pPages, pending, 0, -1);
            impressions -= pending;
            accounted -= pending;
            gl_pagesDeleted += pending;
            pending = 0;
        }
        semTake(sepSem, WAIT_FOREVER);
        ++rtOPCDrumCount;
        // Left only after the separation has finished. The copy just sent is not added to
        // impressions; the engine's counter accounts for it.
        if (gl_copier_error || stop)
            break;
        if (d.last) {
            if (isBw)
                pending += accounted;
            if (done + 1 < copies)
                ++done;
        }
        ++s;
        if (s < 4 && !(isBw && s > 0))
            continue;
        // The next page's document is shown once the list is released:
        // the status task looks at the list while its queue may be full.
        char document[sizeof r->document];
        bool nextDocument = false;
        {
            NodeLock lock;
            s = 0;
            ++impressions;
            // Passes over the pages whose copies are all sent. If A needs 2 copies and B 1, then
            // after the second impression accounted becomes 2 and r moves to B, because 2 is less
            // than 2 + 1.
            while (r && impressions >= accounted + r->copies - r->copiesPrinted) {
                accounted += r->copies - r->copiesPrinted;
                r = r->next;
            }
            if (!r)
                break;
            if (r != gl_pCurrentPage) {
                r->begun = 1;
                // Copies of the new page already behind it, including those printed in an earlier
                // run: copiesPrinted 1 and nothing sent yet gives 1.
                done = impressions - accounted + r->copiesPrinted;
                copies = r->copies;
                gl_pCurrentPage = r;
                std::memcpy(document, r->document, sizeof document);
                nextDocument = true;
                fillInSeps(r);
                isBw = bw(r);
                r->printStartTick = tickGet();
            }
        }
        if (nextDocument)
            lcd_showprdoc(document);
    }
    gl_q415FinishedPrint = 1;
    vidStopPrint(engine);
    lcd_showprdoc("");
    lcd_showpruser("");
    flash_greenled(0);
}

namespace {

void q415VidMain(int engine)
{
    for (;;) {
        gl_pCurrentPage = nullptr;
        semTake(runSem, WAIT_FOREVER);
        // Looked at before each run, so a change of gl_imcharOff takes effect with the next one.
        if (gl_imcharOff)
            set_imcharoff();
        else
            set_imcharon();
        q415VidPrint(engine);
    }
}

} // namespace

// Ends the page's use of its buffers and passes it to the clean-up task. The node must be off the
// print list and the node mutex held, so pageDoneProc runs under that mutex too. outcome is 1 for
// printed, 2 for cancelled.
void q415RetireNode(int, PrintNode* n, int outcome)
{
    n->doneTick = tickGet();
    // Who owns the buffer decides what happens: a waiting task is released and its semaphore
    // deleted, the owner of external buffers is called, and otherwise the frame buffer is freed
    // here.
    if (n->waitFlag && n->waitSem) {
        semGive(n->waitSem);
        semDelete(n->waitSem);
        n->waitSem = 0;
    } else if (n->externalBuffers) {
        if (n->pageDoneProc)
            n->pageDoneProc(n->pageDoneArg);
    } else if (n->buffer1) {
        S_FreeFrameBuffer(n->buffer1);
    }
    n->buffer1 = nullptr;
    n->outcome = outcome;
    // Notes how many sheets were finished at this point, so that the clean-up task can wait for
    // that many to be written before it logs the page.
    n->sheetsFinished = sim::copierSheetsFinished();
    q415State.cleanup.append(n);
}

// Credits printed sheets to the pages from the head of the list, then takes off what is left of a
// cancelled job. That order lets pages printed in full keep outcome 1.
void q415VidCleanupPrint(int engine, NodeList* list, int printed, int cancel, int cancelJob)
{
    NodeLock lock;
    while (printed > 0 && list->head) {
        PrintNode* n = list->head;
        int remaining = n->copies - n->copiesPrinted;
        // With 3 copies wanted and 2 printed, the page stays at the head with copiesPrinted 2, and
        // a later run prints only the third.
        if (printed < remaining) {
            n->copiesPrinted += printed;
            break;
        }
        n->copiesPrinted = n->copies;
        list->unlink(n);
        q415RetireNode(engine, n, 1);
        printed -= remaining;
    }
    if (cancel && cancelJob >= 0) {
        for (PrintNode* n = list->head; n;) {
            // Read before unlink, which clears the node's links.
            PrintNode* next = n->next;
            if (n->jobId == cancelJob) {
                list->unlink(n);
                q415RetireNode(engine, n, 2);
            }
            n = next;
        }
    }
}

// ---- Clean-up task ------------------------------------------------------------------------

bool pNodeInPrintList(int, int job)
{
    // Takes no lock: the caller must hold the node mutex, as q415CleanupCycle does.
    for (PrintNode* n = q415State.print.head; n; n = n->next)
        if (n->jobId == job)
            return true;
    return false;
}

// Jobs end in the order their ends came, but for a job whose pages were
// removed from the list ahead of the jobs before it: its end is taken
// where it stands, and the read index passes over the gaps left so.
bool q415UpdateLogFinished(int, int job)
{
    // Free slots hold -1, so a negative job must not reach the search.
    if (job < 0)
        return false;
    int at = -1;
    for (int i = 0; i < kEojRing && at < 0; ++i)
        if (q415State.eoj[(q415State.eojRead + i) % kEojRing] == job)
            at = (q415State.eojRead + i) % kEojRing;
    if (at < 0)
        return false;
    // With 7, 8 and 9 in the ring, taking 8 frees its slot but the read index stays at 7. Taking 7
    // then moves it two places on, to 9.
    q415State.eoj[at] = -1;
    while (q415State.eojRead != q415State.eojWrite && q415State.eoj[q415State.eojRead] == -1)
        q415State.eojRead = (q415State.eojRead + 1) % kEojRing;
    return true;
}

// Begun covers pages the video task has reached and also the head being set up, which has no mark
// of its own until the video task starts on it.
bool q415NodeBegun(const PrintNode* n)
{
    return n && (n->begun || (q415State.printing && n == setUpNode));
}

void q415MarkRemoved(int job)
{
    // A job is noted once however often it is reported; past the limit the oldest entry makes
    // room.
    std::vector<int>& r = q415State.removedJobs;
    if (job < 0 || std::find(r.begin(), r.end(), job) != r.end())
        return;
    if (r.size() >= kRemovedJobsKept)
        r.erase(r.begin());
    r.push_back(job);
}

bool q415Removed(int job)
{
    const std::vector<int>& r = q415State.removedJobs;
    return job >= 0 && std::find(r.begin(), r.end(), job) != r.end();
}

// Reports whether the job was marked and drops the mark in the same step, so it answers true once
// for each marking.
bool q415TakeRemoved(int job)
{
    return std::erase(q415State.removedJobs, job) > 0 && job >= 0;
}

// Only looks, and leaves the end in the ring for q415UpdateLogFinished to take. The test on job
// keeps -1 from matching a free slot.
bool q415ReceivedEOJforJobId(int, int job)
{
    for (int e : q415State.eoj)
        if (e == job && job >= 0)
            return true;
    return false;
}

void q415PostJobLog(PrintNode* n)
{
    if (n->jobId != logJobId) {
        logJobId = n->jobId;
        sendOnce = 1;
    }
    if (sendOnce) {
        const char* media = GetRegularStringforIndex(kRegularMedia + n->media);
        videoLogMedia(n->jobId, media ? media : "");
        videoLogDevice(n->jobId, "q415_0");
        sendOnce = 0;
    }
    // A page cancelled before any sheet of it was printed adds nothing.
    if (n->outcome == 2 && n->copiesPrinted == 0)
        return;
    // copiesPrinted, not copies, so a page cancelled partway is logged with the sheets that came
    // out.
    videoLogNumCopies(n->jobId, n->copiesPrinted);
    if (n->monochrome || n->blackOnly)
        videoLogBWPages(n->jobId, 1);
    else
        videoLogColorPages(n->jobId, 1);
    char paper[64];
    q415GetPaperName(n->sizeCode, paper, 0);
    videoLogPaperSize(n->jobId, paper);
    videoLogPrintTime(n->jobId, 0);
}

// Works until the cleanup list is empty, then returns. Each page is logged before the end of its
// job, and the node is deleted last because its job number is needed until then.
void q415CleanupCycle(int engine)
{
    for (;;) {
        PrintNode* n;
        bool lastOfJob;
        bool removed = false;
        std::uint64_t sheets = 0;
        {
            NodeLock lock;
            n = q415State.cleanup.head;
            // Covers the time after the node leaves the list and before it is logged, when the
            // list may be empty though work remains. It is cleared on the pass that finds no node.
            cleanupAtWork = n != nullptr;
            if (!n)
                return;
            sheets = n->sheetsFinished;
        }
        // A page is logged, and its job ended, once its files are whole on
        // the disk: whoever sees the job end (the job log, a queue listing)
        // finds every page of it.  The node stays at the head of the list
        // meanwhile, where the end of its job finds it (VD_EndOfJob); only
        // this task takes nodes off the list.
        sim::copierAwaitSheetsWritten(sheets);
        {
            NodeLock lock;
            n = q415State.cleanup.head;
            if (!n)
                continue;
            q415State.cleanup.unlink(n);
        }
        q415PostJobLog(n);
        {
            NodeLock lock;
            PrintNode* next = q415State.cleanup.head;
            // The job's end is taken from the ring only if no page of it is left in the print list
            // or next in the cleanup list, so q415UpdateLogFinished must stay last in the
            // condition. If the end has not come yet, the job is not closed here.
            lastOfJob = (!next || next->jobId != n->jobId) && !pNodeInPrintList(engine, n->jobId) &&
                        q415UpdateLogFinished(engine, n->jobId);
            // A job whose pages were removed ends cancelled, whatever
            // sheet of it the engine had begun.
            removed = lastOfJob && q415TakeRemoved(n->jobId);
        }
        if (lastOfJob) {
            // The last page speaks for the job: finished if that page was printed and no pages
            // were removed, aborted otherwise.
            if (n->outcome == 1 && !removed)
                videoLogFinished(n->jobId);
            else
                videoLogAborted(n->jobId);
            videoJobPrinting(n->jobId, 1);
        }
        delete n;
    }
}

namespace {

void q415CleanupMain(int engine)
{
    for (;;) {
        q415CleanupCycle(engine);
        taskDelay(kCheckTicks);
    }
}

} // namespace

// Does nothing until q415Main has created the semaphore. Being binary, it turns several nudges
// during one cycle into a single further look.
void q415SerNudge()
{
    if (serNudge)
        semGive(serNudge);
}

bool q415PagesLogged(int)
{
    NodeLock lock;
    // A page may be in the hands of the running print, on the cleanup list or with the clean-up
    // task; each is checked under one hold of the mutex, so a page moving between them is not
    // missed.
    return !q415State.printing && !q415State.cleanup.head && !cleanupAtWork;
}

bool q415AllPrinted(int engine)
{
    {
        // Held in a block of its own, so that it is released before q415PagesLogged takes it
        // again.
        NodeLock lock;
        if (q415State.print.head)
            return false;
    }
    return q415PagesLogged(engine);
}

// ---- Start-up ------------------------------------------------------------------------

int q415Main(int engine)
{
    q415State.print = NodeList{};
    q415State.cleanup = NodeList{};
    if (engine != 0)
        return -1;
    if (q415BoardInit(engine) != 0)
        return -1;
    // Keeps trying without limit, so this call does not return while the engine fails to
    // initialise.
    while (initq415(engine) != 0)
        taskDelay(10);
    q415State.eojRead = q415State.eojWrite = 0;
    for (int& e : q415State.eoj)
        e = -1;
    q415State.finishSetting = 0;
    q415State.mediaSetting = 1;
    q415State.traySetting = 0;
    q415State.warningCount = 0;
    for (int& w : q415State.warnings)
        w = 0;
    // Created full, as it serves as a lock and the first taker must get through. serNudge is
    // created empty because it signals an event.
    q415State.warningsLock = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!q415State.warningsLock)
        return -1;
    int minutes = 15;
    if (dictReadInt(dictSystemName(), kSysKeySleepTimer, &minutes) != 0)
        minutes = 15;
    // Minutes to ticks: 15 gives 90000, and 0 switches sleeping off.
    gl_sleepTimer = minutes * 6000;
    q415GetLowTonerBehavior();
    q415LoadInitialValues(engine);
    int drum = 6500;
    q415extenddrumcount = dictReadInt(dictSystemName(), kSysKeyDrumExtension, &drum) == 0 ? drum : 6500;
    if (!(serNudge = semBCreate(SEM_Q_FIFO, SEM_EMPTY)))
        return -1;
    q415Started = true;
    // Spawned last, because the tasks use the lists, semaphores and settings made above. In
    // VxWorks a lower number is more urgent: video (1) goes before serial (2), and clean-up (100)
    // runs when both are waiting.
    taskSpawn("q415clean0", 100, VX_FP_TASK, 10000, q415CleanupMain, engine);
    taskSpawn("q415Ser0", 2, VX_FP_TASK, 10000, q415SerMain, engine);
    taskSpawn("q415Vid0", 1, VX_FP_TASK, 10000, q415VidMain, engine);
    return 0;
}
