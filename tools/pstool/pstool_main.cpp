// pstool: runs PostScript through the interpreter's programming interface.
//
//   pstool [-v vmdir] [-d dir] [-b bytes] [file ...]
//
// The interpreter keeps its own files (the screen cache's folder) in the
// given folder (default: $TMPDIR/pstool/, made when missing).
//
// Each file (or standard input, named "-" or when no file is given) is one
// job, fed in buffers of the given size (default 4096) and ended with end of
// file.  What the job prints goes to standard output, its errors and the
// interpreter's messages to standard error.  The exit status is 0 when every
// job ran, 1 when the interpreter could not be started or a job could not
// be run, 2 on a bad command line.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "interp/core/arena.h"
#include "interp/roda.h"
#include "platform/kernel.h"

#ifndef PSTOOL_VM_DIR
#define PSTOOL_VM_DIR "disk"
#endif

namespace {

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

int deviceProc(std::intptr_t)
{
    return 0;
}

int setPageDevice(RODADeviceDescription*, std::intptr_t)
{
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: pstool [-v vmdir] [-d dir] [-b bytes] [file ...]\n");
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

int run(const std::vector<std::string>& files, const std::string& vmDir, const std::string& ownDir,
        std::size_t bufferSize)
{
    RODADirList vmSearch{vmDir.c_str(), nullptr};
    RODADirList own{ownDir.c_str(), nullptr};
    RODAInitRecord init{};
    init.memoryInitialSize = 32 << 20;
    init.memoryIncrementalSize = 0;
    init.allocate = allocate;
    init.vmFileSearch = &vmSearch;
    init.persistentDirectory = &own;
    init.scratchDirectory = &own;
    init.error = errorText;
    init.optionsA = kRODAOptionEmulateFileSystem;
    if (ZUVUDudaravuvo(&init) != kRODAOk)
        return 1;

    RODADeviceRecord device{};
    device.productName = "pstool";
    device.hostString2 = "";
    device.description.rasterType = 1;
    device.description.rasterBufferCount = 1;
    device.output = outputText;
    device.error = errorText;
    device.setPageDevice = setPageDevice;
    device.getTrayDetails = deviceProc;
    device.render = deviceProc;
    device.externalCommand = deviceProc;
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
    const char* tmp = std::getenv("TMPDIR");
    std::string ownDir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pstool";
    std::size_t bufferSize = 4096;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-v" || a == "-b" || a == "-d") && i + 1 < argc) {
            std::string value = argv[++i];
            if (a == "-v") {
                vmDir = value;
            } else if (a == "-d") {
                ownDir = value;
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
    if (ownDir.empty() || ownDir.back() != '/') {
        ::mkdir(ownDir.c_str(), 0777);
        ownDir += '/';
    }

    kernelInit(ClockMode::Host, "roda", 101);
    int status = run(files, vmDir, ownDir, bufferSize);
    std::fflush(stdout);
    std::_Exit(status);
}
