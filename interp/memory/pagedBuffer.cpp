/*
 * Turns a request for a row buffer into a run of whole pages, trimming the item count first to the
 * byte budget and then to the longest run the page manager grants, and registers its client on the
 * first request.
 */
#include "interp/memory/pagedBuffer.h"

#include <algorithm>

#include "interp/error/error.h"
#include "interp/memory/pageManager.h"

namespace {

int client = 0;
std::int32_t budget = 0;

// The paged buffers keep their pages until they are freed.
int keepPages(int, std::int32_t, void*, void*, void*) { return 0; }

std::int64_t pagesFor(std::int64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

} // namespace

void* pagedBufferAlloc(std::int32_t minimum, std::int32_t* count, std::int32_t* pages, std::int32_t item,
                       std::int32_t fixed)
{
    if (*count < minimum || minimum < 0 || item <= 0 || fixed < 0)
        CantHappenForExport(kFatalPagedBufferRequest);
    if (client == 0)
        client = memClientRegister(keepPages, nullptr, 1, 9999, -1);
    std::int64_t wanted = *count;
    std::int64_t bytes = wanted * item + fixed;
    if (budget > 0 && bytes > budget) {
        // The minimum wins over the budget: a budget too small for it still yields a request for
        // minimum items.
        wanted = std::max<std::int64_t>(budget / item, minimum);
        bytes = wanted * item + fixed;
    }
    std::int64_t run = pagesFor(bytes);
    std::int64_t least = pagesFor(std::int64_t(minimum) * item + fixed);
    if (least > kMaxRangePages)
        raisePSError(kErrCodeLimitCheck);
    run = std::min<std::int64_t>(run, kMaxRangePages);
    void* block = nullptr;
    while (!(block = pagesAlloc(std::int32_t(run), client))) {
        // Halves while far above the least run, then goes down page by page so that the least run
        // itself is tried. With least 2 and run 20 the tries are 20, 10, 5, 4, 3, 2.
        run = run > 4 * least ? run / 2 : run - 1;
        if (run < least || run <= 0)
            raisePSError(kErrCodeLimitCheck);
    }
    *pages = std::int32_t(run);
    *count = std::int32_t(std::min<std::int64_t>(*count, (run * kPageSize - fixed) / item));
    return block;
}

void pagedBufferFree(void* block, std::int32_t pages)
{
    if (block && pages > 0)
        pagesFree(block, pages);
}

void pagedBufferReset(int stage)
{
    if (stage == 0)
        client = 0;
}

void pagedBufferBudgetSet(std::int32_t bytes) { budget = bytes; }

std::int32_t pagedBufferBudget() { return budget; }
