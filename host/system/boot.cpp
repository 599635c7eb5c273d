#include "host/system/boot.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include <filesystem>

#include "board/orvScsi.h"
#include "board/sysClk.h"
#include "board/sysLib.h"
#include "board/tyCo.h"
#include "host/service/dictLib.h"
#include "host/system/copierPaper.h"
#include "output/q415.h"
#include "platform/board.h"
#include "platform/copier.h"
#include "platform/eeprom.h"
#include "platform/etherChip.h"
#include "platform/etherSegment.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/memPart.h"
#include "platform/rtc.h"
#include "platform/parallelPort.h"
#include "platform/scsiChip.h"
#include "platform/sim.h"
#include "platform/sockets.h"
#include "host/system/console.h"
#include "host/system/diskConfig.h"
#include "host/system/startup.h"
#include "host/system/stop.h"
#include "host/system/usrNetwork.h"

namespace {

// Whether the serial port is wired to the copier's service port (--service-link).
bool serviceLinkWired = false;

std::string programFolder(const char* argv0)
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0 ? argv0 : "");
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The folder that holds the disk folder: the simulated board's chips keep
// their bytes there, beside the disk rather than on it.
std::string boardFolder(const std::string& diskFolder)
{
    std::filesystem::path p = std::filesystem::path(diskFolder).lexically_normal();
    if (!p.empty() && !p.has_filename())
        p = p.parent_path();
    std::filesystem::path parent = p.parent_path();
    return parent.empty() ? "." : parent.string();
}

// An --scsi argument "ID=FILE": refused when an earlier one names the same
// id, since one id holds one disk.
void addScsiImage(BootOptions& o, const std::string& argument)
{
    auto eq = argument.find('=');
    if (eq != std::string::npos) {
        const std::string id = argument.substr(0, eq + 1);
        for (const std::string& earlier : o.scsiImages)
            if (earlier.compare(0, id.size(), id) == 0) {
                o.error = "two disks for SCSI id " + argument.substr(0, eq) + ": --scsi " + earlier + " and --scsi " +
                          argument + " (one disk an id)";
                return;
            }
    }
    o.scsiImages.push_back(argument);
}

} // namespace

std::string bootDiskFolderError(const std::string& folder)
{
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return "";
    if (std::filesystem::exists(folder, ec))
        return "the disk folder " + folder + " is not a folder";
    return "the disk folder " + folder + " does not exist (lay one out from the repository's disk/)";
}

BootOptions bootParseArgs(int argc, char** argv)
{
    BootOptions o;
    o.diskFolder = programFolder(argc > 0 ? argv[0] : nullptr) + "/disk";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--disk" && i + 1 < argc) {
            o.diskFolder = argv[++i];
        } else if (a.rfind("--disk=", 0) == 0) {
            o.diskFolder = a.substr(7);
        } else if (a == "--port-offset" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || n < 0 || n > 65535 - 515)
                o.error = std::string("bad port offset: ") + argv[i];
            else
                o.portOffset = int(n);
        } else if (a == "--disk-size" && i + 1 < argc) {
            char* end = nullptr;
            long n = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || n < 1 || n > kBootDiskSizeMostMB)
                o.error = std::string("bad disk size (megabytes, 1 to ") + std::to_string(kBootDiskSizeMostMB) +
                          "): " + argv[i];
            else
                o.diskSizeMB = n;
        } else if (a == "--listen" && i + 1 < argc) {
            o.listen = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o.outDir = argv[++i];
        } else if (a == "--segment" && i + 1 < argc) {
            o.segment = argv[++i];
        } else if (a == "--pcap" && i + 1 < argc) {
            o.pcap = argv[++i];
        } else if (a == "--mac" && i + 1 < argc) {
            unsigned char mac[6];
            o.mac = argv[++i];
            if (!sim::etherAddressParse(o.mac, mac) || sim::etherIsGroup(mac))
                o.error = "bad Ethernet address (12 hex digits of a station address): " + o.mac;
        } else if (a == "--service-link") {
            o.serviceLink = true;
        } else if (a == "--scsi" && i + 1 < argc) {
            addScsiImage(o, argv[++i]);
        } else if (a.rfind("--scsi=", 0) == 0) {
            addScsiImage(o, a.substr(7));
        } else if (a == "--parallel" && i + 1 < argc) {
            o.parallel = argv[++i];
        } else if (a == "--schedule-seed" && i + 1 < argc) {
            const char* v = argv[++i];
            char* end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(v, &end, 10);
            if (!*v || *end || *v == '-' || errno == ERANGE)
                o.error = std::string("bad schedule seed (a number, 0 for none): ") + v;
            else
                o.scheduleSeed = n;
        } else if (a == "-h" || a == "--help") {
            o.help = true;
        } else {
            o.error = "unknown argument: " + a;
        }
    }
    return o;
}

