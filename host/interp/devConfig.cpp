/*
 * Turns a device's PPD and EPD files into one global configuration with media and resolution
 * tables beside it, and copies that configuration into the interpreter's device record.
 * MorvoDevConfig_Init first releases what an earlier call left, then reads in an order that
 * matters: resolution and leading edge before the media, whose margins and pixel sizes depend on
 * them, and the line width last. The state is global and unlocked. The record and the accessors
 * hand out pointers into it, which the next Init or Finalize frees or clears.
 */
#include "host/interp/devConfig.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

#include "host/interp/config.h"
#include "host/interp/rodaDebug.h"
#include "interp/os/osLayer.h"
#include "host/service/ppd.h"
#include "platform/memPart.h"

// Owns its heap strings and path lists, which releaseAll frees; interfaceLabel points to a
// constant and is left alone.
MorvoDeviceConfig MorvoDevConfig_config{};

namespace {

constexpr char kSource[] = "src/config";
// Buffers for such values hold one byte more, because morvoReadValue writes its terminator after
// up to this many characters.
constexpr int kLongValue = 255;

// Set once a name has passed MorvoDeviceNameAcceptable, so it fits. It stays set when the device's
// files then fail to open, so a name here doesn't prove that a configuration was loaded.
char devName[kMorvoDeviceNameMax + 1] = "";
int rgbSupportedFlag = 0;
// A system-heap array of mediaArraySize entries in PPD order, without the media that SetMediaList
// drops.
MorvoMediaEntry* mediaArray = nullptr;
int mediaArraySize = 0;
// The medium the PPD names as its default (an index into mediaArray), or -1.
int defaultMedium = -1;
// The first totalResolutions rows come from the EPD; the others stay zero.
float resolutionXY[kMorvoMaxResolutions][2] = {};
int totalResolutions = 0;
unsigned char resolutionsMap[kMorvoResolutionsMapSize] = {};

// US Letter with the engine's margins, when the PPD gives no media.
constexpr MorvoMediaEntry kLetter{612, 792, "", 12, 22, 9, 10};

// The condition is an ordinary argument, so the reads that MorvoDevConfig_Init places inside its
// checks run whether or not anything is reported.
void check(bool ok, const char* condition, int line)
{
    if (!ok)
        rodaCheckFailed(condition, kSource, line);
}

void debug(const char* text)
{
    if (RODA_PrintDebug > 0)
        std::fputs(text, stdout);
}

// Up to max numbers from the text, in order; finite values only (others,
// and values past a float's range, are taken as the nearest float or 0).
int parseFloats(const char* text, float* out, int max)
{
    // Reading stops at the first text that is no number, and elements past the returned count are
    // left untouched, which is why callers that ignore the count zero their array first. "612 792"
    // gives 612 and 792 and returns 2; "1e300" becomes FLT_MAX, while "1e999" overflows to
    // infinity in strtod and becomes 0.
    int n = 0;
    const char* p = text;
    while (n < max) {
        char* end = nullptr;
        double d = std::strtod(p, &end);
        if (end == p)
            break;
        if (!std::isfinite(d))
            d = 0;
        else if (d > FLT_MAX)
            d = FLT_MAX;
        else if (d < -FLT_MAX)
            d = -FLT_MAX;
        out[n++] = static_cast<float>(d);
        p = end;
    }
    return n;
}

// Converting a double outside the integer's range is undefined in C++, so the limits and NaN are
// handled before the cast, which drops the fraction.
std::int32_t clampToInt(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= double(INT_MAX))
        return INT_MAX;
    if (v <= double(INT_MIN))
        return INT_MIN;
    return static_cast<std::int32_t>(v);
}

void copyName(char* destination, const char* text)
{
    std::snprintf(destination, kMorvoMediaNameSize, "%s", text);
}

// The caller frees the copy with sysFree; null means the name was too long or memory ran out.
char* slotPathCopy(const char* device)
{
    char slot[kMorvoDevPathSize];
    if (MakeDevSlotPath(slot, device) != 0)
        return nullptr;
    std::size_t n = std::strlen(slot) + 1;
    auto* copy = static_cast<char*>(sysMalloc(n));
    if (copy)
        std::memcpy(copy, slot, n);
    return copy;
}

