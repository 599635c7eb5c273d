/*
 * Answers the calls the interpreter makes on its device record, and carries its text output and
 * errors to the outside. RODA_AllocBuffers fills a ring of nodes with frame buffers and enters
 * each in a table as needing a clear; RODA_InitRaster fills such a buffer and notes it there, and
 * RODA_Render hands the drawn band to the printer side and marks the node taken.
 * RODA_AllocBufTable has to size the table first, because entries only go into slots that already
 * exist. RODA_ExternalCommand answers text queries, and one of them switches how
 * RODA_GetTrayDetails replies. RODA_Progress checks a running job for cancel and timeout.
 */
#include "host/interp/rodaBackEnd.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/interp/config.h"
#include "host/interp/devConfig.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/printer.h"
#include "host/interp/jobWatch.h"
#include "host/interp/rodaClient.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodaFront.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/sysKeys.h"
#include "interp/os/osLayer.h"
#include "host/service/dictLib.h"
#include "platform/kernel.h"
#include "platform/memPart.h"

std::uint32_t RODA_theProgressFlag = 0;

namespace {

// A null buffer marks a free slot. needsClearing stays 1 from entry until RODA_BufCleared.
struct BufEntry {
    void* buffer;
    int needsClearing;
};
std::vector<BufEntry> RODA_bufTable;

int cassettePresent = 0;

// Longer commands are cut to this many characters; the work buffer has one byte more for the
// terminator.
constexpr int kCommandMax = 127;
constexpr int kMaxArgs = 8;

bool debug2() { return rodaDebugAt(2); }

// The command begins with the keyword.
bool prefix(const char* command, const char* keyword)
{
    return std::strncmp(command, keyword, std::strlen(keyword)) == 0;
}

// A dictionary a job may read: a plain file name of the disk's top folder.
bool dictionaryNameAcceptable(const char* name)
{
    // Null, empty and over-long names are refused before the character checks; a name of exactly
    // kDictNameMax characters still passes.
    if (!name || !*name || std::strlen(name) > std::size_t(kDictNameMax))
        return false;
    return !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strchr(name, ':') &&
           !std::strstr(name, "..");
}

// Keys whose values are secrets: the administrator password and the
// NetWare servers' passwords ("%dNOVPASSWD0").
bool secretKey(const char* key)
{
    auto equalNoCase = [](const char* a, const char* b) {
        for (; *a && *b; ++a, ++b)
            if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
                return false;
        // The loop stops at the end of the shorter string, so this is true only when both ended
        // together: a key that merely begins like the secret one does not match.
        return *a == *b;
    };
    if (equalNoCase(key, kSysKeyPassword))
        return true;
    // Skips the server number in front of the name. At least one digit is required, so "12"
    // followed by kSysKeyNetWarePassword matches, in upper or lower case.
    const char* p = key;
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return p != key && equalNoCase(p, kSysKeyNetWarePassword);
}

void outputf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputf(const char* format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, not what it stored. A text of 200
    // characters gives n = 200, but only the 159 that fit in the line are sent.
    if (n > 0)
        RODA_Output(line, n < int(sizeof line) ? n : int(sizeof line) - 1);
}

} // namespace

// ---- Buffer table -------------------------------------------------------------------

void RODA_AllocBufTable(int n) { RODA_bufTable.assign(std::size_t(n > 0 ? n : 0), BufEntry{nullptr, 0}); }
void RODA_FreeBufTable() { RODA_bufTable.clear(); }

void RODA_ClearBufTable()
{
    for (BufEntry& e : RODA_bufTable)
        e = {nullptr, 0};
}

// Takes the first free slot and flags the buffer for clearing. With no slot free the buffer stays
// unrecorded, and RODA_BufNeedsClearing then answers 1 for it each time.
void RODA_EnterNewBuf(void* buffer)
{
    for (BufEntry& e : RODA_bufTable) {
        if (!e.buffer) {
            e = {buffer, 1};
            return;
        }
    }
}

