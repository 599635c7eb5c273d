// The print engine as the engine's PPD and EPD files describe it: the
// device configuration the interpreter is started with, the table of media
// the engine supports, and the resolution list and map that page-device
// requests consult.
//
// Files of device D: "/scsi0/D/D.ppd" and "/scsi0/D/D.epd"; the device's
// slot directory "/scsi0/D/D/" holds its persistent files.
#pragma once

#include <cstdint>
#include <string>

#include "interp/roda.h"

struct PPDHandle;

constexpr int kMorvoMediaNameSize = 40;   // option keyword and names: 39 characters
constexpr int kMorvoMaxResolutions = 10;  // further *ResolutionXY entries are ignored
constexpr int kMorvoResolutionsMapSize = 32;
constexpr char kMorvoResolutionOption[] = "128";
constexpr char kMorvoInterfaceLabel[] = "LN-000-009";

// One *PaperDimension entry of the PPD with its *ImageableArea (points).
struct MorvoMediaNode {
    float width, height;
    float llx, lly, urx, ury;
    char option[kMorvoMediaNameSize];
    char translation[kMorvoMediaNameSize];
    int transverse;                       // the option keyword holds ".Transverse"
    MorvoMediaNode* next;
};

// One medium of the media table (points).
struct MorvoMediaEntry {
    float width, height;
    char name[kMorvoMediaNameSize];       // the translation string
    float left, top, right, bottom;       // margins
};
static_assert(sizeof(MorvoMediaEntry) == 64);

// Raster types, packings.
constexpr std::int32_t kMorvoFrameDevice = 0;
constexpr std::int32_t kMorvoBandDevice = 1;
constexpr std::int32_t kMorvoNoRaster = 2;
constexpr std::int32_t kMorvoInterleaved = 0;
constexpr std::int32_t kMorvoInterleavedPlus = 1;
constexpr std::int32_t kMorvoPlanar = 2;

// The device configuration (the engine description the interpreter is
// started with), all zeros before MorvoDevConfig_Init.
struct MorvoDeviceConfig {
    char* deviceName;                     // *Product without its parentheses
    const char* interfaceLabel;
    std::int32_t type;                    // frame 0, band 1, no raster 2
    std::int32_t colorModel;              // 3 (CMYK)
    std::int32_t bitsPerColor;            // 8
    std::int32_t packing;
    std::int32_t writeWhite;
    std::int32_t invert;
    float resolutionX, resolutionY;       // dots per inch
    float mediaWidth, mediaHeight;        // points: the default medium
    std::int32_t pixelWidth, pixelHeight; // the imageable area in pixels
    std::int32_t byteWidth;               // bytes per raster line, whole 32-bit words
    std::int32_t longEdgeScan;
    std::int32_t originLeadingEdge;
    std::int32_t mirrored;
    std::int32_t marginLeft, marginTop;   // pixels
    std::int32_t bandHeight;
    std::int32_t encoding;
    std::int32_t numberOfBuffers;
    std::int32_t inputTrays;
    std::int32_t outputBins;
    std::int32_t variableSizeMedia;
    std::int32_t reserved35;              // 1
    char* startupFileName;
    RODADirList* startupSearch;           // slot directory, then *StartupFilePath
    char* paramsFileName;
    RODADirList* paramsDirectories;       // the slot directory
};

extern MorvoDeviceConfig MorvoDevConfig_config;

// Reads both files of the device into MorvoDevConfig_config and the tables
// (what was there before is freed first).  A refused name or a missing file
// leaves the configuration zeroed but for what was read.  engineFile, when
// given, is read in place of the device's own EPD.
void MorvoDevConfig_Init(const char* deviceName, const char* engineFile = nullptr);
// The EPD that start-up puts in place of the device's own for the system
// dictionary's BAND_SIZE (bandSize null when it has none): "/scsi0/D/D128.epd"
// without one, "/scsi0/D/Dframe.epd" for 0 (a frame buffer), else
// "/scsi0/D/D<bandSize>.epd".
std::string MorvoDevConfig_BandEngineFile(const char* deviceName, const int* bandSize);
// Frees the tables and what the configuration holds, and zeroes it.
void MorvoDevConfig_Finalize();
const char* MorvoDevConfig_GetDeviceName();
int MorvoDevConfig_IsRGBSupported();
// The media table (null and 0 without one), the resolution list and map.
const MorvoMediaEntry* MorvoDevConfig_MediaArray(int* size);
// The index in the media array of the PPD's default medium, or -1.
int MorvoDevConfig_DefaultMedium();
int MorvoDevConfig_Resolutions(const float (**pairs)[2]);
const unsigned char* MorvoDevConfig_ResolutionsMap();
// Puts the configuration into the fields of the interpreter's device record
// that carry it (names, raster description, start-up and parameter files).
void MorvoDevConfig_FillRecord(RODADeviceRecord* record);

// The steps, for the page-device requests and for tests.
int SetMediaList(PPDHandle* ppd, MorvoMediaNode** head);
// Frees a list SetMediaList made.
void freeMediaList(MorvoMediaNode* node);
void ConvertMediaRec(const MorvoMediaNode* node, MorvoMediaEntry* entry, int swap);
void SwitchLeadingTrailing(MorvoMediaEntry* entry);
void SwitchXY(MorvoMediaEntry* entry);
int MatchOptionKeyToEngine(const char* option, const char* suffix);
int ReadRGBSupported(PPDHandle* ppd);
int GetDeviceType(PPDHandle* epd, std::int32_t* type);
int GetPackingScheme(PPDHandle* epd, std::int32_t* packing);
int GetDpi(PPDHandle* epd, float* x, float* y);
int GetNumOfInputTrays(PPDHandle* epd, std::int32_t* trays);
int ReadResolutionXY(PPDHandle* epd, float table[kMorvoMaxResolutions][2]);
int ReadResMap(PPDHandle* epd, const char* option, unsigned char map[kMorvoResolutionsMapSize]);
// Bits per pixel: the bits per colour times the stored components, rounded
// up to 4, 8, 16 or 32.
std::int32_t MorvoBitsPerPixel(std::int32_t bitsPerColor, std::int32_t colorModel, std::int32_t packing);
// Bytes per raster line for the pixel width (whole 32-bit words).
std::int32_t MorvoByteWidth(std::int32_t bitsPerColor, std::int32_t colorModel, std::int32_t packing,
                            std::int32_t pixelWidth);
// Points at a resolution to whole pixels: the product in single precision,
// divided by 72, rounded half up.
std::int32_t MorvoPointsToPixels(float points, float dotsPerInch);
