/*
 * Hands out runs of whole pages to numbered clients from one or more ranges, and reclaims or moves
 * pages when no free run fits. Each range carries a page table behind its pages; free runs sit in
 * an address-ordered free list, and those same runs together with the runs of movable clients sit
 * in a second ordered list that window searches walk. pagesAlloc tries plain placement first and,
 * only in the recorded context, goes on to notices, client callbacks and compaction. pagesFree
 * splits runs and leaves joining to later searches. pagesInit has to come before client
 * registration, and pagesNoteInitContext before compaction can be used. Shared state is in pm;
 * passFlag makes pagesAlloc answer null during a pass.
 */
#include "interp/memory/pageManager.h"

#include <climits>
#include <cstring>

#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"

int renderSideAllocFlag = 0;
OsThreadHandle renderThreadHandle = nullptr;

namespace {

// The list links mean something only in the first entry of a run that is in the movable list. Page
// indexes and run lengths are stored in 16 signed bits, which bounds the pages one range may have.
struct PageEntry {
    std::int16_t owner;   // client, 0 free
    std::int16_t length;  // run length at a run's first page, else -distance
    std::int16_t flags;   // bit 0: refused to move during this compaction
    std::int16_t next;    // movable list: next run up
    std::int16_t prev;    // movable list: next run down
};
// The range size calculations count kPageEntryBytes per page, so a change in this layout would
// make the table overrun the memory set aside for it.
static_assert(sizeof(PageEntry) == kPageEntryBytes);

// The record lies directly behind the pages it describes and holds arena offsets and page indexes
// in place of pointers. An index of -1 means none.
struct PageRange {
    ArenaOffset nextRange;
    ArenaOffset base;
    ArenaOffset end;
    std::int32_t lastFree;
    std::int32_t firstFree;
    // One past the highest page held by a non-movable client above 1. Pinned searches try below it
    // first and movable ones above it, which keeps the two kinds apart.
    std::int32_t pinnedMark;
    std::int32_t windowFlag;
    std::int32_t pageCount;
    std::int32_t inUse;
    ArenaOffset table;
    std::uint16_t pad;
    PageEntry sentinel;  // index -1; the entries follow it directly
};
static_assert(sizeof(PageRange) == kPageRangeRecordBytes);

struct MemClient {
    int next;  // next client in priority order, -1 at the end
    MemClientProc proc;
    void* data;
    std::uint16_t flags;
    std::int16_t priority;
    // Pages the client may hold before pagesAlloc refuses to search without the pressure hook's
    // consent.
    std::int16_t limit;
    std::int32_t held;
    const char* name;
};

struct NoticeNode {
    NoticeNode* next;
    MemNoticeProc proc;
    void* data;
};

struct PageManagerState {
    int clientCount = 0;
    MemClient clients[kMaxMemClients];
    int clientHead = -1;
    NoticeNode* notices = nullptr;
    // Set while clients or notices are being called. pagesAlloc answers null as long as it is set,
    // so the run lists are not changed by a new allocation in the middle of a pass.
    int passFlag = 0;
    int windowMode = 1;
    // Pages in the biggest range; a request above this skips the search, as no run can span two
    // ranges.
    std::int32_t largestRange = 0;
    PagePressureHook hook = nullptr;
    int recordedContext = 0;
    bool recorded = false;
    PageRange* ranges = nullptr;
};

PageManagerState pm;

// ---- Entries and ranges ------------------------------------------------------------------

PageEntry* E(PageRange* r, int i)
{
    // Index -1 reaches the sentinel, whose next and prev are the lowest and highest members of the
    // movable list. This lets the list code work without special cases at either end.
    return i < 0 ? &r->sentinel : arenaAt<PageEntry>(r->table) + i;
}

PageRange* nextRange(PageRange* r)
{
    return arenaAt<PageRange>(r->nextRange);
}

std::uint8_t* pageAddr(PageRange* r, int i)
{
    return arenaAt<std::uint8_t>(r->base) + (std::size_t(i) << kPageShift);
}

int len(PageRange* r, int i)
{
    return E(r, i)->length;
}

int owner(PageRange* r, int i)
{
    return E(r, i)->owner;
}

int runStart(PageRange* r, int i)
{
    // Inner pages store the negative distance to the first page: page 12 of a run starting at 10
    // holds -2, and 12 - 2 gives 10.
    int l = E(r, i)->length;
    return l < 0 ? i + l : i;
}

PageRange* rangeOf(const void* address)
{
    const auto* a = static_cast<const std::uint8_t*>(address);
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        if (a >= arenaAt<std::uint8_t>(r->base) && a < arenaAt<std::uint8_t>(r->end))
            return r;
    }
    return nullptr;
}

int pageIndex(PageRange* r, const void* address)
{
    return int((static_cast<const std::uint8_t*>(address) - arenaAt<std::uint8_t>(r->base)) >> kPageShift);
}

bool movableClient(int c)
{
    // Client 0 marks free pages and is excluded here, although free runs are in the movable list
    // too; callers test for owner 0 separately.
    return c > 0 && c < pm.clientCount && (pm.clients[c].flags & kClientMovable);
}

// Writes table entries only; lists, counts and the pinned mark are left to the caller. A run of 3
// pages at 8 gets the lengths 3, -1, -2. Flags are cleared, so a refusal mark does not outlive a
// change of the run.
void setRun(PageRange* r, int first, int n, int who)
{
    PageEntry* e = E(r, first);
    e->owner = std::int16_t(who);
    e->length = std::int16_t(n);
    e->flags = 0;
    for (int k = 1; k < n; ++k) {
        PageEntry* p = E(r, first + k);
        p->owner = std::int16_t(who);
        p->length = std::int16_t(-k);
        p->flags = 0;
    }
}

// ---- The free list: links in the first two words of a free run's first page --------------

std::int32_t* freeLinks(PageRange* r, int i)
{
    // The links occupy the free memory itself. They may be written only once the old contents are
    // no longer needed, and a run has to be unlinked before anyone writes to its first page.
    return reinterpret_cast<std::int32_t*>(pageAddr(r, i));
}