namespace {
// Free slots are skipped, so a null argument finds nothing. The pointer returned is into the
// vector and holds only until the table is sized again.
BufEntry* findEntry(void* buffer)
{
    for (auto it = RODA_bufTable.rbegin(); it != RODA_bufTable.rend(); ++it)
        if (it->buffer && it->buffer == buffer)
            return &*it;
    return nullptr;
}
} // namespace

void RODA_RemoveBufEntry(void* buffer)
{
    if (BufEntry* e = findEntry(buffer))
        *e = {nullptr, 0};
}

int RODA_BufNeedsClearing(void* buffer)
{
    BufEntry* e = findEntry(buffer);
    // A buffer the table does not know counts as uncleared, so at worst it is filled once too
    // often rather than shown with old contents.
    return e ? e->needsClearing : 1;
}

void RODA_BufCleared(void* buffer)
{
    if (BufEntry* e = findEntry(buffer))
        e->needsClearing = 0;
}

// ---- Device record procedures -------------------------------------------------------

int RODA_AllocBuffers(RasterBufferNode* ring)
{
    if (debug2())
        std::printf("RODA: AllocBuffers\n");
    // Empties the slots but keeps their number, so the entries of an earlier ring do not use up
    // the room for this one.
    RODA_ClearBufTable();
    if (!ring)
        return 0;
    RasterBufferNode* node = ring;
    do {
        // The job timer stands still only across S_GetFrameBuffer. It is started again before the
        // result is tested, so the failure path also leaves it running.
        JobTimerStop();
        node->buffer = S_GetFrameBuffer(node->size);
        JobTimerStart();
        if (!node->buffer) {
            std::printf("RODA: AllocBuf FAILED for %ld\n", long(node->size));
            // The interpreter cannot draw without its buffers: what was
            // had goes back, and the interpreter hears of the failure.
            RODA_FreeBuffers(ring);
            // The entries go too, since they name frames that have just been given back.
            RODA_ClearBufTable();
            return 0;
        }
        RODA_EnterNewBuf(node->buffer);
        // Ends at the first node again or at a null link, so a closed ring and a plain list both
        // work.
        node = node->next;
    } while (node && node != ring);
    return 1;
}

// Frees what each node holds and nulls the pointer, so a second call on the same ring frees
// nothing. The buffer table is not touched here.
void RODA_FreeBuffers(RasterBufferNode* ring)
{
    if (debug2())
        std::printf("RODA: FreeBuffers\n");
    RasterBufferNode* node = ring;
    while (node) {
        if (node->buffer) {
            S_FreeFrameBuffer(node->buffer);
            node->buffer = nullptr;
        }
        node = node->next;
        // Tested after the step, so the first node is handled once and a ring of one node ends
        // here.
        if (node == ring)
            break;
    }
}

void RODA_Output(const char* text, std::int32_t length, std::intptr_t)
{
    // The console shows the whole text, however long the interpreter's
    // pieces of output are.
    std::fputs("RODAOutput:", stdout);
    if (text && length > 0)
        std::fwrite(text, 1, std::size_t(length), stdout);
    std::fflush(stdout);
    if (text && length > 0 && RODA_Output_msgQ) {
        // The back channel gets its own copy, since the text belongs to the caller. The copy is
        // handed to rodaWriteData and not freed here.
        auto* data = static_cast<char*>(sysMalloc(std::size_t(length)));
        if (!data) {
            kernelFatal("RODA_Output: no memory for the back channel");
            return;
        }
        std::memcpy(data, text, std::size_t(length));
        rodaWriteData(data, length);
    }
    if (text && length > 0) {
        static const char kError[] = "%%[ Error: ";
        std::string_view view(text, std::size_t(length));
        if (view.find(kError) != std::string_view::npos) {
            // The job's error text: the first 255 bytes, up to a zero byte.
            char copy[256] = {};
            // The array starts zeroed and at most 255 bytes are copied, so a piece of 300 bytes
            // still ends in a zero. The copy begins at the start of the piece, not at the marker.
            std::strncpy(copy, text, std::min(std::size_t(length), sizeof copy - 1));
            BaseDictWriteError(copy);
        }
    }
}

