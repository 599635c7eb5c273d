// pstool: runs PostScript through the interpreter's programming interface.
//
//   pstool [-v vmdir] [-d dir] [-b bytes] [-r resdir]... [-p database] [-o pagedir] [-g WxH] [-l]
//          [file ...]
//
// The folder dir (default: the current directory) is the disk "/scsi0" that
// the jobs' files are on.  A job's relative names lie in the first resource
// directory, as on the controller: the first -r directory or, on a disk
// with the controller's configuration file, the one that file names; on a
// plain folder without -r a name such as (notes.txt) is a file of that
// folder.  The interpreter keeps its own files (the screen cache's folder)
// in the jobs' folder too, and a job that lists every file walks the whole disk (through
// symbolic links, each folder once): a folder pstool cannot write in, one
// that leads back into itself and one that holds more than 50000 files and
// folders (a file system's top or a home folder taken as the disk by
// mistake) are refused.  The folder vmdir (default: the build's disk
// folder), which holds the VM image, is seen on the disk as "PSvm/" while
// the interpreter starts, out of the jobs' reach after.
//
// Resource files are Resource/<category>/<key> on the disk, unless resource
// directories are given with -r (names on the disk, each ending in "/"):
// then, on the controller's disk (its configuration file there), they are
// Resource/<category>/<key> in the first of them, the jobs' folder, as the
// controller finds them; on another disk they are found through the
// resource database files of those directories (-p names the main one,
// default PSres.dir) or, failing that, as a file named after the key in one
// of the directories.  The controller's disk is started as the controller
// starts it: at its first start the fonts and resources it ships get the
// read-only mark (and the disk's top the marker file "markRdOnly"), so
// that no job changes them for the runs after it.
//
// The printer is the copier: CMYK, 8 bits a colorant, interleaved, 600
// dpi.  When the disk holds the copier's device files (q415/q415.ppd and
// the EPD the disk's BAND_SIZE picks, as on the controller's disk) it is
// driven as the controller drives it: the same engine description, paper
// sizes and page-device procedures, so that a job starts on Letter (its
// imageable area of 4925 x 6333 pixels, 100 pixels in from the left edge
// and 183 from the top, in lines of 4928 pixels), a PageSize within 5
// points of a paper is laid out on that paper, a size no paper has is a
// configurationerror, and a page comes out as the controller prints it,
// with the ink limit of the controller's compression task on its colours.
// Otherwise, or with -g (a raster size in pixels at 600 dpi, at least 32 x
// 8), pstool's own device takes any PageSize on a raster in bands of 128
// lines: the page is the raster's size (4925 x 6333 by default), its
// default user space at the lower left of the raster; a raster wider than
// tall is a landscape page (the engine scans along the medium's long edge,
// every job starts with PageSize set to the raster's size, and a portrait
// PageSize is turned onto it).  With -o every page is written into the
// folder (made when missing, before the first job) as a PAM (TUPLTYPE CMYK, the bytes as rendered, each line whole as
// the copier receives it), named job<j>-page<p>.pam by the job's and the
// page's number; each copy is a page of its own.  A page is written under a
// hidden temporary name in the folder and renamed when complete, so a page
// file that exists is whole.  -l turns page overlap on (pages render on a
// thread of their own).
//
// Each file (or standard input, named "-" or when no file is given) is one
// job, fed in buffers of the given size (default 4096) and ended with end of
// file.  What the job prints goes to standard output, its errors and the
// interpreter's messages to standard error.  The exit status is 0 when every
// job ran, 1 when the disk or the page folder cannot be used (then no job
// runs), the interpreter could not be started, a job could not be run or
// the interpreter stopped on an internal error, 2 on a bad command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board/bootParams.h"
#include "interp/memory/arena.h"
#include "interp/os/osLayer.h"
#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/printer.h"
#include "host/interp/jobWatch.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodaFront.h"
#include "host/service/dictLib.h"
#include "host/service/files.h"
#include "host/service/sysKeys.h"
#include "platform/fileCache.h"
#include "host/service/misc.h"
#include "interp/roda.h"
#include "output/inkLimit.h"
#include "platform/ios.h"
#include "platform/kernel.h"
#include "platform/wholeFile.h"

#ifndef PSTOOL_VM_DIR
#define PSTOOL_VM_DIR "disk"
#endif

