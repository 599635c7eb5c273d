/*
 * Brings the controller from boot to online. doStartup calls systemMain, which runs startupInit
 * (hooks, dictionary, panel, updates, semaphores), checks whether the settings are due for set-up,
 * starts the system tasks and ends in the key loop. Tasks are started through one helper that can
 * wait on setupDone, so a task is ready before the next one starts. The dictionary and the memory
 * size decide which queues and listeners run. Giving onlineSem at the end lets the waiting tasks
 * begin work.
 */
#include "host/system/startup.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "board/cent.h"
#include "board/sysLib.h"
#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/panelCalls.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaMain.h"
#include "host/interp/videoLib.h"
#include "board/bootParams.h"
#include "host/service/sysKeys.h"
#include "interp/os/osLayer.h"
#include "host/service/dictLib.h"
#include "host/service/fileStream.h"
#include "host/service/files.h"
#include "host/service/jobis.h"
#include "host/service/misc.h"
#include "host/service/semLock.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "host/system/pfile.h"
#include "host/system/startupTasks.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "host/system/usrNetwork.h"
#include "output/compress.h"
#include "output/q415.h"
#include "output/q415Engine.h"
#include "panel/panel.h"
#include "host/interp/statusdict.h"
#include "panel/systemSetup.h"
#include "platform/board.h"
#include "platform/eeprom.h"
#include "platform/ios.h"
#include "platform/memPart.h"
#include "server/despooler.h"
#include "server/destroy.h"
#include "server/hearAtalk.h"
#include "server/hearCent.h"
#include "server/hearIpx.h"
#include "server/hearSpx.h"
#include "server/hearTcp.h"
#include "server/jobLog.h"
#include "server/lpd.h"
#include "server/netStatus.h"
#include "server/pqm.h"
#include "server/spooler.h"
#include "server/tar.h"

SemId directConnectSem = 0;
SemId queueConnectSem = 0;
int orvEnableAutoReboot = 1;
// Any value but 0 makes isSetupDone ask for set-up; 2 also has the dictionary replaced by the
// initial one.
std::uint32_t startupBootWord = 0;

namespace {

constexpr std::uint32_t kSixteenMB = 16777216;
constexpr const char* kUpdateArchive = "/scsi0/update.bin";
// The panel's first line when the controller cannot print; the reason
// follows on the second.
constexpr const char* kCannotPrint = "Cannot print";

std::mutex startedMutex;
std::vector<std::string> started;

bool exists(const char* path) { return S_FileExists(path) == 0; }

// A missing key counts as no, and so does any other spelling, such as "yes".
bool dictYes(const char* key)
{
    char value[kDictValueSize] = {};
    return dictRead(SYSDICT, key, value) == 0 && std::strcmp(value, "Yes") == 0;
}

// "PHYS_MEMSIZE" above 16 MB: queues, hold and spooling.
bool moreThan16MB()
{
    int size = 0;
    // Compared unsigned, so a size of 2 GB or more, negative as an int, still counts as large.
    // Exactly 16777216 is not above the limit.
    return dictReadInt(SYSDICT, kSysKeyMemorySize, &size) == 0 && std::uint32_t(size) > kSixteenMB;
}

// For a start that cannot go on: the reason is flushed to the console before the calling task is
// suspended.
void suspendSelf(const char* why)
{
    std::printf("startup: %s\n", why);
    std::fflush(stdout);
    kernelFatal(why);
    taskSuspend(0);
}

// Starts a system task; with wait, takes setupDone once it is ready.
void start(const char* name, int priority, int stack, TaskBody body, bool wait)
{
    {
        // Noted before the spawn, so the list also holds a task that could not be started.
        std::lock_guard<std::mutex> lk(startedMutex);
        started.emplace_back(name);
    }
    TaskId t = taskSpawn(name, priority, VX_FP_TASK, stack, std::move(body));
    // Returns without the wait below: no task is there to give setupDone, and start-up would hang.
    if (t == 0 || t == ERROR) {
        std::printf("startup: cannot start task %s\n", name);
        return;
    }
    if (wait)
        semTake(setupDone, WAIT_FOREVER);
}

// The first line of the release file, at most 16 characters, into buf.
bool readReleaseLine(char* buf, int size)
{
    int fd = ios::open(kReleaseFile, ios::RDONLY, 0);
    if (fd < 0)
        return false;
    int n = ios::read(fd, buf, size);
    ios::close(fd);
    if (n < 0)
        n = 0;
    for (int i = 0; i < n; ++i)
        if (buf[i] == '\n') {
            n = i;
            break;
        }
    buf[n] = '\0';
    return true;
}

void setRelease()
{
    // The line is copied over 16 blanks without its NUL, so "5.1" is followed by 13 blanks and the
    // version keeps its fixed width.
    std::memset(releaseVersion, ' ', 16);
    releaseVersion[16] = '\0';
    char line[17] = {};
    if (!readReleaseLine(line, 16)) {
        std::strcpy(releaseVersion, kDefaultRelease);
        return;
    }
    std::memcpy(releaseVersion, line, std::strlen(line));
    if (char* nl = std::strchr(releaseVersion, '\n'))
        *nl = '\0';
}

void showStatus(int index)
{
    char text[34];
    std::snprintf(text, sizeof text, "%s", GetStringforIndex(index));
    PMGetLCDSem(WAIT_FOREVER);
    PMDisplayScreenNoWait(text);
    PMGiveLCDSem();
}

} // namespace

