// Marking with a pattern: the repetitions of a cached cell that can touch
// a region, handed one by one to the cell's mark procedure, and mark lists
// (glyph masks, image masks, plain regions) painted with the current
// pattern through a paint procedure.
#pragma once

#include <cstdint>

struct Device;
struct MarkColour;
struct MaskItem;
struct ImageMarkItem;
struct Trapezoid;
struct regionRecord;
struct Box16;

// floor(v / s) when s <= v; otherwise -floor((s - v - 0.002) / s).
std::int32_t tileIndexFloor(float v, float s);

// Marks every repetition of the pattern device's cell (the colour's
// pattern device) that can touch the region, at band origin `origin`.
void patternTilesForRegion(Device* device, const std::int32_t origin[2], regionRecord* region,
                           const MarkColour* colour);
// Marks the region with the pattern device's cell at a device position:
// the cell's own mark procedure does it.
void deviceMarkForward(Device* device, const std::int32_t origin[2], Device* patternDevice, regionRecord* region,
                       const std::int32_t position[2], const MarkColour* colour);

using RegionPaintProc = void (*)(regionRecord* region, void* argument);

// What the marking side gives mark-list painting: a cached glyph mask
// painted with the current pattern through the paint procedure (the
// device's cached-mask pattern paint), and the next rows of an image mask
// inside one trapezoid rendered as run rows into the run region's table
// (rows rendered, at least 1; or minus the run entries needed); without
// one given, the mask image sampler.  Without the first, mark lists paint
// nothing.
using CachedMaskPatternProc = void (*)(Device* device, const MaskItem* item, const std::int32_t origin[2],
                                       void* argument, RegionPaintProc proc);
using MaskImageRenderProc = std::int32_t (*)(const ImageMarkItem* item, const Trapezoid* trap, regionRecord* runs,
                                             std::int16_t* buffer, std::int32_t capacity);
void patternMarkHooksSet(CachedMaskPatternProc cachedMask, MaskImageRenderProc maskImage);
// Gives marking the tiling above for marks painted with a pattern cell.
void patternMarkingHooksInstall();

// Paints the mark list with the current pattern: glyph masks through the
// cached-mask procedure, image masks trapezoid by trapezoid as run regions
// (rows outside the clip rows dropped), other records whole, each through
// proc(region, argument).  Errors leave the mark-cache references balanced.
void regionPaintPattern(regionRecord* list, void* argument, Device* device, RegionPaintProc proc,
                        const Box16* clip);
void regionPaintPatternSimple(regionRecord* list, void* argument, Device* device, RegionPaintProc proc);

// A mark-cache reference more / less for every glyph mask of the list.
void markListRetain(regionRecord* list);
void markListRelease(regionRecord* list);

// Stack buffer of the image-mask runs when no memory can be had.
constexpr std::int32_t kMaskRunStackEntries = 50;
constexpr std::int32_t kMaskRunMostEntries = 65534;
constexpr std::uint32_t kFatalMaskRenderNone = 0xF1001005u; // an image-mask chunk of no rows
constexpr std::uint32_t kFatalMaskRenderRows = 0xF1001003u; // several rows from a one-row trapezoid