namespace {

// Where the VM image's folder is seen on the disk while the interpreter
// starts (the image is read then and closed).
constexpr char kVMDevice[] = "/scsi0/PSvm";
constexpr char kVMDirectory[] = "/scsi0/PSvm/";
// The disk's top.
constexpr char kDiskTop[] = "/scsi0/";

void* allocate(std::int32_t size)
{
    return arenaAllocate(std::size_t(size));
}

void errorText(std::int32_t code, const char* text, std::int32_t length, std::intptr_t)
{
    std::fwrite(text, 1, std::size_t(length), stderr);
    if (code == kRODASystem)
        std::fflush(stderr);
}

void outputText(const char* data, std::int32_t length, std::intptr_t)
{
    std::fwrite(data, 1, std::size_t(length), stdout);
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: pstool [-v vmdir] [-d dir] [-b bytes] [-r resdir]... [-p database] [-o pagedir]"
                         " [-g WxH] [-l] [file ...]\n");
    return 2;
}

// ---- The copier ----------------------------------------------------------------------

constexpr const char* kCopierDevice = "q415"; // its files: /scsi0/q415/q415.ppd and .epd
constexpr float kCopierResolution = 600;
constexpr std::int32_t kCopierWidth = 4925;
constexpr std::int32_t kCopierHeight = 6333;
constexpr std::int32_t kCopierBand = 128;
// The smallest raster the page set-up lays a page on: it widens a smaller
// one past the lines the copier gives it, and the interpreter stops.
constexpr std::int32_t kCopierLeastWidth = 32;
constexpr std::int32_t kCopierLeastHeight = 8;

// A raster wider than tall is the medium fed long edge first.
bool copierLandscape(const RODADeviceDescription& d)
{
    return d.pixelWidth > d.pixelHeight;
}

void copierDescribe(RODADeviceDescription* d, std::int32_t width, std::int32_t height)
{
    *d = RODADeviceDescription{};
    d->type = 1;
    d->colorModel = 3;
    d->bitsPerColor = 8;
    d->packing = 0;
    d->resolutionX = d->resolutionY = kCopierResolution;
    d->pixelWidth = width;
    d->pixelHeight = height;
    d->byteWidth = width * 4;
    d->mediaWidth = float(width) * 72 / kCopierResolution;
    d->mediaHeight = float(height) * 72 / kCopierResolution;
    d->bandHeight = kCopierBand;
    d->numberOfBuffers = 2;
    d->inputTrays = 1;
    d->outputBins = 1;
    // The engine scans along the long edge from the leading one: a landscape
    // page lies upright on the raster, its origin at the lower left as on a
    // portrait raster, and a portrait page is turned onto it.
    if (copierLandscape(*d))
        d->longEdgeScan = d->originLeadingEdge = 1;
}

// The controller's raster memory, taken from the C heap: each buffer of the
// ring of the ring's size (the engine's adjustment to a new medium sizes the
// ring again), blank (no ink) as the controller's buffers start; 0 when
// memory ran out.
void heapBuffersFree(RasterBufferNode* ring)
{
    RasterBufferNode* node = ring;
    while (node) {
        std::free(node->buffer);
        node->buffer = nullptr;
        node = node->next;
        if (node == ring)
            break;
    }
}

int heapBuffers(RasterBufferNode* ring)
{
    RasterBufferNode* node = ring;
    do {
        node->size = ring->size;
        node->buffer = std::calloc(1, std::size_t(ring->size));
        if (!node->buffer) {
            heapBuffersFree(ring);
            return 0;
        }
        node = node->next;
    } while (node && node != ring);
    return 1;
}

// The copier as the controller drives it, when the disk holds the copier's
// device files: the engine its PPD and the EPD of the disk's band setting
// describe, with the controller's page-device procedures, so that a job's
// page sizes are taken, matched to the media list or refused as the
// controller does, and a page comes out as the controller rasters it.
// False, and nothing set, without those files.  What the readers of the
// files and of the system dictionary tell the console goes to standard
// error, away from what the jobs print.
bool controllerEngine(RODADeviceRecord* device)
{
    std::string ppd = std::string("/scsi0/") + kCopierDevice + "/" + kCopierDevice + ".ppd";
    if (S_FileExists(ppd.c_str()) != 0)
        return false;
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    int band = 0;
    bool banded = dictReadInt(SYSDICT, kSysKeyBandSize, &band) == 0;
    std::string epd = MorvoDevConfig_BandEngineFile(kCopierDevice, banded ? &band : nullptr);
    MorvoDevConfig_Init(kCopierDevice, epd.c_str());
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const MorvoDeviceConfig& c = MorvoDevConfig_config;
    if (!MorvoDevConfig_MediaArray(nullptr) || c.numberOfBuffers < 1 || c.pixelWidth < 1 || c.pixelHeight < 1) {
        MorvoDevConfig_Finalize();
        return false;
    }
    RODADeviceRecord engine{};
    RODA_EngineRecord(&engine);
    device->description = engine.description;
    // pstool writes every copy the interpreter renders as a page.
    device->description.hostCopies = 0;
    device->description.allocBuffers = heapBuffers;
    device->description.freeBuffers = heapBuffersFree;
    RODA_PageDeviceProcedures(device);
    return true;
}

