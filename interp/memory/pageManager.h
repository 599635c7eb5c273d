// The page manager: owns all memory the host gives the interpreter, cuts it
// into 8192-byte pages and hands out runs of adjacent pages to numbered
// clients.  Clients may be asked to give pages back, to say whether a run
// may move, and to move a run; when memory runs short the page manager asks
// them in order of priority, moves movable runs out of the way, and finally
// asks the host for more memory through the pressure hook.
//
// Layout of a range (a host block of B bytes): n = (B - 52) / (8192 + 10)
// pages from the block's start, then the 52-byte range record, then n
// 10-byte page entries.  Page indexes are 16-bit, so a range holds at most
// 32767 pages; a bigger block leaves its excess unused.
#pragma once

#include <cstdint>

#include "interp/os/osLayer.h"

constexpr int kPageShift = 13;
constexpr std::int32_t kPageSize = 8192;
constexpr std::int32_t kPageEntryBytes = 10;
constexpr std::int32_t kPageRangeRecordBytes = 52;
constexpr std::int32_t kMaxRangePages = 32767;
constexpr int kMaxMemClients = 32;
constexpr std::int32_t kPagesAsManyAsPossible = 0x7FFFFFFF;

// Client flags.
constexpr int kClientReleases = 1; // asked in reclaim passes
constexpr int kClientMovable = 4;  // runs may be moved; gets compaction notices

// Client requests (the first argument of a client procedure).
constexpr int kPageReqMayMove = 1;   // pages = run length, a = run address
constexpr int kPageReqMove = 2;      // pages = run length, a = old, b = new
constexpr int kPageReqRelease = 3;   // pages wanted; answer pages given back
constexpr int kPageReqReleaseHard = 4;
constexpr int kPageReqBegin = 6;
constexpr int kPageReqEnd = 7;

using MemClientProc = int (*)(int kind, std::int32_t pages, void* a, void* b, void* data);
using MemNoticeProc = void (*)(int kind, void* data);
// kind 1 before a first-round pass, 2 before a second-round pass, 0 when
// nothing was found; nonzero makes pagesAlloc search again.
using PagePressureHook = int (*)(int kind, std::int32_t pages, int client);

// Block size a host block needs for ceil(bytes / 8192) pages.
std::int64_t pagesRangeBytes(std::int64_t bytes);
// Pages a host block of `bytes` bytes makes, and the bytes of its record and
// page table.
void pagesRangeCapacity(std::int64_t bytes, std::int32_t* pages, std::int32_t* overhead);

// The blocks come from the host's allocation procedure, so they lie in the
// arena (arenaAllocate), 4-byte aligned at least.
void pagesInit(void* base, std::int64_t bytes);
void pagesAddRange(void* base, std::int64_t bytes);

int memClientRegister(MemClientProc proc, void* data, int flags, int priority, int limit);
void memClientSetLimit(int client, int limit);
void memNotifyAdd(MemNoticeProc proc, void* data);
void pagesSetPressureHook(PagePressureHook hook);
void pagesNoteInitContext();

// Address of the first page of a run of `pages` pages for the client, or
// null.  Never raises.  A run longer than a range can hold is never found.
void* pagesAlloc(std::int32_t pages, int client);
void pagesFree(void* address, std::int32_t pages);
std::int32_t pagesAvailable(int client);

struct PagesStats {
    std::int32_t total;
    std::int32_t free;
    std::int32_t largestFree;
};
void pagesStats(PagesStats* out);

bool pagesAllowed(void* address, std::int32_t pages);
// One reclaim round as an allocation that finds no room runs it: the
// notice procedures get the kind (kPageReqRelease or kPageReqReleaseHard)
// and the releasing clients are asked for up to `pages` pages.  Whether any
// page came back.
bool pagesReclaim(std::int32_t pages, int kind);
bool pageNeighbourOwned(void* address, int client, int after);
void* pageStartOf(void* address);
void pagesCompactAll();

// 1 when this allocation must not reclaim or move (the rendering thread, or
// the screen store's render-side allocations without page overlap).
int onRenderingThread();

// Set by the halftone screen store around its own page allocations.
extern int renderSideAllocFlag;
// The rendering thread's handle, stored by whoever starts that thread.
extern OsThreadHandle renderThreadHandle;

// ---- Inspection (diagnostics and tests) -------------------------------------

struct MemClientInfo {
    int flags;
    int priority;
    int limit;
    int held;
    const char* name;
};
int memClientCount();
bool memClientInfo(int client, MemClientInfo* out);
// Clients in the order reclaim passes ask them.
int memClientOrder(int* out, int max);
// Walks every range and checks that page table, free list and movable list
// agree; answers false (with a reason) on the first inconsistency.
bool pagesCheck(const char** reason);
// Owner of the page holding the address, or -1 outside every range.
int pagesOwnerOf(void* address);
