// The page device's C side: the output devices that back ends register,
// the per-context page-device state, the records that tie a device made by
// setpagedevice to its values, and the internal operators of $pgdevicedict
// that setpagedevice's PostScript drives one request at a time:
// setoutputdevice, begindevice, setfeature, verifyfeatures,
// confirmfeatures, then newdevice or canceldevice.
#pragma once

#include <cstdint>

#include "interp/device/device.h"
#include "interp/graphics/pageDeviceValues.h"

struct OutputDevice;

// A back end's procedures; all but createDevice may be none.
struct OutputDeviceProcs {
    // A new device for the values, or null when memory ran out; may raise.
    Device* (*createDevice)(OutputDevice* output, FeatureValues* values);
    void (*installDevice)(OutputDevice* output, FeatureValues* values, std::int32_t argument);
    // Fills the device's values and a status code (0..2; PageSize 0..7) per
    // feature, for mode 0..4.
    void (*getParams)(OutputDevice* output, FeatureValues* values, FeatureValues* statuses, std::int32_t mode);
    // Non-zero when it filled the entry's attributes for its tray number.
    int (*trayAttributes)(OutputDevice* output, TrayEntry* entry);
    // Calls fail(list, index) for each feature it cannot meet.
    void (*verify)(OutputDevice* output, FeatureValues* values, std::int32_t flag,
                   void (*fail)(void* list, std::int32_t index), void* list);
    // -1 when it filled result for the listed features (ending in -1), else
    // the index of a feature it refuses.
    std::int32_t (*confirm)(OutputDevice* output, FeatureValues* values, FeatureValues* result,
                            const std::int32_t* indices);
};

// Registered by a back end and kept, not copied.
struct OutputDevice {
    std::int32_t inputTrayCount;
    const std::int32_t* inputTrays;
    std::int32_t outputBinCount;
    const std::int32_t* outputBins;
    const char* name;
    const OutputDeviceProcs* procs;
};

// One per device made by newdevice; lives as long as its device.
struct PgDeviceRecord {
    FeatureValues* values;
    OutputDevice* output;
    Device* device;
    std::int32_t begun;
    std::int32_t newdeviceFlag;
    DeviceCallbacks prevCallbacks;
    void* prevArgument;
};

struct PageDeviceState {
    OutputDevice* output;
    PgDeviceRecord* current;
    std::int32_t inputSlot;
    std::int32_t pageCount;
    FeatureValues* currentValues;
    FeatureValues* building;
    std::int32_t reportPageInfo;
};

PageDeviceState& pageDeviceState();

void outputDeviceRegister(OutputDevice* output);
OutputDevice* outputDeviceFind(const char* name);

// Start-up: stage 0 the feature table and the page hook, stage 2 the
// operators in statusdict, internaldict and $pgdevicedict.
void pageDeviceModuleInit(int stage);
// The operators and pgHookInfo (needs the feature table).
void pageDeviceNamesInit();
// Forgets output devices, state and table (a fresh interpreter; tests).
void pageDeviceModuleReset();

// Whether the device was made by newdevice.
bool isPageDeviceObject(Device* device);
void pageDeviceErase();
void pageDeviceEraseCurrent();

// The host's wait before another page device becomes current: it answers
// once the pages already handed to rendering are done (argument: the
// record's previous client argument).
using HostPageSwitchWait = void (*)(void* argument);
void hostPageSwitchWaitSet(HostPageSwitchWait wait);

// The page hook: page number, copy count and answer for a page of a device.
std::int32_t pageDevicePageHook(Device* device, std::int32_t* hasResult, std::int32_t* hasCount,
                                std::int32_t* count, std::int32_t* pageNumber);

// Operators.
void setfeatureOp();
void verifyfeaturesOp();
void confirmfeaturesOp();
void begindeviceOp();
void newdeviceOp();
void canceldeviceOp();
void getpdpparamsOp();
void slotnumbersOp();
void setoutputdeviceOp();
void newfeatureindexOp();
void pgdevdebugOp();
void firstsideOp();
void errordeviceOp();
void reportpageinfoOp();

// Set by the host from its init record's debugging bit.
void pageDeviceDebugSet(bool on);
