// What the filter targets share: literal names, strings of the input's
// bytes, the target procedure {collect} that keeps what an encoder writes,
// and a filter made by the filter operator.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzzSupport.h"
#include "interp/error/error.h"
#include "interp/exec/execOperators.h"
#include "interp/memory/vm.h"
#include "interp/objects/name.h"
#include "interp/objects/objectStack.h"
#include "interp/streams/filter.h"

namespace fuzz {

inline PSObject literalName(const char* text)
{
    PSObject n;
    nameFromCString(text, &n);
    n.attr &= ~kAttrExecutable;
    return n;
}

inline PSObject bytesString(const std::uint8_t* data, std::size_t size)
{
    PSObject s;
    vmAllocString(std::uint32_t(size), &s);
    if (size)
        std::memcpy(arenaAt<std::uint8_t>(s.value), data, size);
    return s;
}

// What the target procedure {collect} has been given.
inline std::string& collectedBytes()
{
    static std::string kept;
    return kept;
}

inline void collectOp()
{
    bool more = opStackPopBool();
    PSObject s;
    opStackPopString(&s);
    if (objectLength(s))
        collectedBytes().append(arenaAt<char>(s.value), objectLength(s));
    PSObject next;
    vmAllocString(more ? 1024 : 0, &next);
    opStackPush(next);
}

// Pushes a new procedure {collect} and empties what was collected.
inline void pushCollectTarget()
{
    static PSObject op = NullObject;
    std::uint32_t index = objectLength(op);
    if (objectIsNull(op) || index >= operatorTable.count || operatorTable.procs[index] != collectOp)
        operatorDynamicNew(literalName("collect"), collectOp, &op);
    collectedBytes().clear();
    PSObject target;
    vmAllocArray(1, &target);
    arenaAt<PSObject>(target.value)[0] = op;
    target.attr |= kAttrExecutable;
    opStackPush(target);
}

// Runs filter over the operands pushed by push: the file it leaves, which
// also stays on the operand stack, where the collector sees it while a
// procedure runs (the caller drops it).  What push allocates goes on the
// operand stack at once: an object held only by the caller is no root, and
// the next allocation may collect it.
template <typename Push>
bool makeFilter(const char* name, Push&& push, PSObject* file)
{
    ErrorFrame frame;
    return !frame.protect([&] {
        push();
        opStackPush(literalName(name));
        filterOperator();
        opStackTop(file);
    });
}

} // namespace fuzz
