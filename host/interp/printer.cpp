/*
 * Hands finished raster buffers to the video library and turns page-device requests into a new
 * engine description. Printer_SetPageDevice sorts the requests by feature, judges each against the
 * device configuration and lets AdjustEngine compute the raster and exchange the buffers.
 * Printer_Render then cleans the padding of each buffer, counts the bands of the page, passes the
 * page record on and fetches the next buffer. The matched paper in curMediaType links the two
 * halves of the request work: MatchPaperSize sets it, AdjustEngine reads it, and a refused size
 * must put the old value back.
 */
#include "host/interp/printer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/interp/devConfig.h"
#include "host/interp/frameBuffer.h"
#include "host/interp/rodaBackEnd.h"
#include "host/interp/rodaDebug.h"
#include "host/interp/rodaJob.h"
#include "host/interp/rodadict.h"
#include "host/interp/rodaClient.h"
#include "host/interp/videoLib.h"
#include "host/service/strings.h"

// Set by the OutputPage request; while it is 0, Printer_Render returns at once.
int printOutPageB = 1;

namespace {

constexpr char kSource[] = "printer.cpp";

// Bands of the current page rendered so far; 0 means that the next band begins a page.
int bandCount = 0;
int bandsPerPage = 1;

// An index into the configuration's media array, or -1 before a paper has been matched.
// Printer_LastMediaType copies it to lastMediaType, which Printer_PageSize reads.
int curMediaType = -1;
int lastMediaType = -1;

struct OriginalEngine {
    std::int32_t colorModel;
    std::int32_t bitsPerColor;
    std::int32_t packing;
    std::int32_t invert;
};
// The engine's values as last saved by Printer_SaveOriginalEngine. A colour model found here can
// be requested again after the engine has moved to another.
OriginalEngine origEngine{};

// Diagnostics switches (console).
int debugDump2 = 0;
int debugDump2Size = 102400;
int dump2FileCount = 0;

int colourComponents(std::int32_t model)
{
    switch (model) {
    case 0:
        return 1;
    case 1:
    case 2:
    case 4:
        return 3;
    case 3:
        return 4;
    default:
        return 1;
    }
}

// Planar buffers hold one component per pixel. Other packings store four for a colour model, also
// for those with three components, so such a pixel at 8 bits takes 32 bits.
int componentsPerStoredPixel(const RODADeviceDescription* e)
{
    return e->packing == kMorvoPlanar || e->colorModel == 0 ? 1 : 4;
}

// Lines of the buffer: bandHeight for a band device, pixelHeight for others,
// times the planes per buffer.
int bufferLines(const RODADeviceDescription* e)
{
    // A planar page in one buffer holds its planes one after the other: 6600 lines in colour model
    // 3 make 26400. A band buffer holds the lines of a single plane.
    int planes = e->packing == kMorvoPlanar && e->type != kMorvoBandDevice ? colourComponents(e->colorModel) : 1;
    int lines = e->type == kMorvoBandDevice ? e->bandHeight : e->pixelHeight;
    return lines * planes;
}

// The bits of a line that pixels cover, without the padding up to byteWidth; computed in 64 bits
// so that the product can't overflow.
std::int64_t usedBits(const RODADeviceDescription* e)
{
    return std::int64_t(e->pixelWidth) * e->bitsPerColor * componentsPerStoredPixel(e);
}

void dumpBand(const RasterBufferNode* node)
{
    char name[40];
    std::snprintf(name, sizeof name, "/scsi0/tmp/imgdump%d", dump2FileCount);
    if (FILE* f = std::fopen(name, "w+")) {
        if (node->buffer)
            std::fwrite(node->buffer, 1, std::size_t(debugDump2Size), f);
        std::fclose(f);
    }
    dump2FileCount = dump2FileCount >= 9 ? 0 : dump2FileCount + 1;
}

// ---- Request values ---------------------------------------------------------------

bool number(const RODAKeyValueList* r, float* out)
{
    if (!r)
        return false;
    if (r->kind == kRequestInteger)
        *out = float(r->value.integer);
    else if (r->kind == kRequestReal)
        *out = r->value.real;
    else
        return false;
    return true;
}

// The two numbers of a pair value, or of an array of two.
bool pair(const RODAKeyValueList* r, float out[2])
{
    if (r && r->kind == kRequestPair) {
        // A pair value holds both floats in the value itself, while an array's value points to a
        // list of two records.
        std::memcpy(out, &r->value, 2 * sizeof(float));
        return true;
    }
    if (!r || r->kind != kRequestArray)
        return false;
    auto* first = static_cast<const RODAKeyValueList*>(r->value.pointer);
    return first && number(first, &out[0]) && number(first->next, &out[1]);
}

// A name or text value without its "/".
const char* textOf(const RODAKeyValueList* r)
{
    if (!r || r->kind != kRequestText || !r->value.text)
        return nullptr;
    return r->value.text[0] == '/' ? r->value.text + 1 : r->value.text;
}

// Takes a real as well when it is whole: 2.0 gives 2, while 2.5 is refused.
bool integerOf(const RODAKeyValueList* r, std::int32_t* out)
{
    float f;
    if (!number(r, &f) || f != std::floor(f))
        return false;
    *out = std::int32_t(f);
    return true;
}

// A null record is ignored, so callers can judge a feature without testing whether it was
// requested.
void accept(RODAKeyValueList* r, bool ok)
{
    if (r)
        r->flags = ok ? kRequestAccepted : kRequestRejected;
}

// The number is the feature's place in Printer_SetPageDevice's slot array, so it must stay below
// 25 and be used once.
struct Feature {
    const char* name;
    int number;
};
// Sorted by name (strcmp order).
constexpr Feature pageDeviceFeatures[] = {
    {"Collate", 15},        {"DeviceRenderingInfo", 16}, {"ExitJamRecovery", 17}, {"HWResolution", 1},
    {"ImagingBBox", 2},     {"InputAttributes", 3},      {"ManualFeed", 18},      {"ManualFeedTimeout", 19},
    {"Margins", 20},        {"MatchAll", 21},            {"MediaColor", 4},       {"MediaType", 5},
    {"MediaWeight", 6},     {"NumCopies", 7},            {"OutputAttributes", 8}, {"OutputFaceUp", 9},
    {"OutputPage", 22},     {"PageSize", 10},            {"Priority", 23},        {"ProcessColorModel", 11},
    {"Separations", 24},    {"_inSlot", 13},             {"_outSlot", 14},
};
constexpr int kFeatureCount = int(sizeof pageDeviceFeatures / sizeof pageDeviceFeatures[0]);
// One place more than there are features, for the null that ends the list.
const char* setpagedeviceKeys[kFeatureCount + 1];

// Both axes must lie within 1 of a configured pair. A configuration without a list answers index 0
// for whatever is wanted, and -1 means no match.
int MatchResolution(const float wanted[2])
{
    const float(*pairs)[2] = nullptr;
    int n = MorvoDevConfig_Resolutions(&pairs);
    if (n == 0)
        return 0;
    for (int i = 0; i < n; ++i)
        if (std::fabs(pairs[i][0] - wanted[0]) <= 1.0f && std::fabs(pairs[i][1] - wanted[1]) <= 1.0f)
            return i;
    return -1;
}

// The map has one byte per combination of colour, paper size and depth, and one bit in it per
// resolution index. A byte of 5 allows indexes 0 and 2.
bool resolutionAllowed(int mapIndex, int resolution)
{
    const unsigned char* map = MorvoDevConfig_ResolutionsMap();
    if (!map || mapIndex < 0 || mapIndex >= kMorvoResolutionsMapSize || resolution < 0 || resolution > 7)
        return false;
    return (map[mapIndex] >> resolution) & 1;
}

// Adds up a depth part of 0 to 3, 4 for a large paper and 8 or 16 for the colour models. A 792 by
// 1224 page in model 2 at 8 bits gives 4 + 16 + 3 = 23. Without a requested size both sides are
// -1, their product is 1, and the index falls in the small half.
int ConstructResolutionsMapIndex(const float size[2], const EngineChanges& c)
{
    int index = double(size[0]) * size[1] > 503868.0 ? 4 : 0;
    if (c.colorModel == 1 || c.colorModel == 3)
        index += 8;
    else if (c.colorModel == 2 || c.colorModel == 4)
        index += 16;
    switch (c.bitsPerColor) {
    case 2:
        index += 1;
        break;
    case 4:
        index += 2;
        break;
    case 8:
        index += 3;
        break;
    default:
        break;
    }
    return index;
}

// Halves go up: 2.5 becomes 3 and -2.5 becomes -2.
int roundToInt(double v) { return int(std::floor(v + 0.5)); }

} // namespace