int fPrev(PageRange* r, int i)
{
    return freeLinks(r, i)[0];
}

int fNext(PageRange* r, int i)
{
    return freeLinks(r, i)[1];
}

void freeUnlink(PageRange* r, int i)
{
    int p = fPrev(r, i);
    int n = fNext(r, i);
    if (p >= 0)
        freeLinks(r, p)[1] = n;
    else
        r->firstFree = n;
    if (n >= 0)
        freeLinks(r, n)[0] = p;
    else
        r->lastFree = p;
}

void freeInsert(PageRange* r, int i)
{
    // Keeps the list in ascending page order, which joining and both search directions depend on.
    // Adjoining free runs are not joined here.
    int p = -1;
    int n = r->firstFree;
    while (n >= 0 && n < i) {
        p = n;
        n = fNext(r, n);
    }
    freeLinks(r, i)[0] = p;
    freeLinks(r, i)[1] = n;
    if (p >= 0)
        freeLinks(r, p)[1] = i;
    else
        r->firstFree = i;
    if (n >= 0)
        freeLinks(r, n)[0] = i;
    else
        r->lastFree = i;
}

// ---- The movable list (ascending from the sentinel) -------------------------------------

int mNext(PageRange* r, int i)
{
    return E(r, i)->next;
}

void movUnlink(PageRange* r, int i)
{
    // The sentinel closes the list into a ring, so both neighbours exist even for the first or
    // last member.
    PageEntry* e = E(r, i);
    E(r, e->prev)->next = e->next;
    E(r, e->next)->prev = e->prev;
    e->next = e->prev = -1;
}

void movInsert(PageRange* r, int i)
{
    int p = -1;
    int n = E(r, -1)->next;
    while (n != -1 && n < i) {
        p = n;
        n = E(r, n)->next;
    }
    PageEntry* e = E(r, i);
    e->prev = std::int16_t(p);
    e->next = std::int16_t(n);
    E(r, p)->next = std::int16_t(i);
    E(r, n)->prev = std::int16_t(i);
}

// ---- Joining free runs ----------------------------------------------------------------

void pagesMergeAfter(PageRange* r, int f)
{
    // Absorbs free runs for as long as the next one begins exactly where f ends. Free runs 4 (2
    // pages) and 6 (3 pages) become run 4 with 5 pages, and pages 6 to 8 then hold -2, -3 and -4.
    // The index f stays valid, but indexes of absorbed runs do not.
    for (;;) {
        int n = fNext(r, f);
        if (n < 0 || n != f + len(r, f))
            return;
        int l = len(r, n);
        freeUnlink(r, n);
        movUnlink(r, n);
        for (int k = n; k < n + l; ++k) {
            E(r, k)->owner = 0;
            E(r, k)->length = std::int16_t(-(k - f));
            E(r, k)->flags = 0;
        }
        E(r, f)->length = std::int16_t(len(r, f) + l);
    }
}

int pagesMergeBefore(PageRange* r, int f)
{
    // Because f may be swallowed by a lower run, callers must go on with the index returned here.
    for (;;) {
        int p = fPrev(r, f);
        if (p < 0 || p + len(r, p) != f)
            return f;
        pagesMergeAfter(r, p);
        f = p;
    }
}

// ---- Taking and releasing runs ---------------------------------------------------------

// Makes [p, p + n) of the free run f a run of the client.
void pagesTakeAt(PageRange* r, int f, int p, int n, int client)
{
    // Cuts the free run into up to three parts. With f = 10, a length of 8, p = 13 and n = 2,
    // pages 10 to 12 stay free, 13 and 14 go to the client, and 15 to 17 become a new free run.
    int l = len(r, f);
    if (owner(r, f) != 0 || p < f || p + n > f + l || n <= 0)
        memCantHappen(0);
    int before = p - f;
    int after = f + l - (p + n);
    if (before > 0) {
        // The lower rest keeps its first page, so its place in both lists and its inner distances
        // remain right and only the length changes.
        E(r, f)->length = std::int16_t(before);
    } else {
        freeUnlink(r, f);
        movUnlink(r, f);
    }
    if (after > 0) {
        setRun(r, p + n, after, 0);
        freeInsert(r, p + n);
        movInsert(r, p + n);
    }
    setRun(r, p, n, client);
    // Client 1 does not raise the pinned mark even though it is not movable; the recount in
    // pagesReleaseRun and the test in pagesCheck leave it out in the same way.
    bool movable = movableClient(client);
    if (movable)
        movInsert(r, p);
    else if (client > 1 && p + n > r->pinnedMark)
        r->pinnedMark = p + n;
    r->inUse += n;
    pm.clients[client].held += n;
}

void pagesTakeFromRun(PageRange* r, int f, int client, int n, bool fromHigh)
{
    pagesTakeAt(r, f, fromHigh ? f + len(r, f) - n : f, n, client);
}

void pagesReleaseRun(PageRange* r, int first, int n)
{
    if (n == 0)
        return;
    if (first < 0 || n < 0 || first + n > r->pageCount)
        memCantHappen(0);
    // Releases part or all of a single run; what remains on either side stays with the owner.
    // Releasing 2 pages at 22 from a run of 6 at 20 leaves 20 to 21 and 24 to 25 as two held runs.
    int s = runStart(r, first);
    int o = owner(r, s);
    int l = len(r, s);
    if (o == 0 || l <= 0 || first + n > s + l)
        memCantHappen(0);
    bool member = movableClient(o);
    if (member)
        movUnlink(r, s);
    if (first > s) {
        E(r, s)->length = std::int16_t(first - s);
        if (member)
            movInsert(r, s);
    }
    // From here the first words of the released pages hold list links. A client's data must have
    // been moved out before this call.
    setRun(r, first, n, 0);
    freeInsert(r, first);
    movInsert(r, first);
    int after = s + l - (first + n);
    if (after > 0) {
        // The upper rest needs new entries because its distances were counted from the old first
        // page.
        setRun(r, first + n, after, o);
        if (member)
            movInsert(r, first + n);
    }
    // Only a release that ends at the mark can lower it. The scan steps down run by run to the
    // next pinned run, and the mark becomes 0 when there is none.
    if (first + n == r->pinnedMark) {
        int mark = 0;
        for (int i = first - 1; i >= 0;) {
            int s2 = runStart(r, i);
            int o2 = owner(r, s2);
            if (o2 > 1 && !movableClient(o2)) {
                mark = s2 + len(r, s2);
                break;
            }
            i = s2 - 1;
        }
        r->pinnedMark = mark;
    }
    pm.clients[o].held -= n;
    r->inUse -= n;
}

