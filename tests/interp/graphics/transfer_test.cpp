// Transfer, black generation and undercolour removal: the operators, the
// records they keep and the sampled tables.
#include "graphicsFixture.h"

#include "interp/colour/halftone.h"
#include "interp/memory/gc.h"
#include "interp/colour/sampledTransfer.h"
#include "interp/graphics/transfer.h"

namespace transferTest {
namespace {

// Runs short PostScript programs through the interpreter and checks two things: what the operators
// report back, and the byte tables sampled from the procedures they were given. A program changes
// gstate, and the tests then follow its arena offsets: transferSet holds what the operators set,
// transferActive the record whose tables are in effect, and 0 means there is no record. Later
// tests cover failed operators, reference counts across gsave and a halftone that replaces the
// effective tables. The last one checks the sample conversions without the interpreter.
class TransferTest : public GraphicsTest {
protected:
    // Returns null while no transfer record is active. Fetch the pointer again after each program,
    // because the program may have installed another record.
    static const SampledTransfer* tables()
    {
        const TransferRecord* active = transferAt(gstate->transferActive);
        return active ? active->tables : nullptr;
    }
};

TEST_F(TransferTest, EmptyProceduresLeaveNoTransferSet)
{
    EXPECT_EQ(run("{} settransfer currenttransfer length"), ok("0"));
    EXPECT_EQ(gstate->transferSet, 0u);
    EXPECT_EQ(gstate->transferActive, 0u);
    EXPECT_EQ(run("currenttransfer currentblackgeneration eq"), ok("true"));
    EXPECT_EQ(run("currentcolortransfer"), ok("{} {} {} {}"));
}

TEST_F(TransferTest, SettransferSetsAllFourComponents)
{
    // Each pass turns the top procedure into a boolean and rolls it below the three remaining
    // entries, so four passes test all four components.
    EXPECT_EQ(run("/p {1 exch sub} def /p load settransfer currentcolortransfer 4 { /p load eq 4 1 roll } repeat"),
              ok("true true true true"));
    EXPECT_EQ(run("currentblackgeneration currentundercolorremoval"), ok("{} {}"));
    // The operands are red, green, blue and gray, so the pops leave green, the only component that
    // is not empty.
    EXPECT_EQ(run("{} {0.5 mul} {} {} setcolortransfer currentcolortransfer pop pop exch pop"), ok("{0.5 mul}"));
}

TEST_F(TransferTest, SampledTables)
{
    run("{1 exch sub} settransfer");
    const SampledTransfer* t = tables();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->gray, nullptr);
    EXPECT_EQ(t->gray[0], 255);
    EXPECT_EQ(t->gray[255], 0);
    // Sample j is taken at j/255: 1 - 128/255 = 127/255, stored as 127.
    EXPECT_EQ(t->gray[128], 127);
    // Components with the same body as gray share its values.
    ASSERT_NE(t->red, nullptr);
    EXPECT_EQ(0, std::memcmp(t->red, t->gray, 256));
    EXPECT_EQ(t->ucr, nullptr);
    EXPECT_EQ(t->bg, nullptr);

