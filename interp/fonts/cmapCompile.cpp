// CMap compilation: records of open compilations, the ranges they collect
// and the operators of the CIDInitN procedure set.
#include "interp/fonts/cmapCompile.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/exec/operatorSupport.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/pool.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/arrayOps.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/fonts/cmapCodeMap.h"
#include "interp/fonts/fontNames.h"
#include "interp/fonts/glyphNames.h"
#include "interp/fonts/show.h"

// Collects the code ranges of CMaps under construction and compiles them into the code map of the
// CMap dictionary. cidBegincmapOp pushes a record on the current context's list, the range
// operators add nodes to one of its three trees through codeRangeAdd or nodeAdd, and cidEndcmapOp
// hands the trees to codeMapCompile and pops the record. The operators that need an open record
// run inside withRecord, so one that fails also discards its compilation. All records draw their
// nodes from one pool, which cmapModuleInit must create before a compilation can open. A restore
// closes records through restoreHook.
struct CMapCompileRecord {
    CMapCompileRecord* previous;
    CodeRangeTree trees[3]; // mapping, notdef, codespace
    std::uint32_t font;     // current font index
    std::uint32_t highestFont;
    std::int32_t saveLevel;
};

namespace {

// Nodes of all open compilations; a CMap that would need more is refused
// (limitcheck) instead of taking the whole memory.
constexpr std::int32_t kNodeLimit = 1 << 18;
// The largest CID a glyph key holds.
constexpr std::int64_t kLargestCID = 0xFFFF;
// Values of ranges whose codes do not each take a value of their own.
constexpr std::int64_t kAnyValue = std::int64_t(1) << 40;

PoolRecord* nodePool = nullptr;

// Answers none both when there is no pool and when the pool gives no node. nodeNew turns that into
// a limitcheck, while the tree code gets this function as its allocator and reports the failure by
// its return value.
CodeRangeNode* nodeAllocate()
{
    auto* n = nodePool ? static_cast<CodeRangeNode*>(poolTryGet(nodePool)) : nullptr;
    if (n)
        std::memset(n, 0, sizeof *n);
    return n;
}

void nodeFree(CodeRangeNode* n) { poolPut(nodePool, n); }

// A reference to the list head in the context's font record, so assigning to current() pushes or
// pops a record.
CMapCompileRecord*& current() { return fontContext()->cmapRecord; }

// Closes the innermost compilation and does nothing when none is open. The trees go first, which
// gives their nodes and list heads back to the shared pool. The record is unlinked before it is
// freed, because the next record out is read from it.
void recordPop()
{
    CMapCompileRecord* r = current();
    if (!r)
        return;
    for (CodeRangeTree& t : r->trees)
        rangeTreeClear(&t);
    current() = r->previous;
    memFree(r);
}

CMapCompileRecord* openRecord()
{
    CMapCompileRecord* r = current();
    if (!r)
        raiseTypeCheck();
    return r;
}

// Runs an operator's body with an open record: any error closes it.
template <typename Body>
void withRecord(Body&& body)
{
    // Looked up before the frame is set, so the typecheck for having no open compilation goes
    // straight to the caller and closes nothing.
    CMapCompileRecord* r = openRecord();
    ErrorFrame frame;
    // When the body succeeds the record stays open for the next operator. On an error it is popped
    // with all the ranges collected so far, and the same error is raised again.
    if (frame.protect([&] { body(r); })) {
        recordPop();
        frame.reraise();
    }
}

struct Code {
    std::uint32_t value;
    std::uint32_t bytes;
};

// Reads the string as a big-endian number and keeps its length, since the one-byte code 41 and the
// two-byte code 0041 have the same value but are different codes.
Code codeOf(const PSObject& s)
{
    if (objectType(s) != kTypeString || objectLength(s) < 1 || objectLength(s) > 4)
        raiseTypeCheck();
    const auto* p = arenaAt<const std::uint8_t>(s.value);
    Code c{0, objectLength(s)};
    for (std::uint32_t i = 0; i < c.bytes; ++i)
        c.value = (c.value << 8) | p[i];
    return c;
}

// Pops a range's high and low strings (high on top).
void rangePop(Code* low, Code* high)
{
    PSObject h, l;
    opStackPop(&h);
    opStackPop(&l);
    *high = codeOf(h);
    *low = codeOf(l);
    // This compares whole numbers only. The two-byte range 8150 to 8240 passes here and is refused
    // later in boxRuns, because its last byte would run from 50 down to 40.
    if (low->bytes != high->bytes || high->value < low->value)
        raiseTypeCheck();
}

CodeRangeNode* nodeNew()
{
    CodeRangeNode* n = nodeAllocate();
    if (!n)
        raiseLimitCheck();
    return n;
}

// Takes right-justified codes and stores them left-justified. For the two-byte range 8140 to 817E
// the shift is 16, which gives low 81400000, high 817EFFFF and count 62; with kind kCodeCID and no
// destination the flags are hex 41. The node copies the record's current font.
void nodeAdd(CMapCompileRecord* r, CodeRangeTree* tree, std::uint32_t low, std::uint32_t high, std::uint32_t bytes,
             std::uint32_t value, std::uint32_t destination, std::uint8_t kind)
{
    std::uint32_t shift = 32 - 8 * bytes;
    CodeRangeNode* n = nodeNew();
    n->low = low << shift;
    n->high = (high << shift) | codeFill(bytes);
    n->count = std::uint8_t(high - low);
    n->value = value;
    n->font = std::uint8_t(r->font);
    n->flags = codeFlags(bytes, destination, kind);
    rangeTreeInsert(tree, n);
}

// Calls run(first code, last code) for each run of last bytes in the box of
// codes between low and high, in increasing code order.
template <typename Run>
void boxRuns(Code low, Code high, Run&& run)
{
    // Each byte position runs over its own span. From 8140 to 827E the runs are 8140 to 817E and
    // 8240 to 827E, and the codes 817F to 823F are left out. A one-byte code has no leading bytes
    // and gives exactly one run.
    std::uint32_t n = low.bytes;
    std::uint32_t lastLow = low.value & 0xFF, lastHigh = high.value & 0xFF;
    if (lastHigh < lastLow)
        raiseTypeCheck();
    // The leading bytes, odometer-fashion.
    std::uint8_t lo[3] = {}, hi[3] = {}, at[3] = {};
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        std::uint32_t shift = 8 * (n - 1 - i);
        lo[i] = std::uint8_t(low.value >> shift);
        hi[i] = std::uint8_t(high.value >> shift);
        at[i] = lo[i];
    }
    for (;;) {
        std::uint32_t prefix = 0;
        for (std::uint32_t i = 0; i + 1 < n; ++i)
            prefix = (prefix << 8) | at[i];
        run((prefix << 8) | lastLow, (prefix << 8) | lastHigh);
        // Finds the rightmost leading byte that has not reached its high value and sets those
        // after it back to their low values. When there is none, the run just handed out was the
        // last.
        std::int32_t i = std::int32_t(n) - 2;
        while (i >= 0 && at[i] == hi[i]) {
            at[i] = lo[i];
            --i;
        }
        if (i < 0)
            return;
        ++at[i];
    }
}

