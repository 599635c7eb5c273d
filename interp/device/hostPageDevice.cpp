/*
 * Ties page devices to a host that supplies the raster buffers and a device description.
 * hostCreateDevice runs pageSetup, which waits for rendering, hands the values to the host and
 * derives the page matrix from the description as the host left it; it then builds one marker per
 * ring buffer and a device over them. hostInstallDevice skips the hand-off when a create has just
 * made it and no new device is asked for. The steps share hm and the device description state, so
 * their order matters. A host page record keeps its own copy of the description, put back when the
 * record is installed.
 */
#include "interp/device/hostPageDevice.h"

#include <cmath>
#include <cstring>

#include "interp/colour/rasterFormat.h"
#include "interp/error/error.h"
#include "interp/exec/hostReport.h"
#include "interp/memory/arena.h"
#include "interp/memory/heap.h"
#include "interp/device/bandDevice.h"
#include "interp/device/deviceDescription.h"
#include "interp/device/pageOutput.h"
#include "interp/device/rasterStores.h"
#include "interp/device/renderMemory.h"
#include "interp/device/renderRunBands.h"
#include "interp/graphics/pageDeviceFeatures.h"
#include "interp/graphics/pageDeviceGeometry.h"
#include "interp/graphics/pageDeviceHost.h"
#include "interp/graphics/pageDeviceValues.h"

