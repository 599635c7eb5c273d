/*
 * Checks which job state fields keep local VM storage alive through a collection, and which ones
 * the collection sets to null. The fixture adds the collector and the language roots to the
 * PostScript harness, and the test then fills the job state, collects once and looks at what
 * survived.
 */
#include "interp/exec/language.h"
#include "interp/memory/gc.h"
#include "psHarness.h"

namespace languageTest {
namespace {

class LanguageRoots : public PSHarness {
protected:
    void SetUp() override
    {
        PSHarness::SetUp();
        gcPackageInit(1);
        languageGcRootsRegister();
    }

    // Reads the collector node of the space's own account, so the answer is meaningful only after
    // a collection of that space.
    static bool kept(const PSObject& o, VMSpace* space)
    {
        return !gcStorageDead(o, arenaAt<CollectorNode>(vmAccount(space)->collectorNode));
    }
};

// The unreferenced string is the control: clearRecent comes before the collection so that recent
// allocations do not keep it alive.
TEST_F(LanguageRoots, JobStateKeepsItsSequenceAndForgetsErrorInformation)
{
    // A sequence being read: its record and the body after it.
    PSObject block = string("12345678a binary object sequence being read");
    // Shares the block's storage but skips its 8-byte record: of 43 bytes, the body is the last
    // 35. The hold call takes the block's start with the body's length.
    PSObject sequence = block;
    sequence.value += 8;
    objectSetLength(sequence, objectLength(block) - 8);
    PSObject loose = string("nothing refers to this one");
    PSObject file = string("stands in for the job's standard input");
    clearRecent();
    languageSequenceHold(block.value, objectLength(sequence));
    jobState->stdinFile = file;
    jobState->errorKey = name("key");
    jobState->errorValue = makeInteger(3);
    gcCollectLocal(vm.localSpace);
    EXPECT_TRUE(kept(sequence, vm.localSpace));
    EXPECT_TRUE(kept(file, vm.localSpace));
    EXPECT_FALSE(kept(loose, vm.localSpace));
    EXPECT_TRUE(objectIsNull(jobState->errorKey));
    EXPECT_TRUE(objectIsNull(jobState->errorValue));
    languageSequenceRelease();
    EXPECT_TRUE(objectIsNull(jobState->sequence));
    jobState->stdinFile = NullObject;
}

} // namespace
} // namespace languageTest
