// The controller's heap: memory partitions that know their live blocks, so a
// block freed twice (or never given out) is caught rather than corrupting the
// heap, and the platform's reboot.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

constexpr int S_memLib_NOT_ENOUGH_MEMORY = 0x110001;
constexpr int S_memLib_BLOCK_ERROR = 0x110003;

constexpr unsigned MEM_BLOCK_CHECK = 0x10;
constexpr unsigned MEM_ALLOC_ERROR_SUSPEND = 0x40;
constexpr unsigned MEM_BLOCK_ERROR_SUSPEND = 0x100;
constexpr unsigned memPartOptionsDefault = 0x110;

using PartId = int;

PartId memPartCreate(std::size_t size);   // 0 when no more partitions can be made
PartId memSysPartId();                    // the system partition (made when first asked)
int memPartOptionsSet(PartId part, unsigned options);
void* memPartAlloc(PartId part, std::size_t size); // null when the partition is exhausted
int memPartFree(PartId part, void* block);         // 0, or -1 with errno S_memLib_BLOCK_ERROR
// The controller's malloc and free: the system partition's blocks, with its
// options (a bad free suspends the task or reboots); free of null does nothing.
// Never mix them with the C library's malloc and free.
void* sysMalloc(std::size_t size);
void* sysCalloc(std::size_t count, std::size_t size); // zeroed; null also when count * size overflows
void sysFree(void* block);

// ---- Reboot -----------------------------------------------------------------

// What the controller's reboot routine calls: reboots when auto-reboot is
// on, else returns.
void orvReboot();
void rebootSetAuto(bool on);
bool rebootAuto();
// Routines run before the controller restarts (last added first).
void rebootHookAdd(std::function<void()> hook);
// The command line the program restarts with (the first one set holds).
void rebootSetCommand(int argc, char** argv);
// How the restart is done: the default re-executes the program (tests
// replace it).
void rebootSetRestart(std::function<void()> restart);
// Runs the hooks and restarts.
void reboot(int startType);
// A processor exception restarts the controller when auto-reboot is on.  An
// exception in a task (its body's uncaught exception) runs orvReboot before
// the task is suspended, unbreakable or not.
void rebootOnTaskExceptions();
// One of the process itself (a bad access, an illegal instruction, an
// arithmetic trap: host signals) re-executes the program, or with auto-reboot
// off reports and stops it: nothing can go on after it.
void rebootOnProcessorExceptions();
// Forgets the hooks, the restart routine and the auto-reboot flag (tests).
void rebootReset();
