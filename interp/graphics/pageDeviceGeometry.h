// Device geometry: the host raster fitted to the page when the page device
// asks for a scaled or offset page (the PageSize fit), and the page offset
// applied to the margins.
#pragma once

#include <cstdint>

#include "interp/arith/matrix.h"
#include "interp/graphics/pageDeviceValues.h"

// Adjusts width, height and the matrix translation in place; the margins
// grow by the PageOffset.  Steps are positive.  A matrix that neither
// scales nor exchanges the axes is an internal error.
void deviceGeometrySetup(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight,
                         std::int32_t widthStep, std::int32_t heightStep, std::int32_t xStep, Matrix* matrix,
                         std::int32_t* width, std::int32_t* height, std::int32_t* marginY, std::int32_t* marginX);

// Page placement for an output back end: the raster (width and height in
// and out, rounded to ux and uy and at least the minimum) and the device
// matrix oriented by Orientation, a landscape page and MirrorPrint, then
// fitted to the page that the PageSize fit scales or offsets; the offsets
// grow by the PageOffset (in whole uo steps), by how far the fit moved the
// raster's origin, and by the Margins (never below 0).
void pagePlacement(const FeatureValues* values, std::int32_t minWidth, std::int32_t minHeight, std::int32_t ux,
                   std::int32_t uy, std::int32_t uo, Matrix* matrix, std::int32_t* width, std::int32_t* height,
                   std::int32_t* offsetX, std::int32_t* offsetY);