// ---- Page render ----------------------------------------------------------------------

void clear_excess_bytes(const RODADeviceDescription* e, unsigned char* buffer, int lines, std::uint32_t fill)
{
    // For 5100 pixels of 1 bit the used part is 638 bytes; with a byteWidth of 640 the last two
    // bytes of each line are filled.
    std::int64_t usedBytes = (usedBits(e) + 7) / 8;
    std::int64_t excess = std::int64_t(e->byteWidth) - usedBytes;
    if (excess <= 0 || !buffer)
        return;
    unsigned char fillByte = static_cast<unsigned char>(fill & 0xFF);
    for (int line = 0; line < lines; ++line) {
        unsigned char* row = buffer + std::int64_t(line) * e->byteWidth;
        // Byte by byte up to a word boundary, then whole words.
        std::int64_t at = usedBytes;
        for (; at < e->byteWidth && at % 4 != 0; ++at)
            row[at] = fillByte;
        for (; at + 4 <= e->byteWidth; at += 4)
            std::memcpy(row + at, &fill, 4);
        for (; at < e->byteWidth; ++at)
            row[at] = fillByte;
    }
}

void clear_excess_bits(const RODADeviceDescription* e, unsigned char* buffer, int lines, std::uint32_t fill)
{
    // Components of 8 bits end on a byte boundary, so there is no partly used byte.
    if (e->bitsPerColor == 8 || !buffer)
        return;
    std::int64_t bits = usedBits(e);
    // 5100 bits leave 4 in the last byte, so spare is 4 and the mask is 0x0F over byte 637. A
    // remainder of 0 makes spare 8, which means that the last byte is full.
    int spare = 8 - int(bits % 8);
    if (spare == 8 || bits == 0)
        return;
    std::int64_t last = (bits + 7) / 8 - 1;
    if (last >= e->byteWidth)
        return;
    unsigned char low = static_cast<unsigned char>((1u << spare) - 1);
    for (int line = 0; line < lines; ++line) {
        unsigned char& b = buffer[std::int64_t(line) * e->byteWidth + last];
        // Any fill other than 0 sets the spare bits; Printer_Render passes all zeros or all ones.
        b = fill == 0 ? static_cast<unsigned char>(b & ~low) : static_cast<unsigned char>(b | low);
    }
}

