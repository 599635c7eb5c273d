#include "platform/memPart.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace {

struct Partition {
    std::size_t size = 0, used = 0;
    unsigned options = memPartOptionsDefault;
    std::map<void*, std::size_t> live;
};

std::mutex partsLock;
std::vector<Partition> parts; // id = index + 1
PartId sysPart = 0;

std::mutex rebootLock;
bool autoReboot = false;
std::vector<std::function<void()>> hooks;
std::vector<std::string> command;
std::function<void()> restartFn;

Partition* find(PartId id)
{
    return id >= 1 && std::size_t(id) <= parts.size() ? &parts[std::size_t(id) - 1] : nullptr;
}

void reexec()
{
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "reboot: cannot restart the program\n");
    std::_Exit(1);
}

// The task that hit a bad block or exhausted memory: the controller restarts
// when auto-reboot is on, else the task is suspended.
void rebootOrSuspend(int error, const char* what)
{
    orvReboot();
    errnoSet(error);
    if (kernelInTask())
        kernelFatal(what);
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
            void* block = std::malloc(size ? size : 1);
            if (block) {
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
                std::free(block);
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

void orvReboot()
{
    if (rebootAuto())
        reboot(0);
}

void rebootSetAuto(bool on)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    autoReboot = on;
}

bool rebootAuto()
{
    std::lock_guard<std::mutex> lk(rebootLock);
    return autoReboot;
}

void rebootHookAdd(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    hooks.push_back(std::move(hook));
}

void rebootSetCommand(int argc, char** argv)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    command.assign(argv, argv + argc);
}

void rebootSetRestart(std::function<void()> restart)
{
    std::lock_guard<std::mutex> lk(rebootLock);
    restartFn = std::move(restart);
}

void rebootReset()
{
    std::lock_guard<std::mutex> lk(rebootLock);
    autoReboot = false;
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
    if (restart)
        restart();
    else
        reexec();
}
