// The host printer's output devices, "Printer" and "Fax": setpagedevice
// makes every page device through them.  Each page device is a band device
// that marks into the host's raster buffers through one marker per buffer
// and renders through page output; the page-device values go to the host's
// set-page-device procedure, and the page set-up derives the raster size
// and default matrix from PageSize, HWResolution and Orientation.  A host
// page record per page device keeps the description it was made for, so
// that switching page devices gives the host its raster back.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/device/deviceRecords.h"

struct BandDevice;
struct DeviceImageRecord;
struct FeatureValues;
struct OutputDevice;
struct PaintDescriptor;
struct Device;

struct HostPageRecord {
    PaintDescriptor** markers;       // one per raster buffer
    std::int32_t markerIndex;        // of the current buffer
    std::int32_t markerCount;
    RODADeviceDescription description;
    std::int32_t coprocessor;
    std::int32_t planeCount;
    char letters[5];
    std::int32_t fillValue;
    DeviceImageRecord* image;
    std::int32_t serial;
    std::int32_t fresh;
};

struct PageSetupRecord {
    std::int32_t width, height;
    Matrix matrix;
    std::int32_t marginY, marginX;   // description words 22 and 21
};

// What the interpreter instance gives the host page device: its device
// record (callbacks and client data) and its page number.
struct HostPageInstance {
    RODADeviceRecord* device;
    std::int32_t* pageNumber;
};
void hostPageInstanceSet(const HostPageInstance* instance);
const HostPageInstance& hostPageInstance();
// The instance's current host page record (one at a time), or none.
HostPageRecord* hostPageCurrent();
// The separation letters and fill value of the instance.
const char* hostSeparationLetters();

constexpr std::uint32_t kFatalHostSetup = 0xF1001250u;
constexpr std::uint32_t kFatalHostCase = 0xF1001251u;
constexpr std::uint32_t kFatalHostType = 0xF1001252u;
constexpr std::uint32_t kFatalHostMarker = 0xF1001253u;
constexpr std::uint32_t kFatalHostPool = 0xF1001254u;

// Start-up: registers "Printer" and "Fax" and the dictionary-valued
// features' key-list kind.
void rasterDeviceModuleInit();
// Forgets the module (a fresh interpreter; tests).
void hostPageDeviceReset();
OutputDevice* hostOutputDevice(std::int32_t which);

Device* hostCreateDevice(OutputDevice* output, FeatureValues* values);
void hostInstallDevice(OutputDevice* output, FeatureValues* values, std::int32_t newdevice);
// 1; the raster size and matrix for the values (the host hears of them
// first).  Missing values or an impossible raster are internal errors.
std::int32_t pageSetup(const FeatureValues* values, PageSetupRecord* out);
// The default matrix of the page set-up for the case (0..15).
void pageSetupMatrix(std::int32_t setupCase, float sx, float sy, std::int32_t dx, std::int32_t dy, std::int32_t m21,
                     std::int32_t m22, Matrix* out);
// Hands the values to the host's set-page-device procedure (reason 0
// query, 1 new page device, 2 installed again).
void pageDeviceToHost(std::int32_t reason, const FeatureValues* values);

// The manual-feed values of the last page device the host accepted (0
// when not set).
void hostManualFeedDefaults(std::int32_t* feed, std::int32_t* timeout);
// The output devices take the instance's trays and bins again.
void hostOutputDevicesSync();

// The instance's description and raster ring are shared by every page
// device: before another record becomes current the pending page renders.
void hostPageSwitchWait(void* record);