// Where the pages go: one PAM a page, its bands appended as they come; the
// page's file appears under its name once its last band is written.
struct PageWriter {
    std::string folder;
    int job = 0;
    int page = 0;
    std::unique_ptr<WholeFile> file;
    bool failed = false;
    // The copier as the controller drives it: each page carries the ink
    // limit of the controller's compression task, as the engine gets it.
    bool inkLimited = false;
    std::vector<std::uint8_t> line;

    void fail(const std::string& path)
    {
        if (!failed)
            std::fprintf(stderr, "pstool: cannot write %s\n", path.c_str());
        failed = true;
    }
};
PageWriter writer;

// A page's lines whole, padding included, as the copier receives them.
std::int32_t pamWidth(const RODADeviceDescription& d) { return d.byteWidth / 4; }

void pageBand(const RODADeviceDescription* d, const RasterBufferNode* node)
{
    if (writer.folder.empty() || !node->buffer)
        return;
    if (node->firstLine == 0) {
        writer.file.reset(); // a page cut short never appears
        ++writer.page;
        std::string path = writer.folder + "/job" + std::to_string(writer.job) + "-page" +
                           std::to_string(writer.page) + ".pam";
        writer.file = std::make_unique<WholeFile>(path);
        if (!writer.file->file()) {
            writer.fail(path);
            writer.file.reset();
            return;
        }
        writeCmykPamHeader(writer.file->file(), int(pamWidth(*d)), int(d->pixelHeight));
    }
    if (!writer.file)
        return;
    const auto* bytes = static_cast<const unsigned char*>(node->buffer);
    std::size_t row = std::size_t(pamWidth(*d)) * 4;
    for (std::int32_t y = 0; y < node->lineCount; ++y) {
        const unsigned char* from = bytes + std::size_t(y) * std::size_t(d->byteWidth);
        if (writer.inkLimited) {
            // The band stays as rendered: the limit goes on a copy.
            writer.line.assign(from, from + row);
            tonerReducePixels(writer.line.data(), std::size_t(pamWidth(*d)));
            from = writer.line.data();
        }
        std::fwrite(from, 1, row, writer.file->file());
    }
    if (node->firstLine + node->lineCount >= d->pixelHeight) {
        if (!writer.file->commit())
            writer.fail(writer.file->path());
        writer.file.reset();
    }
}

// Every buffer is written and given back at once.
int copierRender(RODADeviceDescription* d, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*,
                 std::intptr_t)
{
    if (node) {
        pageBand(d, node);
        node->bandState = kRasterBandTaken;
    }
    if (next && next->bandState == kRasterBandHanded)
        next->bandState = kRasterBandTaken;
    return 0;
}

// The one tray holds the copier's page.
int copierTray(RODADeviceDescription* d, std::int32_t, RODATrayDetails* details)
{
    details->width = std::min(d->mediaWidth, d->mediaHeight);
    details->height = std::max(d->mediaWidth, d->mediaHeight);
    return 1;
}

// The word the interpreter watches while a job runs: raised by the job
// watch a few times a second, so that a job that computes without end still
// meets its time limit (JobTimeout), and ends when it catches the timeout.
std::uint32_t progressWord = 0;

void progress(RODADeviceDescription*, std::intptr_t)
{
    jobWatchLower(&progressWord);
    jobWatchCheckTimeout();
    jobWatchEnforce();
}

