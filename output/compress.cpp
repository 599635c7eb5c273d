#include "output/compress.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/service/messages.h"
#include "host/service/taskReady.h"
#include "output/codec/pageCodec.h"
#include "output/compressHost.h"

CompressParams cpd;

namespace {

MsgQId compressQueue = 0;

// The message: type, notify queue, argument, then the page record.
struct MsgHead {
    std::int32_t type;
    std::int32_t notify;
    std::int32_t argument;
};
// The page record follows on a boundary that suits any record.
constexpr std::size_t kHead = (sizeof(MsgHead) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                              alignof(std::max_align_t);
constexpr int kQueueDepth = 4;

std::size_t messageLength() { return kHead + compressHost().pageRecordSize; }

void fatal(const char* message)
{
    std::printf("%s", message);
    kernelFatal(message);
}

void send(std::int32_t type, MsgQId notify, std::int32_t argument, const PageRecord* page, int priority)
{
    std::vector<std::uint8_t> msg(messageLength(), 0);
    MsgHead head{type, notify, argument};
    std::memcpy(msg.data(), &head, sizeof head);
    if (page)
        std::memcpy(msg.data() + kHead, page, compressHost().pageRecordSize);
    if (msgQSend(compressQueue, msg.data(), unsigned(msg.size()), WAIT_FOREVER, priority) != OK)
        fatal("COMPRESS: message send failed\n");
}

// A call that finds no task to take it (the task never started): said on
// the console once.
std::atomic<bool> noTaskSaid{false};
void noTask(const char* what)
{
    if (!noTaskSaid.exchange(true))
        std::printf("COMPRESS: no compression task, %s and what follows are dropped\n", what);
}

// ---- The task's state ------------------------------------------------------

struct TaskState {
    bool inJob = false;
    void* raster = nullptr;     // the band being compressed
    void* compressed = nullptr; // the page's compressed buffer
    std::int32_t maxSize = 0;
    std::int32_t curSize = 0;
    int handle = 0;             // the codec's page
    bool dropping = false;      // the rest of a dropped page's bands
    std::uint32_t startTick = 0;
};
TaskState st;
bool blackOnly = false;
bool inkLimited = false; // the ink limit changed a colour of the page

std::uint32_t compColorAdjust(std::uint32_t colour, void*)
{
    std::uint32_t cmy = colour & 0xFFFFFF00u;
    if (blackOnly) {
        if (cmy == 0)
            return colour;
        blackOnly = false;
    }
    std::uint32_t limited = tonerReduced(colour);
    inkLimited = inkLimited || limited != colour;
    return limited;
}

int memTrace(const char* name)
{
    std::printf("CALLBACK: %s\n", name);
    return 1;
}
int cbBeginPage(void*) { return memTrace("BeginPage"); }
int cbWaitMem(void*) { return memTrace("WaitMem"); }
int cbEndPage(void*) { return memTrace("EndPage"); }
int cbLockPage(void*) { return memTrace("LockPage"); }
int cbUnlockPage(void*) { return memTrace("UnlockPage"); }
int cbDeletePage(void*) { return memTrace("DeletePage"); }

// The codec's buffer ran short: grow it to the page's maximum.
int cbRealloc(void*, std::uint8_t* buffer, std::uint32_t usedBytes, std::uint8_t** newBuffer, std::uint32_t* sizeWords)
{
    void* moved = nullptr;
    std::int32_t length = st.maxSize;
    if (!buffer || compressHost().reallocFrameBuffer(buffer, std::int32_t(usedBytes), &moved, &length, 1) != 0 ||
        !moved) {
        fatal("\tREALLOC: problems with S_Realloc\n");
        return 0;
    }
    st.compressed = moved;
    st.curSize = length;
    *newBuffer = static_cast<std::uint8_t*>(moved);
    *sizeWords = std::uint32_t(length) / 4;
    return 1;
}

const CodecMemIF memIF = {cbBeginPage, cbRealloc, cbWaitMem, cbEndPage, cbLockPage, cbUnlockPage, cbDeletePage, nullptr};

void freeBuffer(void*& buffer, const char* complaint)
{
    if (buffer && compressHost().freeFrameBuffer(buffer) != 0)
        std::printf("%s", complaint);
    buffer = nullptr;
}

// Releases the open codec page and both buffers of the page in progress.
void dropPage()
{
    if (st.handle) {
        acs_CompPageDelete(st.handle);
        st.handle = 0;
    }
    freeBuffer(st.raster, "uhoh...failed to free input framebuffer..\n");
    freeBuffer(st.compressed, "uhoh...failed to free compressed framebuffer..\n");
}

void compressCleanup()
{
    if (st.handle) {
        int r = acs_CompPageDone(st.handle, nullptr);
        if (r != kAcsOk)
            std::printf("acs_CompPageDone error, %d\n", r);
    }
    dropPage();
    st.dropping = false;
}

// A page that cannot be compressed is dropped; the task goes on with the
// next band, the rest of this page's bands are freed as they come.
void failPage(const CompressBandView& v, bool lastBand)
{
    std::printf("<COMPRESS> compressTest failed\n");
    std::printf("<COMPRESS> page %d of job %d dropped\n", int(v.pageNumber), int(v.jobId));
    dropPage();
    st.dropping = !lastBand;
}

// Compresses one band; at the page's last band finishes the page and hands
// it to the engine.
void videoCompressBuffer(std::uint8_t* message)
{
    const CompressHost& host = compressHost();
    PageRecord* page = reinterpret_cast<PageRecord*>(message + kHead);
    CompressBandView v;
    host.readBand(page, &v);
    if (v.firstLine == 0 && (st.handle || st.compressed))
        compressCleanup(); // a page left unfinished by its job: not this band
    st.raster = v.raster;
    bool mono = v.colourModel == 0;
    std::int32_t pixels = mono ? v.bytesPerLine : v.bytesPerLine / 4;
    bool lastBand = v.bandHeight <= 0 || std::int64_t(v.firstLine) + v.bandHeight >= v.height;
    void* handedOver = nullptr; // the finished page's buffer, given to the engine

    if (v.firstLine == 0) {
        st.dropping = false;
        blackOnly = !mono;
        inkLimited = false;
        if (mono)
            std::printf("Setting black only mode.\n");
        st.maxSize = host.maxCompressionBufferSize();
        st.curSize = st.maxSize;
        st.compressed = host.getCompBuffer(&st.curSize);
        if (!st.compressed) {
            fatal("Error CompBUf NULL\n");
            return;
        }
        st.startTick = tickGet();
        CodecPageParams p;
        p.pixelsPerLine = std::uint32_t(std::max(pixels, 0));
        p.lines = std::uint32_t(std::max(v.height, 0));
        p.maxSizeWords = std::uint32_t(st.maxSize) / 4;
        p.colourKind = mono ? kColourKindMono : kColourKindColour;
        p.buffer = static_cast<std::uint8_t*>(st.compressed);
        p.sizeWords = std::uint32_t(st.curSize) / 4;
        p.mode = std::uint8_t(cpd.mode);
        p.clampMode = std::uint8_t(cpd.clampMode);
        p.lossyParamSet = std::uint8_t(cpd.lossyParamSet);
        p.adjust = mono ? nullptr : compColorAdjust;
        int r = acs_CompPageInit(&p, &st.handle);
        if (r != kAcsOk) {
            std::printf("acs_CompPageInit error, %d\n", r);
            // A page the codec refuses (its size) is dropped like one
            // that does not fit.
            failPage(v, lastBand);
            return;
        }
    } else if (st.dropping || !st.handle) {
        // A band of a dropped page, or of a page whose start was not seen.
        freeBuffer(st.raster, "uhoh...failed to free input framebuffer..exit\n");
        if (lastBand)
            st.dropping = false;
        return;
    }

    std::int32_t lines = std::min(v.bandHeight, v.height - v.firstLine);
    int r = acs_CompPageBand(st.handle, static_cast<const std::uint8_t*>(st.raster), std::uint32_t(std::max(lines, 0)));
    if (r != kAcsOk) {
        std::printf("acs_CompPageBand error, %d\n", r);
        failPage(v, lastBand);
        return;
    }
    if (lastBand) {
        CodecPageResult result;
        r = acs_CompPageDone(st.handle, &result);
        if (r != kAcsOk) {
            std::printf("acs_CompPageDone error, %d\n", r);
            std::printf("FAIL:  Compressed %lu pixels into %lu bytes\n",
                        static_cast<unsigned long>(std::int64_t(pixels) * v.height),
                        static_cast<unsigned long>(result.usedWords) * 4);
            failPage(v, true);
            return;
        }
        st.compressed = result.buffer;
        std::uint32_t capacity = result.capacityWords * 4;
        std::uint32_t used = result.usedWords * 4;
        if (used + 19 > capacity) {
            // No room for the trailing NOPs.
            std::printf("acs_CompPageDone error, %d\n", kAcsCannotFit);
            failPage(v, true);
            return;
        }
        std::uint32_t padded = fillTrailingNops(result.buffer, used);
        if (padded < capacity) {
            std::printf("Realloc Buffer\n");
            void* same = nullptr;
            std::int32_t length = std::int32_t(padded);
            if (host.reallocFrameBuffer(st.compressed, std::int32_t(capacity), &same, &length, 0) != 0) {
                fatal("<REALLOC FrameBuf: problems\n");
                return;
            }
            st.compressed = same;
        }
        if (result.highestLevel >= 0)
            std::printf("[Lossy compression applied, level = %d]\n", result.highestLevel);
        else
            std::printf("[Non-Lossy compression only.]\n");
        // Lossless or not, a page whose colours the ink limit changed is
        // not the page as drawn: said so.
        if (inkLimited)
            std::printf("[Toner reduction changed the page's colours.]\n");
        acs_CompPageDelete(st.handle);
        st.handle = 0;

        CompressPageOut out;
        out.buffer = st.compressed;
        out.length = padded;
        out.height = v.height;
        out.blackOnly = blackOnly ? 1 : 0;
        out.ticks = tickGet() - st.startTick;
        host.writePage(page, out);
        handedOver = st.compressed;
        st.compressed = nullptr; // the engine's from now on
    }
    freeBuffer(st.raster, "uhoh...failed to free input framebuffer..exit\n");
    if (lastBand && host.renderDecompress(page) != 0) {
        // The engine refused the page: its compressed buffer stays ours.
        freeBuffer(handedOver, "uhoh...failed to free compressed framebuffer..\n");
    }
}

void serve(std::uint8_t* message)
{
    MsgHead head;
    std::memcpy(&head, message, sizeof head);
    switch (head.type) {
    case kCompressNewJob:
        if (head.notify)
            S_TaskMsgNotifyNewJob(head.notify);
        st.inJob = true;
        break;
    case kCompressEndOfJob:
        // A page the job left unfinished (its interpreter stopped in the
        // middle of the page's bands) never gets its last band: its
        // buffers go now, before the next job's page needs them.
        if (st.handle || st.compressed)
            compressCleanup();
        if (head.notify)
            S_TaskMsgNotifyEndOfJob(head.notify);
        st.inJob = false;
        break;
    case kCompressCancel:
        if (st.inJob) {
            compressCleanup();
            compressHost().cancel(head.argument);
            st.inJob = false;
        }
        if (head.notify)
            S_TaskMsgNotifyCancel(head.notify);
        break;
    case kCompressBand:
        if (st.inJob) {
            videoCompressBuffer(message);
        } else {
            CompressBandView v;
            compressHost().readBand(reinterpret_cast<const PageRecord*>(message + kHead), &v);
            if (v.raster)
                compressHost().freeFrameBuffer(v.raster);
        }
        break;
    default:
        std::printf("<COMPRESS> Bad event command!\n");
        break;
    }
}

} // namespace

void tonerReductionOff()
{
    gl_DoTonerReduction = !gl_DoTonerReduction;
    std::printf(gl_DoTonerReduction ? "\t** turning toner reduction ON\n" : "\t** turning toner reduction OFF\n");
}

void compParamList()
{
    std::printf("%20s %d (%s)\n", "mode", cpd.mode, cpd.mode ? "HQ" : "Normal");
    std::printf("%20s %d\n", "clampMode", cpd.clampMode);
    std::printf("%20s %d\n", "lossyParamSet", cpd.lossyParamSet);
}

// ---- The senders ---------------------------------------------------------------

void compressNewJob(MsgQId queue)
{
    if (compressQueue) {
        send(kCompressNewJob, queue, 0, nullptr, MSG_PRI_NORMAL);
        return;
    }
    noTask("a new job");
    if (queue)
        S_TaskMsgNotifyNewJob(queue);
}

void compressEndOfJob(MsgQId queue)
{
    if (compressQueue) {
        send(kCompressEndOfJob, queue, 0, nullptr, MSG_PRI_NORMAL);
        return;
    }
    noTask("an end of job");
    if (queue)
        S_TaskMsgNotifyEndOfJob(queue);
}

void compressCancel(int jobId, MsgQId queue)
{
    if (compressQueue) {
        send(kCompressCancel, queue, jobId, nullptr, MSG_PRI_URGENT);
        return;
    }
    noTask("a cancel");
    if (queue)
        S_TaskMsgNotifyCancel(queue);
}

void compressRender(const PageRecord* page)
{
    if (!page)
        return;
    CompressBandView v;
    compressHost().readBand(page, &v);
    if (compressQueue) {
        if (v.compress != 1) {
            // Frame mode: the page goes uncompressed; a refused page's
            // buffer stays ours.
            if (compressHost().renderDecompress(page) != 0 && v.raster)
                compressHost().freeFrameBuffer(v.raster);
            return;
        }
        send(kCompressBand, 0, 0, page, MSG_PRI_NORMAL);
        return;
    }
    noTask("a band");
    if (v.raster)
        compressHost().freeFrameBuffer(v.raster);
}

void compressMain()
{
    MsgQId q = msgQCreate(kQueueDepth, int(messageLength()), MSG_Q_FIFO);
    if (q == 0 || q == ERROR) {
        fatal("COMPRESS: couldn't create the queue\n");
        return;
    }
    st = TaskState{};
    blackOnly = false;
    inkLimited = false;
    st.maxSize = compressHost().maxCompressionBufferSize();
    st.curSize = st.maxSize;
    CodecDevice device;
    int r = acs_CompInit(&memIF, &device);
    if (r != kAcsOk)
        std::printf("acs_CompInit error, %d\n", r);
    compressQueue = q;
    bootContSetup();
    std::vector<std::uint8_t> message(messageLength());
    for (;;) {
        int n = msgQReceive(q, message.data(), unsigned(message.size()), WAIT_FOREVER);
        if (n == ERROR) {
            fatal("COMPRESS Msgqrecd error\n");
            return;
        }
        serve(message.data());
    }
}

void compressReset()
{
    compressQueue = 0;
    noTaskSaid = false;
    st = TaskState{};
    for (int h = 1; h <= kAcsPages; ++h)
        acs_CompPageDelete(h);
}