// Answers 0 to go on and 2 when the job is cancelled or no new buffer could be had. Unless output
// is off, the page is kept or the device works in frame mode, the node comes back with a different
// claim on raster memory than it came with, so its old pointer must not be used afterwards.
int Printer_Render(RODADeviceDescription* engine, RasterBufferNode* node)
{
    if (RODA_PrintDebug > 0)
        std::printf("RODA:Printer:Render\n");
    // Output is off: the page is not counted, and the node keeps its buffer for the next one.
    if (printOutPageB == 0)
        return 0;
    // White is all ones in colour model 2 and all zeros in the others; invert swaps them.
    std::uint32_t fill = engine->colorModel == 2 ? 0xFFFFFFFFu : 0u;
    if (engine->invert)
        fill = ~fill;
    bool frame = ACSFrameMode() != 0;
    if (!frame && node->buffer) {
        int lines = bufferLines(engine);
        std::int64_t need = std::int64_t(lines) * engine->byteWidth;
        // Only the lines the buffer holds are whitened.
        if (need > node->size && engine->byteWidth > 0)
            lines = int(node->size / engine->byteWidth);
        auto* bytes = static_cast<unsigned char*>(node->buffer);
        clear_excess_bytes(engine, bytes, lines, fill);
        clear_excess_bits(engine, bytes, lines, fill);
    }
    // On the first band of a page the page is counted and its number of bands worked out.
    if (bandCount == 0) {
        BaseDictPageCountIncrement(node->pageCountIncrement);
        bandsPerPage = 1;
        if (engine->type == kMorvoBandDevice && engine->bandHeight > 0) {
            // Rounded up so that a short last band counts: 6600 lines in bands of 256 make 26. A
            // planar device sends each component separately, so four components make 104.
            bandsPerPage = (engine->pixelHeight + engine->bandHeight - 1) / engine->bandHeight;
            if (engine->packing == kMorvoPlanar)
                bandsPerPage *= colourComponents(engine->colorModel);
        }
    }
    // Returning to 0 after the last band marks the end of this page for the timer below and the
    // start of the next page for the following call.
    if (++bandCount >= bandsPerPage)
        bandCount = 0;
    EngineToDict(engine);
    if (debugDump2)
        dumpBand(node);
    RasterBufferToDict(node);
    PageRecord* page = BaseDictGetPtr();
    void* device = const_cast<char*>(MorvoDevConfig_GetDeviceName());
    // A kept page leaves its buffer with the node, so no new one is fetched; this way out also
    // passes by the timer and the cancel check.
    if (node->keep && engine->type != kMorvoBandDevice) {
        video_RenderKeep(device, page);
        return 0;
    }
    // The timer stands still during the hand-over and the wait for a buffer, so neither counts as
    // time spent on the page.
    JobTimerStop();
    if (bandCount == 0)
        page->ripTicks = JobTimerTick();
    video_Render(device, page);
    if (!frame) {
        RODA_RemoveBufEntry(node->buffer);
        // S_GetFrameBuffer waits until the band buffer has been given back, which holds the
        // interpreter to the pace of the side that empties it. It answers null for a size of 0 or
        // one above the band buffer's.
        node->buffer = S_GetFrameBuffer(node->size);
        if (!node->buffer) {
            std::printf("RODA: AllocBuf FAILED for %ld\n", long(node->size));
            return 2;
        }
        RODA_EnterNewBuf(node->buffer);
    }
    JobTimerStart();
    // Checked after the new buffer is in place, so a cancelled job still leaves the node with a
    // buffer that has been entered.
    if (rodaCheckCancel() || rodaIsCancelled()) {
        std::printf("RODA: RODA is cancelled\n");
        rodaSetCancelFlag();
        return 2;
    }
    return 0;
}

