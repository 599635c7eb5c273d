/*
 * Turns transfer, black generation and undercolour removal procedures into tables of 256 samples
 * and keeps the graphics state's two records in step. The set operators pop their operands, take
 * the procedures they do not change from the current set and call transferSetReplace. That builds
 * a whole new set and hands it to transferSetInstall, which merges in the halftone's functions,
 * samples the result and makes it the active record. gstate receives the new records only after
 * sampling has succeeded. Records come from a pool, so stage 0 of transferModuleInit must run
 * before the first one is made.
 */
#include "interp/graphics/transfer.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "interp/colour/colour.h"
#include "interp/colour/colourSpace.h"
#include "interp/colour/halftone.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/exec/engine.h"
#include "interp/error/error.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/memory/vm.h"
#include "interp/objects/objectStack.h"
#include "interp/graphics/gstate.h"

namespace {

PoolRecord* recordPool = nullptr;
// Records in the order of their last preparation, oldest first.
TransferRecord* preparedHead = nullptr;
TransferRecord* preparedTail = nullptr;
PSObject emptyProc = ObjectTemplates[kTemplateExecutableArray];

bool isEmpty(const PSObject& proc) { return objectLength(proc) == 0; }

// Whether two procedures are the same body.
bool sameBody(const PSObject& a, const PSObject& b)
{
    // Compares identity, not content: two separately built arrays with equal elements differ, and
    // so do two intervals of different length that start at the same place.
    return objectType(a) == objectType(b) && a.value == b.value && objectLength(a) == objectLength(b);
}

// Walks from the oldest record because the list is singly linked. A record that is not on the list
// is left as it is, so callers need not check first.
void preparedUnlink(TransferRecord* r)
{
    TransferRecord* previous = nullptr;
    for (TransferRecord* p = preparedHead; p; previous = p, p = p->preparedNext) {
        if (p != r)
            continue;
        (previous ? previous->preparedNext : preparedHead) = p->preparedNext;
        if (preparedTail == p)
            preparedTail = previous;
        p->preparedNext = nullptr;
        return;
    }
}

void preparedAppend(TransferRecord* r)
{
    // Unlinking first keeps a record on the list at most once; preparing it again moves it to the
    // newest end.
    preparedUnlink(r);
    r->preparedNext = nullptr;
    if (preparedTail)
        preparedTail->preparedNext = r;
    else
        preparedHead = r;
    preparedTail = r;
}

// Runs the procedure 256 times, for x = j/255, and hands each result to
// store(j, y).
template <typename Store>
void sample(const PSObject& proc, Store store)
{
    const float step = 1.0f / 255.0f;
    for (int j = 0; j < 256; ++j) {
        // For j = 51 the procedure finds about 0.2 on the operand stack, for j = 255 about 1. It
        // must leave a number there for the pop below.
        opStackPushReal(float(j) * step);
        runFramedProcedureOrRaise(proc);
        float y;
        opStackPopNumber(&y);
        store(j, y);
    }
}

// t rounded down, within lo .. hi, for any t (an infinite or not-a-number
// t included): no conversion of a value out of range.
std::int32_t clampFloor(float t, std::int32_t lo, std::int32_t hi)
{
    // The negated test also sends not-a-number to lo, since a comparison with it is false.
    if (!(t >= float(lo)))
        return lo;
    // Values from hi + 1 upwards, infinity included, end here, so the cast below gets a value that
    // fits. With hi = 255, 255.7 goes on and floors to 255.
    if (t >= float(hi) + 1.0f)
        return hi;
    std::int32_t v = std::int32_t(std::floor(t));
    return v > hi ? hi : v;
}

void sampleDirect(const PSObject& proc, std::uint8_t* table)
{
    sample(proc, [&](int j, float y) { table[j] = transferSampleDirect(y); });
}

// Copies the gray table when proc is the same body, which saves 256 runs of the procedure, so gray
// must be sampled before this is called. An empty procedure or a null table leaves the output
// untouched.
void fillComponent(const PSObject& proc, const TransferRecord* r, std::uint8_t* table)
{
    if (!table || isEmpty(proc))
        return;
    if (!isEmpty(r->gray) && sameBody(proc, r->gray) && r->tables->gray)
        std::memcpy(table, r->tables->gray, 256);
    else
        sampleDirect(proc, table);
}

void colourReinstall()
{
    colourValuesWritable();
    colourRecordInstall(colourRecordAt(gstate->colour));
}

const TransferRecord* currentSet() { return transferAt(gstate->transferSet); }

// Returns a copy, so the value outlives the set it came from, which transferSetReplace may free. A
// null set reads as empty procedures.
PSObject fromSet(PSObject TransferRecord::*field)
{
    const TransferRecord* set = currentSet();
    return set ? set->*field : emptyProc;
}

// A procedure operand kept outside VM.
PSObject popKeptProc()
{
    PSObject p;
    opStackPopProc(&p);
    vmStoreCheck(&p, nullptr);
    return p;
}

} // namespace