std::vector<std::string> startupTasksStarted()
{
    std::lock_guard<std::mutex> lk(startedMutex);
    return started;
}

void S_UpdateSoftware()
{
    // The archive replaces the controller's own files: the dictionary can
    // forbid updates ("ENABLE_UPDATE" other than "Yes"; missing is on).
    char value[kDictValueSize] = {};
    if (dictRead(SYSDICT, kSysKeyEnableUpdate, value) == 0 && std::strcmp(value, "Yes") != 0) {
        std::printf("Software update %s: updates are off (ENABLE_UPDATE); the file is kept\n", kUpdateArchive);
        std::fflush(stdout);
        return;
    }
    PMGetLCDSem(WAIT_FOREVER);
    char title[kLcdWidth + 1];
    std::snprintf(title, sizeof title, "%s", GetStringforIndex(kStatusUpdateSoftware));
    // -1 is neither answer: if the panel sets nothing, the update counts as declined. The panel's
    // semaphore stays taken until the restart message, so other users of it cannot write over the
    // screens.
    int selection = -1;
    PMSelectScreenYN(title, &selection);
    if (selection != 0) {
        // Declined: asked again at the next start.
        PMGiveLCDSem();
        return;
    }
    PMDisplayScreenNoWait(GetStringforIndex(kStatusUpdatingSoftware));
    char dictPath[kDictNameMax + 8];
    std::snprintf(dictPath, sizeof dictPath, "/scsi0/%s", SYSDICT);
    // The dictionary, the queues and the old q415 tree go before the archive is unpacked, so that
    // nothing left over from them mixes with the new files.
    S_FileDelete(dictPath);
    S_ClearQueues();
    deltree("/scsi0/q415/q415");
    S_UnmarkShipped();
    ios::ioDefPathSet("/scsi0/");
    if (xtar(kUpdateArchive, "/scsi0") != 0)
        std::printf("Software update %s could not be extracted completely\n", kUpdateArchive);
    // startupInit asks whenever this file exists; if it stayed, the question would come up again
    // after the restart.
    S_FileDelete(kUpdateArchive);
    PMDisplayScreenNoWait(GetStringforIndex(kStatusRestarting));
    PMGiveLCDSem();
    std::fflush(stdout);
    reboot(0);
}