bool freeNeighbour(PageRange* r, int s, int l)
{
    // Reads the owner of the single page on each side, which works because inner pages carry the
    // owner as well. True means that vacating this run widens an existing free area.
    return (s > 0 && owner(r, s - 1) == 0) || (s + l < r->pageCount && owner(r, s + l) == 0);
}

// ---- Clients ---------------------------------------------------------------------------

MemClient* clientOf(PageRange* r, int run)
{
    int o = owner(r, run);
    // A run with no registered owner here means the table is damaged or the caller passed a free
    // run.
    if (o <= 0 || o >= pm.clientCount)
        memCantHappen(0);
    return &pm.clients[o];
}

// Request 1 for a held run met while a window is sought, emptied or slid.
bool askMayMove(PageRange* r, int run)
{
    MemClient* c = clientOf(r, run);
    if (!c->proc)
        memInternalError(kMemErrNoMoveProc);
    return c->proc(kPageReqMayMove, len(r, run), pageAddr(r, run), nullptr, c->data) != 0;
}

void sendMove(MemClient* c, int pages, void* from, void* to)
{
    // The client copies its own data and nothing here does it for it. The target must already be
    // out of the free list, and the source may be released only after this returns.
    c->proc(kPageReqMove, pages, from, to, c->data);
}

void beginMovable()
{
    // Set before the first callback because the heap lock is let go around each begin request; an
    // allocation arriving in that gap then gets null.
    pm.passFlag = 1;
    for (int c = pm.clientHead; c >= 0; c = pm.clients[c].next) {
        MemClient& k = pm.clients[c];
        if ((k.flags & kClientMovable) && k.proc) {
            heapLockRelease();
            k.proc(kPageReqBegin, 0, nullptr, nullptr, k.data);
            heapLockTake();
        }
    }
}

void endMovable()
{
    for (int c = pm.clientHead; c >= 0; c = pm.clients[c].next) {
        MemClient& k = pm.clients[c];
        if ((k.flags & kClientMovable) && k.proc)
            k.proc(kPageReqEnd, 0, nullptr, nullptr, k.data);
    }
    // Cleared last, so allocations are refused until every movable client with a callback has had
    // its end request.
    pm.passFlag = 0;
}

// ---- Placement -------------------------------------------------------------------------

std::int32_t freePages(PageRange* r)
{
    // A total over scattered runs: a value below n rules the range out, but a larger one does not
    // promise a run of n pages.
    return r->pageCount - r->inUse;
}

// The lowest free run (joined with its followers) of at least n pages whose
// first n pages end at or below `limit`.
int pagesFirstFit(PageRange* r, int n, int limit)
{
    // With a limit of 10, a free run of 8 pages at 6 serves 4 pages (6 + 4 = 10) but not 5, even
    // though the run itself is long enough.
    for (int f = r->firstFree; f >= 0 && f < limit; f = fNext(r, f)) {
        pagesMergeAfter(r, f);
        if (len(r, f) >= n && f + n <= limit)
            return f;
    }
    return -1;
}

void* pagesFindPinned(int n, int client)
{
    // The first pass looks in every range for a hole below its pinned mark, so that no mark is
    // raised while such a hole would do. The second pass accepts a place anywhere.
    for (int pass = 0; pass < 2; ++pass) {
        for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
            if (freePages(r) < n)
                continue;
            int f = pagesFirstFit(r, n, pass == 0 ? r->pinnedMark : r->pageCount);
            if (f >= 0) {
                pagesTakeFromRun(r, f, client, n, false);
                return pageAddr(r, f);
            }
        }
    }
    return nullptr;
}

struct Exclusion {
    PageRange* r = nullptr;
    int lo = 0;
    int hi = 0;
};

// The highest place for n pages in free space at or above lowBound, outside
// the exclusion.  Answers the free run and the first page, or -1.
int pagesFindTopDown(PageRange* r, int n, int lowBound, const Exclusion& ex, int* place)
{
    // Goes down from the highest free run, joining on the way, and so can stop at the first run
    // lying wholly below the bound.
    for (int f = r->lastFree; f >= 0;) {
        f = pagesMergeBefore(r, f);
        int end = f + len(r, f);
        if (end <= lowBound)
            break;
        int lo = f > lowBound ? f : lowBound;
        // The part above the exclusion is tried before the part below it. For a free run of pages
        // 10 to 29 with 18 to 23 excluded, 5 pages go to 25 (30 - 5), while 7 pages do not fit
        // above and go to 11 (18 - 7).
        if (ex.r == r && ex.lo < end && ex.hi > lo) {
            if (end > ex.hi && end - (ex.hi > lo ? ex.hi : lo) >= n) {
                *place = end - n;
                return f;
            }
            int top = ex.lo < end ? ex.lo : end;
            if (top - lo >= n) {
                *place = top - n;
                return f;
            }
        } else if (end - lo >= n) {
            *place = end - n;
            return f;
        }
        f = fPrev(r, f);
    }
    return -1;
}

// Movable placement: the highest free space above the pinned mark, else the
// highest anywhere.  Takes the pages for the client.
void* pagesFindMovableEx(int n, int client, const Exclusion& ex)
{
    // Passes enclose ranges, so space above the mark in any range is preferred to space below the
    // mark in the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
            if (freePages(r) < n)
                continue;
            int place = -1;
            int f = pagesFindTopDown(r, n, pass == 0 ? r->pinnedMark : 0, ex, &place);
            if (f >= 0) {
                pagesTakeAt(r, f, place, n, client);
                return pageAddr(r, place);
            }
        }
    }
    return nullptr;
}

