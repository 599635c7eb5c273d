// The page procedures a page device carries: hung on a device by
// setpagedevice and freed with it.
#pragma once

#include <cstdint>

#include "interp/objects/object.h"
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

// The page device code's hook: answers the page's data and fills the four
// values page output passes on to the device.
using PageHook = std::int32_t (*)(Device* device, std::int32_t* a, std::int32_t* b, std::int32_t* c,
                                  std::int32_t* d);
void pageHookSet(PageHook hook);

// The EndPage procedure's answer for the device (default without page
// procedures, or when the procedure failed); limitcheck while a page
// procedure runs.  A procedure that failed leaves its stop in *failure
// (0 when it completed): the page operator goes on with the default and
// hands the stop back when it is done (endPageFailureRaise).
bool endPageCall(Device* device, std::int32_t reason, bool byDefault, std::int32_t* failure);
// Makes the stop a failed EndPage procedure left pending again, unless
// another is pending by now: the job ends with that procedure's error as
// the page operator's.
void endPageFailureRaise(std::int32_t failure);
void beginPageCall();
// BeginPage when the current device became a page device other than the
// last one.
void pageDeviceSync();
// The output of the current device as it stops being current.
void pageOutput();
// The copies to emit: NumCopies, else #copies on the dictionary stack, else 1.
std::int32_t pageCopyCount();
// Hangs page procedures taken from the dictionary on the current device.
void pageDeviceRecordCreate(const PSObject& dictionary);
// Drops a graphics state's use of a device; the last use frees its page
// procedures and forgets it as the last page device.
void gsDeviceFree(Device* device);

// Operators.
void showpageOp();
void copypageOp();
void erasepageOp();
// Installs the current device's null variant: marks go nowhere, glyphs can
// still be cached through it (the font machinery uses it too).
void nullDeviceInstall();
void nulldeviceOp();
void setpagedeviceOp();
void currentpagedeviceOp();
void wtranslationOp();
void deviceinfoOp();