// Adding one half before the floor rounds to nearest: y = 0.5 gives 128. Results outside 0 .. 1
// end at 0 or 255.
std::uint8_t transferSampleDirect(float y) { return std::uint8_t(clampFloor(y * 255.0f + 0.5f, 0, 255)); }

// Keeps the sign of a negative result: y = -0.5 gives -127, and y = -1 gives floor(-254.5) = -255.
std::int16_t transferSampleSigned(float y) { return std::int16_t(clampFloor(y * 255.0f + 0.5f, -255, 255)); }

// Stores the complement: y = 0 gives 255, y = 1 gives 0, and y = 0.25 gives floor(191.75) = 191.
std::uint8_t transferSampleInverted(float y)
{
    return std::uint8_t(clampFloor(255.0f - 255.0f * y + 0.5f, 0, 255));
}

const PSObject& transferEmptyProc() { return emptyProc; }

// The caller owns the single reference a record starts with. The procedure fields start as the
// shared empty procedure rather than zero, so they are valid objects from the start.
TransferRecord* transferRecordNew()
{
    auto* r = static_cast<TransferRecord*>(poolGet(recordPool));
    std::memset(r, 0, sizeof *r);
    r->refCount = 1;
    r->first = r->gray = r->red = r->green = r->blue = r->ucr = r->bg = emptyProc;
    return r;
}

void transferRecordRetain(TransferRecord* record)
{
    if (record)
        record->refCount += 1;
}

// While other references remain, the record loses its in-use mark and its tables may be reclaimed.
// The next transferTablesPrepare sets the mark again and resamples if the tables have gone.
void transferRecordRelease(TransferRecord* record)
{
    if (!record)
        return;
    record->refCount -= 1;
    if (record->refCount > 0) {
        record->flags &= ~kTransferInUse;
        return;
    }
    // The last reference is gone, so gstate must not keep an offset to memory that returns to the
    // pool.
    if (gstate) {
        if (gstate->transferSet == arenaOff(record))
            gstate->transferSet = 0;
        if (gstate->transferActive == arenaOff(record))
            gstate->transferActive = 0;
    }
    transferTablesDiscard(record);
    // The list holds bare pointers without a reference, so the record has to leave it before its
    // memory is reused.
    preparedUnlink(record);
    if (record->extras)
        memFree(record->extras);
    poolPut(recordPool, record);
}

// Compares six procedures by identity and ignores first, the extras and the tables. A null record
// equals only another null.
int transferRecordsEqual(const TransferRecord* a, const TransferRecord* b)
{
    if (a == b)
        return 1;
    if (!a || !b)
        return 0;
    return sameBody(a->gray, b->gray) && sameBody(a->red, b->red) && sameBody(a->green, b->green) &&
                   sameBody(a->blue, b->blue) && sameBody(a->ucr, b->ucr) && sameBody(a->bg, b->bg)
               ? 1
               : 0;
}

void transferTablesDiscard(TransferRecord* record)
{
    if (!record || !record->tables)
        return;
    sampledTransferDiscard(record->tables);
    record->tables = nullptr;
}

// Returns 1 after freeing one record's tables, or 0 when none can go. The record stays on the list
// without tables, and later calls pass over it.
int transferTablesReclaimOne()
{
    for (TransferRecord* r = preparedHead; r; r = r->preparedNext)
        if (!(r->flags & kTransferInUse) && r->tables) {
            transferTablesDiscard(r);
            return 1;
        }
    return 0;
}