void* pagesFindMovable(int n, int client)
{
    // The default exclusion has a null range and therefore matches nothing.
    return pagesFindMovableEx(n, client, Exclusion{});
}

// Moves every held run out of [lo, hi) of r, largest first.  On failure
// *failed is the run that could not be placed.
bool pagesMoveRuns(PageRange* r, int lo, int hi, int* failed)
{
    // Starts over from the list head after each move, because taking the target and releasing the
    // source both change the list.
    for (;;) {
        int best = -1;
        int bestLen = 0;
        for (int m = mNext(r, -1); m != -1 && m < hi; m = mNext(r, m)) {
            if (m >= lo && owner(r, m) != 0 && len(r, m) > bestLen) {
                best = m;
                bestLen = len(r, m);
            }
        }
        if (best < 0)
            return true;
        MemClient* c = clientOf(r, best);
        if (!c->proc)
            memCantHappen(0);
        int o = owner(r, best);
        // The whole window is excluded, otherwise a run could be placed in pages just emptied and
        // the window would never clear. The target is taken at once, so the client's held count
        // includes both copies until the release below.
        void* to = pagesFindMovableEx(bestLen, o, Exclusion{r, lo, hi});
        if (!to) {
            *failed = best;
            // Runs moved before the failure stay at their new places; nothing is moved back.
            return false;
        }
        // The move comes before the release, since the release writes free links into the old
        // first page.
        sendMove(c, bestLen, pageAddr(r, best), to);
        pagesReleaseRun(r, best, bestLen);
    }
}

// Slides the held run s up into the free run f directly above it.
void pagesSlideRunUp(PageRange* r, int s, int f)
{
    // Needs f to begin right where s ends. With s = 4, 3 held pages and 2 free ones, the data
    // moves to 6 through 8 and pages 4 and 5 become free. Held and in-use counts do not change.
    int l = len(r, s);
    int lf = len(r, f);
    int o = owner(r, s);
    // The free run leaves the lists before the client's move overwrites its
    // links; the links of the new free run go into the old first page only
    // after the move.
    freeUnlink(r, f);
    movUnlink(r, f);
    movUnlink(r, s);
    // Source and target overlap when the held run is longer than the free one, so the client's
    // copy has to cope with that.
    sendMove(&pm.clients[o], l, pageAddr(r, s), pageAddr(r, s + lf));
    setRun(r, s, lf, 0);
    freeInsert(r, s);
    movInsert(r, s);
    setRun(r, s + lf, l, o);
    movInsert(r, s + lf);
}

bool inExclusion(const Exclusion& ex, PageRange* r, int s, int l)
{
    // Both intervals are half open, so a run that merely touches the exclusion is not inside it.
    return ex.r == r && s < ex.hi && s + l > ex.lo;
}

bool pagesSlideMovable(const Exclusion& ex, int n, bool quiet)
{
    // A quiet caller has sent the begin requests already and will send the end requests itself.
    if (!quiet)
        beginMovable();
    // Tells whether compaction widened a free area or found one of n pages. With n = 0 there is no
    // target size and all ranges are worked through.
    bool made = false;
    for (PageRange* r = pm.ranges; r && !(made && n > 0); r = nextRange(r)) {
        // Works from the highest free run down and fills holes with movable runs from below, so
        // free space drifts towards low pages.
        int f = r->lastFree;
        while (f >= 0) {
            f = pagesMergeBefore(r, f);
            int lf = len(r, f);
            if (inExclusion(ex, r, f, lf)) {
                f = fPrev(r, f);
                continue;
            }
            if (n > 0 && lf >= n) {
                made = true;
                break;
            }
            if (f == 0)
                break;
            // Noted before anything moves, because the hole at f may vanish or shift. The free run
            // above is untouched and serves as the anchor for going on.
            int above = fNext(r, f);
            bool moved = false;
            int best = -1;
            int bestLen = 0;
            for (int m = mNext(r, -1); m != -1 && m < f; m = mNext(r, m)) {
                int l = len(r, m);
                // Looks for the longest run that fits the hole. Sizes are compared first, so a
                // client is asked only about a run that would beat the best so far, and an exact
                // fit ends the search.
                if (owner(r, m) == 0 || l > lf || l <= bestLen || inExclusion(ex, r, m, l))
                    continue;
                if (askMayMove(r, m)) {
                    best = m;
                    bestLen = l;
                    if (l == lf)
                        break;
                }
            }
            if (best >= 0) {
                int o = owner(r, best);
                MemClient* c = &pm.clients[o];
                // The run goes to the top of the hole: 5 pages in a hole of 8 at 20 land at 20 + 8
                // - 5 = 23, leaving 20 to 22 free.
                int place = f + lf - bestLen;
                pagesTakeAt(r, f, place, bestLen, o);
                sendMove(c, bestLen, pageAddr(r, best), pageAddr(r, place));
                pagesReleaseRun(r, best, bestLen);
                moved = true;
                if (freeNeighbour(r, best, bestLen))
                    made = true;
            } else {
                // With nothing to fill the hole, the run directly beneath it may still slide up,
                // whatever its length; this carries the hole downwards, where it can meet other
                // free pages.
                int s = runStart(r, f - 1);
                int o = owner(r, s);
                if (o != 0 && movableClient(o) && !inExclusion(ex, r, s, len(r, s)) && askMayMove(r, s)) {
                    pagesSlideRunUp(r, s, f);
                    moved = true;
                    if (s > 0 && owner(r, s - 1) == 0)
                        made = true;
                }
            }
            // After a move, the free run now below the anchor is looked at next, so the rest of a
            // partly filled hole gets another try.
            if (moved)
                f = above >= 0 ? fPrev(r, above) : r->lastFree;
            else
                f = fPrev(r, f);
        }
    }
    if (!quiet)
        endMovable();
    return made;
}

