#include "host/interp/rodaFront.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/jobWatch.h"
#include "host/interp/panelCalls.h"
#include "host/interp/orvdevparam.h"
#include "host/interp/printer.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodaJob.h"
#include "host/interp/statusdict.h"
#include "host/service/misc.h"
#include "interp/top/rodaStart.h"
#include "platform/ios.h"
#include "platform/kernel.h"

RODAInitRecord roda_params{};
RODADeviceRecord RODA_deviceRecord{};
int rodaExecuted = 0;
int RODA_runningJob = 0;
int RODA_ok_to_report_trays = 0;

namespace {

constexpr char kSource[] = "rodaFront.cpp";
// How long a set-up file may run before it is stopped.
constexpr int kSetupFileBound = 30 * kTicksPerSecond;
constexpr int kPrinterNameSize = 64;
char current_printername[kPrinterNameSize] = "";
bool failNextRun = false;
int failRestarts = 0;
// A restart stopped the instance and could not start it again.
bool instanceStopped = false;

void checkFailed(std::int32_t result, const char* condition, int line)
{
    if (result != kRODAOk)
        rodaCheckFailed(condition, kSource, line);
}

const char* firstPath(const RODADirList* list) { return list && list->path ? list->path : "(.)"; }

// Runs a set-up file when it exists: the name escaped into the job's
// strings.  The file runs in a stopped context of its own, under a bound
// (kSetupFileBound): an error in it, a syntax error or a set-up that does
// not end in time is named on the console with the file, its operands and
// dictionaries are left, and the job runs as if the set-up were empty.  An
// interrupt (the job's cancel) ends the job as ever.
std::int32_t runSetupFile(const char* name)
{
    if (!name || !*name)
        return kRODAOk;
    // A file named by its place on the disk ("/scsi0/q415/fsetup.ps") is
    // reached through the disk's own device, as a job reaches it; other
    // names lie in the jobs' folder.
    std::string path = std::strncmp(name, "/scsi0/", 7) == 0 ? std::string("%os%") + name : std::string(name);
    std::string escaped = postScriptStringEscape(path.c_str());
    // The error's name goes to the error stream, which the host keeps
    // meanwhile (rodaErrorTextCapture); a job starts with an empty operand
    // stack and the three permanent dictionaries.
    std::string text = "(" + escaped + ") status { pop pop pop pop { (" + escaped +
                       ") run } stopped { $error /errorname get /interrupt eq { stop } if "
                       "$error /newerror false put clear countdictstack 3 sub { end } repeat "
                       "(%stderr) (w) file dup $error /errorname get 64 string cvs writestring flushfile } if } if\n";
    std::string report;
    rodaErrorTextCapture(&report);
    jobWatchSetupStart(kSetupFileBound);
    std::int32_t result = RODAExecutePostScript(text.data(), std::int32_t(text.size()));
    const bool bounded = jobWatchSetupEnd();
    rodaErrorTextCapture(nullptr);
    if (bounded)
        std::printf("RODA: the set-up file %s did not end within %d s: it was stopped, the job runs without it\n",
                    name, kSetupFileBound / kTicksPerSecond);
    else if (!report.empty())
        std::printf("RODA: the set-up file %s failed (%s): the job runs without it\n", name, report.c_str());
    std::fflush(stdout);
    return result;
}

// Says which VM image the interpreter could not start from: none in the
// folders the configuration names, or one it could not load.
void reportVmFile(const RODAInitRecord& record)
{
    const char* name = record.vmFileName ? record.vmFileName : "PostScript.VM";
    for (const RODADirList* d = record.vmFileSearch; d; d = d->next) {
        std::string path = std::string(d->path ? d->path : "") + name;
        ios::Stat st;
        if (ios::stat(path.c_str(), &st) == OK) {
            std::printf("RODA: the initial VM file %s is damaged\n", path.c_str());
            return;
        }
    }
    std::printf("RODA: the initial VM file %s%s is missing\n", firstPath(record.vmFileSearch), name);
}

} // namespace

