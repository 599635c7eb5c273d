/*
 * Plays a page's marks into a ring of raster buffers and hands each buffer to the host's render
 * procedure. pageRenderSubmit packs a request and either runs renderPage itself or leaves it to
 * the rendering thread, after waiting for the page before it. renderPage then sends out a ready
 * frame, a page played plane by plane, or a series of bands. Each way moves the current buffer one
 * step round the ring, and a buffer must be empty before it can become current. Ring and
 * description sit in the shared device state; the request, interrupt and abort words sit in one
 * static record.
 */
#include "interp/device/pageOutput.h"

#include <cstdio>
#include <cstring>

#include "interp/os/osLayer.h"
#include "interp/colour/rasterFormat.h"
#include "interp/error/error.h"
#include "interp/exec/hostReport.h"
#include "interp/exec/monitor.h"
#include "interp/exec/thread.h"
#include "interp/memory/heap.h"
#include "interp/memory/pageManager.h"
#include "interp/params/sysParams.h"
#include "interp/device/bandDevice.h"
#include "interp/device/colorants.h"
#include "interp/device/deviceDescription.h"
#include "interp/device/hostPageDevice.h"
#include "interp/device/renderRunBands.h"
#include "interp/streams/osStreamIo.h"
#include "interp/streams/stream.h"

