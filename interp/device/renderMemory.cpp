/*
 * Runs the command ring through which drawing work reaches the rendering engine. One pool holds
 * the ring and, behind it, a data area for operands that commands refer to by bus address.
 * Commands gather in the open block at the ring's head; closing it submits it, and retiring
 * finished blocks moves the tail on and marks their owners' descriptors done. The submit, take and
 * kick procedures can be replaced, the defaults keeping one block in flight. renderMemoryInit must
 * succeed first, as it makes the pool and the address translation and sets the hooks that route
 * marks and memory fills here; engineFlushWait must come before results are read or operand space
 * is reused.
 */
#include "interp/device/renderMemory.h"

#include <algorithm>
#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/monitor.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/reservedRegion.h"
#include "interp/params/param.h"
#include "interp/colour/screen.h"
#include "interp/device/markCache.h"
#include "interp/device/markOps.h"
#include "interp/device/renderCoprocessor.h"
#include "interp/device/renderEngineMarks.h"

namespace {

// Bytes wanted between a block's start and the ring's end. With less than this left after a closed
// block, the next one starts at the pool's base, so a block never straddles the end.
constexpr std::int32_t kRingTailRoom = 352;
constexpr std::uint32_t kEngineMemoryKept = 4194304;
constexpr std::int32_t kHWRenderingBufferLeast = 8192;

struct Manager {
    // Set from a successful init until stop, while active can be dropped and restored in between
    // with the pool kept.
    bool started = false;
    bool active = false;
    std::int32_t engines = 0;
    void* engineBase = nullptr;
    std::uint32_t engineSize = 0;
    std::int32_t cap = 0;
    std::int32_t hwBuffer = kHWRenderingBufferDefault;
    bool regionMine = false; // the engine's memory is the reserved region
    std::uint8_t* pool = nullptr;
    std::int32_t poolSize = 0;
    std::int32_t ringSize = 0;
    std::int32_t dataSize = 0;
    std::intptr_t translation = 0;
    std::uint32_t* head = nullptr;
    // Oldest block not yet retired, or null when the ring is empty. The null is needed because
    // tail equal to head means a full ring.
    std::uint32_t* tail = nullptr;
    std::uint32_t* open = nullptr;
    std::uint32_t* cursor = nullptr;
    // Once the cursor reaches this, engineCommand closes the block. It lies short of the block's
    // reserved end, so a command may run past it.
    std::uint32_t* limit = nullptr;
    std::uint32_t* pending = nullptr;
    // 0 from a submit until engineFlushWait has kicked the queue dry.
    int idle = 1;
    std::uint8_t* dataCursor = nullptr;
    std::uint32_t config = 0;
    std::uint32_t mode = 0;
    // The mode last put into the command stream; engineModeSend compares it with mode to skip
    // needless commands.
    std::uint32_t modeSent = 0;
    std::int32_t tileSize = 0;
    RenderEngineProcs procs{};
};

Manager mgr;

std::uint8_t* ringEnd() { return mgr.pool + mgr.ringSize; }
std::uint8_t* dataStart() { return ringEnd(); }
std::uint8_t* bytes(std::uint32_t* p) { return reinterpret_cast<std::uint8_t*>(p); }
std::uint32_t* words(std::uint8_t* p) { return reinterpret_cast<std::uint32_t*>(p); }
std::uint32_t poolOffset(std::uint32_t* p) { return std::uint32_t(bytes(p) - mgr.pool); }
std::uint32_t* atOffset(std::uint32_t off) { return words(mgr.pool + off); }

void fail(std::uint32_t id) { CantHappenForExport(id); }

void flushWhenActive()
{
    if (mgr.active)
        engineFlushWait();
}

// Marks go to the engine while it is active.
const MarkingHook EngineMarkingHook{engineMarkBegin, nullptr};

// ---- The default engine procedures: one block pending with engine 1 ----------------------------

bool hasCommands(const std::uint32_t* block) { return block[3] != 0; }

// Waits out the previous block before starting the new one, so at most one is in flight, and
// returns that previous block for the caller to retire. A block without commands is queued but
// starts nothing.
std::uint32_t* defaultSubmit(std::uint32_t* block)
{
    std::uint32_t* before = mgr.pending;
    if (before && hasCommands(before) && coprocessorWait(std::int32_t(before[2])) != 0)
        fail(0xF1001A40u);
    if (hasCommands(block) && coprocessorStart(std::int32_t(block[2]), block + 4, std::int32_t(block[3])) !=
                                  std::int32_t(block[3]))
        fail(0xF1001A41u);
    mgr.pending = block;
    return before;
}

std::uint32_t* defaultTake(int wait)
{
    std::uint32_t* b = mgr.pending;
    if (!b)
        return nullptr;
    if (hasCommands(b)) {
        if (wait) {
            if (coprocessorWait(std::int32_t(b[2])) != 0)
                fail(0xF1001A42u);
        } else if (!coprocessorIdle(std::int32_t(b[2]))) {
            // Still running and the caller won't wait: the block stays pending for a later take.
            return nullptr;
        }
    }
    mgr.pending = nullptr;
    return b;
}

void defaultKick()
{
    // A waiting take comes back empty only when nothing is pending, so this ends with the queue
    // drained.
    while (commandBlockRetire(1)) {
    }
}

void nothing() {}

const RenderEngineProcs DefaultProcs{defaultSubmit, defaultTake, defaultKick, nothing, nothing};

// ---- Parameter ------------------------------------------------------------------------------------

void hwRenderingBufferParam(const ParamSpec* spec, const char*, int mode, void* value, std::intptr_t)
{
    FGEnterMonitor();
    if (spec->variable != 0) {
        FGExitMonitor();
        fail(0xF1001A43u);
    }
    auto* v = static_cast<std::int32_t*>(value);
    // The floor is applied last and so wins over the cap: with a cap of 4000, a request for 20000
    // gives 8192. The stored value goes back to the caller, and the pool takes it up at the next
    // full init.
    if (mode != kParamRead)
        mgr.hwBuffer = std::max(std::min(*v, mgr.cap), kHWRenderingBufferLeast);
    *v = mgr.hwBuffer;
    FGExitMonitor();
}

const ParamSpec HWParams[] = {
    {"MaxHWRenderingBuffer", kParamInteger, kHWRenderingBufferDefault, hwRenderingBufferParam, 0},
    {nullptr, 0, 0, nullptr, 0},
};

void append(std::uint32_t w) { *mgr.cursor++ = w; }

// Fills the 12 bytes given to the engine at start: opcode, a fixed word and the bus address of the
// commands. Words 0 to 3 before them are bookkeeping: next offset, owner, engine number and start
// length.
void headerWrite(std::uint32_t* block, std::uint32_t opcode)
{
    block[4] = opcode;
    block[5] = 0x01000000u;
    block[6] = engineBusAddress(block + 7);
}

// Starts engine e on the open block's list and waits for it.
void runOpenBlock(std::int32_t engine, std::uint32_t opcode)
{
    append(kEngineCmdEnd);
    headerWrite(mgr.open, opcode);
    if (coprocessorStart(engine, mgr.open + 4, 12) != 12 || coprocessorWait(engine) != 0)
        fail(0xF1001A44u);
}

// Makes the open block empty again. Word 0 must still hold the limit's offset, which
// commandBlockClose replaces with the offset of the next block.
void openBlockReset()
{
    mgr.limit = atOffset(mgr.open[0]);
    mgr.cursor = mgr.open + 7;
}

// Finds the tile memory size by address wrapping. Each power of two from 4194304 down to 4096 is
// stored at the offset equal to itself, and offset 0 is read back. With 65536 bytes, the stores at
// 131072 and 65536 both land on 0 while 32768 does not, so the last value left there is 65536.
void engineMemoryProbe()
{
    if (((mgr.mode >> 14) & 3) != ((mgr.mode >> 12) & 3))
        fail(0xF1001A45u);
    for (std::uint32_t v = 4194304; v >= 4096; v >>= 1) {
        // Each value needs its own word, since the engine reads them when the block runs, after
        // the loop has ended.
        auto* w = words(mgr.dataCursor);
        mgr.dataCursor += 4;
        *w = v;
        engineCommand({kEngineCmdTileLoad, v, engineBusAddress(w), 4});
    }
    auto* back = words(mgr.dataCursor);
    mgr.dataCursor += 4;
    *back = 0;
    append(kEngineCmdTileRead);
    append(0);
    append(engineBusAddress(back));
    append(4);
    runOpenBlock(1, kEngineCmdExecute);
    mgr.tileSize = std::int32_t(*back);
    mgr.dataCursor = dataStart();
    openBlockReset();
}

} // namespace

