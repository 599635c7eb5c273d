// Per-context data blocks.
#include "interp/exec/contextData.h"

#include <cstring>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"

namespace {

// Null until stage 0 has run and after a reset; contextDataRegister then ends fatally, while
// contextDataEvent and contextDataCurrent accept it.
ContextDataRegistry* registry = nullptr;

void pointVariables(void* block)
{
    for (ContextDataRegistration* r = registry->first; r; r = r->next)
        if (r->variable)
            *r->variable = block ? static_cast<std::uint8_t*>(block) + r->offset : nullptr;
}

// ---- The VM's pieces --------------------------------------------------------------

struct VMContextPiece {
    ArenaOffset context;
    ArenaOffset changeLog;
};
struct VMSpacePiece {
    ArenaOffset current;
    ArenaOffset local;
    // vm.reclaimMode points straight at this field, so each context keeps its own mode without any
    // copying when it is left.
    std::int32_t reclaimMode;
};

VMContextPiece* vmContextPiece = nullptr;
VMSpacePiece* vmSpacePiece = nullptr;
std::uint32_t* rangeOwnerPiece = nullptr;

void vmContextEvent(int event)
{
    switch (event) {
    case kCtxEventCreated:
        vmContextPiece->context =
            vm.localSpace ? vmSegmentAt(vm.localSpace->firstSegment)->begin : 0;
        vm.context = arenaAt<VMContext>(vmContextPiece->context);
        // A new context starts without a change log; the offset is filled in when the context is
        // left.
        vmContextPiece->changeLog = 0;
        changeLogAttach(0);
        vmSelectSpace(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace));
        break;
    case kCtxEventSelected:
        vm.context = arenaAt<VMContext>(vmContextPiece->context);
        // vm holds working copies of the save levels, so they must be reloaded from the context
        // record that has just become current.
        if (vm.context) {
            vm.localLevel = vm.context->localLevel;
            vm.globalLevel = vm.context->globalLevel;
        }
        changeLogAttach(vmContextPiece->changeLog);
        vmSelectSpace(vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace));
        break;
    case kCtxEventLeaving:
        vmContextPiece->context = arenaOff(vm.context);
        // Detaching hands back the log's offset, which the selected event needs to attach the same
        // log again.
        vmContextPiece->changeLog = changeLogDetach();
        vm.context = nullptr;
        break;
    // This event can arrive with no current block, so this case works from vm.localSpace and must
    // not touch vmContextPiece.
    case kCtxEventGroupEnds:
        if (vm.localSpace && vm.localSpace->firstSegment)
            restoreNotify(arenaAt<VMContext>(vmSegmentAt(vm.localSpace->firstSegment)->begin), 3, -1);
        break;
    default:
        break;
    }
}

void vmSpaceEvent(int event)
{
    switch (event) {
    case kCtxEventCreated:
        vmSpacePiece->local = arenaOff(vm.localSpace);
        vmSpacePiece->current = arenaOff(vm.currentSpace);
        vmSpacePiece->reclaimMode = 0;
        vm.reclaimMode = &vmSpacePiece->reclaimMode;
        break;
    case kCtxEventSelected:
        vm.reclaimMode = &vmSpacePiece->reclaimMode;
        // Contexts that share one local space skip the switch. Of the saved current space, only
        // whether it is global matters afterwards.
        if (arenaAt<VMSpace>(vmSpacePiece->local) != vm.localSpace)
            VMContextSelect(arenaAt<VMSpace>(vmSpacePiece->local));
        vmSelectSpace(vmSpacePiece->current && vmSpaceIsGlobal(arenaAt<VMSpace>(vmSpacePiece->current)));
        break;
    case kCtxEventLeaving:
        vmSpacePiece->current = arenaOff(vm.currentSpace);
        break;
    default:
        break;
    }
}

// The piece's arena offset itself is the owner value, different for each block; its content is not
// used here. Leaving needs no handling, since the next block created or selected overwrites the
// value.
void rangeOwnerEvent(int event)
{
    if (event == kCtxEventCreated || event == kCtxEventSelected)
        recentAllocOwner = arenaOff(rangeOwnerPiece);
}

} // namespace