// Connects the interpreter, the spooler and the job list to functions of the video, compressor,
// job log, status and lpd code. startupInit calls this first, so the hooks stand before any task
// is started that may go through them.
void startupInstallHooks()
{
    VideoHooks video;
    video.language = VD_Language;
    video.printPageDict = VD_PrintPageDict;
    video.setExternalVar = VD_PrinterSetExternalVar;
    video.cancel = VD_Cancel;
    video.removeJob = VD_RemoveJob;
    video.endOfJob = VD_EndOfJob;
    video.currentJobId = VD_GetCurrentJobId;
    video.hasPagesToPrint = VD_HasPagesToPrint;
    video.warnings = VD_GetWarnings;
    video.pageCount = VD_GetPageCount;
    video.setSleepTimer = VD_SetSleepTimer;
    video.numberErrors = VD_GetNumberErrors;
    video.errorLog = VD_GetErrorLog;
    video.compressNewJob = compressNewJob;
    video.compressEndOfJob = compressEndOfJob;
    video.compressCancel = compressCancel;
    video.compressRender = compressRender;
    video.jobLog = S_JobLogDoCommand;
    video.setWarning = systemSetPrinterWarning;
    video.setBusy = systemSetPrinterBusy;
    video.setIdle = systemSetPrinterIdle;
    video.trayLed = [](const char* tray) { sysStatusPaperTrayLED(tray); };
    video.statusEvents = netStatusEvents;
    videoInstallHooks(video);
    jobIsSetRippingHook(destroy_RememberJob);
    spoolerSetAppendedHook(lpdJobSpooled);
    spoolerSetAppendingHook(lpdJobSpooling);
    spoolerSetNumberHook(lpdJobNumber);
    S_SetJobIdHeldHook(lpdNumberHeld);
}

// The counterpart of startupInstallHooks: an empty VideoHooks replaces the whole set at once, but
// a hook set there on its own needs its own reset here.
void startupRemoveHooks()
{
    videoInstallHooks(VideoHooks{});
    jobIsSetRippingHook(nullptr);
    spoolerSetAppendedHook(nullptr);
    spoolerSetAppendingHook(nullptr);
    spoolerSetNumberHook(nullptr);
    S_SetJobIdHeldHook(nullptr);
}

// Does the work that must be over before tasks start. Returns -1 when a semaphore or the system
// flags cannot be made; systemMain then suspends itself.
int startupInit()
{
    startupInstallHooks();
    {
        std::lock_guard<std::mutex> lk(startedMutex);
        started.clear();
    }
    dictInit();
    // showStatus below needs both the strings and the panel, so these are set up before the first
    // message.
    initString();
    S_InstallOsHooks();
    os_setHardwareAddress(usrNetHardwareAddressGet);
    PMInit();
    showStatus(kStatusPleaseWait);
    // S_UpdateSoftware returns when updates are off or declined, and start-up goes on with the
    // software in place; otherwise it ends in a reboot.
    if (exists(kUpdateArchive))
        S_UpdateSoftware();

    char xilinx[40];
    // The name carries the board's revision, so revision 8 looks for xilinx8.bin and leaves files
    // for other boards alone.
    std::snprintf(xilinx, sizeof xilinx, "/scsi0/xilinx%d.bin", getBoardRevision());
    if (exists(xilinx)) {
        int rewrote = updateXilinx(xilinx);
        // Deleted whatever the result and before the endless wait below, so the next start does
        // not load it again.
        S_FileDelete(xilinx);
        if (rewrote == 1) {
            showStatus(kStatusTurnPowerOff);
            // The panel asks for the power to be turned off; start-up goes no further.
            for (;;)
                taskDelay(1000000);
        }
    }
    S_MarkShippedReadOnly();

    // The network stacks of this build start with their listeners.
    startupNetworkStacks();
    startupSetIPXFrameType();

    // setupDone starts empty because start() waits for a new task to give it. directConnectSem
    // starts full, so its first taker gets through and the next one waits.
    setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    directConnectSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    // With 16 MB or less one queue connection is allowed; above that the dictionary's number is
    // read over the preset 8.
    int connections = 8;
    if (getMemSize() <= kSixteenMB)
        connections = 1;
    else
        dictReadInt(SYSDICT, kSysKeyTcpConnections, &connections);
    queueConnectSem = semCCreate(SEM_Q_FIFO, connections);
    // The system flags' lock and onlineSem (empty until the end of start-up).
    if (!setupDone || !directConnectSem || !queueConnectSem || systemFlagsInit() != 0)
        return -1;
    initJobIsList();
    startupJobLog();
    return 0;
}

