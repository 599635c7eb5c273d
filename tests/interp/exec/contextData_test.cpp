/*
 * Exercises per-context data blocks: a registration reserves a piece of the block, selecting a
 * block repoints the registered pointer into it, and handlers are told about each step. Two
 * file-level handlers append a letter and event code to a shared list, which the tests compare as
 * a whole so that order and absence of events both count. Later tests use the VM's own
 * registrations to check that allocation mode, reclaim mode and the save change log stay with
 * their context.
 */
#include <vector>

#include "interp/memory/vmFixture.h"

namespace contextDataTest {
namespace {

using ContextData = VMTest;

std::vector<std::pair<char, int>> events;
std::uint32_t* pieceA = nullptr;

void eventA(int e) { events.push_back({'A', e}); }
void eventB(int e) { events.push_back({'B', e}); }

// A registry of its own, so that the registrations of the VM do not mix in.
class ContextDataOwn : public VMTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it builds the VM whose block is then deselected. The
        // registry is reset only with no block current, and the event list is emptied last because
        // it outlives each test.
        VMTest::SetUp();
        contextDataBlockDeselect();
        contextDataRegistryReset();
        contextDataRegistryInit(0);
        events.clear();
    }
};

TEST_F(ContextDataOwn, RegistrationSetsOffsetsAndSizes)
{
    EXPECT_TRUE(contextDataRegister(reinterpret_cast<void**>(&pieceA), 5, eventA, 0x0f));
    EXPECT_FALSE(contextDataRegister(nullptr, 0, eventB, 1u << kCtxEventGroupEnds));
    EXPECT_EQ(pieceA, nullptr);
    void* block = contextDataBlockCreate();
    ASSERT_NE(pieceA, nullptr);
    // The five-byte piece starts 4 bytes into the block, and its first word reads zero. Only A
    // hears the creation, because B's mask holds just the group-end bit.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(pieceA) - static_cast<std::uint8_t*>(block), 4);
    EXPECT_EQ(*pieceA, 0u);
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{{'A', kCtxEventCreated}}));
}

TEST_F(ContextDataOwn, SwitchingSendsLeaveThenSelect)
{
    contextDataRegister(reinterpret_cast<void**>(&pieceA), 4, eventA, 0x0f);
    void* a = contextDataBlockCreate();
    *pieceA = 11;
    // Creating a second block leaves the first one, so A sees leaving and then created, with no
    // selected event for a new block.
    void* b = contextDataBlockCreate();
    *pieceA = 22;
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{
                          {'A', kCtxEventCreated}, {'A', kCtxEventLeaving}, {'A', kCtxEventCreated}}));
    events.clear();
    contextDataBlockSelect(a);
    EXPECT_EQ(*pieceA, 11u);
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{{'A', kCtxEventLeaving}, {'A', kCtxEventSelected}}));
    contextDataBlockSelect(b);
    EXPECT_EQ(*pieceA, 22u);
    events.clear();
    EXPECT_EQ(contextDataBlockDeselect(), b);
    EXPECT_EQ(contextDataCurrent(), nullptr);
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{{'A', kCtxEventLeaving}}));
    contextDataBlockSelect(a);
    events.clear();
    // Freeing sends only the freeing event, without a leaving event before it, and no block is
    // current afterwards.
    contextDataBlockFree();
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{{'A', kCtxEventFreeing}}));
    EXPECT_EQ(contextDataCurrent(), nullptr);
}

TEST_F(ContextDataOwn, GroupEndReachesSizeZeroRegistrationWithoutABlock)
{
    contextDataRegister(reinterpret_cast<void**>(&pieceA), 4, eventA, 0x0f);
    contextDataRegister(nullptr, 0, eventB, 1u << kCtxEventGroupEnds);
    contextDataEvent(kCtxEventGroupEnds);
    contextDataEvent(kCtxEventSelected); // no block: nothing
    EXPECT_EQ(events, (std::vector<std::pair<char, int>>{{'B', kCtxEventGroupEnds}}));
}

TEST_F(ContextDataOwn, ForeignBlockAndBadRegistrationAreImpossible)
{
    // The zero-filled array was never made by contextDataBlockCreate, so selecting it must be
    // fatal.
    auto reasons = fatalsOf([] {
        std::uint32_t fake[4] = {};
        contextDataBlockSelect(fake);
    });
    ASSERT_FALSE(reasons.empty());
    reasons = fatalsOf([] { contextDataRegister(reinterpret_cast<void**>(&pieceA), 0, nullptr, 0); });
    ASSERT_FALSE(reasons.empty());
}

TEST_F(ContextData, TwoContextsKeepTheirOwnAllocationModeAndReclaimMode)
{
    void* first = contextDataCurrent();
    opStackPushBool(1);
    setglobalOp();
    void* second = contextDataBlockCreate();
    // A new context starts with the current mode recorded; make it local.
    opStackPushBool(0);
    setglobalOp();
    push(integer(-1));
    vmreclaimOp();
    contextDataBlockSelect(first);
    EXPECT_TRUE(vmSpaceIsGlobal(vm.currentSpace));
    ParamValue v{};
    paramGet("user", "VMReclaim", &v);
    EXPECT_EQ(v.integer, 0);
    contextDataBlockSelect(second);
    EXPECT_FALSE(vmSpaceIsGlobal(vm.currentSpace));
    paramGet("user", "VMReclaim", &v);
    EXPECT_EQ(v.integer, -1);
    EXPECT_EQ(vm.context->version, 'e');
}

} // namespace

namespace {

using ContextChangeLog = VMTest;

TEST_F(ContextChangeLog, EachContextRestoresOnlyItsOwnLoggedVariables)
{
    static std::int32_t shared = 0;
    shared = 1;
    PSObject firstSave = saveNow();
    std::int32_t value = 2;
    // The call logs the old value and stores the new one. Shared goes 1, 2, then 3 in the second
    // context; restoring there gives 2, and restoring in the first gives 1.
    saveLevelChangeLog(&shared, &value, 4, nullptr);
    // A second context over a local VM of its own.
    void* first = contextDataBlockDeselect();
    VMSpace* other = vmSpaceCreate(false, true);
    ArenaOffset ctx = vmAllocIn(other, sizeof(VMContext), 8);
    std::memset(arenaPtr(ctx), 0, sizeof(VMContext));
    VMContextSelect(other);
    contextDataBlockCreate();
    EXPECT_EQ(vm.localLevel, 0);
    PSObject secondSave = saveNow();
    value = 3;
    saveLevelChangeLog(&shared, &value, 4, nullptr);
    restoreTo(secondSave);
    EXPECT_EQ(shared, 2);
    contextDataBlockSelect(first);
    EXPECT_EQ(vm.localSpace, localSpace);
    // The level is 1 again because firstSave is still open in this context, while the other
    // context started at 0.
    EXPECT_EQ(vm.localLevel, 1);
    restoreTo(firstSave);
    EXPECT_EQ(shared, 1);
}

} // namespace
} // namespace contextDataTest