// Fills mediaArray from the list (freeing the nodes); the index of the
// default medium, the one with the largest imageable area.
int SetMediaArray(MorvoMediaNode* head, int swap)
{
    // mediaArray must already have room for every node of the list. The list is used up here, so
    // anything that needs the nodes has to run earlier.
    int i = 0;
    while (head) {
        MorvoMediaNode* next = head->next;
        ConvertMediaRec(head, &mediaArray[i++], swap);
        sysFree(head);
        head = next;
    }
    int best = -1;
    double bestArea = 0;
    for (int k = 0; k < mediaArraySize; ++k) {
        const MorvoMediaEntry& e = mediaArray[k];
        double w = double(e.width) - e.left - e.right;
        double h = double(e.height) - e.top - e.bottom;
        // Margins that leave nothing across either way leave no area.
        double area = w > 0 && h > 0 ? w * h : 0;
        // The strict comparison keeps the first of several equally large media. A 612 by 792 page
        // with margins of 12 on each side counts 588 * 768 = 451584.
        if (area > bestArea) {
            bestArea = area;
            best = k;
        }
    }
    // Index 0 is still valid here, since the array is allocated only for at least one medium.
    if (best < 0) {
        debug("RODA-Config: Could not find a meaningful PaperDimension\n");
        best = 0;
    }
    return best;
}

void releaseAll()
{
    MorvoDeviceConfig& c = MorvoDevConfig_config;
    sysFree(mediaArray);
    mediaArray = nullptr;
    mediaArraySize = 0;
    defaultMedium = -1;
    sysFree(c.deviceName);
    sysFree(c.paramsFileName);
    sysFree(c.startupFileName);
    MorvoConfig_DeleteFilePath(c.startupSearch);
    MorvoConfig_DeleteFilePath(c.paramsDirectories);
    // Clearing the freed pointers lets releaseAll run again, as Finalize followed by Init does,
    // without freeing anything twice.
    c = MorvoDeviceConfig{};
    devName[0] = '\0';
    rgbSupportedFlag = 0;
    totalResolutions = 0;
    std::memset(resolutionXY, 0, sizeof resolutionXY);
    std::memset(resolutionsMap, 0, sizeof resolutionsMap);
}

// The index in the media list of the medium the PPD names as its default
// (DefaultPageSize, else DefaultPaperDimension), or -1.
int defaultMediumIndex(PPDHandle* ppd, const MorvoMediaNode* list)
{
    // A first key that is present but matches no medium still falls through to the second. The
    // index also fits mediaArray, because SetMediaArray converts the nodes in list order.
    for (const char* key : {"*DefaultPageSize", "*DefaultPaperDimension"}) {
        char value[kLongValue + 1] = {};
        if (PPDFindFirst(ppd, key, nullptr) <= 0)
            continue;
        morvoReadValue(ppd, value, kLongValue);
        int i = 0;
        for (const MorvoMediaNode* n = list; n; n = n->next, ++i)
            if (std::strcmp(n->option, value) == 0)
                return i;
    }
    return -1;
}

// The media table and the page geometry of its default medium.
void configureMedia(PPDHandle* ppd)
{
    MorvoDeviceConfig& c = MorvoDevConfig_config;
    MorvoMediaNode* list = nullptr;
    mediaArraySize = SetMediaList(ppd, &list);
    if (mediaArraySize == 0) {
        std::printf("RODA-Config: the device's PPD file /scsi0/%s/%s.ppd names no paper: it is damaged\n", devName,
                    devName);
    } else {
        mediaArray = static_cast<MorvoMediaEntry*>(sysCalloc(std::size_t(mediaArraySize), sizeof(MorvoMediaEntry)));
    }
    // Letter stands in for the geometry below even when no table at all can be allocated.
    MorvoMediaEntry medium = kLetter;
    // Reached both when the PPD gives no usable medium and when the table's allocation failed; in
    // the second case the list still holds nodes to free.
    if (!mediaArray) {
        freeMediaList(list);
        if (mediaArraySize != 0)
            debug("RODA-Config: malloc failed for mediaArray.\n");
        c.longEdgeScan = 0;
        mediaArraySize = 1;
        mediaArray = static_cast<MorvoMediaEntry*>(sysMalloc(sizeof(MorvoMediaEntry)));
        check(mediaArray != nullptr, "!err", __LINE__);
        if (mediaArray) {
            mediaArray[0] = kLetter;
        } else {
            debug("RODA-Config: malloc failed for single-entry mediaArray.\n");
            mediaArraySize = 0;
        }
    } else {
        // This must come before SetMediaArray, which frees the list. The two results differ in
        // use: the PPD's named default is kept for MorvoDevConfig_DefaultMedium, while the page
        // geometry follows the medium with the largest imageable area.
        defaultMedium = defaultMediumIndex(ppd, list);
        int index = SetMediaArray(list, c.originLeadingEdge);
        medium = mediaArray[index];
        // ConvertMediaRec leaves a plain medium no wider than high and a transverse one no higher
        // than wide, so this is 1 exactly for a transverse medium that isn't square.
        c.longEdgeScan = medium.height < medium.width ? 1 : 0;
    }
    c.mediaWidth = medium.width;
    c.mediaHeight = medium.height;
    c.marginLeft = MorvoPointsToPixels(medium.left, c.resolutionX);
    c.marginTop = MorvoPointsToPixels(medium.top, c.resolutionY);
    // The margins are subtracted in points and the result is rounded once. A width of 612 with 12
    // on both sides at 600 dpi gives 588 * 600 / 72 = 4900 pixels.
    c.pixelWidth = MorvoPointsToPixels(medium.width - medium.right - medium.left, c.resolutionX);
    c.pixelHeight = MorvoPointsToPixels(medium.height - medium.bottom - medium.top, c.resolutionY);
}