// Gives r its tables and marks it in use. Tables left from an earlier preparation are kept, so no
// procedure runs again for them.
void transferTablesPrepare(TransferRecord* r)
{
    if (!r || (r->flags & kTransferInUse))
        return;
    std::uint32_t extraCount = r->flags & kTransferExtraMask;
    if (!r->tables) {
        std::uint32_t which = 0;
        const std::pair<const PSObject*, std::uint32_t> procs[] = {
            {&r->first, kSampledFirst}, {&r->gray, kSampledGray}, {&r->red, kSampledRed}, {&r->green, kSampledGreen},
            {&r->blue, kSampledBlue},   {&r->ucr, kSampledUcr},   {&r->bg, kSampledBg}};
        for (const auto& p : procs)
            if (!isEmpty(*p.first))
                which |= p.second;
        // Each failed attempt gives up the tables of one other record and tries again; the
        // limitcheck comes when nothing is left to reclaim. r has no tables at this point, so it
        // cannot be picked itself.
        for (;;) {
            r->tables = sampledTransferCreate(which, extraCount);
            if (r->tables)
                break;
            if (!transferTablesReclaimOne())
                raiseLimitCheck();
        }
        SampledTransfer* t = r->tables;
        // Gray comes first because fillComponent copies from its table. One procedure shared by
        // gray, first, red, green and blue then runs 256 times, not 1280.
        if (!isEmpty(r->gray))
            sampleDirect(r->gray, t->gray);
        fillComponent(r->first, r, t->first);
        fillComponent(r->red, r, t->red);
        fillComponent(r->green, r, t->green);
        fillComponent(r->blue, r, t->blue);
        if (!isEmpty(r->ucr))
            sample(r->ucr, [&](int j, float y) { t->ucr[j] = transferSampleSigned(y); });
        if (!isEmpty(r->bg))
            sample(r->bg, [&](int j, float y) { t->bg[j] = transferSampleInverted(y); });
        for (std::uint32_t i = 0; i < extraCount; ++i) {
            t->extras[i].colorantId = r->extras[i].colorantId;
            fillComponent(r->extras[i].proc, r, t->extras[i].table);
        }
    }
    // Set only after the last procedure has run, so a raise on the way leaves the record unmarked.
    r->flags |= kTransferInUse;
    preparedAppend(r);
}

// Builds the active record from set, which may be null, and the halftone's transfer functions. The
// procedures are copied and no reference to set is kept; storing set in gstate is left to the
// caller.
void transferSetInstall(TransferRecord* set)
{
    HalftoneRecord* halftone = halftoneAt(gstate->halftone);
    bool h = halftoneHasTransfer(halftone);
    TransferRecord* active = transferAt(gstate->transferActive);
    // The short way, for an unchanged set and a halftone without transfer functions: an active
    // record with the same six procedures is prepared again and kept.
    if (set == transferAt(gstate->transferSet) && !h) {
        if (!set && !active)
            return;
        if (set && active && active->tables && sameBody(active->gray, set->gray) && sameBody(active->red, set->red) &&
            sameBody(active->green, set->green) && sameBody(active->blue, set->blue) &&
            sameBody(active->ucr, set->ucr) && sameBody(active->bg, set->bg)) {
            transferTablesPrepare(active);
            colourReinstall();
            return;
        }
    }
    TransferRecord* fresh = nullptr;
    if (set || h) {
        fresh = transferRecordNew();
        ErrorFrame frame;
        if (frame.protect([&] {
                if (set) {
                    fresh->first = fresh->gray = set->gray;
                    fresh->red = set->red;
                    fresh->green = set->green;
                    fresh->blue = set->blue;
                    fresh->ucr = set->ucr;
                    fresh->bg = set->bg;
                }
                if (h) {
                    const HalftoneComponent* c = halftoneComponents(halftone);
                    // Halftone components 0 to 4 go to first, red, green, blue and gray, in that
                    // order. A null transfer leaves the set's procedure in place.
                    PSObject TransferRecord::*const slots[5] = {&TransferRecord::first, &TransferRecord::red,
                                                               &TransferRecord::green, &TransferRecord::blue,
                                                               &TransferRecord::gray};
                    for (std::uint32_t i = 0; i < 5 && i < halftone->componentCount; ++i)
                        if (!objectIsNull(c[i].transfer))
                            fresh->*slots[i] = c[i].transfer;
                    // Components from 5 on are extras: with 7 components there are 2, and
                    // components 5 and 6 fill slots 0 and 1. The count shares the flags word with
                    // the in-use bit, so it must fit the mask.
                    if (halftone->componentCount > 5) {
                        std::uint32_t extras = halftone->componentCount - 5;
                        if (extras > kTransferExtraMask)
                            raiseLimitCheck();
                        fresh->extras = static_cast<TransferExtra*>(memCalloc(extras, sizeof(TransferExtra)));
                        if (!fresh->extras)
                            raiseLimitCheck();
                        fresh->flags |= extras;
                        for (std::uint32_t j = 5; j < halftone->componentCount; ++j)
                            if (!objectIsNull(c[j].transfer))
                                fresh->extras[j - 5] = TransferExtra{c[j].transfer, c[j].colorantId};
                    }
                }
                transferTablesPrepare(fresh);
            })) {
            transferRecordRelease(fresh);
            frame.reraise();
        }
    }
    // Sampling has run procedures since the top of this method, so the active record is read from
    // gstate again.
    TransferRecord* old = transferAt(gstate->transferActive);
    gstate->transferActive = arenaOff(fresh);
    transferRecordRelease(old);
    colourReinstall();
}