bool pagesEvacuateWindow(PageRange* r, int lo, int hi, bool allowSlide, int* failed)
{
    beginMovable();
    bool ok = true;
    // Every run in the window is asked before one is moved, so a refusal here costs no copying.
    for (int m = mNext(r, -1); m != -1 && m < hi; m = mNext(r, m)) {
        if (m >= lo && owner(r, m) != 0 && !askMayMove(r, m)) {
            *failed = m;
            ok = false;
            break;
        }
    }
    if (ok) {
        ok = pagesMoveRuns(r, lo, hi, failed);
        // When a run finds no place, compacting the pages outside the window may join enough free
        // space for it; the moves are then tried once more.
        if (!ok && allowSlide) {
            pagesSlideMovable(Exclusion{r, lo, hi}, 0, true);
            ok = pagesMoveRuns(r, lo, hi, failed);
        }
    }
    endMovable();
    return ok;
}

// Takes n pages at p inside the free space that now covers [p, p + n).
void* pagesTakeFreed(PageRange* r, int p, int n, int client)
{
    // An emptied window is usually several free runs side by side, so they are joined before n
    // pages are cut out.
    int fs = runStart(r, p);
    pagesMergeAfter(r, fs);
    pagesTakeAt(r, fs, p, n, client);
    return pageAddr(r, p);
}

void* pagesFindPinnedWindow(PageRange* r, int n, int client, int startLo, int startHi)
{
    int m = mNext(r, -1);
    while (m != -1 && m < startHi) {
        if (m < startLo) {
            m = mNext(r, m);
            continue;
        }
        // Gathers adjoining runs until they hold n pages. For n = 8, a free run of 3 at 10 and
        // held runs of 4 at 13 and 6 at 17 give the window 10 to 22; both held runs are moved out
        // and pages 10 to 17 taken.
        int total = 0;
        bool held = false;
        int cur = m;
        int last = m;
        for (;;) {
            total += len(r, cur);
            held = held || owner(r, cur) != 0;
            last = cur;
            if (total >= n)
                break;
            // A gap between list neighbours is a run of a client that cannot move, and a window
            // must not reach across it.
            int nx = mNext(r, cur);
            if (nx == -1 || nx != cur + len(r, cur))
                break;
            cur = nx;
        }
        if (total < n) {
            // Later starts inside the same stretch would be shorter still, so the search skips
            // past all of it.
            m = mNext(r, last);
            continue;
        }
        if (!held) {
            pagesMergeAfter(r, m);
            pagesTakeAt(r, m, m, n, client);
            return pageAddr(r, m);
        }
        int failed = -1;
        if (pagesEvacuateWindow(r, m, last + len(r, last), true, &failed))
            return pagesTakeFreed(r, m, n, client);
        // Any window starting at or before the failed run and reaching it would meet the same
        // obstacle, so the next start lies beyond it.
        m = mNext(r, failed);
    }
    return nullptr;
}

void* pagesFindPinnedFull(int n, int client)
{
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        if (r->pageCount < n)
            continue;
        // When fewer than n pages lie above the mark, every start that leaves room for n is tried.
        // With 100 pages, a mark of 95 and n = 10, starts run up to 90; with a mark of 60 only
        // starts below 60 are tried in this loop.
        int limit = r->pageCount - r->pinnedMark < n ? r->pageCount - n + 1 : r->pinnedMark;
        if (void* p = pagesFindPinnedWindow(r, n, client, 0, limit))
            return p;
    }
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        if (r->pageCount < n)
            continue;
        if (void* p = pagesFindPinnedWindow(r, n, client, r->pinnedMark, r->pageCount))
            return p;
    }
    return nullptr;
}

struct Window {
    PageRange* r = nullptr;
    int lo = 0;
    int hi = 0;
};

bool pagesFindCheapestWindow(int client, int n, Window* out)
{
    // The price of a window is the number of held pages to be moved out of it; free pages cost
    // nothing. A free run of 2, a held run of 3 and a free run of 4 make a window for 6 pages at a
    // cost of 3.
    bool requesterMovable = movableClient(client);
    int bestCost = INT_MAX;
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        if (r->pageCount < n)
            continue;
        int m = mNext(r, -1);
        while (m != -1) {
            int total = 0;
            int cost = 0;
            bool bigRun = false;
            int cur = m;
            int last = m;
            int stop = -1;
            bool candidate = false;
            for (;;) {
                PageEntry* e = E(r, cur);
                // A run marked in an earlier round or refused by its client ends the window, and
                // the next start is the run after it.
                if ((e->flags & 1) || (e->owner != 0 && !askMayMove(r, cur))) {
                    stop = cur;
                    break;
                }
                int l = e->length;
                if (e->owner != 0) {
                    cost += l;
                    if (l >= n)
                        bigRun = true;
                }
                total += l;
                last = cur;
                if (total >= n) {
                    candidate = true;
                    break;
                }
                int nx = mNext(r, cur);
                if (nx == -1 || nx != cur + l)
                    break;
                cur = nx;
            }
            if (candidate) {
                // A movable requester gains nothing from displacing a run as long as its own
                // request: the place found for that run would have served the request directly.
                if (!(requesterMovable && bigRun) && cost < bestCost) {
                    bestCost = cost;
                    *out = Window{r, m, last + len(r, last)};
                }
                m = mNext(r, m);
            } else {
                m = mNext(r, stop >= 0 ? stop : last);
            }
        }
    }
    return bestCost != INT_MAX;
}

void* pagesMakeRoomByMoving(int client, int n)
{
    // Marks from an earlier compaction are dropped, since the run that failed then may find a
    // place now.
    for (PageRange* r = pm.ranges; r; r = nextRange(r))
        for (int i = 0; i < r->pageCount; ++i)
            E(r, i)->flags &= ~1;
    beginMovable();
    void* result = nullptr;
    // Every failed round marks one more run; the bound only guards against
    // clients that keep changing their minds.
    int rounds = 0;
    for (PageRange* r = pm.ranges; r; r = nextRange(r))
        rounds += r->pageCount;
    while (rounds-- > 0) {
        Window w;
        if (!pagesFindCheapestWindow(client, n, &w))
            break;
        int failed = -1;
        if (pagesMoveRuns(w.r, w.lo, w.hi, &failed)) {
            // In a window of pages 40 to 49, 6 pages for a movable client go to 44, next to the
            // high end, and for a pinned client to 40.
            int p = movableClient(client) ? w.hi - n : w.lo;
            result = pagesTakeFreed(w.r, p, n, client);
            break;
        }
        // Keeps the next search away from windows holding this run; without the mark the same
        // cheapest window could be chosen again.
        E(w.r, failed)->flags |= 1;
    }
    endMovable();
    return result;
}