std::uint32_t engineBusAddress(const void* address)
{
    // The distance measured for the pool is applied to any address, so memory passed here must be
    // mapped at the same distance.
    return std::uint32_t(reinterpret_cast<std::intptr_t>(address) - mgr.translation);
}

void renderMemoryProcsSet(const RenderEngineProcs& procs) { mgr.procs = procs; }

std::int32_t renderMemoryInit()
{
    // A second call while started only makes the manager active again; pool, ring and hooks are
    // left alone.
    if (mgr.started || mgr.active) {
        mgr.active = mgr.started;
        return mgr.engines;
    }
    void* base = nullptr;
    std::uint32_t size = kEngineWantedMemory;
    std::int32_t engines = 0;
    if (coprocessorOpen(0, &base, &size, &engines) != 0) {
        mgr.engines = 0;
        return 0;
    }
    mgr.engines = engines;
    mgr.engineSize = size;
    mgr.engineBase = size >= kEngineMemoryKept ? base : nullptr;
    if (mgr.engineBase && !regionExists()) {
        reservedRegionInit(mgr.engineBase, size);
        mgr.regionMine = true;
    }
    // Without engine memory to keep, the cap follows a 16 MB board.
    mgr.cap = std::int32_t((mgr.engineBase ? size : std::uint32_t(kEngineWantedMemory)) / 10) & ~3;
    // Registered once in a parameter registry: a registry made anew (with
    // a new interpreter memory) gets it again.
    if (paramType("system", HWParams[0].name) == 0)
        paramRegister("system", 0, HWParams, nullptr);
    mgr.poolSize = mgr.hwBuffer;
    // An eighth of the pool, but at least 4096 bytes, is data. A pool of 65536 splits into 8192 of
    // data and 57344 of ring; the smallest, 8192, splits evenly.
    mgr.dataSize = std::max(mgr.poolSize / 8, 4096) & ~3;
    mgr.ringSize = mgr.poolSize - mgr.dataSize;
    mgr.pool = static_cast<std::uint8_t*>(regionExists() ? reservedRegionAlloc(std::uint32_t(mgr.poolSize))
                                                         : memAlloc(std::uint32_t(mgr.poolSize)));
    if (!mgr.pool)
        raiseLimitCheck();
    std::memset(mgr.pool, 0, std::size_t(mgr.poolSize));
    if (!mgr.procs.submit)
        mgr.procs = DefaultProcs;
    mgr.head = words(mgr.pool);
    mgr.tail = nullptr;
    mgr.pending = nullptr;
    mgr.dataCursor = dataStart();
    // Must precede the first block, whose header and operands need bus addresses.
    mgr.translation = reinterpret_cast<std::intptr_t>(mgr.pool) - std::intptr_t(coprocessorBusAddress(mgr.pool));
    mgr.started = mgr.active = true;
    mgr.config = std::uint32_t(coprocessorConfig());
    mgr.mode = mgr.modeSent = mgr.config & 0xFFFF;
    // The first block, a quarter of the ring.
    mgr.open = mgr.head;
    mgr.open[0] = poolOffset(words(mgr.pool + mgr.ringSize / 4));
    openBlockReset();
    engineMemoryProbe();
    runOpenBlock(1, kEngineCmdExecuteStart);
    // The second engine gets just this start command; blocks closed later name engine 1.
    if (engines == 2) {
        openBlockReset();
        runOpenBlock(2, kEngineCmdExecuteStart);
    }
    mgr.idle = 1;
    openBlockReset();
    engineMarksReset();
    memFillHookSet(engineMemFill);
    markCacheMoveHooksSet(flushWhenActive, [] {});
    screenSetFreeHookSet(engineScreenForget, nullptr);
    markingHookSet(&EngineMarkingHook);
    syncHookSet(
        [](void*) {
            flushWhenActive();
            return 0;
        },
        nullptr);
    renderMemoryMode(0);
    engineModeSend();
    return engines;
}

