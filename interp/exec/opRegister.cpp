// Operator sets in VM and the built-in set tables.
#include "interp/exec/opRegister.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/memory/arena.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"

namespace {

// Keys and names from the list; the procedures come from the packages' start.
OperatorDef builtinOperators[kBuiltinOperatorCount] = {
#define OPERATOR_SET(key, level, text)
#define OPERATOR(key, ident, text, proc) {key, text, nullptr, false},
#define OPERATOR_BY_NAME(key, ident, text) {key, text, nullptr, true},
#include "interp/exec/operatorSets.def"
};

// The part of a set that its own line gives; SetTable works out where its operators start and how
// many there are.
struct SetHead {
    std::uint16_t key;
    std::uint8_t level;
    const char* description;
};

constexpr SetHead kSetHeads[] = {
#define OPERATOR_SET(key, level, text) {key, level, text},
#define OPERATOR(key, ident, text, proc)
#define OPERATOR_BY_NAME(key, ident, text)
#include "interp/exec/operatorSets.def"
};

constexpr int kSetCount = int(sizeof kSetHeads / sizeof kSetHeads[0]);

// Built at compile time by walking the operator keys once beside the sets. With three operators in
// the first set and two in the second, the sets get first 0, count 3 and first 3, count 2.
struct SetTable {
    OperatorSetDef sets[kSetCount];
    constexpr SetTable() : sets{}
    {
        constexpr std::uint16_t keys[] = {
#define OPERATOR_SET(key, level, text)
#define OPERATOR(key, ident, text, proc) key,
#define OPERATOR_BY_NAME(key, ident, text) key,
#include "interp/exec/operatorSets.def"
        };
        std::uint16_t at = 0;
        for (int s = 0; s < kSetCount; ++s) {
            sets[s] = OperatorSetDef{kSetHeads[s].key, kSetHeads[s].level, kSetHeads[s].description, at, 0};
            // Takes the run of operators that carry this set's key. One listed out of place stops
            // the walk there, which leaves the total short and fails the assertion below.
            while (at < kBuiltinOperatorCount && keys[at] == kSetHeads[s].key) {
                ++at;
                ++sets[s].count;
            }
        }
    }
};

constexpr SetTable kSetTable{};

// Every operator line follows its own set's line, in set order.
constexpr bool setsContiguous()
{
    int total = 0;
    for (const OperatorSetDef& s : kSetTable.sets)
        total += s.count;
    return total == kBuiltinOperatorCount;
}
static_assert(setsContiguous(), "operatorSets.def: operators must follow the line of their own set");

// These 8 bytes come before the entries, each the arena offset of a name record, or 0 while it has
// no name.
struct NameArrayHead {       // the header of a name array record
    std::uint8_t type;
    std::uint8_t flags;
    std::uint16_t size;
    std::uint16_t count;
    std::uint16_t reserved;
};

ArenaOffset* nameArrayEntries(ArenaOffset record)
{
    return reinterpret_cast<ArenaOffset*>(arenaAt<std::uint8_t>(record) + 8);
}

std::uint16_t nameArrayCount(ArenaOffset record)
{
    return record ? arenaAt<NameArrayHead>(record)->count : 0;
}

std::uint8_t* keyBytes() { return arenaAt<std::uint8_t>(vm.sharedRoot->operatorSetKeys.value); }

PSObject* nameArrays() { return arenaAt<PSObject>(vm.sharedRoot->operatorSetNames.value); }

// The current dynamic set: its key (0 until looked for) and next entry.
std::uint16_t dynamicKey = 0;
std::uint32_t dynamicNext = 0;

// Copies a name from VM into the operator table, which operatorObjectFromIndex reads. An index the
// table has no room for is skipped, and a zero record gives a null name.
void cacheName(std::uint32_t index, ArenaOffset record)
{
    if (index >= operatorTable.capacity)
        return;
    PSObject n = ObjectTemplates[kTemplateLiteralName];
    n.value = record;
    operatorTable.names[index] = record ? n : NullObject;
}

PSObject operatorObject(std::uint32_t index, ArenaOffset record)
{
    PSObject o = ObjectTemplates[kTemplateOperator];
    objectSetLength(o, index);
    o.value = record;
    return o;
}

} // namespace

const OperatorDef (&BuiltinOperators)[kBuiltinOperatorCount] = builtinOperators;

// Must run before operatorSetsRegisterPackage, which copies the procedures held at that moment.
void operatorProcSet(BuiltinOperatorIndex index, OperatorProc proc) { builtinOperators[index].proc = proc; }

const OperatorSetDef BuiltinOperatorSets[] = {
#define OPERATOR_SET(key, level, text) {key, level, text, 0, 0},
#define OPERATOR(key, ident, text, proc)
#define OPERATOR_BY_NAME(key, ident, text)
#include "interp/exec/operatorSets.def"
};
const int kBuiltinOperatorSetCount = kSetCount;