void* pagesFindMovableFull(int n, int client, bool moving)
{
    // Goes from cheap to costly: free space as it is, then emptying the cheapest window, then
    // sliding runs together. After a successful slide the first two are tried again.
    if (void* p = pagesFindMovable(n, client))
        return p;
    if (!moving)
        return nullptr;
    if (void* p = pagesMakeRoomByMoving(client, n))
        return p;
    if (pagesSlideMovable(Exclusion{}, n, false)) {
        if (void* p = pagesFindMovable(n, client))
            return p;
        return pagesMakeRoomByMoving(client, n);
    }
    return nullptr;
}

// ---- Reclaim passes --------------------------------------------------------------------

bool pagesReclaimPass(std::int32_t pages, int kind)
{
    pm.passFlag = 1;
    // Notices are served on every pass, even with pages at 0. Clients are asked in priority order
    // only while pages are still wanted.
    for (NoticeNode* n = pm.notices; n; n = n->next) {
        heapLockRelease();
        n->proc(kPageReqBegin, n->data);
        heapLockTake();
        n->proc(kind, n->data);
        n->proc(kPageReqEnd, n->data);
    }
    std::int32_t remaining = pages;
    if (pages > 0) {
        for (int c = pm.clientHead; c >= 0 && remaining > 0; c = pm.clients[c].next) {
            MemClient& k = pm.clients[c];
            if (!(k.flags & kClientReleases) || !k.proc)
                continue;
            heapLockRelease();
            k.proc(kPageReqBegin, 0, nullptr, nullptr, k.data);
            heapLockTake();
            // The client's answer is the number of pages it gave up, and it reduces what the
            // following clients are asked for.
            int got = k.proc(kind, remaining, nullptr, nullptr, k.data);
            k.proc(kPageReqEnd, 0, nullptr, nullptr, k.data);
            remaining -= got;
        }
    }
    pm.passFlag = 0;
    // Only pages reported by clients count; memory given back by a notice alone leaves the result
    // false.
    return remaining < pages;
}

bool pagesReclaimRounds(std::int32_t pages, int mode, int kind)
{
    pm.windowMode = mode;
    // A pass that freed something is repeated once, and the result of the repeat is not looked at.
    bool freed = pagesReclaimPass(pages, kind);
    if (freed)
        pagesReclaimPass(pages, kind);
    return freed;
}

std::int32_t twice(std::int32_t n)
{
    // The comparison comes before the multiplication, so large requests saturate and do not
    // overflow.
    return n > kPagesAsManyAsPossible / 2 ? kPagesAsManyAsPossible : 2 * n;
}

enum class Step { Found, Again, Failed };

