#include "platform/memPart.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/copier.h"
#include "platform/kernel.h"

namespace {

// Room before each block, as a partition's block header: a block is never
// the C library's own, so handing one to the C library's free (or one of
// the C library's to memPartFree) is caught, not silently accepted.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

struct Partition {
    std::size_t size = 0, used = 0;
    unsigned options = memPartOptionsDefault;
    std::map<void*, std::size_t> live;
};

std::mutex partsLock;
std::vector<Partition> parts; // id = index + 1
PartId sysPart = 0;

std::mutex rebootLock;
std::atomic<bool> autoReboot{false}; // read by the processor-exception handler too
std::vector<std::function<void()>> hooks;
std::vector<std::string> command;
std::vector<char*> commandArgv; // command's words, null-ended; fixed once set
std::function<void()> restartFn;

Partition* find(PartId id)
{
    return id >= 1 && std::size_t(id) <= parts.size() ? &parts[std::size_t(id) - 1] : nullptr;
}

// Starts the program afresh with its command line; the signal mask is
// cleared first, as a board reset would.  Async-signal-safe.
void execAgain()
{
    static char* const none[] = {nullptr};
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // Nothing the old program opened (files, listening sockets) may live on
    // into the new one: it could not bind its ports again.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
        for (int fd = 3; fd < 65536; ++fd)
            ::close(fd);
    ::execv("/proc/self/exe", commandArgv.empty() ? none : commandArgv.data());
}

void reexec()
{
    std::fflush(nullptr);
    execAgain();
    std::fprintf(stderr, "reboot: cannot restart the program\n");
    std::_Exit(1);
}

bool callerUnbreakable()
{
    int options = 0;
    return kernelInTask() && taskOptionsGet(0, &options) == OK && (options & VX_UNBREAKABLE);
}

// The task that hit a bad block or exhausted memory: the controller restarts
// when auto-reboot is on, else the task is suspended; an unbreakable task
// gets the error only.
void rebootOrSuspend(int error, const char* what)
{
    if (!callerUnbreakable()) {
        orvReboot();
        errnoSet(error);
        if (kernelInTask())
            kernelFatal(what);
    }
    errnoSet(error);
}

void writeText(const char* text)
{
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// A processor exception of the program itself (a bad access, an illegal
// instruction): the process cannot go on, so it restarts when auto-reboot
// is on and otherwise stops with the signal.
void processorException(int sig)
{
    writeText("processor exception: ");
    writeText(sig == SIGSEGV ? "bad address" : sig == SIGBUS ? "bus error"
              : sig == SIGILL ? "illegal instruction" : "arithmetic trap");
    if (autoReboot.load() && !commandArgv.empty()) {
        writeText(", restarting\n");
        execAgain();
    }
    writeText("\n");
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

PartId memPartCreate(std::size_t size)
{
    std::lock_guard<std::mutex> lk(partsLock);
    if (parts.size() >= 64)
        return 0;
    parts.emplace_back();
    parts.back().size = size;
    return PartId(parts.size());
}

PartId memSysPartId()
{
    {
        std::lock_guard<std::mutex> lk(partsLock);
        if (sysPart)
            return sysPart;
    }
    PartId id = memPartCreate(std::size_t(1) << 30);
    std::lock_guard<std::mutex> lk(partsLock);
    if (!sysPart)
        sysPart = id;
    return sysPart;
}

int memPartOptionsSet(PartId id, unsigned options)
{
    std::lock_guard<std::mutex> lk(partsLock);
    Partition* p = find(id);
    if (!p)
        return ERROR;
    p->options = options;
    return OK;
}

void* memPartAlloc(PartId id, std::size_t size)
{
    unsigned options = 0;
    {
        std::lock_guard<std::mutex> lk(partsLock);
        Partition* p = find(id);
        if (p && size <= p->size - p->used) {
            auto* raw = static_cast<char*>(std::malloc(size + kBlockHeader));
            if (raw) {
                void* block = raw + kBlockHeader;
                p->live[block] = size;
                p->used += size;
                return block;
            }
        }
        options = p ? p->options : 0;
    }
    errnoSet(S_memLib_NOT_ENOUGH_MEMORY);
    if (options & MEM_ALLOC_ERROR_SUSPEND)
        rebootOrSuspend(S_memLib_NOT_ENOUGH_MEMORY, "memPartAlloc: not enough memory");
    return nullptr;
}

int memPartFree(PartId id, void* block)
{
    if (!block)
        return OK;
    unsigned options = 0;
    {
        std::lock_guard<std::mutex> lk(partsLock);
        Partition* p = find(id);
        if (p) {
            auto it = p->live.find(block);
            if (it != p->live.end()) {
                p->used -= it->second;
                p->live.erase(it);
                std::free(static_cast<char*>(block) - kBlockHeader);
                return OK;
            }
            options = p->options;
        }
    }
    // Not a live block of this partition: freeing it would corrupt the heap.
    std::fprintf(stderr, "memPartFree: invalid block %p\n", block);
    if ((options & MEM_BLOCK_CHECK) && (options & MEM_BLOCK_ERROR_SUSPEND))
        rebootOrSuspend(S_memLib_BLOCK_ERROR, "memPartFree: block error");
    errnoSet(S_memLib_BLOCK_ERROR);
    return ERROR;
}

void* sysMalloc(std::size_t size) { return memPartAlloc(memSysPartId(), size); }
void sysFree(void* block) { memPartFree(memSysPartId(), block); }

void* sysCalloc(std::size_t count, std::size_t size)
{
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        return sysMalloc(SIZE_MAX); // more than any partition holds: fails as any exhaustion does
    void* block = sysMalloc(bytes);
    if (block)
        std::memset(block, 0, bytes);
    return block;
}

void orvReboot()
{
    if (rebootAuto())
        reboot(0);
}

void rebootSetAuto(bool on)
{
    autoReboot = on;
}

bool rebootAuto()
{
    return autoReboot.load();
}

void rebootHookAdd(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    hooks.push_back(std::move(hook));
}

void rebootSetCommand(int argc, char** argv)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    if (!commandArgv.empty())
        return; // the handler may be reading it
    command.assign(argv, argv + argc);
    for (auto& a : command)
        commandArgv.push_back(a.data());
    commandArgv.push_back(nullptr);
}

void rebootSetRestart(std::function<void()> restart)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    restartFn = std::move(restart);
}

void rebootOnTaskExceptions()
{
    kernelSetExceptionHook([](TaskId task, const std::string& reason) {
        if (rebootAuto())
            std::fprintf(stderr, "exception in task %s: %s; restarting\n", task ? taskName(task) : "-",
                         reason.c_str());
        orvReboot();
    });
}

void rebootOnProcessorExceptions()
{
    struct sigaction sa {};
    sa.sa_handler = processorException;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        sigaction(sig, &sa, nullptr);
}

void rebootReset()
{
    std::lock_guard<std::mutex> lk(rebootLock);
    autoReboot = false;
    kernelSetExceptionHook(nullptr);
    hooks.clear();
    restartFn = nullptr;
}

void reboot(int)
{
    std::vector<std::function<void()>> run;
    std::function<void()> restart;
    {
        std::lock_guard<std::mutex> lk(rebootLock);
        run.assign(hooks.rbegin(), hooks.rend());
        restart = restartFn;
    }
    for (auto& h : run)
        if (h)
            h();
    // The sheets the copier has printed are on disk before the restart.
    sim::copierFlush();
    if (restart)
        restart();
    else
        reexec();
}
