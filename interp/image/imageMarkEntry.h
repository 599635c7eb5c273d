// The image slot of the mark tables and the start of image rendering in a
// new interpreter memory.
#pragma once

#include "interp/device/markOps.h"

// Renders a display-list image item into the mark's raster.
void imageMarkFromList(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count,
                       const RunTable* clipRuns, MarkParams* params, const std::int32_t origin[2]);

// The device image record of a raster whose page device filled none: the
// table rule applied to the raster's depth, colour model and polarity.
void imageDeviceRecordFromDescriptor(const PaintDescriptor* d, DeviceImageRecord* record);

// A new interpreter memory: scratch state forgotten, the lookup cache
// cleared and the image slot installed.
void imageRenderingInit();