// Feeds one job, after the page setting it starts with (if any); false
// when the interpreter could not run it.
bool feedJob(std::FILE* in, std::size_t bufferSize, const std::string& start)
{
    if (!start.empty() && RODAExecutePostScript(start.data(), std::int32_t(start.size())) != kRODAOk)
        return false;
    std::vector<char> buffer(bufferSize);
    struct ::stat st {};
    bool regular = ::fstat(::fileno(in), &st) == 0 && S_ISREG(st.st_mode);
    for (;;) {
        std::size_t n;
        if (regular) {
            n = std::fread(buffer.data(), 1, buffer.size(), in);
        } else {
            HostWait wait; // a pipe may keep the reader waiting
            n = std::fread(buffer.data(), 1, buffer.size(), in);
        }
        if (n == 0)
            break;
        if (RODAExecutePostScript(buffer.data(), std::int32_t(n)) != kRODAOk)
            return false;
    }
    return RODAEndOfFile() == kRODAOk;
}

bool runJob(std::FILE* in, std::size_t bufferSize, const std::string& start)
{
    jobWatchStart(&progressWord);
    bool ran = feedJob(in, bufferSize, start);
    jobWatchStop();
    return ran;
}

// ---- The disk folder -------------------------------------------------------------------

// A job that lists every file walks the whole disk: every folder once,
// through symbolic links, names starting with "." left out.  A
// folder that leads back to one it lies in, or one as large as a file
// system, is no disk for jobs: most often pstool was started in the wrong
// folder.
constexpr std::size_t kDiskMostEntries = 50000;

struct DiskSurvey {
    std::vector<std::pair<dev_t, ino_t>> within;  // the folders being walked
    std::size_t entries = 0;
    std::string loop;                             // a folder met again within itself
};

// Walks the folder as the interpreter would; false once it found a loop
// or more entries than the most.
bool diskSurvey(DiskSurvey& s, const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return true;
    struct stat st;
    if (::fstat(::dirfd(dir), &st) != 0) {
        ::closedir(dir);
        return true;
    }
    for (const auto& [device, inode] : s.within)
        if (device == st.st_dev && inode == st.st_ino) {
            s.loop = folder;
            ::closedir(dir);
            return false;
        }
    s.within.emplace_back(st.st_dev, st.st_ino);
    bool fine = true;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (++s.entries > kDiskMostEntries) {
            fine = false;
            break;
        }
        std::string path = folder + "/" + entry->d_name;
        struct stat sub;
        if (::stat(path.c_str(), &sub) == 0 && S_ISDIR(sub.st_mode) && !diskSurvey(s, path)) {
            fine = false;
            break;
        }
    }
    s.within.pop_back();
    ::closedir(dir);
    return fine;
}

// Whether the folder can be the disk; a message on standard error when not.
bool diskUsable(const std::string& folder, bool named)
{
    std::string what = "the disk " + folder;
    if (!named) {
        char here[4096];
        what = std::string("the current folder ") + (::getcwd(here, sizeof here) ? here : ".") +
               " (the disk when -d names none)";
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "pstool: %s is not a folder\n", what.c_str());
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "pstool: cannot write in %s: the interpreter keeps its own files there\n",
                     what.c_str());
        return false;
    }
    DiskSurvey survey;
    if (diskSurvey(survey, folder))
        return true;
    if (!survey.loop.empty())
        std::fprintf(stderr,
                     "pstool: %s holds a loop: %s is a folder it lies in\n",
                     what.c_str(), survey.loop.c_str());
    else
        std::fprintf(stderr, "pstool: %s holds more than %zu files and folders, which every file listing "
                     "of a job would walk\n", what.c_str(), kDiskMostEntries);
    return false;
}

