// The language package's collector roots.
#include "interp/exec/language.h"

#include "interp/exec/engine.h"
#include "interp/memory/gc.h"
#include "interp/memory/vm.h"

// One procedure serves both root lists, so the node's phase decides which roots belong to the
// pass. The standard files are marked in the local pass only.
void languageGcRoots(void*, CollectorNode* node)
{
    JobState* js = jobState;
    if (!js)
        return;
    bool globalPass = node->phase == kGCPhaseFull;
    if (!globalPass) {
        if (!objectIsNull(js->stdinFile))
            gcMarkPointer(node, &js->stdinFile);
        if (!objectIsNull(js->stdoutFile))
            gcMarkPointer(node, &js->stdoutFile);
    }
    // Cleared instead of marked, so the error information neither keeps objects alive nor refers
    // to collected ones.
    js->errorKey = NullObject;
    js->errorValue = NullObject;
    const PSObject& seq = js->sequence;
    // The range is the 8-byte record plus the bytes it announces: a first word of 100 marks 108
    // bytes.
    if (objectType(seq) == kTypeString && seq.value && objectGlobal(seq) == globalPass)
        gcMarkRangeIn(node, seq.value, 8 + *arenaAt<std::uint32_t>(seq.value));
}

void languageSequenceHold(ArenaOffset record, std::uint32_t bytes)
{
    if (!jobState)
        return;
    auto* words = arenaAt<std::uint32_t>(record);
    words[0] = bytes;
    words[1] = 0;
    PSObject s = ObjectTemplates[kTemplateLiteralString];
    // languageGcRoots compares this bit with its pass, so it must tell which kind of VM holds the
    // record.
    if (vm.currentSpace && vmSpaceIsGlobal(vm.currentSpace))
        s.attr |= kAttrGlobal;
    objectSetLength(s, 8);
    s.value = record;
    jobState->sequence = s;
}

void languageSequenceRelease()
{
    if (jobState)
        jobState->sequence = NullObject;
}

void languageGcRootsRegister()
{
    gcRootProcAddLocal(languageGcRoots, nullptr);
    GCRootProcAddGlobal(languageGcRoots, nullptr);
}
