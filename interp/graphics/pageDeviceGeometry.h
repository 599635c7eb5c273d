// Device geometry: the host raster fitted to the page when the page device
// asks for a scaled or offset page (the PageSize fit), and the page offset
// applied to the margins.
#pragma once

#include <cstdint>

#include "interp/core/matrix.h"
#include "interp/graphics/pageDeviceValues.h"

// Adjusts width, height and the matrix translation in place; the margins
// grow by the PageOffset.  Steps are positive.  A matrix that neither
// scales nor exchanges the axes is an internal error.
void deviceGeometrySetup(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight,
                         std::int32_t widthStep, std::int32_t heightStep, std::int32_t xStep, Matrix* matrix,
                         std::int32_t* width, std::int32_t* height, std::int32_t* marginY, std::int32_t* marginX);