namespace {

// The module's own state. hostPageDeviceReset puts all of it back to these initial values except
// instance.
struct HostModule {
    HostPageInstance instance{};
    HostPageRecord* current = nullptr;
    std::int32_t serial = 1;
    // Set by hostCreateDevice once pageSetup has handed the values to the host, so that the
    // install which follows need not do it again.
    bool justCreated = false;
    // A copy of the values of the last install that asked for a new device; hostGetParams gives it
    // back for modes other than 0 and 2.
    FeatureValues* saved = nullptr;
    std::int32_t manualFeed = 0;
    std::int32_t manualFeedTimeout = 0;
    // Up to four separation letters and a terminator. An empty string means not yet worked out,
    // which hostSeparationLetters then does.
    char letters[5] = {};
    bool registered = false;
};
HostModule hm;

DeviceDescriptionState& instanceState() { return deviceDescriptionState(); }

// The separation letters of a colour model: the first letters of its
// colorant names, Black as K.
void lettersOf(std::int32_t model, char out[5])
{
    const char* const* names = nullptr;
    std::int32_t n = colorantNamesOf(model, &names);
    // Only model 3, DeviceCMYK in the table of hostGetParams, turns a leading B into K; in other
    // models a B stays B.
    for (std::int32_t i = 0; i < n && i < 4; ++i)
        out[i] = model == 3 && names[i][0] == 'B' ? 'K' : names[i][0];
    out[n < 4 ? n : 4] = 0;
}

// Halves go up on both sides of zero: 2.5 gives 3 and -2.5 gives -2.
std::int32_t roundHalfUp(double v) { return std::int32_t(std::floor(v + 0.5)); }

// ---- Values the host gives -----------------------------------------------------------------

template <typename T>
T* recordAlloc()
{
    // The record comes back zeroed. Running out of memory raises a limit check, so callers need no
    // null test.
    auto* p = static_cast<T*>(memCalloc(1, sizeof(T)));
    if (!p)
        raiseLimitCheck();
    return p;
}

// Feature words are 32 bits wide and name a record by its arena offset, not by its pointer.
std::int32_t wordOfRecord(const void* p) { return std::int32_t(arenaOff(p)); }

// Puts word in place and frees the record held there before. The unset and null markers own
// nothing and must not reach featureValueFree. The new record belongs to values from then on.
void valueReplace(FeatureValues* values, std::int32_t index, std::int32_t word)
{
    if (index >= values->count)
        return;
    if (values->words[index] != kValueUnset && values->words[index] != kValueNull)
        featureValueFree(index, values->words[index]);
    values->words[index] = word;
}

void pageSizeSet(FeatureValues* values, float width, float height)
{
    // The size is stored as a whole PageFit because pageSetup reads this feature back as one; page
    // and medium dimensions are given the same numbers.
    auto* fit = recordAlloc<PageFit>();
    pageFitCompute(true, 0, false, width, height, width, height, fit);
    valueReplace(values, kFeaturePageSize, wordOfRecord(fit));
}

void pairSet(FeatureValues* values, std::int32_t index, float a, float b)
{
    auto* pair = recordAlloc<NumberPair>();
    pair->a = a;
    pair->b = b;
    valueReplace(values, index, wordOfRecord(pair));
}

void stringSet(FeatureValues* values, std::int32_t index, const char* text)
{
    // The value needs its own copy, terminator included, since valueReplace may later free it and
    // callers pass literals.
    auto* copy = static_cast<char*>(memAlloc(std::uint32_t(std::strlen(text) + 1)));
    if (!copy)
        raiseLimitCheck();
    std::strcpy(copy, text);
    valueReplace(values, index, wordOfRecord(copy));
}

// What the host tells of a tray (its answer), the fields preset unknown.
int trayDetails(std::int32_t tray, RODATrayDetails* details)
{
    *details = RODATrayDetails{-1, -1, nullptr, nullptr, -1, kRODATrayUnknown, kRODATrayUnknown};
    // Without a device or a callback the answer is 0, and details keeps the unknown presets set
    // above.
    RODADeviceRecord* d = hm.instance.device;
    if (!d || !d->getTrayDetails)
        return 0;
    return d->getTrayDetails(&instanceState().description, tray, details);
}

// The host's details as a tray entry: unknown sizes and weight not set,
// missing strings the undefined marker, present ones copied.
void trayEntryFromDetails(const RODATrayDetails& d, TrayEntry* entry)
{
    entry->pageWidth = d.width == -1 ? float(kValueUnset) : d.width;
    entry->pageHeight = d.height == -1 ? float(kValueUnset) : d.height;
    entry->weight = d.weight == -1 ? float(kValueUnset) : d.weight;
    // The two flags have three states: unknown becomes unset, and anything else is brought to 0 or
    // 1.
    entry->insertSheet = d.insertSheet == kRODATrayUnknown ? kValueUnset : std::int32_t(d.insertSheet != 0);
    entry->matchAll = d.matchAll == kRODATrayUnknown ? kValueUnset : std::int32_t(d.matchAll != 0);
    // Both strings get the marker before any copy is made, so the entry is well formed if a copy
    // raises.
    entry->type = pdpUndefStr;
    entry->colour = pdpUndefStr;
    if (d.mediaType)
        entry->type = featureStringCopy(d.mediaType);
    if (d.mediaColour) {
        ErrorFrame frame;
        // If the second copy raises, the first is already owned by the entry. It is freed, and
        // type goes back to the marker so that no pointer to the freed string remains, before the
        // error goes on.
        if (frame.protect([&] { entry->colour = featureStringCopy(d.mediaColour); })) {
            trayEntryStringsFree(entry);
            entry->type = pdpUndefStr;
            frame.reraise();
        }
    }
}

// The tray's size, smaller side first; false when the host told none.
bool sizeOf(const RODATrayDetails& d, float* width, float* height)
{
    // One missing side counts as no size, and width and height then keep what the caller put
    // there; hostGetParams relies on this for its default. A tray of 842 by 595 gives 595 and 842.
    if (!(d.width > 0 && d.height > 0))
        return false;
    *width = std::fmin(d.width, d.height);
    *height = std::fmax(d.width, d.height);
    return true;
}

// Maps a position in the tray table to the tray's number. With no table, the position is the
// number.
std::int32_t trayNumber(std::int32_t i)
{
    DeviceDescriptionState& st = instanceState();
    return st.trays ? st.trays[i] : i;
}

// Mode 2: the trays as the host describes them now, when any answers.
void trayListFromHost(FeatureValues* values)
{
    DeviceDescriptionState& st = instanceState();
    if (st.trayCount <= 0)
        return;
    TrayList* list = trayListAlloc(st.trayCount, 0);
    bool answered = false;
    ErrorFrame frame;
    if (frame.protect([&] {
            for (std::int32_t i = 0; i < st.trayCount; ++i) {
                TrayEntry* e = &list->entries[i];
                trayEntryClear(e);
                // The count takes in an entry only after it has been cleared, so when a later tray
                // raises, the count covers no entry that was never set up.
                list->entryCount = i + 1;
                e->tray = trayNumber(i);
                RODATrayDetails d;
                if (trayDetails(e->tray, &d)) {
                    answered = true;
                    trayEntryFromDetails(d, e);
                }
            }
        })) {
        trayListFree(kFeatureInputAttributes, wordOfRecord(list));
        frame.reraise();
    }
    // The list passes to values only if some tray answered; otherwise it is freed and the value
    // already there stands.
    if (answered)
        valueReplace(values, kFeatureInputAttributes, wordOfRecord(list));
    else
        trayListFree(kFeatureInputAttributes, wordOfRecord(list));
}

// ---- The output devices' procedures --------------------------------------------------------

void hostGetParams(OutputDevice*, FeatureValues* values, FeatureValues*, std::int32_t mode)
{
    DeviceDescriptionState& st = instanceState();
    const RODADeviceDescription& d = st.description;
    // Mode 2 asks for the trays as they are now, mode 0 for defaults from the description, and
    // other modes for the values saved at install, if there are any.
    if (mode == 2) {
        trayListFromHost(values);
        return;
    }
    if (mode != 0) {
        if (hm.saved)
            savedValuesCopy(hm.saved, values);
        return;
    }
    pairSet(values, kFeatureHWResolution, d.resolutionX, d.resolutionY);
    // Indexed by the description's colour model; 1 and 2 both give DeviceRGB. A model outside 0 to
    // 4 leaves the value as it was.
    static const char* const Models[] = {"DeviceGray", "DeviceRGB", "DeviceRGB", "DeviceCMYK", "DeviceCMY"};
    if (d.colorModel >= 0 && d.colorModel <= 4)
        stringSet(values, kFeatureProcessColorModel, Models[d.colorModel]);
    // The description's page, unless a tray tells its own: the first that
    // does gives the default.
    float width = std::fmin(d.mediaWidth, d.mediaHeight), height = std::fmax(d.mediaWidth, d.mediaHeight);
    // answered notes any reply, told only one with a usable size. A tray that replies without a
    // size therefore prevents the report below but leaves the description's size in force.
    bool told = false, answered = false;
    for (std::int32_t i = 0; i < st.trayCount; ++i) {
        RODATrayDetails details;
        if (!trayDetails(trayNumber(i), &details))
            continue;
        answered = true;
        if (!told)
            told = sizeOf(details, &width, &height);
    }
    if (st.trayCount > 0 && !answered)
        hostReport("Tray Details must be true for some slot.\n", 13);
    if (width > 0 && height > 0)
        pageSizeSet(values, width, height);
}

int hostTrayAttributes(OutputDevice*, TrayEntry* entry)
{
    RODATrayDetails d;
    int answer = trayDetails(entry->tray, &d);
    if (answer)
        trayEntryFromDetails(d, entry);
    return answer;
}

void hostOutputVerify(OutputDevice*, FeatureValues* values, std::int32_t flag, void (*fail)(void*, std::int32_t),
                      void* list)
{
    // The requests are checked on a copy of the bare words, because some are struck out below and
    // values must keep them.
    FeatureValues* asked = featureValuesCreateOrLimit();
    for (std::int32_t i = 0; i < values->count && i < asked->count; ++i)
        asked->words[i] = values->words[i];
    // With flag set, the page size and media requests are withdrawn from what the host is asked to
    // verify.
    if (flag)
        for (std::int32_t i : {kFeaturePageSize, kFeatureMediaType, kFeatureMediaColor, kFeatureMediaWeight,
                               kFeatureInsertSheet})
            if (i < asked->count)
                asked->words[i] = kValueUnset;
    // The output device name is settled here: any name but Printer is reported through fail. The
    // word is then unset, so hostVerify does not meet it.
    std::int32_t device = featureValueGet(asked, kFeatureOutputDevice);
    if (device != kValueUnset && device != kValueNull) {
        if (std::strcmp(featureRecord<char>(device), "Printer") != 0)
            fail(list, kFeatureOutputDevice);
        asked->words[kFeatureOutputDevice] = kValueUnset;
    }
    // The words still belong to values: the copy is freed bare.
    ErrorFrame frame;
    bool raised = frame.protect([&] { hostVerify(hm.instance.device, asked, fail, list); });
    memFree(asked);
    if (raised)
        frame.reraise();
}

std::int32_t hostOutputConfirm(OutputDevice*, FeatureValues* values, FeatureValues*, const std::int32_t* indices)
{
    return hostConfirm(hm.instance.device, values, indices);
}

const OutputDeviceProcs HostProcs{hostCreateDevice, hostInstallDevice, hostGetParams,
                                  hostTrayAttributes, hostOutputVerify, hostOutputConfirm};

// Both devices share one procedure table. Their trays and bins are empty until
// hostOutputDevicesSync fills them in.
OutputDevice printerDevice{0, nullptr, 0, nullptr, "Printer", &HostProcs};
OutputDevice faxDevice{0, nullptr, 0, nullptr, "Fax", &HostProcs};

// ---- Host page records ----------------------------------------------------------------------

void recordFree(HostPageRecord* r)
{
    if (!r)
        return;
    // The array may be missing or partly filled when hostCreateDevice gives up early; it was
    // allocated zeroed, so markers not yet made are null and skipped.
    if (r->markers) {
        DeviceDescriptionState& st = instanceState();
        for (std::int32_t i = 0; i < r->markerCount; ++i) {
            if (!r->markers[i])
                continue;
            // A ring buffer may still point at this marker. The link is cut before the marker is
            // destroyed, and hostPageRecordInstall gives the current buffer a new one.
            for (std::int32_t k = 0; st.ring && k < st.ringCount; ++k)
                if (st.ring[k].marker == r->markers[i])
                    st.ring[k].marker = nullptr;
            markerDestroy(r->markers[i]);
        }
        memFree(r->markers);
    }
    memFree(r->image);
    // Otherwise hostPageCurrent and hostPageSwitchWait would go on using a freed record.
    if (hm.current == r)
        hm.current = nullptr;
    memFree(r);
}

void hostPageRecordDestroy(void* arg, Device*)
{
    recordFree(static_cast<HostPageRecord*>(arg));
}

void hostPageRecordInstall(void* arg)
{
    auto* r = static_cast<HostPageRecord*>(arg);
    DeviceDescriptionState& st = instanceState();
    // The buffer ring is kept from the live state, since the record's copy of that pointer dates
    // from its creation.
    RasterBufferNode* ring = st.description.rasterBuffers;
    st.description = r->description;
    st.description.rasterBuffers = ring;
    hm.current = r;
    if (r->markerCount == 0 || !st.current)
        return;
    // The current buffer marks for this record from now on, also when the
    // record comes back after another one (a restore, a page device
    // switched back): the other record's markers may be gone.
    st.current->marker = r->markers[r->markerIndex];
    // What follows is done once per record, at its first install; a later return restores just the
    // description and the marker.
    if (!r->fresh)
        return;
    r->fresh = 0;
    st.planeCount = r->planeCount;
    st.fillValue = r->fillValue;
    std::memcpy(hm.letters, r->letters, sizeof hm.letters);
    bool band = st.description.type == 1;
    // For a full frame the size passed is that of one plane: 600 bytes a row and 800 rows make
    // 480000. A band has one plane and passes 0.
    planePointersSet(st.current->marker, static_cast<std::uint8_t*>(st.current->node.buffer),
                     band ? 0 : st.description.byteWidth * st.description.pixelHeight, band ? 1 : st.planeCount,
                     hm.letters);
    if (band)
        rasterBufferPrepare(st.current, true);
}

const DeviceCallbacks RecordCallbacks{hostPageRecordDestroy, nullptr, hostPageRecordInstall};

void colourBytes(std::uint32_t conversion, const void* space, const float* components, const void* transfer,
                 const void* rendering, std::uint32_t* extension, std::uint8_t out[4], std::uint32_t)
{
    colourToDeviceBytes(conversion, space, components, transfer, rendering, extension, out);
}

// Giving up a frame takes no work here, while a request to release band rasters counts as an
// internal error.
void frameReleaseNothing(void*, PaintDescriptor*) {}
void bandRastersNeverHeld(void*, PaintDescriptor**) { internalErrorReport(kFatalHostMarker); }

void rasterFormatOf(const RasterFormatSpec& s, RasterFormat* f)
{
    rasterFormatInit(f, s.bits, s.layout, s.firstColour, s.levels[0], s.levels[1], s.levels[2], s.levels[3],
                     s.reversed, s.planar, s.direct);
}

} // namespace