// The result reads the other way round from the name: 1 means that set-up is due, and systemMain
// then calls doSetupStuff. On the way it brings the dictionary in line with the board.
int isSetupDone()
{
    std::uint32_t installed = getMemSize();
    // Only a memory size the dictionary holds can differ from the board's:
    // one it lacks (a dictionary cut short, say) is written, and the
    // settings it still holds are kept.
    int stored = 0;
    const bool known = dictReadInt(SYSDICT, kSysKeyMemorySize, &stored) == 0;
    // With 16777216 stored and 33554432 installed, the initial dictionary is loaded, both memory
    // keys become 33554432 and set-up is due. With no stored size, just the two keys are written.
    const bool renew = (known && std::uint32_t(stored) != installed) || startupBootWord == 2;
    bool setupDue = false;
    if (renew) {
        // Replaced whole: never a moment without a dictionary.
        dictLoad(SYSDICT, "/scsi0/initdict");
        initString();
        setupDue = true;
    }
    if (renew || !known) {
        dictWriteInt(SYSDICT, kSysKeyMemorySize, int(installed));
        dictWriteInt(SYSDICT, kSysKeyMaxMemory, int(installed));
    }
    int band = 0;
    // The 128 for a missing key is there to pass the test below, which then sets 128 or 256 by
    // memory size. A stored 0 is kept, since systemTaskInit treats it as a case of its own.
    if (dictReadInt(SYSDICT, kSysKeyBandSize, &band) != 0) {
        band = 128;
        dictWriteInt(SYSDICT, kSysKeyBandSize, band);
    }
    if (band != 0)
        dictWriteInt(SYSDICT, kSysKeyBandSize, installed <= kSixteenMB ? 128 : 256);
    if (dictYes(kSysKeyFirstTime))
        setupDue = true;

    unsigned char record[kNetConfigBufferSize] = {};
    eepromRead(record, kNetConfigBufferSize);
    BootParams params{};
    // Stays empty when the boot record cannot be parsed, and the dictionary then gets an empty
    // address.
    char ethernet[sizeof params.other] = {};
    if (usrNetConfigParse(&params, record, kNetConfigRecordMax) == 0)
        std::snprintf(ethernet, sizeof ethernet, "%s", params.other);
    char value[kDictValueSize] = {};
    // The EEPROM's boot record decides; the dictionary is written just when its copy is missing or
    // different.
    if (dictRead(SYSDICT, kSysKeyEthernetAddress, value) != 0 || std::strcmp(value, ethernet) != 0)
        dictWrite(SYSDICT, kSysKeyEthernetAddress, ethernet);

    // Stored counting from board revision 7: revision 8 is written as 1. A value already there is
    // kept.
    if (dictRead(SYSDICT, kSysKeyHardwareRevision, value) != 0)
        dictWriteInt(SYSDICT, kSysKeyHardwareRevision, getBoardRevision() - 7);
    if (dictRead(SYSDICT, kSysKeySoftwareRevision, value) != 0) {
        char line[kDictValueSize] = {};
        char word[kDictValueSize] = {};
        // Takes the first word of the release line, so "5.1 beta" gives "5.1". A file that cannot
        // be opened or a blank line gives "Unknown".
        if (readReleaseLine(line, int(sizeof line) - 1) && std::sscanf(line, "%39s", word) == 1)
            dictWrite(SYSDICT, kSysKeySoftwareRevision, word);
        else
            dictWrite(SYSDICT, kSysKeySoftwareRevision, "Unknown");
    }
    return startupBootWord != 0 || setupDue ? 1 : 0;
}