namespace {
// Null when nothing is captured. The string belongs to whoever set it and must live until the
// capture is reset to null.
std::string* errorTextCapture = nullptr;
} // namespace

void rodaErrorTextCapture(std::string* into) { errorTextCapture = into; }

void RODA_Error(std::int32_t type, const char* text, std::int32_t length, std::intptr_t)
{
    if (errorTextCapture && type == 1) {
        if (text && length > 0)
            errorTextCapture->append(text, std::size_t(length));
        // Captured text of type 1 goes nowhere else: not to the console, the back channel or the
        // error record.
        return;
    }
    if (type != 1)
        std::printf("RODA: Error # %d\n", int(type));
    if (text && length > 0)
        RODA_Output(text, length);
    // Comes after the output, so the text of a fatal error is written before kernelFatal is
    // called.
    if (type == 11 || type == 13)
        kernelFatal("RODA: fatal interpreter error");
}

int RODA_SetPageDevice(RODADeviceDescription* engine, RODAKeyValueList* requests, std::int32_t mode)
{
    if (debug2())
        std::printf("RODA: SetPageDevice\n");
    Printer_SetPageDevice(engine, requests, mode);
    return 0;
}

// Accepts each record of the top list as it stands. Elements inside an array or dictionary value
// are not visited.
int RODA_GetConfirmation(RODADeviceDescription*, RODAKeyValueList* requests)
{
    if (debug2())
        std::printf("RODA: GetConfirmation\n");
    for (RODAKeyValueList* r = requests; r; r = r->next)
        r->flags = kRequestAccepted;
    return 0;
}

int RODA_GetTrayDetails(RODADeviceDescription* engine, std::int32_t, RODATrayDetails* details)
{
    if (debug2())
        std::printf("RODA: GetTrayDetails\n");
    // The flag is raised by the "defaulttray" command; until then the reply is worked out below
    // from the PPD's media.
    if (RODA_ok_to_report_trays)
        return Printer_GetTrayDetails();
    if (!engine || !details)
        return 1;
    // The tray holds the PPD's default medium; the engine's own media (the
    // largest, which sizes the raster) only when the PPD names none.
    float mediaWidth = engine->mediaWidth, mediaHeight = engine->mediaHeight;
    int n = 0;
    const MorvoMediaEntry* media = MorvoDevConfig_MediaArray(&n);
    if (int d = MorvoDevConfig_DefaultMedium(); media && d >= 0 && d < n) {
        mediaWidth = media[d].width;
        mediaHeight = media[d].height;
    }
    // Fractions are dropped, so 595.28 becomes 595. A side that ends up as 0 leaves the caller's
    // details unchanged.
    auto w = static_cast<std::int16_t>(mediaWidth);
    auto h = static_cast<std::int16_t>(mediaHeight);
    if (w != 0 && h != 0) {
        // The short side is reported as the width whatever way the medium is listed: 792 x 612
        // gives width 612 and height 792.
        details->width = float(w < h ? w : h);
        details->height = float(w < h ? h : w);
    }
    return 1;
}

int RODA_Render(RODADeviceDescription* engine, RasterBufferNode* node, RasterBufferNode* next, std::int32_t*,
                std::intptr_t)
{
    if (debug2())
        std::printf("RODA: Render\n");
    // Every buffer is taken at once: the one after it is free already.
    if (next && next->bandState == kRasterBandHanded)
        next->bandState = kRasterBandTaken;
    if (!engine || !node)
        return 0;
    int result = Printer_Render(engine, node);
    if (result == 1)
        RODATimeout();
    else if (result == 2)
        RODAInterrupt();
    // Results 1 and 2 mark the node as well, so a band that ended in a timeout or interrupt is not
    // left as handed over.
    node->bandState = kRasterBandTaken;
    return result;
}