namespace {

// The submitter posts page ready and the rendering thread waits for it; page done goes the other
// way.
constexpr int kEventPageReady = 3;
constexpr int kEventPageDone = 4;

// Carried from buffer to buffer, and started again by a buffer whose first line is 0.
struct Checksum {
    bool enabled = false;
    std::uint32_t sum = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
};

struct Renderer {
    // The request given to the rendering thread. It stays set after the page is done, until
    // awaitRenderingDone has taken the done event.
    PageRenderRequest* volatile pending = nullptr;
    // Nonzero while pageRenderSubmit waits for the earlier page, that is, while another page
    // stands behind the one being rendered.
    volatile std::int32_t submitting = 0;
    // Makes renderPage drop one request without rendering it, then clears itself.
    volatile std::int32_t abortNext = 0;
    // Set by renderInterruptPost and acted on in bandOutput, so a band in progress is finished
    // first.
    volatile std::int32_t interrupt = 0;
    // The request being rendered: still set when a fatal condition stopped
    // its rendering.
    PageRenderRequest* volatile rendering = nullptr;
    Checksum checksum;
};
Renderer rs;

DeviceDescriptionState& instance() { return deviceDescriptionState(); }
RODADeviceDescription& description() { return deviceDescriptionState().description; }

// The cast back from node to entry holds only while the node lies at the very start of the entry.
RasterRingEntry* nextEntry(RasterRingEntry* e) { return reinterpret_cast<RasterRingEntry*>(e->node.next); }

bool onRenderThread() { return renderThreadHandle && os_getThreadID() == renderThreadHandle; }

// Leaves the monitor for a wait and takes it again after, as often as the
// caller held it.
struct MonitorLeft {
    // Counted once on construction, so a caller two levels deep leaves twice and enters twice
    // again.
    std::int32_t depth;
    MonitorLeft() : depth(monitorEntriesOfSelf())
    {
        for (std::int32_t i = 0; i < depth; ++i)
            FGExitMonitor();
    }
    ~MonitorLeft()
    {
        for (std::int32_t i = 0; i < depth; ++i)
            FGEnterMonitor();
    }
};

std::int32_t bytesPerPlane(const RODADeviceDescription& d)
{
    return d.byteWidth * d.pixelHeight;
}

// The marker marks into the entry's buffer from now on (the host may have
// given the buffer a new address while it held it).
void markerAttach(RasterRingEntry* e, bool band)
{
    if (!e->marker)
        internalErrorReport(kFatalRenderBuffer);
    const RODADeviceDescription& d = description();
    // A band holds one plane at a time, so the buffer start is all it needs; a whole page has its
    // planes one after another, bytesPerPlane apart.
    std::int32_t planes = band ? 1 : instance().planeCount;
    planePointersSet(e->marker, static_cast<std::uint8_t*>(e->node.buffer), band ? 0 : bytesPerPlane(d), planes,
                     hostSeparationLetters());
}

// The manual-feed words of the request, or the page device's defaults.
void manualFeedSet(RasterBufferNode* node, const std::int32_t feed[4])
{
    std::int32_t defaultFeed = 0, defaultTimeout = 0;
    hostManualFeedDefaults(&defaultFeed, &defaultTimeout);
    // The request's manual feed counts only if its first two words are both nonzero. The third
    // word tells whether the fourth holds a timeout.
    node->manualFeed = feed && feed[0] && feed[1] ? 1 : defaultFeed;
    node->manualFeedTimeout = feed && feed[2] ? feed[3] : defaultTimeout;
}

// Text for %stderr: through the error stream on the interpreter thread,
// straight to the host's error procedure on the rendering thread (which
// has no context to wait for the host in).
void stderrText(const char* text)
{
    if (onRenderThread() || !stderrStream) {
        hostReport(text, kRODAErrorText);
        return;
    }
    os_fprintf(stderrStream, "%s", text);
    stderrStream->streamClass->flushFile(stderrStream);
}

void checksumAdd(const RasterBufferNode* node)
{
    DeviceDescriptionState& st = instance();
    const RODADeviceDescription& d = st.description;
    Checksum& c = rs.checksum;
    if (node->firstLine == 0) {
        c.sum = 0;
        c.width = d.pixelWidth;
        c.lines = node->lineCount;
    } else {
        if (c.width != d.pixelWidth) {
            char text[96];
            std::snprintf(text, sizeof text, "Warning: Old checksum width %d != new checksum width %x\n",
                          int(c.width), unsigned(d.pixelWidth));
            stderrText(text);
        }
        c.lines += node->lineCount;
    }
    // A buffer without memory still counts its lines but leaves the sum as it was.
    if (node->buffer)
        c.sum = rasterChecksum(static_cast<const std::uint32_t*>(node->buffer), d.pixelWidth, d.byteWidth,
                               node->lineCount, std::int32_t(st.format.bits & 0xFFFF), c.sum);
    // Reports once the lines reach the page height: with 3300 lines in bands of 256, the last
    // buffer starts at 3072 with 228 lines.
    if (node->firstLine + node->lineCount >= d.pixelHeight) {
        const HostPageInstance& host = hostPageInstance();
        int page = host.pageNumber ? int(*host.pageNumber) : 1;
        char text[96];
        std::snprintf(text, sizeof text, "%%%%[ PageImaged: %d; PageCRC:  %8.8X ]%%%%\r\n", page, unsigned(c.sum));
        stderrText(text);
    }
}

// Hands a buffer (or none, so that the host may let the next one go) to
// the host's render procedure; the buffer after it must come back empty.
void rasterBufferOutput(RasterRingEntry* e, RasterRingEntry* next, const std::int32_t feed[4],
                        std::int32_t* restart)
{
    if (e) {
        e->node.bandState = kRasterBandHanded;
        manualFeedSet(&e->node, feed);
        if (rs.checksum.enabled)
            checksumAdd(&e->node);
    }
    const HostPageInstance& host = hostPageInstance();
    std::int32_t again = 0;
    // Without a render procedure there is nobody to give the buffer back, so it is marked empty at
    // once and the ring can move on.
    if (host.device && host.device->render)
        host.device->render(&description(), e ? &e->node : nullptr, &next->node, &again, host.device->userData);
    else if (e)
        e->node.bandState = kRasterBufferEmpty;
    if (restart)
        *restart = again;
    // Rendering cannot go on without a free buffer, so a host that returned none stops it here.
    if (next->node.bandState != kRasterBufferEmpty) {
        hostReport("Needed raster buffer state not rodaBufferEmpty!\n", 4);
        internalErrorReport(kFatalRenderBuffer);
    }
}

// The buffer after the current one becomes current with the record's next
// marker.
RasterRingEntry* advanceCurrent(HostPageRecord* record)
{
    DeviceDescriptionState& st = instance();
    RasterRingEntry* next = nextEntry(st.current);
    if (next->node.bandState != kRasterBufferEmpty)
        internalErrorReport(kFatalRenderBuffer);
    next->node.bandState = kRasterBufferFilling;
    st.current = next;
    // Markers rotate by their own count, apart from the ring: with two markers, index 1 is
    // followed by 0.
    record->markerIndex = (record->markerIndex + 1) % record->markerCount;
    next->marker = record->markers[record->markerIndex];
    return next;
}

// renderBands fills in the band's place and playback result; bandOutput answers through restart
// and abort.
struct BandStep {
    std::int32_t lineOffset;
    std::int32_t lines;
    std::int32_t played;      // bandRender's answer: 1 nothing painted
    bool lastBand;
    bool lastPlane;
    const char* planeName;
    std::int32_t copiesValue;
    bool restart;
    bool abort;
};

// One rendered band: into the output queue, the queue to the host, the
// next buffer made current and prepared.  Answers the next line offset.
std::int32_t bandOutput(PageRenderRequest* r, BandStep* s)
{
    DeviceDescriptionState& st = instance();
    const RODADeviceDescription& d = st.description;
    // Read once, so that the whole queue is treated alike even if an interrupt is posted during
    // this call.
    bool interrupted = rs.interrupt != 0;
    if (r->record != hostPageCurrent())
        internalErrorReport(kFatalRenderRecord);
    std::int32_t height = d.pixelHeight;
    bool complete = s->lastBand && s->lastPlane;
    // Line offset of the following band. In band-interleaved order it stays put until the last
    // plane: three planes in bands of 100 lines run 0, 0, 0, 100.
    std::int32_t next = s->lineOffset + s->lines;
    if (d.bandInterleaved && !s->lastPlane)
        next = s->lineOffset;
    RasterRingEntry* c = st.current;
    if (c->node.bandState != kRasterBufferFilling)
        internalErrorReport(kFatalRenderBuffer);
    c->node.firstLine = height > 0 ? s->lineOffset % height : 0;
    c->node.lineCount = s->lines;
    c->node.pageCountIncrement = s->copiesValue;
    c->node.keep = r->finished ? 0 : 1;
    // Only a playback that painted something makes the buffer need clearing later.
    c->node.clearNeeded = s->played == 0 ? 1 : 0;
    c->node.lastPlane = s->lastPlane ? 1 : 0;
    c->node.planeDescription = d.packing == 2 ? s->planeName : nullptr;
    c->node.bandState = kRasterBufferRendered;
    c->bandFinished = 1;
    std::int32_t restart = 0;
    // Works from the oldest waiting buffer until one is not in the rendered state. After an
    // interrupt or a restart request the rest are emptied without reaching the host. Every pass
    // takes its buffer out of the rendered state, so the loop ends even when it goes right round
    // the ring.
    while (st.output->node.bandState == kRasterBufferRendered) {
        RasterRingEntry* o = st.output;
        if (interrupted || restart)
            o->node.bandState = kRasterBufferEmpty;
        else if (o->bandFinished)
            rasterBufferOutput(o, nextEntry(o), r->feed, &restart);
        else
            break;
        st.output = nextEntry(o);
    }
    // The host still holds the buffer needed next. A call without a buffer lets it give that one
    // back, and rasterBufferOutput checks that it did.
    if (nextEntry(c)->node.bandState == kRasterBandHanded)
        rasterBufferOutput(nullptr, nextEntry(c), r->feed, nullptr);
    RasterRingEntry* now = advanceCurrent(r->record);
    // Both cases go back to the top of the page, since the buffers queued behind were dropped.
    if (interrupted || restart) {
        next = 0;
    } else if (next >= height) {
        next = 0;
        if (complete)
            pageCountAdd(1);
    }
    // A buffer that came back from the host with marks is cleared before
    // the next band; a clean one is not.
    if (now->node.clearNeeded)
        now->clearedLength = 0;
    rasterBufferPrepare(now, true);
    s->restart = restart != 0;
    // An interrupt that came during this call is normally left for the next band. After the final
    // band there is none to see it, so it is taken here.
    if (interrupted || (complete && rs.interrupt)) {
        rs.interrupt = 0;
        s->abort = true;
        // If another page is already waiting to be submitted, the interrupt drops that one as
        // well.
        rs.abortNext = rs.submitting;
    } else {
        s->abort = false;
    }
    return next;
}

// A page marked straight into the frame of the current buffer (or a
// whole-page buffer played plane by plane): the buffer goes to the host,
// and copypage carries the picture on into the next buffer.
PaintDescriptor* frameOutput(PageRenderRequest* r, std::int32_t copiesValue)
{
    DeviceDescriptionState& st = instance();
    const RODADeviceDescription& d = st.description;
    if (r->record != hostPageCurrent())
        internalErrorReport(kFatalRenderRecord);
    RasterRingEntry* c = st.current;
    std::int32_t planes = st.planeCount;
    c->node.firstLine = 0;
    // The planes lie one below another in the buffer, so the line count covers them all.
    c->node.lineCount = d.pixelHeight * planes;
    c->node.pageCountIncrement = copiesValue;
    c->node.keep = r->finished ? 0 : 1;
    c->node.clearNeeded = 1;
    c->node.lastPlane = 1;
    c->node.planeDescription = nullptr;
    RasterRingEntry* next = nextEntry(c);
    rasterBufferOutput(c, next, r->feed, nullptr);
    // A page that goes on needs its picture in the buffer marked next. With a ring of one that is
    // the same buffer, and nothing has to be copied.
    if (st.ringCount > 1 && !r->finished && c->node.buffer && next->node.buffer)
        std::memcpy(next->node.buffer, c->node.buffer, std::size_t(bytesPerPlane(d)) * std::size_t(planes));
    RasterRingEntry* now = advanceCurrent(r->record);
    // The frame went to the host directly, so the output queue starts afresh at the new current
    // buffer.
    st.output = now;
    if (d.type == 3)
        rasterBufferPrepare(now, false);
    // Done after the host call, which may have changed the buffer's address.
    markerAttach(now, false);
    pageCountAdd(copiesValue);
    return now->marker;
}

// Buffers rendered but not handed over are dropped; the current buffer
// stays current.
void dropRenderedBuffers()
{
    DeviceDescriptionState& st = instance();
    if (!st.ring)
        return;
    for (std::int32_t i = 0; i < st.ringCount; ++i)
        if (st.ring[i].node.bandState == kRasterBufferRendered)
            st.ring[i].node.bandState = kRasterBufferEmpty;
    // No rendered buffer is left waiting, so the queue begins again at the current one.
    st.output = st.current;
}

// Plays the page band by band, plane by plane and copy by copy, passing each band to bandOutput. A
// restart plays the current copy again from its first band; an abort ends all copies.
void renderBands(PageRenderRequest* r)
{
    DeviceDescriptionState& st = instance();
    const RODADeviceDescription& d = st.description;
    std::int32_t height = d.pixelHeight;
    std::int32_t band = d.type == 1 ? d.bandHeight : height;
    // Rounded up: 3300 lines in bands of 256 make 13 bands, the last with 228 lines.
    std::int32_t bands = band > 0 ? (height + band - 1) / band : 0;
    std::int32_t planes = r->planeCount > 0 ? r->planeCount : 1;
    // Either the host makes the copies from a single pass that carries the count, or the page is
    // played once for each copy with a count of 1.
    std::int32_t copies = d.hostCopies ? 1 : r->copies;
    std::int32_t copiesValue = d.hostCopies ? r->copies : 1;
    const colorantList* colorants = r->page->device ? r->page->device->frame.head.raster.colorants : nullptr;
    for (std::int32_t copy = 0; copy < copies; ++copy) {
        bool again = true;
        while (again) {
            again = false;
            std::int32_t lineOffset = 0;
            std::int32_t total = bands * planes;
            for (std::int32_t k = 0; k < total; ++k) {
                // Band-interleaved order runs through the planes within a band: with 3 planes, k =
                // 4 is band 1, plane 1. Otherwise each plane runs through its bands: with 13
                // bands, k = 14 is also band 1, plane 1.
                std::int32_t b = d.bandInterleaved ? k / planes : k % bands;
                std::int32_t plane = d.bandInterleaved ? k % planes : k / bands;
                BandStep s{};
                char name[64] = {};
                if (colorants && r->planeValues && d.packing == 2)
                    colorantNameOf(colorants, r->planeValues[plane], name);
                s.planeName = name;
                s.lineOffset = lineOffset;
                s.lines = (b == bands - 1 && height % band) ? height % band : band;
                s.lastBand = b == bands - 1;
                s.lastPlane = plane == planes - 1;
                s.copiesValue = copiesValue;
                RasterRingEntry* c = st.current;
                markerAttach(c, true);
                if (d.encoding)
                    rasterBufferPrepare(c, true);
                std::uint32_t flags = 0;
                // A copypage's list is played again with the next page:
                // only a finished page's last playback gives it up.
                s.played = bandRender(r->page, b, planes > 1 ? plane + 1 : 0, c->marker,
                                      r->finished && copy == copies - 1 && s.lastPlane, &flags);
                lineOffset = bandOutput(r, &s);
                if (s.abort)
                    return;
                if (s.restart) {
                    again = true;
                    break;
                }
            }
        }
    }
}

// Plays every plane into one whole-page buffer before a single hand-over. Plane numbers start at
// 1, and only the last playback of a finished page may give the list up.
void renderPlanes(PageRenderRequest* r)
{
    DeviceDescriptionState& st = instance();
    std::int32_t planes = st.planeCount;
    RasterRingEntry* c = st.current;
    markerAttach(c, false);
    std::uint32_t flags = 0;
    for (std::int32_t plane = 1; plane <= planes; ++plane)
        bandRender(r->page, 0, plane, c->marker, r->finished && plane == planes, &flags);
    frameOutput(r, r->copies);
}

} // namespace