// A job that ended in the middle of a page leaves a count behind; clearing it makes the new job's
// first band start a page.
void Printer_JobStart() { bandCount = 0; }

void Printer_FinalizeJobLog()
{
    video_EOJ(const_cast<char*>(MorvoDevConfig_GetDeviceName()), rodaGetJobId());
}

void Printer_LastMediaType() { lastMediaType = curMediaType; }

int Printer_BandCount() { return bandCount; }

// ---- Page-device requests -------------------------------------------------------

const char* const* Printer_SetPageDeviceKeys()
{
    // Features numbered above 12 are listed, in the order of the table. The array is shared and is
    // filled again at each call.
    int n = 0;
    for (const Feature& f : pageDeviceFeatures)
        if (f.number > 12)
            setpagedeviceKeys[n++] = f.name;
    setpagedeviceKeys[n] = nullptr;
    return setpagedeviceKeys;
}

// A binary search that relies on the table's strcmp order. It answers the place in the table, not
// the feature's number, and -1 for an unknown or null name.
int PageDeviceKey(const char* name, int low, int high)
{
    if (!name)
        return -1;
    if (low < 0)
        low = 0;
    if (high >= kFeatureCount)
        high = kFeatureCount - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = std::strcmp(name, pageDeviceFeatures[mid].name);
        if (c == 0)
            return mid;
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return -1;
}