int RODA_ExternalCommand(RODADeviceDescription* engine, const char* command, std::int32_t length, char* result,
                         std::int32_t* resultLength, void* argument)
{
    std::string answer;
    char work[kCommandMax + 1] = {};
    if (command && length > 0) {
        std::size_t n = std::size_t(length) < std::size_t(kCommandMax) ? std::size_t(length) : kCommandMax;
        std::memcpy(work, command, n);
        work[n] = '\0';
    }
    // The words point into the work copy, which string_set_args cuts up in place. Slots it does
    // not fill stay null, so the word count must be checked before use.
    char* args[kMaxArgs] = {};
    auto words = [&](const char* keyword) { return string_set_args(work + std::strlen(keyword), args, kMaxArgs); };

    if (prefix(work, "defaulttray")) {
        RODA_ok_to_report_trays = 1;
        char tray[16];
        make_defaulttray_string(tray);
        answer = tray;
    } else if (std::strcmp(work, "dumpengine") == 0) {
        // The listing itself goes out through RODA_Output; the caller's buffer receives only "OK".
        RODA_DumpEngine(engine, argument);
        answer = "OK";
    } else if (prefix(work, "substitute-courier?")) {
        const char* s = MorvoConfig_Substitute();
        answer = s ? s : "";
    } else if (prefix(work, "getpagesize")) {
        answer = Printer_PageSize();
    } else if (prefix(work, "cassettePresent?")) {
        answer = std::to_string(cassettePresent);
    } else if (prefix(work, "getmorvodict ")) {
        // The name and key are checked before the dictionary is read. A refused request, a missing
        // word and a failed read all give the same empty answer.
        if (words("getmorvodict ") >= 2 && dictionaryNameAcceptable(args[0]) && !secretKey(args[1])) {
            char value[kDictValueSize] = {};
            if (dictRead(args[0], args[1], value) == 0)
                answer = value;
        }
    } else if (prefix(work, "getmorvobasedict ")) {
        if (words("getmorvobasedict ") >= 1) {
            char text[kPageTextSize] = {};
            if (std::strcmp(args[0], "User") == 0) {
                BaseDictReadUser(text);
                answer = text;
            } else if (std::strcmp(args[0], "Document") == 0) {
                BaseDictReadDoc(text);
                answer = text;
            } else if (std::strcmp(args[0], "Error") == 0) {
                BaseDictReadError(text);
                answer = text;
            } else if (std::strcmp(args[0], "PageCount") == 0) {
                answer = std::to_string(BaseDictReadPageCount());
            }
        }
    } else if (prefix(work, "printerinfo ")) {
        if (words("printerinfo ") >= 2) {
            video_SetExternalVar(args[0], args[1]);
            answer = "OK";
        }
    } else if (prefix(work, "date")) {
        int now = 0;
        os_time(&now);
        if (const char* text = os_ctime(&now))
            answer = text;
    } else if (prefix(work, "getpagecount")) {
        answer = std::to_string(video_GetPageCount());
    } else if (prefix(work, "getsysdictname")) {
        answer = dictSystemName();
    } else if (prefix(work, "JobPageSizeX") || prefix(work, "JobPageSizeY")) {
        answer = "0";
    } else {
        std::printf("UNKNOWN EXTERN COMMAND %s\n", work);
    }

    // The result never goes beyond the caller's buffer.
    std::int32_t room = resultLength && *resultLength > 0 ? *resultLength : 0;
    if (!result)
        room = 0;
    // resultLength comes in as the room and goes out as the length used. An answer longer than the
    // room is cut.
    std::int32_t n = std::int32_t(answer.size()) < room ? std::int32_t(answer.size()) : room;
    if (n > 0)
        std::memcpy(result, answer.data(), std::size_t(n));
    // The zero byte is added only if room is left. "OK" with room 3 is terminated, with room 2 it
    // is not, and both report length 2, so callers must go by the length.
    if (n < room)
        result[n] = '\0';
    if (resultLength && n < *resultLength)
        *resultLength = n;
    return n;
}