// Makes a buffer ready for marking. Without run encoding, or without a marker or memory, it only
// resets the band or frame; otherwise it lays out empty run rows and records that no clearing is
// needed.
void rasterBufferPrepare(RasterRingEntry* e, bool band)
{
    DeviceDescriptionState& st = instance();
    RODADeviceDescription& d = st.description;
    if (d.encoding == 0 || !e || !e->marker || !e->node.buffer) {
        if (band)
            bandBufferReset(&d);
        else
            frameBufferReset(&d);
        return;
    }
    // Run-array output: every row one run of the background.
    std::int32_t rows = band ? d.bandHeight : d.pixelHeight;
    bandTargetSetBand(e->marker, rows, st.fillValue == 0xFF);
    bandRunsInit(static_cast<std::uint8_t*>(e->node.buffer), std::uint32_t(e->node.size), e->marker,
                 e->marker->log2Depth <= 4 ? 1 : 2, rows, rows, std::uint32_t(d.pixelWidth));
    e->node.clearNeeded = 0;
    e->clearedLength = 0;
}

void pageChecksumEnable(bool on)
{
    rs.checksum.enabled = on;
}

void renderInterruptPost()
{
    rs.interrupt = 1;
}

void renderInterruptClear()
{
    rs.interrupt = 0;
}