// ---- Module ---------------------------------------------------------------------------------

void hostPageInstanceSet(const HostPageInstance* instance)
{
    // The instance is copied, so the caller's structure need not last. A null instance detaches
    // the host: the saved values are freed, but the current record is merely forgotten, as its
    // device frees it through hostPageRecordDestroy.
    hm.instance = instance ? *instance : HostPageInstance{};
    if (!instance) {
        savedValuesFree(&hm.saved);
        hm.current = nullptr;
        hm.justCreated = false;
    }
}

const HostPageInstance& hostPageInstance() { return hm.instance; }
HostPageRecord* hostPageCurrent() { return hm.current; }

const char* hostSeparationLetters()
{
    if (!hm.letters[0])
        lettersOf(instanceState().description.colorModel, hm.letters);
    return hm.letters;
}

void hostManualFeedDefaults(std::int32_t* feed, std::int32_t* timeout)
{
    *feed = hm.manualFeed;
    *timeout = hm.manualFeedTimeout;
}

OutputDevice* hostOutputDevice(std::int32_t which) { return which == 0 ? &printerDevice : &faxDevice; }

void hostOutputDevicesSync()
{
    DeviceDescriptionState& st = instanceState();
    for (OutputDevice* o : {&printerDevice, &faxDevice}) {
        // The devices borrow the tray and bin tables instead of copying them, so this must run
        // again when those tables are replaced.
        o->inputTrayCount = st.trayCount;
        o->inputTrays = st.trays;
        o->outputBinCount = st.binCount;
        o->outputBins = st.bins;
    }
    printerDevice.name = "Printer";
    faxDevice.name = "Fax";
}

