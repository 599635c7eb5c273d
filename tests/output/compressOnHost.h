// The compression task on the host's page record and frame-buffer
// allocator, started for a test, and a page sent through it band by band
// in the one band buffer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "host/interp/frameBuffer.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/service/messages.h"
#include "host/service/taskReady.h"
#include "output/compress.h"
#include "output/compressHost.h"
#include "support/pnmPages.h"

// The page record of a colour page of the band device, for job's page 1.
inline PageRecord colourBandRecord(const RasterPage& page, std::uint32_t band, int job)
{
    PageRecord rec;
    std::memset(&rec, 0, sizeof rec);
    rec.jobId = job;
    rec.pageNumber = 1;
    rec.engine.type = 1;
    rec.engine.colorModel = 3;
    rec.engine.bitsPerColor = 8;
    rec.engine.byteWidth = std::int32_t(page.stride());
    rec.engine.pixelHeight = std::int32_t(page.height);
    rec.engine.bandHeight = std::int32_t(band);
    return rec;
}

struct CompressTaskOnHost {
    MsgQId reply = 0;

    // Needs a kernel and the simulated board's memory.
    void start()
    {
        S_FrameBuffersReset();
        ACSFrameModeReset();
        ASSERT_EQ(S_Config16MFrameBuffers(0xC0000000u + 3 * (1u << 20), 2621440), 0);
        compressReset();
        compressSetHost(nullptr);
        setupDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("compress", 105, VX_FP_TASK, 7000, compressMain);
        ASSERT_EQ(semTake(setupDone, 100), OK);
        reply = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    }

    void stop()
    {
        setupDone = 0;
        compressReset();
        S_FrameBuffersReset();
        ACSFrameModeReset();
    }

    std::int32_t answer()
    {
        TaskMsg m;
        return msgQReceive(reply, &m, sizeof m, 500) == ERROR ? -1 : m.type;
    }

    // Renders the page into the band buffer band by band and hands each
    // band to the task (which gives the buffer back for the next one);
    // beforeLast, when given, runs before the last band is handed on.
    void sendBands(const RasterPage& page, std::uint32_t band, PageRecord& rec,
                   const std::function<void()>& beforeLast = nullptr)
    {
        for (std::uint32_t y = 0; y < page.height; y += band) {
            if (beforeLast && y + band >= page.height)
                beforeLast();
            // Waits until the task has given the band buffer back.
            void* buffer = S_GetFrameBuffer(std::int32_t(page.stride() * band));
            ASSERT_NE(buffer, nullptr);
            std::uint32_t lines = std::min(band, page.height - y);
            std::memcpy(buffer, page.bytes.data() + page.stride() * y, page.stride() * lines);
            rec.raster.buffer = buffer;
            rec.raster.firstLine = std::int32_t(y);
            rec.raster.lineCount = std::int32_t(lines);
            compressRender(&rec);
        }
    }
};
