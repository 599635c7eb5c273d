// Page output: every page the host page device emits becomes a render
// request, played band by band (or plane by plane) into the host's ring of
// raster buffers; each filled buffer goes to the host's render procedure,
// a running checksum of the imaged page is printed when asked, and output
// pages are counted.  With page overlap a rendering thread of its own
// renders the pending page while the interpreter marks the next; without,
// pages render on the interpreter thread.  At most one page is pending.
#pragma once

#include <cstdint>

#include "interp/device/deviceRecords.h"

struct BandPage;
struct BandRenderRequest;
struct PaintDescriptor;
struct HostPageRecord;

// What the host page device hands the renderer for one page.
struct PageRenderRequest {
    BandPage* page;
    PaintDescriptor* frameMarker;      // the frame the page was marked into, or none
    PaintDescriptor** cellTarget;      // must be none
    std::int32_t pageWord;
    std::int32_t finished;             // 1 showpage, 0 copypage
    HostPageRecord* record;
    std::int32_t copies;
    PaintDescriptor** resultFrame;     // copypage: where marking goes on
    PaintDescriptor*** resultBands;
    std::int32_t feed[4];              // manual-feed words A, B, C, D
    std::int32_t planeCount;
    const std::int32_t* planeValues;   // the page's colorant indices
};

constexpr std::uint32_t kFatalRenderState = 0xF1001240u;
constexpr std::uint32_t kFatalRenderNoPending = 0xF1001241u;
constexpr std::uint32_t kFatalRenderBuffer = 0xF1001242u;
constexpr std::uint32_t kFatalRenderRecord = 0xF1001243u;
constexpr std::uint32_t kFatalRenderNoRequest = 0xF1001244u;

// The band device's render-page procedure of host pages; called holding
// the monitor.  1.
int pageRenderSubmit(const BandRenderRequest* request);
// Renders one request and frees it.  An error drops the buffers waiting
// for output, releases the page, reports at level 12 and passes on.
void renderPage(PageRenderRequest* request);
// Waits until the pending page is rendered (nothing on the rendering
// thread itself or without page overlap).
void awaitRenderingDone();
// A page whose rendering a fatal condition stopped (its thread never runs
// again) is released with its display list and its device, and its
// request freed, so that the restarted interpreter has the memory whole.
// Nothing when no rendering was cut off.
void renderAbandoned();
// The band device's get-raster procedure of host pages: a frame page is
// rendered in parts into the current buffer; band pages cannot be and fail
// with limitcheck.
int displayListFullHandler(void* client, PaintDescriptor** frame, PaintDescriptor*** bands);

// The first step of every host entry point: flag 0 does nothing; otherwise
// the output devices take the instance's trays and bins again.
void pageOutputSync(std::int32_t flag);

// Creates the rendering thread when page overlap is on: 0, or 13 when it
// cannot be had.  The thread runs until the interpreter is finalised.
std::int32_t renderThreadStart();
void renderThreadStop();

// Sets a marker's plane pointers: one plane at base, else plane i of the
// separation letters at base + i x planeSize in the slot its letter names.
void planePointersSet(PaintDescriptor* marker, std::uint8_t* base, std::int32_t planeSize, std::int32_t count,
                      const char* letters);

// The page checksum: on for pages of devices made with OutputPage bit 1.
void pageChecksumEnable(bool on);
// Makes the ring entry's buffer ready for the next band (or frame): cleared
// to the fill value, or for run-array output every row one run of the
// background.
struct RasterRingEntry;
void rasterBufferPrepare(RasterRingEntry* entry, bool band);

// The host's interrupt: the renderer drops the rest of the page.
void renderInterruptPost();
// The interrupted job has ended: an interrupt that met no page to drop
// does not reach the next job's first page.
void renderInterruptClear();

// Rendering state (tests).
struct RenderState {
    PageRenderRequest* pending;
    std::int32_t submitting;
    std::int32_t abortNext;
};
RenderState renderState();