RenderState renderState()
{
    return RenderState{rs.pending, rs.submitting, rs.abortNext};
}

// Points the marker's planes into one buffer. A single plane takes the base as it is; several are
// placed by separation letter, so the order in the buffer may differ from the order of the slots.
void planePointersSet(PaintDescriptor* marker, std::uint8_t* base, std::int32_t planeSize, std::int32_t count,
                      const char* letters)
{
    if (!marker || !marker->planes)
        return;
    if (count <= 1) {
        marker->planes[0] = reinterpret_cast<std::uint32_t*>(base);
        return;
    }
    static const char order[] = "RGBCMYKrgbcmyk";
    // Runs parallel to the letters above: K is at index 6 and gives slot 3, so with letters
    // starting in K the buffer's first plane becomes plane 3.
    static const std::int32_t slots[] = {0, 1, 2, 0, 1, 2, 3, 0, 1, 2, 0, 1, 2, 3};
    for (std::int32_t i = 0; i < count && letters && letters[i]; ++i) {
        const char* at = std::strchr(order, letters[i]);
        if (!at)
            internalErrorReport(kFatalRenderState);
        std::int32_t slot = slots[at - order];
        // A colour the marker has no slot for is passed over, which keeps the store inside its
        // plane table.
        if (slot < marker->planeCount)
            marker->planes[slot] = reinterpret_cast<std::uint32_t*>(base + std::int64_t(i) * planeSize);
    }
}

