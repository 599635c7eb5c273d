// The check of a host's device description when an interpreter starts.
// The device side owns the checks (geometry, raster format, trays and bins)
// and installs them at start-up; until then a description is taken as given.
// The programming interface asks for the check when it starts an
// interpreter.
#pragma once

#include <cstdint>

#include "interp/device/deviceRecords.h"

// 0 when the description is accepted, else the result of the report that
// refused it.
using RodaDescriptionCheck = std::int32_t (*)(RODADeviceDescription* description);
void rodaDescriptionCheckSet(RodaDescriptionCheck check);
// The installed check; null before the device side installed it.
RodaDescriptionCheck rodaDescriptionCheck();
