// A fresh interpreter memory for each test: the arena emptied, every memory
// layer forgotten, and one page range of the given size handed to the page
// manager in the recorded (full) context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "interp/error/error.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/memory/heapSupport.h"
#include "interp/memory/heapZone.h"
#include "interp/memory/pageManager.h"
#include "interp/memory/pool.h"
#include "interp/memory/reservedRegion.h"
#include "interp/memory/zone.h"
#include "support/interpMemory.h"
#include "support/kernelFixture.h"

class MemoryTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        resetMemory(64);
    }

    void TearDown() override
    {
        memSetOutOfMemoryReporter(nullptr);
        KernelTest::TearDown();
    }

    // A fresh memory of `pages` pages in one range.
    void resetMemory(std::int32_t pages)
    {
        renderSideAllocFlag = 0;
        base = interpMemoryFresh(pagesRangeBytes(std::int64_t(pages) * kPageSize));
        ASSERT_NE(base, nullptr);
        pagesNoteInitContext();
    }

    static void expectConsistent()
    {
        const char* why = "";
        EXPECT_TRUE(pagesCheck(&why)) << why;
        EXPECT_TRUE(heapCheck(&why)) << why;
    }

    static std::int32_t freePages()
    {
        PagesStats s;
        pagesStats(&s);
        return s.free;
    }

    static int held(int client)
    {
        MemClientInfo info{};
        memClientInfo(client, &info);
        return info.held;
    }

    // Runs body under an error frame; answers the code raised, or 0.
    static std::int32_t raisedBy(const std::function<void()>& body)
    {
        ErrorFrame frame;
        if (frame.protect(body))
            return frame.code();
        return 0;
    }

    // Runs body on a task of its own, more urgent than the test, which runs
    // until it ends or stops for good; answers the fatal reasons it left.
    std::vector<std::string> fatalsOf(std::function<void()> body)
    {
        std::size_t before = fatals().size();
        taskSpawn("tMemFatal", 50, VX_FP_TASK, 0, TaskBody(std::move(body)));
        std::vector<std::string> out;
        auto all = fatals();
        for (std::size_t i = before; i < all.size(); ++i)
            out.push_back(all[i].reason);
        return out;
    }

    void* base = nullptr;
};