// Opens the file (the device's "/scsi0/D/D." + extension when path is
// null); null, with a message, when it can't be opened.
PPDHandle* openDeviceFile(const char* path, const char* extension, const char* label)
{
    char own[kOsPathBuffer];
    // The buffer is declared outside this branch because path points into it until the file is
    // opened.
    if (!path) {
        std::snprintf(own, sizeof own, "/scsi0/%s/%s.%s", devName, devName, extension);
        path = own;
    }
    if (RODA_PrintDebug > 0)
        std::printf("RODA-Config: %s file - %s\n", extension, path);
    PPDHandle* file = PPDOpen(path);
    if (!file)
        std::printf("RODA-Config: the device's %s file %s is missing\n", label, path);
    return file;
}

} // namespace

// Names are stored inside the node, so one sysFree releases all of it. An empty list is fine.
void freeMediaList(MorvoMediaNode* node)
{
    while (node) {
        MorvoMediaNode* next = node->next;
        sysFree(node);
        node = next;
    }
}

// There are 72 points to an inch; adding 0.5 before the fraction is dropped rounds positive sizes
// to the nearest pixel. 22 points at 600 dpi is 183.33, giving 183.
std::int32_t MorvoPointsToPixels(float points, float dotsPerInch)
{
    float product = points * dotsPerInch;
    return clampToInt(double(product) / 72.0 + 0.5);
}

// Counts the bits one pixel takes in a single raster line, then rounds up to a size of 1, 2, 4, 8,
// 16 or 32 for positive depths. Planar data keeps one component per line, so the color model
// doesn't multiply it: 8 bits with model 3 give 8 planar and 32 interleaved.
std::int32_t MorvoBitsPerPixel(std::int32_t bitsPerColor, std::int32_t colorModel, std::int32_t packing)
{
    std::int64_t bits = bitsPerColor;
    if (packing != kMorvoPlanar) {
        if (colorModel == 2 || colorModel == 4)
            bits *= 3;
        else if (colorModel == 3)
            bits *= 4;
    }
    // The plus form adds one more component, except for model 3, which already counts four. Model
    // 2 at 2 bits gives 2 * 3 + 2 = 8.
    if (packing == kMorvoInterleavedPlus && colorModel != 3)
        bits += bitsPerColor;
    if (bits > 16)
        bits = 32;
    else if (bits > 8)
        bits = 16;
    else if (bits > 4)
        bits = 8;
    else if (bits > 2)
        bits = 4;
    return std::int32_t(bits);
}

std::int32_t MorvoByteWidth(std::int32_t bitsPerColor, std::int32_t colorModel, std::int32_t packing,
                            std::int32_t pixelWidth)
{
    std::int64_t bits = MorvoBitsPerPixel(bitsPerColor, colorModel, packing);
    // Lines are padded to whole 32-bit words. At 8 bits per pixel, 4901 pixels are 39208 bits,
    // which take 1226 words or 4904 bytes.
    std::int64_t words = (bits * pixelWidth + 31) / 32;
    std::int64_t bytes = words * 4;
    // The cap is the largest multiple of 4 an int holds, so even a clamped width stays a whole
    // number of words.
    if (bytes > INT_MAX)
        return INT_MAX - 3;
    return bytes < INT_MIN ? INT_MIN : static_cast<std::int32_t>(bytes);
}