int bootPlatform(const std::string& diskFolder, const std::vector<std::string>& scsiImages, long diskSizeMB)
{
    // The board-id byte decides control register 1 at sysHwInit.
    std::string board = boardFolder(diskFolder);
    eepromSetFile(board + "/eeprom.bin");
    // Before the kernel: the reset entry, memory sizing, the interrupt
    // tables, the board.
    sysInit();
    init_mem_size();
    intTableGen();
    sysHwInit();
    // Ticks come from the board's timer interrupt, not from a host thread.
    kernelInit(ClockMode::Virtual, "tUsrRoot", 0);
    kernelSetFatalHook([](TaskId tid, const std::string& reason) {
        std::fprintf(stderr, "task %s suspended: %s\n", tid ? taskName(tid) : "-", reason.c_str());
    });
    ios::iosInit(20, 50);
    if (ios::dosFsDevCreate("/scsi0", diskFolder, std::uint64_t(diskSizeMB) << 20) == ERROR)
        return ERROR;
    ios::ioDefPathSet("/scsi0/");
    eepromSetTickWait([](int n) {
        if (kernelInTask())
            taskDelay(n);
    });
    rtClockSetFile(board + "/rtc.bin");
    // The root task's board routines, in order.
    sysEtherIntInit();
    if (serialPresent()) {
        tyCoDrv();
        for (int channel = 0; channel < 2; ++channel) {
            char name[16];
            std::snprintf(name, sizeof name, "/tyCo/%d", channel);
            tyCoDevCreate(name, channel, 512, 512);
        }
        if (serviceLinkWired)
            sim::uartSetFarDevice(sim::copierServiceByte); // the engine service tool's link
        else if (serialConsole())
            sim::uartSetFarSide(STDIN_FILENO, STDOUT_FILENO); // the program's terminal
    }
    sysClkInit();
    // The counter follows host time only now: measured against the clock
    // chip before, it gives the simulated rate exactly, not the host's
    // scheduling noise.
    sim::cpuStartHostClock();
    sysClkRestWhileIdle();
    if (serialConsole())
        sysClkScale(20);
    eepromInit();
    // The SCSI bus: the disk folder's own target at id 0, the image files
    // the command line names, then the volumes on them.
    sim::scsiAttachFolder(0, [] {
        ios::DosVolConfig c;
        return ios::dosFsConfigGet(ios::iosDevFind("/scsi0", nullptr), &c) == OK ? std::uint64_t(c.nSectors) * 512
                                                                                 : std::uint64_t(0);
    });
    for (const std::string& image : scsiImages) {
        std::string message;
        if (sim::scsiAttachArgument(image, &message) != 0)
            std::printf("--scsi %s: %s: no disk at that id\n", image.c_str(), message.c_str());
    }
    if (sysScsiInit())
        usrScsiConfig();
    // A corrupt heap block or a processor exception restarts the controller
    // when the disk says so; the interrupts go off first.
    ios::Stat st{};
    rebootSetAuto(ios::stat("/scsi0/rebooton", &st) == OK);
    rebootOnTaskExceptions();
    rebootOnProcessorExceptions();
    rebootHookAdd([] { hwIntMaskOff(); });
    return OK;
}

void usrRoot(const BootImage& image)
{
    // Standard input, output and error are the program's terminal; the
    // vzt5e board has no serial port, so its console is the terminal too.
    if (!serialPresent())
        std::printf("%s: this board has no serial port: the console is the program's terminal\n", image.program);
    std::printf("printf 1st\n");
    std::printf("printf 2nd\n");
    errnoSet(0);
    if (usrNetInit() == ERROR)
        std::printf("usrNetInit failed with errno 0x%x\n", unsigned(errnoGet()));
    else
        std::printf("usrNetInit succeeded!\n");
    consoleRegisterDefaults();
    diskRegisterCommands();
    std::printf("\nAdding %d symbols for standalone.\n", consoleSymbolCount());
    std::fflush(stdout);
    taskSpawn("startup", 5, VX_FP_TASK, 10000, doStartup);
    // With the serial console on, the terminal is the serial port's far
    // side: the shell reads the port, the only reader of the terminal.
    // With the port wired to the copier's service link the console stays
    // on the terminal.
    consoleOpenAtStart(!serviceLinkWired);
    taskSpawn("tShell", 1, VX_FP_TASK, 20000, [] { consoleShellMain(); });
    taskDelay(50);
}

