// The root arrays of a VM context.
#include "interp/memory/rootArrays.h"

#include "interp/memory/arena.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"

namespace {

// Copies a template array into a new array of the current space.
void arrayCopyNew(const PSObject& source, PSObject* out)
{
    std::uint32_t n = objectLength(source);
    vmAllocArray(n, out);
    const PSObject* from = arenaAt<PSObject>(source.value);
    // Going through the checked store stamps each slot with the current save level and colour.
    // Write access is added for the store alone, so a read-only array can still be filled.
    for (std::uint32_t i = 0; i < n; ++i)
        arrayPutChecked(out->attr | kAttrAccessWrite, out->value, i, from[i]);
}

}  // namespace

// A non-zero length marks the value as a root array index instead of the arena offset of a
// dictionary body.
PSObject indexedDictObject(bool global, std::uint32_t index)
{
    PSObject d = ObjectTemplates[kTemplateDictionary];
    if (global)
        d.attr |= kAttrGlobal;
    objectSetLength(d, 1);
    d.value = index;
    return d;
}

void rootArraysMake(PSObject* source)
{
    VMSpace* previous = vm.currentSpace;
    VMSharedRoot* root = vm.sharedRoot;
    if (source && objectType(*source) == kTypeArray) {
        vm.context->globalRoot = *source;
    } else {
        vmSelectSpace(true);
        arrayCopyNew(root->globalRootTemplate, &vm.context->globalRoot);
        // The context's field is set directly, without the range check of a checked store, so the
        // range is abandoned by hand.
        vmRangeAbandon(vmRangeOf(vm.globalSpace));
        if (source)
            *source = vm.context->globalRoot;
    }
    vmSelectSpace(false);
    arrayCopyNew(root->localRootTemplate, &vm.context->localRoot);
    vmRangeAbandon(vmRangeOf(vm.localSpace));
    vm.currentSpace = previous;
}