void awaitRenderingDone()
{
    // The rendering thread must not wait here, since it alone posts the event it would wait for.
    if (!RODAUsePageOverlap || !rs.pending || onRenderThread())
        return;
    // The monitor is given up during the wait so that other threads can enter it, and taken again
    // only after pending is cleared.
    MonitorLeft left;
    os_awaitEvent(kEventPageDone);
    rs.pending = nullptr;
}

// Cleans up after a fatal stop that left the request marked as being rendered. Does nothing if no
// page was in progress.
void renderAbandoned()
{
    PageRenderRequest* r = rs.rendering;
    if (!r)
        return;
    // Cleared first, so a second call finds nothing to release.
    rs.rendering = nullptr;
    dropRenderedBuffers();
    ErrorFrame quiet;
    // An error while releasing the page is caught here, so the request is still freed.
    quiet.protect([&] { bandPageRelease(r->page); });
    memFree(r);
}

// Refuses on the rendering thread, where waiting for the page to finish could not end.
std::int32_t RODAAwaitRenderingComplete()
{
    if (onRenderThread())
        return kRODARenderingThread;
    awaitRenderingDone();
    return kRODAOk;
}

// Takes over the request and frees it on each way out. Errors are caught so that buffers and page
// can be put in order, and are then raised again for the caller.
void renderPage(PageRenderRequest* r)
{
    bool released = false;
    auto release = [&](PaintDescriptor* result) {
        // The page is released once, though the error path calls this again in case the error came
        // before the first release.
        if (released)
            return;
        released = true;
        bandPageRelease(r->page);
        // A page that goes on hands its caller the marker to continue with, or null when there is
        // no frame.
        if (!r->finished) {
            if (r->resultFrame)
                *r->resultFrame = result;
            if (r->resultBands)
                *r->resultBands = nullptr;
        }
    };
    if (rs.abortNext) {
        release(nullptr);
        memFree(r);
        rs.abortNext = 0;
        return;
    }
    rs.rendering = r;
    struct Done {
        // Clears the word when the function is left normally or by unwinding; a stop that does
        // neither leaves it set for renderAbandoned.
        ~Done() { rs.rendering = nullptr; }
    } done;
    ErrorFrame frame;
    bool failed = frame.protect([&] {
        const RODADeviceDescription& d = description();
        if (r->frameMarker) {
            // frameOutput sends the current buffer, so the frame that was marked has to be that
            // buffer's.
            if (d.type != 0 || r->frameMarker != instance().current->marker)
                internalErrorReport(kFatalRenderState);
            // One frame, marked once: the host makes its copies.
            PaintDescriptor* next = frameOutput(r, r->copies);
            release(next);
            return;
        }
        if (r->cellTarget)
            internalErrorReport(kFatalRenderState);
        if (d.type == 3)
            renderPlanes(r);
        else if (d.type == 1)
            renderBands(r);
        else
            internalErrorReport(kFatalRenderState);
        release(nullptr);
    });
    if (failed) {
        dropRenderedBuffers();
        ErrorFrame quiet;
        quiet.protect([&] { release(nullptr); });
        // The band being played when the error came holds part of the
        // failed page: the next page starts on a fresh buffer.
        if (RasterRingEntry* c = instance().current; c && description().type == 1) {
            c->clearedLength = 0;
            ErrorFrame again;
            again.protect([&] { rasterBufferPrepare(c, true); });
        }
        // Freed before the error is raised again, because reraise leaves this function.
        memFree(r);
        hostReport("Page rendering aborted.\n", 12);
        frame.reraise();
    }
    memFree(r);
}

