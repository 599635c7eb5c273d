// Whole jobs through the programming interface, as the controller's
// interpreter task feeds them: the bytes go in buffers to
// RODAExecutePostScript and end with RODAEndOfFile.  The interpreter has a
// fixed memory (its VM limit) and each job a limit of scheduler rounds:
// past it the host times the job out, then interrupts it, and at last ends
// the instance's contexts, as an operator cancelling a runaway job would.
// After every job a check job must print its marker: the interpreter
// survived.  An instance whose contexts were ended is started again first;
// one that cannot run the check even after a new start is a fault.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzzSupport.h"
#include "host/service/misc.h"
#include "interp/exec/execContext.h"
#include "interp/memory/arena.h"
#include "interp/device/deviceDescription.h"
#include "interp/roda.h"
#include "platform/fileCache.h"
#include "platform/ios.h"

namespace {

constexpr std::int32_t kMemoryBytes = 48 << 20;
constexpr std::size_t kBufferBytes = 509;   // jobs arrive in pieces that split tokens
constexpr std::size_t kMaxJob = 1 << 16;
// Scheduler rounds of about 1000 operators (VZT_FUZZ_JOB_ROUNDS sets the
// first step; the others follow at twice and three times it).
int kTimeoutRound = 100;
int kInterruptRound = 200;
int kEndRound = 300;
constexpr double kStepSeconds = 1.5;
constexpr long kJobDiskKB = 4096;           // what one job may write to the disk
const char kCheckJob[] = "(vzt-fuzz-check) print flush\n";
const char kCheckMarker[] = "vzt-fuzz-check";

std::string disk;
std::string output;
int rounds = 0;
RODADeviceRecord device{};
// The host's progress word, raised for good: the progress procedure is
// called after every scheduler round.
std::uint32_t progressWord = 1;

void* allocate(std::int32_t size) { return arenaAllocate(std::size_t(size)); }

// VZT_FUZZ_VERBOSE set: what the jobs print and report goes to standard
// error, for looking into one input.
bool verbose = false;

void errorText(std::int32_t code, const char* text, std::int32_t length, std::intptr_t)
{
    if (verbose)
        std::fwrite(text, 1, std::size_t(length), stderr);
    if (code == kRODASystem)
        fuzz::fail("the interpreter reported an internal error: " + std::string(text, std::size_t(length)));
}

void outputText(const char* data, std::int32_t length, std::intptr_t)
{
    if (verbose)
        std::fwrite(data, 1, std::size_t(length), stderr);
    output.append(data, std::size_t(length));
    // Only the tail matters (the check job's marker).
    if (output.size() > 8192)
        output.erase(0, output.size() - 4096);
}

// How often each step of the limit was needed, told at the end.
struct Counts {
    long jobs = 0, timedOut = 0, interrupted = 0, ended = 0, contextsGone = 0, checkFailed = 0;
} counts;

void tellCounts()
{
    std::fprintf(stderr,
                 "job_fuzz: %ld jobs, %ld timed out, %ld interrupted, %ld ended; restarts: %ld with the contexts gone, "
                 "%ld after a failed check\n",
                 counts.jobs, counts.timedOut, counts.interrupted, counts.ended, counts.contextsGone, counts.checkFailed);
}

// Time since the job started, as the fuzzer's own time-out counts it.
double jobStartSeconds = 0;
double processSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Called after every scheduler round: the job's limit.  A round is about
// 1000 operators, but operators that keep the collector busy near the
// memory limit make rounds slow: elapsed time moves a job up the same
// steps (timeout, interrupt, end) every kStepSeconds, so no input comes
// near the fuzzer's ten-second limit whatever its operators cost.
void progress(RODADeviceDescription*, std::intptr_t)
{
    ++rounds;
    int byTime = int((processSeconds() - jobStartSeconds) / kStepSeconds);
    if (byTime >= 1 && rounds < kTimeoutRound)
        rounds = kTimeoutRound;
    else if (byTime >= 2 && rounds > kTimeoutRound && rounds < kInterruptRound)
        rounds = kInterruptRound;
    else if (byTime >= 3 && rounds > kInterruptRound && rounds < kEndRound)
        rounds = kEndRound;
    if (rounds == kTimeoutRound) {
        ++counts.timedOut;
        RODATimeout();
    } else if (rounds == kInterruptRound) {
        ++counts.interrupted;
        RODAInterrupt();
    } else if (rounds == (kInterruptRound + kEndRound) / 2) {
        // A job that caught the interrupt is ended whatever it catches.
        RODAEndJob();
    } else if (rounds == kEndRound) {
        ++counts.ended;
        if (ExecContext* c = contextCurrent(); c && c->group)
            groupTerminateAll(c->group);
    }
}

void startInstance()
{
    device = RODADeviceRecord{};
    device.productName = "fuzz";
    device.hostString2 = "";
    deviceDescriptionMinimalBand(&device.description);
    device.output = outputText;
    device.error = errorText;
    RODANullDeviceProcedures(&device);
    device.progress = progress;
    rounds = 0;
    fuzz::check(RODAStartInterpreter(&device) == kRODAOk, "the interpreter did not start");
}

void restartInstance()
{
    fuzz::check(RODAStopInterpreter() == kRODAOk, "the instance did not stop");
    startInstance();
}

// Runs one job; false when the instance's contexts are gone.
bool runJob(const std::uint8_t* data, std::size_t size)
{
    rounds = 0;
    jobStartSeconds = processSeconds();
    brainAvailDiskSpace = kBrainDiskReserveKB + kJobDiskKB;
    for (std::size_t at = 0; at < size; at += kBufferBytes) {
        std::size_t n = size - at < kBufferBytes ? size - at : kBufferBytes;
        std::int32_t r = RODAExecutePostScript(reinterpret_cast<const char*>(data) + at, std::int32_t(n));
        if (r == kRODARunFailed)
            return false;
        fuzz::check(r == kRODAOk, "RODAExecutePostScript answered " + std::to_string(r));
    }
    std::int32_t r = RODAEndOfFile();
    if (r == kRODARunFailed)
        return false;
    fuzz::check(r == kRODAOk, "RODAEndOfFile answered " + std::to_string(r));
    return true;
}

bool checkJobRuns()
{
    output.clear();
    return runJob(reinterpret_cast<const std::uint8_t*>(kCheckJob), sizeof kCheckJob - 1) &&
           output.find(kCheckMarker) != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = std::getenv("VZT_FUZZ_VERBOSE") != nullptr;
    if (const char* r = std::getenv("VZT_FUZZ_JOB_ROUNDS"); r && std::atoi(r) > 0) {
        kTimeoutRound = std::atoi(r);
        kInterruptRound = 2 * kTimeoutRound;
        kEndRound = 3 * kTimeoutRound;
    }
    fuzz::kernelStart(ClockMode::Host, "roda", 101);
    fuzz::quietConsole();
    disk = fuzz::scratchFolder("job");
    std::filesystem::create_directories(disk + "/PSvm");
    std::filesystem::copy_file(VZT_VM_IMAGE_FILE, disk + "/PSvm/PostScript.VM");
    ios::iosInit(20, 50);
    fuzz::check(ios::dosFsDevCreate("/scsi0", disk) == OK, "no disk");
    S_ForceBrainAvailUpdate();
    initFdCache();

    static RODADirList vmSearch{"PSvm/", nullptr};
    static RODADirList own{"", nullptr};
    RODAInitRecord init{};
    init.memoryInitialSize = kMemoryBytes;
    init.memoryIncrementalSize = 0; // the VM never grows past the first block
    init.allocate = allocate;
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    init.error = errorText;
    init.optionsA = kRODAOptionEmulateFileSystem;
    init.progressFlag = &progressWord;
    fuzz::check(ZUVUDudaravuvo(&init) == kRODAOk, "the interpreter did not initialise");
    startInstance();
    fuzz::check(checkJobRuns(), "the check job fails on a fresh interpreter");
    counts = Counts{};
    std::atexit(tellCounts);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > kMaxJob)
        return 0;
    ++counts.jobs;
    if (!runJob(data, size)) {
        ++counts.contextsGone;
        restartInstance();
    }
    if (!checkJobRuns()) {
        ++counts.checkFailed;
        restartInstance();
        fuzz::check(checkJobRuns(), "the interpreter did not survive the job");
    }
    // What the job left on the disk goes; the VM image and the screen
    // cache's folder stay.
    fuzz::emptyFolder(disk, [](const std::string& name) { return name == "PSvm" || name == "PSscreen"; });
    return 0;
}