void Printer_SaveOriginalEngine(const RODADeviceDescription* engine)
{
    if (engine)
        origEngine = {engine->colorModel, engine->bitsPerColor, engine->packing, engine->invert};
}

int Printer_GetTrayDetails() { return 1; }

const char* Printer_PageSize()
{
    int n = 0;
    const MorvoMediaEntry* media = MorvoDevConfig_MediaArray(&n);
    if (!media || lastMediaType < 0 || lastMediaType >= n)
        return "";
    return media[lastMediaType].name;
}

int MatchPaperSize(const float size[2], int shortEdgeFeed)
{
    float longSide = std::fmax(size[0], size[1]);
    float shortSide = std::fmin(size[0], size[1]);
    // The first pass looks for paper whose width is the long side, the second for the other
    // direction. Short-edge feed swaps the order: for 612 by 792 it tries width 612 first,
    // otherwise 792.
    if (shortEdgeFeed)
        std::swap(longSide, shortSide);
    int n = 0;
    const MorvoMediaEntry* media = MorvoDevConfig_MediaArray(&n);
    auto near = [](float a, float b) { return std::fabs(a - b) <= 5.0f; };
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < n; ++i) {
            float w = pass == 0 ? longSide : shortSide;
            float h = pass == 0 ? shortSide : longSide;
            if (near(media[i].width, w) && near(media[i].height, h)) {
                // Changed only on a match, so a size that fits no paper leaves the earlier choice
                // in force.
                curMediaType = i;
                return i;
            }
        }
    }
    return -1;
}

int GetMediaSize(int index, float size[2])
{
    int n = 0;
    const MorvoMediaEntry* media = MorvoDevConfig_MediaArray(&n);
    // An index outside the array leaves the caller's size untouched.
    if (!media || index < 0 || index >= n)
        return 0;
    size[0] = media[index].width;
    size[1] = media[index].height;
    return 1;
}

int CalcBitsPerPixel(const RODADeviceDescription* e)
{
    return MorvoBitsPerPixel(e->bitsPerColor, e->colorModel, e->packing);
}

// The colour model, depth and packing must be set before this call, as the byte width follows from
// them. Sizes are in points, 72 to the inch: 600 printable points at 600 dots per inch make 5000
// pixels.
void Printer_SetPaperRaster(RODADeviceDescription* engine, const MorvoMediaEntry& m)
{
    engine->marginLeft = roundToInt(double(m.left) * engine->resolutionX / 72.0);
    engine->marginTop = roundToInt(double(m.top) * engine->resolutionY / 72.0);
    engine->longEdgeScan = m.width > m.height ? 1 : 0;
    engine->pixelWidth = roundToInt((double(m.width) - m.left - m.right) * engine->resolutionX / 72.0);
    engine->pixelHeight = roundToInt((double(m.height) - m.top - m.bottom) * engine->resolutionY / 72.0);
    std::int64_t bytes = (std::int64_t(CalcBitsPerPixel(engine)) * engine->pixelWidth + 7) / 8;
    // Lines are rounded up to 16 bytes: 5000 bits take 625 bytes and become 640. The difference is
    // the padding that clear_excess_bytes fills.
    engine->byteWidth = std::int32_t((bytes + 15) / 16 * 16);
}