    struct Case {
        const char* program;
        int j;
        int value;
    };
    const Case cases[] = {
        {"{pop 2} settransfer", 17, 255},
        {"{pop -0.3} settransfer", 200, 0},
        {"{pop 1e30} settransfer", 3, 255},
        {"{pop -1e30} settransfer", 3, 0},
        {"{} settransfer {0 add} setblackgeneration", 10, 245},
    };
    for (const Case& c : cases) {
        // initgraphics leaves transfer, black generation and undercolour removal alone, so each
        // case has to reset them itself.
        run("initgraphics {} settransfer {} setblackgeneration {} setundercolorremoval");
        run(c.program);
        ASSERT_NE(tables(), nullptr) << c.program;
        // Only the last case leaves gray without a table; it reads black generation, stored
        // inverted, so input 10 gives 255 - 10 = 245.
        const std::uint8_t* table = tables()->gray ? tables()->gray : tables()->bg;
        EXPECT_EQ(table[c.j], c.value) << c.program;
    }
}

TEST_F(TransferTest, UndercolourRemovalIsSignedAndBlackGenerationInverted)
{
    run("{pop -1} setundercolorremoval");
    ASSERT_NE(tables(), nullptr);
    EXPECT_EQ(tables()->ucr[0], -255);
    EXPECT_EQ(tables()->ucr[255], -255);
    run("{pop 1e30} setundercolorremoval");
    EXPECT_EQ(tables()->ucr[9], 255);
    // The identity {} is never sampled; {0 add} is, into 255 - j.
    run("{} setundercolorremoval {} setblackgeneration {1 mul} setundercolorremoval");
    EXPECT_EQ(tables()->bg, nullptr);
    run("{0 add} setblackgeneration");
    for (int j : {0, 1, 100, 255})
        EXPECT_EQ(tables()->bg[j], 255 - j) << j;
    // One procedure as transfer and as black generation: two tables.
    run("/p {0 add} def /p load settransfer /p load setblackgeneration");
    EXPECT_EQ(tables()->gray[10], 10);
    EXPECT_EQ(tables()->bg[10], 245);
}

TEST_F(TransferTest, HalftonePhase)
{
    EXPECT_EQ(run("3 4 sethalftonephase currenthalftonephase"), ok("3 4"));
    EXPECT_EQ(run("3.5 4 sethalftonephase").error, "typecheck");
    EXPECT_EQ(run("currenthalftonephase"), ok("3 4"));
}

TEST_F(TransferTest, ErrorsLeaveTheStateAsItWas)
{
    run("{0.5 mul} settransfer");
    ArenaOffset set = gstate->transferSet;
    ArenaOffset active = gstate->transferActive;
    // Sampling runs the procedure inside settransfer, so its errors surface there and must come
    // before any change to the state.
    EXPECT_EQ(run("{pop nosuchname} settransfer").error, "undefined");
    EXPECT_EQ(run("{pop (a)} settransfer").error, "typecheck");
    EXPECT_EQ(run("(abc) settransfer").error, "typecheck");
    EXPECT_EQ(gstate->transferSet, set);
    EXPECT_EQ(gstate->transferActive, active);
    EXPECT_EQ(run("currenttransfer"), ok("{0.5 mul}"));
    gstate->flags |= kGsCacheDevice;
    EXPECT_EQ(run("{} settransfer").error, "undefined");
    gstate->flags &= ~kGsCacheDevice;
}

TEST_F(TransferTest, SavedStatesShareTheRecordsAndTheCollectorKeepsTheProcedures)
{
    run("{1 exch sub} settransfer");
    TransferRecord* set = transferAt(gstate->transferSet);
    EXPECT_EQ(set->refCount, 1u);
    run("gsave gsave");
    // Each gsave adds one holder of the same record: one current state plus two saved ones.
    EXPECT_EQ(set->refCount, 3u);
    EXPECT_EQ(run("{pop 0} settransfer grestore currenttransfer"), ok("{1 exch sub}"));
    run("grestore");
    EXPECT_EQ(set->refCount, 1u);
    // Drops the procedure that currenttransfer left on the stack, so the graphics state has to
    // keep it alive through the collection.
    stackClear(operandStack);
    gcCollectLocal(vm.localSpace);
    // The thousand short-lived arrays would overwrite the procedure's storage had it been freed; 1
    // - 0.25 = 0.75 shows its body intact.
    EXPECT_EQ(run("1000 { [9 9 9] pop } repeat 0.25 currenttransfer exec"), ok("0.75"));
}

TEST_F(TransferTest, AHalftoneWithTransferFunctionsOverridesTheEffectiveTables)
{
    run("{0.5 mul} settransfer");
    // 0.5 * 255 = 127.5, which rounds up to 128.
    EXPECT_EQ(tables()->gray[255], 128);
    HalftoneRecord* h = halftoneRecordNew(6);
    ASSERT_NE(h, nullptr);
    run("{pop 1} {pop 0}");
    PSObject one, zero;
    // Pops run in reverse order of pushing: {pop 0} is on top.
    opStackPop(&zero);
    opStackPop(&one);
    halftoneComponents(h)[4].transfer = one;   // gray
    halftoneComponents(h)[5].transfer = zero;  // an extra colorant
    halftoneComponents(h)[5].colorantId = 77;
    halftoneRelease(gstate->halftone);
    gstate->halftone = arenaOff(h);
    halftoneRetain(gstate->halftone); // the state holds it, as an install counts it
    // Installing the same set again recomputes the active tables against the new halftone.
    transferSetInstall(transferAt(gstate->transferSet));
    EXPECT_EQ(tables()->gray[0], 255);
    ASSERT_EQ(tables()->extraCount, 1u);
    EXPECT_EQ(tables()->extras[0].colorantId, 77u);
    EXPECT_EQ(tables()->extras[0].table[200], 0);
    // What the operators set is unchanged.
    EXPECT_EQ(run("currenttransfer"), ok("{0.5 mul}"));
}

TEST_F(TransferTest, ClampedSamplesTable)
{
    struct Case {
        float y;
        int direct, signedValue, inverted;
    };
    // Inversion comes before rounding: 0.5 gives 255 - 127.5 = 127.5 and so 128, not 255 - 128 =
    // 127. NaN yields the lowest value of each range, so its inverted sample is 0 where that of -1
    // is 255.
    const Case cases[] = {
        {0.0f, 0, 0, 255},         {1.0f, 255, 255, 0},       {0.5f, 128, 128, 128},
        {-1.0f, 0, -255, 255},     {1e30f, 255, 255, 0},      {-1e30f, 0, -255, 255},
        {std::numeric_limits<float>::infinity(), 255, 255, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0, -255, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transferSampleDirect(c.y), c.direct) << c.y;
        EXPECT_EQ(transferSampleSigned(c.y), c.signedValue) << c.y;
        EXPECT_EQ(transferSampleInverted(c.y), c.inverted) << c.y;
    }
}

} // namespace
} // namespace transferTest