void renderMemoryStop()
{
    if (mgr.started) {
        // The engine may still be reading the pool, so it is waited for before the region goes.
        coprocessorWait(1);
        if (mgr.regionMine) {
            regionShutdown();
            mgr.regionMine = false;
            mgr.pool = nullptr;
        }
        coprocessorClose();
        mgr.started = false;
    }
    mgr.active = false;
}

void renderMemoryPoolsRelease()
{
    if (!mgr.active)
        return;
    // Flushed while still active, so queued marks land before the hook is removed and
    // memEngineFill turns to plain memset.
    engineFlushWait();
    markingHookSet(nullptr);
    mgr.active = false;
}

void renderMemoryResume()
{
    if (mgr.started) {
        markingHookSet(&EngineMarkingHook);
        mgr.active = true;
    }
}

std::uint32_t renderMemoryMode(std::int32_t m)
{
    std::uint32_t before = mgr.mode;
    // Negative values count as 0, and 2 or more as 3, so m = 2 sets both bits (0x30). The return
    // value is the whole earlier mode, and nothing is sent until engineModeSend.
    std::uint32_t bits = m < 0 ? 0 : m <= 1 ? std::uint32_t(m) : 3;
    mgr.mode = (mgr.mode & ~0x30u) | (bits << 4);
    return before;
}

