// pstool: runs PostScript through the interpreter's programming interface.
//
//   pstool [-v vmdir] [-d dir] [-b bytes] [-r resdir]... [-p database] [file ...]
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
// Each file (or standard input, named "-" or when no file is given) is one
// job, fed in buffers of the given size (default 4096) and ended with end of
// file.  What the job prints goes to standard output, its errors and the
// interpreter's messages to standard error.  The exit status is 0 when every
// job ran, 1 when the interpreter could not be started or a job could not
// be run, 2 on a bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/core/arena.h"
#include "host/os/fileCache.h"
#include "host/service/misc.h"
#include "interp/device/deviceDescription.h"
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
    std::fprintf(stderr, "usage: pstool [-v vmdir] [-d dir] [-b bytes] [-r resdir]... [-p database] [file ...]\n");
    return 2;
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

int run(const std::vector<std::string>& files, std::size_t bufferSize, const ResourceOptions& resources)
{
    RODADirList vmSearch{kVMDirectory, nullptr};
    // The interpreter's own files lie at the top of the disk.
    RODADirList own{"", nullptr};
    RODAInitRecord init{};
    init.memoryInitialSize = 32 << 20;
    init.memoryIncrementalSize = 0;
    init.allocate = allocate;
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    init.error = errorText;
    init.optionsA = kRODAOptionEmulateFileSystem;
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
    deviceDescriptionMinimalBand(&device.description);
    device.output = outputText;
    device.error = errorText;
    RODANullDeviceProcedures(&device);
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
        if (!runJob(in, bufferSize))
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
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-v" || a == "-b" || a == "-d" || a == "-r" || a == "-p") && i + 1 < argc) {
            std::string value = argv[++i];
            if (a == "-r") {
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
    int status = mountDisk(diskDir, vmDir) ? run(files, bufferSize, resources) : 1;
    std::fflush(stdout);
    std::_Exit(status);
}