void rasterDeviceModuleInit()
{
    // Trays and names must be in place before the devices are registered.
    hostOutputDevicesSync();
    // The newest output device is the one a page device uses unless asked
    // otherwise: the printer.
    outputDeviceRegister(&faxDevice);
    outputDeviceRegister(&printerDevice);
    hostPageSwitchWaitSet(hostPageSwitchWait);
    hm.registered = true;
}

void hostPageDeviceReset()
{
    HostPageInstance keep = hm.instance;
    hm = HostModule{};
    hm.instance = keep;
}

void hostPageSwitchWait(void* record)
{
    auto* r = static_cast<HostPageRecord*>(record);
    // Records are compared by serial. Staying on the same one needs no wait; a null record, or
    // none current, waits for rendering to end.
    if (hm.current && r && hm.current->serial == r->serial)
        return;
    awaitRenderingDone();
}

// ---- Hand-off to the host -------------------------------------------------------------------

void pageDeviceToHost(std::int32_t reason, const FeatureValues* values)
{
    DeviceDescriptionState& st = instanceState();
    RODADeviceDescription& d = st.description;
    // Values without a resolution leave the description's own in place.
    if (const auto* res = featureRecord<NumberPair>(featureValueGet(values, kFeatureHWResolution))) {
        d.resolutionX = res->a;
        d.resolutionY = res->b;
    }
    HostKeyRecord* chain = featureChainBuild(values, nullptr);
    ErrorFrame frame;
    // The host gets the live description by pointer, so whatever it changes there is what
    // pageSetup reads next. An error is held back until the key chain has been freed.
    bool raised = frame.protect([&] {
        RODADeviceRecord* host = hm.instance.device;
        if (host && host->setPageDevice)
            host->setPageDevice(&d, chain ? &chain->head : nullptr, reason);
    });
    keyChainFree(chain, true);
    if (raised)
        frame.reraise();
    // Reason 1 comes from pageSetup and 2 from hostInstallDevice; both refresh what
    // hostManualFeedDefaults reports, with negative words taken as 0.
    if (reason == 1 || reason == 2) {
        std::int32_t feed = featureValueGet(values, kFeatureManualFeed);
        std::int32_t timeout = featureValueGet(values, kFeatureManualFeedTimeout);
        hm.manualFeed = feed < 0 ? 0 : feed;
        hm.manualFeedTimeout = timeout < 0 ? 0 : timeout;
    }
    // The letters are worked out after the host call, because the host may have changed the colour
    // model or the packing.
    if (d.packing == 2 && d.type != 1)
        separationCheck(&d, values, hm.letters);
    else
        lettersOf(d.colorModel, hm.letters);
}