void renderMemoryRegion(void** base, std::uint32_t* size)
{
    *base = mgr.engineBase;
    *size = mgr.engineSize;
}

std::int32_t renderMemoryTileSize() { return mgr.tileSize; }
bool renderMemoryActive() { return mgr.active; }
bool renderMemoryStarted() { return mgr.started; }

void renderMemoryReset()
{
    if (mgr.started) {
        markingHookSet(nullptr);
        markCacheMoveHooksSet(nullptr, nullptr);
    }
    mgr = Manager{};
}

// Free bytes from head round to tail, less what the open block has used. In a 4096-byte ring with
// head at 3000 and tail at 1000, 1000 - 3000 + 4096 leaves 2096.
std::int32_t commandRingSpace()
{
    std::int32_t space = mgr.ringSize;
    if (mgr.tail) {
        space = std::int32_t(bytes(mgr.tail) - bytes(mgr.head));
        if (mgr.tail < mgr.head)
            space += mgr.ringSize;
    }
    if (mgr.open)
        space -= std::int32_t(bytes(mgr.cursor) - bytes(mgr.open));
    return space;
}

void commandBlockOpen(std::int32_t n)
{
    while (commandBlockRetire(0)) {
    }
    std::uint8_t* h = bytes(mgr.head);
    // A block that would end within kRingTailRoom of the ring's end is stretched to that end.
    std::uint8_t* end = h + n + 32 + kRingTailRoom < ringEnd() ? h + n + 32 : ringEnd();
    while (commandRingSpace() < end - h)
        if (!commandBlockRetire(1))
            break;
    mgr.open = mgr.head;
    // The last 64 bytes are held back. A 16-word command begun one word before the limit puts 15
    // words past it, and the end command takes the sixteenth.
    mgr.open[0] = poolOffset(words(end - 64));
    openBlockReset();
}

void commandBlockClose(PaintDescriptor* owner)
{
    if (!mgr.open) {
        if (!owner)
            return;
        // With an owner but no open block, an empty block is queued to carry the owner, so its
        // descriptor is marked done in order.
        commandBlockOpen(4);
    }
    std::uint32_t* b = mgr.open;
    bool commands = mgr.cursor > b + 7;
    if (commands) {
        append(kEngineCmdEnd);
        headerWrite(b, kEngineCmdExecute);
    }
    b[2] = 1;
    b[1] = owner ? arenaOff(owner) : 0;
    b[3] = commands ? 12 : 0;
    std::uint8_t* next = bytes(mgr.cursor);
    if (ringEnd() - next < kRingTailRoom)
        next = mgr.pool;
    b[0] = std::uint32_t(next - mgr.pool);
    if (!mgr.tail)
        mgr.tail = b;
    mgr.head = words(next);
    mgr.open = nullptr;
    mgr.cursor = mgr.limit = nullptr;
    std::uint32_t* finished = mgr.procs.submit(b);
    mgr.idle = 0;
    if (finished) {
        if (finished[1])
            arenaAt<PaintDescriptor>(finished[1])->engineState = 2;
        // Word 0 of the finished block leads to the next oldest; if that is the head, nothing is
        // outstanding.
        mgr.tail = atOffset(finished[0]) == mgr.head ? nullptr : atOffset(finished[0]);
    }
}

void commandBlockNext()
{
    commandBlockClose(nullptr);
    commandBlockOpen(mgr.ringSize >> 4);
}

int commandBlockRetire(int wait)
{
    std::uint32_t* b = mgr.procs.take ? mgr.procs.take(wait) : nullptr;
    if (!b)
        return 0;
    if (b[1])
        arenaAt<PaintDescriptor>(b[1])->engineState = 2;
    mgr.tail = atOffset(b[0]) == mgr.head ? nullptr : atOffset(b[0]);
    return 1;
}