// Answers 1 when the engine fits the request, also when its buffers could stay, and 0 when new
// ones could not be allocated. Without a matched paper the colour model, depth and raster remain
// as they were and just the media size changes.
int AdjustEngine(RODADeviceDescription* engine, const float size[2], const EngineChanges* changes)
{
    RODADeviceDescription before = *engine;
    engine->mediaWidth = std::fmin(size[0], size[1]);
    engine->mediaHeight = std::fmax(size[0], size[1]);
    int n = 0;
    const MorvoMediaEntry* media = MorvoDevConfig_MediaArray(&n);
    if (media && curMediaType >= 0 && curMediaType < n) {
        const MorvoMediaEntry& m = media[curMediaType];
        if (RODA_PrintDebug > 0)
            std::printf("RODA:Printer:AdjustEngine1 mediaArray[%d] = [%d %d]\n", curMediaType, int(m.width),
                        int(m.height));
        engine->colorModel = changes->colorModel;
        engine->bitsPerColor = changes->bitsPerColor;
        Printer_SetPaperRaster(engine, m);
        // The page goes on the paper it was matched to, whose raster it
        // has: a size within the match's tolerance of it asks the copier
        // for that paper, not for the next larger one.
        engine->mediaWidth = std::fmin(m.width, m.height);
        engine->mediaHeight = std::fmax(m.width, m.height);
    }
    std::int64_t lines = engine->type == kMorvoBandDevice ? engine->bandHeight : engine->pixelHeight;
    std::int64_t frameSize = lines * engine->byteWidth;
    if (engine->packing == kMorvoPlanar && engine->type != kMorvoBandDevice)
        frameSize *= engine->colorModel == 3 ? 4 : (engine->colorModel == 2 || engine->colorModel == 4 ? 3 : 1);
    RasterBufferNode* ring = engine->rasterBuffers;
    // A buffer of the right size is kept, which spares giving it up and waiting for it again.
    if (!ring || !engine->allocBuffers || frameSize == ring->size)
        return 1;
    if (RODA_PrintDebug > 0)
        std::printf("RODA:Printer:AdjustEngine3 engine=%lx dealloc=%lx alloc=%lx frameSize=%ld\n",
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(engine)),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(engine->freeBuffers)),
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(engine->allocBuffers)),
                    long(frameSize));
    std::int32_t oldSize = ring->size;
    // The old buffer is given back first, so that its memory is available to the new one.
    if (engine->freeBuffers)
        engine->freeBuffers(ring);
    // The size field has 32 bits, so a larger result is held at its greatest value rather than
    // wrapping.
    ring->size = frameSize > INT32_MAX ? INT32_MAX : std::int32_t(frameSize);
    if (engine->allocBuffers(ring))
        return 1;
    // No raster memory for the new page: the engine and its buffers stay as
    // they were.
    *engine = before;
    // The saved engine holds just a pointer to the ring, so the ring's size has to be put back
    // separately.
    ring->size = oldSize;
    engine->allocBuffers(ring);
    return 0;
}