// Whether the pages can be written into the folder (-o), made with the
// folders above it when missing, as the controller makes its output
// folder; a message on standard error when not.  Checked before the first
// job, which would otherwise run up to its first page in vain.
bool pageFolderUsable(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        std::fprintf(stderr, "pstool: cannot make the page folder %s: %s\n", folder.c_str(),
                     ec ? ec.message().c_str() : std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "pstool: the page folder %s is not a folder\n", folder.c_str());
        return false;
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "pstool: cannot write pages in %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// The disk: the folder as "/scsi0", and the image's folder within it when
// that folder exists (the image is not found otherwise).
bool mountDisk(const std::string& diskDir, const std::string& vmDir)
{
    ios::iosInit(20, 50);
    if (ios::dosFsDevCreate("/scsi0", diskDir) != OK) {
        std::fprintf(stderr, "pstool: cannot use %s as the disk\n", diskDir.c_str());
        return false;
    }
    struct stat st;
    if (::stat(vmDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ios::dosFsDevCreate(kVMDevice, vmDir) != OK)
        return false;
    // What the interpreter may write: the disk's free space.
    S_ForceBrainAvailUpdate();
    S_InstallOsHooks();
    os_setHardwareAddress(usrNetHardwareAddressGet);
    // The disk layer tells the console the disk's geometry when it first
    // looks at it: not among the jobs' output and messages.
    std::fflush(stdout);
    int console = ::dup(1);
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::close(quiet);
    }
    initFdCache();
    std::fflush(stdout);
    if (console >= 0) {
        ::dup2(console, 1);
        ::close(console);
    }
    return true;
}

// The resource database: the directories given, or none (the emulated
// file system's Resource folder).
struct ResourceOptions {
    std::vector<std::string> directories; // names on the disk, absolute ("/scsi0/...")
    std::string database;
};

// A resource directory given as a name on the disk, as the interpreter
// takes it whatever folder the jobs' names lie in.
std::string diskName(const std::string& name)
{
    return name.empty() || name[0] == '/' ? name : kDiskTop + name;
}

// The folder the jobs' relative file names lie in, by the controller's
// rule: the first resource directory, given with -r or, on a disk with the
// controller's configuration file, the one that file names.  Otherwise
// (a plain folder as the disk) the top of the disk.
void setJobFolder(std::vector<RODADirList>& resourceDirs)
{
    if (!resourceDirs.empty())
        MorvoConfig_SetJobFolder(resourceDirs.data());
    else
        MorvoConfig_SetJobFolderFromDisk();
}

// The VM image's folder leaves the disk once the image is read: no job
// reaches the image, whatever folder its names lie in.
void dropVMFolder()
{
    const char* tail = nullptr;
    ios::DevHeader* device = ios::iosDevFind(kVMDevice, &tail);
    if (device && tail && !*tail)
        ios::iosDevDelete(device);
}

// The controller's configuration file: a disk that has it is laid out as
// the controller's.
std::string controllerConfig()
{
    return std::string(kMorvoConfigDirectory) + "/" + kMorvoConfigFile;
}

struct PrinterOptions {
    std::int32_t width = kCopierWidth;
    std::int32_t height = kCopierHeight;
    bool sized = false; // -g given
    bool overlap = false;
};

int run(const std::vector<std::string>& files, std::size_t bufferSize, const ResourceOptions& resources,
        const PrinterOptions& printer)
{
    RODADirList vmSearch{kVMDirectory, nullptr};
    // The interpreter's own files (parameters, screen cache, display-list
    // spill) lie in the jobs' folder, kept from the jobs by the
    // interpreter's own name guards.
    RODADirList own{"", nullptr};
    RODAInitRecord init{};
    init.memoryInitialSize = 64 << 20;
    init.memoryIncrementalSize = 0;
    init.allocate = allocate;
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    init.error = errorText;
    init.progressFlag = &progressWord;
    init.optionsA = kRODAOptionEmulateFileSystem | (printer.overlap ? kRODAOptionPageOverlap : 0);
    std::vector<RODADirList> resourceDirs(resources.directories.size());
    for (std::size_t i = 0; i < resourceDirs.size(); ++i)
        resourceDirs[i] = RODADirList{resources.directories[i].c_str(),
                                      i + 1 < resourceDirs.size() ? &resourceDirs[i + 1] : nullptr};
    RODAResourceDatabase database{resources.database.empty() ? nullptr : resources.database.c_str(),
                                  resourceDirs.empty() ? nullptr : resourceDirs.data()};
    const bool controllerDisk = S_FileExists(controllerConfig().c_str()) == 0;
    if (!resourceDirs.empty()) {
        init.resourceDatabase = &database;
        // On the controller's disk resources are found as the controller
        // finds them, as Resource/<category>/<key> in the jobs' folder, so
        // that a font a job stored there is found by the next job as on the
        // controller; elsewhere through the resource directories' database
        // files.
        if (!controllerDisk)
            init.optionsA &= ~kRODAOptionEmulateFileSystem;
    }
    // The controller's disk starts as the controller starts it: the fonts
    // and resources it ships are marked read-only at its first start, so
    // that no job changes them for the jobs after it.
    if (controllerDisk)
        S_MarkShippedReadOnly();
    setJobFolder(resourceDirs);
    std::int32_t started = ZUVUDudaravuvo(&init);
    dropVMFolder();
    if (started != kRODAOk)
        return 1;

    RODADeviceRecord device{};
    device.productName = "pstool";
    device.hostString2 = "";
    device.output = outputText;
    device.error = errorText;
    RODANullDeviceProcedures(&device);
    device.progress = progress;
    device.render = copierRender;
    bool controller = !printer.sized && controllerEngine(&device);
    if (!controller) {
        copierDescribe(&device.description, printer.width, printer.height);
        device.getTrayDetails = copierTray;
    }
    writer.inkLimited = controller && inkLimitedEngine(device.description);
    // The interpreter's first page is portrait, as it takes every medium: a
    // landscape raster has each job start on a page of its own size (in
    // points, 0.12 a pixel: two decimals are exact).
    std::string pageStart;
    if (copierLandscape(device.description)) {
        char setting[96];
        std::snprintf(setting, sizeof setting, "<< /PageSize [%.2f %.2f] >> setpagedevice\n",
                      double(device.description.mediaWidth), double(device.description.mediaHeight));
        pageStart = setting;
    }
    if ((controller ? RODA_StartPageDevice(&device) : RODAStartInterpreter(&device)) != kRODAOk)
        return 1;

    int status = 0;
    for (const std::string& name : files) {
        std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "pstool: cannot open %s\n", name.c_str());
            status = 1;
            continue;
        }
        ++writer.job;
        writer.page = 0;
        if (!runJob(in, bufferSize, pageStart))
            status = 1;
        RODAAwaitRenderingComplete();
        if (writer.failed)
            status = 1;
        if (in != stdin)
            std::fclose(in);
    }
    RODAStopInterpreter();
    RODAFinalize();
    if (controller)
        MorvoDevConfig_Finalize();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::string vmDir = PSTOOL_VM_DIR;
    std::string diskDir = ".";
    bool diskNamed = false;
    std::size_t bufferSize = 4096;
    std::vector<std::string> files;
    ResourceOptions resources;
    PrinterOptions printer;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-l") {
            printer.overlap = true;
        } else if ((a == "-v" || a == "-b" || a == "-d" || a == "-r" || a == "-p" || a == "-o" || a == "-g") &&
                   i + 1 < argc) {
            std::string value = argv[++i];
            if (a == "-o") {
                writer.folder = value;
            } else if (a == "-g") {
                int w = 0, h = 0;
                char x = 0;
                if (std::sscanf(value.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 1 || h < 1 ||
                    w > 100000 || h > 100000)
                    return usage();
                if (w < kCopierLeastWidth || h < kCopierLeastHeight) {
                    std::fprintf(stderr, "pstool: -g %s: a page is at least %d x %d pixels\n", value.c_str(),
                                 int(kCopierLeastWidth), int(kCopierLeastHeight));
                    return 2;
                }
                printer.width = w;
                printer.height = h;
                printer.sized = true;
            } else if (a == "-r") {
                resources.directories.push_back(diskName(value));
            } else if (a == "-p") {
                resources.database = value;
            } else if (a == "-v") {
                vmDir = value;
            } else if (a == "-d") {
                diskDir = value;
                diskNamed = true;
            } else {
                long n = std::strtol(value.c_str(), nullptr, 10);
                if (n < 1 || n > (1 << 24))
                    return usage();
                bufferSize = std::size_t(n);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.empty())
        files.push_back("-");
    if (!diskUsable(diskDir, diskNamed) || (!writer.folder.empty() && !pageFolderUsable(writer.folder)))
        return 1;
    // The controller's engine code tells its console of each medium it
    // adjusts to and of each request it refuses: not among what jobs print.
    RODA_PrintDebug = 0;
    kernelInit(ClockMode::Host, "roda", 101);
    // A task that cannot go on would be suspended and leave pstool waiting
    // for it for ever: the interpreter has stopped, and so does pstool.
    kernelSetFatalHook([](TaskId, const std::string& reason) {
        std::fflush(stdout);
        std::string why = reason;
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        std::fprintf(stderr, "pstool: the interpreter stopped: %s\n", why.c_str());
        std::_Exit(1);
    });
    // The job is fed from a task of the processor's own, as the controller
    // feeds it: the interpreter's contexts hand the processor back to it at
    // every flush of their output, which between two tasks of the processor
    // costs no host thread's wake-up.
    int status = 1;
    SemId done = semBCreate(0, SEM_EMPTY);
    if (taskSpawn("pstool", 101, 0, 0, [&] {
            status = mountDisk(diskDir, vmDir) ? run(files, bufferSize, resources, printer) : 1;
            semGive(done);
        }) == ERROR) {
        std::fprintf(stderr, "pstool: the host has no room for the job's task\n");
        return 1;
    }
    semTake(done, WAIT_FOREVER);
    std::fflush(stdout);
    return status;
}
