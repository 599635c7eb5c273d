// The board with its SCSI chip: disk images in a fresh temporary folder,
// the controller's calls run on a task of their own while the test steps
// the clock (spin-up waits and retries are counted in ticks).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/orvScsi.h"
#include "boardFixture.h"
#include "platform/scsiChip.h"

class ScsiBoardTest : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        char tmpl[] = "/tmp/vzt-scsi-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sysScsiReset();
        sim::scsiChipInstall();
        sim::scsiDetachAll();
        sim::scsiTraceClear();
    }

    void TearDown() override
    {
        sim::scsiDetachAll();
        sysScsiReset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        BoardTest::TearDown();
    }

public:
public:
    // A file of `blocks` zero blocks (sparse) in the test's folder.
    std::string makeImage(const std::string& name, std::uint64_t blocks)
    {
        std::string path = dir_ + "/" + name;
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, off_t(blocks * 512)), 0);
        ::close(fd);
        return path;
    }

protected:
    // Runs f on a task more urgent than the test's while the test steps
    // the clock one tick at a time; f's result.
    template <typename F>
    auto onTask(F f, int maxTicks = 100000)
    {
        std::atomic<bool> done{false};
        decltype(f()) result{};
        taskSpawn("tScsiTest", 50, VX_FP_TASK, 20000, [&] {
            result = f();
            done = true;
        });
        // The test steps the clock as the least urgent task, so that every
        // task the call starts (of any priority) runs between the ticks.
        int priority = 0;
        taskPriorityGet(0, &priority);
        taskPrioritySet(0, 254);
        for (int i = 0; i < maxTicks && !done; ++i)
            kernelClockStep(1);
        taskPrioritySet(0, priority);
        EXPECT_TRUE(done) << "the SCSI call did not end";
        return result;
    }

    // Brings the controller up on a task.
    Ncr5390Ctrl* startController()
    {
        return onTask([] { return sysScsiInit(); });
    }

    std::string dir_;
};