// Adds a range: one node when the codes agree in all but their last byte
// (and for codespace ranges), else one node per run of the box.
void codeRangeAdd(CMapCompileRecord* r, Code low, Code high, std::int64_t value, std::uint32_t destination,
                  std::uint8_t kind, CodeRangeTree* tree, std::int64_t largest)
{
    std::uint32_t n = low.bytes;
    bool single = kind == kCodeNone || (low.value >> 8) == (high.value >> 8);
    if (single) {
        // The last code's value must fit, not just the first. From CID 65500 a range of 36 codes
        // ends at 65535 and passes, while 37 codes raise a rangecheck.
        if (kind != kCodeNone && value + (high.value - low.value) > largest)
            raiseRangeCheck();
        nodeAdd(r, tree, low.value, high.value, n, std::uint32_t(value), destination, kind);
        return;
    }
    // Count first: the last value must fit.
    std::int64_t codes = 0;
    boxRuns(low, high, [&](std::uint32_t a, std::uint32_t b) { codes += b - a + 1; });
    // For 8140 to 827E from CID 100 there are two runs of 63 codes, 126 in all, so the last CID is
    // 225 and the second run starts at 163. Checking before the first node is added keeps a
    // refused range out of the tree.
    if (value + codes - 1 > largest)
        raiseRangeCheck();
    boxRuns(low, high, [&](std::uint32_t a, std::uint32_t b) {
        nodeAdd(r, tree, a, b, n, std::uint32_t(value), destination, kind);
        value += b - a + 1;
    });
}

std::int64_t cidPop()
{
    PSObject v;
    opStackPop(&v);
    if (objectType(v) != kTypeInteger)
        raiseTypeCheck();
    std::int64_t cid = objectInt(v);
    if (cid < 0 || cid > kLargestCID)
        raiseRangeCheck();
    return cid;
}

// The id takes the place of a CID: cidBfrangeOp stores it as the value of a kCodeCID node.
std::uint16_t glyphNameId(const PSObject& name)
{
    if (objectType(name) != kTypeName)
        raiseTypeCheck();
    const std::uint8_t* text = nullptr;
    std::uint32_t length = 0;
    nameText(name, &text, &length);
    return glyphNameIntern(length, reinterpret_cast<const char*>(text), true);
}