void RODA_Init()
{
    MorvoConfig_FreeRecord(&roda_params);
    roda_params = RODAInitRecord{};
    MorvoConfig_Init(&roda_params);
    roda_params.error = RODA_Error;
    roda_params.progressFlag = &RODA_theProgressFlag;
    roda_params.hostParameters = OrvParameterSets();
    roda_params.extensions = nullptr;
    roda_params.optionsA |= kRODAOptionEmulateFileSystem;

    std::printf("---------- RODA-init ---------\n");
    std::printf("InitialVM: %s / %s\n", firstPath(roda_params.vmFileSearch),
                roda_params.vmFileName ? roda_params.vmFileName : "(null)");
    if (const RODAResourceDatabase* db = roda_params.resourceDatabase)
        std::printf("Resources: %s / %s\n", firstPath(db->directories), db->fileName ? db->fileName : "(null)");
    std::printf("Persistent Files: %s\n", firstPath(roda_params.persistentDirectory));
    std::printf("Scratch Files: %s\n", firstPath(roda_params.scratchDirectory));
    std::printf("---------- RODA-init ---------\n");
    std::printf("Before ZUVUDudaravuvo\n");
    std::fflush(stdout);
    std::int32_t result = ZUVUDudaravuvo(&roda_params);
    S_debug("After ZUVUDudaravuvo");
    taskDelay(100);
    if (result != kRODAOk) {
        std::printf("RODA:Init Failed. Code = %d\n", int(result));
        if (result == kRODAFileMissing)
            reportVmFile(roda_params);
        else
            checkFailed(result, "result == rodaOK", __LINE__);
    }
}

void RODA_EngineRecord(RODADeviceRecord* record)
{
    MorvoDevConfig_FillRecord(record);
    RODADeviceDescription& e = record->description;
    if (e.type == kMorvoFrameDevice)
        e.bandHeight = e.pixelHeight;
}

void RODA_PageDeviceProcedures(RODADeviceRecord* record)
{
    record->setPageDevice = RODA_SetPageDevice;
    record->getConfirmation = RODA_GetConfirmation;
    record->getTrayDetails = RODA_GetTrayDetails;
    record->pageDeviceKeys = Printer_SetPageDeviceKeys();
}

std::int32_t RODA_StartPageDevice(RODADeviceRecord* record)
{
    Printer_SaveOriginalEngine(&record->description);
    std::int32_t result = RODAStartInterpreter(record);
    if (result == kRODAOk)
        RODA_ok_to_report_trays = 1;
    return result;
}

std::int32_t RODA_SetPrinter(const char* name)
{
    if (!name)
        std::printf("RODA:NULL device in set printer\n");
    MorvoDevConfig_Init(name);
    RODA_AllocBufTable(MorvoDevConfig_config.numberOfBuffers);
    RODADeviceRecord& d = RODA_deviceRecord;
    d = RODADeviceRecord{};
    RODA_EngineRecord(&d);
    RODADeviceDescription& e = d.description;
    e.allocBuffers = RODA_AllocBuffers;
    e.freeBuffers = RODA_FreeBuffers;
    d.output = RODA_Output;
    d.error = RODA_Error;
    RODA_PageDeviceProcedures(&d);
    d.render = RODA_Render;
    d.externalCommand = RODA_ExternalCommand;
    d.progress = RODA_Progress;
    d.initRaster = e.type == 1 ? RODA_InitRaster : nullptr;
    d.userData = 0;
    current_printername[0] = '\0';
    std::int32_t result = RODA_StartPageDevice(&d);
    if (result != kRODAOk) {
        std::printf("RODA:Create Failed. Code = %d\n", int(result));
        kernelFatal("RODA: the interpreter could not be started");
        checkFailed(result, "err == rodaOK", __LINE__);
        return result;
    }
    releaseRasterBuffers();
    return result;
}

void releaseRasterBuffers()
{
    RODADeviceDescription& e = RODA_deviceRecord.description;
    if (RasterBufferNode* ring = e.rasterBuffers; ring && ring->buffer && e.freeBuffers)
        e.freeBuffers(ring);
}

std::int32_t RODA_Restart()
{
    rodaExecuted = 0;
    if (RODA_runningJob) {
        RODA_runningJob = 0;
        jobWatchStop();
        flash_greenled(0);
    }
    // Stopping waits for the pages being rendered and gives the raster
    // buffers back; the instance starts afresh on the same device record,
    // as at the controller's start: its trays hold the PPD's default
    // medium again, not the engine's largest.
    // An instance a failed restart left stopped has nothing to stop.
    std::int32_t result = kRODAOk;
    if (!instanceStopped) {
        result = RODAStopInterpreter();
        checkFailed(result, "err==rodaOK", __LINE__);
    }
    instanceStopped = result == kRODAOk;
    RODA_deviceRecord.description.rasterBuffers = nullptr;
    RODA_ok_to_report_trays = 0;
    if (result == kRODAOk && failRestarts > 0) {
        --failRestarts;
        result = kRODARunFailed;
    } else if (result == kRODAOk) {
        result = RODA_StartPageDevice(&RODA_deviceRecord);
        // An instance whose first run failed exists: the next restart
        // stops it first.
        instanceStopped = result != kRODARunFailed;
    }
    if (result != kRODAOk) {
        std::printf("RODA:Restart Failed. Code = %d\n", int(result));
        return result;
    }
    instanceStopped = false;
    releaseRasterBuffers();
    return result;
}