// Copies the caller's request into one of its own, waits for the page before it, then renders or
// queues it. The monitor is left for the whole call and entered again on return by the guard's
// destructor.
int pageRenderSubmit(const BandRenderRequest* q)
{
    FGExitMonitor();
    struct Reenter {
        ~Reenter() { FGEnterMonitor(); }
    } reenter;
    auto* r = static_cast<PageRenderRequest*>(memCalloc(1, sizeof(PageRenderRequest)));
    if (!r) {
        hostReport("Failed to allocate page description structure.\n", 3);
        internalErrorReport(kFatalRenderNoRequest);
    }
    r->page = q->page;
    r->frameMarker = q->frame;
    r->cellTarget = q->bandRasters;
    r->pageWord = q->hookD;
    r->finished = q->finished;
    r->record = static_cast<HostPageRecord*>(q->client);
    r->copies = q->copies;
    r->resultFrame = q->frameOut;
    r->resultBands = q->bandRastersOut;
    // These four words reach manualFeedSet in this order: two for the feed, then the timeout's
    // presence and its value.
    r->feed[0] = q->hookResult;
    r->feed[1] = q->hookA;
    r->feed[2] = q->hookB;
    r->feed[3] = q->hookC;
    r->planeCount = description().packing == 2 ? q->colorantCount : 1;
    r->planeValues = q->colorantIndices;
    // Set only around the wait, so an interrupt that stops the earlier page then also drops this
    // one through abortNext.
    rs.submitting = 1;
    awaitRenderingDone();
    rs.submitting = 0;
    // Only a finished page of a device that is not type 0 goes to the thread. An unfinished one is
    // rendered here, so its results are stored through the caller's pointers before the return.
    if (RODAUsePageOverlap && renderThreadHandle && r->finished && r->record &&
        r->record->description.type != 0) {
        // Stored before the event is posted, since the thread reads it as soon as it wakes.
        rs.pending = r;
        os_postEvent(kEventPageReady);
    } else {
        renderPage(r);
    }
    return 1;
}

