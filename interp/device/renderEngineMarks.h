// Drawing-engine marking: marks into rasters turned into engine commands
// in the open command block: the destination plane and its origin, the
// gray level, and the fill and blit commands of trapezoid lists, run
// tables and mask lists.
#pragma once

#include <cstdint>

#include "interp/device/markOps.h"
#include "interp/device/region.h"

constexpr std::uint32_t kEngineGrayNone = 0x10000;

// Fill kinds (the top byte of a fill command).
constexpr std::uint32_t kEngineFillRuns = 0x10;
constexpr std::uint32_t kEngineFillRect = 0x11;
constexpr std::uint32_t kEngineFillTrap = 0x12;
constexpr std::uint32_t kEngineFillTwoRows = 0x13;

// The destination plane, its row stride and the gray level of the marks
// that follow (the level is sent when it changes).
void engineMarkTarget(PaintDescriptor* descriptor, std::uint32_t* plane, std::int32_t stride, std::uint32_t gray);
// Sends what changed before a mark at (x, y) of a raster whose origin is
// (ox, oy): the destination and the mode.
void engineMarkPosition(std::int32_t ox, std::int32_t oy, std::int32_t y, std::int32_t x);
std::uint32_t fillOpcode(std::uint32_t kind);
void engineMaskMode(bool on);

// The mark procedures.
void engineTrapezoids(const Trapezoid* traps, std::int32_t count, MarkParams* params);
void engineRunTable(const RunTable* table, MarkParams* params);
void engineMaskList(const MaskItem* items, std::int32_t count, MarkParams* params, const std::int16_t* rowClip);
// Masks through a clip trapezoid or run table: masks wholly inside a
// trapezoid's inner columns are blitted; the others are loaded row by row
// and filled span by span through the row.
void engineMaskListClipped(const Trapezoid* clipTrap, const RunTable* clipRuns, const MaskItem* items,
                           std::int32_t count, MarkParams* params);
const markOpTable* engineMarkTable();

// Images: the engine steps the samples itself (1 or 8 bits; others are a
// limitcheck) through a transfer table of their levels, over the image's
// outline or through a clip table, span by span.
void engineImageRender(const ImageMarkItem* item, const Trapezoid* traps, std::int32_t count, const RunTable* clipRuns,
                       MarkParams* params, const std::int32_t origin[2]);
// The level of each of n samples (2 for one-bit images, else 256) through
// the decode pair, inversion and the recorded colours.
void imageLevelTable(const ImageMarkItem* item, std::uint8_t* out, std::int32_t n);

// The marking hook's mark procedure: the engine's table for the mark, and
// the destination plane, gray level, screen tile and halftone phase of its
// colour (sent as they change).
int engineMarkBegin(MarkParams* params, MarkParams* same, DeviceImageRecord* record, void* context);
// A screen set going: tiles of its screens are no longer found by screen.
struct ScreenSet;
void engineScreenForget(ScreenSet* set, void* argument);

// 1 when the engine is inactive or a block is open; otherwise whether the
// ring has room for n + 32 bytes (n = 0: a quarter of the ring).
int engineRoomCheck(PaintDescriptor* descriptor, std::int32_t n);
// 1 once the engine finished the descriptor's work (0 when it could not be
// told without waiting).
int engineFinishFor(PaintDescriptor* descriptor, int wait);

// Forgets the marking state (a new start; tests).
void engineMarksReset();
