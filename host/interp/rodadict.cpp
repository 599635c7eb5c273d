/*
 * Keeps one page record for the whole program and gives access to it through small read and write
 * functions. The job loop and the title callbacks fill in the texts, the page functions count, and
 * the engine and raster copies are added for the bands. Only the job id is accessed atomically;
 * the other fields are plain memory.
 */
#include "host/interp/rodadict.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/interp/rodaJob.h"
#include "host/service/strIndex.h"
#include "host/service/strRes.h"
#include "platform/kernel.h"
#include "platform/textField.h"

namespace {

// The id starts at -1, so there is no job even before the first BaseDictReset.
PageRecord printer = [] {
    PageRecord p{};
    p.jobId = -1;
    return p;
}();

} // namespace

// Leaves the two feature values, the engine and raster copies and the frame data as they are. The
// job id goes last, through BaseDictWriteJobId, which also renews the start tick.
void BaseDictReset()
{
    std::memset(printer.errorText, 0, sizeof printer.errorText);
    std::memset(printer.user, 0, sizeof printer.user);
    std::memset(printer.document, 0, sizeof printer.document);
    const char* none = GetStringforIndex(kStatusUnknown);
    setTextField(printer.user, none);
    setTextField(printer.document, none);
    printer.pageNumber = 0;
    printer.pageCount = 0;
    printer.frameMode = 0;
    printer.ripTicks = 0;
    printer.reserved15 = 0;
    BaseDictWriteJobId(-1);
}

PageRecord* BaseDictGetPtr() { return &printer; }

// The job id is read by other tasks (the panel's cancel) as it stands.
int rodaGetJobId() { return std::atomic_ref<std::int32_t>(printer.jobId).load(); }

void BaseDictWriteJobId(int job)
{
    std::atomic_ref<std::int32_t>(printer.jobId).store(job);
    printer.jobStartTick = tickGet();
}

void BaseDictWriteFeature(int feature, int value)
{
    if (feature == 15)
        printer.feature15 = value;
    else if (feature == 17)
        printer.feature17 = value;
}

// Two counts move at once: with n = 3, pageCount grows by 3 and pageNumber by 1.
int BaseDictPageCountIncrement(int n)
{
    printer.pageCount += n;
    return ++printer.pageNumber;
}

int BaseDictWriteDoc(const char* text)
{
    setTextField(printer.document, text);
    return 0;
}

int BaseDictWriteUser(const char* text)
{
    setTextField(printer.user, text);
    return 0;
}

int BaseDictWriteError(const char* text)
{
    setTextField(printer.errorText, text);
    return 0;
}

int BaseDictWriteORVCustom(int which, const char* text)
{
    std::printf("ORVCustom value %d is %s\n", which, text ? text : "");
    return 0;
}

int BaseDictReadPageCount() { return printer.pageCount; }
int BaseDictReadPageNumber() { return printer.pageNumber; }

int BaseDictReadDoc(char buffer[kPageTextSize])
{
    setTextField(buffer, kPageTextSize, printer.document);
    return 0;
}

int BaseDictReadUser(char buffer[kPageTextSize])
{
    setTextField(buffer, kPageTextSize, printer.user);
    return 0;
}

int BaseDictReadError(char buffer[kPageTextSize])
{
    const char* text = printer.errorText;
    // A text of 63 characters still fits with its terminator. A longer one is cut, so the copy
    // starts at the error marker, if there is one, to keep the useful part.
    if (std::strlen(text) >= kPageTextSize) {
        if (const char* part = std::strstr(text, "%%[ Error: "))
            text = part;
    }
    setTextField(buffer, kPageTextSize, text);
    return 0;
}

int BaseDictReadORVCustom(int, char* buffer)
{
    if (buffer)
        buffer[0] = '\0';
    return 0;
}

void EngineToDict(const RODADeviceDescription* engine)
{
    if (engine)
        printer.engine = *engine;
}

// A null node copies nothing, yet in frame mode frameMode is still set to 1.
int RasterBufferToDict(const RasterBufferNode* node)
{
    int frame = ACSFrameMode();
    if (frame) {
        if (node && node->frameData)
            std::memcpy(printer.frameData, node->frameData, sizeof printer.frameData);
        printer.frameMode = 1;
    }
    if (node)
        printer.raster = *node;
    return frame;
}