void transferSetReplace(const PSObject& red, const PSObject& green, const PSObject& blue, const PSObject& gray,
                        const PSObject& ucr, const PSObject& bg)
{
    gsRequireNotCacheDevice();
    TransferRecord* fresh = nullptr;
    // A set made of nothing but empty procedures is stored as null.
    bool any = !isEmpty(red) || !isEmpty(green) || !isEmpty(blue) || !isEmpty(gray) || !isEmpty(ucr) || !isEmpty(bg);
    if (any) {
        fresh = transferRecordNew();
        fresh->first = fresh->gray = gray;
        fresh->red = red;
        fresh->green = green;
        fresh->blue = blue;
        fresh->ucr = ucr;
        fresh->bg = bg;
        ErrorFrame frame;
        // Installing comes before the store below, so an error leaves gstate->transferSet alone
        // and only the new record is dropped.
        if (frame.protect([&] { transferSetInstall(fresh); })) {
            transferRecordRelease(fresh);
            frame.reraise();
        }
    } else if (gstate->transferSet) {
        transferSetInstall(nullptr);
    }
    TransferRecord* old = transferAt(gstate->transferSet);
    // The reference from transferRecordNew passes to gstate here.
    gstate->transferSet = arenaOff(fresh);
    transferRecordRelease(old);
}

// Stage 0 gives emptyProc a template value; stage 1 replaces it with a zero-length executable
// array allocated in VM. Records copy emptyProc when they are made, so they keep whichever value
// was current then.
void transferModuleInit(int stage)
{
    if (stage == 0) {
        recordPool = poolCreate(sizeof(TransferRecord), 0, 0, 0, 0);
        preparedHead = preparedTail = nullptr;
        emptyProc = ObjectTemplates[kTemplateExecutableArray];
        return;
    }
    if (stage == 1) {
        vmAllocArray(0, &emptyProc);
        emptyProc.attr |= kAttrExecutable;
        objectSetAccess(emptyProc, kAccessReadExecute);
    }
}

// ---- Operators -----------------------------------------------------------------------------

void settransferOp()
{
    // One object in all four places lets the tables be sampled once and copied.
    PSObject p = popKeptProc();
    transferSetReplace(p, p, p, p, fromSet(&TransferRecord::ucr), fromSet(&TransferRecord::bg));
}

void currenttransferOp() { opStackPush(fromSet(&TransferRecord::gray)); }

void setcolortransferOp()
{
    // Operands come off in reverse order, gray being on top.
    PSObject gray = popKeptProc();
    PSObject blue = popKeptProc();
    PSObject green = popKeptProc();
    PSObject red = popKeptProc();
    transferSetReplace(red, green, blue, gray, fromSet(&TransferRecord::ucr), fromSet(&TransferRecord::bg));
}

void currentcolortransferOp()
{
    // Gray is pushed last, so the four results can go straight back to setcolortransfer.
    opStackPush(fromSet(&TransferRecord::red));
    opStackPush(fromSet(&TransferRecord::green));
    opStackPush(fromSet(&TransferRecord::blue));
    opStackPush(fromSet(&TransferRecord::gray));
}

void setblackgenerationOp()
{
    PSObject p = popKeptProc();
    transferSetReplace(fromSet(&TransferRecord::red), fromSet(&TransferRecord::green), fromSet(&TransferRecord::blue),
                       fromSet(&TransferRecord::gray), fromSet(&TransferRecord::ucr), p);
}

void currentblackgenerationOp() { opStackPush(fromSet(&TransferRecord::bg)); }

void setundercolorremovalOp()
{
    PSObject p = popKeptProc();
    transferSetReplace(fromSet(&TransferRecord::red), fromSet(&TransferRecord::green), fromSet(&TransferRecord::blue),
                       fromSet(&TransferRecord::gray), p, fromSet(&TransferRecord::bg));
}

void currentundercolorremovalOp() { opStackPush(fromSet(&TransferRecord::ucr)); }

void sethalftonephaseOp()
{
    std::int32_t y = opStackPopInt();
    std::int32_t x = opStackPopInt();
    gstate->halftonePhase[0] = x;
    gstate->halftonePhase[1] = y;
}

void currenthalftonephaseOp()
{
    opStackPushInt(gstate->halftonePhase[0]);
    opStackPushInt(gstate->halftonePhase[1]);
}