// Step 6 of an allocation in the full context.
Step pagesAllocFull(std::int32_t n, int client, bool movable, void** out)
{
    // The moving argument matters to movable clients only; a pinned search may empty windows even
    // on the first attempt.
    auto attempt = [&](bool moving) -> void* {
        return movable ? pagesFindMovableFull(n, client, moving) : pagesFindPinnedFull(n, client);
    };
    if ((*out = attempt(false)))
        return Step::Found;
    for (;;) {  // first round
        // A nonzero answer from the hook sends the caller back to the beginning, so ranges and
        // context are looked at afresh.
        if (pm.hook && pm.hook(1, n, client))
            return Step::Again;
        // The round repeats as long as clients report freed pages, and its end leads to the harder
        // request kind in the second round.
        if (!pagesReclaimRounds(twice(n), 1, kPageReqRelease))
            break;
        if ((*out = attempt(true)))
            return Step::Found;
    }
    for (;;) {  // second round
        if (pm.hook && pm.hook(2, n, client))
            return Step::Again;
        if (!pagesReclaimRounds(twice(n), 1, kPageReqReleaseHard))
            return Step::Failed;
        if ((*out = attempt(true)))
            return Step::Found;
    }
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------

std::int64_t pagesRangeBytes(std::int64_t bytes)
{
    // Rounds up to whole pages and adds one table entry per page and one record;
    // pagesRangeCapacity does the reverse calculation.
    std::int64_t pages = (bytes + kPageSize - 1) / kPageSize;
    return pages * kPageSize + pages * kPageEntryBytes + kPageRangeRecordBytes;
}

void pagesRangeCapacity(std::int64_t bytes, std::int32_t* pages, std::int32_t* overhead)
{
    // Each page costs its own size plus its table entry. The test for small sizes keeps the count
    // from going negative.
    std::int64_t n = bytes < kPageRangeRecordBytes ? 0 : (bytes - kPageRangeRecordBytes) / (kPageSize + kPageEntryBytes);
    if (n > kMaxRangePages)
        n = kMaxRangePages;
    *pages = std::int32_t(n);
    *overhead = std::int32_t(n) * kPageEntryBytes + kPageRangeRecordBytes;
}

void pagesInit(void* base, std::int64_t bytes)
{
    if (!base)
        memCantHappen(0);
    pm.clientCount = 0;
    pm.clientHead = -1;
    pm.notices = nullptr;
    pm.passFlag = 0;
    pm.windowMode = 1;
    pm.largestRange = 0;
    pm.hook = nullptr;
    pm.recordedContext = 0;
    pm.recorded = false;
    pm.ranges = nullptr;
    for (MemClient& c : pm.clients)
        c = MemClient{-1, nullptr, nullptr, 0, 0, 0, 0, nullptr};
    // Entries 0 and 1 are fixed and never enter the priority chain, so callbacks are not sent to
    // them. Registered clients are numbered from 2.
    pm.clients[0].name = "Free";
    pm.clients[0].limit = 32767;
    pm.clients[1].name = "Frame Buffer";
    pm.clients[1].limit = 32767;
    pm.clientCount = 2;
    pagesAddRange(base, bytes);
}

void pagesAddRange(void* base, std::int64_t bytes)
{
    // Free links are 32-bit words at the start of a page, hence the alignment demand.
    if (!base || (reinterpret_cast<std::uintptr_t>(base) & 3))
        memCantHappen(0);
    std::int32_t n = 0;
    std::int32_t overhead = 0;
    pagesRangeCapacity(bytes, &n, &overhead);
    // Memory too small for one page and its bookkeeping is ignored without a report.
    if (n < 1)
        return;
    HeapLockScope lock;
    auto* b = static_cast<std::uint8_t*>(base);
    auto* r = reinterpret_cast<PageRange*>(b + std::size_t(n) * kPageSize);
    std::memset(static_cast<void*>(r), 0, kPageRangeRecordBytes);
    r->base = arenaOff(b);
    r->end = arenaOff(b) + ArenaOffset(n) * kPageSize;
    r->pageCount = n;
    r->table = arenaOff(r) + kPageRangeRecordBytes;
    r->sentinel = PageEntry{0, 0, 0, -1, -1};
    setRun(r, 0, n, 0);
    // The cleared record has 0 here, which is a valid page index; both ends must read -1 before
    // the first insertion.
    r->firstFree = r->lastFree = -1;
    freeInsert(r, 0);
    movInsert(r, 0);
    // The newest range goes to the front and is therefore searched first.
    r->nextRange = arenaOff(pm.ranges);
    pm.ranges = r;
    if (n > pm.largestRange)
        pm.largestRange = n;
}

int memClientRegister(MemClientProc proc, void* data, int flags, int priority, int limit)
{
    HeapLockScope lock;
    // Before pagesInit there are no clients 0 and 1 to count from.
    if (pm.clientCount < 2 || pm.clientCount >= kMaxMemClients)
        memCantHappen(0);
    int c = pm.clientCount++;
    MemClient& k = pm.clients[c];
    k.proc = proc;
    k.data = data;
    k.flags = std::uint16_t(flags);
    k.priority = std::int16_t(priority);
    // A negative limit stands for the largest value the field can hold.
    k.limit = limit < 0 ? std::int16_t(32767) : std::int16_t(limit & 0xFFFF);
    k.held = 0;
    k.name = "Unknown";
    int* link = &pm.clientHead;
    // Lower priorities come first, and a new client goes ahead of others with the same priority:
    // adding 20 to a chain of 10, 20 puts it between them.
    while (*link >= 0 && pm.clients[*link].priority < k.priority)
        link = &pm.clients[*link].next;
    k.next = *link;
    *link = c;
    return c;
}

void memClientSetLimit(int client, int limit)
{
    if (client < 1 || client >= pm.clientCount)
        memCantHappen(0);
    pm.clients[client].limit = limit < 0 ? std::int16_t(32767) : std::int16_t(limit & 0xFFFF);
}

void memNotifyAdd(MemNoticeProc proc, void* data)
{
    auto* n = static_cast<NoticeNode*>(memAllocOrReport(sizeof(NoticeNode)));
    n->proc = proc;
    n->data = data;
    HeapLockScope lock;
    // The newest notice is called first.
    n->next = pm.notices;
    pm.notices = n;
}

void pagesSetPressureHook(PagePressureHook hook)
{
    pm.hook = hook;
}

void pagesNoteInitContext()
{
    // Compaction and reclaiming inside pagesAlloc are open only to callers for which
    // onRenderingThread gives this same answer later.
    pm.recordedContext = onRenderingThread();
    pm.recorded = true;
}

int onRenderingThread()
{
    // Without page overlap the side is whatever the flag says; with it, the calling thread is
    // compared with the recorded handle, and a missing handle answers 0.
    if (!RODAUsePageOverlap)
        return renderSideAllocFlag ? 1 : 0;
    return renderThreadHandle && os_getThreadID() == renderThreadHandle ? 1 : 0;
}

void* pagesAlloc(std::int32_t n, int client)
{
    // A request for no pages also answers null, so null alone does not mean failure.
    if (n == 0)
        return nullptr;
    if (client < 0 || client >= pm.clientCount || n < 0)
        memCantHappen(0);
    // No range can ever hold more: asking the host for memory would not help.
    if (n > kMaxRangePages)
        return nullptr;
    bool movable = movableClient(client);
    HeapLockScope lock;
    if (pm.passFlag)
        return nullptr;
    MemClient& k = pm.clients[client];
    // With 30 pages held and a limit of 32, a request for 3 is not searched for at all. The hook
    // can still agree at stage 0, after which the limit is ignored for this call.
    bool search = k.held + n <= k.limit;
    void* address = nullptr;
    for (;;) {
        if (search) {
            bool full = pm.recorded && onRenderingThread() == pm.recordedContext;
            // Read again on each turn, so a range added by the hook takes part in the next search.
            if (pm.largestRange >= n) {
                if (!full) {
                    address = movable ? pagesFindMovable(n, client) : pagesFindPinned(n, client);
                } else {
                    Step s = pagesAllocFull(n, client, movable, &address);
                    if (s == Step::Again)
                        continue;
                }
            }
        }
        if (address)
            break;
        // Last resort after a failed or skipped search; the loop lasts as long as the hook keeps
        // answering nonzero.
        if (pm.hook && pm.hook(0, n, client)) {
            search = true;
            continue;
        }
        break;
    }
    return address;
}

void pagesFree(void* address, std::int32_t pages)
{
    HeapLockScope lock;
    PageRange* r = rangeOf(address);
    if (!r)
        memCantHappen(0);
    // The pages may span back-to-back runs of one client (the heap joins
    // its adjacent runs and gives their pages back in one piece).
    int first = pageIndex(r, address);
    if (pages < 0 || first + pages > r->pageCount)
        memCantHappen(0);
    int who = pages > 0 ? owner(r, first) : 0;
    while (pages > 0) {
        // Each turn releases the part lying in one run. Freeing 5 pages at 10 from runs 8 to 11
        // and 12 to 15 takes 2 pages, then 3, and leaves page 15 held. A change of owner on the
        // way is an impossible state.
        int s = runStart(r, first);
        if (owner(r, s) != who)
            memCantHappen(0);
        int n = s + len(r, s) - first;
        if (n > pages)
            n = pages;
        pagesReleaseRun(r, first, n);
        first += n;
        pages -= n;
    }
}

std::int32_t pagesAvailable(int)
{
    HeapLockScope lock;
    std::int32_t total = 0;
    for (PageRange* r = pm.ranges; r; r = nextRange(r))
        total += freePages(r);
    return total;
}

void pagesStats(PagesStats* out)
{
    HeapLockScope lock;
    *out = PagesStats{0, 0, 0};
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        out->total += r->pageCount;
        out->free += freePages(r);
        // Joins free runs while measuring, so asking for statistics also changes the free and
        // movable lists, though not which pages are free.
        for (int f = r->firstFree; f >= 0; f = fNext(r, f)) {
            pagesMergeAfter(r, f);
            if (len(r, f) > out->largestFree)
                out->largestFree = len(r, f);
        }
    }
}