void rodaFailNextRun() { failNextRun = true; }
void rodaFailNextRestarts(int count) { failRestarts = count; }

std::int32_t RODA_BeginOfFile(int)
{
    RODADeviceDescription& e = RODA_deviceRecord.description;
    if (RasterBufferNode* ring = e.rasterBuffers; ring && !ring->buffer && e.allocBuffers) {
        if (!e.allocBuffers(ring))
            std::printf("RODA: no raster buffers for the file\n");
    }
    RODA_runningJob = 1;
    jobWatchStart(&RODA_theProgressFlag);
    flash_greenled(1);
    rodaExecuted = 0;
    return kRODAOk;
}

std::int32_t RODA_Execute(const char* buffer, std::int32_t length)
{
    if (rodaExecuted == 0) {
        rodaExecuted = 1;
        std::int32_t result = RODA_PerFileInit();
        if (result != kRODAOk)
            return result;
    }
    rodaExecuted = 1;
    if (failNextRun) {
        failNextRun = false;
        return kRODARunFailed;
    }
    std::int32_t result = RODAExecutePostScript(buffer, length);
    checkFailed(result, "result == rodaOK", __LINE__);
    return result;
}

std::int32_t RODA_EndOfFile(int releaseBuffers)
{
    if (!RODA_runningJob)
        return kRODAOk;
    std::int32_t result = kRODAOk;
    if (rodaExecuted == 1) {
        rodaExecuted = 0;
        result = RODAEndOfFile();
        checkFailed(result, "result == rodaOK", __LINE__);
        OrvParameterEOF();
        checkParameterChange();
    }
    if (releaseBuffers)
        releaseRasterBuffers();
    RODA_runningJob = 0;
    jobWatchStop();
    flash_greenled(0);
    return result;
}

std::int32_t RODA_Interrupt()
{
    if (!RODA_runningJob || !rodaExecuted)
        return kRODAOk;
    std::int32_t result = RODAInterrupt();
    checkFailed(result, "result == rodaOK", __LINE__);
    return result;
}

std::int32_t RODA_PerFileInit()
{
    if (RODA_PrintDebug > 0)
        std::printf("RODA: PerFileInit\n");
    std::int32_t result = runSetupFile(fsetupFile);
    if (result == kRODAOk)
        result = runSetupFile(calibFile);
    return result;
}

std::int32_t rodaExecuteFile(const char* name)
{
    if (!name)
        return kRODABadArgument;
    std::string text = "(" + postScriptStringEscape(name) + ") run\n";
    return RODA_Execute(text.data(), std::int32_t(text.size()));
}

int checkParameterChange()
{
    RODAParameter p{"PrinterName", 0, 0};
    if (RODAGetParameter("system", &p) != kRODAOk || p.kind != 3 || !p.value)
        return 0;
    const char* value = reinterpret_cast<const char*>(p.value);
    if (current_printername[0] == '\0') {
        std::snprintf(current_printername, sizeof current_printername, "%s", value);
        return 0;
    }
    if (std::strncmp(current_printername, value, sizeof current_printername - 1) == 0)
        return 0;
    statusdict_setprintername(value);
    std::snprintf(current_printername, sizeof current_printername, "%s", value);
    return 1;
}

int rodaSystemWaitTimeout(int fallback)
{
    RODAParameter p{"WaitTimeout", 0, 0};
    if (RODAGetParameter("system", &p) != kRODAOk || p.kind != 1 || p.value < 0)
        return fallback;
    return int(p.value);
}

std::int32_t RODA_ShutPrinter()
{
    std::int32_t result = RODAStopInterpreter();
    checkFailed(result, "err==rodaOK", __LINE__);
    MorvoDevConfig_Finalize();
    return result;
}

void RODA_Finalize()
{
    RODA_ShutPrinter();
    MorvoConfig_Finalize();
    MorvoConfig_FreeRecord(&roda_params);
    ReturnKeyValues(roda_params.hostParameters);
    roda_params = RODAInitRecord{};
    RODA_FreeBufTable();
    RODA_deviceRecord = RODADeviceRecord{};
}

const char* RODA_CurrentPrinterName() { return current_printername; }