int bootMain(const BootImage& image, int argc, char** argv)
{
    BootOptions o = bootParseArgs(argc, argv);
    // A disk folder that is not there is a mistake, not a new disk: made
    // empty, the controller would go online without its system dictionary.
    if (!o.help && o.error.empty())
        o.error = bootDiskFolderError(o.diskFolder);
    if (o.help || !o.error.empty()) {
        if (!o.error.empty())
            std::fprintf(stderr, "%s: %s\n", image.program, o.error.c_str());
        std::fprintf(stderr,
                     "usage: %s [--disk DIR] [--disk-size MB] [--port-offset N] [--listen ADDR] [--out DIR] [--segment DIR] "
                     "[--pcap FILE] [--mac HEX12] [--scsi ID=FILE]... [--service-link] [--parallel FIFO] [--schedule-seed N]\n",
                     image.program);
        return o.help ? 0 : 2;
    }

    // The console is a serial line: what the controller says reaches it a
    // line at a time, whether it is a terminal, a pipe or a log file, so a
    // controller that stops (or is stopped) has said everything up to then.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Signals reach only the root task's wait below, never a task thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    rebootSetCommand(argc, argv);
    sim::copierSetOutDir(o.outDir);
    dictSetSystemName(image.dictionary);
    // The board's own routines and ports (the vzt5e has no serial port).
    if (image.useBoard)
        image.useBoard();
    std::string parallelError;
    if (!sim::parallelSetFifo(o.parallel, &parallelError)) {
        std::fprintf(stderr, "%s: --parallel %s\n", image.program, parallelError.c_str());
        return 1;
    }
    netSetPortOffset(o.portOffset);
    netSetListenAddress(o.listen);
    // The Ethernet cable: the controller joins it when its driver sets up
    // the station address.
    std::string pcapError;
    if (!sim::etherSetPcap(o.pcap, &pcapError)) {
        std::fprintf(stderr, "%s: %s\n", image.program, pcapError.c_str());
        return 1;
    }
    sim::etherSetSegment(o.segment);
    usrNetSetHardwareAddress(o.mac.c_str());
    serviceLinkWired = o.serviceLink;
    kernelSetScheduleSeed(o.scheduleSeed);
    if (o.scheduleSeed)
        std::printf("kernel: seeded schedule %llu\n", static_cast<unsigned long long>(o.scheduleSeed));
    if (bootPlatform(o.diskFolder, o.scsiImages, o.diskSizeMB) == ERROR) {
        std::fprintf(stderr, "%s: cannot use the disk folder %s (error %d)\n", image.program,
                     o.diskFolder.c_str(), errnoGet());
        return 1;
    }
    // The copier is switched on with the paper its description lists.
    copierPaperFromPpd(kQ415DefaultPpd);
    std::printf("%s: controller started, disk /scsi0 is %s, system dictionary %s\n", image.program,
                ios::hostPathOf("/scsi0/").c_str(), image.dictionary);
    std::fflush(stdout);

    usrRoot(image);

    int sig = 0;
    // The root task stops the process from its wait, without taking the
    // processor back: a task that keeps it (a job that never lets go) does
    // not hold the stop up.
    HostWait wait;
    sigwait(&stop, &sig);
    std::printf("%s: stopped by signal %d\n", image.program, sig);
    std::fflush(stdout);
    int second = controllerStop(image.program, [&stop] {
        timespec tick{0, 1000000000L / kTicksPerSecond};
        int got = sigtimedwait(&stop, nullptr, &tick);
        return got < 0 ? 0 : got;
    });
    // The tasks are host threads that never end: the board's clock stops,
    // and the process leaves without unwinding what they still use; the
    // station leaves the segment's folder, and the pages the copier has
    // printed are on disk first, unless a second signal said to stop at
    // once.
    sim::etherLeaveSegment();
    sim::cpuStopHostClock();
    if (!second)
        sim::copierFlush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
