// What the fuzz targets share: the kernel with a fatal hook that stops the
// run (a fatal report is a fault the fuzzer must see, not a suspended task),
// a scratch folder of the target's own, the console kept quiet, and the
// check that stops the run with its reason.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/kernel.h"
#include "platform/sim.h"

namespace fuzz {

// A property the target checks failed: the run stops as a crash would.
[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const std::string& what)
{
    if (!ok)
        fail(what);
}

// The calling thread becomes the running task of a fresh kernel; a fatal
// report of any task stops the run.
inline void kernelStart(ClockMode mode, const char* name, int priority)
{
    kernelInit(mode, name, priority);
    kernelSetFatalHook([](TaskId, const std::string& reason) { fail("fatal report: " + reason); });
}

// The simulated board as the boot leaves it, with 32 MB: interrupts are
// served, so its drivers' commands complete.
inline void boardStart()
{
    sim::boardReset();
    sysBoardReset();
    boardSetMemBanks(16, 16);
    init_mem_size();
    sysHwInit();
}

// The controller's console messages (standard output) go nowhere: the
// fuzzer reports on standard error.
inline void quietConsole()
{
    std::fflush(stdout);
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
        ::dup2(quiet, 1);
        ::close(quiet);
    }
}

// A new empty folder under the system's temporary folder, removed when the
// program exits normally.
inline const std::string& scratchFolder(const char* tag)
{
    static std::string path;
    if (!path.empty())
        return path;
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string("vzt-fuzz-") + tag + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        fail("cannot make a scratch folder");
    path = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    });
    return path;
}

// Empties a folder but for the names kept.
template <typename Keep>
inline void emptyFolder(const std::string& folder, Keep keep)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (!keep(e.path().filename().string()))
            std::filesystem::remove_all(e.path(), ec);
    }
}

inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    check(bool(out), "cannot write " + path);
}

} // namespace fuzz