// The compiled map's array and strings, made in VM.
struct CompileTarget {
    PSObject array;
};

// Errors raised while the array is made must not jump out through codeMapCompile, so the frame
// catches them here and they become a false answer, which cidEndcmapOp in the end reports as a
// limitcheck.
bool arrayMake(void* data, std::uint32_t n)
{
    auto* t = static_cast<CompileTarget*>(data);
    ErrorFrame frame;
    return !frame.protect([&] {
        vmAllocArray(n, &t->array);
        for (std::uint32_t i = 0; i < n; ++i)
            arrayPutChecked(t->array.attr | kAttrAccessWrite, t->array.value, i, NullObject);
        // The map is defined in whatever dictionary is on top of the dictionary stack, so
        // cid_endcmap has to run while the CMap dictionary is still the current one.
        PSObject dict;
        dictStackTop(&dict);
        dictPut(dict, fontName(kFnCodeMap), t->array);
    });
}

std::uint8_t* stringMake(void* data, std::uint32_t size, std::uint32_t index)
{
    auto* t = static_cast<CompileTarget*>(data);
    std::uint8_t* bytes = nullptr;
    ErrorFrame frame;
    if (frame.protect([&] {
            PSObject s;
            vmAllocString(size, &s);
            // Write access is added only to the attributes passed to this call; the array object
            // kept in the target stays as it was.
            arrayPutChecked(t->array.attr | kAttrAccessWrite, t->array.value, index, s);
            bytes = arenaAt<std::uint8_t>(s.value);
        }))
        return nullptr;
    return bytes;
}

void restoreHook(int phase, const RestoreNotice* notice)
{
    if (phase != kPhaseRestore)
        return;
    // Goes from the innermost record outward and stops at the first one that stays. A record
    // opened at save level 3 is closed when the notice's level is 2 and kept when it is 3.
    while (current() && notice->level < current()->saveLevel)
        recordPop();
}

} // namespace

void cmapModuleInit(int stage)
{
    switch (stage) {
    case 0:
        nodePool = poolCreate(sizeof(CodeRangeNode), 0, kNodeLimit, 0, 0);
        break;
    case 1:
        restoreNotifyRegister(restoreHook, 1u << kPhaseRestore);
        break;
    default: {
        // CIDInitN, as the image holds it (while the image is being built it
        // is not there yet).
        PSObject key, procSet;
        nameFromCString("@cidinitn", &key);
        key.attr &= ~kAttrExecutable;
        if (!dictGetNoCheck(indexedDictObject(true, kGlobalRootInternaldict), key, &procSet) ||
            objectType(procSet) != kTypeDictionary)
            return;
        // operatorRegisterList is given no dictionary, so the procedure set is made the current
        // one around the call.
        dictStackBegin(procSet);
        static const OperatorListEntry operators[] = {
            {"cid_begincmap", cidBegincmapOp}, {"cid_endcmap", cidEndcmapOp},   {"cid_usecmap", cidUsecmapOp},
            {"cid_usefont", cidUsefontOp},     {"cid_Codespace", cidCodespaceOp}, {"cid_bfrange", cidBfrangeOp},
            {"cid_range", cidRangeOp},         {"cid_notdef", cidNotdefOp},       {nullptr, nullptr},
        };
        operatorRegisterList(operators);
        dictStackEnd();
        break;
    }
    }
}

std::int32_t cmapCompileDepth()
{
    std::int32_t n = 0;
    for (CMapCompileRecord* r = fontContext()->cmapRecord; r; r = r->previous)
        ++n;
    return n;
}

void cidBegincmapOp()
{
    auto* r = static_cast<CMapCompileRecord*>(memAlloc(sizeof(CMapCompileRecord)));
    if (!r)
        raiseLimitCheck();
    // The zeros matter on failure too: when one tree cannot be set up, all three are cleared,
    // including those rangeTreeInit has not reached.
    std::memset(r, 0, sizeof *r);
    for (CodeRangeTree& t : r->trees)
        if (!rangeTreeInit(&t, nodeAllocate, nodeFree)) {
            for (CodeRangeTree& u : r->trees)
                rangeTreeClear(&u);
            memFree(r);
            raiseLimitCheck();
        }
    // The record is linked only once it is complete, so a failed begin leaves the compilations
    // already open as they were. restoreHook compares this level.
    r->saveLevel = vm.localLevel;
    r->previous = current();
    current() = r;
}

void cidEndcmapOp()
{
    withRecord([](CMapCompileRecord* r) {
        CompileTarget target{NullObject};
        if (codeMapCompile(kCodeMapStringLimit, r->trees, arrayMake, stringMake, &target) != 0)
            raiseLimitCheck();
    });
    // Reached only on success. After an error withRecord has already popped the record, and a
    // second pop here would close an outer compilation.
    recordPop();
}