void engineCommand(std::initializer_list<std::uint32_t> list)
{
    if (!mgr.open)
        commandBlockOpen(mgr.ringSize >> 4);
    for (std::uint32_t w : list)
        append(w);
    // Tested after the whole list is written, so a command is never split between two blocks.
    if (mgr.cursor >= mgr.limit)
        commandBlockNext();
}

void engineModeSend()
{
    if (mgr.mode == mgr.modeSent)
        return;
    engineCommand({kEngineCmdMode | (mgr.mode & 0xFFFF)});
    mgr.modeSent = mgr.mode;
}

void* engineDataAlloc(std::int32_t n, std::int32_t* granted)
{
    std::int32_t want = (n + 3) & ~3;
    std::uint8_t* end = mgr.pool + mgr.poolSize;
    // Recorded commands may still point into the data area, so the open block is submitted and
    // waited for before its space is reused. Addresses granted earlier are then no longer valid.
    if (end - mgr.dataCursor < want && mgr.dataCursor != dataStart()) {
        commandBlockClose(nullptr);
        engineFlushWait();
        commandBlockOpen(mgr.ringSize >> 2);
    }
    // A request larger than the whole area gets less: 5000 bytes from a 4096-byte area grants
    // 4096. Callers must check granted and work in pieces.
    std::int32_t grant = std::min<std::int32_t>(want, std::int32_t(end - mgr.dataCursor));
    std::uint8_t* at = mgr.dataCursor;
    mgr.dataCursor += grant & ~3;
    *granted = grant;
    return at;
}

// Queues the load in pieces, with mode bits 12 and 13 switched for its duration. The source is
// read when the commands run, so it must stay unchanged until a flush.
void engineMemoryLoad(std::uint32_t offset, const void* address, std::int32_t length)
{
    mgr.mode = (mgr.mode & ~0x3000u) | (((mgr.config >> 20) & 3) << 12);
    engineModeSend();
    const auto* p = static_cast<const std::uint8_t*>(address);
    while (length > 0) {
        std::int32_t n = std::min(length, kEngineTileLoadPiece);
        engineCommand({kEngineCmdTileLoad, offset, engineBusAddress(p), std::uint32_t(n)});
        offset += std::uint32_t(n);
        p += n;
        length -= n;
    }
    mgr.mode = (mgr.mode & ~0x3000u) | (((mgr.config >> 12) & 3) << 12);
    engineModeSend();
}

void engineFlushWait()
{
    if (mgr.open) {
        mgr.procs.lock();
        commandBlockClose(nullptr);
        mgr.procs.unlock();
    }
    if (!mgr.idle) {
        mgr.procs.kick();
        mgr.idle = 1;
    }
    // Operands are reusable only now, after the kick has waited for the commands that read them.
    mgr.dataCursor = dataStart();
}

void engineMemFill(void* data, std::uint32_t length, int fill, void*)
{
    if (!mgr.active) {
        std::memset(data, fill & 0xFF, length);
        return;
    }
    mgr.procs.lock();
    // The fill byte is repeated over the word, 0x5A becoming 0x5A5A5A5A. The fill is only queued,
    // so a flush is needed before the memory is read.
    engineCommand({kEngineCmdFillMemory, std::uint32_t(fill & 0xFF) * 0x01010101u, engineBusAddress(data), length});
    mgr.procs.unlock();
}

RenderMemoryView renderMemoryView()
{
    return RenderMemoryView{mgr.pool, mgr.poolSize, mgr.ringSize, mgr.dataSize, mgr.head,
                            mgr.tail, mgr.open, mgr.mode,     mgr.modeSent};
}

std::uint32_t* engineCursor()
{
    if (!mgr.open)
        commandBlockOpen(mgr.ringSize >> 4);
    return mgr.cursor;
}

// Can be negative once the cursor has passed the limit, and is 0 with no open block.
std::int32_t engineWordsLeft() { return mgr.open ? std::int32_t(mgr.limit - mgr.cursor) : 0; }

// Unlike engineCommand, this does not test the limit, so callers must watch engineWordsLeft
// themselves.
void engineWord(std::uint32_t word)
{
    if (!mgr.open)
        commandBlockOpen(mgr.ringSize >> 4);
    append(word);
}

std::uint32_t renderMemoryConfig() { return mgr.config; }

void renderMemoryModeBits(std::uint32_t mask, std::uint32_t bits) { mgr.mode = (mgr.mode & ~mask) | (bits & mask); }