// Tells whether a dotted option belongs to the engine named by suffix. Without a suffix, as
// SetMediaList calls it, or without a dot in the option, everything matches.
int MatchOptionKeyToEngine(const char* option, const char* suffix)
{
    if (!suffix || !option)
        return 1;
    const char* part = std::strchr(option, '.');
    if (!part)
        return 1;
    while (part) {
        ++part;
        if (*suffix && std::strncmp(part, suffix, std::strlen(suffix)) == 0)
            return 1;
        // "Transverse" describes orientation, not an engine, so it is skipped and the next part is
        // tested. With suffix "Foo", "Letter.Transverse.Foo" matches and "Letter.Bar" doesn't;
        // "Letter.Transverse" runs out of parts and matches.
        if (std::strncmp(part, "Transverse", 10) != 0)
            return 0;
        part = std::strchr(part, '.');
    }
    return 1;
}

// Moves each margin to the opposite edge, as for a sheet fed from its other end; the page size
// stays.
void SwitchLeadingTrailing(MorvoMediaEntry* e)
{
    std::swap(e->left, e->right);
    std::swap(e->top, e->bottom);
}

// Exchanges the axes: left pairs with top and right with bottom, so the margins follow their
// sides.
void SwitchXY(MorvoMediaEntry* e)
{
    std::swap(e->width, e->height);
    std::swap(e->left, e->top);
    std::swap(e->right, e->bottom);
}

// Turns an imageable area, measured from the lower left corner, into four margins. For 612 by 792
// with the area 12 10 600 770, the margins are left 12, top 22, right 12 and bottom 10.
void ConvertMediaRec(const MorvoMediaNode* node, MorvoMediaEntry* entry, int swap)
{
    if (!node->transverse) {
        entry->width = node->width;
        entry->height = node->height;
        entry->left = node->llx;
        entry->top = node->height - node->ury;
        entry->right = node->width - node->urx;
        entry->bottom = node->lly;
    } else {
        // The sheet is turned, so the axes change places: the same example gives 792 by 612 with
        // left 22, top 12, right 10 and bottom 12.
        entry->width = node->height;
        entry->height = node->width;
        entry->left = node->height - node->ury;
        entry->top = node->width - node->urx;
        entry->right = node->lly;
        entry->bottom = node->llx;
    }
    if (swap)
        SwitchLeadingTrailing(entry);
    // This tests the size as the PPD states it, not the converted entry, so that a size listed
    // with its long side first ends up in the same orientation as one listed the other way round.
    if (node->height < node->width)
        SwitchXY(entry);
    copyName(entry->name, node->translation);
}

// Works in two passes because the handle has one current entry: looking up an imageable area
// during the first pass would lose the place PPDFindNext continues from. The caller owns the list,
// and the returned count equals the nodes left in it.
int SetMediaList(PPDHandle* ppd, MorvoMediaNode** head)
{
    *head = nullptr;
    int len = PPDFindFirst(ppd, "*PaperDimension", nullptr);
    if (len <= 0) {
        rodaCheckFailed("len > 0", kSource, __LINE__);
        debug("RODA-Config: Can not read PaperDimensions. Using Letter size\n");
        return 0;
    }
    // Appending at the tail keeps file order, which decides ties in SetMediaArray.
    MorvoMediaNode** tail = head;
    char value[kLongValue + 1];
    for (; len > 0; len = PPDFindNext(ppd, "*PaperDimension", nullptr)) {
        if (!MatchOptionKeyToEngine(PPDGetOptionKey(ppd), nullptr))
            continue;
        auto* node = static_cast<MorvoMediaNode*>(sysCalloc(1, sizeof(MorvoMediaNode)));
        if (!node) {
            // Media without their imageable areas are left out: all of them.
            debug("RODA-Config: malloc failed for mediaList.\n");
            freeMediaList(*head);
            *head = nullptr;
            return 0;
        }
        copyName(node->option, PPDGetOptionKey(ppd));
        copyName(node->translation, PPDGetOptionKey1(ppd));
        node->transverse = std::strstr(node->option, ".Transverse") != nullptr;
        // A value with fewer than two numbers leaves zeros, which SetMediaArray then counts as no
        // area.
        float size[2] = {};
        morvoReadValue(ppd, value, kLongValue);
        parseFloats(value, size, 2);
        node->width = size[0];
        node->height = size[1];
        *tail = node;
        tail = &node->next;
    }
    int count = 0;
    // Walking by the address of the link lets a medium be unlinked the same way at the head or
    // further on; the position advances only past nodes that stay.
    for (MorvoMediaNode** p = head; *p;) {
        MorvoMediaNode* node = *p;
        if (RODA_PrintDebug > 0)
            std::printf("RODA-Config:Read ImageableArea for %s \n", node->option);
        if (PPDFindFirst(ppd, "*ImageableArea", node->option) <= 0) {
            std::printf("RODA-Config: no ImageableArea for %s, medium left out\n", node->option);
            *p = node->next;
            sysFree(node);
            continue;
        }
        float area[4] = {};
        morvoReadValue(ppd, value, kLongValue);
        parseFloats(value, area, 4);
        node->llx = area[0];
        node->lly = area[1];
        node->urx = area[2];
        node->ury = area[3];
        ++count;
        p = &node->next;
    }
    return count;
}