const OperatorSetDef* builtinOperatorSet(std::uint16_t key)
{
    for (const OperatorSetDef& s : kSetTable.sets)
        if (s.key == key)
            return &s;
    return nullptr;
}

// Decides how operatorDynamicNew numbers operators: from the sets in VM when both shared objects
// are there, else from the table's count.
bool operatorSetsPresent()
{
    return vm.sharedRoot && objectType(vm.sharedRoot->operatorSetKeys) == kTypeString &&
           objectType(vm.sharedRoot->operatorSetNames) == kTypeArray &&
           vm.sharedRoot->operatorSetKeys.value != 0;
}

int operatorSetSlots()
{
    if (!operatorSetsPresent())
        return 0;
    // A key takes two bytes, and a slot needs both a key and an array entry: 40 key bytes with 15
    // arrays give 15 slots.
    std::uint32_t keys = objectLength(vm.sharedRoot->operatorSetKeys) / 2;
    std::uint32_t arrays = objectLength(vm.sharedRoot->operatorSetNames);
    return int(keys < arrays ? keys : arrays);
}

std::uint16_t operatorSetKey(int slot)
{
    // Keys are stored high byte first whatever the host's byte order, so 0x0102 is the bytes 1, 2.
    const std::uint8_t* b = keyBytes() + 2 * slot;
    return std::uint16_t((b[0] << 8) | b[1]);
}

ArenaOffset operatorSetNames(int slot)
{
    // A slot whose key is claimed but whose names are not allocated yet answers 0, and so counts
    // as an empty set.
    const PSObject& o = nameArrays()[slot];
    return objectFullType(o) == kSubtypeNameArray ? o.value : 0;
}

std::uint32_t operatorSetCount(int slot) { return nameArrayCount(operatorSetNames(slot)); }

// Answers the slot of a key and, in base, the operator index of its first entry, which is the sum
// of the counts in the slots before it: after sets of 30 and 20 the base is 50. Indices thus
// depend on slot order and on stored counts, and neither may change once operators are in use.
int operatorSetFind(std::uint16_t key, bool create, std::uint32_t* base)
{
    int slots = operatorSetSlots();
    if (slots == 0)
        CantHappenForExport(kFatalOperatorSetTable);
    std::uint32_t sum = 0;
    for (int slot = 0; slot < slots; ++slot) {
        std::uint16_t k = operatorSetKey(slot);
        if (k == key) {
            *base = sum;
            return slot;
        }
        // Slots fill from the front, so a zero key ends the search. Creating claims this slot by
        // writing its key; the name array comes later, from operatorSetRegister.
        if (k == 0) {
            if (!create)
                return -1;
            std::uint8_t* b = keyBytes() + 2 * slot;
            b[0] = std::uint8_t(key >> 8);
            b[1] = std::uint8_t(key);
            *base = sum;
            return slot;
        }
        sum += operatorSetCount(slot);
    }
    if (!create)
        return -1;
    raiseLimitCheck();
}

void operatorSetRegister(const OperatorProc* procs, std::uint32_t count, std::uint16_t key)
{
    std::uint32_t base = 0;
    int slot = operatorSetFind(key, true, &base);
    // True for a slot just claimed, and also for one whose allocation failed earlier, so a later
    // call can complete it.
    if (!operatorSetNames(slot)) {
        VMSpace* previous = vm.currentSpace;
        PSObject names;
        ErrorFrame frame;
        if (frame.protect([&] {
                vmSelectSpace(true);
                nameArrayAlloc(count, &names);
            })) {
            // The caller's space is restored on both paths, here before the error goes on to the
            // outer frame.
            vm.currentSpace = previous;
            frame.reraise();
        }
        vm.currentSpace = previous;
        const PSObject& arrays = vm.sharedRoot->operatorSetNames;
        // Write access is added only to the attributes passed in, so the checked store goes
        // through while the shared object keeps its own access.
        arrayPutChecked(arrays.attr | kAttrAccessWrite, arrays.value, std::uint32_t(slot), names);
    } else {
        // The count stored in VM wins over the argument, because the bases of later sets are
        // summed from stored counts.
        count = operatorSetCount(slot);
    }
    operatorTableGrow(base, count);
    ArenaOffset record = operatorSetNames(slot);
    const ArenaOffset* entries = nameArrayEntries(record);
    for (std::uint32_t i = 0; i < count; ++i) {
        cacheName(base + i, entries[i]);
        // A null list or null entry leaves the procedure already there, which in a newly grown
        // entry is unregisteredOp.
        if (procs && procs[i])
            operatorTable.procs[base + i] = procs[i];
    }
}