void RODA_Progress(RODADeviceDescription*, std::intptr_t)
{
    // Lowered first: a raise that comes while the checks run is not lost.
    jobWatchLower(&RODA_theProgressFlag);
    if (RODA_runningJob) {
        if (debug2())
            std::printf("RODA: Progress\n");
        // A new cancel interrupts the interpreter and sets the cancel flag; the timeout is checked
        // only when there is none.
        if (rodaCheckCancel()) {
            RODA_Interrupt();
            rodaSetCancelFlag();
        } else {
            jobWatchCheckTimeout();
        }
        // However the cancel was taken (here, by the renderer, between
        // buffers), the job has a grace to end by itself.
        if (rodaIsCancelled())
            jobWatchAsked();
        jobWatchEnforce();
    }
}

int RODA_InitRaster(RODADeviceDescription* engine, RasterBufferNode* node, std::intptr_t)
{
    if (!engine || !node)
        return 0;
    // The fill depends on the colour model: bytes of 255 for model 2, zero for the others.
    int value = engine->colorModel == 2 ? 255 : 0;
    // A new buffer is cleared once; so is one the interpreter drew into and
    // then kept back from us (a page dropped by an interrupt), which it
    // marks as needing a clear.
    if (node->buffer && node->size > 0 && (RODA_BufNeedsClearing(node->buffer) || node->clearNeeded)) {
        std::memset(node->buffer, value, std::size_t(node->size));
        RODA_BufCleared(node->buffer);
    }
    return 0;
}

// ---- Others -------------------------------------------------------------------------

void RODA_CassetteIsPresent(int value)
{
    std::printf("***Updating cassette to %d\n", value);
    cassettePresent = value;
}

void make_defaulttray_string(char* buffer) { std::strcpy(buffer, " letter "); }

// Splits at spaces by writing zeros into the text, so the text must be writable and outlive the
// words. "sys key" gives "sys" and "key" and returns 2. Words beyond max are cut off but not
// stored, and the return value never exceeds max. Null or blank text returns 0.
int string_set_args(char* text, char** words, int max)
{
    int n = 0;
    char* p = text;
    while (p && *p) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        if (n < max)
            words[n] = p;
        ++n;
        while (*p && *p != ' ')
            ++p;
        // Steps over the new zero only when a space stood there; at the end of the text the step
        // would leave the string.
        if (*p)
            *p++ = '\0';
    }
    return n < max ? n : max;
}

// Each line goes through outputf, so the listing reaches the console and, when its queue exists,
// the back channel.
void RODA_DumpEngine(const RODADeviceDescription* e, void*)
{
    if (!e)
        return;
    outputf("\n-------------------- Engine --------------------\n");
    outputf("type:        %d, inputTrays: %d, outputBins: %d\n", int(e->type), int(e->inputTrays),
            int(e->outputBins));
    outputf("orientation: longEdgeScan: %d, originLeadingEdge: %d, mirrored: %d\n", int(e->longEdgeScan),
            int(e->originLeadingEdge), int(e->mirrored));
    outputf("pixel:       colorModel: %d, bitsPerColor: %d\n", int(e->colorModel), int(e->bitsPerColor));
    outputf("             packing: %d, writeWhite: %d, invert: %d\n", int(e->packing), int(e->writeWhite),
            int(e->invert));
    outputf("rasterImage: resolution: %g x %g, margin: top: %d left: %d\n", double(e->resolutionX),
            double(e->resolutionY), int(e->marginTop), int(e->marginLeft));
    outputf("             media: width: %g height: %g\n", double(e->mediaWidth), double(e->mediaHeight));
    outputf("             pixelWidth: %d, pixelHeight: %d, byteWidth: %d\n", int(e->pixelWidth),
            int(e->pixelHeight), int(e->byteWidth));
    outputf("             bandHeight: %d, encoding: %d, numberOfBuffers: %d\n", int(e->bandHeight),
            int(e->encoding), int(e->numberOfBuffers));
}