int ReadRGBSupported(PPDHandle* ppd)
{
    return PPDSearch(ppd, "ColorMode", "RGB", 1) >= 0 ? 1 : 0;
}

// On a missing or unknown value *type keeps what it had, which during Init is the cleared
// configuration's value. The words ignore letter case.
int GetDeviceType(PPDHandle* epd, std::int32_t* type)
{
    char value[kMorvoValueMax + 1];
    if (ReadStringTo(epd, "*DeviceType", value, sizeof value) != 0)
        return -1;
    std::printf("Device type is %s, len %d\n", value, int(std::strlen(value)));
    if (strcasecmp(value, "frame") == 0)
        *type = kMorvoFrameDevice;
    else if (strcasecmp(value, "band") == 0)
        *type = kMorvoBandDevice;
    else if (std::strcmp(value, "0") == 0)
        *type = kMorvoNoRaster;
    else
        return -1;
    return 0;
}

// Whole words are compared, so "Interleaved" can't capture "InterleavedPlus". A failure leaves
// *packing untouched.
int GetPackingScheme(PPDHandle* epd, std::int32_t* packing)
{
    char value[kMorvoValueMax + 1];
    if (ReadStringTo(epd, "*PixelPacking", value, sizeof value) != 0)
        return -1;
    if (strcasecmp(value, "Interleaved") == 0)
        *packing = kMorvoInterleaved;
    else if (strcasecmp(value, "InterleavedPlus") == 0)
        *packing = kMorvoInterleavedPlus;
    else if (strcasecmp(value, "Planar") == 0)
        *packing = kMorvoPlanar;
    else
        return -1;
    return 0;
}

// The 600 dpi defaults are stored first, so the media geometry has a resolution to work with even
// when this returns -1. A value with a single number also keeps both defaults.
int GetDpi(PPDHandle* epd, float* x, float* y)
{
    *x = 600;
    *y = 600;
    if (PPDFindFirst(epd, "*InitialResolutionXY", kMorvoResolutionOption) <= 0) {
        debug("RODA-Config: Could not find *InitialResolutionXY.\n");
        return -1;
    }
    char value[kMorvoValueMax + 1];
    morvoReadValue(epd, value, kMorvoValueMax);
    float xy[2];
    if (parseFloats(value, xy, 2) != 2)
        return -1;
    *x = xy[0];
    *y = xy[1];
    return 0;
}

// Reports its own failure, which is why Init calls it without a check around it.
int GetNumOfInputTrays(PPDHandle* epd, std::int32_t* trays)
{
    int err = ReadLong(epd, "*InputTrays", trays);
    check(err == 0, "err==OK", __LINE__);
    return err;
}

// Entries beyond the table's size are ignored, and a number missing from an entry is stored as 0.
int ReadResolutionXY(PPDHandle* epd, float table[kMorvoMaxResolutions][2])
{
    int n = 0;
    char value[kLongValue + 1];
    for (int len = PPDFindFirst(epd, "*ResolutionXY", nullptr); len > 0 && n < kMorvoMaxResolutions;
         len = PPDFindNext(epd, "*ResolutionXY", nullptr)) {
        float xy[2] = {};
        morvoReadValue(epd, value, kLongValue);
        parseFloats(value, xy, 2);
        table[n][0] = xy[0];
        table[n][1] = xy[1];
        ++n;
    }
    return n;
}

