// pstool: runs PostScript through the interpreter's programming interface.
//
//   pstool [-v vmdir] [-d dir] [-b bytes] [-r resdir]... [-p database] [-o pagedir] [-g WxH] [-l]
//          [file ...]
//
// The folder dir (default: the current directory) is the disk "/scsi0" that
// the jobs' files are on: a name such as (notes.txt) is a file of that
// folder.  The interpreter keeps its own files (the screen cache's folder)
// there too.  The folder vmdir, which holds the VM image, is seen on the
// disk as "PSvm/".
//
// Resource files are Resource/<category>/<key> on the disk, unless resource
// directories are given with -r (names on the disk, each ending in "/"):
// then they are found through the resource database files of those
// directories (-p names the main one, default PSres.dir) or, failing that,
// as a file named after the key in one of the directories.
//
// The printer is the copier: CMYK, 8 bits a colorant, interleaved, 600
// dpi, 4925 x 6333 pixels (19700 bytes a line), rendered in bands of 128
// lines; -g gives another raster size in pixels (at 600 dpi).  The page
// is the raster's size.  With -o every page is written into the folder as
// a PAM (TUPLTYPE CMYK, the bytes as rendered), named job<j>-page<p>.pam by
// the job's and the page's number; each copy is a page of its own.  -l
// turns page overlap on (pages render on a thread of their own).
//
// Each file (or standard input, named "-" or when no file is given) is one
// job, fed in buffers of the given size (default 4096) and ended with end of
// file.  What the job prints goes to standard output, its errors and the
// interpreter's messages to standard error.  The exit status is 0 when every
// job ran, 1 when the interpreter could not be started or a job could not
// be run, 2 on a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/core/arena.h"
#include "host/os/fileCache.h"
#include "host/service/misc.h"
#include "interp/roda.h"
#include "platform/ios.h"
#include "platform/kernel.h"

#ifndef PSTOOL_VM_DIR
#define PSTOOL_VM_DIR "disk"
#endif

namespace {

// Where the VM image's folder is seen on the disk.
constexpr char kVMDevice[] = "/scsi0/PSvm";
constexpr char kVMDirectory[] = "PSvm/";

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

constexpr float kCopierResolution = 600;
constexpr std::int32_t kCopierWidth = 4925;
constexpr std::int32_t kCopierHeight = 6333;
constexpr std::int32_t kCopierBand = 128;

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
}

// Where the pages go: one PAM a page, its bands appended as they come.
struct PageWriter {
    std::string folder;
    int job = 0;
    int page = 0;
    std::FILE* file = nullptr;
    bool failed = false;
};
PageWriter writer;

void pageBand(const RODADeviceDescription* d, const RasterBufferNode* node)
{
    if (writer.folder.empty() || !node->buffer)
        return;
    if (node->firstLine == 0) {
        if (writer.file)
            std::fclose(writer.file);
        ++writer.page;
        std::string path = writer.folder + "/job" + std::to_string(writer.job) + "-page" +
                           std::to_string(writer.page) + ".pam";
        writer.file = std::fopen(path.c_str(), "wb");
        if (!writer.file) {
            if (!writer.failed)
                std::fprintf(stderr, "pstool: cannot write %s\n", path.c_str());
            writer.failed = true;
            return;
        }
        std::fprintf(writer.file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
                     int(d->pixelWidth), int(d->pixelHeight));
    }
    if (!writer.file)
        return;
    const auto* bytes = static_cast<const unsigned char*>(node->buffer);
    std::size_t row = std::size_t(d->pixelWidth) * 4;
    for (std::int32_t y = 0; y < node->lineCount; ++y)
        std::fwrite(bytes + std::size_t(y) * std::size_t(d->byteWidth), 1, row, writer.file);
    if (node->firstLine + node->lineCount >= d->pixelHeight) {
        std::fclose(writer.file);
        writer.file = nullptr;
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
int copierTray(RODADeviceDescription* d, std::int32_t, float size[2])
{
    size[0] = std::min(d->mediaWidth, d->mediaHeight);
    size[1] = std::max(d->mediaWidth, d->mediaHeight);
    return 1;
}

// Feeds one job; false when the interpreter could not run it.
bool runJob(std::FILE* in, std::size_t bufferSize)
{
    std::vector<char> buffer(bufferSize);
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n == 0)
            break;
        if (RODAExecutePostScript(buffer.data(), std::int32_t(n)) != kRODAOk)
            return false;
    }
    return RODAEndOfFile() == kRODAOk;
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
    std::vector<std::string> directories;
    std::string database;
};

struct PrinterOptions {
    std::int32_t width = kCopierWidth;
    std::int32_t height = kCopierHeight;
    bool overlap = false;
};

int run(const std::vector<std::string>& files, std::size_t bufferSize, const ResourceOptions& resources,
        const PrinterOptions& printer)
{
    RODADirList vmSearch{kVMDirectory, nullptr};
    // The interpreter's own files lie at the top of the disk.
    RODADirList own{"", nullptr};
    RODAInitRecord init{};
    init.memoryInitialSize = 64 << 20;
    init.memoryIncrementalSize = 0;
    init.allocate = allocate;
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    init.error = errorText;
    init.optionsA = kRODAOptionEmulateFileSystem | (printer.overlap ? kRODAOptionPageOverlap : 0);
    std::vector<RODADirList> resourceDirs(resources.directories.size());
    for (std::size_t i = 0; i < resourceDirs.size(); ++i)
        resourceDirs[i] = RODADirList{resources.directories[i].c_str(),
                                      i + 1 < resourceDirs.size() ? &resourceDirs[i + 1] : nullptr};
    RODAResourceDatabase database{resources.database.empty() ? nullptr : resources.database.c_str(),
                                  resourceDirs.empty() ? nullptr : resourceDirs.data()};
    if (!resourceDirs.empty()) {
        init.resourceDatabase = &database;
        init.optionsA &= ~kRODAOptionEmulateFileSystem;
    }
    if (ZUVUDudaravuvo(&init) != kRODAOk)
        return 1;

    RODADeviceRecord device{};
    device.productName = "pstool";
    device.hostString2 = "";
    copierDescribe(&device.description, printer.width, printer.height);
    device.output = outputText;
    device.error = errorText;
    RODANullDeviceProcedures(&device);
    device.render = copierRender;
    device.getTrayDetails = copierTray;
    if (RODAStartInterpreter(&device) != kRODAOk)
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
        if (!runJob(in, bufferSize))
            status = 1;
        RODAAwaitRenderingComplete();
        if (writer.failed)
            status = 1;
        if (in != stdin)
            std::fclose(in);
    }
    RODAStopInterpreter();
    RODAFinalize();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::string vmDir = PSTOOL_VM_DIR;
    std::string diskDir = ".";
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
                printer.width = w;
                printer.height = h;
            } else if (a == "-r") {
                resources.directories.push_back(value);
            } else if (a == "-p") {
                resources.database = value;
            } else if (a == "-v") {
                vmDir = value;
            } else if (a == "-d") {
                diskDir = value;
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
    kernelInit(ClockMode::Host, "roda", 101);
    int status = mountDisk(diskDir, vmDir) ? run(files, bufferSize, resources, printer) : 1;
    std::fflush(stdout);
    std::_Exit(status);
}
