// The job watch's grace on the clock the test steps: a job asked to end
// (its cancel, however the interpreter task took it) is ended whatever it
// catches once kJobEndGrace has passed since the first ask, and not before;
// a job never asked, or a new job, is not.
#include <cstdint>

#include "host/interp/jobWatch.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "support/kernelFixture.h"

namespace jobWatchTest {
namespace {

class JobWatch : public KernelTest {
protected:
    void TearDown() override
    {
        jobWatchStop();
        rodaResetCancelFlag();
        RODA_runningJob = 0;
        KernelTest::TearDown();
    }
    std::uint32_t word = 0;
};

TEST_F(JobWatch, AJobAskedToEndIsEndedOnceItsGraceIsOver)
{
    jobWatchStart(&word);
    kernelClockStep(5 * kJobEndGrace);
    EXPECT_FALSE(jobWatchEnforce()) << "never asked";

    jobWatchAsked();
    kernelClockStep(kJobEndGrace / 2);
    jobWatchAsked(); // a second cancel does not start the grace again
    kernelClockStep(kJobEndGrace / 2 - 1);
    EXPECT_FALSE(jobWatchEnforce());
    kernelClockStep(1);
    EXPECT_TRUE(jobWatchEnforce());
    kernelClockStep(kJobWatchPeriod);
    EXPECT_TRUE(jobWatchEnforce()) << "asked again at each call until the job has ended";

    jobWatchStop();
    EXPECT_FALSE(jobWatchEnforce()) << "the job has ended";
    jobWatchStart(&word);
    kernelClockStep(kJobEndGrace);
    EXPECT_FALSE(jobWatchEnforce()) << "a new job has not been asked";
}

TEST_F(JobWatch, ACancelTakenAnywhereStartsTheGraceAtTheNextProgressCall)
{
    jobWatchStart(&word);
    RODA_runningJob = 1;
    RODA_Progress(nullptr);
    kernelClockStep(kJobEndGrace);
    EXPECT_FALSE(jobWatchEnforce()) << "no cancel";

    // The renderer, or the task between buffers, took the cancel.
    rodaSetCancelFlag();
    RODA_Progress(nullptr);
    kernelClockStep(kJobEndGrace - 1);
    EXPECT_FALSE(jobWatchEnforce());
    kernelClockStep(1);
    EXPECT_TRUE(jobWatchEnforce());
}

} // namespace
} // namespace jobWatchTest
