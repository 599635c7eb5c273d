// What internaldict answers a job that allocates in local VM: a view of the
// internal dictionary that also takes the job's local values.
//
// The internal dictionary is global, so a local value cannot be stored into
// it.  Font programs do exactly that (the Flex and hint-replacement
// OtherSubrs keep a dictionary of their own in it), so a job allocating in
// local VM is handed a callback dictionary instead.  Every key the internal
// dictionary holds is read, replaced and removed there, under the usual
// rules (a local value stored over one of its entries is still refused); a
// key it does not hold and whose value is a local composite object goes into
// a local dictionary of the context's own.  Both the view and that
// dictionary are kept in the context's local root array, so they go with the
// job's save like any other local object.
#include "interp/objects/internalDict.h"

#include "interp/error/error.h"
#include "interp/memory/rootArrays.h"
#include "interp/memory/save.h"
#include "interp/memory/vm.h"
#include "interp/objects/dict.h"
#include "interp/objects/name.h"
#include "interp/objects/nameConstants.h"

namespace {

std::uint32_t viewProcs = 0;

// The context's local root element at index (null when the array is too
// short, as with an image made before the element existed).
PSObject localRootElement(std::uint32_t index)
{
    const PSObject& root = vm.context->localRoot;
    if (objectType(root) != kTypeArray || index >= objectLength(root))
        return NullObject;
    return arenaAt<PSObject>(root.value)[index];
}

void localRootStore(std::uint32_t index, const PSObject& value)
{
    const PSObject& root = vm.context->localRoot;
    arrayPutChecked(root.attr | kAttrAccessWrite, root.value, index, value);
}

// The job's own entries.
PSObject localEntries()
{
    PSObject d = localRootElement(kLocalRootInternaldictLocal);
    if (objectType(d) != kTypeDictionary)
        raiseInvalidAccess();
    return d;
}

bool globalHas(const PSObject& key) { return dictKnown(internalDictGet(), key); }

void viewGet(const PSObject&, const PSObject& key, PSObject* result, std::uint32_t)
{
    if (globalHas(key)) {
        dictGet(internalDictGet(), key, result);
        return;
    }
    dictGet(localEntries(), key, result);
}

void viewPut(const PSObject&, const PSObject& key, const PSObject& value, std::uint32_t)
{
    PSObject local = localEntries();
    // The internal dictionary's own keys, and values it may hold, go there
    // as before; only what it would refuse is kept locally.
    if (globalHas(key) || (!dictKnownRaw(local, key) && !localComposite(value)))
        dictPut(internalDictGet(), key, value);
    else
        dictPut(local, key, value);
}

int viewKnown(const PSObject&, const PSObject& key, std::uint32_t)
{
    return globalHas(key) || dictKnownRaw(localEntries(), key);
}

struct LocalOnly {
    std::uint32_t count = 0;
};

std::uint32_t viewLength(const PSObject&, int which, std::uint32_t)
{
    PSObject global = internalDictGet(), local = localEntries();
    if (which)
        return dictMaxLength(global) + dictMaxLength(local);
    LocalOnly counted;
    dictForEachEntry(local, [](void* data, PSObject* entry) {
        if (!dictKnownRaw(internalDictGet(), entry[0]))
            ++static_cast<LocalOnly*>(data)->count;
        return 0;
    }, &counted);
    return dictLength(global) + counted.count;
}

// A local dictionary holding both sides' entries, the internal
// dictionary's taking precedence.
void viewEntries(const PSObject& view, PSObject* both, std::uint32_t data)
{
    PSObject global = internalDictGet(), local = localEntries();
    VMSpace* previous = vm.currentSpace;
    vmSelectSpace(false);
    ErrorFrame frame;
    if (frame.protect([&] {
            dictCreate(viewLength(view, 0, data), both);
            dictCopyChecked(local, both);
            dictCopyChecked(global, both);
        })) {
        vmSelectSpace(previous && vmSpaceIsGlobal(previous));
        frame.reraise();
    }
    vmSelectSpace(previous && vmSpaceIsGlobal(previous));
}

void viewForall(const PSObject& view, const PSObject& proc, std::uint32_t data)
{
    PSObject both;
    viewEntries(view, &both, data);
    dictForall(both, proc);
}

void viewUndef(const PSObject&, const PSObject& key, std::uint32_t)
{
    if (globalHas(key))
        dictUndef(internalDictGet(), key);
    else
        dictUndef(localEntries(), key);
}

// The view, made on the context's first call.
PSObject localView()
{
    PSObject view = localRootElement(kLocalRootInternaldictView);
    if (objectType(view) == kTypeDictionary)
        return view;
    PSObject local, key;
    dictCreate(10, &local);
    dictCreate(1, &view);
    nameFromCString(kSysNameCallbackKeyText, &key);
    dictDefineComputed(view, key, 0, viewProcs);
    localRootStore(kLocalRootInternaldictLocal, local);
    localRootStore(kLocalRootInternaldictView, view);
    return view;
}

} // namespace

void internalDictViewInit()
{
    ComputedValueProcs procs;
    procs.get = viewGet;
    procs.put = viewPut;
    procs.known = viewKnown;
    procs.length = viewLength;
    procs.forall = viewForall;
    procs.undef = viewUndef;
    procs.entries = viewEntries;
    viewProcs = computedProcsRegister(procs);
}

void internalDictViewForget() { viewProcs = 0; }

PSObject internalDictAnswer()
{
    // Start-up, single-space VM and global allocation see the dictionary
    // itself, and so does a context whose root array has no room for the
    // view.
    if (dictPrivateCopyMode == 0 || !viewProcs || !vm.currentSpace || vmSpaceIsGlobal(vm.currentSpace) ||
        !vm.context || objectType(vm.context->localRoot) != kTypeArray ||
        objectLength(vm.context->localRoot) <= kLocalRootInternaldictLocal)
        return internalDictGet();
    return localView();
}