// Sets up the frame buffers and starts the engine, the interpreter and the listeners, in an order
// where each part finds what it uses. Returns 0 even when the interpreter failed, so the panel and
// the key loop still come up.
int systemTaskInit()
{
    // These hold with 16 MB or less: direct printing is on and both queues are off, whatever the
    // dictionary says.
    bool direct = true, printQueue = false, holdQueue = false;
    bool big = moreThan16MB();
    if (big) {
        direct = dictYes(kSysKeyEnableDirect);
        printQueue = dictYes(kSysKeyEnableQueues);
        holdQueue = dictYes(kSysKeyEnableHold);
    }

    // The frame buffers begin behind the top of system memory and the interpreter's RAM fonts.
    std::uint32_t area = sysMemTop() + std::uint32_t(rodaRamFontSize()) + 1;
    int band = 0;
    bool banded = dictReadInt(SYSDICT, kSysKeyBandSize, &band) == 0;
    if (!banded)
        S_Config16MFrameBuffers(area, 0x280000);
    else if (band == 0)
        S_Config16MFrameBuffers(area, 0xc000000);
    else
        S_Config16MFrameBuffers(area, band * 20480);
    // The engine description that matches the band size is put in place before q415Main starts the
    // engine. If the copy fails, start-up reports it and goes on.
    std::string epd = MorvoDevConfig_BandEngineFile("q415", banded ? &band : nullptr);
    if (S_FileCopy("/scsi0/q415/q415.epd", epd.c_str()) != 0)
        std::printf("startup: cannot copy %s over /scsi0/q415/q415.epd\n", epd.c_str());
    taskDelay(10);

    // The listeners' hooks into the system flags and the start-up.
    HearController controller;
    // Filled in and handed over before the first listener starts further down.
    controller.online = onlineSem;
    controller.busy = systemSetPrinterBusy;
    controller.idle = systemSetPrinterIdle;
    controller.ready = [] { bootContSetup(); };
    controller.dataLed = flash_greenled;
    controller.printerType = universalPrinterType;
    controller.waitTimeout = [] { return rodaSystemWaitTimeout(kHearWaitTimeout); };
    hearSetController(controller);
    centSetDataLed(flash_greenled);

    netStatusSetPublisher(hearAtalkPublish);
    q415SetErrorReport(netStatusPrinterError);
    start("status", 100, 4096, [] { netstatusmain([] { bootContSetup(); }); }, true);
    if (q415Main(0) != 0) {
        // The controller goes on without it; each job with pages fails.
        std::printf("startup: the print engine cannot start\n");
        std::fflush(stdout);
    }
    start("compress", 105, 7000, compressMain, true);
    // The reset comes before the task and the check after its wait, so a failure found there
    // belongs to this start.
    rodaStartReset();
    start("roda", 101, 25600, RODAMain, true);
    if (const RodaStartFailure* failure = rodaStartFailure()) {
        // A controller that cannot print takes no job it would never
        // print: no listener and no despooler start, and the console and
        // the panel say why.  The panel, the disk and the status stay.
        std::printf("startup: the controller cannot print, %s: it takes no jobs\n", failure->console);
        std::fflush(stdout);
        char text[64];
        // The text is two panel lines of 16 characters in one string: the first padded with blanks
        // to 16, the reason cut to 16.
        std::snprintf(text, sizeof text, "%-16.16s%.16s", kCannotPrint, failure->panel);
        sysStatusPrinterError(text);
        return 0;
    }
    if (big) {
        start("dequeue", 100, 15000, despooler_main, false);
        // Jobs left queued by the last run wake the despooler as they load.
        PQMSetJobQueuedHook(dqGiveJobSem);
        PQMInitialize();
        destroyInit();
    }
    if (dictYes(kSysKeyEnableAppleTalk)) {
        const char* names[] = {"hearad", "hearap", "hearah"};
        // The index is the queue number in these tables and for the listeners: 0 direct, 1 print,
        // 2 hold.
        bool on[] = {direct, printQueue, holdQueue};
        for (int q = 0; q < 3; ++q)
            if (on[q])
                start(names[q], 100, 4144, [q] { hear_atalk_main(q); }, true);
    }
    if (dictYes(kSysKeyEnableTcpIp)) {
        const char* names[3][2] = {{"heartd", "heartds"}, {"heartp", "heartps"}, {"hearth", "hearths"}};
        bool on[] = {direct, printQueue, holdQueue};
        for (int q = 0; q < 3; ++q) {
            if (!on[q])
                continue;
            start(names[q][0], 100, 4000, [q] { hear_TCP_main(q, 0); }, true);
            // The print and hold queues are on with large memory alone, so the test matters for
            // queue 0: with 16 MB or less heartd runs without heartds.
            if (q > 0 || big)
                start(names[q][1], 100, 4000, [q] { hear_TCP_main(q, 1); }, true);
        }
    }
    if (dictYes(kSysKeyEnableNetWare)) {
        start("hearn", 100, 10240, [] { hearIPXInit(); }, true);
        if (big)
            start("spxinit", 100, 10240, [] { hearSPXInit(); }, true);
    }
    if (dictYes(kSysKeyEnableParallel)) {
        // Direct unless there is more memory and the dictionary names another queue; a negative
        // result from sysQueueOfValue means that no parallel listener starts.
        int queue = 0;
        if (big) {
            char value[kDictValueSize] = {};
            dictRead(SYSDICT, kSysKeyParallelQueue, value);
            queue = sysQueueOfValue(value);
        }
        if (queue >= 0)
            start("hearc", 100, 10000, [queue] { hear_CENT_main(queue); }, true);
    }
    return 0;
}