// A missing entry sets the whole map to 1, while a present one sets to 0 whatever it doesn't list.
// Both a missing entry and one without numbers return 0, so the result can't tell them apart.
int ReadResMap(PPDHandle* epd, const char* option, unsigned char map[kMorvoResolutionsMapSize])
{
    if (PPDFindFirst(epd, "*ResolutionsMap", option) <= 0) {
        std::memset(map, 1, kMorvoResolutionsMapSize);
        return 0;
    }
    char value[kLongValue + 1];
    morvoReadValue(epd, value, kLongValue);
    std::memset(map, 0, kMorvoResolutionsMapSize);
    int n = 0;
    const char* p = value;
    while (n < kMorvoResolutionsMapSize) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        map[n++] = static_cast<unsigned char>(v & 0xFF);
        p = end;
    }
    return n;
}

// Loads one device; engineFile null means the EPD named after the device. Without an acceptable
// name or either file it returns early with the configuration cleared. A missing value is reported
// through check, and reading goes on.
void MorvoDevConfig_Init(const char* deviceName, const char* engineFile)
{
    // This frees and clears the old state before the arguments are used, so neither may point into
    // it, as the result of MorvoDevConfig_GetDeviceName does.
    releaseAll();
    MorvoDeviceConfig& c = MorvoDevConfig_config;
    if (!MorvoDeviceNameAcceptable(deviceName))
        return;
    std::strcpy(devName, deviceName);

    PPDHandle* ppd = openDeviceFile(nullptr, "ppd", "PPD");
    if (!ppd)
        return;
    PPDHandle* epd = openDeviceFile(engineFile, "epd", "EPD");
    if (!epd) {
        PPDClose(ppd);
        return;
    }

    // PPD product names are written in parentheses, which are removed in place from the copy.
    int err = ReadString(ppd, "*Product", &c.deviceName);
    if (err == 0)
        StripParentheses(c.deviceName);
    check(err == 0, "!err", __LINE__);
    c.interfaceLabel = kMorvoInterfaceLabel;
    check(GetDeviceType(epd, &c.type) == 0, "!err", __LINE__);
    // The color model and depth are fixed here rather than read from the files; FillRecord passes
    // this field on as hostCopies.
    c.reserved35 = 1;
    c.colorModel = 3;
    rgbSupportedFlag = ReadRGBSupported(ppd);
    c.bitsPerColor = 8;
    check(GetPackingScheme(epd, &c.packing) == 0, "!err", __LINE__);
    c.writeWhite = 0;
    check(ReadBool(epd, "*Invert", &c.invert) == 0, "!err", __LINE__);
    check(GetDpi(epd, &c.resolutionX, &c.resolutionY) == 0, "!err", __LINE__);
    check(ReadBool(epd, "*LeadingEdge", &c.originLeadingEdge) == 0, "!err", __LINE__);
    check(ReadBool(epd, "*DefaultMirrorPrint", &c.mirrored) == 0, "!err", __LINE__);

    // Needs the resolution and originLeadingEdge read above, and supplies the pixelWidth that the
    // line width below is computed from.
    configureMedia(ppd);

    // Other device types keep the cleared band height of 0.
    if (c.type == kMorvoBandDevice)
        check(ReadLong(epd, "*BandHeight", &c.bandHeight) == 0, "!err", __LINE__);
    c.encoding = 0;
    check(ReadInt(epd, "*NumberOfBuffers", &c.numberOfBuffers) == 0, "!err", __LINE__);
    GetNumOfInputTrays(epd, &c.inputTrays);
    c.outputBins = 1;

    totalResolutions = ReadResolutionXY(epd, resolutionXY);
    if (totalResolutions == 0)
        debug("RODA-Config: Could not find *ResolutionXY.\n");
    // This search serves the debug line alone; ReadResMap repeats it and supplies the default map.
    if (PPDFindFirst(epd, "*ResolutionsMap", kMorvoResolutionOption) <= 0)
        debug("RODA-Config: Could not find *ResolutionsMap.\n");
    ReadResMap(epd, kMorvoResolutionOption, resolutionsMap);

    check(ReadString(epd, "*PersistentParamFileName", &c.paramsFileName) == 0, "!err", __LINE__);
    // The slot folder goes in first, so it precedes the EPD's own startup paths. AppendFilePath
    // copies the text for each list, so the lists can be freed separately and the local copy at
    // once.
    if (char* slot = slotPathCopy(devName)) {
        os_mkdir(slot, 0777);
        AppendFilePath(&c.paramsDirectories, slot);
        AppendFilePath(&c.startupSearch, slot);
        sysFree(slot);
    }
    check(ReadString(epd, "*StartupFileName", &c.startupFileName) == 0, "!err", __LINE__);
    ReadSearchList(epd, "*StartupFilePath", &c.startupSearch);

    c.byteWidth = MorvoByteWidth(c.bitsPerColor, c.colorModel, c.packing, c.pixelWidth);
    PPDClose(ppd);
    PPDClose(epd);
}