void cidUsecmapOp()
{
    withRecord([](CMapCompileRecord* r) {
        PSObject cmap;
        // The operand is only looked at here. A dictionary is used as it stands; anything else
        // stays on the stack as the key for findresource, whose result the pop below takes.
        opStackTop(&cmap);
        if (objectType(cmap) != kTypeDictionary) {
            // The CMap of that name: its error, when it cannot be had, is
            // this operator's.
            if (executeCString("/CMap findresource") != 0)
                raisePendingError();
        }
        opStackPop(&cmap);
        if (objectType(cmap) != kTypeDictionary)
            raiseTypeCheck();
        PSObject map;
        dictGet(cmap, fontName(kFnCodeMap), &map);
        // codeMapLoad expects a map that has passed this check, so the order matters. The loaded
        // entries join the same trees as the CMap's own ranges, where later definitions override
        // them.
        if (!codeMapCheck(map))
            raiseInvalidFont();
        if (codeMapLoad(map, r->trees) != 0)
            raiseLimitCheck();
    });
}

void cidUsefontOp()
{
    withRecord([](CMapCompileRecord* r) {
        PSObject v;
        opStackPop(&v);
        if (objectType(v) != kTypeInteger)
            raiseTypeCheck();
        // A font index is one byte of every range.
        if (objectInt(v) < 0 || objectInt(v) > 255)
            raiseRangeCheck();
        // Holds for ranges added from now on; nodes already in the trees keep the font they were
        // given.
        r->font = std::uint32_t(objectInt(v));
        if (r->font > r->highestFont)
            r->highestFont = r->font;
    });
}

void cidCodespaceOp()
{
    withRecord([](CMapCompileRecord* r) {
        Code low, high;
        rangePop(&low, &high);
        // The limit of 0 is not applied, because codeRangeAdd skips the check for kCodeNone and
        // makes a single node.
        codeRangeAdd(r, low, high, 0, 0, kCodeNone, &r->trees[kCodeMapCodespace], 0);
    });
}

void cidRangeOp()
{
    withRecord([](CMapCompileRecord* r) {
        // The CID lies above the two strings on the stack, so it has to be popped before rangePop.
        std::int64_t cid = cidPop();
        Code low, high;
        rangePop(&low, &high);
        codeRangeAdd(r, low, high, cid, 0, kCodeCID, &r->trees[kCodeMapMapping], kLargestCID);
    });
}

void cidNotdefOp()
{
    withRecord([](CMapCompileRecord* r) {
        std::int64_t cid = cidPop();
        Code low, high;
        rangePop(&low, &high);
        // Every code of a notdef range maps to the one CID.
        codeRangeAdd(r, low, high, cid, 0, kCodeCID, &r->trees[kCodeMapNotdef], kAnyValue);
    });
}

void cidBfrangeOp()
{
    withRecord([](CMapCompileRecord* r) {
        PSObject destination;
        opStackPop(&destination);
        Code low, high;
        rangePop(&low, &high);
        CodeRangeTree* tree = &r->trees[kCodeMapMapping];
        switch (objectType(destination)) {
        case kTypeString: {
            // An entry holds a new code of one to four bytes.
            std::uint32_t length = objectLength(destination);
            if (length < 1 || length > 4)
                raiseRangeCheck();
            Code to = codeOf(destination);
            // With destination 0041, the codes 20 to 22 map to 0041, 0042 and 0043, each two bytes
            // long. One node holds this, as only the low code's value is stored.
            codeRangeAdd(r, low, high, to.value, to.bytes, kCodeByteCode, tree, kAnyValue);
            break;
        }
        case kTypeName:
            nodeAdd(r, tree, low.value, low.value, low.bytes, glyphNameId(destination), 0, kCodeCID);
            break;
        case kTypeArray:
        case kTypePackedArray: {
            // One name is taken for each code, in the order boxRuns gives them, and each code gets
            // its own node because name ids need not be consecutive. Too few names raise a
            // rangecheck; names left over are ignored.
            std::uint32_t next = 0, count = objectLength(destination);
            boxRuns(low, high, [&](std::uint32_t a, std::uint32_t b) {
                for (std::uint32_t code = a; code <= b; ++code) {
                    if (next >= count)
                        raiseRangeCheck();
                    PSObject name;
                    arrayGetNoAccessCheck(destination, next++, &name);
                    nodeAdd(r, tree, code, code, low.bytes, glyphNameId(name), 0, kCodeCID);
                }
            });
            break;
        }
        default:
            raiseTypeCheck();
        }
    });
}
