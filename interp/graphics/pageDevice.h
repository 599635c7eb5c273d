// The page procedures a page device carries: hung on a device by
// setpagedevice and freed with it.
#pragma once

#include <cstdint>

#include "interp/core/object.h"
#include "interp/device/device.h"

struct Device;

struct PageDeviceRecord {
    PSObject dictionary;     // the page device dictionary
    PSObject beginPage;
    PSObject endPage;
    std::int32_t numCopies;  // -1 when the dictionary has no integer NumCopies
};


inline PageDeviceRecord* pageDeviceRecordOf(const Device* device)
{
    return device ? static_cast<PageDeviceRecord*>(device->pageState) : nullptr;
}