// Builds a path suited to Init's engineFile argument. For a device "X", null gives
// "/scsi0/X/X128.epd", 0 gives "/scsi0/X/Xframe.epd" and 64 gives "/scsi0/X/X64.epd".
std::string MorvoDevConfig_BandEngineFile(const char* deviceName, const int* bandSize)
{
    std::string folder = std::string("/scsi0/") + deviceName + "/" + deviceName;
    if (!bandSize)
        return folder + "128.epd";
    if (*bandSize == 0)
        return folder + "frame.epd";
    return folder + std::to_string(*bandSize) + ".epd";
}

void MorvoDevConfig_Finalize()
{
    releaseAll();
}

const char* MorvoDevConfig_GetDeviceName()
{
    return devName;
}

int MorvoDevConfig_IsRGBSupported()
{
    return rgbSupportedFlag;
}

// Also -1 when the table is the Letter fallback, since no default was looked up then.
int MorvoDevConfig_DefaultMedium()
{
    return mediaArray && defaultMedium >= 0 && defaultMedium < mediaArraySize ? defaultMedium : -1;
}

// The table remains owned here, and the pointer is good until the next Init or Finalize. A null
// size is allowed.
const MorvoMediaEntry* MorvoDevConfig_MediaArray(int* size)
{
    if (size)
        *size = mediaArray ? mediaArraySize : 0;
    return mediaArray;
}

int MorvoDevConfig_Resolutions(const float (**pairs)[2])
{
    if (pairs)
        *pairs = resolutionXY;
    return totalResolutions;
}

const unsigned char* MorvoDevConfig_ResolutionsMap()
{
    return resolutionsMap;
}

// Call it after Init. Strings and path lists are shared with the configuration, not copied, so the
// record must be filled again after another Init and not used after Finalize.
void MorvoDevConfig_FillRecord(RODADeviceRecord* record)
{
    const MorvoDeviceConfig& c = MorvoDevConfig_config;
    record->productName = c.deviceName;
    record->hostString2 = c.interfaceLabel;
    RODADeviceDescription& d = record->description;
    // Starting from an empty description keeps values of an earlier device out of fields not
    // assigned below.
    d = RODADeviceDescription{};
    d.type = c.type;
    d.colorModel = c.colorModel;
    d.bitsPerColor = c.bitsPerColor;
    d.packing = c.packing;
    d.writeWhite = c.writeWhite;
    d.invert = c.invert;
    d.resolutionX = c.resolutionX;
    d.resolutionY = c.resolutionY;
    d.mediaWidth = c.mediaWidth;
    d.mediaHeight = c.mediaHeight;
    d.pixelWidth = c.pixelWidth;
    d.pixelHeight = c.pixelHeight;
    d.byteWidth = c.byteWidth;
    d.longEdgeScan = c.longEdgeScan;
    d.originLeadingEdge = c.originLeadingEdge;
    d.mirrored = c.mirrored;
    d.marginLeft = c.marginLeft;
    d.marginTop = c.marginTop;
    d.bandHeight = c.bandHeight;
    d.encoding = c.encoding;
    d.numberOfBuffers = c.numberOfBuffers;
    d.inputTrays = c.inputTrays;
    d.outputBins = c.outputBins;
    d.variableSizeMedia = c.variableSizeMedia;
    d.hostCopies = c.reserved35;
    record->startupFileName = c.startupFileName;
    record->startupSearch = c.startupSearch;
    record->paramsFileName = c.paramsFileName;
    record->paramsDirectories = c.paramsDirectories;
}
