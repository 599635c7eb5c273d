// A TransformPQR procedure's errors leave the value as it was, but the
// host's signals taken while it runs (interrupt, timeout) still end the job.
#include <gtest/gtest.h>

#include <string>

#include "interp/colour/cie.h"
#include "interp/colour/colour.h"
#include "interp/exec/engine.h"
#include "interp/graphics/graphicsFixture.h"

namespace ciePqrSignalsTest {
namespace {

// A signal posted as the host posts one: taken at the next operator.
void postInterruptOp()
{
    jobState->pendingCode = kStopCodeInterrupt;
    interpRequestAttention();
}

void postTimeoutOp()
{
    jobState->pendingCode = kStopCodeTimeout;
    interpRequestAttention();
}

// value -> value: the first TransformPQR procedure of the current colour
// rendering run on the value, as colour conversion runs it.
void pqrFirstOp()
{
    float value;
    opStackPopNumber(&value);
    const ColourRenderingBody& b = colourRenderingAt(gstate->colourRendering)->body;
    float numbers[24] = {};
    opStackPushReal(cieSlotEvaluate(b.transformPQREval[0], b.transformPQRProc[0], value, numbers));
}

class CiePqrSignalsTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        const std::pair<const char*, OperatorProc> ops[] = {
            {"postinterrupt", postInterruptOp}, {"posttimeout", postTimeoutOp}, {"pqrfirst", pqrFirstOp}};
        for (auto [text, proc] : ops) {
            PSObject op;
            operatorDynamicNew(literal(text), proc, &op);
            dictPutNoCheck(vm.sharedRoot->systemdict, literal(text), op);
        }
    }

    // Sets a rendering whose first TransformPQR procedure is the given one
    // (the other two the identity) and runs it on 0.25, then pushes (after).
    static GraphicsRun transform(const std::string& procedure)
    {
        std::string ps = "<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [" + procedure +
                         " {4 1 roll pop pop pop exch pop} dup] >> setcolorrendering 0.25 pqrfirst (after)";
        return run(ps.c_str());
    }
};

TEST_F(CiePqrSignalsTest, ErrorsKeepTheValueAndSignalsEndTheJob)
{
    const struct {
        const char* procedure;
        const char* stack; // null: the job ends with the error
        const char* error;
    } cases[] = {
        // The transform's own result.
        {"{4 1 roll pop pop pop exch pop 2 mul}", "0.5 (after)", ""},
        // Its errors and a stop of its own leave the value as it was.
        {"{1 0 div}", "0.25 (after)", ""},
        {"{4 1 roll pop pop pop exch pop nosuchname}", "0.25 (after)", ""},
        {"{stop}", "0.25 (after)", ""},
        // The host's signals taken inside end the job.
        {"{postinterrupt 4 1 roll pop pop pop exch pop}", nullptr, "interrupt"},
        {"{posttimeout 4 1 roll pop pop pop exch pop}", nullptr, "timeout"},
    };
    for (const auto& c : cases) {
        GraphicsRun r = transform(c.procedure);
        EXPECT_EQ(r.error, c.error) << c.procedure;
        const std::string tail = c.stack ? c.stack : "";
        if (c.stack)
            EXPECT_TRUE(r.stack.size() >= tail.size() && r.stack.compare(r.stack.size() - tail.size(), tail.size(), tail) == 0)
                << c.procedure << ": " << r.stack;
        else
            EXPECT_EQ(r.stack.find("after"), std::string::npos) << c.procedure;
    }
}

TEST_F(CiePqrSignalsTest, ASignalTheJobCaughtEarlierLeavesLaterErrorsQuiet)
{
    // A signal caught by the job itself is behind it: a later transform
    // error keeps its value again.
    GraphicsRun caught = run("{ postinterrupt 1 } stopped");
    EXPECT_EQ(caught.error, "");
    EXPECT_EQ(transform("{1 0 div}").error, "");
}

} // namespace
} // namespace ciePqrSignalsTest