namespace {
// Set once by systemMain and not cleared here; atomic because other tasks may ask through
// startupOnline.
std::atomic<bool> onlineOnce{false};
} // namespace

bool startupOnline() { return onlineOnce; }

void systemMain()
{
    if (startupInit() != 0) {
        suspendSelf("a start-up semaphore cannot be created");
        return;
    }
    setRelease();
    if (isSetupDone() == 1)
        doSetupStuff();
    else
        setupListingWhenMissing();
    start("sysStat", 30, 5000, sysStatusMain, true);
    // The 1 here and the 0 after systemTaskInit bracket the start of the tasks for the status
    // display.
    sysStatusInitState(1);
    // Can start this early because pfileMain waits on onlineSem before it takes a request.
    start("pfile", 100, 5000, pfileMain, false);
    systemTaskInit();
    sysStatusInitState(0);
    semGive(onlineSem);
    {
        SemLock lk(printer_state_sem);
        printer_state = 0;
    }
    // In VxWorks a lower number is more urgent: at 40 the key loop runs ahead of the listeners at
    // 100 and behind sysStat at 30.
    taskPrioritySet(0, 40);
    onlineOnce = true;
    // After an interpreter failure this line is left out, while the panel and the keys go on
    // working.
    if (!rodaStartFailure())
        std::printf("startup: the controller is online\n");
    std::fflush(stdout);
    systemKeyLoop();
}

void doStartup()
{
    ios::Stat st{};
    // The mere presence of this file turns automatic reboot on; its contents are not read.
    orvEnableAutoReboot = ios::stat("/scsi0/rebooton", &st) == OK ? 1 : 0;
    rebootSetAuto(orvEnableAutoReboot == 1);
    taskDelay(100);
    taskDelay(100);
    std::printf("Trying to load startup function...\n");
    std::fflush(stdout);
    systemMain();
    // Parks the task in case systemMain returns, as it can after a failed startupInit.
    taskDelay(1000000000);
}