// ---- Page set-up ----------------------------------------------------------------------------

void pageSetupMatrix(std::int32_t c, float sx, float sy, std::int32_t dx, std::int32_t dy, std::int32_t m21,
                     std::int32_t m22, Matrix* m)
{
    // a, b, c, d as multiples of sx and sy; translations: 0 -m21 or -m22,
    // 1 -dx or -dy.
    struct Row {
        std::int8_t a, b, c, d;
        bool txFromD, tyFromD;
    };
    // Rows 0 to 3 are quarter turns and 4 to 7 their mirrored forms. Rows 8 to 15 serve landscape
    // pages and repeat these one turn further on: row 8 equals row 1, and row 11 equals row 0.
    static const Row Rows[16] = {
        {1, 0, 0, -1, false, true},  {0, -1, -1, 0, true, true}, {-1, 0, 0, 1, true, false},
        {0, 1, 1, 0, false, false},  {-1, 0, 0, -1, true, true}, {0, -1, 1, 0, false, true},
        {1, 0, 0, 1, false, false},  {0, 1, -1, 0, true, false}, {0, -1, -1, 0, true, true},
        {-1, 0, 0, 1, true, false},  {0, 1, 1, 0, false, false}, {1, 0, 0, -1, false, true},
        {0, -1, 1, 0, false, true},  {1, 0, 0, 1, false, false}, {0, 1, -1, 0, true, false},
        {-1, 0, 0, -1, true, true},
    };
    if (c < 0 || c > 15)
        internalErrorReport(kFatalHostCase);
    const Row& r = Rows[c];
    // a and c feed device x and scale by sx; b and d feed device y and scale by sy. Case 0 at 300
    // dpi gives a = 4.1667, d = -4.1667, tx = -m21 and ty = -dy.
    m->a = float(r.a) * sx;
    m->b = float(r.b) * sy;
    m->c = float(r.c) * sx;
    m->d = float(r.d) * sy;
    m->tx = float(-(r.txFromD ? dx : m21));
    m->ty = float(-(r.tyFromD ? dy : m22));
}

