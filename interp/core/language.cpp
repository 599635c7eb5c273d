// The language package's collector roots.
#include "interp/core/language.h"

#include "interp/core/engine.h"
#include "interp/core/gc.h"

void languageGcRoots(void*, CollectorNode* node)
{
    JobState* js = jobState;
    if (!js)
        return;
    bool globalPass = node->phase == kGCPhaseFull;
    if (!globalPass) {
        // The standard files are marked in local passes only.
        if (!objectIsNull(js->stdinFile))
            gcMarkPointer(node, &js->stdinFile);
        if (!objectIsNull(js->stdoutFile))
            gcMarkPointer(node, &js->stdoutFile);
    }
    // Overwritten in both kinds of pass, not marked, so neither keeps an object alive.
    js->errorKey = NullObject;
    js->errorValue = NullObject;
    // A global sequence is marked in the full phase, a local one in the other phases.
    if (!objectIsNull(js->sequence) && objectGlobal(js->sequence) == globalPass)
        gcMarkPointer(node, &js->sequence);
}

void languageGcRootsRegister()
{
    gcRootProcAddLocal(languageGcRoots, nullptr);
    GCRootProcAddGlobal(languageGcRoots, nullptr);
}