// Marks the requests it knows as accepted or rejected. Modes 1 and 2 also adjust the engine, and
// mode 2 leaves the stored features alone. Size, colour and depth are judged before the
// resolution, because the resolution map is indexed by all three.
void Printer_SetPageDevice(RODADeviceDescription* engine, RODAKeyValueList* requests, int mode)
{
    if (!engine)
        return;
    // MatchPaperSize changes curMediaType at once, so the old value is needed when the size is
    // refused later on.
    int savedMedia = curMediaType;
    RODAKeyValueList* slot[25] = {};
    for (RODAKeyValueList* r = requests; r; r = r->next) {
        int k = PageDeviceKey(r->name, 0, kFeatureCount - 1);
        // When a feature is requested twice the later record counts and the earlier one is not
        // marked; unknown names are passed over.
        if (k >= 0)
            slot[pageDeviceFeatures[k].number] = r;
    }
    // Starts from the engine's present values, so a feature not requested keeps its setting.
    EngineChanges changes{engine->colorModel, engine->bitsPerColor, engine->packing, 0, engine->invert};
    // A negative first value means that no size has been accepted.
    float requested[2] = {-1.0f, -1.0f};
    bool depthChanged = false, paperChanged = false, modelChanged = false;

    // Colour and size.
    if (RODAKeyValueList* r = slot[10]) {
        float size[2];
        const char* mediaType = textOf(slot[5]);
        int shortEdge = mediaType && std::strcmp(mediaType, "ShortEdgeFeed") == 0;
        bool ok = pair(r, size) && MatchPaperSize(size, shortEdge) >= 0;
        accept(r, ok);
        if (ok) {
            requested[0] = size[0];
            requested[1] = size[1];
            paperChanged = true;
        }
    }
    if (RODAKeyValueList* r = slot[11]) {
        const char* name = textOf(r);
        int model = -1;
        auto either = [&](int m) { return engine->colorModel == m || origEngine.colorModel == m; };
        // RGB becomes model 2 when the engine has it, had it when saved, or the configuration
        // supports it, and otherwise model 1 if the engine has or had that. CMY needs an engine
        // with model 4, now or when saved, while gray and CMYK are taken as they come.
        if (name && std::strcmp(name, "DeviceGray") == 0)
            model = 0;
        else if (name && std::strcmp(name, "DeviceRGB") == 0)
            model = either(2) || MorvoDevConfig_IsRGBSupported() ? 2 : either(1) ? 1 : -1;
        else if (name && std::strcmp(name, "DeviceCMYK") == 0)
            model = 3;
        else if (name && std::strcmp(name, "DeviceCMY") == 0)
            model = either(4) ? 4 : -1;
        accept(r, model >= 0);
        if (model >= 0) {
            modelChanged = model != changes.colorModel;
            changes.colorModel = model;
        }
    }
    if (RODAKeyValueList* r = slot[16]) {
        bool ok = r->kind == kRequestDictionary;
        int bits = 0;
        // The number of values becomes a depth: 2, 4, 16 and 256 give 1, 2, 4 and 8 bits. Another
        // number, an unknown key or a value that is not whole rejects the whole dictionary.
        for (auto* e = ok ? static_cast<RODAKeyValueList*>(r->value.pointer) : nullptr; e && ok; e = e->next) {
            std::int32_t v = 0;
            if (!e->name || !integerOf(e, &v))
                ok = false;
            else if (std::strcmp(e->name, "Type") == 0)
                ok = v == 0 || v == 4;
            else if (std::strcmp(e->name, "ValuesPerColorComponent") == 0)
                ok = (bits = v == 2 ? 1 : v == 4 ? 2 : v == 16 ? 4 : v == 256 ? 8 : 0) != 0;
            else
                ok = false;
        }
        accept(r, ok);
        // A dictionary that names no depth is accepted and changes nothing.
        if (ok && bits) {
            depthChanged = bits != changes.bitsPerColor;
            changes.bitsPerColor = bits;
        }
    }
    int mapIndex = ConstructResolutionsMapIndex(requested, changes);

    for (int f : {4, 6, 5, 18, 2, 9, 20, 22})
        accept(slot[f], true);

    if (RODAKeyValueList* r = slot[3]) {
        bool ok = r->kind == kRequestDictionary;
        // Keys are tray numbers written as text, from 0 to inputTrays - 1; Priority is the one
        // other key allowed. An empty dictionary is accepted.
        for (auto* e = ok ? static_cast<RODAKeyValueList*>(r->value.pointer) : nullptr; e && ok; e = e->next) {
            if (e->name && std::strcmp(e->name, "Priority") == 0)
                continue;
            std::int32_t tray = -1;
            ok = e->name && S_StringToLong(e->name, &tray) == 0 && tray >= 0 && tray < engine->inputTrays;
        }
        accept(r, ok);
    }
    if (RODAKeyValueList* r = slot[8]) {
        bool ok = r->kind == kRequestDictionary;
        for (auto* e = ok ? static_cast<RODAKeyValueList*>(r->value.pointer) : nullptr; e && ok; e = e->next) {
            std::int32_t bin = -1;
            ok = e->name && S_StringToLong(e->name, &bin) == 0 && bin >= 0 && bin < engine->outputBins;
        }
        accept(r, ok);
    }
    for (int f : {7, 19}) {
        float v;
        if (slot[f])
            accept(slot[f], number(slot[f], &v) && v >= 0.0f);
    }
    // Collate and ExitJamRecovery are stored as features, except in mode 2.
    for (int f : {15, 17}) {
        if (RODAKeyValueList* r = slot[f]) {
            accept(r, true);
            if (mode != 2)
                BaseDictWriteFeature(f, r->value.integer);
        }
    }
    // Separations can be turned off on any engine but turned on only with planar packing.
    if (RODAKeyValueList* r = slot[24])
        accept(r, r->kind == kRequestBoolean && (r->value.integer == 0 || engine->packing == kMorvoPlanar));

    if (RODAKeyValueList* r = slot[1]) {
        float res[2];
        int index = pair(r, res) ? MatchResolution(res) : -1;
        if (index < 0) {
            accept(r, false);
        } else {
            bool allowed = resolutionAllowed(mapIndex, index);
            // Without a requested size the index stands for small paper, so the large half is
            // tried too: index 3 becomes 7.
            if (!allowed && requested[0] < 0)
                allowed = resolutionAllowed(mapIndex | 4, index);
            accept(r, true);
            if (!allowed) {
                // The device knows the resolution but not together with the rest, so the first of
                // depth, paper and colour model that this call changed is taken back and rejected
                // in its place. The resolution itself is rejected when none of them changed.
                if (depthChanged) {
                    changes.bitsPerColor = engine->bitsPerColor;
                    accept(slot[16], false);
                } else if (paperChanged) {
                    curMediaType = savedMedia;
                    // Back to no size, so that the adjustment below falls back on the engine's own
                    // media.
                    requested[0] = requested[1] = -1.0f;
                    accept(slot[10], false);
                } else if (modelChanged) {
                    changes.colorModel = engine->colorModel;
                    accept(slot[11], false);
                } else {
                    accept(r, false);
                }
            }
        }
    }
    if (RODAKeyValueList* r = slot[22])
        printOutPageB = r->value.integer != 0 ? 1 : 0;
    if (RODAKeyValueList* r = slot[13]) {
        std::int32_t tray = -1;
        bool ok = integerOf(r, &tray) && tray >= 0 && tray < engine->inputTrays;
        accept(r, ok);
        if (ok && mode == 1 && requested[0] < 0)
            GetMediaSize(1, requested);
    }
    if (RODAKeyValueList* r = slot[14]) {
        std::int32_t bin = -1;
        accept(r, integerOf(r, &bin) && bin >= 0 && bin < engine->outputBins);
    }

    if (mode == 1 || mode == 2) {
        // Written as a negation so that a size that is not a number is caught as well.
        if (!(requested[0] > 0.0f)) {
            rodaCheckFailed("requestedSize.x > 0.0", kSource, __LINE__);
            // Without a size the page keeps the engine's media.
            requested[0] = engine->mediaWidth;
            requested[1] = engine->mediaHeight;
        }
        // AdjustEngine has already restored the engine; what remains is to reject the three
        // requests that shape the raster and to put the paper back.
        if (!AdjustEngine(engine, requested, &changes)) {
            for (int f : {10, 11, 16})
                accept(slot[f], false);
            curMediaType = savedMedia;
        }
    }
    if (RODA_PrintDebug > 0) {
        for (int f = 1; f <= 24; ++f) {
            // MatchAll and Priority are never judged above, so their flags say nothing about this
            // call.
            if (f == 21 || f == 23 || !slot[f] || slot[f]->flags != kRequestRejected)
                continue;
            std::printf("SetPageDev: %s %s\n", slot[f]->name, "rejected");
        }
    }
}

int Printer_CurrentMediaType() { return curMediaType; }

// Returns the page and paper state to its start values; the saved original engine is kept.
void Printer_Reset()
{
    curMediaType = -1;
    lastMediaType = -1;
    printOutPageB = 1;
    bandCount = 0;
    bandsPerPage = 1;
}