std::int32_t pageSetup(const FeatureValues* values, PageSetupRecord* out)
{
    DeviceDescriptionState& st = instanceState();
    std::int32_t orientation = featureValueGet(values, kFeatureOrientation);
    if (orientation < 0)
        orientation = 0;
    const auto* fit = featureRecord<PageFit>(featureValueGet(values, kFeaturePageSize));
    const auto* res = featureRecord<NumberPair>(featureValueGet(values, kFeatureHWResolution));
    // Size and resolution must both be present, and a ring of buffers too unless the description
    // is of type 2.
    if (!fit || !res || (st.description.type != 2 && !st.ring))
        internalErrorReport(kFatalHostSetup);
    // Rendering must end before the hand-off, which can change the description. The pixel sizes
    // and margins are read after it, since the host may set them there.
    awaitRenderingDone();
    pageDeviceToHost(1, values);
    RODADeviceDescription& d = st.description;
    out->width = d.pixelWidth;
    out->height = d.pixelHeight;
    out->marginY = d.marginTop;
    out->marginX = d.marginLeft;
    float sx = res->a / 72.0f, sy = res->b / 72.0f;
    bool landscape = fit->height < fit->width;
    bool w18 = d.longEdgeScan != 0;
    std::int32_t across, down;
    // Picks which page side runs across the raster. At 300 dpi a 612 by 792 page with orientation
    // 0 is 2550 across and 3300 down; with longEdgeScan set it is 3300 across and 2550 down.
    if ((landscape != ((orientation & 1) != 0)) == w18) {
        across = roundHalfUp(double(fit->width) * sx);
        down = roundHalfUp(double(fit->height) * sy);
    } else {
        across = roundHalfUp(double(fit->height) * sx);
        down = roundHalfUp(double(fit->width) * sy);
    }
    // What is left of the page beyond the pixels and the near margin: 2550 across, less 2400
    // pixels and a margin of 75, leaves a dx of 75.
    std::int32_t dx = across - d.pixelWidth - d.marginLeft;
    std::int32_t dy = down - d.pixelHeight - d.marginTop;
    // The remainder keeps the turn within 0 to 3. With originLeadingEdge set and orientation 3, 2
    // + 3 gives turn 1; a mirrored device makes it 5, and a landscape page 13.
    std::int32_t c = ((w18 ? 1 : 0) + (d.originLeadingEdge ? 2 : 0) + orientation) % 4 + (d.mirrored ? 4 : 0) +
                     (landscape ? 8 : 0);
    pageSetupMatrix(c, sx, sy, dx, dy, d.marginLeft, d.marginTop, &out->matrix);
    deviceGeometrySetup(values, 32, 8, 1, 1, 1, &out->matrix, &out->width, &out->height, &out->marginY,
                        &out->marginX);
    // deviceGeometrySetup may have altered the size, so the description takes the final one and is
    // validated again before any buffer is measured against it.
    d.pixelWidth = out->width;
    d.pixelHeight = out->height;
    if (deviceDescriptionValidate(&d) != 0)
        internalErrorReport(kFatalHostSetup);
    if (d.type == 2)
        return 1;
    const char* refusal = nullptr;
    std::int64_t bpl = d.byteWidth;
    std::int32_t size = st.ring ? st.ring[0].node.size : 0;
    // Buffers do not grow, so the page must fit those at hand: 2400 pixels of 8 bits need 2400
    // bytes a row. A full frame needs all planes at full height, a band just bandHeight rows. The
    // products are 64 bits wide so that large pages do not overflow.
    if (bpl * 8 < std::int64_t(d.pixelWidth) * std::int64_t(st.format.bits & 0xFFFF))
        refusal = "New byte width exceeds that specified in the RODAEngine.\n";
    else if (d.type != 1 && size < std::int64_t(st.planeCount) * d.pixelHeight * bpl)
        refusal = "New frame buffer length is too short.\n";
    else if (d.type == 1 && size < std::int64_t(d.bandHeight) * bpl)
        refusal = "New band buffer length is too short.\n";
    if (refusal) {
        hostReport(refusal, 3);
        internalErrorReport(kFatalHostSetup);
    }
    return 1;
}

