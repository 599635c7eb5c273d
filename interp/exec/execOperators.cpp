// The operator table and operator registration.
#include "interp/exec/execOperators.h"

#include "interp/error/error.h"
#include "interp/exec/engine.h"
#include "interp/exec/opRegister.h"
#include "interp/memory/heap.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/packedArray.h"

OperatorTable operatorTable{};

namespace {

constexpr std::uint32_t kInternalOperatorDictIndex = 5;

// The lookup operatorTableGrow installs for packed operators: it turns a bare 16-bit index back
// into a full operator object with its name.
PSObject packedOperator(std::uint16_t index)
{
    PSObject o;
    operatorObjectFromIndex(index, &o);
    return o;
}

PSObject operatorObject(std::uint32_t index, const PSObject& name)
{
    PSObject o = ObjectTemplates[kTemplateOperator];
    objectSetLength(o, index);
    o.value = name.value;
    return o;
}

} // namespace

void operatorTableReset()
{
    operatorTable = OperatorTable{};
    operatorDynamicReset();
    // With the table empty, operatorObjectFromIndex would stop fatally on every index, so the
    // packed lookup is taken out until the next growth installs it again.
    packedOperatorLookupSet(nullptr);
}

void operatorTableGrow(std::uint32_t base, std::uint32_t count)
{
    std::uint32_t want = base + count;
    // An index must fit in 16 bits, so 0xFFFF is the last one and 0x10000 entries are the most the
    // table can hold.
    if (want > 0x10000u)
        raiseLimitCheck();
    if (want > operatorTable.capacity) {
        // Capacity rises by at least one block, so single registrations do not reallocate each
        // time: from 50, a want of 51 gives 100, while a want of 300 gives exactly 300.
        std::uint32_t capacity = want > operatorTable.capacity + kOperatorDynamicBlock
                                     ? want
                                     : operatorTable.capacity + kOperatorDynamicBlock;
        auto* procs = static_cast<OperatorProc*>(
            memRealloc(operatorTable.procs, capacity * std::uint32_t(sizeof(OperatorProc))));
        if (!procs)
            raiseLimitCheck();
        // Stored before the second reallocation, because the old block may be gone already. If the
        // names then fail to grow, the table still points at live memory and capacity still tells
        // the usable size.
        operatorTable.procs = procs;
        auto* names = static_cast<PSObject*>(memRealloc(operatorTable.names, capacity * 8));
        if (!names)
            raiseLimitCheck();
        operatorTable.names = names;
        // Only the added entries are filled; the older ones keep their procedures and names.
        for (std::uint32_t i = operatorTable.capacity; i < capacity; ++i) {
            procs[i] = unregisteredOp;
            names[i] = NullObject;
        }
        operatorTable.capacity = capacity;
        packedOperatorLookupSet(packedOperator);
    }
    // The count only rises, so registering a set again over a range already covered leaves it as
    // it is.
    if (operatorTable.count < want)
        operatorTable.count = want;
}

void operatorTableSet(std::uint32_t index, OperatorProc proc)
{
    // Tested against count, not capacity: entries between the two are allocated but belong to no
    // operator yet.
    if (index >= operatorTable.count)
        CantHappenForExport(kFatalOperatorIndex);
    operatorTable.procs[index] = proc;
}

void unregisteredOp() { raiseErrorIndex(kErrNameUnregistered); }

void operatorObjectFromIndex(std::uint16_t index, PSObject* out)
{
    if (index >= operatorTable.count)
        CantHappenForExport(kFatalOperatorIndex);
    *out = operatorObject(index, operatorTable.names[index]);
}

void operatorDynamicNew(const PSObject& name, OperatorProc proc, PSObject* out)
{
    if (operatorSetsPresent()) {
        // With operator sets in VM the index comes from a dynamic set.
        operatorDynamicSetNew(name, proc, out);
        return;
    }
    std::uint32_t index = operatorTable.count;
    // The new index is the old count; the growth makes it valid, and raises before anything is
    // written when there is no room.
    operatorTableGrow(index, 1);
    operatorTable.procs[index] = proc;
    operatorTable.names[index] = name;
    operatorTable.names[index].attr &= ~kAttrExecutable;
    *out = operatorObject(index, name);
}

void operatorRegister(const char* text, OperatorProc proc)
{
    PSObject name;
    nameFromCString(text, &name);
    name.attr &= ~kAttrExecutable;
    PSObject found;
    // The search covers the whole dictionary stack, while a new definition goes into the current
    // dictionary only.
    if (!dictStackLoad(name, &found)) {
        PSObject op;
        operatorDynamicNew(name, proc, &op);
        dictDef(name, op);
        return;
    }
    if (objectType(found) != kTypeOperator)
        return;
    std::uint32_t index = objectLength(found);
    if (index >= operatorTable.count)
        CantHappenForExport(kFatalOperatorIndex);
    OperatorProc held = operatorTable.procs[index];
    // Registering the same procedure twice is accepted, so a repeated start does no harm; only a
    // different one clashes.
    if (held != unregisteredOp && held != proc) {
        raiseInvalidAccess();
        return;
    }
    operatorTable.procs[index] = proc;
}

void operatorRegisterList(const OperatorListEntry* list)
{
    for (; list->name; ++list)
        operatorRegister(list->name, list->proc);
}

PSObject internalOperatorDict()
{
    PSObject d = ObjectTemplates[kTemplateDictionary];
    objectSetLength(d, 1);
    d.value = kInternalOperatorDictIndex;
    return d;
}

void operatorRegisterInDict(const char* text, OperatorProc proc, int access, PSObject* out)
{
    PSObject name;
    nameFromCString(text, &name);
    name.attr &= ~kAttrExecutable;
    PSObject dict = internalOperatorDict();
    PSObject found;
    if (dictGetNoCheck(dict, name, &found) && objectType(found) == kTypeOperator) {
        // The operator found keeps its index and access field, so the access argument counts only
        // for a new one. Unlike operatorRegister, this replaces a held procedure without a clash
        // test.
        operatorTableSet(objectLength(found), proc);
        *out = found;
        return;
    }
    operatorDynamicNew(name, proc, out);
    // Set before the dictionary store, so that the stored copy carries the access field too.
    objectSetAccess(*out, access);
    dictPutNoCheck(dict, name, *out);
}

PSObject operatorRegisterInternal(const char* name, OperatorProc proc)
{
    PSObject op;
    operatorRegisterInDict(name, proc, controlKindOfName(name), &op);
    return op;
}