bool pagesAllowed(void*, std::int32_t)
{
    if (pm.windowMode != 1)
        memCantHappen(0);
    return true;
}

bool pageNeighbourOwned(void* address, int client, int after)
{
    HeapLockScope lock;
    PageRange* r = rangeOf(address);
    if (!r)
        return false;
    // Looks one page to either side within the same range; at the edge of a range the answer is
    // false, even if another range adjoins.
    int j = pageIndex(r, address) + (after ? 1 : -1);
    if (j < 0 || j >= r->pageCount)
        return false;
    return owner(r, j) == client;
}

void* pageStartOf(void* address)
{
    PageRange* r = rangeOf(address);
    if (!r)
        memCantHappen(0);
    return pageAddr(r, pageIndex(r, address));
}

bool pagesReclaim(std::int32_t pages, int kind)
{
    if (kind != kPageReqRelease && kind != kPageReqReleaseHard)
        memCantHappen(0);
    HeapLockScope lock;
    return pagesReclaimRounds(pages, 1, kind);
}

void pagesCompactAll()
{
    if (!pm.recorded || onRenderingThread() != pm.recordedContext)
        memCantHappen(0);
    HeapLockScope lock;
    // Reclaiming comes first so that the pages given up become holes for the slide, which runs
    // without a target size and so covers all ranges.
    pagesReclaimRounds(kPagesAsManyAsPossible, 1, kPageReqRelease);
    pagesSlideMovable(Exclusion{}, 0, false);
}

int memClientCount()
{
    return pm.clientCount;
}

bool memClientInfo(int client, MemClientInfo* out)
{
    if (client < 0 || client >= pm.clientCount)
        return false;
    const MemClient& k = pm.clients[client];
    *out = MemClientInfo{k.flags, k.priority, k.limit, k.held, k.name};
    return true;
}

int memClientOrder(int* out, int max)
{
    int n = 0;
    for (int c = pm.clientHead; c >= 0 && n < max; c = pm.clients[c].next)
        out[n++] = c;
    return n;
}

int pagesOwnerOf(void* address)
{
    PageRange* r = rangeOf(address);
    // Tells a free page (0) from an address outside every range (-1).
    return r ? owner(r, pageIndex(r, address)) : -1;
}

bool pagesCheck(const char** reason)
{
    HeapLockScope lock;
    auto fail = [&](const char* why) {
        if (reason)
            *reason = why;
        return false;
    };
    std::int32_t held[kMaxMemClients] = {};
    for (PageRange* r = pm.ranges; r; r = nextRange(r)) {
        int inUse = 0;
        int f = r->firstFree;
        int fPrevSeen = -1;
        int m = mNext(r, -1);
        int mPrevSeen = -1;
        int highestPinned = 0;
        // Steps through the table run by run and expects both lists to name the runs in the same
        // ascending order, so one walk proves order, membership and back links together. The first
        // mismatch ends the check.
        for (int i = 0; i < r->pageCount;) {
            PageEntry* e = E(r, i);
            int l = e->length;
            if (l <= 0 || i + l > r->pageCount)
                return fail("bad run length");
            if (e->owner < 0 || e->owner >= pm.clientCount)
                return fail("bad owner");
            for (int k = 1; k < l; ++k)
                if (E(r, i + k)->owner != e->owner || E(r, i + k)->length != -k)
                    return fail("bad page inside a run");
            bool member = e->owner == 0 || movableClient(e->owner);
            if (e->owner == 0) {
                if (f != i)
                    return fail("free run missing from the free list");
                if (fPrev(r, i) != fPrevSeen)
                    return fail("free list back link");
                fPrevSeen = i;
                f = fNext(r, i);
            } else {
                inUse += l;
                held[e->owner] += l;
                if (!member && e->owner > 1)
                    highestPinned = i + l;
            }
            if (member) {
                if (m != i)
                    return fail("run missing from the movable list");
                if (e->prev != mPrevSeen)
                    return fail("movable list back link");
                mPrevSeen = i;
                m = e->next;
            }
            i += l;
        }
        // After the walk both lists must be used up; a leftover member would point at something
        // that is not the start of a suitable run.
        if (f != -1 || r->lastFree != fPrevSeen)
            return fail("free list tail");
        if (m != -1 || E(r, -1)->prev != mPrevSeen)
            return fail("movable list tail");
        if (inUse != r->inUse)
            return fail("pages in use");
        // A mark above the highest pinned run passes, since it only affects placement; one below
        // it does not.
        if (r->pinnedMark < highestPinned)
            return fail("pinned mark below a pinned run");
    }
    // Starts at 1 because free pages are not entered in the local counts.
    for (int c = 1; c < pm.clientCount; ++c)
        if (held[c] != pm.clients[c].held)
            return fail("client pages held");
    return true;
}