// ---- Creating and installing page devices ---------------------------------------------------

Device* hostCreateDevice(OutputDevice*, FeatureValues* values)
{
    DeviceDescriptionState& st = instanceState();
    auto* r = static_cast<HostPageRecord*>(memCalloc(1, sizeof(HostPageRecord)));
    if (!r)
        return nullptr;
    r->fresh = 1;
    r->image = static_cast<DeviceImageRecord*>(memCalloc(1, sizeof(DeviceImageRecord)));
    r->markerCount = st.description.type == 2 ? 0 : st.ringCount;
    // The extra slot makes markers[0] readable, and null, even when there are no ring buffers.
    r->markers = static_cast<PaintDescriptor**>(memCalloc(std::uint32_t(r->markerCount + 1), sizeof(void*)));
    if (!r->image || !r->markers) {
        recordFree(r);
        return nullptr;
    }
    r->serial = hm.serial++;
    PageSetupRecord setup{};
    ErrorFrame setupFrame;
    // No device owns the record yet, so an error in the set-up must free it here.
    if (setupFrame.protect([&] { pageSetup(values, &setup); })) {
        recordFree(r);
        setupFrame.reraise();
    }
    const RODADeviceDescription& d = st.description;
    renderMemoryPoolsRelease();
    hm.justCreated = true;
    std::int32_t outputPage = featureValueGet(values, kFeatureOutputPage);
    // Bit 1 of the value turns the checksum on: 2 and 3 do, while 0, 1 and negative words do not.
    pageChecksumEnable(outputPage >= 0 && (outputPage & 2) != 0);
    pageStoreHooksSet([](BlockStore*) { return 0; }, [](BlockStore*) { return 0; });
    if (d.type == 2) {
        recordFree(r);
        return nullDeviceCreate();
    }
    if (d.type != 0 && d.type != 1 && d.type != 3)
        internalErrorReport(kFatalHostType);
    RasterFormat format{};
    rasterFormatOf(st.format, &format);
    bool band = d.type == 1;
    std::int32_t planes = band ? 1 : st.planeCount;
    ErrorFrame markerFrame;
    bool failed = markerFrame.protect([&] {
        for (std::int32_t i = 0; i < r->markerCount; ++i) {
            // Markers are made without plane addresses; the first install supplies them for the
            // current buffer.
            std::uint32_t* none[4] = {};
            r->markers[i] = d.encoding ? bandMarkerCreate(planes, none, d.byteWidth, &format)
                                       : rasterMarkerCreate(planes, none, d.byteWidth, &format);
            if (!r->markers[i]) {
                hostReport("Failed to allocate marker.\n", 4);
                raiseLimitCheck();
            }
        }
    });
    if (failed) {
        recordFree(r);
        // A limit check, including the one raised above for a missing marker, becomes a null
        // result; other errors go on to the caller.
        if (markerFrame.code() == kErrCodeLimitCheck)
            return nullptr;
        markerFrame.reraise();
    }
    // The image record: the renderer table and image words of the page's
    // rasters, and the sample order of pages rendered in bands or planes.
    if (r->markerCount > 0)
        deviceImageRecordFillFrom(r->markers[0], r->image);
    r->image->words[19] = d.type == 1 || d.type == 3 ? 2 : 0;
    r->planeCount = st.planeCount;
    r->fillValue = st.fillValue;
    std::memcpy(r->letters, hostSeparationLetters(), sizeof r->letters);

    BandDeviceSpec spec{};
    spec.matrix = setup.matrix;
    // An unbanded page is treated as one band as high as the page.
    spec.bandHeight = band ? d.bandHeight : setup.height;
    spec.width = setup.width;
    spec.height = setup.height;
    spec.classCode = 0;
    spec.paintKind = std::uint32_t(d.writeWhite);
    spec.imageRecord = r->image;
    spec.colourArgument = 0;
    spec.mode = d.type == 0 ? kBandModeDirect : kBandModeRecorded;
    spec.client = r;
    spec.callbacks = &RecordCallbacks;
    spec.colour = colourBytes;
    spec.getRaster = displayListFullHandler;
    spec.render = pageRenderSubmit;
    spec.releaseFrame = frameReleaseNothing;
    spec.releaseRasters = bandRastersNeverHeld;
    spec.colorantNames = featureRecord<NameList>(featureValueGet(values, kFeatureSeparationColorNames));
    std::int32_t separations = featureValueGet(values, kFeatureSeparations);
    spec.outputOption = separations > 0 ? std::uint32_t(separations) : 0;
    spec.conversion = format.layout;
    Device* device = nullptr;
    ErrorFrame createFrame;
    bool raised = createFrame.protect([&] {
        device = pageRasterDeviceCreate(&spec);
        if (!device)
            return;
        // Done inside the protected call, so that a failure here also takes down the device just
        // created.
        if (band)
            rasterBufferPrepare(st.current, true);
    });
    if (raised || !device) {
        // Once the device exists it owns the record as its client, and destroying it frees the
        // record through the callback; freeing it here as well would do so twice.
        if (device)
            device->procs->destroy(device, 0);
        else
            recordFree(r);
        if (raised)
            createFrame.reraise();
        hostReport("Failed to create device.\n", 11);
        return nullptr;
    }
    bandDeviceOf(device)->frame.callbackArg = r;
    // Kept as pageSetup left it, so that hostPageRecordInstall can bring it back when the
    // interpreter returns to this device.
    r->description = st.description;
    r->markerIndex = 0;
    if (st.current)
        st.current->marker = r->markers[0];
    hm.current = r;
    return device;
}

void hostInstallDevice(OutputDevice*, FeatureValues* values, std::int32_t newdevice)
{
    // The create has already passed its values to the host with reason 1, so a plain install after
    // it has nothing to add.
    if (hm.justCreated && !newdevice)
        return;
    awaitRenderingDone();
    pageDeviceToHost(2, values);
    if (newdevice) {
        // The store is made at the first need and reused after that.
        if (!hm.saved)
            hm.saved = savedValuesNew();
        savedValuesCopy(values, hm.saved);
    }
    hm.justCreated = false;
}