void contextDataRegistryInit(int stage)
{
    if (stage != 0)
        return;
    registry = static_cast<ContextDataRegistry*>(vmAllocOrLimit(1, sizeof(ContextDataRegistry)));
    // The first 4 bytes of each block are reserved for the registry's offset, so pieces start at
    // 4.
    registry->total = 4;
}

void contextDataRegistryReset() { registry = nullptr; }

bool contextDataRegister(void** variable, std::uint32_t size, ContextEventProc proc, std::uint32_t eventMask)
{
    // A variable and a size go together: either both are given or neither, the latter for a
    // package that only wants events.
    if (!registry || (variable && size == 0) || (!variable && size != 0))
        CantHappenForExport(kFatalCtxRegistration);
    auto* r = static_cast<ContextDataRegistration*>(vmAllocOrLimit(1, sizeof(ContextDataRegistration)));
    r->variable = variable;
    r->offset = registry->total;
    // Rounding keeps later pieces aligned to 4: a size of 5 gives (5 + 3) & ~3 = 8. Registration
    // must precede the first block, because a block gets the total known at its creation.
    r->size = (size + 3) & ~3u;
    r->eventMask = eventMask;
    r->proc = proc;
    registry->total += r->size;
    if (variable)
        *variable = nullptr;
    // Appending at the tail makes event procedures run in registration order.
    if (registry->last)
        registry->last->next = r;
    else
        registry->first = r;
    registry->last = r;
    return variable != nullptr;
}

void* contextDataBlockCreate()
{
    auto* block = static_cast<void**>(vmAllocOrLimit(1, registry->total));
    *reinterpret_cast<ArenaOffset*>(block) = arenaOff(registry);
    // The old context must be told while the variables still point into its block, because the
    // procedures save their state through them. Only then may the variables move.
    if (registry->current)
        contextDataEvent(kCtxEventLeaving);
    pointVariables(block);
    registry->current = block;
    contextDataEvent(kCtxEventCreated);
    return block;
}

void contextDataBlockSelect(void* block)
{
    // The first word must be the offset of this registry, as contextDataBlockCreate wrote it; a
    // block made under another registry is refused.
    if (!block || *static_cast<ArenaOffset*>(block) != arenaOff(registry))
        CantHappenForExport(kFatalCtxForeignBlock);
    if (registry->current)
        contextDataEvent(kCtxEventLeaving);
    pointVariables(block);
    registry->current = block;
    contextDataEvent(kCtxEventSelected);
}

void* contextDataBlockDeselect()
{
    void* old = registry->current;
    // The event has to come before current is cleared, since contextDataEvent does nothing for it
    // without a current block.
    if (old)
        contextDataEvent(kCtxEventLeaving);
    registry->current = nullptr;
    return old;
}

void contextDataBlockFree()
{
    if (!registry->current)
        return;
    contextDataEvent(kCtxEventFreeing);
    vmFree(registry->current);
    registry->current = nullptr;
}

void contextDataEvent(int event)
{
    if (!registry || (!registry->current && event != kCtxEventGroupEnds))
        return;
    // Bit n of the mask admits event n: 0x1d has bits 0, 2, 3 and 4, so that procedure is not told
    // of freeing.
    for (ContextDataRegistration* r = registry->first; r; r = r->next)
        if ((r->eventMask & (1u << event)) && r->proc)
            r->proc(event);
}

void* contextDataCurrent() { return registry ? registry->current : nullptr; }

void vmContextPiecesRegister()
{
    // The sizes must match the structs above. Registered first, the pieces lie at offsets 4, 12
    // and 24 and bring the total to 28. The order also makes vmContextEvent run before
    // vmSpaceEvent.
    contextDataRegister(reinterpret_cast<void**>(&vmContextPiece), 8, vmContextEvent, 0x1d);
    contextDataRegister(reinterpret_cast<void**>(&vmSpacePiece), 12, vmSpaceEvent, 0x0d);
    contextDataRegister(reinterpret_cast<void**>(&rangeOwnerPiece), 4, rangeOwnerEvent, 0x05);
}
