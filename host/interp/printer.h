// The printer side of the back end: the per-band render that hands bands to
// page output with the page record, and the page-device requests matched
// against the engine (paper, colour model, depth, resolution, trays and
// bins) with the engine adjustment that follows them.
#pragma once

#include <cstdint>

#include "host/interp/devConfig.h"
#include "interp/roda.h"

// ---- Request lists ------------------------------------------------------------
// The interpreter passes page-device requests as records {key, kind,
// accepted, value, next}: kind 0 boolean, 1 integer, 2 real, 3 text (a name
// begins with "/"), 4 a pair of reals (PageSize, HWResolution, Margins:
// both in the value), 5 array and 6 dictionary (value: the first record of
// the elements, named by their keys in a dictionary).
constexpr std::int16_t kRequestBoolean = 0;
constexpr std::int16_t kRequestInteger = 1;
constexpr std::int16_t kRequestReal = 2;
constexpr std::int16_t kRequestText = 3;
constexpr std::int16_t kRequestPair = 4;
constexpr std::int16_t kRequestArray = 5;
constexpr std::int16_t kRequestDictionary = 6;
constexpr std::int16_t kRequestAccepted = 1;
constexpr std::int16_t kRequestRejected = 0;

// ---- Page render ----------------------------------------------------------------

// 0 band taken, 2 stop the job.
int Printer_Render(RODADeviceDescription* engine, RasterBufferNode* node);
void Printer_JobStart();
void Printer_FinalizeJobLog();
void Printer_LastMediaType();
// When 0, nothing is handed over (set by OutputPage).
extern int printOutPageB;
// Bands of the current page so far, and of a page.
int Printer_BandCount();

// Whitening of the unused end of every line of a buffer.
void clear_excess_bytes(const RODADeviceDescription* engine, unsigned char* buffer, int lines, std::uint32_t fill);
void clear_excess_bits(const RODADeviceDescription* engine, unsigned char* buffer, int lines, std::uint32_t fill);

// ---- Page-device requests -------------------------------------------------------

void Printer_SetPageDevice(RODADeviceDescription* engine, RODAKeyValueList* requests, int mode);
const char* const* Printer_SetPageDeviceKeys();
int PageDeviceKey(const char* name, int low, int high);
void Printer_SaveOriginalEngine(const RODADeviceDescription* engine);
int Printer_GetTrayDetails();
const char* Printer_PageSize();
int MatchPaperSize(const float size[2], int shortEdgeFeed);
int GetMediaSize(int index, float size[2]);
int CalcBitsPerPixel(const RODADeviceDescription* engine);

struct EngineChanges {
    std::int32_t colorModel;
    std::int32_t bitsPerColor;
    std::int32_t packing;
    std::int32_t reserved;
    std::int32_t invert;
};
// The raster of a medium at the engine's resolution and depth: its margins,
// its imageable area in pixels, its lines padded to 16 bytes, and whether
// it is fed long edge first.
void Printer_SetPaperRaster(RODADeviceDescription* engine, const MorvoMediaEntry& medium);
// Applies a request; 1, or 0 when the raster buffers of the new size could
// not be had (the engine and its buffers are then as before).
int AdjustEngine(RODADeviceDescription* engine, const float size[2], const EngineChanges* changes);

// The paper matched last (-1 none) and the paper of the last document.
int Printer_CurrentMediaType();
// A fresh start: no paper matched, printOutPageB 1, no band counted.
void Printer_Reset();