void operatorSetsRegisterPackage(int package)
{
    for (const OperatorSetDef& s : kSetTable.sets) {
        // The high byte of a key is its package: 0x0203 is a set of package 2. Sets above the
        // current language level are left out.
        if ((s.key >> 8) != package || s.level > vm.languageLevel)
            continue;
        OperatorProc procs[256];
        for (std::uint16_t i = 0; i < s.count; ++i)
            procs[i] = BuiltinOperators[s.first + i].proc;
        operatorSetRegister(procs, s.count, s.key);
    }
}

// The reverse of operatorSetFind: with sets of 30 and 20, index 35 is entry 5 of the second. An
// index past the last set answers 0.
ArenaOffset operatorSetNameOf(std::uint32_t index)
{
    int slots = operatorSetSlots();
    std::uint32_t base = 0;
    for (int slot = 0; slot < slots && operatorSetKey(slot) != 0; ++slot) {
        std::uint32_t n = operatorSetCount(slot);
        if (index < base + n)
            return nameArrayEntries(operatorSetNames(slot))[index - base];
        base += n;
    }
    return 0;
}

void operatorDynamicReset()
{
    dynamicKey = 0;
    dynamicNext = 0;
}

// Gives a new operator the next free entry of the newest dynamic set and opens another set when
// that one is full. The name is stored in VM, so a later start over the same VM finds the entry
// taken; the procedure lives only in the operator table.
void operatorDynamicSetNew(const PSObject& name, OperatorProc proc, PSObject* out)
{
    std::uint32_t base = 0;
    if (dynamicKey == 0) {
        // Dynamic sets have consecutive keys, so the last key found before a gap is the newest
        // set.
        for (std::uint16_t k = kOperatorDynamicKeyFirst; operatorSetFind(k, false, &base) >= 0; ++k)
            dynamicKey = k;
        // With no dynamic set in VM, this makes the first call look like a full set, and the test
        // below then creates one.
        dynamicNext = kOperatorDynamicBlock;
        if (dynamicKey) {
            int slot = operatorSetFind(dynamicKey, false, &base);
            const ArenaOffset* e = nameArrayEntries(operatorSetNames(slot));
            // Entries fill in order, so the first one without a name is where numbering goes on:
            // 12 names give entry 12.
            for (dynamicNext = 0; dynamicNext < kOperatorDynamicBlock && e[dynamicNext]; ++dynamicNext) {
            }
            // Brings the names already in VM into the operator table; no procedures are given, as
            // VM does not hold them.
            operatorSetRegister(nullptr, kOperatorDynamicBlock, dynamicKey);
        }
    }
    if (dynamicNext >= kOperatorDynamicBlock) {
        std::uint16_t key = dynamicKey ? std::uint16_t(dynamicKey + 1) : kOperatorDynamicKeyFirst;
        operatorSetRegister(nullptr, kOperatorDynamicBlock, key);
        // Changed only after the registration, which can raise; a failure leaves the old full set
        // current and the next call tries again.
        dynamicKey = key;
        dynamicNext = 0;
    }
    int slot = operatorSetFind(dynamicKey, false, &base);
    std::uint32_t index = base + dynamicNext;
    nameArrayEntries(operatorSetNames(slot))[dynamicNext] = name.value;
    ++dynamicNext;
    // Needs the table grown over this index already, which operatorSetRegister did when the set
    // was created or first found.
    operatorTableSet(index, proc);
    cacheName(index, name.value);
    *out = operatorObject(index, name.value);
}

void registerOperator(const char* name, OperatorProc proc) { operatorRegister(name, proc); }

void registerOperators(const RegisterEntry* table)
{
    for (; table->name; ++table)
        operatorRegister(table->name, table->proc);
}

void operatorSetNameStore(std::uint16_t key, std::uint32_t entry, const PSObject& name)
{
    std::uint32_t base = 0;
    int slot = operatorSetFind(key, false, &base);
    // The set must be registered already: one without a name array has count 0, so every entry is
    // fatal.
    if (slot < 0 || entry >= operatorSetCount(slot))
        CantHappenForExport(kFatalOperatorSetTable);
    nameArrayEntries(operatorSetNames(slot))[entry] = name.value;
    // The cached copy must follow the VM record, or operator objects made from the index would
    // carry the old name.
    cacheName(base + entry, name.value);
}

void namesFromCStrings(const NameEntry* table)
{
    for (; table->text; ++table)
        nameFromCString(table->text, table->out);
}

void nameDefineUnlessBound(const char* text, const PSObject& value)
{
    PSObject name;
    nameFromCStringPermanent(text, &name);
    name.attr &= ~kAttrExecutable;
    PSObject found;
    // A binding anywhere on the dictionary stack wins, even outside the current dictionary, where
    // the new one would go.
    if (dictStackLoad(name, &found))
        return;
    dictDef(name, value);
}
