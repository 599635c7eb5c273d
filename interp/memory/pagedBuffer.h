// Paged buffers: large working buffers for row-oriented data, taken in
// whole pages from the page manager and shrunk to the memory available, but
// never below what the caller needs.
#pragma once

#include <cstdint>

// A block for *count items of item bytes after fixed bytes: at least
// minimum items (a request below the minimum is an impossible state); the
// count shrinks to the byte budget and to the pages that could be had, and
// limitcheck is raised when not even the minimum fits.  *pages is the run's
// length, to be given back with pagedBufferFree.
void* pagedBufferAlloc(std::int32_t minimum, std::int32_t* count, std::int32_t* pages, std::int32_t item,
                       std::int32_t fixed);
// Gives the run back to the page manager it came from.
void pagedBufferFree(void* block, std::int32_t pages);
// Stage 0 of the graphics package: a new interpreter memory, a new client.
void pagedBufferReset(int stage);
// The most bytes one paged buffer may take (the page device's budget);
// 0 or below: no budget.
void pagedBufferBudgetSet(std::int32_t bytes);
std::int32_t pagedBufferBudget();

constexpr std::uint32_t kFatalPagedBufferRequest = 0x24001251u;  // a count below the minimum