// Called for a full display list. A type 0 device goes on marking straight into the current frame,
// prepared and attached first; types 1 and 3 report the abort and raise a limitcheck.
int displayListFullHandler(void*, PaintDescriptor** frame, PaintDescriptor*** bands)
{
    DeviceDescriptionState& st = instance();
    switch (st.description.type) {
    case 0:
        rasterBufferPrepare(st.current, false);
        markerAttach(st.current, false);
        *frame = st.current->marker;
        if (bands)
            *bands = nullptr;
        return 1;
    case 1:
    case 3:
        hostReport("Page marking aborted (increase MaxDisplayList or MaxSourceList or disk space)\n", 12);
        raisePSError(kErrCodeLimitCheck);
    default:
        internalErrorReport(kFatalRenderState);
    }
}

namespace {

void renderThreadMain(int)
{
    for (;;) {
        os_awaitEvent(kEventPageReady);
        PageRenderRequest* r = rs.pending;
        if (!r)
            internalErrorReport(kFatalRenderNoPending);
        // A failed page has been reported; the thread goes on with the
        // next.
        ErrorFrame frame;
        frame.protect([&] { renderPage(r); });
        // Posted after a failed page too, or awaitRenderingDone would wait for ever.
        os_postEvent(kEventPageDone);
    }
}

} // namespace

// Answers success without doing anything when overlap is off or the thread already runs.
std::int32_t renderThreadStart()
{
    if (!RODAUsePageOverlap || renderThreadHandle)
        return kRODAOk;
    if (os_createThread(renderThreadMain, 0, os_getstacksize(24000) + 2000, &renderThreadHandle) != 0) {
        // A null handle makes pageRenderSubmit render pages itself.
        renderThreadHandle = nullptr;
        return kRODASystem;
    }
    return kRODAOk;
}

void renderThreadStop()
{
    if (!renderThreadHandle)
        return;
    os_destroyThread(renderThreadHandle);
    renderThreadHandle = nullptr;
    // No done event will follow once the thread is gone, so nothing may be left to wait for.
    rs.pending = nullptr;
}

void pageOutputSync(std::int32_t flag)
{
    if (flag == 0)
        return;
    hostOutputDevicesSync();
}
